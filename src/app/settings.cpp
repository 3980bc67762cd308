#include "app/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "app/args.h"
#include "base/platform.h"

namespace quillet::app {

namespace fs = std::filesystem;

fs::path data_folder() {
    // The roaming application-data folder of this platform: the XDG config
    // home when it is set and absolute, else ~/.config.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return fs::path(xdg) / "Quillet";
    if (const auto home = home_folder()) return *home / ".config" / "Quillet";
    return fs::path(".") / "Quillet";
}

const json::Record<AppSettings>& json_record(const AppSettings*) {
    using json::Presence;
    static const json::Record<AppSettings> rec = [] {
        json::Record<AppSettings> r{"AppSettings", {}};
        r.fields.push_back(json::field("appearance", &AppSettings::appearance, Presence::Defaulted));
        r.fields.push_back(json::field("accent", &AppSettings::accent, Presence::Defaulted));
        auto vorn = json::field("vorn", &AppSettings::vorn, Presence::Defaulted);
        vorn.omit = [](const AppSettings& s) { return s.vorn.empty(); };
        r.fields.push_back(vorn);
        auto theme = json::field("theme", &AppSettings::theme, Presence::Defaulted);
        theme.omit = [](const AppSettings& s) { return s.theme.empty(); };
        r.fields.push_back(theme);
        r.fields.push_back(json::field("remember_lib_paths", &AppSettings::remember_lib_paths, Presence::Defaulted));
        r.fields.push_back(
            json::field("remember_tool_folders", &AppSettings::remember_tool_folders, Presence::Defaulted));
        r.fields.push_back(
            json::field("preserve_musical_metadata", &AppSettings::preserve_musical_metadata, Presence::Defaulted));
        r.fields.push_back(json::field("use_ffmpeg_normalize", &AppSettings::use_ffmpeg_normalize, Presence::Defaulted));
        r.fields.push_back(json::field("lib_paths", &AppSettings::lib_paths, Presence::Defaulted));
        r.fields.push_back(json::field("loudness_folder", &AppSettings::loudness_folder, Presence::Defaulted));
        r.fields.push_back(json::field("rename_folder", &AppSettings::rename_folder, Presence::Defaulted));
        return r;
    }();
    return rec;
}

Result<AppSettings> app_settings_from_json_text(std::string_view text) { return json::from_text<AppSettings>(text); }

Result<AppSettings> app_settings_from_json_object(const json::Value& object) {
    return json::from_value<AppSettings>(object);
}

Result<AppSettings> app_settings_from_json_array(const json::Value& array) {
    return json::from_value<AppSettings>(array);
}

Result<AppSettings> decode_app_settings_arg(std::string_view command, std::string_view key, const Payload& p) {
    return decode_arg<AppSettings>(command, key, p);
}

std::string serialize_app_settings(const AppSettings& s) { return json::to_compact(s); }

namespace {

fs::path settings_path() { return data_folder() / "app_settings.json"; }

void migrate_legacy(AppSettings& s) {
    const std::string& theme = s.theme;
    if (theme == "ember") {
        s.appearance = "dark";
        s.accent = "ember";
    } else if (theme == "slate") {
        s.appearance = "dark";
        s.accent = "slate";
    } else if (theme == "pine") {
        s.appearance = "dark";
        s.accent = "forest";
    } else if (theme == "cozy" || theme.empty()) {
        if (s.appearance.empty()) s.appearance = "dark";
        if (s.accent.empty()) s.accent = "gold";
    }

    const std::string vorn = trim_ws(s.vorn);
    const char* candidate = nullptr;
    if (vorn == "ember") candidate = "ember";
    else if (vorn == "slate") candidate = "slate";
    else if (vorn == "pine") candidate = "forest";
    else if (vorn == "cozy") candidate = "gold";
    if (candidate && s.accent == "gold") s.accent = candidate;

    s.vorn.clear();
    s.theme.clear();
}

// The stored record before migration, or none when the file is missing or
// cannot be read or parsed (the loader then takes the defaults).
std::optional<AppSettings> read_settings_file(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::nullopt;
    auto parsed = app_settings_from_json_text(*bytes);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// A settings file the loader could not use holds the user's settings all
// the same (one missing comma, a byte-order mark): before a save replaces
// it, it gets a second name beside itself, "<name>.unreadable", or
// ".unreadable.2", ".3", … when that is taken, so no kept file is ever
// replaced. Through a link, the file the link names is kept (the save writes
// through the link). Gives the name made, which the caller removes again
// when the save then fails (the file is still in place), or none when there
// is nothing to keep: no file, no regular file (the write refuses it), a
// file that loads, or one that may not be written (the write fails and
// leaves it). A file that may not be read is not replaced: what it holds is
// unknown, and the user has protected it.
using KeptName = std::optional<fs::path>;
Result<KeptName> keep_unreadable_file(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return KeptName{};
    if (::access(path.c_str(), W_OK) != 0) return KeptName{};
    if (::access(path.c_str(), R_OK) != 0) return fail(os_error_text(errno));
    if (read_settings_file(path)) return KeptName{};
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return fail(os_error_text(errno));
    for (unsigned n = 1;; ++n) {
        fs::path kept = real.get();
        kept += ".unreadable";
        if (n > 1) kept += "." + std::to_string(n);
        // A hard link: the save then replaces the settings file as usual
        // (keeping its mode, through a link) while the old contents stay
        // under this name. Where the file system has no hard links, the file
        // is moved aside instead.
        int e = ::link(real.get(), kept.c_str()) == 0 ? 0 : errno;
        if (e == EPERM || e == EOPNOTSUPP) {
            e = rename_no_replace(real.get(), kept);
            if (e == 0) return KeptName{};  // moved: nothing to take back
        }
        if (e == 0) return KeptName{kept};
        if (e != EEXIST) return fail(os_error_text(e));
    }
}

}  // namespace

AppSettings load_app_settings() {
    AppSettings s = read_settings_file(settings_path()).value_or(AppSettings{});
    migrate_legacy(s);
    return s;
}

AppSettings merge_user_settings(const AppSettings& stored, const AppSettings& incoming) {
    AppSettings out = stored;
    out.appearance = incoming.appearance;
    out.accent = incoming.accent;
    out.remember_lib_paths = incoming.remember_lib_paths;
    out.remember_tool_folders = incoming.remember_tool_folders;
    out.preserve_musical_metadata = incoming.preserve_musical_metadata;
    out.use_ffmpeg_normalize = incoming.use_ffmpeg_normalize;
    out.lib_paths = incoming.lib_paths;
    out.loudness_folder = incoming.loudness_folder;
    out.rename_folder = incoming.rename_folder;
    return out;
}

Status save_app_settings(const AppSettings& s) {
    const fs::path dir = data_folder();
    if (auto st = create_folders(dir); !st) return fail("Could not create Quillet folder: " + st.error());
    // The writer cannot fail on this record; the serialize text exists for
    // symmetry with the other data files.
    std::string text = json::to_pretty(s);
    text += '\n';
    const fs::path path = dir / "app_settings.json";
    auto kept = keep_unreadable_file(path);
    if (!kept) return fail("Could not write app settings: " + kept.error());
    // Written through a temporary file: a write that fails midway must not
    // leave a broken file that the next load would silently replace with the
    // defaults.
    if (auto st = write_file_replace(path, text); !st) {
        if (*kept) ::unlink((*kept)->c_str());
        return fail("Could not write app settings: " + st.error());
    }
    return {};
}

Status save_app_settings_cmd(const AppSettings& incoming) {
    return save_app_settings(merge_user_settings(load_app_settings(), incoming));
}

}  // namespace quillet::app
