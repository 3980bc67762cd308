// Lengths from one read of a file's head must be exactly the decoders' own:
// every supported format, damaged and cut copies of each, under a ".wav"
// name and another, measured both ways.

#include "audio/audio_header.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "audio/decode.h"
#include "audio/mpeg_info.h"
#include "fixtures.h"

namespace {

using namespace quillet::audio;

// Two MPEG-2.5 Layer III files a fuzzer made of a mono Info frame (3 frames
// stated, 8 kHz) followed by a stereo frame, gzip'd and in base64. The
// decoder drops such a first frame and starts elsewhere: in "mm2" at Layer I
// frames of 44.1 kHz found in the noise, in "mismatch" nowhere.
const char* const kMpeg25Mm2 =
    "H4sICDj2HmsCA21tMi53YXYA+//Y4wgDDHjmpeUDKX4gZmZgYGlgCCUEVhEC/wkBoF2WPo6+rsZ6hgYGjBogZ+hFMTCIKKgwP1BiYFAAueNwNWcNw8CA/489LBmO5HCopHMKrLauPf9ucldqu7ZlD8/WSKsQ1ZRpKguYBSxMG76oKsyU8bBk7vROaXbeesjpUpJkzkPB2cf4ZqiHFY4GJ1WDU/D2MZ7JijWPVN9KhCaV5oS86xATiDqhMdNRqPHlTJWXTIfkPbROzbG0aj5hK3Bao+Xh63b1gCp+F6Mzjh/+tqvdzLAVmG3IfvibrNlppxstLzvs5De83BYXrfArxS7WddnLmcWlGptaxQJznoq5+Qf5PhULdKVf8GCJ8ZHlWzh4hUOcoGFApiLDrmVAgSfrL81DsgMAAiTDeuoEAAA=";
const char* const kMpeg25Mismatch =
    "H4sICFj1HmsCA21pc21hdGNoLndhdgD7/9jjCAMMeOal5QMpfiBmZmBgaWAIJQRWEQL/CQGgXZY+jr6uxnqGBgaMGiBn6EUxMIgoqDA/UGJgUAC543A1Zw3DwID/jz0YJC1zOFTSOQVWW9eefze5K7Vd27KHZ2ukVYhqyjSVBcwCFqYNX1QVZsp4WDJ3eqc0O2895HQpSTLnoeDsY3wz1MMKBW8f45msWPNI9a1EaFJpTsi7DjGBqBMaMx2FGl/OVHnJdEjeQ+vUHEur5hO2Aqc1Wh6+blcPqOJ3MTrj+OFvu9rNDFuB2Ybsh7/Jmp12utHyssNOfsPLbXHRCr9S7GJdl92szGl+ObO4VGNTq1hgzlOxQNcpb0Akvkh5hUMcZyggKVBk2LUMKPBk/aV5DAidAKyOtbxHAgAA";
using qtest::TempDir;
namespace fs = std::filesystem;

class HeaderLengths : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string ff = "ffmpeg -nostdin -loglevel error -y -i {d}/src.wav ";
        set_ = qtest::shared_tool_fixtures("header", {
            "sox -D -n -r 44100 -c 2 -b 16 {d}/src.wav synth 0.3 sine 440 vol 0.5",
            "sox -D -n -r 44100 -c 2 -b 16 {d}/loop.wav synth 9 sine 220 vol 0.5",
            "sox -D -n -r 48000 -c 1 -b 24 {d}/w24.wav synth 0.25 sine 300 vol 0.5",
            "sox -D {d}/src.wav -e floating-point -b 32 {d}/w32f.wav",
            "sox -D {d}/src.wav -b 8 {d}/w8.wav",
            "sox -D {d}/src.wav -e ima-adpcm {d}/adpcm.wav",
            "sox -D -n -r 44100 -c 6 -b 16 {d}/six.wav synth 0.2 sine 440",
            ff + "-rf64 always {d}/rf64.wav",
            "sox -D {d}/src.wav {d}/a16.aiff",
            "sox -D {d}/w24.wav {d}/a24.aif",
            "sox -D {d}/src.wav -b 8 {d}/a8.aiff",
            "sox -D -n -r 22050 -c 12 -b 16 {d}/a12ch.aiff synth 0.1 sine 440",
            "sox -D -n -r 44100 -c 1 -b 24 {d}/aodd.aiff synth 3s sine 440",
            "sox -D {d}/src.wav -t aifc {d}/c16.aifc",
            "sox -D {d}/src.wav -e floating-point -b 32 -t aifc {d}/cf32.aifc",
            ff + "-c:a pcm_s16le -f aiff {d}/sowt.aif",
            ff + "-c:a pcm_s24be -f aiff {d}/ff24.aif",
            "sox -D -n -r 44100 -c 2 -b 16 {d}/zero.aiff trim 0 0",
            "flac -s -f -o {d}/f16.flac {d}/src.wav",
            "flac -s -f -o {d}/f24.flac {d}/w24.wav",
            "flac -s -f -o {d}/f8.flac {d}/w8.wav",
            "flac -s -f --padding=100000 -T TITLE=x -o {d}/fpad.flac {d}/src.wav",
            "flac -s -f --no-padding --no-seektable -o {d}/fbare.flac {d}/src.wav",
            "sox -D {d}/src.wav -t raw - | flac -s --force-raw-format --endian=little --sign=signed"
            " --channels=2 --bps=16 --sample-rate=44100 -c - > {d}/fnolen.flac",
            "lame --quiet {d}/src.wav {d}/cbr.mp3",
            "lame --quiet -t {d}/src.wav {d}/cbr_plain.mp3",
            "lame --quiet -V 2 {d}/loop.wav {d}/vbr.mp3",
            "lame --quiet -V 2 -t {d}/loop.wav {d}/vbr_plain.mp3",
            "lame --quiet -p {d}/src.wav {d}/crc.mp3",
            "lame --quiet --add-id3v2 --tt Title --ta Artist {d}/src.wav {d}/id3.mp3",
            "(printf '\\377\\330\\377\\340'; head -c 90000 /dev/urandom) > {d}/art.jpg && lame --quiet --ti {d}/art.jpg {d}/src.wav {d}/bigid3.mp3",
            "lame --quiet --resample 22.05 -m m {d}/src.wav {d}/m22.mp3",
            "lame --quiet --resample 8 -b 8 -m m {d}/src.wav {d}/m8.mp3",
            ff + "{d}/ffmpeg.mp3",
            ff + "-ar 22050 -ac 1 {d}/ff22.mp3",  // MPEG-2 after an ID3v2 tag
            ff + "-ar 8000 -ac 1 {d}/ff8.mp3",    // MPEG-2.5
            ff + "-c:a mp2 -f mp2 {d}/layer2.mp2",
            ff + "{d}/tone.ogg",
            ff + "-f caf {d}/tone.caf",
            ff + "-f w64 {d}/tone.w64",
            // A tags block of no bytes right after STREAMINFO (which ends at
            // byte 42): an empty read from the head.
            "{ head -c 42 {d}/fbare.flac; printf '\\004\\000\\000\\000'; tail -c +43 {d}/fbare.flac; }"
            " > {d}/fempty.flac",
            std::string("echo ") + kMpeg25Mm2 + " | base64 -d | gunzip > {d}/mm2.wav && cp {d}/mm2.wav {d}/mm2.mp3",
            std::string("echo ") + kMpeg25Mismatch +
                " | base64 -d | gunzip > {d}/mismatch.wav && cp {d}/mismatch.wav {d}/mismatch.mp3",
            "sox -D -n -r 44100 -c 1 -b 16 {d}/blip.wav synth 0.001 sine 440 && lame --quiet {d}/blip.wav {d}/blip.mp3",
        });
    }
    void SetUp() override { ASSERT_TRUE(set_.failed.empty()) << "fixture tools failed:" << set_.failed; }
    static fs::path at(const std::string& name) { return set_.dir / name; }

    // Both ways of measuring, under a ".wav" name and another one (a ".wav"
    // name trusts a WAV header first; no other name counts).
    static void expect_same(const TempDir& t, const std::string& label, const std::string& bytes) {
        for (const char* ext : {".wav", ".aif"}) {
            const fs::path p = t / (label + ext);
            qtest::write_text(p, bytes);
            EXPECT_EQ(audio_duration_ms(p), audio_duration_ms_by_decoders(p)) << label << ext;
        }
    }

    static qtest::ToolFixtureSet set_;
};
qtest::ToolFixtureSet HeaderLengths::set_;

