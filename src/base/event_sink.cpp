/*
 * Checks every character of the event name before looking at the sink, so a bad name fails even
 * when nobody listens. A valid name is then handed to the sink's deliver.
 */
#include "base/event_sink.h"

namespace quillet {

Status emit_event_json(EventSink* sink, std::string_view name, const std::string& payload_json) {
    if (name.empty()) return fail("invalid event name");
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '/' || c == ':' || c == '_';
        if (!ok) return fail("invalid event name");
    }
    if (sink == nullptr) return fail("no event listener");
    return sink->deliver(name, payload_json);
}

}  // namespace quillet
