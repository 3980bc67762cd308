#pragma once
// Small platform helpers every subsystem uses: system error texts, Unicode
// white-space trimming, the lossy text form of paths, percent-encoding, the
// is-file test, whole file reads and writes, and RFC 3339 time stamps.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace quillet {

namespace fs = std::filesystem;

// "{description} (os error {code})", the form every error text that ends in
// the system's message uses.
std::string os_error_text(int errno_value);
std::string os_error_text(const std::error_code& ec);

// Removes leading and trailing characters with the Unicode White_Space
// property. Invalid UTF-8 is left as it is.
std::string trim_ws(std::string_view s);

// UTF-8 text with every invalid part replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The text form of a path as it goes to the page or into a record.
inline std::string path_text(const fs::path& p) { return lossy_utf8(p.native()); }
// A path from text that came from the page (bytes used as they are).
inline fs::path path_from_text(std::string_view s) { return fs::path(std::string(s)); }

// The bytes with every one outside ASCII letters and digits, "-._~" and the
// characters of `also_keep` written as "%XX" (upper-case hex).
std::string percent_encode(std::string_view bytes, std::string_view also_keep);

// True when the path's metadata can be read (links followed) and it is no
// folder.
bool is_file(const fs::path& p);

// Writes all bytes to a descriptor, going on after interruptions and short
// writes. Gives 0, or the error number of the failed write (EIO for a write
// that made no progress).
int write_all(int fd, const void* data, std::size_t size);

// Whole-file read; the error is the system's message.
Result<std::string> read_file(const fs::path& p);
// Writes a whole file through a temporary file in the same folder renamed over
// the target, so a failed write never leaves a half-written file behind. Like
// an in-place write it goes through a link to the file it names, keeps the
// mode of the file it replaces and fails on a file that may not be written.
// The error is the system's message.
Status write_file_replace(const fs::path& p, std::string_view content);
// Creates a folder with its parents; an existing folder is fine. The error is
// the system's message.
Status create_folders(const fs::path& p);

// RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS", a fraction of 3, 6 or 9 digits only
// when the nanoseconds are not zero, then "+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string rfc3339_utc_now();

}  // namespace quillet
