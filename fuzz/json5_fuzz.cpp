// Fuzz target: the JSON5 reader and the moduleinfo.json reader that uses it
// after the strict one. Whatever the bytes, reading ends with a value or an
// error, and a value read as JSON5 writes out as strict JSON that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"
#include "json/json5.h"
#include "shelf/moduleinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)quillet::shelf::moduleinfo_from_text(text);
    if (auto v = quillet::json::parse_json5(text)) {
        if (!quillet::json::parse(quillet::json::to_compact(*v))) std::abort();
    }
    return 0;
}
