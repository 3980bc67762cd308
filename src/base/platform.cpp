#include "base/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

namespace quillet {

std::string os_error_text(int errno_value) {
    return std::string(std::strerror(errno_value)) + " (os error " + std::to_string(errno_value) + ")";
}

std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Length of the valid UTF-8 sequence starting at s[i] (1..4), or 0 when the
// bytes there are no valid sequence; `len_bad` gets the length of the maximal
// invalid subpart in that case.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp, std::size_t& len_bad) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    len_bad = 1;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            len_bad = k;
            return 0;
        }
        unsigned char t = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) {
            len_bad = k;
            return 0;
        }
        cp = (cp << 6) | (t & 0x3F);
    }
    return need + 1;
}

}  // namespace

std::string trim_ws(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        char32_t cp;
        std::size_t bad;
        std::size_t n = utf8_sequence(s, start, cp, bad);
        if (n == 0 || !is_white_space(cp)) break;
        start += n;
    }
    std::size_t end = s.size();
    while (end > start) {
        // Step back to the start of the last character.
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
        char32_t cp;
        std::size_t bad;
        std::size_t n = utf8_sequence(s, k, cp, bad);
        if (n != end - k || !is_white_space(cp)) break;
        end = k;
    }
    return std::string(s.substr(start, end - start));
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        std::size_t bad;
        std::size_t n = utf8_sequence(bytes, i, cp, bad);
        if (n > 0) {
            out.append(bytes.data() + i, n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// The search of path_from_lossy_text: walks the components depth first,
// keeps the first full match and stops at a second. Every candidate costs
// a system call, and a tree of many folders whose names read the same could
// make the walk branch at every level: past the budget it gives up, and
// a match found before then is no answer (another may lie past it).
struct LossySearch {
    std::vector<std::string_view> parts;
    std::string first_match;
    int matches = 0;
    int budget = kLossyCheckBudget;
    bool out_of_budget = false;  // some of the tree was left unchecked

    static std::string join(const std::string& base, std::string_view name) {
        if (base.empty()) return std::string(name);
        return base.back() == '/' ? base + std::string(name) : base + '/' + std::string(name);
    }

    void walk(std::size_t index, const std::string& base) {
        if (matches > 1) return;
        if (index == parts.size()) {
            if (++matches == 1) first_match = base;
            return;
        }
        if (budget <= 0) {
            out_of_budget = true;
            return;
        }
        const std::string_view part = parts[index];
        struct stat st;
        // A name that is valid text is its own lossy text and nothing else's.
        if (part.find(kReplacementChar) == std::string_view::npos) {
            --budget;
            const std::string next = join(base, part);
            if (::lstat(next.c_str(), &st) == 0) walk(index + 1, next);
            return;
        }
        DIR* dir = ::opendir(base.empty() ? "." : base.c_str());
        if (dir == nullptr) return;
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(dir)) {
            if (--budget < 0) {
                out_of_budget = true;
                break;
            }
            const std::string_view name(e->d_name);
            if (name != "." && name != ".." && lossy_utf8(name) == part) names.emplace_back(name);
        }
        ::closedir(dir);
        if (out_of_budget) return;
        for (const std::string& name : names) walk(index + 1, join(base, name));
    }
};

}  // namespace

fs::path path_from_lossy_text(std::string_view text, int check_budget) {
    struct stat st;
    const std::string as_is(text);
    if (text.find(kReplacementChar) == std::string_view::npos || path_text_error(text) != 0 ||
        ::lstat(as_is.c_str(), &st) == 0)
        return path_from_text(text);
    LossySearch search;
    search.budget = check_budget;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) search.parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    search.walk(0, text.front() == '/' ? "/" : "");
    if (search.matches != 1 || search.out_of_budget) return path_from_text(text);
    // A closing separator stays: it asks for a folder.
    if (text.back() == '/' && search.first_match.back() != '/') search.first_match += '/';
    return path_from_text(search.first_match);
}

std::string percent_encode(std::string_view bytes, std::string_view also_keep) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || also_keep.find(static_cast<char>(c)) != also_keep.npos;
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

int write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

std::optional<fs::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return fs::path(pw->pw_dir);
    return std::nullopt;
}

bool is_file(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return false;
    return !S_ISDIR(st.st_mode);
}

int path_text_error(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return EINVAL;
    if (text.size() >= PATH_MAX) return ENAMETOOLONG;
    return 0;
}

namespace {

constexpr const char* kNotRegular = "Not a regular file";

// The text of a refused file kind; a folder keeps the system's own text.
std::string not_regular_text(mode_t mode) { return S_ISDIR(mode) ? os_error_text(EISDIR) : kNotRegular; }

}  // namespace

