#pragma once
// Library indexing: every librarian file under the given folders as a
// LibrarianIndex, in plain steps over plain data:
//   walk (names, sizes, times: one fstatat per file from its folder's
//   descriptor) -> entries (audio guesses from headers and names) ->
//   name duplicates -> content duplicates (SHA-256, only for sizes that
//   several files share) -> final sort.
// Each file's work in the metadata and hashing steps depends on that file
// alone, so those loops can be spread over workers without changing results.
// Progress goes out as "librarian-progress" events, each before its file's work.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_sink.h"
#include "base/result.h"
#include "librarian/librarian_records.h"

namespace quillet::librarian {

namespace fs = std::filesystem;

// One file of the work list as the walk found it.
struct FoundFile {
    std::string path;          // the real bytes, as listed (no fs::path: it splits every path)
    std::size_t root = 0;      // position of its folder in the folder list
    std::uint64_t size_bytes = 0;   // 0 when the query failed
    std::uint64_t modified_ms = 0;  // 0 when the query failed or before 1970
};

// The work list: per folder in the given order (folders that are no folder
// are skipped), that folder's librarian files in listing order. Fails with
// the listing's "Could not read folder {}: {}".
Result<std::vector<FoundFile>> collect_librarian_files(const std::vector<std::string>& folders);

// The entry of one found file, before metadata and duplicate passes.
LibrarianEntry make_entry(const FoundFile& file, std::string_view root);

// The name key's stem: the file name up to its last dot, lower-cased; a name
// that is not valid UTF-8 keeps its real bytes, so two different such names
// never share a key.
std::string name_key_stem(std::string_view path);

using Sha256 = std::array<unsigned char, 32>;

// What hashing reuses from file to file: the 64 KiB read buffer and the
// digest state. One per thread that hashes.
class ContentHasher {
public:
    ContentHasher();
    ~ContentHasher();
    ContentHasher(const ContentHasher&) = delete;
    ContentHasher& operator=(const ContentHasher&) = delete;

    // The SHA-256 of a file's content. nullopt when the path names no regular
    // file now (vanished, a folder, a pipe or device: never read, never
    // waited on). Errors: "Could not read {}: {}" (cannot be opened),
    // "Could not hash {}: {}" (a read failed); {} = `shown` and the system's
    // message.
    Result<std::optional<Sha256>> hash_file(const std::string& path, std::string_view shown);

private:
    std::vector<unsigned char> buffer_;
    struct Digest;
    Digest* digest_;
};

// Final order: by name lower-cased (bytes of UTF-8), ties by path bytes; stable.
void sort_entries(std::vector<LibrarianEntry>& entries);

// Command index_librarian_folders. `hash_duplicates` defaults to false,
// `analyze_audio_metadata` to true. Errors: the listing's
// "Could not read folder {}: {}", or hash_file's errors; a failed run sends
// no "done". The metadata and hashing steps run on one worker per core,
// `workers` (when not 0) capping it; events and result are those of one.
Result<LibrarianIndex> index_librarian_folders(EventSink* events, const std::vector<std::string>& folders,
                                               std::optional<bool> hash_duplicates,
                                               std::optional<bool> analyze_audio_metadata, unsigned workers = 0);

}  // namespace quillet::librarian
