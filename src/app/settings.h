#pragma once
// The data folder and the application settings ("app_settings.json").

#include <filesystem>
#include <string>
#include <vector>

#include "app/result.h"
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

Result<AppSettings> app_settings_from_json_text(std::string_view text);
std::string serialize_app_settings(const AppSettings& s);

AppSettings load_app_settings();
AppSettings merge_user_settings(const AppSettings& stored, const AppSettings& incoming);
Status save_app_settings(const AppSettings& s);
Status save_app_settings_cmd(const AppSettings& incoming);

}  // namespace quillet::app
