// The WAV header reader and the MPEG Xing/Info sniffer on crafted bytes.

#include <gtest/gtest.h>

#include "audio/mpeg_info.h"
#include "audio/wav.h"
#include "fixtures.h"

namespace {

using namespace quillet::audio;
using qtest::WavSpec;

// Views the string's bytes as unsigned bytes without copying. The span is only valid while the
// string lives, so each call here passes it straight into a reader within the same expression.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(WavHeader, ReadsFormatAndStatedSize) {
    // The data chunk states 600 bytes while only two 24-bit samples follow, and the header reports
    // the stated size. So frames() is 600 / (2 channels × 3 bytes) = 100. The data begins at 44:
    // after the 12-byte RIFF preamble, the 24-byte format chunk and the 8-byte data chunk header.
    auto h = read_wav_header(bytes_of(qtest::wav_bytes(WavSpec(1, 2, 48000, 24, 600), qtest::pcm24({1, 2}))));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->format_tag, 1);
    EXPECT_EQ(h->channels, 2);
    EXPECT_EQ(h->sample_rate, 48000u);
    EXPECT_EQ(h->bits_per_sample, 24);
    EXPECT_EQ(h->data_size, 600u);
    EXPECT_EQ(h->frames(), 100u);
    EXPECT_EQ(h->data_offset, 44u);

    // An extensible (0xFFFE) header comes back as tag 1. Three ramp frames over six 16-bit
    // channels give 3 frames.
    auto ext = read_wav_header(bytes_of(qtest::wav_bytes(WavSpec(0xFFFE, 6, 44100, 16), qtest::ramp16(3, 6))));
    ASSERT_TRUE(ext);
    EXPECT_EQ(ext->format_tag, 1);
    EXPECT_EQ(ext->frames(), 3u);
}

TEST(WavHeader, SkipsOtherChunksWithPadding) {
    WavSpec s(3, 1, 44100, 32);
    // The chunk states 3 bytes, so the reader must skip 8 + 3 + 1 pad byte = 12 to reach the next
    // chunk. Skipping 11 would misread every later chunk id.
    s.extra_chunk = std::string("LIST\x03\x00\x00\x00" "abc\x00", 12);  // odd size, one pad byte
    auto h = read_wav_header(bytes_of(qtest::wav_bytes(s, qtest::f32({0.5f}))));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->format_tag, 3);
    EXPECT_EQ(h->frames(), 1u);
}

TEST(WavHeader, RejectsWhatItDoesNotDescribe) {
    const std::string good = qtest::wav_bytes(WavSpec(), qtest::pcm16({1, 2}));
    // Every entry must make the reader return nothing. 11 bytes end inside the 12-byte RIFF/WAVE
    // preamble, and 40 bytes end inside the data chunk's 8-byte header at offsets 36 to 43.
    std::vector<std::string> bad = {
        "",
        good.substr(0, 11),
        good.substr(0, 40),                                  // cut inside the data chunk header
        "RIFX" + good.substr(4),                             // big-endian
        good.substr(0, 8) + "AVI " + good.substr(12),        // not WAVE
        qtest::wav_bytes(WavSpec(2, 2, 44100, 4), "ab"),     // ADPCM: the general decoder's job
        qtest::wav_bytes(WavSpec(1, 0, 44100, 16), ""),      // no channels
        qtest::wav_bytes(WavSpec(1, 2, 44100, 12), "abc"),   // odd bit depth
        qtest::wav_bytes(WavSpec(3, 2, 44100, 16), "abcd"),  // 16-bit float
    };
    // A data chunk before any format chunk.
    std::string data_first = "RIFF";
    qtest::put_le(data_first, 20, 4);
    // Only a data chunk follows the WAVE id, so there is no format the header could report for it.
    data_first += std::string("WAVEdata\x04\x00\x00\x00", 12) + "abcd";
    bad.push_back(data_first);
    // The index is streamed so that a failing case can be found in the list.
    for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(read_wav_header(bytes_of(bad[i]))) << i;
}

TEST(WavHeader, CanonicalWriterHeaderReadsBack) {
    // 400 data bytes over 2 channels of 2 bytes give 100 frames and a block_align of 4.
    auto raw = wav_header_16bit(2, 44100, 400);
    auto h = read_wav_header(std::span<const std::uint8_t>(raw.data(), raw.size()));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->frames(), 100u);
    EXPECT_EQ(h->block_align, 4);
}

// ------------------------------------------------------------------ MPEG

// A Layer III frame header: MPEG-1, 128 kbit/s, 44100 Hz, joint stereo.
const std::uint8_t kFrame[4] = {0xFF, 0xFB, 0x90, 0x44};

