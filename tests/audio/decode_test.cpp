/*
 * Tests for the audio decoder: decode_to_stereo turns WAV, AIFF, FLAC and MPEG files into
 * interleaved stereo floats at the file's own rate, down-mixing wider files; audio_duration_ms
 * measures length from headers, frame walks or decodes; open_audio_track and decode_stereo_chunks
 * read the same frames piece by piece; and write_stereo_wav writes 16-bit stereo back. Small WAV
 * files are built per test in a TempDir from byte helpers, while files that need sox, flac, lame
 * or ffmpeg are made once for the ToolFixtures suite and reached through at(). Error texts are
 * compared whole or by prefix, so a change to a decoder message must be matched here.
 */
#include "audio/decode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <limits>
#include <memory>
#include <set>
#include <thread>

#include "audio/mpeg_info.h"
#include "audio/wav.h"
#include "fixtures.h"

namespace {

using namespace quillet::audio;
using qtest::TempDir;
using qtest::tool;
using qtest::WavSpec;
namespace fs = std::filesystem;

// Records a failed expectation instead of stopping the test and returns an empty vector then, so
// the caller's size assertion reports the failure; every successful decode must come out as two
// channels.
std::vector<float> decode_ok(const fs::path& p) {
    auto r = decode_to_stereo(p);
    EXPECT_TRUE(r) << p << ": " << (r ? "" : r.error());
    if (!r) return {};
    EXPECT_EQ(r->channels, 2);
    return r->samples;
}

// Fixtures made by external tools, shared by the tests below (and by every
// test process of the build, see shared_tool_fixtures).
class ToolFixtures : public ::testing::Test {
protected:
    // Runs once per suite, before its first test; the commands make a one-second 440 Hz tone and
    // re-encode it into each container the tests read.
    static void SetUpTestSuite() {
        // Shared ffmpeg prefix: -nostdin keeps ffmpeg off the terminal's input, -y overwrites an
        // earlier output, and every ffmpeg fixture starts from the same tone.wav.
        const std::string ff = "ffmpeg -nostdin -loglevel error -y -i {d}/tone.wav ";
        set_ = qtest::shared_tool_fixtures("decode", {
            // One second of a 440 Hz tone, 16-bit stereo at 44100 Hz.
            "sox -D -n -r 44100 -c 2 -b 16 {d}/tone.wav synth 1 sine 440 vol 0.5",
            "sox -D -n -r 48000 -c 1 -b 24 {d}/tone24.wav synth 0.5 sine 300 vol 0.5",
            "sox -D {d}/tone.wav {d}/tone.aiff",
            "flac -s -f -o {d}/tone.flac {d}/tone.wav",
            "flac -s -f -o {d}/tone24.flac {d}/tone24.wav",
            // A FLAC stream whose header does not record its length.
            "sox -D {d}/tone.wav -t raw - | flac -s --force-raw-format --endian=little --sign=signed"
            " --channels=2 --bps=16 --sample-rate=44100 -c - > {d}/nolength.flac",
            "lame --quiet {d}/tone.wav {d}/xing.mp3",
            "lame --quiet -t {d}/tone.wav {d}/plain.mp3",
            ff + "{d}/ffmpeg.mp3",
            ff + "-ar 22050 -ac 1 {d}/mono22k.mp3",
            ff + "-c:a mp2 -f mp2 {d}/layer2.mp2",  // MPEG-1 Layer II
            ff + "{d}/tone.ogg",
            ff + "-f caf {d}/tone.caf",
            ff + "-f au {d}/tone.au",
            ff + "-f w64 {d}/tone.w64",
            "sox -D {d}/tone.wav -e ima-adpcm {d}/adpcm.wav",
            // Standard MIDI file header with one empty track.
            "printf 'MThd\\000\\000\\000\\006\\000\\000\\000\\001\\000\\140"
            "MTrk\\000\\000\\000\\004\\000\\377\\057\\000' > {d}/groove.mid",
        });
    }
    // Fails each test of the suite, naming the failed commands, when any tool could not make its
    // file, rather than letting tests fail later on a missing fixture.
    void SetUp() override { ASSERT_TRUE(set_.failed.empty()) << "fixture tools failed:" << set_.failed; }
    static fs::path at(const std::string& name) { return set_.dir / name; }

