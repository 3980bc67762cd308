// Fuzz target: the lengths read from a file's head against the decoders'.
// Where header_duration_ms answers, audio_duration_ms_by_decoders must give
// the same, under a ".wav" name and another; the head read from memory and
// the one read from the file must agree too. Each input is written over the
// same two scratch files.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "audio/audio_header.h"
#include "audio/decode.h"
#include "work_dir.h"

namespace {

using fuzz::work_dir;

// One scratch file, kept open and rewritten for every input.
struct Scratch {
    std::filesystem::path path;
    int fd = -1;

    explicit Scratch(const char* name) : path(std::filesystem::path(work_dir()) / name) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) std::abort();
    }

    void fill(const std::uint8_t* data, std::size_t size) const {
        if (::ftruncate(fd, 0) != 0) std::abort();
        std::size_t done = 0;
        while (done < size) {
            const ssize_t put = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
            if (put <= 0) std::abort();
            done += static_cast<std::size_t>(put);
        }
    }
};

std::string text(const std::optional<std::uint64_t>& ms) {
    return ms ? std::to_string(*ms) + " ms" : std::string("none");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillet::audio;
    static const Scratch files[] = {Scratch("in.wav"), Scratch("in.mp3")};
    for (const Scratch& file : files) {
        const bool wav_name = file.path.extension() == ".wav";
        file.fill(data, size);
        const auto from_file = header_duration_ms(file.fd, size, wav_name);
        const auto from_memory = header_duration_ms(memory_reader(data, size), size, wav_name);
        if (from_file != from_memory) {
            std::fprintf(stderr, "%s: head from the file %s, from memory %s\n", file.path.filename().c_str(),
                         text(from_file).c_str(), text(from_memory).c_str());
            std::abort();
        }
        if (!from_file) continue;
        const auto by_decoders = audio_duration_ms_by_decoders(file.path);
        if (by_decoders != from_file) {
            std::fprintf(stderr, "%s: head %s, decoders %s\n", file.path.filename().c_str(), text(from_file).c_str(),
                         text(by_decoders).c_str());
            std::abort();
        }
    }
    return 0;
}
