// Each reader below answers only where it is sure of the general decoders'
// answer and hands every other file back to them: a header of a kind they
// might read differently (compressed samples, chunks they interpret, a
// stream they would enter elsewhere, a file cut short) gives no answer here.

#include "audio/audio_header.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "audio/mpeg_info.h"
#include "audio/wav.h"

namespace quillet::audio {

namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return (static_cast<std::uint64_t>(be32(p)) << 32) | be32(p + 4); }

bool read_exact(const ByteReader& read, std::uint64_t offset, std::uint8_t* buf, std::size_t n) {
    return read(offset, buf, n) == n;
}

// ----------------------------------------------------------------- WAV

// A ".wav" file's length is its data chunk's stated size, as far as our own
// WAV reader reads the header.
std::optional<std::uint64_t> wav_ms(const ByteReader& read) {
    auto h = read_wav_header(read);
    if (!h || h->sample_rate == 0) return std::nullopt;
    return h->frames() * 1000 / h->sample_rate;
}

// ---------------------------------------------------------------- AIFF

// An 80-bit extended rate that is a whole number from 2 to 2^30, as
// libsndfile converts it; none for anything else.
std::optional<std::uint32_t> aiff_rate(const std::uint8_t* p) {
    if (p[0] != 0x40 || p[1] > 0x1C) return std::nullopt;
    const std::uint64_t mantissa = be64(p + 2);
    if (!(mantissa >> 63)) return std::nullopt;
    const unsigned exponent = p[1] + 1u;  // 1..29
    if (mantissa << (exponent + 1)) return std::nullopt;  // a fraction
    return static_cast<std::uint32_t>(mantissa >> (63 - exponent));
}

// Bytes per sample of the sample formats read here: big- and little-endian
// integers of whole bytes and 32-bit floats.
std::optional<std::uint32_t> aiff_sample_bytes(bool aifc, const std::uint8_t* compression, unsigned bits) {
    const bool whole_bytes = bits == 8 || bits == 16 || bits == 24 || bits == 32;
    if (!aifc || std::memcmp(compression, "NONE", 4) == 0 || std::memcmp(compression, "twos", 4) == 0)
        return whole_bytes ? std::optional<std::uint32_t>(bits / 8) : std::nullopt;
    if (std::memcmp(compression, "sowt", 4) == 0)
        return whole_bytes && bits != 8 ? std::optional<std::uint32_t>(bits / 8) : std::nullopt;
    if (std::memcmp(compression, "fl32", 4) == 0 || std::memcmp(compression, "FL32", 4) == 0)
        return bits == 32 ? std::optional<std::uint32_t>(4) : std::nullopt;
    return std::nullopt;
}

// A comments chunk the decoders read through: comments of even lengths
// below 256 that fill it exactly.
bool plain_comments(const ByteReader& read, std::uint64_t body, std::uint32_t size) {
    if (size < 2 || size > 4096) return false;
    std::uint8_t buf[4096];
    if (!read_exact(read, body, buf, size)) return false;
    const unsigned count = be16(buf);
    std::uint32_t pos = 2;
    for (unsigned i = 0; i < count; ++i) {
        if (pos + 8 > size) return false;
        const unsigned len = be16(buf + pos + 6);
        if (len > 255 || (len & 1u)) return false;
        pos += 8 + len;
    }
    return pos == size;
}