    // Static so the one set made in SetUpTestSuite serves every test of the suite; it needs the
    // definition below the class.
    static qtest::ToolFixtureSet set_;
};
qtest::ToolFixtureSet ToolFixtures::set_;

// ------------------------------------------------------------ sample values

TEST(Decode, IntegerAndFloatWavScaling) {
    TempDir t;
    struct Case {
        const char* name;
        WavSpec spec;
        std::string data;
        // Expected samples of the left side; the loop checks the right side against the same
        // values, which holds for the mono cases because a single channel goes to both sides.
        std::vector<float> left;  // mono files: both sides carry this
    };
    // Used below to check that the float path's clamp lets NaN through rather than turning it into
    // a bound.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Integers are divided by 2 to the power bits minus one, so full positive scale falls just
    // short of 1: for 8-bit unsigned, 0x80 gives 0, 0xFF gives 127/128 = 0.9921875 and 0x40 gives
    // (64 - 128)/128 = -0.5. Float samples are clamped to [-1, 1], so 1.5 becomes 1 and -2 becomes
    // -1. Format 3 is IEEE float and 0xFFFE is the extensible header.
    std::vector<Case> cases = {
        {"u8.wav", {1, 1, 8000, 8}, std::string("\x00\x80\xFF\x40", 4), {-1.0f, 0.0f, 0.9921875f, -0.5f}},
        {"s16.wav", {1, 1, 44100, 16}, qtest::pcm16({-32768, 0, 16384, 32767}), {-1.0f, 0.0f, 0.5f, 32767.0f / 32768}},
        {"s24.wav", {1, 1, 44100, 24}, qtest::pcm24({-8388608, 4194304, 1, 8388607}),
         {-1.0f, 0.5f, 1.0f / 8388608, 8388607.0f / 8388608}},
        {"s32.wav", {1, 1, 44100, 32}, qtest::pcm32({-2147483648LL, 1073741824, 0}), {-1.0f, 0.5f, 0.0f}},
        {"f32.wav", {3, 1, 44100, 32}, qtest::f32({0.25f, 1.5f, -2.0f, -0.75f}), {0.25f, 1.0f, -1.0f, -0.75f}},
        {"f64.wav", {3, 1, 44100, 64}, qtest::f64({0.125, -3.0}), {0.125f, -1.0f}},
        {"ext.wav", {0xFFFE, 1, 44100, 16}, qtest::pcm16({16384, -16384}), {0.5f, -0.5f}},
    };
    for (const auto& c : cases) {
        auto v = decode_ok(qtest::write_wav(t / c.name, c.spec, c.data));
        // Output is interleaved stereo, so each frame of a case gives two floats.
        ASSERT_EQ(v.size(), c.left.size() * 2) << c.name;
        for (std::size_t i = 0; i < c.left.size(); ++i) {
            EXPECT_EQ(v[2 * i], c.left[i]) << c.name << " frame " << i;
            EXPECT_EQ(v[2 * i + 1], c.left[i]) << c.name << " frame " << i;
        }
    }
    // A NaN in a float file passes through unchanged.
    auto v = decode_ok(qtest::write_wav(t / "nan.wav", {3, 2, 44100, 32}, qtest::f32({nan, 0.5f})));
    // NaN and 0.5 form one stereo frame, so NaN is the left value and 0.5 the right.
    ASSERT_EQ(v.size(), 2u);
    EXPECT_TRUE(std::isnan(v[0]));
    EXPECT_EQ(v[1], 0.5f);
}

TEST(Decode, RateIsTheFilesRate) {
    TempDir t;
    // Two 16-bit stereo frames at 22050 Hz come back as four floats with the rate unchanged, with
    // no resampling to a fixed rate.
    auto r = decode_to_stereo(qtest::write_wav(t / "r.wav", {1, 2, 22050, 16}, qtest::pcm16({1, 2, 3, 4})));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sample_rate, 22050u);
    EXPECT_EQ(r->samples.size(), 4u);
}

// The divisor is the channel count over two: 1.5 for three channels, 3 for six, 4 for eight. For
// three channels that gives left (0.3 + 0.9) / 1.5 = 0.8 and right (-0.6 + 0.9) / 1.5 = 0.2.
TEST(Decode, DownMixFormulas) {
    TempDir t;
    // Three channels: left = (c0 + c2) / 1.5, right = (c1 + c2) / 1.5.
    auto three = decode_ok(qtest::write_wav(t / "3.wav", {3, 3, 44100, 32}, qtest::f32({0.3f, -0.6f, 0.9f})));
    ASSERT_EQ(three.size(), 2u);
    EXPECT_EQ(three[0], (0.3f + 0.9f) / 1.5f);
    EXPECT_EQ(three[1], (-0.6f + 0.9f) / 1.5f);

    // Six channels (FL FR C LFE RL RR): every channel after the first two
    // goes into both sides, divided by 3, then clamped.
    const std::vector<float> f1 = {0.5f, -0.25f, 0.125f, 0.0625f, 0.25f, -0.5f};
    const std::vector<float> f2 = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, -1.0f};  // left sum 4/3 -> clamped
    std::vector<float> data = f1;
    data.insert(data.end(), f2.begin(), f2.end());
    auto six = decode_ok(qtest::write_wav(t / "6.wav", {3, 6, 48000, 32}, qtest::f32(data)));
    ASSERT_EQ(six.size(), 4u);
    // The sums are written out in channel order so the float result matches bit for bit a sum
    // taken one channel at a time; another grouping could round differently and break EXPECT_EQ.
    EXPECT_EQ(six[0], (((((0.5f + 0.125f) + 0.0625f) + 0.25f) + -0.5f)) / 3.0f);
    EXPECT_EQ(six[1], (((((-0.25f + 0.125f) + 0.0625f) + 0.25f) + -0.5f)) / 3.0f);
    EXPECT_EQ(six[2], 1.0f);
    EXPECT_EQ(six[3], 1.0f);

    // Eight integer channels: d = 4.
    std::vector<int> eight = {8192, 0, 8192, 8192, 8192, 8192, 8192, 8192};
    auto v8 = decode_ok(qtest::write_wav(t / "8.wav", {1, 8, 44100, 16}, qtest::pcm16(eight)));
    ASSERT_EQ(v8.size(), 2u);
    // 8192 / 32768 = 0.25 per channel; left adds the first channel and channels 2 to 7, seven
    // values, giving 1.75 / 4 = 0.4375, while right adds the zero second channel and the same six,
    // giving 1.5 / 4 = 0.375.
    EXPECT_EQ(v8[0], 7 * 0.25f / 4.0f);
    EXPECT_EQ(v8[1], 6 * 0.25f / 4.0f);
}