Result<std::string> read_file(const fs::path& p, std::size_t max_size) {
    if (const int e = path_text_error(p.native())) return fail(os_error_text(e));
    // Judged before opening, so a device is not even opened; judged again on
    // the open file, which is what is read.
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(not_regular_text(st.st_mode));
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(os_error_text(errno));
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return fail(os_error_text(e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(not_regular_text(st.st_mode));
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_size) {
        ::close(fd);
        return fail(os_error_text(EFBIG));
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(os_error_text(e));
        }
        if (n == 0) break;
        // A file that grows while it is read is held to the limit too.
        if (out.size() + static_cast<std::size_t>(n) > max_size) {
            ::close(fd);
            return fail(os_error_text(EFBIG));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

namespace {

// "." + name + ".tmp-", the name part shortened to fit.
std::string temp_prefix(std::string_view name, std::size_t suffix_size) {
    return "." + temp_name_part(name, suffix_size) + ".tmp-";
}

bool is_temp_random_part(std::string_view rest) {
    if (rest.size() < 6) return false;
    for (char c : rest.substr(0, 6))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return rest.size() == 6 || rest[6] == '.';
}

// The age at which a temporary file counts as left over where its lock
// cannot be tested.
constexpr time_t kStaleTempSeconds = 60;

// How a new temporary file's lock came out.
enum class NewTempLock { held, taken_away, refused };

// Takes the writer's lock on a temporary file just created. A cleaner
// (remove_stale_temp_files) may have judged the file between its creation
// and this lock, when nobody held it yet; the cleaner holds a lock of its own
// while it removes the name, so this waits for it and then finds the file
// without a name: taken away, and the writer starts over.
NewTempLock lock_new_temp(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    while (::fcntl(fd, F_OFD_SETLKW, &lock) != 0)
        if (errno != EINTR) return NewTempLock::refused;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0) return NewTempLock::taken_away;
    return NewTempLock::held;
}

// Whether a temporary file's writer is gone. The cleaner's read lock is
// granted only when no writer holds the file's lock, and keeps a writer that
// has just made the file from taking it until the name is gone (see
// lock_new_temp); the caller removes the name while `fd` stays open. Where
// the lock cannot be tested, the file's age decides.
bool writer_is_gone(int fd, const struct stat& st) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno == EAGAIN || errno == EACCES) return false;
    return ::time(nullptr) - st.st_mtim.tv_sec >= kStaleTempSeconds;
}

}  // namespace

TempLock& TempLock::operator=(TempLock&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

TempLock::~TempLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::string temp_name_part(std::string_view name, std::size_t suffix_size) {
    constexpr std::size_t kFixed = 1 + 5 + 6;  // ".", ".tmp-", XXXXXX
    const std::size_t room = NAME_MAX > kFixed + suffix_size ? NAME_MAX - kFixed - suffix_size : 0;
    return std::string(name.substr(0, room));
}

Result<TempFile> create_temp_beside(const fs::path& target, std::string_view suffix) {
    const fs::path dir = target.parent_path();
    const std::string pattern = (dir.empty() ? std::string(".") : dir.native()) + "/" +
                                temp_prefix(target.filename().native(), suffix.size()) + "XXXXXX" +
                                std::string(suffix);
    // A cleaner takes a new file away only in the moment before its lock:
    // a few tries are plenty.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string tmpl = pattern;
        const int fd = ::mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
        if (fd < 0) return fail(os_error_text(errno));
        const NewTempLock locked = lock_new_temp(fd);
        if (locked == NewTempLock::taken_away) {
            ::close(fd);
            continue;
        }
        TempLock lock;
        if (locked == NewTempLock::held) {
            const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (held < 0) {
                const int e = errno;
                ::unlink(tmpl.c_str());
                ::close(fd);
                return fail(os_error_text(e));
            }
            lock = TempLock(held);
        }
        return TempFile{fd, fs::path(std::move(tmpl)), std::move(lock)};
    }
    return fail(os_error_text(EAGAIN));
}

std::size_t remove_stale_temp_files(const fs::path& folder, const std::function<bool(std::string_view)>& ours) {
    DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!d) return 0;
    std::size_t removed = 0;
    while (const dirent* e = ::readdir(d)) {
        // "." + name + ".tmp-" + six letters or digits + an optional suffix
        // (which holds no ".tmp-" of its own).
        const std::string_view entry = e->d_name;
        const std::size_t at = entry.rfind(".tmp-");
        if (entry.empty() || entry.front() != '.' || at == std::string_view::npos || at < 1) continue;
        if (!is_temp_random_part(entry.substr(at + 5)) || !ours(entry.substr(1, at - 1))) continue;
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        const int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            // Not ours to open (another user's file in a shared folder): its
            // lock cannot be tested, so its age decides.
            if (::time(nullptr) - st.st_mtim.tv_sec >= kStaleTempSeconds && ::unlinkat(::dirfd(d), e->d_name, 0) == 0)
                ++removed;
            continue;
        }
        struct stat opened;
        if (::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
            writer_is_gone(fd, opened)) {
            // Still the file judged (not one made under the same name since).
            struct stat now;
            if (::fstatat(::dirfd(d), e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
                now.st_ino == st.st_ino && ::unlinkat(::dirfd(d), e->d_name, 0) == 0)
                ++removed;
        }
        ::close(fd);
    }
    ::closedir(d);
    return removed;
}

