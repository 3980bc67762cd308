/*
 * Reads the figures of a RIFF/WAVE header through a ByteReader, without touching the samples, and
 * builds the 44-byte header of a 16-bit PCM file. The reader walks chunk headers from offset 12,
 * parses the first "fmt " chunk it meets and returns at the "data" chunk. A second "fmt " chunk, a
 * "data" chunk before any "fmt ", a short read or too many chunks gives none. The memory and file
 * overloads only wrap the same reader.
 */
#include "audio/wav.h"

#include <cstring>

#include "audio/regular_file.h"

namespace quillet::audio {

namespace {

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The sub-format GUID of extensible files after its leading 16-bit format
// tag: 0000xxxx-0000-0010-8000-00aa00389b71.
constexpr std::uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// A header with more chunks than this before its data is not worth walking;
// the general decoder gets its turn instead.
constexpr int kMaxChunks = 4096;

bool read_exact(const ByteReader& read, std::uint64_t offset, std::uint8_t* buf, std::size_t n) {
    return read(offset, buf, n) == n;
}

// Fills the format fields from a "fmt " chunk body; false when the format is
// not one this reader describes.
bool parse_fmt(const std::uint8_t* body, std::uint32_t size, WavHeader& h) {
    // The 16 fixed bytes hold the tag, channels, rate, byte rate (offset 8, not kept), block align
    // and bits per sample.
    if (size < 16) return false;
    h.format_tag = le16(body);
    h.channels = le16(body + 2);
    h.sample_rate = le32(body + 4);
    h.block_align = le16(body + 12);
    h.bits_per_sample = le16(body + 14);
    // Extensible files keep their real tag at offset 24. The other 14 bytes of the sub-format
    // GUID, at offset 26, must match. The sub-format tag then replaces 0xFFFE, so the switch below
    // judges it like a plain tag.
    if (h.format_tag == kFormatExtensible) {
        if (size < 40) return false;
        if (std::memcmp(body + 26, kGuidTail, sizeof kGuidTail) != 0) return false;
        h.format_tag = le16(body + 24);
    }
    if (h.channels == 0 || h.block_align == 0 || h.block_align % h.channels != 0) return false;
    // The bytes each sample occupies, in bits. For example, block_align 6 with 2 channels gives
    // 24, so 24-bit samples pass and 32-bit samples fail the last check.
    const unsigned container_bits = static_cast<unsigned>(h.block_align / h.channels) * 8;
    switch (h.format_tag) {
        case kFormatPcm:
            if (h.bits_per_sample != 8 && h.bits_per_sample != 16 && h.bits_per_sample != 24 &&
                h.bits_per_sample != 32)
                return false;
            break;
        case kFormatFloat:
            if (h.bits_per_sample != 32) return false;
            break;
        default:
            return false;
    }
    return container_bits >= h.bits_per_sample;
}

}  // namespace

std::optional<WavHeader> read_wav_header(const ByteReader& read) {
    std::uint8_t riff[12];
    if (!read_exact(read, 0, riff, sizeof riff)) return std::nullopt;
    if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return std::nullopt;

    WavHeader h;
    bool have_fmt = false;
    std::uint64_t pos = 12;
    for (int chunk = 0; chunk < kMaxChunks; ++chunk) {
        std::uint8_t head[8];
        // A header cut short fails here, and so does a file that ends before any "data" chunk.
        if (!read_exact(read, pos, head, sizeof head)) return std::nullopt;
        const std::uint32_t size = le32(head + 4);
        const std::uint64_t body = pos + 8;
        if (std::memcmp(head, "fmt ", 4) == 0) {
            if (have_fmt) return std::nullopt;
            // The buffer is zero-filled and at most 40 bytes are read. parse_fmt still gets the
            // stated size, so a longer chunk is accepted and a chunk under 16 bytes is refused
            // there.
            std::uint8_t fmt[40] = {};
            const std::size_t want = size < sizeof fmt ? size : sizeof fmt;
            if (!read_exact(read, body, fmt, want)) return std::nullopt;
            if (!parse_fmt(fmt, size, h)) return std::nullopt;
            have_fmt = true;
        } else if (std::memcmp(head, "data", 4) == 0) {
            if (!have_fmt) return std::nullopt;
            // The size is kept as the header states it and is not checked against the file's
            // length.
            h.data_size = size;
            h.data_offset = body;
            return h;
        }
        // Chunks are padded to an even length.
        pos = body + size + (size & 1u);
    }
    // More than kMaxChunks chunks came before any data chunk.
    return std::nullopt;
}

std::optional<WavHeader> read_wav_header(std::span<const std::uint8_t> bytes) {
    return read_wav_header(memory_reader(bytes.data(), bytes.size()));
}

std::optional<WavHeader> read_wav_header_file(const std::filesystem::path& path) {
    auto file = open_regular_file(path);
    if (!file) return std::nullopt;
    return read_wav_header(fd_reader(file->handle.get()));
}

std::array<std::uint8_t, kWavHeaderSize> wav_header_16bit(std::uint16_t channels, std::uint32_t sample_rate,
                                                          std::uint32_t data_bytes) {
    std::array<std::uint8_t, kWavHeaderSize> h{};
    const std::uint16_t block_align = static_cast<std::uint16_t>(channels * 2);
    std::memcpy(h.data(), "RIFF", 4);
    // 36 counts the header bytes after this field: "WAVE" (4), the fmt chunk head (8) and body
    // (16), and the data chunk head (8).
    put32(h.data() + 4, 36 + data_bytes);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    put32(h.data() + 16, 16);
    put16(h.data() + 20, kFormatPcm);
    put16(h.data() + 22, channels);
    put32(h.data() + 24, sample_rate);
    // Byte rate is the rate times the frame size. For example, 44100 Hz stereo gives 44100 × 4 =
    // 176400.
    put32(h.data() + 28, sample_rate * block_align);
    put16(h.data() + 32, block_align);
    put16(h.data() + 34, 16);
    std::memcpy(h.data() + 36, "data", 4);
    put32(h.data() + 40, data_bytes);
    return h;
}

}  // namespace quillet::audio