TEST(Decode, LongMultichannelFileIsMixedInChunks) {
    TempDir t;
    // An odd frame count, so the last piece of the decode is shorter than the others.
    const std::size_t frames = 100'003;  // several chunks and a ragged end
    auto v = decode_ok(qtest::write_wav(t / "long6.wav", {1, 6, 44100, 16}, qtest::ramp16(frames, 6)));
    ASSERT_EQ(v.size(), frames * 2);
    // Checks the first frame, frame 65535 and the last frame instead of all 100003.
    for (std::size_t i : {std::size_t{0}, std::size_t{65535}, frames - 1}) {
        float c[6];
        // Recomputes the value ramp16 wrote for frame i and channel k; for frame 65535 and channel
        // 2 that is (458745 + 2000) % 20000 = 745, read back as 745 / 32768.
        for (int k = 0; k < 6; ++k) c[k] = static_cast<float>(static_cast<int>((i * 7 + k * 1000) % 20000)) / 32768.0f;
        EXPECT_EQ(v[2 * i], ((((c[0] + c[2]) + c[3]) + c[4]) + c[5]) / 3.0f) << i;
        EXPECT_EQ(v[2 * i + 1], ((((c[1] + c[2]) + c[3]) + c[4]) + c[5]) / 3.0f) << i;
    }
}

TEST_F(ToolFixtures, OtherContainersKeepTheSamples) {
    auto wav = decode_ok(at("tone.wav"));
    // One second of 16-bit stereo at 44100 Hz is 88200 floats; the lossless containers below must
    // give exactly the same values, including the FLAC whose header records no length.
    ASSERT_EQ(wav.size(), 88200u);
    EXPECT_EQ(decode_ok(at("tone.aiff")), wav);
    EXPECT_EQ(decode_ok(at("tone.flac")), wav);
    EXPECT_EQ(decode_ok(at("nolength.flac")), wav);
    auto w24 = decode_ok(at("tone24.wav"));
    // The 24-bit mono tone is half a second at 48000 Hz, 24000 frames, doubled to 48000 floats by
    // the mono-to-stereo copy.
    ASSERT_EQ(w24.size(), 48000u);
    EXPECT_EQ(decode_ok(at("tone24.flac")), w24);
    auto r = decode_to_stereo(at("tone24.flac"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sample_rate, 48000u);
}

TEST_F(ToolFixtures, Mp3Decodes) {
    for (const char* name : {"xing.mp3", "plain.mp3", "ffmpeg.mp3", "mono22k.mp3", "layer2.mp2"}) {
        auto r = decode_to_stereo(at(name));
        ASSERT_TRUE(r) << name << ": " << r.error();
        float peak = 0;
        // Lossy decodes differ from the source, so only the peak is bounded: the tone was made at
        // half volume, so a peak above 0.3 shows real audio and one above 1.0 would be out of
        // range.
        for (float s : r->samples) peak = std::max(peak, std::fabs(s));
        EXPECT_GT(peak, 0.3f) << name;
        EXPECT_LE(peak, 1.0f) << name;
    }
    auto mono = decode_to_stereo(at("mono22k.mp3"));
    ASSERT_TRUE(mono);
    EXPECT_EQ(mono->sample_rate, 22050u);
    // The mono MP3 must come out with identical left and right values in each frame.
    for (std::size_t i = 0; i < mono->samples.size(); i += 2) ASSERT_EQ(mono->samples[i], mono->samples[i + 1]);
}

TEST_F(ToolFixtures, UnsupportedFormatsFailAtTheOpen) {
    for (const char* name : {"tone.ogg", "groove.mid", "tone.caf", "tone.au", "tone.w64"}) {
        auto r = decode_to_stereo(at(name));
        ASSERT_FALSE(r) << name;
        // The decoder's error starts with this fixed prefix; rfind at position 0 checks only that
        // the text begins with it.
        EXPECT_EQ(r.error().rfind("Unsupported or corrupt audio: ", 0), 0u) << name << ": " << r.error();
        EXPECT_EQ(audio_duration_ms(at(name)), std::nullopt) << name;
    }
}

// Each thread keeps its last MPEG decoder for the next file: whatever was
// decoded before, on whichever thread, a file decodes and measures as on a
// fresh thread.
TEST_F(ToolFixtures, ReusedDecodersGiveWhatFreshOnesGive) {
    // Each reference decode and length runs on a thread of its own, so no decoder left by an
    // earlier file can affect it.
    const std::vector<std::string> names = {"mono22k.mp3", "xing.mp3", "layer2.mp2", "plain.mp3", "ffmpeg.mp3"};
    struct Fresh {
        DecodedAudio audio;
        std::optional<std::uint64_t> length;
    };
    std::vector<Fresh> fresh(names.size());
    for (std::size_t k = 0; k < names.size(); ++k) {
        std::thread([&, k] {
            auto r = decode_to_stereo(at(names[k]));
            ASSERT_TRUE(r) << names[k];
            fresh[k].audio = std::move(*r);
            // audio_duration_ms_by_decoders is compared separately from decode_to_stereo, since
            // the decoder kept per thread serves both.
            fresh[k].length = audio_duration_ms_by_decoders(at(names[k]));
        }).join();
        // Checked after the join: an ASSERT inside the lambda only returns from the lambda, not
        // from the test.
        ASSERT_TRUE(fresh[k].length) << names[k];
    }
    // On this one thread, forwards and backwards, a track left half read in
    // between.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t j = 0; j < names.size(); ++j) {
            // Pass 0 walks the list forwards and pass 1 backwards, so each file follows a
            // different predecessor in the two passes.
            const std::size_t k = pass == 0 ? j : names.size() - 1 - j;
            {
                // Opens the following file, reads 4096 floats (2048 frames) and drops the track at
                // the end of the block, leaving a partly read decoder on this thread just before
                // the measured decode.
                auto half = open_audio_track(at(names[(k + 1) % names.size()]));
                ASSERT_TRUE(half);
                std::vector<float> buf(4096);
                half->read_stereo(buf);
            }
            auto r = decode_to_stereo(at(names[k]));
            ASSERT_TRUE(r) << names[k];
            EXPECT_EQ(r->sample_rate, fresh[k].audio.sample_rate) << names[k];
            EXPECT_EQ(r->samples, fresh[k].audio.samples) << names[k];
            EXPECT_EQ(audio_duration_ms_by_decoders(at(names[k])), fresh[k].length) << names[k];
        }
    }
}

