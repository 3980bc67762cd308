#pragma once
// The one way work reports progress upwards: a sink that takes named events
// with a JSON payload. The shell hands each event to the page, the driver
// prints it; the work never knows which.

#include <string>
#include <string_view>

#include "base/result.h"

namespace quillet {

class EventSink {
public:
    virtual ~EventSink() = default;
    virtual Status deliver(std::string_view name, const std::string& payload_json) = 0;
};

// Event names: letters, digits and "-/:_". A null sink means nobody listens
// ("no event listener"); work goes on regardless.
Status emit_event_json(EventSink* sink, std::string_view name, const std::string& payload_json);

}  // namespace quillet
