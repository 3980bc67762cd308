/*
 * Keeps the built-in rename configuration as JSON text and derives both the default lists of
 * RenameConfig and the built-in record from it, so that text is the one source of the defaults.
 * The JSON record maps fields to keys for the strict readers and the writers. The file reader is
 * lenient instead: it starts from the built-in record and overwrites only keys whose values have
 * the right type. Configuration paths come either from the data folder or as text from the page;
 * text is trimmed and checked before it becomes a path, and writes replace the file whole after
 * its parent folders are made.
 */
#include "rename/rename_config.h"

#include <cerrno>

#include "base/platform.h"

namespace quillet::rename {

// Editing this text changes the defaults everywhere: default_list parses it for each
// default-constructed RenameConfig, and built_in_rename_config takes its switches from it.
const std::string_view DEFAULT_RENAME_CONFIG_TEXT =
    "{\r\n"
    "  \"auto_rename_on_import\": true,\r\n"
    "  \"debug_auto_rename\": false,\r\n"
    "  \"preserve_musical_metadata\": false,\r\n"
    "  \"category_keywords\": [\r\n"
    "    \"Sub Bass\",\r\n"
    "    \"Synth Bell\",\r\n"
    "    \"Synth Pad\",\r\n"
    "    \"Hi Hat\",\r\n"
    "    \"Bass\",\r\n"
    "    \"Cowbell\",\r\n"
    "    \"Bell\",\r\n"
    "    \"Synth\",\r\n"
    "    \"Lead\",\r\n"
    "    \"Pad\",\r\n"
    "    \"Pluck\",\r\n"
    "    \"Arp\",\r\n"
    "    \"Vocal\",\r\n"
    "    \"Vox\",\r\n"
    "    \"Kick\",\r\n"
    "    \"Snare\",\r\n"
    "    \"Clap\",\r\n"
    "    \"Hihat\",\r\n"
    "    \"Accent\",\r\n"
    "    \"Fill\",\r\n"
    "    \"Stab\",\r\n"
    "    \"Phone\",\r\n"
    "    \"Main\",\r\n"
    "    \"Perc\",\r\n"
    "    \"FX\",\r\n"
    "    \"Riser\",\r\n"
    "    \"Impact\",\r\n"
    "    \"Chord\",\r\n"
    "    \"Loop\",\r\n"
    "    \"Strings\",\r\n"
    "    \"808\",\r\n"
    "    \"909\"\r\n"
    "  ],\r\n"
    "  \"scale_qualifiers\": [\r\n"
    "    \"Harmonic Minor\",\r\n"
    "    \"Melodic Minor\",\r\n"
    "    \"Natural Minor\",\r\n"
    "    \"Phrygian Dominant\",\r\n"
    "    \"Double Harmonic\",\r\n"
    "    \"Major\",\r\n"
    "    \"Minor\",\r\n"
    "    \"Min\",\r\n"
    "    \"Maj\",\r\n"
    "    \"Ionian\",\r\n"
    "    \"Dorian\",\r\n"
    "    \"Phrygian\",\r\n"
    "    \"Lydian\",\r\n"
    "    \"Mixolydian\",\r\n"
    "    \"Aeolian\",\r\n"
    "    \"Locrian\",\r\n"
    "    \"Diminished\",\r\n"
    "    \"Augmented\",\r\n"
    "    \"Dim\",\r\n"
    "    \"Aug\",\r\n"
    "    \"Pentatonic\",\r\n"
    "    \"Blues\",\r\n"
    "    \"Whole Tone\",\r\n"
    "    \"Chromatic\"\r\n"
    "  ],\r\n"
    "  \"keep_descriptor_prefixes\": [\r\n"
    "    \"Strings\",\r\n"
    "    \"Brass\",\r\n"
    "    \"Guitar\",\r\n"
    "    \"Piano\",\r\n"
    "    \"Woodwind\",\r\n"
    "    \"Woodwinds\",\r\n"
    "    \"Synth\"\r\n"
    "  ]\r\n"
    "}\r\n";

namespace {

constexpr const char* kConfigFileName = "rename_samples_config.json";

// A list of the built-in text, or an empty list when the text does not hold
// one there.
std::vector<std::string> default_list(std::string_view key) {
    std::vector<std::string> out;
    // The raw parser is used rather than the RenameConfig reader, because reading a RenameConfig
    // default-constructs one, and its list fields call back into this function. The text is parsed
    // again on every call.
    auto parsed = json::parse(DEFAULT_RENAME_CONFIG_TEXT);
    if (!parsed || !parsed->is_object()) return out;
    const json::Value* v = parsed->find(key);
    if (!v || !v->is_array()) return out;
    for (const json::Value& e : v->as_array()) {
        // A single non-string element empties the whole list rather than leaving a partial one.
        if (!e.is_string()) return {};
        out.push_back(e.as_string());
    }
    return out;
}

bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

// The value when it is an array of strings only.
std::optional<std::vector<std::string>> string_list(const json::Value& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(v.as_array().size());
    for (const json::Value& e : v.as_array()) {
        // Unlike default_list, a bad element yields no value at all, so the caller keeps whatever
        // list it already had.
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.as_string());
    }
    return out;
}

}  // namespace

