// Decoding that depends on nothing but the file: not on the current folder,
// not writing to the terminal, and refusing a WAV copy from the stated length
// before decoding.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "audio/decode.h"
#include "fixtures.h"
#include "support/bytes_read.h"

namespace {

using namespace quillet::audio;
using qtest::bytes_read;
using qtest::TempDir;
namespace fs = std::filesystem;

class ContentFixtures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        set_ = qtest::shared_tool_fixtures("decode_content", {
            "sox -D -n -r 44100 -c 2 -b 16 {d}/tone.wav synth 1 sine 440 vol 0.5",
            // No ID3v2 tag: the stream starts with a frame header.
            "lame --quiet -t {d}/tone.wav {d}/plain.mp3",
            "lame --quiet {d}/tone.wav {d}/xing.mp3",
            "lame --quiet --add-id3v2 --tt Tone {d}/tone.wav {d}/tagged.mp3",
            "sox -D {d}/tone.wav {d}/tone.aiff",
            "flac -s -f -o {d}/tone.flac {d}/tone.wav",
        });
    }
    void SetUp() override { ASSERT_TRUE(set_.failed.empty()) << "fixture tools failed:" << set_.failed; }
    static fs::path at(const std::string& name) { return set_.dir / name; }
    static qtest::ToolFixtureSet set_;
};
qtest::ToolFixtureSet ContentFixtures::set_;

// Runs `work` with the process's current folder set to `dir`.
template <class F>
void in_folder(const fs::path& dir, F&& work) {
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    work();
    fs::current_path(before);
}

// Everything `work` writes to the standard error stream.
template <class F>
std::string stderr_of(F&& work) {
    std::fflush(stderr);
    TempDir t;
    const fs::path log = t / "stderr.txt";
    const int saved = ::dup(2);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
    work();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    return qtest::read_text(log);
}

// A folder that macOS's metadata files could have left behind: an entry
// named "._" and a folder ".AppleDouble".
TEST_F(ContentFixtures, DecodingDoesNotDependOnTheCurrentFolder) {
    TempDir mac;
    qtest::write_text(mac / "._", std::string(4096, '\x07'));
    fs::create_directories(mac / ".AppleDouble");
    qtest::write_text(mac / ".AppleDouble" / ".Parent", std::string(512, '\x01'));

    for (const char* name : {"plain.mp3", "xing.mp3", "tagged.mp3", "tone.wav", "tone.aiff", "tone.flac"}) {
        auto clean = decode_to_stereo(at(name));
        ASSERT_TRUE(clean) << name << ": " << clean.error();
        const auto length = audio_duration_ms(at(name));
        in_folder(mac.path, [&] {
            auto there = decode_to_stereo(at(name));
            ASSERT_TRUE(there) << name << ": " << there.error();
            EXPECT_EQ(there->samples, clean->samples) << name;
            EXPECT_EQ(there->sample_rate, clean->sample_rate) << name;
            EXPECT_EQ(audio_duration_ms(at(name)), length) << name;
        });
    }
}

// A Xing header whose stated stream size is far off the file's makes the
// MPEG decoder warn; the program writes nothing to the terminal.
TEST_F(ContentFixtures, MpegDecodingWritesNothingToTheTerminal) {
    TempDir t;
    for (const char* name : {"xing.mp3", "tagged.mp3"}) {
        const fs::path padded = t / name;
        qtest::write_text(padded, qtest::read_text(at(name)) + std::string(20000, '\0'));
        const std::string said = stderr_of([&] {
            auto r = decode_to_stereo(padded);
            EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
            (void)audio_duration_ms(padded);
        });
        EXPECT_EQ(said, "") << name;
    }
}

// An AIFF whose header states 1.1 G frames (a sparse file of that length):
// a WAV copy could hold at most about 1.07 G stereo frames.
TEST(DecodeForWav, RefusesFromTheStatedLengthBeforeDecoding) {
    TempDir t;
    const fs::path aiff = t / "long.aif";
    const std::uint64_t frames = 1'100'000'000;
    auto be = [](std::string& out, std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    std::string comm;
    be(comm, 1, 2);       // channels
    be(comm, frames, 4);  // sample frames
    be(comm, 8, 2);       // bits
    comm += std::string("\x40\x0E\xAC\x44\0\0\0\0\0\0", 10);  // 44100 Hz
    std::string head = "FORM";
    be(head, 4 + 8 + comm.size() + 8 + 8 + frames, 4);
    head += "AIFFCOMM";
    be(head, comm.size(), 4);
    head += comm;
    head += "SSND";
    be(head, 8 + frames, 4);
    be(head, 0, 8);  // offset, block size
    qtest::write_text(aiff, head);
    ASSERT_EQ(::truncate(aiff.c_str(), static_cast<off_t>(head.size() + frames)), 0);

    const std::string expected =
        "Could not create WAV: the audio is too long for a WAV file (4400000000 bytes of samples, at most "
        "4294967259)";
    EXPECT_EQ(too_long_for_wav_text(4'400'000'000), expected);
    const std::uint64_t read_before = bytes_read();
    auto r = decode_to_stereo_for_wav(aiff);
    const std::uint64_t read = bytes_read() - read_before;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), expected);
    // Nothing was decoded: a decode reads the 1.1 GB of samples.
    EXPECT_LT(read, 1u << 20);

    // Through the preview command, with the same text.
    auto c = qtest::invoke(t / "config", "prepare_audio_preview", "{\"path\":\"" + aiff.string() + "\"}");
    EXPECT_EQ(qtest::last_line(c.out), "err \"" + expected + "\"") << c.out;
}

TEST_F(ContentFixtures, DecodeForWavKeepsWhatFits) {
    auto plain = decode_to_stereo(at("tone.aiff"));
    auto for_wav = decode_to_stereo_for_wav(at("tone.aiff"));
    ASSERT_TRUE(plain);
    ASSERT_TRUE(for_wav);
    EXPECT_EQ(for_wav->samples, plain->samples);
    EXPECT_EQ(for_wav->sample_rate, plain->sample_rate);
}

}  // namespace
