// Fuzz target: the argument decoders on an arbitrary payload. Every failure
// is an argument error that names the key and the command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/args.h"
#include "app/settings.h"
#include "audio/loudness.h"
#include "librarian/librarian_records.h"
#include "rename/rename_config.h"

using namespace quillet;

namespace {

template <class T>
void check(const Result<T>& r, std::string_view key) {
    if (r) return;
    const std::string prefix = "invalid args `" + std::string(key) + "` for command `cmd`: ";
    if (r.error().rfind(prefix, 0) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    app::Payload p;
    // The first byte picks a bytes payload now and then.
    p.is_bytes = data[0] == 'B';
    auto value = json::parse_payload(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    if (!value) return 0;
    p.value = std::move(*value);
    for (std::string_view key : {"path", "paths", "configPath", "recursive", "config", "settings", "rows", "index"}) {
        check(app::decode_string_arg("cmd", key, p), key);
        check(app::decode_optional_string_arg("cmd", key, p), key);
        check(app::decode_optional_bool_arg("cmd", key, p), key);
        check(app::decode_string_list_arg("cmd", key, p), key);
        check(app::decode_arg<rename::RenameConfig>("cmd", key, p), key);
        check(app::decode_app_settings_arg("cmd", key, p), key);
        check(app::decode_arg<std::vector<audio::LoudnessResult>>("cmd", key, p), key);
        check(app::decode_arg<librarian::LibrarianIndex>("cmd", key, p), key);
    }
    return 0;
}
