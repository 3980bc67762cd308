#pragma once
// The librarian's records: one indexed file (LibrarianEntry), a scanned or
// imported library (LibrarianIndex) and the "librarian-progress" payload
// (LibrarianProgress), with their JSON readers and writers (json kit).
// Keys are the field names, written in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"

namespace quillet::librarian {

struct LibrarianEntry {
    std::string path;      // full path of the file
    std::string relative;  // path below the library folder it was found in
    std::string name;      // file name with extension
    std::string extension; // after the last dot, case kept
    std::uint64_t size_bytes = 0;
    std::uint64_t modified_ms = 0;  // milliseconds since the Unix epoch
    bool is_duplicate = false;      // a name or content duplicate
    bool is_hash_duplicate = false; // a content duplicate
    std::optional<std::uint64_t> duration_ms;
    std::string audio_kind;  // "oneshot", "loop", "unknown"; empty when not analysed
    std::optional<std::uint32_t> bpm_estimate;

    bool operator==(const LibrarianEntry&) const = default;
};
// The first seven fields are required; the others default (also when an
// array form ends early).
const json::Record<LibrarianEntry>& json_record(const LibrarianEntry*);

struct LibrarianIndex {
    std::vector<std::string> roots;
    std::vector<LibrarianEntry> entries;
    std::vector<std::vector<std::string>> duplicate_groups;  // paths sharing a name key

    bool operator==(const LibrarianIndex&) const = default;
};
const json::Record<LibrarianIndex>& json_record(const LibrarianIndex*);
// The record's writer, with the buffer sized from the entries first: a large
// library's reply is tens of megabytes.
void write(json::Writer& w, const LibrarianIndex& index);

// Payload of "librarian-progress"; only ever written.
struct LibrarianProgress {
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::string path;
    std::string phase;  // "collecting", "indexing", "metadata", "hashing", "done"

    bool operator==(const LibrarianProgress&) const = default;
};
const json::Record<LibrarianProgress>& json_record(const LibrarianProgress*);
// The same text as the record's writer gives, without copying the strings
// into a record first: one is sent for every file indexed.
std::string librarian_progress_json(std::uint64_t current, std::uint64_t total, std::string_view path,
                                    std::string_view phase);

inline constexpr std::string_view kLibrarianProgressEvent = "librarian-progress";

// An entry list from JSON text (a manifest's entries): the first element
// that fails ends the reading with its error.
Result<std::vector<LibrarianEntry>> librarian_entries_from_json_text(std::string_view text);

}  // namespace quillet::librarian
