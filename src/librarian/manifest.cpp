/*
 * Saves and loads a LibrarianIndex as a manifest file. Export wraps the index's roots, entries and
 * duplicate groups with the format tag and the current UTC time, renders them through the
 * LibrarianManifest record, creates the target's parent folder and writes the text over any file
 * there. Import reads the file, rejects bytes that are not valid UTF-8, parses them through the
 * same record and rebuilds the index with duplicate flags and entry order restored.
 */
#include "librarian/manifest.h"

#include "base/platform.h"
#include "librarian/indexing.h"

namespace quillet::librarian {

using json::field;

namespace {
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
}  // namespace

// Built once, on the first call; the fields are written in this order.
const json::Record<LibrarianManifest>& json_record(const LibrarianManifest*) {
    static const json::Record<LibrarianManifest> rec{
        "LibrarianManifest",
        {
            field("quillet", &LibrarianManifest::quillet),
            field("exported_at", &LibrarianManifest::exported_at),
            field("roots", &LibrarianManifest::roots),
            field("entries", &LibrarianManifest::entries),
            field("duplicate_groups", &LibrarianManifest::duplicate_groups),
        }};
    return rec;
}

std::string manifest_text(const LibrarianManifest& manifest) { return json::to_pretty(manifest) + "\n"; }

Status export_librarian_manifest(const std::string& path, const LibrarianIndex& index) {
    LibrarianManifest m{std::string(kManifestFormat), rfc3339_utc_now(), index.roots, index.entries,
                        index.duplicate_groups};
    // Writing these records cannot fail, so "Could not serialize manifest"
    // never arises.
    const std::string text = manifest_text(m);
    // A bare file name such as "m.json" has an empty parent, so no folder is created for it.
    const fs::path target = path_from_text(trim_ws(path));
    if (const fs::path parent = target.parent_path(); !parent.empty()) {
        if (auto st = create_folders(parent); !st) return fail("Could not create folder: " + st.error());
    }
    if (auto st = write_file_replace(target, text); !st) return fail("Could not write manifest: " + st.error());
    return {};
}

Result<LibrarianIndex> import_librarian_manifest(const std::string& path) {
    auto text = read_file(path_from_text(path));
    if (!text) return fail("Could not read manifest: " + text.error());
    // Text that lossy_utf8 would alter is taken to contain invalid UTF-8 and is refused before any
    // JSON parsing.
    if (lossy_utf8(*text) != *text) return fail("Could not read manifest: " + std::string(kNotUtf8));
    auto manifest = json::from_text<LibrarianManifest>(*text);
    if (!manifest) return fail("Invalid manifest JSON: " + manifest.error());

    LibrarianIndex index{std::move(manifest->roots), std::move(manifest->entries),
                         std::move(manifest->duplicate_groups)};
    // Every hash duplicate is also marked a plain duplicate, whatever the file said; an
    // is_duplicate already set in the file is never cleared here.
    for (auto& e : index.entries)
        if (e.is_hash_duplicate) e.is_duplicate = true;
    sort_entries(index.entries);
    return index;
}

}  // namespace quillet::librarian
