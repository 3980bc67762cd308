#include "rename/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/platform.h"

namespace quillet::rename {

Status copy_file_exclusive(const fs::path& src, const fs::path& dst) {
    // Opened without blocking: a named pipe in the source tree would
    // otherwise wait forever for a writer. Only regular files are copied; a
    // pipe or device (also behind a link) has no contents to copy and could
    // be read without end.
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return fail(os_error_text(errno));
    struct stat st;
    int stat_error = ::fstat(in, &st) != 0  ? errno
                     : S_ISDIR(st.st_mode)  ? EISDIR
                     : !S_ISREG(st.st_mode) ? EOPNOTSUPP
                                            : 0;
    if (stat_error) {
        ::close(in);
        return fail(os_error_text(stat_error));
    }
    // Copied under a temporary name and renamed into place only when
    // complete and only when the name is still free: a killed apply never
    // leaves a cut-off copy under a final name, and nothing is replaced.
    struct stat there;
    if (::lstat(dst.c_str(), &there) == 0) {
        ::close(in);
        return fail(os_error_text(EEXIST));
    }
    auto temp = create_temp_beside(dst);
    if (!temp) {
        ::close(in);
        return temp.failure();
    }
    const int out = temp->fd;
    int err = 0;
    bool plain_copy = false;
    for (;;) {
        ssize_t n = 0;
        if (!plain_copy) {
            n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                plain_copy = true;
                continue;
            }
        } else {
            char buf[1 << 16];
            n = ::read(in, buf, sizeof buf);
            if (n > 0) {
                if (const int e = write_all(out, buf, static_cast<std::size_t>(n))) {
                    err = e;
                    break;
                }
            }
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
    }
    if (!err && ::fchmod(out, (st.st_mode & 0777) & ~current_umask()) != 0) err = errno;
    if (!err) {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
    }
    if (::close(out) != 0 && !err) err = errno;
    ::close(in);
    if (!err) err = rename_no_replace(temp->path, dst);
    if (err) {
        ::unlink(temp->path.c_str());
        return fail(os_error_text(err));
    }
    return {};
}

}  // namespace quillet::rename
