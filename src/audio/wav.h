#pragma once
// The WAV file format as far as Quillet needs it: reading the header figures
// (format, rate, channels, the data chunk's stated size) without touching the
// samples, and the canonical 44-byte header of the 16-bit stereo files it
// writes. The reader works on any byte source, so it is fuzzed on memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "audio/regular_file.h"  // ByteReader

namespace quillet::audio {

struct WavHeader {
    std::uint16_t format_tag = 0;  // 1 PCM, 3 IEEE float (extensible files: their sub-format)
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t block_align = 0;
    std::uint16_t bits_per_sample = 0;
    std::uint32_t data_size = 0;         // as the header states it, not as present in the file
    std::uint64_t data_offset = 0;       // where the samples begin

    // Sample frames in the data chunk as stated: data_size / block_align.
    std::uint64_t frames() const { return block_align ? data_size / block_align : 0; }
};

// Parses a RIFF/WAVE header with integer PCM (8, 16, 24 or 32 bits) or 32-bit
// float samples, plain or in the extensible format, with the "fmt " chunk
// before the "data" chunk. Anything else, or a damaged header, gives none.
// Reads only chunk headers and the format chunk; stops at the data chunk.
std::optional<WavHeader> read_wav_header(const ByteReader& read);
std::optional<WavHeader> read_wav_header(std::span<const std::uint8_t> bytes);
// From a file; a path that is not a regular file gives none.
std::optional<WavHeader> read_wav_header_file(const std::filesystem::path& path);

inline constexpr std::size_t kWavHeaderSize = 44;
// The largest data chunk a RIFF file can describe (its sizes are 32-bit and
// the RIFF size counts the 36 header bytes after it too).
inline constexpr std::uint64_t kMaxWavDataBytes = 0xFFFFFFFFull - 36;

// The canonical header of a 16-bit integer PCM file.
std::array<std::uint8_t, kWavHeaderSize> wav_header_16bit(std::uint16_t channels, std::uint32_t sample_rate,
                                                          std::uint32_t data_bytes);

}  // namespace quillet::audio
