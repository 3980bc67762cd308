// Our true peak against libebur128's on a generated corpus: every figure
// equal bit for bit, fed in chunk sizes that differ from each other, and the
// stereo meter's integrated loudness equal to the library's own.

#include <gtest/gtest.h>

#include <ebur128.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "audio/loudness.h"
#include "audio/true_peak.h"

namespace {

using quillet::audio::StereoLoudnessMeter;
using quillet::audio::TruePeakMeter;

// Builds a corpus of generated signals and checks TruePeakMeter against libebur128 in true-peak
// mode. Each signal is a function that fills an interleaved float buffer for a given rate, channel
// count and frame count. Every signal runs at each of five rates and three channel counts. Both
// meters get the same samples in different chunk sizes, and each channel's peak must match bit for
// bit. The file also pins the oversampling factor at rate boundaries and checks that
// StereoLoudnessMeter's integrated loudness and peak equal the library's.
struct Signal {
    std::string name;
    // Interleaved, `channels` values per frame.
    std::vector<float> (*make)(std::uint32_t rate, unsigned channels, std::size_t frames);
};

// Clamps to [-1, 1] before narrowing to float, so the loud stretches of the driven noise sit
// exactly on the rails.
float clip(double v) { return static_cast<float>(std::fmax(-1.0, std::fmin(1.0, v))); }

// Each channel's phase is shifted by 0.3 rad times its index, so channels carry different samples.
std::vector<float> sine_997(std::uint32_t rate, unsigned ch, std::size_t frames) {
    std::vector<float> s(frames * ch);
    for (std::size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < ch; ++c)
            s[i * ch + c] = static_cast<float>(0.999 * std::sin(2 * M_PI * 997 * i / rate + c * 0.3));
    return s;
}

std::vector<float> near_nyquist(std::uint32_t rate, unsigned ch, std::size_t frames) {
    std::vector<float> s(frames * ch);
    // At 0.49 of the rate the tone sits just under Nyquist, e.g. 23520 Hz at 48000. Each channel
    // is shifted by one more radian.
    const double f = rate * 0.49;
    for (std::size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < ch; ++c)
            s[i * ch + c] = static_cast<float>(0.98 * std::sin(2 * M_PI * f * i / rate + 0.7 + c));
    return s;
}

std::vector<float> square(std::uint32_t rate, unsigned ch, std::size_t frames) {
    std::vector<float> s(frames * ch);
    // Frames per half period, truncated: 22 at 44100, giving a 44-frame period of about 1002 Hz,
    // and 96 at 192000. Each channel is offset by 7 frames.
    const std::size_t half = rate / 2000;
    for (std::size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < ch; ++c) s[i * ch + c] = ((i + c * 7) / half) % 2 ? 0.95f : -0.95f;
    return s;
}

std::vector<float> clipped_pink(std::uint32_t, unsigned ch, std::size_t frames) {
    std::vector<float> s(frames * ch);
    // The fixed seed makes every call return the same samples; the rate argument is unused.
    std::mt19937 rng(1234);
    std::normal_distribution<double> white(0.0, 1.0);
    // Three filter states per channel, kept at b[c*3] to b[c*3+2]. Their sum plus a direct white
    // term is scaled by 0.6 and then clipped.
    std::vector<double> b(ch * 3, 0.0);
    for (std::size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < ch; ++c) {
            // Paul Kellet's economy filter, then driven hard into the rails.
            const double w = white(rng);
            double* z = &b[c * 3];
            z[0] = 0.99765 * z[0] + w * 0.0990460;
            z[1] = 0.96300 * z[1] + w * 0.2965164;
            z[2] = 0.57000 * z[2] + w * 1.0526913;
            s[i * ch + c] = clip((z[0] + z[1] + z[2] + w * 0.1848) * 0.6);
        }
    return s;
}

// A quarter-rate sine sampled 45 degrees off its crests: samples at 0.707 of
// a peak that lies between them.
std::vector<float> inter_sample(std::uint32_t rate, unsigned ch, std::size_t frames) {
    std::vector<float> s(frames * ch);
    for (std::size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < ch; ++c)
            s[i * ch + c] = static_cast<float>(std::sin(2 * M_PI * (rate / 4.0) * i / rate + M_PI / 4));
    return s;
}

// All zeros, so the library's peak is 0 and the dBTP text check below is skipped for this signal.
std::vector<float> silence(std::uint32_t, unsigned ch, std::size_t frames) { return std::vector<float>(frames * ch); }

// A short burst between silences, with a lone NaN in it.
std::vector<float> burst_with_nan(std::uint32_t rate, unsigned ch, std::size_t frames) {
    std::vector<float> s(frames * ch);
    // At 44100 Hz, frames is 26583, so the burst covers frames 8861 to 13290.
    for (std::size_t i = frames / 3; i < frames / 2; ++i)
        for (unsigned c = 0; c < ch; ++c) s[i * ch + c] = static_cast<float>(0.8 * std::sin(2 * M_PI * 3000 * i / rate));
    // Only channel 0 of frame 13281 (for 26583 frames) becomes NaN; the other channels stay
    // finite.
    s[(frames / 2 - 10) * ch] = std::numeric_limits<float>::quiet_NaN();
    return s;
}

// 7 signals times 5 rates times 3 channel counts gives 105 runs in the bit-for-bit test.
const Signal kCorpus[] = {
    {"sine 997 Hz", sine_997},   {"near Nyquist", near_nyquist}, {"square", square},
    {"clipped pink", clipped_pink}, {"inter-sample", inter_sample}, {"silence", silence},
    {"burst with NaN", burst_with_nan},
};
const std::uint32_t kRates[] = {44100, 48000, 88200, 96000, 192000};
const unsigned kChannels[] = {1, 2, 6};

// Converts a linear peak to dBTP and rounds it to two decimals. Example: 0.999 gives -0.0087 dB,
// times 100 is -0.87, which rounds to -1, giving "-0.01".
std::string two_decimals_dbtp(double peak) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", std::round(20 * std::log10(peak) * 100) / 100);
    return buf;
}