std::vector<std::string> default_category_keywords() { return default_list("category_keywords"); }
std::vector<std::string> default_scale_qualifiers() { return default_list("scale_qualifiers"); }
std::vector<std::string> default_keep_descriptor_prefixes() { return default_list("keep_descriptor_prefixes"); }

const json::Record<RenameConfig>& json_record(const RenameConfig*) {
    using json::Presence;
    // Built once, on the first call, and shared by every later read and write; the pointer
    // argument is never read and only selects this overload. Key order follows the struct, so
    // preserve_musical_metadata is written last even though the built-in text lists it third.
    static const json::Record<RenameConfig> rec = [] {
        json::Record<RenameConfig> r{"RenameConfig", {}};
        r.fields.push_back(json::field("auto_rename_on_import", &RenameConfig::auto_rename_on_import, Presence::Defaulted));
        r.fields.push_back(json::field("debug_auto_rename", &RenameConfig::debug_auto_rename, Presence::Defaulted));
        r.fields.push_back(json::field("category_keywords", &RenameConfig::category_keywords, Presence::Defaulted));
        r.fields.push_back(json::field("scale_qualifiers", &RenameConfig::scale_qualifiers, Presence::Defaulted));
        r.fields.push_back(
            json::field("keep_descriptor_prefixes", &RenameConfig::keep_descriptor_prefixes, Presence::Defaulted));
        r.fields.push_back(
            json::field("preserve_musical_metadata", &RenameConfig::preserve_musical_metadata, Presence::Defaulted));
        return r;
    }();
    return rec;
}

RenameConfig built_in_rename_config() {
    // This goes through the strict reader, so a key of the wrong type in the built-in text would
    // also lead to the fallback below.
    auto parsed = rename_config_from_json_text(DEFAULT_RENAME_CONFIG_TEXT);
    if (parsed) return std::move(*parsed);
    // Reached only when the built-in text cannot be read; the lists then come from default_list,
    // which parses that same text and would give empty lists.
    RenameConfig c;
    c.auto_rename_on_import = true;
    c.debug_auto_rename = false;
    c.preserve_musical_metadata = false;
    return c;
}

Result<RenameConfig> rename_config_from_json_text(std::string_view text) {
    return json::from_text<RenameConfig>(text);
}

Result<RenameConfig> rename_config_from_json_object(const json::Value& object) {
    return json::from_value<RenameConfig>(object);
}

Result<RenameConfig> rename_config_from_json_array(const json::Value& array) {
    // This uses the same generic reader as the object form; the array form fills fields by
    // position in struct order, so [false, true] sets auto_rename_on_import to false and
    // debug_auto_rename to true and leaves the lists at their defaults.
    return json::from_value<RenameConfig>(array);
}

std::string serialize_rename_config(const RenameConfig& config) { return json::to_compact(config); }

std::string rename_config_file_text(const RenameConfig& config) { return json::to_pretty(config) + "\n"; }

fs::path default_rename_config_path(const fs::path& data_folder) {
    // The data folder falls back to a folder in the current folder when the
    // user's configuration folder cannot be found; the configuration file
    // then lies directly in the current folder instead.
    if (!data_folder.is_absolute()) return fs::path(kConfigFileName);
    return data_folder / kConfigFileName;
}