TEST(MpegHeader, FrameFigures) {
    auto h = parse_mpeg_frame_header(kFrame);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->version, 1);
    EXPECT_EQ(h->layer, 3);
    EXPECT_EQ(h->sample_rate, 44100u);
    // 144 × 128000 / 44100 = 417.96, truncated to 417 bytes. MPEG-1 Layer III carries 1152 samples
    // per frame.
    EXPECT_EQ(h->frame_bytes, 417u);
    EXPECT_EQ(h->samples_per_frame, 1152u);
    const std::uint8_t mpeg2[4] = {0xFF, 0xF3, 0x80, 0xC4};  // MPEG-2 L3 64k 22050 mono
    auto h2 = parse_mpeg_frame_header(mpeg2);
    ASSERT_TRUE(h2);
    EXPECT_EQ(h2->samples_per_frame, 576u);
    EXPECT_EQ(h2->channels, 1u);
    // MPEG-2 Layer III halves the frame: 576 samples, and 72 × 64000 / 22050 = 208.98 truncated to
    // 208 bytes.
    EXPECT_EQ(h2->frame_bytes, 208u);
    const std::uint8_t free_format[4] = {0xFF, 0xFB, 0x00, 0x44};
    // The free-format header gives no frame length to compute, so the parser refuses it, as it
    // does the reserved sample rate below.
    EXPECT_FALSE(parse_mpeg_frame_header(free_format));
    const std::uint8_t reserved_rate[4] = {0xFF, 0xFB, 0x9C, 0x44};
    EXPECT_FALSE(parse_mpeg_frame_header(reserved_rate));
}

// Builds an optional ID3v2 header, one 417-byte frame carrying the tag, and one plain audio frame.
// The tag sits 36 bytes in, after the 4-byte header and 32 bytes of MPEG-1 stereo side
// information. Its fields follow in flag order (1 frame count, 2 byte count, 4 a 100-byte table, 8
// a quality word); each field that is present moves p on, so the LAME tag lands after the last
// one.
std::string xing_file(const char* magic, std::uint32_t flags, std::uint32_t frames, bool lame_tag,
                      std::size_t id3_size) {
    std::string f;
    if (id3_size) {
        f = std::string("ID3\x04\x00\x00", 6);
        // ID3v2 sizes are four 7-bit bytes, most significant first, so 300 becomes 0, 0, 2, 44.
        for (int shift : {21, 14, 7, 0}) f.push_back(static_cast<char>((id3_size >> shift) & 0x7F));
        f += std::string(id3_size, '\0');
    }
    std::string frame(417, '\0');
    std::memcpy(frame.data(), kFrame, 4);
    std::size_t x = 4 + 32;
    std::memcpy(frame.data() + x, magic, 4);
    // The flags and the frame count are written big-endian.
    for (int i = 0; i < 4; ++i) frame[x + 4 + i] = static_cast<char>(flags >> (24 - 8 * i));
    std::size_t p = x + 8;
    if (flags & 1) {
        for (int i = 0; i < 4; ++i) frame[p + i] = static_cast<char>(frames >> (24 - 8 * i));
        p += 4;
    }
    if (flags & 2) p += 4;
    if (flags & 4) p += 100;
    if (flags & 8) p += 4;
    if (lame_tag) {
        std::memcpy(frame.data() + p, "LAME3.100", 9);
        // delay 576, padding 1404
        frame[p + 21] = static_cast<char>(576 >> 4);
        frame[p + 22] = static_cast<char>(((576 & 0xF) << 4) | (1404 >> 8));
        frame[p + 23] = static_cast<char>(1404 & 0xFF);
    }
    f += frame;
    // The second frame reuses the header and 413 filler bytes, again 417 in all.
    f += frame.substr(0, 4) + std::string(413, '\x55');  // one audio frame after it
    return f;
}

// The stated length is the frame count times the frame length; a LAME
// tag's encoder delay and padding are not taken off (decoding keeps them).
TEST(Xing, StatedFramesAreFramesTimesFrameLength) {
    auto info = sniff_xing(bytes_of(xing_file("Info", 0x0F, 40, true, 0)));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mpeg_frames, 40u);
    EXPECT_EQ(info->samples_per_frame, 1152u);
    // 40 frames × 1152 = 46080, with no delay or padding subtracted.
    EXPECT_EQ(info->sample_frames(), 46080u);

    // A 300-byte ID3 tag comes before the frame; 10 × 1152 = 11520.
    auto plain = sniff_xing(bytes_of(xing_file("Xing", 0x01, 10, false, 300)));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->sample_frames(), 11520u);
    EXPECT_EQ(plain->sample_rate, 44100u);

    // Flags 0x06 leave out the frame count. That case, a wrong magic, a zero count and an empty
    // buffer are all refused.
    EXPECT_FALSE(sniff_xing(bytes_of(xing_file("Xing", 0x06, 10, false, 0))));  // no frame count
    EXPECT_FALSE(sniff_xing(bytes_of(xing_file("Xang", 0x0F, 10, true, 0))));
    EXPECT_FALSE(sniff_xing(bytes_of(xing_file("Xing", 0x0F, 0, true, 0))));
    EXPECT_FALSE(sniff_xing(bytes_of(std::string())));
    // Cut inside the tag: nothing is read past the end.
    std::string cut = xing_file("Info", 0x0F, 40, true, 5000);
    // With a 5000-byte ID3 body, 4000 bytes end inside it. 5030 bytes end 20 bytes into the frame,
    // before the tag's magic at offset 36.
    EXPECT_FALSE(sniff_xing(bytes_of(cut.substr(0, 4000))));
    EXPECT_FALSE(sniff_xing(bytes_of(cut.substr(0, 5000 + 10 + 20))));
}

}  // namespace