// FORM, then COMM (after an optional FVER, comments and text chunks) and an SSND chunk
// that holds exactly the frames COMM states and ends the file.
std::optional<std::uint64_t> aiff_ms(const ByteReader& read, std::uint64_t file_size) {
    std::uint8_t form[12];
    if (!read_exact(read, 0, form, sizeof form) || std::memcmp(form, "FORM", 4) != 0) return std::nullopt;
    const bool aifc = std::memcmp(form + 8, "AIFC", 4) == 0;
    if (!aifc && std::memcmp(form + 8, "AIFF", 4) != 0) return std::nullopt;
    if (std::uint64_t{be32(form + 4)} + 8 != file_size) return std::nullopt;

    std::optional<std::uint32_t> rate;
    std::uint64_t frames = 0;
    std::uint32_t block = 0;
    std::uint64_t pos = 12;
    for (int chunk = 0; chunk < 64; ++chunk) {
        std::uint8_t head[8];
        if (!read_exact(read, pos, head, sizeof head)) return std::nullopt;
        const std::uint32_t size = be32(head + 4);
        const std::uint64_t body = pos + 8;
        if (std::memcmp(head, "COMM", 4) == 0) {
            if (rate || size < (aifc ? 22u : 18u)) return std::nullopt;
            std::uint8_t comm[22] = {};
            if (!read_exact(read, body, comm, aifc ? 22 : 18)) return std::nullopt;
            const unsigned channels = be16(comm);
            frames = be32(comm + 2);
            auto bytes = aiff_sample_bytes(aifc, comm + 18, be16(comm + 6));
            rate = aiff_rate(comm + 8);
            if (!bytes || !rate || channels < 1 || channels > 32 || frames == 0) return std::nullopt;
            block = *bytes * channels;
        } else if (std::memcmp(head, "SSND", 4) == 0) {
            if (!rate || size < 8) return std::nullopt;
            std::uint8_t offsets[8];
            if (!read_exact(read, body, offsets, sizeof offsets)) return std::nullopt;
            if (be32(offsets) != 0 || be32(offsets + 4) != 0) return std::nullopt;
            const std::uint64_t end = body + size;
            if (end != file_size && !((size & 1u) && end + 1 == file_size)) return std::nullopt;
            if (std::uint64_t{size} - 8 != frames * block) return std::nullopt;
            return frames_to_ms(frames, *rate);
        } else if (std::memcmp(head, "COMT", 4) == 0) {
            if (!plain_comments(read, body, size)) return std::nullopt;
        } else if (std::memcmp(head, "FVER", 4) != 0 && std::memcmp(head, "NAME", 4) != 0 &&
                   std::memcmp(head, "AUTH", 4) != 0 && std::memcmp(head, "ANNO", 4) != 0 &&
                   std::memcmp(head, "(c) ", 4) != 0) {
            return std::nullopt;
        }
        if (size & 1u) return std::nullopt;
        pos = body + size;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- FLAC

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A tags block the decoder reads through: the vendor text and every comment
// fill it exactly.
bool plain_vorbis_comment(const ByteReader& read, std::uint64_t body, std::uint32_t size) {
    if (size > 64 * 1024) return false;
    // One buffer per thread, kept from file to file: files are measured side
    // by side, and a library's FLAC files would each allocate one.
    thread_local std::vector<std::uint8_t> buf;
    buf.resize(size);
    if (!read_exact(read, body, buf.data(), size)) return false;
    std::uint64_t pos = 0;
    auto field = [&](std::uint32_t& out) {
        if (pos + 4 > size) return false;
        out = le32(buf.data() + pos);
        pos += 4;
        return true;
    };
    std::uint32_t len = 0, count = 0;
    if (!field(len) || (pos += len) > size || !field(count)) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!field(len) || (pos += len) > size) return false;
    }
    return pos == size;
}

// "fLaC", STREAMINFO first with a recorded length, then well-formed metadata
// blocks of the kinds the decoder reads without judging them (padding,
// application data, seek points, tags) that fit in the file.
std::optional<std::uint64_t> flac_ms(const ByteReader& read, std::uint64_t file_size) {
    std::uint8_t head[8 + 34];
    if (!read_exact(read, 0, head, sizeof head) || std::memcmp(head, "fLaC", 4) != 0) return std::nullopt;
    if ((head[4] & 0x7F) != 0 || be32(head + 4) % (1u << 24) != 34) return std::nullopt;
    const std::uint8_t* info = head + 8;
    const std::uint32_t rate = (std::uint32_t{info[10]} << 12) | (std::uint32_t{info[11]} << 4) | (info[12] >> 4);
    const unsigned bits = (((info[12] & 1u) << 4) | (info[13] >> 4)) + 1;
    const std::uint64_t total = (std::uint64_t{info[13] & 0x0Fu} << 32) | be32(info + 14);
    if (rate == 0 || total == 0 || (bits != 8 && bits != 16 && bits != 24)) return std::nullopt;

    bool last = (head[4] & 0x80) != 0;
    std::uint64_t pos = sizeof head;
    for (int block = 0; !last; ++block) {
        std::uint8_t b[4];
        if (block >= 256 || !read_exact(read, pos, b, sizeof b)) return std::nullopt;
        const unsigned type = b[0] & 0x7Fu;
        const std::uint32_t size = be32(b) & 0xFFFFFFu;
        const std::uint64_t body = pos + 4;
        last = (b[0] & 0x80) != 0;
        pos = body + size;
        if (pos > file_size) return std::nullopt;
        switch (type) {
            case 1: break;                                             // padding
            case 2: if (size < 4) return std::nullopt; break;          // application
            case 3: if (size % 18) return std::nullopt; break;         // seek points
            case 4: if (!plain_vorbis_comment(read, body, size)) return std::nullopt; break;
            default: return std::nullopt;
        }
    }
    return frames_to_ms(total, rate);
}

// ---------------------------------------------------------------- MPEG

// Frames the decoder takes for one stream: the same version, layer and rate,
// and both mono or both not.
bool same_stream(const MpegFrameHeader& a, const MpegFrameHeader& b) {
    return a.version == b.version && a.layer == b.layer && a.sample_rate == b.sample_rate &&
           (a.channels == 1) == (b.channels == 1);
}

// How many frames after the Xing/Info frame are followed to their ends.
constexpr std::uint32_t kChainFrames = 3;