// Opens run side by side; a failed one still reports its own reason, not
// one that another thread's failed open left meanwhile.
TEST_F(ToolFixtures, FailedOpensSideBySideKeepTheirOwnReasons) {
    TempDir t;
    // Three handmade failures: 3000 bytes of one repeated byte, a WAV header cut off after 36
    // bytes so no data chunk follows, and an AIFF FORM that holds only its type.
    qtest::write_text(t / "noise.wav", std::string(3000, '\x5a'));
    qtest::write_text(t / "no data.wav", qtest::wav_bytes(WavSpec(), "").substr(0, 36));
    qtest::write_text(t / "form.aiff", std::string("FORM\0\0\0\x04AIFF", 12));
    const std::vector<fs::path> files = {t / "noise.wav", t / "no data.wav", t / "form.aiff", at("tone.ogg"),
                                         at("groove.mid"), at("tone.wav")};
    std::vector<std::string> expected;
    std::set<std::string> reasons;
    for (const auto& f : files) {
        auto r = decode_to_stereo(f);
        // The outcome of each file on its own, taken one after the other, is the reference for the
        // threaded run.
        expected.push_back(r ? "ok" : r.error());
        reasons.insert(expected.back());
    }
    // At least four different outcomes among six files, so a reason taken from another thread's
    // failure would show up as a mismatch.
    ASSERT_GE(reasons.size(), 4u);  // the files fail in different ways
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 8; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 60; ++i) {
                // Each of the 8 threads starts at a different file and makes 60 decodes, so
                // different files are open on different threads at the same moment.
                const std::size_t k = static_cast<std::size_t>(w + i) % files.size();
                auto r = decode_to_stereo(files[k]);
                if ((r ? std::string("ok") : r.error()) != expected[k]) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ------------------------------------------------------------- bad inputs

TEST(Decode, OpenErrors) {
    TempDir t;
    const fs::path missing = t / "missing.wav";
    auto r = decode_to_stereo(missing);
    ASSERT_FALSE(r);
    // The text is the path, the system's message and its errno: 2 for a missing file, 21 for a
    // directory.
    EXPECT_EQ(r.error(), "Could not open " + missing.string() + ": No such file or directory (os error 2)");

    fs::create_directories(t / "folder.wav");
    r = decode_to_stereo(t / "folder.wav");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not open " + (t / "folder.wav").string() + ": Is a directory (os error 21)");
}

// A named pipe with an audio name has no writer: opening it must neither
// block nor read forever.
TEST(Decode, NamedPipeDoesNotHang) {
    TempDir t;
    const fs::path pipe = t / "pipe.wav";
    // mkfifo makes a pipe with no writer; a blocking open or read on it would hang the test, so
    // getting an error back shows neither happened.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    auto r = decode_to_stereo(pipe);
    ASSERT_FALSE(r);
    // Error 29, Illegal seek, is what the decoder reports for the pipe.
    EXPECT_EQ(r.error(), "Could not open " + pipe.string() + ": Illegal seek (os error 29)");
    EXPECT_EQ(audio_duration_ms(pipe), std::nullopt);
    EXPECT_FALSE(read_wav_header_file(pipe));
    // Writing over a pipe fails the same way instead of waiting for a reader.
    DecodedAudio a;
    a.samples = {0.1f, 0.2f};
    auto w = write_stereo_wav(pipe, a, 1.0f);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().rfind("Could not create WAV: ", 0), 0u) << w.error();
}

