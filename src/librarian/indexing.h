#pragma once
// Library indexing: every librarian file under the given folders as a
// LibrarianIndex, in plain steps over plain data:
//   walk (library_walk.h) -> entries (audio guesses from headers and names)
//   -> name duplicates -> content duplicates -> final sort.
// Content duplicates read only what can tell files apart: files of a size
// no other file has are not read, the rest first by their first 4 KiB, and
// only files whose size and first 4 KiB both match another's are read whole.
// Each file's work in the walk, metadata and hashing steps depends on that
// file alone, so those steps are spread over workers without changing results.
// Progress goes out as "librarian-progress" events, each before its file's work.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_sink.h"
#include "base/result.h"
#include "librarian/librarian_records.h"

namespace quillet::librarian {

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

    // The SHA-256 of a file's first `limit` bytes, and whether that was the
    // whole file. The same nullopt and errors as hash_file.
    struct Head {
        Sha256 digest{};
        bool whole = false;
    };
    Result<std::optional<Head>> hash_head(const char* path, std::string_view shown, std::uint64_t limit);

private:
    std::vector<unsigned char> buffer_;
    struct Digest;
    Digest* digest_;
};

// Final order: by name lower-cased (bytes of UTF-8), ties by path bytes; stable.
void sort_entries(std::vector<LibrarianEntry>& entries);

// Command index_librarian_folders. `hash_duplicates` defaults to false,
// `analyze_audio_metadata` to true. Errors: the listing's
// "Could not read folder {}: {}", or hash_file's errors; after a stop
// request (stop_request.h) the walk reads no further folder, the metadata
// and hashing steps start no further file and the run fails with
// stopped_text(); a failed run sends no "done". The metadata and hashing
// steps run on one worker per core, `workers` (when not 0) capping it, the
// metadata handed out in batches of files; events and result are those of
// one.
Result<LibrarianIndex> index_librarian_folders(EventSink* events, const std::vector<std::string>& folders,
                                               std::optional<bool> hash_duplicates,
                                               std::optional<bool> analyze_audio_metadata, unsigned workers = 0);
// The same run, its result as the record's compact JSON text, written
// straight from the run's own compact form into one buffer: a large
// library's text is hundreds of megabytes, the record's strings more.
Result<std::string> index_librarian_folders_json(EventSink* events, const std::vector<std::string>& folders,
                                                 std::optional<bool> hash_duplicates,
                                                 std::optional<bool> analyze_audio_metadata, unsigned workers = 0);

}  // namespace quillet::librarian
