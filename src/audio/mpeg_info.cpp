/*
 * Works out the length of MPEG audio without decoding it, in two ways. sniff_xing skips ID3v2 tags
 * through a ByteReader, scans for the first frame header that parse_mpeg_frame_header accepts, and
 * for layer III reads a Xing/Info frame count behind the side information via read_xing.
 * scan_mpeg_frames has libmpg123 walk every frame instead, fed by open_mpg123_buffered, which
 * installs BufferedFd as the library's reader so that small reads come from one pread buffer.
 * mpeg_stream_start separately finds where frames begin after at most one tag.
 */
#include "audio/mpeg_info.h"

#include <mpg123.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace quillet::audio {

namespace {

// kbit/s by [row][index 1..14]; rows: MPEG-1 layer I, II, III, MPEG-2/2.5
// layer I, MPEG-2/2.5 layers II and III.
constexpr std::uint16_t kBitrates[5][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};
// Sample rates in Hz by [MPEG-1, MPEG-2, MPEG-2.5][rate index 0..2]; index 3 is rejected before
// any lookup.
constexpr std::uint32_t kRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

// ID3v2 tags carry pictures and may be large; a file with more tags in a
// row than this is not worth following.
constexpr int kMaxId3Tags = 16;
// How far past the tags the first frame is looked for.
constexpr std::size_t kSyncWindow = 64 * 1024;

std::uint32_t be32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// Reads the Xing/Info header that starts at `x` inside one frame's bytes.
std::optional<XingLength> read_xing(const std::uint8_t* frame, std::size_t size, std::size_t x,
                                    const MpegFrameHeader& h) {
    // The tag and its flags word must lie within the bytes actually read, which near the end of
    // the file may be fewer than the frame.
    if (x + 8 > size) return std::nullopt;
    if (std::memcmp(frame + x, "Xing", 4) != 0 && std::memcmp(frame + x, "Info", 4) != 0) return std::nullopt;
    const std::uint32_t flags = be32(frame + x + 4);
    // Bit 0 means a frame count follows the flags directly; other optional fields are not read.
    if (!(flags & 1u)) return std::nullopt;  // no frame count stated
    std::size_t p = x + 8;
    if (p + 4 > size) return std::nullopt;
    XingLength out;
    out.mpeg_frames = be32(frame + p);
    // A stated count of zero gives none, so callers fall back instead of reporting an empty
    // length.
    if (out.mpeg_frames == 0) return std::nullopt;
    out.samples_per_frame = h.samples_per_frame;
    out.sample_rate = h.sample_rate;
    return out;
}

// A positioned, buffered view of a file for libmpg123's reader callbacks.
struct BufferedFd {
    int fd = -1;
    std::uint64_t size = 0;
    // Logical position; every read is a pread at this value, so the descriptor's own offset is
    // never used.
    std::uint64_t pos = 0;
    static constexpr std::size_t kSize = 64 * 1024;
    std::unique_ptr<std::uint8_t[]> buf{new std::uint8_t[kSize]};  // no need to clear it
    std::uint64_t buf_at = 0;
    std::size_t buf_len = 0;

    // Serves bytes from the buffer while pos lies inside [buf_at, buf_at + buf_len), else refills
    // with one pread of kSize at pos. With buf_at 65536, buf_len 65536 and pos 100000, up to 31072
    // bytes come from offset 34464 before the next refill at 131072.
    static mpg123_ssize_t read(void* self, void* dst, std::size_t n) {
        auto& b = *static_cast<BufferedFd*>(self);
        auto* out = static_cast<std::uint8_t*>(dst);
        std::size_t done = 0;
        while (done < n) {
            if (b.pos >= b.buf_at && b.pos < b.buf_at + b.buf_len) {
                const std::size_t off = static_cast<std::size_t>(b.pos - b.buf_at);
                const std::size_t take = std::min(n - done, b.buf_len - off);
                std::memcpy(out + done, b.buf.get() + off, take);
                done += take;
                b.pos += take;
                continue;
            }
            ssize_t got;
            do {
                got = ::pread(b.fd, b.buf.get(), kSize, static_cast<off_t>(b.pos));
            } while (got < 0 && errno == EINTR);
            // After some bytes were copied, an error gives the short count; -1 only when nothing
            // was delivered.
            if (got < 0) return done ? static_cast<mpg123_ssize_t>(done) : -1;
            if (got == 0) break;
            b.buf_at = b.pos;
            b.buf_len = static_cast<std::size_t>(got);
        }
        return static_cast<mpg123_ssize_t>(done);
    }