TEST(Decode, TruncatedAndEmptyFiles) {
    TempDir t;
    // The header states 1000 frames; 500 are present.
    auto cut = qtest::write_wav(t / "cut.wav", {1, 2, 44100, 16, 4000}, qtest::ramp16(500, 2));
    auto v = decode_ok(cut);
    // 1000 floats are the 500 frames present; the decode stops at the file's end without padding
    // up to the stated 1000.
    EXPECT_EQ(v.size(), 1000u);
    // The length comes from the stated figure: 1000 frames at 44100 Hz is 22.7 ms, truncated to
    // 22.
    EXPECT_EQ(audio_duration_ms(cut), std::optional<std::uint64_t>(22));  // 1000 frames, as stated

    auto empty_data = qtest::write_wav(t / "empty.wav", {1, 2, 44100, 16}, "");
    auto r = decode_to_stereo(empty_data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No audio samples decoded.");
    // A header with no data measures as 0 ms but decodes to a failure, since a decode must yield
    // at least one sample.
    EXPECT_EQ(audio_duration_ms(empty_data), std::optional<std::uint64_t>(0));

    qtest::write_text(t / "zero.wav", "");
    r = decode_to_stereo(t / "zero.wav");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Unsupported or corrupt audio: ", 0), 0u) << r.error();
    EXPECT_EQ(audio_duration_ms(t / "zero.wav"), std::nullopt);

    // Noise with audio names.
    std::string noise;
    // Deterministic pseudo-noise, so runs are repeatable; the test asks only that decoding and
    // measuring return, with a non-empty reason when a decode fails.
    for (int i = 0; i < 5000; ++i) noise.push_back(static_cast<char>((i * 7919) % 251));
    for (const char* name : {"noise.wav", "noise.mp3", "noise.flac", "noise.aiff"}) {
        qtest::write_text(t / name, noise);
        auto n = decode_to_stereo(t / name);
        if (!n) {
            EXPECT_FALSE(n.error().empty());
        }
        (void)audio_duration_ms(t / name);
    }
}

TEST_F(ToolFixtures, CutMp3AndFlacGiveTheFramesBeforeTheCut) {
    TempDir t;
    for (const char* name : {"xing.mp3", "tone.flac"}) {
        std::string bytes = qtest::read_text(at(name));
        // Keeps the first two thirds of the bytes; the decode must succeed with some frames but
        // fewer than the full 88200 floats.
        qtest::write_text(t / name, bytes.substr(0, bytes.size() * 2 / 3));
        auto r = decode_to_stereo(t / name);
        ASSERT_TRUE(r) << name << ": " << r.error();
        EXPECT_GT(r->samples.size(), 8000u) << name;
        EXPECT_LT(r->samples.size(), 88200u) << name;
    }
}

// A FLAC file whose stream header is intact but whose every audio frame is
// unreadable opens, decodes nothing and fails.
TEST_F(ToolFixtures, FlacWithoutReadableFramesDecodesNothing) {
    std::string bytes = qtest::read_text(at("tone.flac"));
    ASSERT_EQ(bytes.substr(0, 4), "fLaC");
    std::size_t pos = 4;
    // Each metadata block starts with a byte whose high bit marks the last block, then a 24-bit
    // big-endian length; after the last block pos is at the first audio frame.
    for (bool last = false; !last;) {  // metadata blocks: flag and 24-bit length
        ASSERT_LT(pos + 4, bytes.size());
        const auto b = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(bytes[i])); };
        last = (b(pos) & 0x80) != 0;
        pos += 4 + ((b(pos + 1) << 16) | (b(pos + 2) << 8) | b(pos + 3));
    }
    ASSERT_LT(pos, bytes.size());
    // Every byte from the first audio frame onwards is overwritten, so the stream header stays
    // readable but no frame decodes.
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end(), '\x5A');
    TempDir t;
    qtest::write_text(t / "frames.flac", bytes);
    auto r = decode_to_stereo(t / "frames.flac");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No audio samples decoded.");
}

// ---------------------------------------------------------------- lengths

