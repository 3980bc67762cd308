#pragma once
// Opening audio files for reading without ever blocking: the open itself is
// non-blocking and anything that is not a regular file (a named pipe, a
// socket, a device, a folder) is refused with a system error, so a pipe that
// carries an audio file name cannot hang a command.

#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <utility>

#include "base/result.h"

namespace quillet::audio {

// An owned file descriptor.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset();

private:
    int fd_ = -1;
};

struct OpenedFile {
    FileHandle handle;
    std::uint64_t size = 0;
};

// Reads up to `n` bytes at `offset` into `buf`; gives the count read (short
// or 0 at the end of the source).
using ByteReader = std::function<std::size_t(std::uint64_t offset, std::uint8_t* buf, std::size_t n)>;

// Positioned reads from a file descriptor (which must outlive the reader).
ByteReader fd_reader(int fd);
// Reads from memory.
ByteReader memory_reader(const std::uint8_t* data, std::size_t size);

// The system error that stands for "not a regular file" for a file mode:
// EISDIR for a folder, ESPIPE for a pipe or socket, ENODEV otherwise.
int not_regular_error(unsigned mode);

// Opens a regular file for reading (blocking mode restored once it is known
// to be a regular file, unless `blocking` is false: a regular file reads the
// same either way, and leaving it saves two system calls). The error is the system's message:
// "Is a directory (os error 21)" for a folder, "Illegal seek (os error 29)"
// for a pipe or socket, "No such device (os error 19)" for a device.
Result<OpenedFile> open_regular_file(const std::filesystem::path& path, bool blocking = true);
// The same for a path given as its own NUL-terminated bytes.
Result<OpenedFile> open_regular_file(const char* path, bool blocking = true);

}  // namespace quillet::audio
