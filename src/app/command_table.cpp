// The native command table: every command the page can call by name, with
// its arguments decoded in row order and its reply. Each row's runner only
// decodes, calls the work function of the command's own unit, and replies.

#include <array>
#include <cstdlib>
#include <cstring>

#include "app/args.h"
#include "app/dialogs.h"
#include "app/invoke.h"
#include "app/opener.h"
#include "base/platform.h"
#include "app/settings.h"
#include "audio/discovery.h"
#include "audio/loudness.h"
#include "audio/loudness_report.h"
#include "audio/normalize.h"
#include "audio/preview.h"
#include "librarian/indexing.h"
#include "librarian/manifest.h"
#include "librarian/style_picks.h"
#include "librarian/style_profiles.h"
#include "rename/rename_config.h"
#include "rename/rename_engine.h"
#include "shelf/scan.h"
#include "shelf/shelf_records.h"

namespace quillet::app {

namespace {

using Runner = Reply (*)(const Payload&, AppHandle&);

// One table entry: the exact command name the page sends, and the runner that decodes its payload
// and replies.
struct Row {
    std::string_view name;
    Runner run;
};

// Declares var##_r, so each use in one runner needs its own var. On the first failing argument the
// runner returns that error at once, so later arguments are not checked and only one error is ever
// reported.
#define DECODE(var, expr)                          \
    auto var##_r = (expr);                         \
    if (!var##_r) return reply_error(var##_r.error()); \
    auto var = std::move(*var##_r)

// The rename configuration file in the data folder.
std::filesystem::path default_rename_config() { return rename::default_rename_config_path(data_folder()); }

// Work over many files takes one thread per core; QUILLET_WORKERS (a whole
// number from 1) caps that, so that runs of one and many workers can be
// compared. Not part of what the page can ask for.
unsigned worker_limit() {
    // The variable is read on every call, so a change to it takes effect at the next command that
    // uses it.
    const char* text = std::getenv("QUILLET_WORKERS");
    if (text == nullptr) return 0;
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 10);
    // Returns 0 when there are no digits, when anything trails the digits, for zero, or for
    // anything over 4096. For example, "8" gives 8, while "8 ", "0" and "5000" each give 0.
    // strtoul also accepts leading spaces and a sign, and "-1" turns into a huge value that is
    // then refused here.
    if (end == text || *end != '\0' || n == 0 || n > 4096) return 0;
    return static_cast<unsigned>(n);
}

// The record and row decoders of the commands below.
Result<rename::RenameConfig> decode_rename_config_arg(std::string_view command, std::string_view key,
                                                      const Payload& p) {
    // Used only by save_rename_config_to_path, under the key "config".
    return decode_arg<rename::RenameConfig>(command, key, p);
}

Result<std::vector<audio::LoudnessResult>> decode_loudness_rows_arg(std::string_view command, std::string_view key,
                                                                    const Payload& p) {
    // Reads the rows of export_loudness_report; a non-list fails with json::read's cause.
    return decode_arg<std::vector<audio::LoudnessResult>>(command, key, p);
}

// ------------------------------------------------------------ application frame

Reply run_load_app_settings_cmd(const Payload&, AppHandle&) {
    // Takes no arguments and reads the settings afresh on each call, replying with the serialized
    // text as it is.
    return reply_json(serialize_app_settings(load_app_settings()));
}

Reply run_save_app_settings_cmd(const Payload& p, AppHandle&) {
    // A malformed settings object is turned away before save_app_settings_cmd is called.
    DECODE(settings, decode_app_settings_arg("save_app_settings_cmd", "settings", p));
    return reply_status(save_app_settings_cmd(settings));
}

// A dialog that gives no value replies JSON null rather than an error.
Reply run_pick_folder(const Payload&, AppHandle& app) { return reply_optional(pick_folder(app)); }
Reply run_pick_config_file(const Payload&, AppHandle& app) { return reply_optional(pick_config_file(app)); }
Reply run_pick_save_manifest(const Payload&, AppHandle& app) { return reply_optional(pick_save_manifest(app)); }
Reply run_pick_import_manifest(const Payload&, AppHandle& app) { return reply_optional(pick_import_manifest(app)); }
Reply run_pick_save_loudness_report(const Payload&, AppHandle& app) {
    return reply_optional(pick_save_loudness_report(app));
}

Reply run_open_folder(const Payload& p, AppHandle&) {
    // The path is passed on without trimming; of the path commands, only import_librarian_manifest
    // trims.
    DECODE(path, decode_string_arg("open_folder", "path", p));
    return reply_status(open_folder(path));
}

Reply run_reveal_path_in_explorer(const Payload& p, AppHandle&) {
    DECODE(path, decode_string_arg("reveal_path_in_explorer", "path", p));
    return reply_status(reveal_path_in_explorer(path));
}

// ------------------------------------------------------------------ rename engine

Reply run_get_default_rename_config(const Payload&, AppHandle&) {
    // Replies with the default configuration file text as one JSON string, not as a decoded
    // configuration.
    return reply_value(std::string(rename::DEFAULT_RENAME_CONFIG_TEXT));
}

Reply run_get_rename_config_path(const Payload&, AppHandle&) {
    return reply_value(rename::get_rename_config_path(default_rename_config()));
}

Reply run_ensure_default_rename_config(const Payload&, AppHandle&) {
    // Uses the same data-folder path as get_rename_config_path, so both commands point at one
    // file.
    return reply_result(rename::ensure_default_rename_config(default_rename_config()));
}

Reply run_load_rename_config_from_path(const Payload& p, AppHandle&) {
    DECODE(path, decode_string_arg("load_rename_config_from_path", "path", p));
    return reply_result(rename::load_rename_config_from_path(path));
}

Reply run_save_rename_config_to_path(const Payload& p, AppHandle&) {
    DECODE(path, decode_string_arg("save_rename_config_to_path", "path", p));
    // The path is decoded before the configuration, so a missing path is reported even when the
    // configuration is also bad.
    DECODE(config, decode_rename_config_arg("save_rename_config_to_path", "config", p));
    return reply_status(rename::save_rename_config_to_path(path, config));
}

Reply run_preview_renames_folder(const Payload& p, AppHandle&) {
    DECODE(folder, decode_string_arg("preview_renames_folder", "folder", p));
    DECODE(config_path, decode_optional_string_arg("preview_renames_folder", "configPath", p));
    // configPath may be missing or null; the data-folder default path is passed along with it.
    return reply_result(rename::preview_renames_folder(folder, config_path, default_rename_config()));
}

Reply run_apply_renames_folder(const Payload& p, AppHandle&) {
    DECODE(folder, decode_string_arg("apply_renames_folder", "folder", p));
    DECODE(config_path, decode_optional_string_arg("apply_renames_folder", "configPath", p));
    // Decodes the same two arguments as preview_renames_folder, so the two commands accept the
    // same payloads.
    return reply_result(rename::apply_renames_folder(folder, config_path, default_rename_config()));
}

// -------------------------------------------------------------------- loudness

Reply run_prepare_audio_preview(const Payload& p, AppHandle&) {
    DECODE(path, decode_string_arg("prepare_audio_preview", "path", p));
    // Passes a preview_cache folder inside the data folder.
    return reply_result(audio::prepare_audio_preview(path, data_folder() / "preview_cache"));
}

Reply run_analyze_loudness_batch(const Payload& p, AppHandle& app) {
    DECODE(paths, decode_string_list_arg("analyze_loudness_batch", "paths", p));
    return reply_result(audio::analyze_loudness_batch(app.events, paths, worker_limit()));
}

Reply run_export_loudness_report(const Payload& p, AppHandle&) {
    DECODE(path, decode_string_arg("export_loudness_report", "path", p));
    // The order of decoding is path, rows, format: a bad rows argument hides any problem with
    // format.
    DECODE(rows, decode_loudness_rows_arg("export_loudness_report", "rows", p));
    DECODE(format, decode_string_arg("export_loudness_report", "format", p));
    return reply_status(audio::export_loudness_report(path, rows, format));
}

Reply run_analyze_loudness_folder(const Payload& p, AppHandle& app) {
    DECODE(folder, decode_string_arg("analyze_loudness_folder", "folder", p));
    DECODE(recursive, decode_optional_bool_arg("analyze_loudness_folder", "recursive", p));
    // An absent or null "recursive" arrives as an empty optional, not as false.
    return reply_result(audio::analyze_loudness_folder(app.events, folder, recursive, worker_limit()));
}

Reply run_normalize_loudness_folder(const Payload& p, AppHandle& app) {
    DECODE(folder, decode_string_arg("normalize_loudness_folder", "folder", p));
    DECODE(recursive, decode_optional_bool_arg("normalize_loudness_folder", "recursive", p));
    // Settings are loaded on each call, so the use_ffmpeg_normalize value saved at call time is
    // the one used.
    return reply_result(audio::normalize_loudness_folder(app.events, folder, recursive,
                                                          load_app_settings().use_ffmpeg_normalize, worker_limit()));
}

// ---------------------------------------------------------------- audio files

Reply run_list_folder_audio_flat(const Payload& p, AppHandle&) {
    DECODE(folder, decode_string_arg("list_folder_audio_flat", "folder", p));
    // Needs only the folder; there is no recursive flag here, unlike the loudness folder commands.
    return reply_result(audio::list_folder_audio_flat(folder));
}

// ---------------------------------------------------------------- plugin shelf

Result<shelf::ShelfCache> decode_shelf_cache_arg(std::string_view command, std::string_view key, const Payload& p) {
    return decode_arg<shelf::ShelfCache>(command, key, p);
}

// Takes no arguments; the reply is the list of default paths as JSON.
Reply run_default_vst_paths(const Payload&, AppHandle&) { return reply_value(shelf::default_vst_paths()); }

Reply run_scan_vst3_paths(const Payload& p, AppHandle&) {
    DECODE(paths, decode_string_list_arg("scan_vst3_paths", "paths", p));
    // A failed scan replies with its error text; a successful one is written through
    // serialize_vst3_entries rather than reply_value.
    const auto plugins = shelf::scan_vst3_paths(paths, data_folder());
    return plugins ? reply_json(shelf::serialize_vst3_entries(*plugins)) : reply_error(plugins.error());
}

Reply run_load_shelf_cache_cmd(const Payload&, AppHandle&) {
    const auto cache = shelf::load_shelf_cache(data_folder());
    // When no cache is loaded, the reply is null rather than an error, so the page gets an empty
    // answer.
    return cache ? reply_json(shelf::serialize_shelf_cache(*cache)) : reply_null();
}

Reply run_save_shelf_cache_cmd(const Payload& p, AppHandle&) {
    // The whole cache record must decode before anything is saved.
    DECODE(cache, decode_shelf_cache_arg("save_shelf_cache_cmd", "cache", p));
    return reply_status(shelf::save_shelf_cache(data_folder(), cache));
}

// ------------------------------------------------------------------ librarian

Reply run_index_librarian_folders(const Payload& p, AppHandle& app) {
    DECODE(folders, decode_string_list_arg("index_librarian_folders", "folders", p));
    DECODE(hash, decode_optional_bool_arg("index_librarian_folders", "hashDuplicates", p));
    // Both flags are optional; missing or null ones reach the indexer as empty optionals.
    DECODE(metadata, decode_optional_bool_arg("index_librarian_folders", "analyzeAudioMetadata", p));
    // Checked for its type only: the tempo guess is part of the metadata step.
    DECODE(bpm, decode_optional_bool_arg("index_librarian_folders", "analyzeBpm", p));
    (void)bpm;
    // The indexer already returns JSON text, which is sent on without being decoded again.
    auto text = librarian::index_librarian_folders_json(app.events, folders, hash, metadata, worker_limit());
    return text ? reply_json(std::move(*text)) : reply_error(text.error());
}

Reply run_export_librarian_manifest(const Payload& p, AppHandle&) {
    DECODE(path, decode_string_arg("export_librarian_manifest", "path", p));
    // The index is read with json::read, so the page sends back the same record shape that
    // indexing produced.
    DECODE(index, decode_arg<librarian::LibrarianIndex>("export_librarian_manifest", "index", p));
    return reply_status(librarian::export_librarian_manifest(path, index));
}

Reply run_import_librarian_manifest(const Payload& p, AppHandle&) {
    DECODE(path, decode_string_arg("import_librarian_manifest", "path", p));
    // Passes the path through trim_ws first, unlike every other path argument in this table.
    return reply_result(librarian::import_librarian_manifest(trim_ws(path)));
}

Reply run_list_style_profiles_cmd(const Payload&, AppHandle&) {
    // Takes no arguments; a listing failure is sent back as an error reply.
    return reply_result(librarian::list_style_profiles());
}

Reply run_recommend_style(const Payload& p, AppHandle&) {
    DECODE(index, decode_arg<librarian::LibrarianIndex>("recommend_style", "index", p));
    // The index is decoded before styleId, so a bad index is reported first.
    DECODE(style_id, decode_string_arg("recommend_style", "styleId", p));
    return reply_result(librarian::recommend_style(index, style_id));
}

// ------------------------------------------------------------------------ table

#undef DECODE

// Grouped by name length so that matching compares only names of the right
// length and allocates nothing.
constexpr std::array kRows = {
    Row{"open_folder", run_open_folder},
    Row{"pick_folder", run_pick_folder},
    Row{"recommend_style", run_recommend_style},
    Row{"scan_vst3_paths", run_scan_vst3_paths},
    Row{"pick_config_file", run_pick_config_file},
    Row{"default_vst_paths", run_default_vst_paths},
    Row{"pick_save_manifest", run_pick_save_manifest},
    Row{"pick_import_manifest", run_pick_import_manifest},
    Row{"apply_renames_folder", run_apply_renames_folder},
    Row{"load_shelf_cache_cmd", run_load_shelf_cache_cmd},
    Row{"save_shelf_cache_cmd", run_save_shelf_cache_cmd},
    Row{"load_app_settings_cmd", run_load_app_settings_cmd},
    Row{"save_app_settings_cmd", run_save_app_settings_cmd},
    Row{"prepare_audio_preview", run_prepare_audio_preview},
    Row{"analyze_loudness_batch", run_analyze_loudness_batch},
    Row{"list_folder_audio_flat", run_list_folder_audio_flat},
    Row{"export_loudness_report", run_export_loudness_report},
    Row{"get_rename_config_path", run_get_rename_config_path},
    Row{"preview_renames_folder", run_preview_renames_folder},
    Row{"reveal_path_in_explorer", run_reveal_path_in_explorer},
    Row{"analyze_loudness_folder", run_analyze_loudness_folder},
    Row{"index_librarian_folders", run_index_librarian_folders},
    Row{"list_style_profiles_cmd", run_list_style_profiles_cmd},
    Row{"get_default_rename_config", run_get_default_rename_config},
    Row{"pick_save_loudness_report", run_pick_save_loudness_report},
    Row{"normalize_loudness_folder", run_normalize_loudness_folder},
    Row{"export_librarian_manifest", run_export_librarian_manifest},
    Row{"import_librarian_manifest", run_import_librarian_manifest},
    Row{"save_rename_config_to_path", run_save_rename_config_to_path},
    Row{"ensure_default_rename_config", run_ensure_default_rename_config},
    Row{"load_rename_config_from_path", run_load_rename_config_from_path},
};

// Must equal the shortest name in kRows ("open_folder", 11 characters), or shorter commands would
// be refused before the scan.
constexpr std::size_t kMinName = 11;
// Must equal the longest names ("ensure_default_rename_config" and "load_rename_config_from_path",
// 28 characters); a longer new row would never be reached.
constexpr std::size_t kMaxName = 28;

}  // namespace

std::optional<Reply> invoke_handler(std::string_view command, const Payload& payload, AppHandle& app) {
    const std::size_t n = command.size();
    // A name outside 11 to 28 characters, such as "pick" (4), is refused without looking at any
    // row.
    if (n < kMinName || n > kMaxName) return std::nullopt;
    for (const Row& row : kRows) {
        // Compares length first, then bytes, so matching is exact and case-sensitive:
        // "open_foldeR" has the right length but fails memcmp.
        if (row.name.size() == n && std::memcmp(row.name.data(), command.data(), n) == 0)
            return row.run(payload, app);
    }
    // nullopt means no row matched; command_not_found gives the matching error text.
    return std::nullopt;
}

std::string command_not_found(std::string_view command) {
    // For example, "nope" gives "Command nope not found".
    return "Command " + std::string(command) + " not found";
}

}  // namespace quillet::app
