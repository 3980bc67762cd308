/*
 * Opens audio files for reading and reads their bytes: open_regular_file opens without waiting,
 * refuses anything but a regular file, and returns the descriptor in a FileHandle with the file's
 * size. fd_reader and memory_reader give the same ByteReader interface over a descriptor or a
 * memory buffer.
 */
#include "audio/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/platform.h"

namespace quillet::audio {

void FileHandle::reset() {
    // Marking the handle -1 after closing means a later destructor or move assignment never closes
    // the descriptor a second time.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

ByteReader fd_reader(int fd) {
    return [fd](std::uint64_t offset, std::uint8_t* buf, std::size_t n) -> std::size_t {
        std::size_t done = 0;
        while (done < n) {
            // pread keeps no shared file position, so several readers can use one descriptor. A
            // call interrupted by a signal is retried. An error or end of file stops the loop and
            // leaves a short count.
            ssize_t got = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    };
}

ByteReader memory_reader(const std::uint8_t* data, std::size_t size) {
    return [data, size](std::uint64_t offset, std::uint8_t* buf, std::size_t n) -> std::size_t {
        if (n == 0 || offset >= size) return 0;  // an empty read may come with no buffer at all
        // The subtraction cannot underflow, because the line above has already returned when
        // offset >= size.
        const std::size_t avail = static_cast<std::size_t>(size - offset);
        const std::size_t take = n < avail ? n : avail;
        std::memcpy(buf, data + offset, take);
        return take;
    };
}

int not_regular_error(unsigned mode) {
    if (S_ISDIR(mode)) return EISDIR;
    if (S_ISFIFO(mode) || S_ISSOCK(mode)) return ESPIPE;
    return ENODEV;
}

Result<OpenedFile> open_regular_file(const std::filesystem::path& path, bool blocking) {
    return open_regular_file(path.c_str(), blocking);
}

Result<OpenedFile> open_regular_file(const char* path, bool blocking) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    FileHandle fh(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fh.get() < 0) return fail(os_error_text(errno));
    struct stat st {};
    // On every early return, fh closes the descriptor that was opened.
    if (::fstat(fh.get(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(os_error_text(not_regular_error(st.st_mode)));
    if (blocking) {
        int flags = ::fcntl(fh.get(), F_GETFL);
        // If F_GETFL fails, the descriptor stays non-blocking and no error is reported.
        if (flags >= 0) ::fcntl(fh.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    return OpenedFile{std::move(fh), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace quillet::audio
