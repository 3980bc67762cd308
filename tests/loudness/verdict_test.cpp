// The verdict, rounding, meter limits, the records' JSON forms, the report
// texts, output naming and the built-in gain, called directly.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/decode.h"
#include "audio/loudness.h"
#include "audio/loudness_report.h"
#include "audio/normalize.h"
#include "json/json.h"

namespace {

using namespace quillet;
using namespace quillet::audio;

// Calls the loudness module's functions directly with fixed inputs and compares exact results. The
// results checked are the streaming verdict and its hint texts, two-decimal rounding, meter rate
// limits and whole-buffer measurement, and the JSON forms of the result and progress records. Also
// checked: the CSV and JSON reports, output folder and file naming, the built-in gain, and the
// ffmpeg argument list. kPass is the hint every passing verdict carries, and the report tests
// reuse it.
const std::string kPass = "Pass (Spotify/YouTube-style \u221214 LUFS, peak \u2264 \u22121 dBTP).";
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// size() counts bytes: 57 characters, three of them non-ASCII and taking three bytes each in
// UTF-8.
TEST(Verdict, PassTextIsSixtyBytes) { EXPECT_EQ(kPass.size(), 60u); }

struct VerdictCase {
    double lufs, peak;
    bool pass;
    std::string hint;
};

// A pass needs LUFS within -14 plus or minus 0.5, both ends inclusive, and a peak of at most -1
// dBTP. The hint takes one of three forms: LUFS only (with the tolerance), peak only, or both
// (where the tolerance is dropped). LUFS prints with two decimals; non-finite values print as
// -inf, inf or NaN.
TEST(Verdict, Table) {
    const VerdictCase cases[] = {
        {-14.0, -1.0, true, kPass},
        {-14.5, -1.0, true, kPass},
        {-13.5, -3.0, true, kPass},
        {-14.51, -2.0, false, "Fail LUFS -14.51 (target -14 \u00b10.5)."},
        {-13.49, -2.0, false, "Fail LUFS -13.49 (target -14 \u00b10.5)."},
        {-14.0, -0.99, false, "Fail true peak above -1 dBTP."},
        {-14.0, kNaN, false, "Fail true peak above -1 dBTP."},
        {-20.3, 0.5, false, "Fail LUFS -20.30 (target -14) and peak above -1 dBTP."},
        {-9.0, -5.0, false, "Fail LUFS -9.00 (target -14 \u00b10.5)."},
        // Silence: no loudness, and a peak of minus infinity passes.
        {-kInf, -kInf, false, "Fail LUFS -inf (target -14 \u00b10.5)."},
        {kInf, -2.0, false, "Fail LUFS inf (target -14 \u00b10.5)."},
        {kNaN, 0.0, false, "Fail LUFS NaN (target -14) and peak above -1 dBTP."},
    };
    for (const auto& c : cases) {
        // A NaN peak fails like a high one, but a -inf peak passes. So the silence row fails on
        // LUFS alone and the NaN-LUFS row with peak 0 fails on both.
        auto v = judge_streaming(c.lufs, c.peak);
        EXPECT_EQ(v.pass, c.pass) << c.lufs << " " << c.peak;
        EXPECT_EQ(v.hint, c.hint) << c.lufs << " " << c.peak;
    }
}

TEST(Verdict, RoundsHalvesAwayFromZero) {
    // 0.125 is exact in binary, so it is a true half and goes to 0.13, and -0.125 goes to -0.13.
    // Infinities and NaN pass through unchanged.
    EXPECT_EQ(round_two_decimals(0.125), 0.13);
    EXPECT_EQ(round_two_decimals(-0.125), -0.13);
    EXPECT_EQ(round_two_decimals(-14.004), -14.0);
    EXPECT_EQ(round_two_decimals(-23.456), -23.46);
    EXPECT_TRUE(std::isinf(round_two_decimals(-kInf)));
    EXPECT_TRUE(std::isnan(round_two_decimals(kNaN)));
}

TEST(Meter, RefusesRatesItCannotServe) {
    // create refuses these rates, including 0 and 17, while 18 is accepted. Every refusal carries
    // the same NoMem text.
    for (std::uint32_t rate : {0u, 1u, 10u, 16u, 17u, 2822401u}) {
        auto m = StereoLoudnessMeter::create(rate);
        ASSERT_FALSE(m) << rate;
        EXPECT_EQ(m.error(), "EBU R128 init failed: NoMem") << rate;
    }
    for (std::uint32_t rate : {18u, 8000u, 44100u, 192000u}) EXPECT_TRUE(StereoLoudnessMeter::create(rate)) << rate;
}

TEST(Meter, MeasureLoudnessOfDecodedAudio) {
    DecodedAudio a;
    a.sample_rate = 48000;
    // An amplitude of about 0.0708 (-23 dBFS), the same on both channels. Integrated loudness and
    // true peak both come out at -23 within 0.05.
    const double amp = std::pow(10.0, -23.0 / 20.0);
    for (int i = 0; i < 48000 * 3; ++i) {
        float v = static_cast<float>(amp * std::sin(2 * M_PI * 997.0 * i / 48000.0));
        a.samples.push_back(v);
        a.samples.push_back(v);
    }
    auto f = measure_loudness(a);
    ASSERT_TRUE(f) << f.error();
    EXPECT_NEAR(f->integrated_lufs, -23.0, 0.05);
    EXPECT_NEAR(20 * std::log10(f->true_peak), -23.0, 0.05);

    // 288000 values plus one gives an odd count, so add refuses the trailing half frame.
    a.samples.push_back(0.0f);  // half a frame
    auto odd = measure_loudness(a);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error(), "EBU R128 add frames failed: NoMem");