Result<RenameConfig> read_rename_config_file(const fs::path& path) {
    // The system would read the path only up to a NUL byte, that is another
    // file than the one named. A pipe, device or oversized file is refused by
    // the reader.
    if (has_nul(path)) return fail("Could not read config " + path_text(path) + ": " + os_error_text(EINVAL));
    auto text = read_file(path);
    std::string error;
    if (!text) {
        error = text.error();
    } else if (lossy_utf8(*text) != *text) {
        error = os_error_text(EILSEQ);
    }
    if (!error.empty()) return fail("Could not read config " + path_text(path) + ": " + error);

    auto parsed = json::parse(*text);
    if (!parsed) return fail("Invalid config JSON: " + parsed.error());

    RenameConfig config = built_in_rename_config();
    const json::Value& top = *parsed;
    // A top level that is valid JSON but not an object, such as an array or a number, is not an
    // error here and gives the built-in record.
    if (!top.is_object()) return config;

    auto take_bool = [&top](std::string_view key, bool& out) {
        if (const json::Value* v = top.find(key); v && v->is_bool()) out = v->as_bool();
    };
    // A list with any non-string element, for example ["Kick", 5], is ignored whole, and the
    // built-in list stays.
    auto take_list = [&top](std::string_view key, std::vector<std::string>& out) {
        if (const json::Value* v = top.find(key)) {
            if (auto list = string_list(*v)) out = std::move(*list);
        }
    };
    take_bool("auto_rename_on_import", config.auto_rename_on_import);
    take_bool("debug_auto_rename", config.debug_auto_rename);
    take_list("category_keywords", config.category_keywords);
    take_list("scale_qualifiers", config.scale_qualifiers);
    take_list("keep_descriptor_prefixes", config.keep_descriptor_prefixes);
    take_bool("preserve_musical_metadata", config.preserve_musical_metadata);
    return config;
}

Status write_rename_config_file(const RenameConfig& config, const fs::path& path) {
    if (has_nul(path)) return fail("Could not write config: " + os_error_text(EINVAL));
    // A bare file name has an empty parent (the current folder), so nothing is created for it.
    if (fs::path parent = path.parent_path(); !parent.empty()) {
        if (auto made = create_folders(parent); !made) return fail("Could not create config folder: " + made.error());
    }
    std::string text = rename_config_file_text(config);
    // The file is replaced through a temporary file; a link at the path is
    // followed so that the file it names is rewritten and the link stays,
    // and a pipe or device there is refused.
    if (auto written = write_file_replace(path, text); !written)
        return fail("Could not write config: " + written.error());
    return {};
}

Result<RenameConfig> resolve_rename_config(const std::optional<std::string>& config_path,
                                           const fs::path& default_config) {
    if (config_path) {
        std::string trimmed = trim_ws(*config_path);
        // A path that is blank after trimming counts as not given, so "  " falls through to the
        // default file. An explicit path that cannot be read is an error and never falls back.
        if (!trimmed.empty()) return load_rename_config_from_path(trimmed);
    }
    // A default file that exists but fails to read is reported as an error rather than replaced by
    // the built-in record.
    if (is_file(default_config)) return read_rename_config_file(default_config);
    return built_in_rename_config();
}

std::string get_rename_config_path(const fs::path& default_config) { return path_text(default_config); }

Result<std::string> ensure_default_rename_config(const fs::path& default_config) {
    const fs::path& def = default_config;
    // A file already at the path is left as it is, even when it holds invalid JSON; the path text
    // is returned in both cases.
    if (!is_file(def)) {
        if (auto written = write_rename_config_file(built_in_rename_config(), def); !written)
            return written.failure();
    }
    return path_text(def);
}

// Paths from the page are judged as text first: a NUL byte or a text
// beyond the system's limit never becomes a path.
Result<RenameConfig> load_rename_config_from_path(const std::string& path) {
    const std::string trimmed = trim_ws(path);
    if (const int e = path_text_error(trimmed))
        return fail("Could not read config " + lossy_utf8(trimmed) + ": " + os_error_text(e));
    return read_rename_config_file(path_from_text(trimmed));
}

Status save_rename_config_to_path(const std::string& path, const RenameConfig& config) {
    const std::string trimmed = trim_ws(path);
    if (const int e = path_text_error(trimmed)) return fail("Could not write config: " + os_error_text(e));
    return write_rename_config_file(config, path_from_text(trimmed));
}

}  // namespace quillet::rename