// MPEG audio whose stream starts with a Xing/Info frame. The decoder opens
// on that frame only when the frame after it belongs to the same stream, and
// takes its rate from there; otherwise it searches on and may settle on
// other frames at another rate, or on none. The length is the stated count,
// which the decoders read as well. So the frames after the Info frame must
// follow on one another as one stream, each whole in the file; following a
// few of them rather than one, and asking the file to have room for every
// stated frame, keeps this reader on the safe side of the decoder's own test.
std::optional<std::uint64_t> mpeg_ms(const ByteReader& read, std::uint64_t file_size) {
    const auto start = mpeg_stream_start(read);
    if (!start) return std::nullopt;
    const auto xing = sniff_xing(read);
    if (!xing || xing->frame_offset != *start) return std::nullopt;
    std::uint8_t head[4];
    if (!read_exact(read, *start, head, sizeof head)) return std::nullopt;
    const auto first = parse_mpeg_frame_header(head);
    if (!first) return std::nullopt;
    std::uint64_t at = *start + first->frame_bytes;
    const std::uint32_t chain = std::min(xing->mpeg_frames, kChainFrames);
    for (std::uint32_t i = 0; i < chain; ++i) {
        std::uint8_t b[4];
        if (!read_exact(read, at, b, sizeof b)) return std::nullopt;
        const auto next = parse_mpeg_frame_header(b);
        if (!next || !same_stream(*first, *next) || at + next->frame_bytes > file_size) return std::nullopt;
        at += next->frame_bytes;
    }
    // The stated frames not yet followed, each at least as long as the
    // lowest bitrate makes one: a count the file cannot hold is left to the
    // decoders.
    const std::uint8_t lowest[4] = {head[0], head[1], static_cast<std::uint8_t>(0x10u | (head[2] & 0x0Cu)), head[3]};
    const auto least = parse_mpeg_frame_header(lowest);
    if (!least || least->frame_bytes == 0) return std::nullopt;
    if (at > file_size || xing->mpeg_frames - chain > (file_size - at) / least->frame_bytes) return std::nullopt;
    return frames_to_ms(xing->sample_frames(), xing->sample_rate);
}

// A file's head read once, with positioned reads past it.
struct Head {
    int fd = -1;
    const std::uint8_t* bytes = nullptr;
    std::size_t have = 0;
    bool whole = false;  // the head is the whole file

    std::size_t read(std::uint64_t offset, std::uint8_t* buf, std::size_t n) const {
        if (n == 0) return 0;  // an empty block may come with no buffer at all
        if (whole || (offset <= have && n <= have - offset)) {
            if (offset >= have) return 0;
            const std::size_t take = std::min<std::size_t>(n, have - static_cast<std::size_t>(offset));
            std::memcpy(buf, bytes + offset, take);
            return take;
        }
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    }
};

}  // namespace

std::uint64_t frames_to_ms(std::uint64_t frames, std::uint32_t rate) {
    if (rate == 0) return 0;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t product = frames > max / 1000 ? max : frames * 1000;
    return product / rate;
}

std::optional<std::uint64_t> header_duration_ms(const ByteReader& read, std::uint64_t file_size, bool wav_name) {
    // The decoders' order: a ".wav" name trusts the WAV header first; then
    // MPEG audio is known by its content before anything else is probed.
    if (wav_name) {
        if (auto ms = wav_ms(read)) return ms;
    }
    std::uint8_t magic[4] = {};
    read(0, magic, sizeof magic);
    if (mpeg_stream_start(read)) return mpeg_ms(read, file_size);
    if (std::memcmp(magic, "FORM", 4) == 0) return aiff_ms(read, file_size);
    if (std::memcmp(magic, "fLaC", 4) == 0) return flac_ms(read, file_size);
    return std::nullopt;
}

std::optional<std::uint64_t> header_duration_ms(int fd, std::uint64_t file_size, bool wav_name) {
    // One buffer per thread: files are measured side by side by a pool.
    thread_local std::unique_ptr<std::uint8_t[]> buffer;
    if (!buffer) buffer.reset(new std::uint8_t[kHeadReadBytes]);
    Head head;
    head.fd = fd;
    head.bytes = buffer.get();
    const std::size_t want = file_size < kHeadReadBytes ? static_cast<std::size_t>(file_size) : kHeadReadBytes;
    while (head.have < want) {
        const ssize_t got = ::pread(fd, buffer.get() + head.have, want - head.have, static_cast<off_t>(head.have));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        head.have += static_cast<std::size_t>(got);
    }
    // A short head is the whole file only when the file ended there.
    head.whole = head.have < kHeadReadBytes && head.have == want;
    const ByteReader read = [&head](std::uint64_t offset, std::uint8_t* buf, std::size_t n) {
        return head.read(offset, buf, n);
    };
    return header_duration_ms(read, file_size, wav_name);
}

}  // namespace quillet::audio
