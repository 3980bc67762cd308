#pragma once
// The data folder and the application settings ("app_settings.json").

#include <filesystem>
#include <string>
#include <vector>

#include "app/invoke.h"
#include "base/result.h"
#include "json/json.h"

namespace quillet::app {

// "$XDG_CONFIG_HOME/Quillet" (when set and absolute), else
// "$HOME/.config/Quillet", else the password database's home; "./Quillet"
// when none can be had. Never creates anything.
std::filesystem::path data_folder();

struct AppSettings {
    std::string appearance = "dark";
    std::string accent = "gold";
    std::string vorn;   // legacy, read only
    std::string theme;  // legacy, read only
    bool remember_lib_paths = true;
    bool remember_tool_folders = true;
    bool preserve_musical_metadata = false;
    bool use_ffmpeg_normalize = false;
    std::vector<std::string> lib_paths;
    std::string loudness_folder;
    std::string rename_folder;

    bool operator==(const AppSettings&) const = default;
};
const json::Record<AppSettings>& json_record(const AppSettings*);

// Readers: the file's text (strict: one value, a key given twice is an
// error), and an already parsed object (by key) or array (by position; the
// fields left off take their defaults). Missing keys take their defaults;
// null or a wrong type for a present key is an error.
Result<AppSettings> app_settings_from_json_text(std::string_view text);
Result<AppSettings> app_settings_from_json_object(const json::Value& object);
Result<AppSettings> app_settings_from_json_array(const json::Value& array);
// Compact form, the reply of load_app_settings_cmd; the empty legacy keys are
// left out.
std::string serialize_app_settings(const AppSettings& s);

// The `settings` argument of save_app_settings_cmd: an object or an array,
// anything else "invalid type: …, expected struct AppSettings".
Result<AppSettings> decode_app_settings_arg(std::string_view command, std::string_view key, const Payload& p);

// Never fails: a file that is missing or cannot be read or parsed gives the
// defaults.
AppSettings load_app_settings();
AppSettings merge_user_settings(const AppSettings& stored, const AppSettings& incoming);
// Replaces the file through a temporary file. A file there that the loader
// could not use is first kept beside itself as "app_settings.json.unreadable"
// (".unreadable.2", ".3", … when taken; through a link, the file it names);
// one that may not be read is left as it is and fails the save. Errors:
// "Could not create Quillet folder: {}", "Could not write app settings: {}"
// with the system's message.
Status save_app_settings(const AppSettings& s);
Status save_app_settings_cmd(const AppSettings& incoming);

}  // namespace quillet::app