std::size_t remove_stale_temp_files(const fs::path& folder, std::string_view name) {
    // The name part may have been shortened to fit.
    const std::string plain = temp_name_part(name, 0), with_suffix = temp_name_part(name, 4);
    return remove_stale_temp_files(folder, [&](std::string_view t) { return t == plain || t == with_suffix; });
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link fails the same way when
    // the name is taken.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    if (errno == EEXIST) return EEXIST;
    // Nor hard links (some FUSE and FAT file systems): look, then rename.
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

unsigned current_umask() {
    // Read from the process status where the system offers it, so no other
    // thread can see a changed umask in between.
    unsigned mask = 0;
    bool found = false;
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            if (std::sscanf(line, "Umask: %o", &mask) == 1) {
                found = true;
                break;
            }
        }
        std::fclose(f);
    }
    if (!found) {
        const mode_t m = ::umask(0);
        ::umask(m);
        mask = m;
    }
    return mask;
}

namespace {

// The file a write to `path` lands on: a link is followed to the file it
// names when that file's folder exists (an in-place write would create the
// file there); a link into a missing folder is replaced like any file.
Result<fs::path> write_target(const fs::path& path) {
    fs::path p = path;
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        if (hops == 40) return fail(os_error_text(ELOOP));
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
        const ssize_t n = ::readlink(p.c_str(), link.data(), link.size());
        if (n < 0) return fail(os_error_text(errno));
        link.resize(static_cast<std::size_t>(n));
        const fs::path next(link);
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    if (p == path) return p;
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return p;
    const fs::path dir = p.parent_path();
    if (::stat(dir.empty() ? "." : dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return p;
    return path;
}

}  // namespace

Status write_file_replace(const fs::path& path, std::string_view content) {
    if (const int e = path_text_error(path.native())) return fail(os_error_text(e));
    // A link is written through, as an in-place write would: the file it
    // names gets the new contents and the link stays a link.
    auto target = write_target(path);
    if (!target) return target.failure();
    const fs::path& p = *target;
    // Only a regular file is replaced: renaming over a folder would fail
    // with a less helpful message, and a pipe or device is no data file.
    struct stat st;
    const bool exists = ::stat(p.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return fail(not_regular_text(st.st_mode));
    // A file that may not be written stays as it is, as with an in-place
    // write; renaming over it would get round its protection.
    if (exists && ::access(p.c_str(), W_OK) != 0) return fail(os_error_text(errno));

    remove_stale_temp_files(p.parent_path(), p.filename().native());
    auto temp = create_temp_beside(p);
    if (!temp) return temp.failure();
    const int fd = temp->fd;
    const std::string& tmpl = temp->path.native();
    if (const int e = write_all(fd, content.data(), content.size())) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return fail(os_error_text(e));
    }
    // The temporary file is 0600: give it the mode of the file it replaces
    // (so a file the user made private stays private), else the mode a new
    // file would get.
    const mode_t mode = exists ? (st.st_mode & 07777) : static_cast<mode_t>(0666u & ~current_umask());
    if (::fchmod(fd, mode) != 0) {
        const int e = errno;
        ::close(fd);
        ::unlink(tmpl.c_str());
        return fail(os_error_text(e));
    }
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    const int closed = ::close(fd) == 0 ? 0 : errno;
    if (synced != 0 || closed != 0) {
        ::unlink(tmpl.c_str());
        return fail(os_error_text(synced != 0 ? synced : closed));
    }
    if (::rename(tmpl.c_str(), p.c_str()) != 0) {
        int e = errno;
        ::unlink(tmpl.c_str());
        return fail(os_error_text(e));
    }
    return {};
}

Status create_folders(const fs::path& p) {
    if (p.empty()) return {};
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(os_error_text(EEXIST));
    }
    fs::path parent = p.parent_path();
    if (!parent.empty() && parent != p) {
        if (auto s = create_folders(parent); !s) return s;
    }
    if (::mkdir(p.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error_text(errno));
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(os_error_text(EEXIST));
    return {};
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    long long secs = ns_total / 1'000'000'000;
    long long ns = ns_total % 1'000'000'000;
    if (ns < 0) {
        ns += 1'000'000'000;
        secs -= 1;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = buf;
    if (ns != 0) {
        char frac[16];
        if (ns % 1'000'000 == 0)
            std::snprintf(frac, sizeof frac, ".%03lld", ns / 1'000'000);
        else if (ns % 1'000 == 0)
            std::snprintf(frac, sizeof frac, ".%06lld", ns / 1'000);
        else
            std::snprintf(frac, sizeof frac, ".%09lld", ns);
        out += frac;
    }
    return out + "+00:00";
}

std::string rfc3339_utc_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace quillet
