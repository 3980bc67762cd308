// Fuzz target: the JSON readers and writers. What the strict reader accepts
// is written out and read back to the same value, compact and pretty; the
// outer-levels reader judges every text as the strict reader does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto strict = json::parse(text);
    if (strict) {
        for (const std::string& out : {json::to_compact(*strict), json::to_pretty(*strict)}) {
            auto again = json::parse(out);
            if (!again || !(*again == *strict)) std::abort();
        }
    } else if (strict.error().find(" at line ") == std::string::npos) {
        std::abort();  // every reader error names its place
    }
    // The outer-levels reader accepts and refuses exactly what the strict
    // reader does, but for the strict reader's depth limit.
    const bool too_deep = !strict && strict.error().rfind("recursion limit exceeded", 0) == 0;
    for (int keep : {0, 1, 3}) {
        auto outer = json::parse_outer_levels(text, keep);
        if (strict && !outer) std::abort();
        if (!strict && !too_deep && (outer || outer.error() != strict.error())) std::abort();
    }
    auto payload = json::parse_payload(text);
    if (strict && !payload) std::abort();  // the payload reader is the more lenient
    if (payload) {
        auto again = json::parse_payload(json::to_compact(*payload));
        if (!again || !(*again == *payload)) std::abort();
    }
    return 0;
}