    // Only moves pos, with no I/O and no check against size; a position past the end makes the
    // next read return 0.
    static off_t seek(void* self, off_t offset, int whence) {
        auto& b = *static_cast<BufferedFd*>(self);
        const auto base = static_cast<off_t>(whence == SEEK_SET ? 0 : whence == SEEK_CUR ? b.pos : b.size);
        if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
        const off_t target = base + offset;
        if (target < 0) return -1;
        b.pos = static_cast<std::uint64_t>(target);
        return target;
    }

    // Called by libmpg123 when it drops the stream; the only place the source is freed.
    static void cleanup(void* self) { delete static_cast<BufferedFd*>(self); }
};

}  // namespace

int open_mpg123_buffered(mpg123_handle_struct* mh, int fd, std::uint64_t size) {
    int rc = mpg123_replace_reader_handle(mh, &BufferedFd::read, &BufferedFd::seek, &BufferedFd::cleanup);
    if (rc != MPG123_OK) return rc;
    auto* source = new BufferedFd;
    source->fd = fd;
    source->size = size;
    // From here the library owns the source and releases it through the
    // cleanup callback when the stream is closed, also after a failed open.
    return mpg123_open_handle(mh, source);
}

std::optional<std::uint64_t> mpeg_stream_start(const ByteReader& read) {
    std::uint8_t head[10] = {};
    if (read(0, head, sizeof head) < 4) return std::nullopt;
    std::uint64_t offset = 0;
    if (head[0] == 'I' && head[1] == 'D' && head[2] == '3' && head[3] >= 2 && head[3] <= 4) {
        // Each ID3v2 size byte holds 7 bits, so a set high bit means these are not a tag size.
        if ((head[6] | head[7] | head[8] | head[9]) & 0x80) return std::nullopt;  // not a tag size
        // Bytes 00 00 02 01 give 2 << 7 | 1 = 257, so frames are expected at 10 + 257 = 267, or
        // 277 with the footer flag.
        const std::uint64_t size = (std::uint64_t{head[6]} << 21) | (std::uint64_t{head[7]} << 14) |
                                   (std::uint64_t{head[8]} << 7) | head[9];
        const bool footer = (head[5] & 0x10) != 0;
        offset = 10 + size + (footer ? 10 : 0);
        if (read(offset, head, 4) < 4) return std::nullopt;
    }
    const std::uint8_t* b = head;
    // Sync bits set, version not 01, layer not 00, bitrate index not 15, rate index not 3; bitrate
    // index 0 passes here although parse_mpeg_frame_header rejects it.
    const bool frame = b[0] == 0xFF && (b[1] & 0xE0) == 0xE0 && (b[1] & 0x18) != 0x08 && (b[1] & 0x06) != 0 &&
                       (b[2] & 0xF0) != 0xF0 && (b[2] & 0x0C) != 0x0C;
    if (!frame) return std::nullopt;
    return offset;
}