    // The samples are still odd here, yet the error comes from init, so the rate is checked before
    // any samples are fed.
    a.sample_rate = 17;
    auto low = measure_loudness(a);
    ASSERT_FALSE(low);
    EXPECT_EQ(low.error(), "EBU R128 init failed: NoMem");
}

// Files are measured while they are decoded; the figures must not depend on
// how the audio is split between calls.
TEST(Meter, PiecewiseFeedingEqualsOneCall) {
    std::vector<float> samples;
    std::uint32_t seed = 7;
    for (int i = 0; i < 44100 * 5; ++i) {
        // A linear congruential step that wraps at 2^32 from a fixed seed. The top 24 bits are
        // scaled into [-0.5, 0.5). The two channels mix tone and noise with different weights.
        seed = seed * 1664525u + 1013904223u;
        const float noise = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
        const float tone = 0.3f * static_cast<float>(std::sin(2 * M_PI * 3001.0 * i / 44100.0));
        samples.push_back(tone + 0.2f * noise);
        samples.push_back(0.5f * tone - 0.3f * noise);
    }
    auto whole = StereoLoudnessMeter::create(44100);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(whole->add(samples.data(), samples.size()));
    auto one = whole->finish();
    ASSERT_TRUE(one);

    auto pieces = StereoLoudnessMeter::create(44100);
    ASSERT_TRUE(pieces);
    for (std::size_t at = 0; at < samples.size();) {
        // 2474 values make 1237 frames, an even count, so every piece stays frame aligned: 178
        // full pieces, then 628 values (314 frames). The figures must be exactly equal.
        const std::size_t count = std::min<std::size_t>(2 * 1237, samples.size() - at);
        ASSERT_TRUE(pieces->add(samples.data() + at, count));
        at += count;
    }
    auto many = pieces->finish();
    ASSERT_TRUE(many);
    EXPECT_EQ(many->integrated_lufs, one->integrated_lufs);
    EXPECT_EQ(many->true_peak, one->true_peak);
}

TEST(Meter, SilenceHasNoLoudnessAndZeroPeak) {
    DecodedAudio a;
    a.sample_rate = 44100;
    // 2 s of stereo zeros. The integrated loudness is -inf and the peak is linear 0, which is -inf
    // in dBTP.
    a.samples.assign(44100 * 2 * 2, 0.0f);
    auto f = measure_loudness(a);
    ASSERT_TRUE(f);
    EXPECT_TRUE(std::isinf(f->integrated_lufs) && f->integrated_lufs < 0);
    EXPECT_EQ(f->true_peak, 0.0);
}

// ------------------------------------------------------------------ records