const char* const kFormats[] = {
    "src.wav",   "loop.wav",  "w24.wav",    "w32f.wav",   "w8.wav",      "adpcm.wav",  "six.wav",
    "rf64.wav",  "a16.aiff",  "a24.aif",    "a8.aiff",    "a12ch.aiff",  "aodd.aiff",  "c16.aifc",
    "cf32.aifc", "sowt.aif",  "ff24.aif",   "zero.aiff",  "f16.flac",    "f24.flac",   "f8.flac",
    "fpad.flac", "fbare.flac", "fnolen.flac", "cbr.mp3",  "cbr_plain.mp3", "vbr.mp3", "vbr_plain.mp3",
    "crc.mp3",   "id3.mp3",   "bigid3.mp3", "m22.mp3",    "m8.mp3",      "ffmpeg.mp3", "ff22.mp3", "ff8.mp3", "layer2.mp2",
    "tone.ogg",  "tone.caf",  "tone.w64",  "fempty.flac", "mm2.wav",  "mm2.mp3",  "mismatch.wav", "mismatch.mp3",
    "blip.mp3",
};

std::optional<std::uint64_t> from_head(const fs::path& p, bool wav_name) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END));
    auto ms = header_duration_ms(fd, size, wav_name);
    ::close(fd);
    return ms;
}

