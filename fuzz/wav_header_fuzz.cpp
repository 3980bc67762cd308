// Fuzz target: the WAV header reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "audio/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto h = quillet::audio::read_wav_header(std::span<const std::uint8_t>(data, size));
    if (h) {
        // What the reader accepts is self-consistent.
        if (h->channels == 0 || h->block_align == 0 || h->block_align % h->channels != 0) std::abort();
        if (h->frames() > h->data_size) std::abort();
        if (h->data_offset > size) std::abort();
    }
    return 0;
}
