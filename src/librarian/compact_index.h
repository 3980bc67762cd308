#pragma once
// A library index as the indexing run keeps it: the walk's listing (every
// path in one text) and, per file, a few numbers. A file's relative path,
// name and extension are tails of its path; lower-cased names sit in a
// second text; name groups hold file positions. It is written out as the
// LibrarianIndex record's JSON text in one pass into one buffer, or turned
// into that record.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "librarian/librarian_records.h"
#include "librarian/library_walk.h"

namespace quillet::librarian {

// What the index adds to one listed file. Texts are counted in bytes.
struct CompactEntry {
    // Where the path's text is: in the listing when its real bytes are valid
    // UTF-8, else its lossy text in its block's CompactIndex::lossy.
    std::uint32_t lossy_at = 0;
    std::uint32_t path_size = 0;      // of the path's text
    std::uint32_t relative_size = 0;  // the path's tail below its root
    std::uint32_t name_size = 0;      // the path's tail after its last "/"
    std::uint32_t extension_size = 0; // the name's tail after its last dot
    std::uint32_t lower_at = 0;       // the lower-cased name, in its block's text
    std::uint32_t lower_size = 0;
    std::uint32_t bpm_estimate = 0;
    std::uint64_t duration_ms = 0;
    bool is_lossy = false;
    bool has_duration = false;
    bool has_bpm = false;
    bool is_duplicate = false;
    bool is_hash_duplicate = false;
    std::uint8_t audio_kind = 0;  // kAudioKinds position; 0: not analysed
};

// The audio_kind texts by CompactEntry::audio_kind.
inline constexpr std::string_view kAudioKinds[] = {"", "oneshot", "loop", "unknown"};
std::uint8_t audio_kind_code(std::string_view kind);

struct CompactIndex {
    // Lower-cased names and lossy paths are kept in blocks of this many
    // files, each block's in one text, so that blocks can be filled side by
    // side.
    static constexpr std::size_t kBlock = 4096;

    std::vector<std::string> roots;
    Listing listing;
    std::vector<CompactEntry> entries;  // by listing position
    std::vector<std::string> lossy;                  // per block
    std::vector<std::string> lower;                  // per block
    std::vector<std::vector<std::uint32_t>> groups;  // name duplicates, positions
    std::vector<std::uint32_t> order;                // positions in output order

    std::string_view path(std::size_t i) const {
        const CompactEntry& e = entries[i];
        if (e.is_lossy) return {lossy[i / kBlock].data() + e.lossy_at, e.path_size};
        return {listing.text.data() + listing.files[i].path_at, e.path_size};
    }
    std::string_view relative(std::size_t i) const { return tail(path(i), entries[i].relative_size); }
    std::string_view name(std::size_t i) const { return tail(path(i), entries[i].name_size); }
    std::string_view extension(std::size_t i) const { return tail(path(i), entries[i].extension_size); }
    std::string_view lower_name(std::size_t i) const {
        return {lower[i / kBlock].data() + entries[i].lower_at, entries[i].lower_size};
    }

private:
    static std::string_view tail(std::string_view s, std::size_t n) { return s.substr(s.size() - n); }
};

// The LibrarianIndex record's compact JSON text, byte for byte what its
// writer gives for to_index(index), written once into a buffer sized first.
std::string index_json_text(const CompactIndex& index);

// The same index as the record.
LibrarianIndex to_index(const CompactIndex& index);

}  // namespace quillet::librarian