std::optional<MpegFrameHeader> parse_mpeg_frame_header(const std::uint8_t* p) {
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return std::nullopt;
    const int version_bits = (p[1] >> 3) & 3;
    const int layer_bits = (p[1] >> 1) & 3;
    const int bitrate_index = p[2] >> 4;
    const int rate_index = (p[2] >> 2) & 3;
    // Rejects the reserved version and layer, free format (index 0), bitrate index 15 and rate
    // index 3.
    if (version_bits == 1 || layer_bits == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
        return std::nullopt;
    MpegFrameHeader h;
    h.version = version_bits == 3 ? 1 : version_bits == 2 ? 2 : 25;
    h.layer = 4 - layer_bits;
    // Protection bit clear means 2 CRC bytes follow the header, which shifts the Xing tag.
    h.has_crc = (p[1] & 1) == 0;
    const int row = h.version == 1 ? h.layer - 1 : (h.layer == 1 ? 3 : 4);
    h.bitrate = kBitrates[row][bitrate_index] * 1000u;
    h.sample_rate = kRates[h.version == 1 ? 0 : h.version == 2 ? 1 : 2][rate_index];
    // Channel mode 3 is single channel; the other three modes count as two.
    h.channels = (p[3] >> 6) == 3 ? 1 : 2;
    const std::uint32_t padding = (p[2] >> 1) & 1;
    if (h.layer == 1) {
        h.samples_per_frame = 384;
        h.frame_bytes = (12 * h.bitrate / h.sample_rate + padding) * 4;
    } else {
        h.samples_per_frame = (h.layer == 3 && h.version != 1) ? 576 : 1152;
        // Integer division truncates: MPEG-1 layer III at 128 kbit/s and 44100 Hz gives 144 *
        // 128000 / 44100 = 417 bytes, 418 with padding.
        h.frame_bytes = h.samples_per_frame / 8 * h.bitrate / h.sample_rate + padding;
    }
    return h;
}

std::uint64_t XingLength::sample_frames() const {
    // Widened first, so a large count times 1152 cannot wrap 32 bits.
    return static_cast<std::uint64_t>(mpeg_frames) * samples_per_frame;
}

std::optional<XingLength> sniff_xing(const ByteReader& read) {
    std::uint64_t pos = 0;
    // Follows up to kMaxId3Tags tags placed back to back; fewer than 10 readable bytes at pos
    // gives none.
    for (int i = 0; i < kMaxId3Tags; ++i) {
        std::uint8_t id3[10];
        if (read(pos, id3, sizeof id3) != sizeof id3) return std::nullopt;
        if (std::memcmp(id3, "ID3", 3) != 0) break;
        if ((id3[6] | id3[7] | id3[8] | id3[9]) & 0x80) return std::nullopt;  // not a sync-safe size
        const std::uint64_t size = (static_cast<std::uint64_t>(id3[6]) << 21) | (id3[7] << 14) | (id3[8] << 7) | id3[9];
        const bool footer = (id3[5] & 0x10) != 0;
        pos += 10 + size + (footer ? 10 : 0);
    }

    // Look for the first frame in small steps: it normally follows the tags
    // at once.
    constexpr std::size_t kStep = 4096;
    // Three spare bytes let a header starting in a step's last three bytes be read whole, while i
    // stops at kStep so the overlap is not scanned twice.
    std::uint8_t window[kStep + 3];
    for (std::uint64_t scanned = 0; scanned < kSyncWindow; scanned += kStep) {
        const std::size_t got = read(pos + scanned, window, sizeof window);
        for (std::size_t i = 0; i + 4 <= got && i < kStep; ++i) {
            if (window[i] != 0xFF) continue;
            auto h = parse_mpeg_frame_header(&window[i]);
            if (!h) continue;
            // The first frame decides: only it can carry the header.
            if (h->layer != 3) return std::nullopt;
            // A layer III frame holds at most 1,441 bytes (320 kbit/s at
            // 32 kHz, padded): no allocation per file.
            std::uint8_t frame[2048];
            // The read may come back short at the end of the file; read_xing checks against have.
            const std::size_t have =
                read(pos + scanned + i, frame, std::min<std::size_t>(h->frame_bytes, sizeof frame));
            // Side information in bytes: MPEG-1 17 mono or 32 stereo, MPEG-2/2.5 9 or 17; the tag
            // follows it and the 4-byte header.
            const std::size_t side_info =
                h->version == 1 ? (h->channels == 1 ? 17 : 32) : (h->channels == 1 ? 9 : 17);
            auto x = read_xing(frame, have, 4 + side_info, *h);
            if (!x && h->has_crc) x = read_xing(frame, have, 6 + side_info, *h);
            if (x) x->frame_offset = pos + scanned + i;
            return x;
        }
        // A short window means the end of the file, so later steps would read nothing.
        if (got < sizeof window) break;
    }
    return std::nullopt;
}

std::optional<XingLength> sniff_xing(std::span<const std::uint8_t> bytes) {
    return sniff_xing(memory_reader(bytes.data(), bytes.size()));
}

std::optional<XingLength> sniff_xing_file(const std::filesystem::path& path) {
    auto file = open_regular_file(path);
    if (!file) return std::nullopt;
    return sniff_xing(fd_reader(file->handle.get()));
}

std::optional<std::uint64_t> scan_mpeg_frames(const std::filesystem::path& path) {
    auto file = open_regular_file(path);
    if (!file) return std::nullopt;
    return scan_mpeg_frames(file->handle.get(), file->size);
}

std::optional<std::uint64_t> scan_mpeg_frames(int fd, std::uint64_t size) {
    int err = MPG123_OK;
    mpg123_handle* mh = mpg123_new(nullptr, &err);
    if (!mh) return std::nullopt;
    // Closes and deletes the handle on every return below, the failed open included.
    struct Release {
        mpg123_handle* mh;
        ~Release() {
            mpg123_close(mh);
            mpg123_delete(mh);
        }
    } release{mh};
    // Every frame counted in full, as the decoder delivers it (no gapless
    // trimming), and no messages on standard error.
    mpg123_param(mh, MPG123_FLAGS, MPG123_QUIET, 0.0);
    if (open_mpg123_buffered(mh, fd, size) != MPG123_OK) return std::nullopt;
    // Reads the whole stream through BufferedFd to count frames, so its cost grows with file size.
    if (mpg123_scan(mh) != MPG123_OK) return std::nullopt;
    const off_t length = mpg123_length(mh);
    // Zero or a negative result, such as an error code, gives none.
    if (length <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(length);
}

}  // namespace quillet::audio
