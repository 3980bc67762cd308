#pragma once
// Plain WAV samples (integer PCM of 16, 24 or 32 bits, 32-bit float) read
// straight from the file and turned into stereo floats in one vectorised
// pass, for the decoder: libsndfile's own conversion of these formats costs
// more than measuring them. The values are exactly libsndfile's (integers
// scaled by 1 / 2^(bits-1)) and the down-mix is decode.h's; libsndfile still
// opens the file and judges it, and this reader takes over only when its
// own reading of the header agrees with the library's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillet::audio {

// What libsndfile made of an opened WAV file.
struct PcmWavFacts {
    unsigned channels = 0;
    std::uint32_t sample_rate = 0;
    unsigned bits = 0;       // 16, 24 or 32
    bool is_float = false;   // 32-bit IEEE float
    std::uint64_t frames = 0;  // the frames the library would deliver
    std::uint64_t data_offset = 0;  // where the library stands after opening
};

class PcmWavReader {
public:
    // None when the file is not one this reader takes over: another sample
    // format, a header that reads differently from `facts`, or samples that
    // would lie past the end of the file. `fd` must outlive the reader.
    static std::optional<PcmWavReader> take_over(int fd, std::uint64_t file_size, const PcmWavFacts& facts);

    // Up to `frames` frames as interleaved stereo into `out` (mixed down as
    // decode.h says, each value clamped to -1..1); gives the count, 0 at the
    // end or after a read error.
    std::size_t read_stereo(float* out, std::size_t frames);
    // The frames not yet read, which are then taken as read.
    std::uint64_t skip_rest();

private:
    PcmWavReader(int fd, const PcmWavFacts& facts, unsigned block);
    int fd_;
    PcmWavFacts facts_;
    unsigned block_;  // bytes per frame
    std::uint64_t next_ = 0;
    std::vector<std::uint8_t> raw_;
    std::vector<float> wide_;  // all channels, before the down-mix
};

}  // namespace quillet::audio