TEST_F(HeaderLengths, EveryFormatAsTheDecodersMeasureIt) {
    for (const char* name : kFormats) {
        EXPECT_EQ(audio_duration_ms(at(name)), audio_duration_ms_by_decoders(at(name))) << name;
    }
    // Spot values, so that both ways cannot drift together.
    EXPECT_EQ(audio_duration_ms(at("src.wav")), std::optional<std::uint64_t>(300));
    EXPECT_EQ(audio_duration_ms(at("a16.aiff")), std::optional<std::uint64_t>(300));
    EXPECT_EQ(audio_duration_ms(at("f24.flac")), std::optional<std::uint64_t>(250));
    EXPECT_EQ(audio_duration_ms(at("tone.ogg")), std::nullopt);
    EXPECT_EQ(audio_duration_ms(at("rf64.wav")), std::nullopt);
}

// The common files are measured from their heads alone; the others are
// left to the decoders.
TEST_F(HeaderLengths, CommonFilesNeedOnlyTheirHead) {
    for (const char* name : {"src.wav", "loop.wav", "w24.wav", "w32f.wav", "w8.wav", "six.wav", "a16.aiff",
                             "a24.aif", "a8.aiff", "a12ch.aiff", "aodd.aiff", "c16.aifc", "cf32.aifc", "sowt.aif",
                             "ff24.aif", "f16.flac", "f24.flac", "f8.flac", "fpad.flac", "fbare.flac", "cbr.mp3",
                             "vbr.mp3", "crc.mp3", "id3.mp3", "bigid3.mp3", "ffmpeg.mp3", "ff22.mp3", "ff8.mp3",
                             "blip.mp3"}) {
        const fs::path p = at(name);
        auto ms = from_head(p, p.extension() == ".wav");
        EXPECT_TRUE(ms) << name;
        EXPECT_EQ(ms, audio_duration_ms_by_decoders(p)) << name;
    }
    for (const char* name : {"adpcm.wav", "rf64.wav", "zero.aiff", "fnolen.flac", "fempty.flac", "cbr_plain.mp3",
                             "vbr_plain.mp3", "m22.mp3", "m8.mp3", "layer2.mp2", "tone.ogg", "tone.caf", "tone.w64",
                             "mm2.wav", "mm2.mp3", "mismatch.wav", "mismatch.mp3"}) {
        EXPECT_EQ(from_head(at(name), std::string(name).ends_with(".wav")), std::nullopt) << name;
    }
}

