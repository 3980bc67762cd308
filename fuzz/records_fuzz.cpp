// Fuzz target: the settings and rename-configuration readers on file text.
// A record that reads is written out and reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/settings.h"
#include "rename/rename_config.h"
#include "rename/rename_rules.h"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto s = app::app_settings_from_json_text(text)) {
        auto again = app::app_settings_from_json_text(app::serialize_app_settings(*s));
        if (!again || app::serialize_app_settings(*again) != app::serialize_app_settings(*s)) std::abort();
    }
    if (auto c = rename::rename_config_from_json_text(text)) {
        auto again = rename::rename_config_from_json_text(rename::rename_config_file_text(*c));
        if (!again || rename::serialize_rename_config(*again) != rename::serialize_rename_config(*c)) std::abort();
        (void)rename::build_rename_rules(*c);
    }
    return 0;
}
