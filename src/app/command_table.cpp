// The native command table: every command the page can call by name, with
// its arguments decoded in row order and its reply. Each row's runner only
// decodes, calls the work function of the command's own unit, and replies.

#include <array>
#include <cstring>

#include "app/args.h"
#include "app/dialogs.h"
#include "app/invoke.h"
#include "app/opener.h"
#include "app/platform.h"
#include "app/settings.h"
#include "rename/rename_config.h"

namespace quillet::app {

namespace {

using Runner = Reply (*)(const Payload&, AppHandle&);

struct Row {
    std::string_view name;
    Runner run;
};

#define DECODE(var, expr)                          \
    auto var##_r = (expr);                         \
    if (!var##_r) return reply_error(var##_r.error()); \
    auto var = std::move(*var##_r)

// ------------------------------------------------------------ application frame

Reply run_load_app_settings_cmd(const Payload&, AppHandle&) {
    return reply_json(serialize_app_settings(load_app_settings()));
}

Reply run_save_app_settings_cmd(const Payload& p, AppHandle&) {
    DECODE(settings, decode_arg<AppSettings>("save_app_settings_cmd", "settings", p));
    return reply_status(save_app_settings_cmd(settings));
}

Reply run_pick_folder(const Payload&, AppHandle& app) { return reply_optional(pick_folder(app)); }
Reply run_pick_config_file(const Payload&, AppHandle& app) { return reply_optional(pick_config_file(app)); }
Reply run_pick_save_manifest(const Payload&, AppHandle& app) { return reply_optional(pick_save_manifest(app)); }
Reply run_pick_import_manifest(const Payload&, AppHandle& app) { return reply_optional(pick_import_manifest(app)); }
Reply run_pick_save_loudness_report(const Payload&, AppHandle& app) {
    return reply_optional(pick_save_loudness_report(app));
}

Reply run_open_folder(const Payload& p, AppHandle&) {
    DECODE(path, decode_string_arg("open_folder", "path", p));
    return reply_status(open_folder(path));
}

Reply run_reveal_path_in_explorer(const Payload& p, AppHandle&) {
    DECODE(path, decode_string_arg("reveal_path_in_explorer", "path", p));
    return reply_status(reveal_path_in_explorer(path));
}

// ------------------------------------------------------------------ rename engine

Reply run_get_default_rename_config(const Payload&, AppHandle&) {
    return reply_value(std::string(rename::DEFAULT_RENAME_CONFIG_TEXT));
}

// ------------------------------------------------------------------------ table

#undef DECODE

// Grouped by name length so that matching compares only names of the right
// length and allocates nothing.
constexpr std::array kRows = {
    Row{"open_folder", run_open_folder},
    Row{"pick_folder", run_pick_folder},
    Row{"pick_config_file", run_pick_config_file},
    Row{"pick_save_manifest", run_pick_save_manifest},
    Row{"pick_import_manifest", run_pick_import_manifest},
    Row{"load_app_settings_cmd", run_load_app_settings_cmd},
    Row{"save_app_settings_cmd", run_save_app_settings_cmd},
    Row{"reveal_path_in_explorer", run_reveal_path_in_explorer},
    Row{"get_default_rename_config", run_get_default_rename_config},
    Row{"pick_save_loudness_report", run_pick_save_loudness_report},
};

constexpr std::size_t kMinName = 11;
constexpr std::size_t kMaxName = 28;

}  // namespace

std::optional<Reply> invoke_handler(std::string_view command, const Payload& payload, AppHandle& app) {
    const std::size_t n = command.size();
    if (n < kMinName || n > kMaxName) return std::nullopt;
    for (const Row& row : kRows) {
        if (row.name.size() == n && std::memcmp(row.name.data(), command.data(), n) == 0)
            return row.run(payload, app);
    }
    return std::nullopt;
}

std::string command_not_found(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

}  // namespace quillet::app