// Every cut of every format's head, and cuts further in.
TEST_F(HeaderLengths, CutFiles) {
    TempDir t;
    for (const char* name : kFormats) {
        const std::string bytes = qtest::read_text(at(name));
        std::vector<std::size_t> cuts = {0, 1, 3, 4, 8, 11, 12, 20, 36, 44, 54, 100, 200, 417, 419, 1000, 4096};
        cuts.push_back(bytes.size() / 2);
        cuts.push_back(bytes.size() - 1);
        for (std::size_t cut : cuts) {
            if (cut >= bytes.size()) continue;
            expect_same(t, std::string(name) + "-cut" + std::to_string(cut), bytes.substr(0, cut));
        }
        // One byte too many after the end.
        expect_same(t, std::string(name) + "-long", bytes + '\0');
    }
}

// Each byte of the head changed in turn: sizes, rates, counts, tags and
// frame headers that lie.
TEST_F(HeaderLengths, DamagedHeads) {
    TempDir t;
    for (const char* name : {"src.wav", "w24.wav", "a16.aiff", "c16.aifc", "sowt.aif", "f16.flac", "fpad.flac",
                             "cbr.mp3", "vbr.mp3", "id3.mp3", "ff22.mp3"}) {
        const std::string bytes = qtest::read_text(at(name));
        const bool mpeg = fs::path(name).extension() == ".mp3";
        std::vector<std::size_t> spots;
        for (std::size_t i = 0; i < 128; ++i) spots.push_back(i);
        if (mpeg) {
            // The first frame after a tag and the start of the second frame.
            std::size_t first = 0;
            if (bytes.rfind("ID3", 0) == 0) {
                auto b = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(bytes[i])); };
                first = 10 + ((b(6) << 21) | (b(7) << 14) | (b(8) << 7) | b(9));
            }
            for (std::size_t i = first; i < first + 48; ++i) spots.push_back(i);
            for (std::size_t i = first + 400; i < first + 440; ++i) spots.push_back(i);
        }
        for (std::size_t i : spots) {
            if (i >= bytes.size()) continue;
            for (unsigned char flip : {0xFFu, 0x01u}) {
                std::string b = bytes;
                b[i] = static_cast<char>(static_cast<unsigned char>(b[i]) ^ flip);
                expect_same(t, std::string(name) + "-x" + std::to_string(i) + "-" + std::to_string(flip), b);
            }
        }
    }
}

// Where the first MPEG frames may lead the decoder elsewhere, or the stated
// count cannot be what the file holds, the decoders measure it; both names.
TEST_F(HeaderLengths, MpegFilesTheDecoderMayEnterElsewhere) {
    // Where each frame of a file starts, walking its headers.
    auto frame_starts = [](const std::string& b) {
        std::vector<std::size_t> at;
        for (std::size_t pos = 0; pos + 4 <= b.size();) {
            auto h = parse_mpeg_frame_header(reinterpret_cast<const std::uint8_t*>(b.data() + pos));
            if (!h) break;
            at.push_back(pos);
            pos += h->frame_bytes;
        }
        return at;
    };
    const std::string cbr = qtest::read_text(at("cbr.mp3"));
    const std::vector<std::size_t> frames = frame_starts(cbr);
    ASSERT_GT(frames.size(), 5u);
    std::string many = cbr;  // the Info count times 1,000
    const std::size_t count_at = many.find("Info") + 8;
    ASSERT_NE(count_at, std::string::npos + 8);
    const std::uint32_t count =
        (static_cast<std::uint32_t>(static_cast<unsigned char>(many[count_at])) << 24) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(many[count_at + 1])) << 16) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(many[count_at + 2])) << 8) |
        static_cast<unsigned char>(many[count_at + 3]);
    for (int i = 0; i < 4; ++i) many[count_at + i] = static_cast<char>(((count * 1000) >> (24 - 8 * i)) & 0xFF);
    std::string broken = cbr;  // the third frame after the Info frame lost its sync
    broken[frames[3]] = '\0';

    struct Row {
        const char* label;
        std::string bytes;
        bool from_head;
    };
    const Row rows[] = {
        {"mm2", qtest::read_text(at("mm2.mp3")), false},
        {"mismatch", qtest::read_text(at("mismatch.mp3")), false},
        {"count beyond the file", many, false},
        {"chain broken", broken, false},
        {"cbr", cbr, true},
        {"two frames after the Info frame", qtest::read_text(at("blip.mp3")), true},
    };
    TempDir t;
    for (const Row& row : rows) {
        for (const char* ext : {".wav", ".mp3"}) {
            const fs::path p = t / (std::string("f") + ext);
            qtest::write_text(p, row.bytes);
            EXPECT_EQ(from_head(p, std::string(ext) == ".wav").has_value(), row.from_head) << row.label << ext;
            EXPECT_EQ(audio_duration_ms(p), audio_duration_ms_by_decoders(p)) << row.label << ext;
        }
    }
    // The decoders find no stream in it: no length at all.
    EXPECT_EQ(audio_duration_ms(at("mismatch.mp3")), std::nullopt);
    EXPECT_EQ(audio_duration_ms(at("mismatch.wav")), std::nullopt);
}

