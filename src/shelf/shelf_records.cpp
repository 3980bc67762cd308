/*
 * Gives Vst3Entry and ShelfCache the JSON field tables that the json kit's generic readers and
 * writers use, and builds the cache-file helpers on them. Every reader and writer here defers to
 * the kit; load and save add only the file path and their error handling.
 */
#include "shelf/shelf_records.h"

#include "base/platform.h"

namespace quillet::shelf {

const json::Record<Vst3Entry>& json_record(const Vst3Entry*) {
    using json::Presence;
    // Built once on first use and shared by every later call; vendor and version may be absent
    // from input and then take their defaults.
    static const json::Record<Vst3Entry> rec{
        "Vst3Entry",
        {
            json::field("name", &Vst3Entry::name),
            json::field("path", &Vst3Entry::path),
            json::field("is_bundle", &Vst3Entry::is_bundle),
            json::field("vendor", &Vst3Entry::vendor, Presence::Defaulted),
            json::field("version", &Vst3Entry::version, Presence::Defaulted),
        },
    };
    return rec;
}

const json::Record<ShelfCache>& json_record(const ShelfCache*) {
    static const json::Record<ShelfCache> rec{
        "ShelfCache",
        {
            json::field("scanned_at_rfc3339", &ShelfCache::scanned_at_rfc3339),
            json::field("scan_paths", &ShelfCache::scan_paths),
            json::field("plugins", &ShelfCache::plugins),
        },
    };
    return rec;
}

Result<ShelfCache> shelf_cache_from_json_object(const json::Value& object) {
    return json::from_value<ShelfCache>(object);
}

// Same call as the object reader: whether an array is accepted in place of an object is decided by
// the kit, not here.
Result<ShelfCache> shelf_cache_from_json_array(const json::Value& array) {
    return json::from_value<ShelfCache>(array);
}

Result<ShelfCache> shelf_cache_from_json_text(std::string_view text) { return json::from_text<ShelfCache>(text); }

std::string serialize_shelf_cache(const ShelfCache& cache) { return json::to_compact(cache); }

std::string serialize_vst3_entries(const std::vector<Vst3Entry>& entries) { return json::to_compact(entries); }

std::string shelf_cache_file_text(const ShelfCache& cache) {
    std::string text = json::to_pretty(cache);
    text += '\n';
    return text;
}

// Read and parse errors are both dropped, so a missing file and a corrupt one look the same to
// callers.
std::optional<ShelfCache> load_shelf_cache(const std::filesystem::path& data_folder) {
    auto bytes = read_file(data_folder / kShelfCacheFile);
    if (!bytes) return std::nullopt;
    auto cache = shelf_cache_from_json_text(*bytes);
    if (!cache) return std::nullopt;
    return std::move(*cache);
}

Status save_shelf_cache(const std::filesystem::path& data_folder, const ShelfCache& cache) {
    // The folder is created first so that the first save into a fresh data folder can succeed.
    if (auto st = create_folders(data_folder); !st) return fail("Could not create Quillet folder: " + st.error());
    // The pretty writer cannot fail on these records, so there is no
    // serialize error to report. The file goes through a temporary file: a
    // write that fails midway must not destroy the last good scan.
    if (auto st = write_file_replace(data_folder / kShelfCacheFile, shelf_cache_file_text(cache)); !st)
        return fail("Could not write shelf cache: " + st.error());
    return {};
}

}  // namespace quillet::shelf
