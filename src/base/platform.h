#pragma once
// Small platform helpers every subsystem uses: system error texts, Unicode
// white-space trimming, the lossy text form of paths, percent-encoding, the
// is-file test, whole file reads and writes, and RFC 3339 time stamps.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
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
// The same for a path that the page may hold only as lossy text (a file or
// folder name that is not valid UTF-8): when `text` names nothing and holds
// U+FFFD, the one existing path whose lossy text equals it, found component
// by component (each folder's entries compared by their lossy text). When
// the text exists, holds no U+FFFD, or no path or more than one matches, the
// path of the text as it is, so that the caller fails as it would have. The
// search checks at most `check_budget` names (entries read, paths tried); a
// search that runs out has no answer either, since a second match may lie
// in what it did not check.
constexpr int kLossyCheckBudget = 100000;
fs::path path_from_lossy_text(std::string_view text, int check_budget = kLossyCheckBudget);

// The bytes with every one outside ASCII letters and digits, "-._~" and the
// characters of `also_keep` written as "%XX" (upper-case hex).
std::string percent_encode(std::string_view bytes, std::string_view also_keep);

// The user's home folder: $HOME when it is set and absolute, else the one the
// password database gives; none when neither does.
std::optional<fs::path> home_folder();

// True when the path's metadata can be read (links followed) and it is no
// folder.
bool is_file(const fs::path& p);

// Writes all bytes to a descriptor, going on after interruptions and short
// writes. Gives 0, or the error number of the failed write (EIO for a write
// that made no progress).
int write_all(int fd, const void* data, std::size_t size);

// Why a path text that came from outside cannot name a file, as an error
// number, or 0 when it can be used: EINVAL when it holds a NUL byte (the
// system would read it only up to there, which names another file),
// ENAMETOOLONG when it is PATH_MAX bytes or longer. Checked on the text
// before it becomes a path: a path of millions of components is costly to
// take apart, and the system refuses it anyway.
int path_text_error(std::string_view text);

// The largest data file read whole: far above any settings or configuration
// file, and above a library manifest of several hundred thousand entries.
inline constexpr std::size_t kMaxDataFileSize = std::size_t{256} << 20;

// Whole-file read of a data file. The file is opened without blocking and
// must be a regular file of at most `max_size` bytes, so a named pipe, a
// device or a huge sparse file can neither hang nor exhaust memory. The error
// is the system's message ("Is a directory (os error 21)" for a folder,
// "File too large (os error 27)" above the limit), or "Not a regular file"
// for a pipe, device or socket, for which the system has no fitting text.
Result<std::string> read_file(const fs::path& p, std::size_t max_size = kMaxDataFileSize);
// Writes a whole file through a temporary file in the same folder renamed over
// the target, so a failed write never leaves a half-written file behind. Like
// an in-place write it goes through a link to the file it names (when the
// link's folder exists), keeps the mode of the file it replaces and fails on
// a file that may not be written or is no regular file (a pipe or device).
// Temporary files of this target left by a killed write are removed first.
// The error is the system's message.
Status write_file_replace(const fs::path& p, std::string_view content);

// Holds the lock that marks a temporary file as being written (see
// create_temp_beside) until it is destroyed: a descriptor of the file's own,
// so that the writer may close the one it writes through whenever it likes.
class TempLock {
public:
    TempLock() = default;
    explicit TempLock(int fd) : fd_(fd) {}
    TempLock(TempLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    TempLock& operator=(TempLock&& o) noexcept;
    TempLock(const TempLock&) = delete;
    TempLock& operator=(const TempLock&) = delete;
    ~TempLock();

private:
    int fd_ = -1;
};

// The temporary name of a file being written: "." + name + ".tmp-XXXXXX" +
// `suffix` beside `target`, created exclusively with mode 0600. Gives the
// open descriptor (the caller's to close), the path, and the lock that tells
// other processes the file is being written (an open-file-description lock,
// which the system drops when the writer dies): keep `lock` until the file
// is renamed into place or removed. On a file system that refuses locks the
// file is made without one.
struct TempFile {
    int fd = -1;
    fs::path path;
    TempLock lock;
};
Result<TempFile> create_temp_beside(const fs::path& target, std::string_view suffix = {});
// The part of a temporary file's name that stands for the target `name`:
// the name itself, shortened when the whole temporary name (with a suffix of
// `suffix_size` bytes) would pass the system's limit for one name.
std::string temp_name_part(std::string_view name, std::size_t suffix_size = 0);
// Removes temporary files (as create_temp_beside names them) in `folder`
// whose target name part (see temp_name_part) `ours` accepts and whose
// writer is gone: nobody holds the lock create_temp_beside takes, which a
// killed writer lets go, so such a file is removed however new it is and a
// file being written never. Where the file system refuses locks nothing
// tells the two apart; there a file counts as left over once it has not
// been written to for a minute (data files and copies are written in one
// go). Gives the number of files removed.
std::size_t remove_stale_temp_files(const fs::path& folder, const std::function<bool(std::string_view)>& ours);
// The same for the temporary files of one target name.
std::size_t remove_stale_temp_files(const fs::path& folder, std::string_view name);
// Renames `from` to `to` only when nothing is at `to`; else EEXIST. Gives 0
// or the error number.
int rename_no_replace(const fs::path& from, const fs::path& to);
// The process's file-mode creation mask, read without changing it.
unsigned current_umask();
// Creates a folder with its parents; an existing folder is fine. The error is
// the system's message.
Status create_folders(const fs::path& p);

// RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS", a fraction of 3, 6 or 9 digits only
// when the nanoseconds are not zero, then "+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string rfc3339_utc_now();

}  // namespace quillet