// A tags block of no bytes asks the reader for nothing, with no buffer to
// put it in (the sanitizers' builds stop on a copy to a null buffer). The
// decoders read through such a block; the head leaves it to them.
TEST_F(HeaderLengths, EmptyTagsBlock) {
    const fs::path p = at("fempty.flac");
    const std::string b = qtest::read_text(p);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(b.data());
    EXPECT_EQ(from_head(p, false), std::nullopt);
    EXPECT_EQ(header_duration_ms(memory_reader(bytes, b.size()), b.size(), false), std::nullopt);
    EXPECT_EQ(audio_duration_ms(p), std::optional<std::uint64_t>(300));
}

TEST(HeaderLengthsZero, EmptyAndZeroLengthData) {
    TempDir t;
    const auto empty = qtest::write_wav(t / "empty.wav", {1, 2, 44100, 16}, "");
    EXPECT_EQ(audio_duration_ms(empty), std::optional<std::uint64_t>(0));
    EXPECT_EQ(audio_duration_ms_by_decoders(empty), std::optional<std::uint64_t>(0));
    qtest::write_text(t / "nothing.wav", "");
    EXPECT_EQ(audio_duration_ms(t / "nothing.wav"), std::nullopt);
    EXPECT_EQ(audio_duration_ms_by_decoders(t / "nothing.wav"), std::nullopt);
    // Stated longer than present: ".wav" trusts the statement, other names
    // the decoders.
    const auto liar = qtest::write_wav(t / "liar.wav", {1, 2, 44100, 16, 176400 * 10}, qtest::ramp16(10, 2));
    EXPECT_EQ(audio_duration_ms(liar), std::optional<std::uint64_t>(10000));
    fs::copy_file(liar, t / "liar.aif");
    EXPECT_EQ(audio_duration_ms(t / "liar.aif"), audio_duration_ms_by_decoders(t / "liar.aif"));
}

// A WAV header reached past the first read (a large chunk before the data).
TEST(HeaderLengthsZero, HeaderBeyondTheFirstRead) {
    TempDir t;
    const std::string plain = qtest::wav_bytes({1, 2, 44100, 16}, qtest::ramp16(4410, 2));
    // RIFF, WAVE, then a 100,000-byte "junk" chunk before "fmt ".
    std::string b = plain.substr(0, 12);
    b += "junk";
    qtest::put_le(b, 100000, 4);
    b += std::string(100000, '\0');
    b += plain.substr(12);
    const auto p = t / "junk.wav";
    qtest::write_text(p, b);
    EXPECT_EQ(audio_duration_ms(p), std::optional<std::uint64_t>(100));
    EXPECT_EQ(from_head(p, true), std::optional<std::uint64_t>(100));
}

}  // namespace
