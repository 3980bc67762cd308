#pragma once
// The plug-in shelf's records: one plug-in found by a scan (Vst3Entry) and
// the last scan (ShelfCache), with their JSON readers and writers (json kit),
// and the cache file "shelf_cache.json" in the data folder, which the command
// layer passes in. Loading is lenient: anything wrong with the file means no
// cache.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"

namespace quillet::shelf {

struct Vst3Entry {
    std::string name;  // the stem of the plug-in's file or bundle
    std::string path;  // full path of the .vst3 file or bundle folder
    bool is_bundle = false;
    std::string vendor;   // empty when none was found
    std::string version;  // empty when none was found

    bool operator==(const Vst3Entry&) const = default;
};
// name, path and is_bundle are required; vendor and version default to "".
const json::Record<Vst3Entry>& json_record(const Vst3Entry*);

struct ShelfCache {
    std::string scanned_at_rfc3339;  // stored as given, never parsed
    std::vector<std::string> scan_paths;
    std::vector<Vst3Entry> plugins;

    bool operator==(const ShelfCache&) const = default;
};
// All three fields are required.
const json::Record<ShelfCache>& json_record(const ShelfCache*);

inline constexpr std::string_view kShelfCacheFile = "shelf_cache.json";

// Readers of an already parsed object or array (a shell payload): errors are
// the JSON kit's texts ("missing field `name`", "invalid length 2, expected
// struct Vst3Entry with 5 elements", …).
Result<ShelfCache> shelf_cache_from_json_object(const json::Value& object);
Result<ShelfCache> shelf_cache_from_json_array(const json::Value& array);
// The file's text reader: one record, surrounded by JSON white space only.
Result<ShelfCache> shelf_cache_from_json_text(std::string_view text);

// Compact forms: the replies of load_shelf_cache_cmd and scan_vst3_paths.
std::string serialize_shelf_cache(const ShelfCache& cache);
std::string serialize_vst3_entries(const std::vector<Vst3Entry>& entries);
// The file's content: the pretty form and one line feed.
std::string shelf_cache_file_text(const ShelfCache& cache);

// The cache in `data_folder`, or none when the file is missing, unreadable or
// not a valid ShelfCache. Creates nothing.
std::optional<ShelfCache> load_shelf_cache(const std::filesystem::path& data_folder);
// Creates `data_folder` with its parents and writes the file through a
// temporary file renamed over it. Errors: "Could not create Quillet folder: "
// or "Could not write shelf cache: " followed by the system's message.
Status save_shelf_cache(const std::filesystem::path& data_folder, const ShelfCache& cache);

}  // namespace quillet::shelf