TEST(Duration, WavHeaderFigures) {
    TempDir t;
    struct Case {
        const char* name;
        WavSpec spec;
        std::size_t frames;
        std::uint64_t ms;
    };
    const Case cases[] = {
        {"st.wav", {1, 2, 44100, 16}, 88200, 2000},
        {"mono.wav", {1, 1, 44100, 16}, 88200, 2000},
        {"short.WAV", {1, 2, 44100, 16}, 1000, 22},
        {"ext.wav", {0xFFFE, 2, 48000, 16}, 48000, 1000},
    };
    for (const auto& c : cases) {
        // Length is frames times 1000 over the rate, truncated: 1000 frames at 44100 Hz give 22
        // ms, and 48000 frames at 48000 Hz give 1000 ms.
        auto p = qtest::write_wav(t / c.name, c.spec, qtest::ramp16(c.frames, c.spec.channels));
        EXPECT_EQ(audio_duration_ms(p), std::optional<std::uint64_t>(c.ms)) << c.name;
    }
    // The header's stated size counts even when the data is missing, and a
    // WAV misnamed ".aif" is measured through the general decoder instead.
    auto liar = qtest::write_wav(t / "liar.wav", {1, 2, 44100, 16, 176400 * 10}, qtest::ramp16(10, 2));
    EXPECT_EQ(audio_duration_ms(liar), std::optional<std::uint64_t>(10000));
    fs::copy_file(liar, t / "liar.aif");
    // The .aif copy is measured by decoding, which finds the 10 real frames: 10 / 44100 s
    // truncates to 0 ms.
    EXPECT_EQ(audio_duration_ms(t / "liar.aif"), std::optional<std::uint64_t>(0));
}

TEST_F(ToolFixtures, LengthsFromHeadersAndScans) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> ms;
    };
    const Case cases[] = {
        {"tone.wav", 1000},      {"tone.aiff", 1000},  {"tone.flac", 1000}, {"tone24.flac", 500},
        {"nolength.flac", 1000}, {"adpcm.wav", 1007},  {"xing.mp3", 1044},  {"ffmpeg.mp3", 1044},
        {"plain.mp3", 1044},     {"tone.ogg", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(audio_duration_ms(at(c.name)), c.ms) << c.name;
}

TEST_F(ToolFixtures, Mp3LengthMatchesTheDecodedFrames) {
    for (const char* name : {"xing.mp3", "plain.mp3", "ffmpeg.mp3", "mono22k.mp3", "layer2.mp2"}) {
        auto decoded = decode_to_stereo(at(name));
        ASSERT_TRUE(decoded);
        const std::uint64_t frames = decoded->samples.size() / 2;
        // Whole frames: 1152 samples each (576 for MPEG-2 Layer III).
        EXPECT_EQ(frames % (std::string(name) == "mono22k.mp3" ? 576 : 1152), 0u) << name;
        EXPECT_EQ(audio_duration_ms(at(name)), frames * 1000 / decoded->sample_rate) << name;
        auto track = open_audio_track(at(name));
        ASSERT_TRUE(track);
        auto stated = track->stated_frames();
        if (std::string(name) == "plain.mp3" || std::string(name) == "layer2.mp2") {
            EXPECT_EQ(stated, std::nullopt);
            // Without a stated count the track reports none, and the frame walk must reach the
            // same count the decode produced.
            EXPECT_EQ(scan_mpeg_frames(at(name)), frames);
        } else {
            EXPECT_EQ(stated, frames) << name;
        }
    }
}

// An MP3 keeps the encoder's delay and padding: the length its Xing/Info
// header states (frames times 1152) and the decoded length both count every
// sample of every frame, so one second of audio lasts 1044 ms here.
TEST_F(ToolFixtures, Mp3LengthIncludesEncoderDelayAndPadding) {
    const std::string bytes = qtest::read_text(at("xing.mp3"));
    const auto tag = bytes.find("LAME");
    ASSERT_NE(tag, std::string::npos);
    ASSERT_LT(tag + 24, bytes.size());
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[tag + i])); };
    // In the LAME tag the encoder delay is the 12 bits starting at byte 21 and the padding the
    // next 12 bits, ending at byte 23.
    const std::uint32_t delay = (b(21) << 4) | (b(22) >> 4);
    const std::uint32_t padding = ((b(22) & 0x0F) << 8) | b(23);
    ASSERT_GT(delay, 0u);
    ASSERT_GT(padding, 0u);
    const std::uint64_t whole = 44100 + delay + padding;  // the source had 44100 frames
    // With 1044 ms expected, whole must be 40 frames of 1152 = 46080 samples: 46080 * 1000 / 44100
    // is 1044.9, truncated to 1044.
    ASSERT_EQ(whole % 1152, 0u);

    auto x = sniff_xing_file(at("xing.mp3"));
    ASSERT_TRUE(x);
    EXPECT_EQ(x->sample_frames(), whole);
    auto track = open_audio_track(at("xing.mp3"));
    ASSERT_TRUE(track);
    EXPECT_EQ(track->stated_frames(), whole);
    auto decoded = decode_to_stereo(at("xing.mp3"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->samples.size(), 2 * whole);
    EXPECT_EQ(audio_duration_ms(at("xing.mp3")), whole * 1000 / 44100);
    // The same audio without an Info header is walked frame by frame.
    EXPECT_EQ(audio_duration_ms(at("plain.mp3")), whole * 1000 / 44100);
}

