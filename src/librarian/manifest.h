#pragma once
// The library manifest: one LibrarianIndex kept on disk as pretty JSON with a
// format tag and the export time, so a scan can be loaded again without
// scanning. Export writes through a temporary file renamed over the target,
// so a failed export leaves an existing manifest whole.

#include <string>
#include <vector>

#include "base/result.h"
#include "librarian/librarian_records.h"

namespace quillet::librarian {

inline constexpr std::string_view kManifestFormat = "0.4.0";

struct LibrarianManifest {
    std::string quillet;      // the format tag; any text on import
    std::string exported_at;  // RFC 3339, UTC, "+00:00"; not parsed on import
    std::vector<std::string> roots;
    std::vector<LibrarianEntry> entries;
    std::vector<std::vector<std::string>> duplicate_groups;
};
// All five keys are required.
const json::Record<LibrarianManifest>& json_record(const LibrarianManifest*);

// The manifest's file text: two-space pretty JSON and one line feed.
std::string manifest_text(const LibrarianManifest& manifest);

// Command export_librarian_manifest (path trimmed here). Errors:
// "Could not create folder: {}", "Could not write manifest: {}".
Status export_librarian_manifest(const std::string& path, const LibrarianIndex& index);

// Command import_librarian_manifest (path already trimmed by the command).
// Entries with is_hash_duplicate also get is_duplicate and are put in the
// final order. Errors: "Could not read manifest: {}" (the system's message,
// or that of invalid UTF-8), "Invalid manifest JSON: {}" (the reader's
// message with line and column).
Result<LibrarianIndex> import_librarian_manifest(const std::string& path);

}  // namespace quillet::librarian
