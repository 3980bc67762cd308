// Plain WAV files are read by our own reader; what it delivers must be what
// libsndfile delivers, mixed down: every sample format it takes, every
// channel layout, extreme and non-finite floats, odd and lying data sizes.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstring>
#include <random>

#include "audio/decode.h"
#include "fixtures.h"

namespace {

using namespace quillet::audio;
using qtest::TempDir;
using qtest::WavSpec;
namespace fs = std::filesystem;

// The reference: libsndfile's floats, mixed down as decode.h says.
std::vector<float> library_stereo(const fs::path& p) {
    SF_INFO info{};
    SNDFILE* sf = sf_open(p.c_str(), SFM_READ, &info);
    EXPECT_NE(sf, nullptr) << sf_strerror(nullptr);
    if (!sf) return {};
    // Integer samples come back scaled to the range ±1.
    sf_command(sf, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    const auto ch = static_cast<std::size_t>(info.channels);
    // The buffer holds one frame more than info.frames, matching the request for info.frames + 1
    // below. Only the got frames actually read are mixed.
    std::vector<float> all(static_cast<std::size_t>(info.frames) * ch + ch);
    const sf_count_t got = sf_readf_float(sf, all.data(), info.frames + 1);
    sf_close(sf);
    // NaN fails both comparisons and passes through unchanged, so the bitwise comparison in
    // expect_same still has to match it.
    auto clamp = [](float v) { return v < -1.0f ? -1.0f : v > 1.0f ? 1.0f : v; };
    std::vector<float> out;
    for (sf_count_t f = 0; f < got; ++f) {
        const float* c = all.data() + f * ch;
        if (ch == 1) {
            out.push_back(clamp(c[0]));
            out.push_back(clamp(c[0]));
        } else if (ch == 2) {
            out.push_back(clamp(c[0]));
            out.push_back(clamp(c[1]));
        } else {
            // Channels beyond the first two are added to both sides, and each sum is divided by 1
            // + (ch − 2) / 2. For 6 channels d = 3, so l = (c0 + c2 + c3 + c4 + c5) / 3; 3
            // channels give d = 1.5.
            const float d = static_cast<float>(ch - 2) * 0.5f + 1.0f;
            float l = c[0], r = c[1];
            for (std::size_t k = 2; k < ch; ++k) l += c[k];
            for (std::size_t k = 2; k < ch; ++k) r += c[k];
            out.push_back(clamp(l / d));
            out.push_back(clamp(r / d));
        }
    }
    return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

// Floats around full scale, with the values that need care among them.
std::string wild_floats(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-2.5f, 2.5f);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), -0.0f, 1.0f, -1.0f,
                              std::numeric_limits<float>::denorm_min()};
    // Specials go at every 97th sample, and only while that index fits in n.
    for (std::size_t i = 0; i < std::size(specials) && i * 97 < n; ++i) v[i * 97] = specials[i];
    return qtest::f32(v);
}

// Compares bit patterns with memcmp, so NaNs and the sign of zero must match exactly, which == on
// floats would not test.
void expect_same(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0) << "value " << i << ": " << got[i] << " vs " << want[i];
}

TEST(WavDirect, SamplesEqualTheLibrarys) {
    TempDir tmp;
    struct Format {
        std::uint16_t tag;
        std::uint16_t bits;
    };
    // Tag 1 integer PCM, tag 3 float and 0xFFFE extensible, each over mono, stereo and two wider
    // layouts.
    const Format formats[] = {{1, 16}, {1, 24}, {1, 32}, {3, 32}, {0xFFFE, 24}, {0xFFFE, 16}};
    const std::uint16_t layouts[] = {1, 2, 3, 6};
    unsigned seed = 1;
    for (const Format& f : formats) {
        for (std::uint16_t ch : layouts) {
            SCOPED_TRACE("format " + std::to_string(f.tag) + "/" + std::to_string(f.bits) + ", " +
                         std::to_string(ch) + " channels");
            // More than one chunk of frames, and not a whole number of chunks.
            const std::size_t frames = 70'001;
            // For 6 channels of 24 bits that is 70001 × 6 × 3 = 1,260,018 bytes.
            const std::size_t bytes = frames * ch * (f.bits / 8);
            // Float data gets bytes / 4 chosen values. Integer formats take random bytes, which
            // can reach any sample value.
            const std::string data = f.tag == 3 ? wild_floats(bytes / 4, seed) : random_bytes(bytes, seed);
            ++seed;
            auto p = qtest::write_wav(tmp / "t.wav", WavSpec(f.tag, ch, 48000, f.bits), data);
            auto got = decode_to_stereo(p);
            ASSERT_TRUE(got) << got.error();
            expect_same(got->samples, library_stereo(p));
        }
    }
}

TEST(WavDirect, OddAndLyingSizesEndWhereTheLibraryEnds) {
    TempDir tmp;
    // 3005 bytes of 24-bit mono are 1001 whole frames and 2 spare bytes.
    const std::string data = random_bytes(3 * 1000 + 5, 7);  // a partial frame at the end
    struct Case {
        std::string name;
        std::int64_t stated;
        std::string extra;
    };
    // A stated 601 bytes are 200 frames and one stray byte, and 1,000,000 runs past the end of the
    // file. The reader must stop where libsndfile stops in each case.
    const Case cases[] = {
        {"as given", -1, ""},
        {"stated beyond the file", 1'000'000, ""},
        {"stated short", 3 * 200 + 1, ""},
        {"chunk between fmt and data", -1, std::string("LIST\x04\x00\x00\x00INFO", 12)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WavSpec spec(1, 1, 44100, 24, c.stated);
        spec.extra_chunk = c.extra;
        auto p = qtest::write_wav(tmp / "t.wav", spec, data);
        auto got = decode_to_stereo(p);
        ASSERT_TRUE(got) << got.error();
        expect_same(got->samples, library_stereo(p));
        std::uint64_t chunked = 0;
        // The chunked decoder hands over interleaved stereo pieces at the file's rate; returning
        // an empty Status lets it go on. Its frame total must equal both its return value and the
        // whole-file decode.
        auto frames = decode_stereo_chunks(p, [&](std::span<const float> s, std::uint32_t rate) -> quillet::Status {
            EXPECT_EQ(rate, 44100u);
            chunked += s.size() / 2;
            return {};
        });
        ASSERT_TRUE(frames);
        EXPECT_EQ(*frames, got->samples.size() / 2);
        EXPECT_EQ(chunked, *frames);
    }
}

}  // namespace