// Files beyond 80 MiB are not decoded (or walked) just to learn a length;
// a length a header states is still given. The padding is sparse.
TEST_F(ToolFixtures, SizeLimitForCounting) {
    TempDir t;
    for (const char* name : {"nolength.flac", "plain.mp3", "xing.mp3"}) {
        fs::copy_file(at(name), t / name);
        // resize_file pads with zero bytes, leaving the file one byte over the limit.
        fs::resize_file(t / name, kCountingSizeLimit + 1);
    }
    EXPECT_EQ(audio_duration_ms(t / "nolength.flac"), std::nullopt);
    EXPECT_EQ(audio_duration_ms(t / "plain.mp3"), std::nullopt);
    // The Xing header states the frame count, so no walk is needed and the length is still given
    // above the limit.
    EXPECT_EQ(audio_duration_ms(t / "xing.mp3"), std::optional<std::uint64_t>(1044));
    fs::resize_file(t / "plain.mp3", kCountingSizeLimit);
    // At exactly the limit the file is walked again, so the limit itself still counts as within
    // it.
    EXPECT_EQ(audio_duration_ms(t / "plain.mp3"), std::optional<std::uint64_t>(1044));
}

// ---------------------------------------------------------- stream reading

TEST_F(ToolFixtures, ChunkedDecodeMatchesWholeDecode) {
    std::vector<float> joined;
    std::uint32_t rate = 0;
    // The callback gets each piece of interleaved samples and the rate; the return value is the
    // total number of frames, 44100 for one second.
    auto frames = decode_stereo_chunks(at("tone.flac"), [&](std::span<const float> s, std::uint32_t r) {
        joined.insert(joined.end(), s.begin(), s.end());
        rate = r;
        return quillet::Status{};
    });
    ASSERT_TRUE(frames);
    EXPECT_EQ(*frames, 44100u);
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(joined, decode_ok(at("tone.flac")));

    // A failing Status from the callback stops the decode, and its text becomes the decode's error
    // unchanged.
    auto stopped = decode_stereo_chunks(at("tone.flac"), [](std::span<const float>, std::uint32_t) {
        return quillet::Status{quillet::fail("stop here")};
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "stop here");
}

// ----------------------------------------------------------- WAV writing

TEST(WriteWav, SampleConversionAndHeader) {
    TempDir t;
    DecodedAudio a;
    a.sample_rate = 22050;
    // With gain 2, each sample is multiplied, clamped and scaled by 32767, then truncated toward
    // zero: 0.6 becomes 32767, -0.25 becomes -16383.5 and then -16383, 0.3 becomes 19660.2 and
    // then 19660, NaN becomes 0, and -1 gives -32767, not -32768.
    a.samples = {0.6f, -0.9f, -0.25f, 0.0f, -1.0f, 1.0f, std::numeric_limits<float>::quiet_NaN(), 0.3f};
    // The two missing folders on the way to out.wav must be created by the write.
    const fs::path out = t / "new" / "deeper" / "out.wav";
    ASSERT_TRUE(write_stereo_wav(out, a, 2.0f));
    const std::string bytes = qtest::read_text(out);
    ASSERT_EQ(bytes.size(), 44u + 16);
    // Expected 44-byte header: RIFF size 36 plus the data bytes, a 16-byte PCM fmt chunk for 2
    // channels at 22050 Hz, byte rate 22050 * 4, block align 4, 16 bits, then 16 data bytes for 8
    // samples.
    std::string want_header = "RIFF";
    qtest::put_le(want_header, 36 + 16, 4);
    want_header += "WAVEfmt ";
    for (auto [v, n] : std::vector<std::pair<std::uint64_t, int>>{
             {16, 4}, {1, 2}, {2, 2}, {22050, 4}, {22050 * 4, 4}, {4, 2}, {16, 2}})
        qtest::put_le(want_header, v, n);
    want_header += "data";
    qtest::put_le(want_header, 16, 4);
    EXPECT_EQ(bytes.substr(0, 44), want_header);
    EXPECT_EQ(bytes.substr(44), qtest::pcm16({32767, -32767, -16383, 0, -32767, 32767, 0, 19660}));

    a.samples = {0.5f, -1.0f};
    ASSERT_TRUE(write_stereo_wav(out, a, 1.0f));  // replaces the file
    // The second write over the same path holds only the new frame: 0.5 * 32767 = 16383.5
    // truncates to 16383.
    EXPECT_EQ(qtest::read_text(out).substr(44), qtest::pcm16({16383, -32767}));
    auto h = read_wav_header_file(out);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->frames(), 1u);
}

