#pragma once
// The rename configuration: the built-in default text, the RenameConfig record
// with its strict readers (command arguments) and lenient file reader, the
// file writer, the default file in the data folder, and the configuration
// commands.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"

namespace quillet::rename {

namespace fs = std::filesystem;

// The built-in default configuration, byte for byte (1,173 bytes, CR LF line
// ends, the three switches first). Served to the page unchanged.
extern const std::string_view DEFAULT_RENAME_CONFIG_TEXT;

// The three lists of the built-in text; empty should the text ever not hold
// them.
std::vector<std::string> default_category_keywords();
std::vector<std::string> default_scale_qualifiers();
std::vector<std::string> default_keep_descriptor_prefixes();

// Field order is the key order of every written text and the position order of
// the array form. A default-constructed record is the built-in default.
struct RenameConfig {
    bool auto_rename_on_import = true;
    bool debug_auto_rename = false;
    std::vector<std::string> category_keywords = default_category_keywords();
    std::vector<std::string> scale_qualifiers = default_scale_qualifiers();
    std::vector<std::string> keep_descriptor_prefixes = default_keep_descriptor_prefixes();
    bool preserve_musical_metadata = false;

    bool operator==(const RenameConfig&) const = default;
};
// Every field may be left out (object) or cut off at the end (array) and then
// keeps its default; wrong types are errors.
const json::Record<RenameConfig>& json_record(const RenameConfig*);

// The record of DEFAULT_RENAME_CONFIG_TEXT.
RenameConfig built_in_rename_config();

// Strict readers: the first wrong type ends the read with the JSON reader's
// error; the text form also rejects a key given twice.
Result<RenameConfig> rename_config_from_json_text(std::string_view text);
Result<RenameConfig> rename_config_from_json_object(const json::Value& object);
Result<RenameConfig> rename_config_from_json_array(const json::Value& array);

// Compact JSON, keys in field order.
std::string serialize_rename_config(const RenameConfig& config);
// The written file form: two-space pretty JSON, LF line ends, one LF at the end.
std::string rename_config_file_text(const RenameConfig& config);

// "rename_samples_config.json" in `data_folder`, or the bare file name (in
// the current folder) when that folder is not absolute, that is when no
// user folder could be found. Creates nothing.
fs::path default_rename_config_path(const fs::path& data_folder);

// Lenient: each key of the right type is taken, everything else keeps the
// built-in default. Fails only when the file cannot be read as UTF-8 text
// ("Could not read config {path}: {system}") or is no JSON
// ("Invalid config JSON: {reader}").
Result<RenameConfig> read_rename_config_file(const fs::path& path);
// Creates the parent folders, then replaces the file whole (temporary file +
// rename), so a failed write never leaves a half-written configuration. A
// link at the path is written through, not replaced.
Status write_rename_config_file(const RenameConfig& config, const fs::path& path);

// The configuration for one preview or apply run: the file at configPath when
// it is given and not blank, else the default file when it exists, else the
// built-in default.
Result<RenameConfig> resolve_rename_config(const std::optional<std::string>& config_path,
                                           const fs::path& default_config);

// Commands.
// `default_config` is default_rename_config_path() of the data folder.
std::string get_rename_config_path(const fs::path& default_config);
Result<std::string> ensure_default_rename_config(const fs::path& default_config);
Result<RenameConfig> load_rename_config_from_path(const std::string& path);
Status save_rename_config_to_path(const std::string& path, const RenameConfig& config);

}  // namespace quillet::rename
