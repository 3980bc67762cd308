#pragma once
// The rules of the local-file scheme through which the page's sample player
// fetches audio files: the URL form, which files may be served, and byte
// ranges. GUI-free so that they can be tested on their own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace quillet::shell {

// "quillet-file://localhost/" + the path percent-encoded as one component.
std::string file_url_for_path(std::string_view path);

// The path of a local-file URL: the text after the host up to "?" or "#",
// percent-decoded. nullopt for another scheme or host, a bad escape or a NUL.
std::optional<std::string> path_from_file_url(std::string_view url);

// %XX escapes decoded; nullopt for a bad escape or a NUL.
std::optional<std::string> percent_decode(std::string_view text);

// "asset protocol not configured to allow the path: {}"
std::string not_allowed_text(std::string_view path);

// The file to serve for a requested path: only an absolute path naming a
// regular file (links followed) whose name, and the name of the file it
// finally resolves to, pass the audio-file test. The result is the resolved
// path; any refusal is not_allowed_text(path).
Result<std::filesystem::path> allowed_local_file(std::string_view path);

// A file that allowed_local_file gave, opened for reading: it must still be
// a regular audio file that resolves to itself (no link, pipe, device or
// other type in its place), checked again on the open descriptor. A refusal
// is not_allowed_text(file); a failed open gives the system's text.
struct OpenLocalFile {
    int fd = -1;
    std::uint64_t size = 0;
    OpenLocalFile() = default;
    OpenLocalFile(const OpenLocalFile&) = delete;
    OpenLocalFile& operator=(const OpenLocalFile&) = delete;
    OpenLocalFile(OpenLocalFile&& o) noexcept : fd(std::exchange(o.fd, -1)), size(o.size) {}
    ~OpenLocalFile();
    int release() { return std::exchange(fd, -1); }
};
Result<OpenLocalFile> open_local_file(const std::filesystem::path& file);

// The MIME type of an audio file by its extension.
std::string_view audio_mime_type(std::string_view path);

// One byte range of a file, both ends inclusive.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t length() const { return last - first + 1; }
};

struct RangeAnswer {
    enum class Kind { Whole, Partial, Unsatisfiable } kind = Kind::Whole;
    ByteRange range;  // Partial only
};

// Reads a "Range" header against a file of `size` bytes. One range of the
// "bytes" unit is honoured ("a-b", "a-", "-n"); no header, another unit, a
// list of ranges or a malformed value give the whole file; a range that
// starts beyond the end is unsatisfiable.
RangeAnswer parse_range(std::optional<std::string_view> header, std::uint64_t size);

}  // namespace quillet::shell