TEST(TruePeak, EqualsTheLibraryBitForBit) {
    for (const Signal& sig : kCorpus) {
        for (std::uint32_t rate : kRates) {
            for (unsigned ch : kChannels) {
                SCOPED_TRACE(sig.name + " at " + std::to_string(rate) + " Hz, " + std::to_string(ch) + " channels");
                // 0.6 s plus 123 frames, e.g. 26583 at 44100, so the total is not a multiple of
                // either side's chunk size.
                const std::size_t frames = rate * 6 / 10 + 123;
                const std::vector<float> s = sig.make(rate, ch, frames);

                ebur128_state* lib = ebur128_init(ch, rate, EBUR128_MODE_TRUE_PEAK);
                ASSERT_NE(lib, nullptr);
                TruePeakMeter ours(ch, rate);
                // Different chunkings on each side.
                for (std::size_t at = 0; at < frames;) {
                    // The library is fed fixed 1000-frame chunks; only the last one is shorter.
                    const std::size_t n = std::min<std::size_t>(frames - at, 1000);
                    ASSERT_EQ(ebur128_add_frames_float(lib, s.data() + at * ch, n), EBUR128_SUCCESS);
                    at += n;
                }
                // step runs 1, 4, 13, 40, and so on, and each chunk is step % 5000 + 1 frames: 2,
                // 5, 14, 41, 122. Chunk boundaries therefore rarely line up with the library's.
                for (std::size_t at = 0, step = 1; at < frames; step = step * 3 + 1) {
                    const std::size_t n = std::min<std::size_t>(frames - at, step % 5000 + 1);
                    ours.add(s.data() + at * ch, n);
                    at += n;
                }
                for (unsigned c = 0; c < ch; ++c) {
                    double want = 0;
                    ASSERT_EQ(ebur128_true_peak(lib, c, &want), EBUR128_SUCCESS);
                    const double got = ours.peak(c);
                    // memcmp compares bit patterns, so 0.0 against -0.0 fails and two NaNs with
                    // identical bits pass, where == would do the opposite.
                    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "channel " << c << ": " << got << " vs " << want;
                    // Only positive peaks get the text check: log10 of 0 is -inf and of NaN is
                    // NaN.
                    if (want > 0) {
                        EXPECT_EQ(two_decimals_dbtp(got), two_decimals_dbtp(want));
                    }
                }
                ebur128_destroy(&lib);
            }
        }
    }
}

TEST(TruePeak, OversamplingFollowsTheRate) {
    // Rates below 96000 get 4x, 96000 to 191999 get 2x, and 192000 and up get none. Each pair of
    // lines probes one side of a boundary.
    EXPECT_EQ(TruePeakMeter(2, 44100).factor(), 4u);
    EXPECT_EQ(TruePeakMeter(2, 95999).factor(), 4u);
    EXPECT_EQ(TruePeakMeter(2, 96000).factor(), 2u);
    EXPECT_EQ(TruePeakMeter(2, 191999).factor(), 2u);
    EXPECT_EQ(TruePeakMeter(2, 192000).factor(), 1u);
}

TEST(TruePeak, StereoMeterKeepsTheLibraryLoudness) {
    for (const Signal& sig : kCorpus) {
        if (sig.make == burst_with_nan) continue;  // NaN makes any loudness NaN
        for (std::uint32_t rate : kRates) {
            SCOPED_TRACE(sig.name + " at " + std::to_string(rate) + " Hz");
            // 1.5 s of stereo audio per rate.
            const std::size_t frames = rate * 3 / 2;
            const std::vector<float> s = sig.make(rate, 2, frames);
            ebur128_state* lib = ebur128_init(2, rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
            ASSERT_NE(lib, nullptr);
            // The library takes a frame count, while the meter's add below takes the interleaved
            // value count, s.size(), which is twice as large.
            ASSERT_EQ(ebur128_add_frames_float(lib, s.data(), frames), EBUR128_SUCCESS);
            double lufs = 0, p0 = 0, p1 = 0;
            ebur128_loudness_global(lib, &lufs);
            ebur128_true_peak(lib, 0, &p0);
            ebur128_true_peak(lib, 1, &p1);
            ebur128_destroy(&lib);

            auto meter = StereoLoudnessMeter::create(rate);
            ASSERT_TRUE(meter);
            ASSERT_TRUE(meter->add(s.data(), s.size()));
            auto figures = meter->finish();
            ASSERT_TRUE(figures);
            // The loudness must match in bits, including -inf for silence. The peak is compared
            // with == against the louder of the library's two channel peaks.
            EXPECT_EQ(std::memcmp(&figures->integrated_lufs, &lufs, sizeof lufs), 0)
                << figures->integrated_lufs << " vs " << lufs;
            EXPECT_EQ(figures->true_peak, std::max(p0, p1));
        }
    }
}

}  // namespace