TEST(LoudnessRecord, WritesSixKeysWithNullForAbsentOrNonFinite) {
    // Keys come out in field order. Both the absent loudness and the non-finite -inf peak are
    // written as null.
    LoudnessResult r{"/m/a.wav", std::nullopt, -kInf, "File not found.", false, "Missing file."};
    EXPECT_EQ(json::to_compact(r),
              "{\"path\":\"/m/a.wav\",\"integrated_lufs\":null,\"true_peak_dbtp\":null,\"note\":\"File not "
              "found.\",\"pass_streaming\":false,\"streaming_hint\":\"Missing file.\"}");
    LoudnessProgress p{2, 3, "/m/b.wav", "analyzing"};
    EXPECT_EQ(json::to_compact(p), "{\"current\":2,\"total\":3,\"path\":\"/m/b.wav\",\"phase\":\"analyzing\"}");
}

TEST(LoudnessRecord, Readers) {
    // The object form accepts keys in any order, ignores the unknown key x, and leaves the absent
    // true_peak_dbtp empty. The array form below is read by position.
    auto ok = json::from_text<LoudnessResult>(
        R"({"streaming_hint":"h","path":"p","note":"n","pass_streaming":true,"integrated_lufs":-14,"x":[1]})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->integrated_lufs, -14.0);
    EXPECT_FALSE(ok->true_peak_dbtp);
    EXPECT_TRUE(ok->pass_streaming);

    auto arr = json::from_text<LoudnessResult>(R"(["p", null, -1.5, "n", false, "h"])");
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_FALSE(arr->integrated_lufs);
    EXPECT_EQ(arr->true_peak_dbtp, -1.5);

    // Both numbers are absent here too, yet the error names note, so only the two numbers may be
    // left out.
    auto missing =
        json::from_value<LoudnessResult>(*json::parse(R"({"path":"p","pass_streaming":false,"streaming_hint":"h"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `note`");

    // The array form needs exactly six elements; five is a length error.
    auto five = json::from_value<LoudnessResult>(*json::parse(R"(["p", null, null, "n", false])"));
    ASSERT_FALSE(five);
    EXPECT_EQ(five.error(), "invalid length 5, expected struct LoudnessResult with 6 elements");
}

// ------------------------------------------------------------------- report

std::vector<LoudnessResult> sample_rows() {
    // Paths and notes with quotes, a comma and a newline, to exercise quoting in both reports.
    return {
        {"/a/b.wav", -14.0, -1.0, "EBU R128 (built-in).", true, kPass},
        {"/x \"q\".wav", std::nullopt, std::nullopt, "File not found.", false, "Missing file."},
        {"c,d.wav", -20.3, 0.5, "say \"hi\", then\nstop", false,
         "Fail LUFS -20.30 (target -14) and peak above -1 dBTP."},
    };
}

TEST(Report, CsvBytes) {
    // The header is written even with no rows. Columns put streaming_hint before note, unlike the
    // record's field order.
    EXPECT_EQ(loudness_report_csv({}), "path,integrated_lufs,true_peak_dbtp,pass_streaming,streaming_hint,note\n");
    // Text cells are always quoted, with inner quotes doubled and newlines kept inside the quotes.
    // Numbers are unquoted with two decimals, absent numbers are empty cells, and booleans are
    // bare.
    EXPECT_EQ(loudness_report_csv(sample_rows()),
              "path,integrated_lufs,true_peak_dbtp,pass_streaming,streaming_hint,note\n"
              "\"/a/b.wav\",-14.00,-1.00,true,\"" +
                  kPass +
                  "\",\"EBU R128 (built-in).\"\n"
                  "\"/x \"\"q\"\".wav\",,,false,\"Missing file.\",\"File not found.\"\n"
                  "\"c,d.wav\",-20.30,0.50,false,\"Fail LUFS -20.30 (target -14) and peak above -1 dBTP.\","
                  "\"say \"\"hi\"\", then\nstop\"\n");
}

TEST(Report, NumberCellsKeepEveryDigit) {
    // Numbers use fixed point with two decimals and no exponent. -0.004 keeps its sign as -0.00,
    // and 1e70 prints every digit of the stored double. The verdict hint below uses the same
    // formatting.
    const std::vector<LoudnessResult> rows = {
        {"p", 1234567.891, -0.004, "n", false, "h"},
        {"q", 1e70, -1e20, "n", false, "h"},
    };
    EXPECT_EQ(loudness_report_csv(rows),
              "path,integrated_lufs,true_peak_dbtp,pass_streaming,streaming_hint,note\n"
              "\"p\",1234567.89,-0.00,false,\"h\",\"n\"\n"
              "\"q\",10000000000000000725314363815292351261583744096465219555182101554790400.00,"
              "-100000000000000000000.00,false,\"h\",\"n\"\n");
    EXPECT_EQ(judge_streaming(-1e70, -2.0).hint,
              "Fail LUFS -10000000000000000725314363815292351261583744096465219555182101554790400.00 (target -14 "
              "\u00b10.5).");
}

TEST(Report, JsonBytes) {
    // No rows gives [] on a single line.
    auto empty = loudness_report_json({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "[]");
    std::vector<LoudnessResult> rows = {
        {"/a/b.wav", -14.23, -1.5, "EBU R128 (built-in).", false, "h"},
        {"/c.wav", std::nullopt, std::nullopt, "File not found.", false, "Missing file."},
    };
    // The pretty form uses two-space indent and field order, with no trailing newline. Numbers
    // take their shortest form (-14.23, -1.5), not the CSV's two decimals.
    auto text = loudness_report_json(rows);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "[\n"
              "  {\n"
              "    \"path\": \"/a/b.wav\",\n"
              "    \"integrated_lufs\": -14.23,\n"
              "    \"true_peak_dbtp\": -1.5,\n"
              "    \"note\": \"EBU R128 (built-in).\",\n"
              "    \"pass_streaming\": false,\n"
              "    \"streaming_hint\": \"h\"\n"
              "  },\n"
              "  {\n"
              "    \"path\": \"/c.wav\",\n"
              "    \"integrated_lufs\": null,\n"
              "    \"true_peak_dbtp\": null,\n"
              "    \"note\": \"File not found.\",\n"
              "    \"pass_streaming\": false,\n"
              "    \"streaming_hint\": \"Missing file.\"\n"
              "  }\n"
              "]");
}

// ---------------------------------------------------------- normalisation

TEST(NormalizeNaming, OutputFolder) {
    // Trailing slashes and "/." are ignored and _loudness is appended to the last name. The root
    // and the raw-byte name fall back to folder_loudness; relative and dash-led names are kept.
    const std::pair<const char*, const char*> cases[] = {
        {"/s/Drums", "/s/Drums_loudness"},   {"/s/Drums/", "/s/Drums_loudness"}, {"/s/Drums//", "/s/Drums_loudness"},
        {"/s/Drums/.", "/s/Drums_loudness"}, {"/Drums", "/Drums_loudness"},      {"/", "/folder_loudness"},
        {"Drums", "Drums_loudness"},         {"-kit", "-kit_loudness"},          {"/s/\xff\xfe", "/s/folder_loudness"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(loudness_output_folder(in).native(), want) << in;
}

TEST(NormalizeNaming, MirrorsAndRenamesWithoutCollisions) {
    // Names are mirrored under the output root, subfolders included. Sources already ending in
    // .wav (any case) keep their names and claim them first, so loop.wav keeps its name though
    // listed after loop.flac. Others swap their last extension for .wav when that is free
    // (pad.aiff, a.tar.flac), else append .wav to the whole name. x.mp3 takes x.wav first, so
    // x.ogg falls back.
    const std::vector<std::filesystem::path> files = {
        "/s/Drums/kick.WAV",       "/s/Drums/loop.flac", "/s/Drums/loop.mp3",  "/s/Drums/loop.wav", "/s/Drums/pad.aiff",
        "/s/Drums/sub/a.tar.flac", "/s/Drums/x.mp3",     "/s/Drums/x.mp3.wav", "/s/Drums/x.ogg",
    };
    auto out = plan_normalized_outputs("/s/Drums/", "/s/Drums_loudness", files);
    const std::vector<std::string> want = {
        "/s/Drums_loudness/kick.WAV", "/s/Drums_loudness/loop.flac.wav", "/s/Drums_loudness/loop.mp3.wav",
        "/s/Drums_loudness/loop.wav", "/s/Drums_loudness/pad.wav",       "/s/Drums_loudness/sub/a.tar.wav",
        "/s/Drums_loudness/x.wav",    "/s/Drums_loudness/x.mp3.wav",     "/s/Drums_loudness/x.ogg.wav",
    };
    ASSERT_EQ(out.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(out[i].native(), want[i]);

    // A fallback name that is itself taken gets a number.
    auto more = plan_normalized_outputs("/s", "/o", {"/s/a.flac", "/s/a.flac.wav", "/s/a.mp3", "/s/a.wav"});
    EXPECT_EQ(more[0].native(), "/o/a.flac (2).wav");
    EXPECT_EQ(more[1].native(), "/o/a.flac.wav");
    EXPECT_EQ(more[2].native(), "/o/a.mp3.wav");
    EXPECT_EQ(more[3].native(), "/o/a.wav");
}

TEST(NormalizeGain, TowardsTargetAndHeldAtCeiling) {
    DecodedAudio a;
    // The NaN is skipped when finding the highest sample, 0.1. The gain is -14 minus the measured
    // loudness, in dB.
    a.samples = {0.1f, -0.05f, std::numeric_limits<float>::quiet_NaN(), 0.0f};
    // -20 LUFS: +6 dB, the highest sample 0.1 -> 0.1995 stays below -1 dBFS.
    auto g = builtin_normalize_gain(a, -20.0);
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, static_cast<float>(std::pow(10.0, 6.0 / 20.0)));
    // -40 LUFS: +26 dB would put 0.1 at about 2.0; lowered to land at -1 dBFS.
    g = builtin_normalize_gain(a, -40.0);
    ASSERT_TRUE(g);
    // The ceiling is 10^(-1/20), about 0.8913, so the gain becomes ceiling / 0.1, about 8.91 (+19
    // dB), instead of 19.95.
    EXPECT_NEAR(0.1f * *g, 0.8912509381337456, 1e-6);
    // Making the file quieter is never limited.
    g = builtin_normalize_gain(a, -3.0);
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, static_cast<float>(std::pow(10.0, -11.0 / 20.0)));
    // Non-finite loudness gives no gain at all.
    for (double bad : {-kInf, kNaN}) {
        auto e = builtin_normalize_gain(a, bad);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), "Could not compute gain for normalization.");
    }
}

TEST(NormalizeArgs, ExactAndSafeForDashPaths) {
    // The source's rate, when known, goes just before the output path.
    EXPECT_EQ(ffmpeg_normalize_args("/s/a b.mp3", "/s_loudness/a b.wav", 44100),
              (std::vector<std::string>{"-hide_banner", "-y", "-nostdin", "-i", "/s/a b.mp3", "-af",
                                        "loudnorm=I=-14:TP=-1:LRA=11", "-ar", "44100", "/s_loudness/a b.wav"}));
    EXPECT_EQ(ffmpeg_normalize_args("/s/a b.ogg", "/s_loudness/a b.wav", std::nullopt),
              (std::vector<std::string>{"-hide_banner", "-y", "-nostdin", "-i", "/s/a b.ogg", "-af",
                                        "loudnorm=I=-14:TP=-1:LRA=11", "/s_loudness/a b.wav"}));
    // Without -ar the input sits at index 4 and the output at 7. Both get ./ so a leading dash is
    // not read as an option.
    auto args = ffmpeg_normalize_args("-s/x.mp3", "-s_loudness/x.wav", std::nullopt);
    EXPECT_EQ(args[4], "./-s/x.mp3");
    EXPECT_EQ(args[7], "./-s_loudness/x.wav");
    // An input with a colon before its first slash also gets ./, while this output, having none,
    // is left unchanged.
    args = ffmpeg_normalize_args("http:x/y.mp3", "s/y.wav", std::nullopt);
    EXPECT_EQ(args[4], "./http:x/y.mp3");
    EXPECT_EQ(args[7], "s/y.wav");
}

}  // namespace