TEST(WriteWav, Errors) {
    TempDir t;
    qtest::write_text(t / "file", "x");
    DecodedAudio a;
    a.samples = {0.0f, 0.0f};
    auto r = write_stereo_wav(t / "file" / "out.wav", a, 1.0f);
    ASSERT_FALSE(r);
    // A parent path that is a regular file makes folder creation fail before any WAV is opened.
    EXPECT_EQ(r.error().rfind("Could not create folder: ", 0), 0u) << r.error();
    fs::create_directories(t / "dir.wav");
    r = write_stereo_wav(t / "dir.wav", a, 1.0f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not create WAV: Is a directory (os error 21)");
}

// A write that fails part way (here: the file size limit) leaves a file
// whose header describes exactly the samples on disk.
TEST(WriteWav, FailedWriteLeavesAConsistentPartialFile) {
    TempDir t;
    DecodedAudio a;
    // 200000 samples are 400000 data bytes, far more than the limit set below allows.
    a.samples.assign(200'000, 0.25f);
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Exceeding RLIMIT_FSIZE sends SIGXFSZ, which would end the process; ignoring it makes the
    // write fail with EFBIG (27) instead.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Room for the header, three 65536-byte pieces and 100 bytes more.
    small.rlim_cur = 44 + 3 * 65536 + 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = write_stereo_wav(t / "partial.wav", a, 1.0f);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not write WAV samples: File too large (os error 27)");
    auto h = read_wav_header_file(t / "partial.wav");
    ASSERT_TRUE(h);
    // The file ends after three 65536-byte pieces even though 100 more bytes were allowed, and the
    // header's data size matches what is on disk.
    EXPECT_EQ(h->data_size, 3u * 65536);
    EXPECT_EQ(fs::file_size(t / "partial.wav"), 44u + 3 * 65536);
    auto back = decode_to_stereo(t / "partial.wav");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->samples.size(), 3u * 32768);
    // 0.25 * 32767 = 8191.75 truncates to 8191, read back as 8191 / 32768.
    EXPECT_EQ(back->samples.back(), 8191.0f / 32768);

    // /dev/full and other non-regular targets are refused before writing.
    if (fs::exists("/dev/full")) {
        auto full = write_stereo_wav("/dev/full", a, 1.0f);
        ASSERT_FALSE(full);
        // Error 19, No such device, for the device file.
        EXPECT_EQ(full.error(), "Could not create WAV: No such device (os error 19)");
    }
}

// Reading through a tiny buffer gives the same frames as the whole decode,
// for every down-mix path.
TEST(Decode, TinyReadBuffers) {
    TempDir t;
    for (int channels : {1, 2, 6}) {
        const auto p = qtest::write_wav(t / ("c" + std::to_string(channels) + ".wav"), WavSpec(1, static_cast<std::uint16_t>(channels)),
                                        qtest::ramp16(5001, channels));
        auto whole = decode_ok(p);
        auto track = open_audio_track(p);
        ASSERT_TRUE(track);
        std::vector<float> joined;
        // read_stereo returns a count of frames; three floats hold one stereo frame, so each call
        // yields at most one frame.
        float buf[3];  // room for one frame (and a spare value)
        while (std::size_t n = track->read_stereo(buf)) joined.insert(joined.end(), buf, buf + 2 * n);
        EXPECT_EQ(joined, whole) << channels;
        // After the last frame the track has counted all 5001 frames, and a further read still
        // returns 0.
        EXPECT_EQ(track->frames_decoded(), 5001u);
        EXPECT_EQ(track->read_stereo(buf), 0u);
    }
}

// The round trip through the decoder gives the written values back.
TEST(WriteWav, RoundTrip) {
    TempDir t;
    DecodedAudio a;
    a.sample_rate = 48000;
    // 20000 samples are 10000 stereo frames, within [-1, 1] from -100/128 to 99/128.
    for (int i = 0; i < 20000; ++i) a.samples.push_back(static_cast<float>((i % 200) - 100) / 128.0f);
    ASSERT_TRUE(write_stereo_wav(t / "rt.wav", a, 1.0f));
    auto back = decode_to_stereo(t / "rt.wav");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sample_rate, 48000u);
    ASSERT_EQ(back->samples.size(), a.samples.size());
    for (std::size_t i = 0; i < a.samples.size(); ++i) {
        // The writer scales by 32767 and truncates while the decoder divides by 32768, so the
        // expected value is recomputed through both steps instead of comparing the input directly.
        const float v = std::clamp(a.samples[i], -1.0f, 1.0f) * 32767.0f;
        EXPECT_EQ(back->samples[i], static_cast<float>(static_cast<std::int16_t>(v)) / 32768.0f) << i;
    }
    // 10000 frames at 48000 Hz last 208.3 ms, truncated to 208.
    EXPECT_EQ(audio_duration_ms(t / "rt.wav"), std::optional<std::uint64_t>(208));
}

}  // namespace
