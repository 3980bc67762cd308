// Folder normalisation through the command-line driver: the built-in gain
// with its ceiling, output naming, events, failures, and the ffmpeg mode
// through a stand-in "ffmpeg" script that records its arguments.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include "audio/loudness.h"
#include "fixtures.h"

namespace {

using quillet::audio::LoudnessResult;
using namespace ltest;
namespace fs = std::filesystem;
using qtest::sh_quote;

class Normalize : public ::testing::Test {
protected:
    qtest::TempDir tmp;
    fs::path home() const { return tmp / "config"; }

    Call run(const fs::path& folder, const std::string& extra = "", const std::string& env = "") {
        return call(home(), "normalize_loudness_folder", "{\"folder\":" + jstr(folder.string()) + extra + "}", env);
    }
    LoudnessResult measure(const fs::path& f) {
        Call c = call(home(), "analyze_loudness_batch", "{\"paths\":[" + jstr(f.string()) + "]}");
        auto rows = quillet::json::from_text<std::vector<LoudnessResult>>(c.reply);
        return rows && rows->size() == 1 ? (*rows)[0] : LoudnessResult{};
    }
    static int peak16(const fs::path& f) {
        auto w = read_wav16(f);
        int m = 0;
        for (auto s : w.samples) m = std::max(m, std::abs(static_cast<int>(s)));
        return m;
    }
};

TEST_F(Normalize, BuiltInReachesTargetAndHoldsCeiling) {
    auto dir = tmp / "Drums";
    write_wav(dir / "quiet.wav", 44100, 2, 44100 * 3, sine(997, -30, 44100));
    auto base = sine(997, -24, 44100);
    write_wav(dir / "peaky.wav", 44100, 2, 44100 * 3,
              [&](std::size_t i, unsigned c) { return i % 11025 == 50 ? 0.9 : base(i, c); });
    write_wav(dir / "sub" / "deep.wav", 48000, 1, 48000 * 2, sine(440, -20, 48000));
    ASSERT_TRUE(convert(dir / "sub" / "deep.wav", dir / "sub" / "deep.flac"));
    fs::remove(dir / "sub" / "deep.wav");

    Call c = run(dir.string() + "/");
    ASSERT_TRUE(c.ok) << c.reply;
    const fs::path out = tmp / "Drums_loudness";
    EXPECT_EQ(c.reply, jstr(out.string()));
    const std::string src = dir.string() + "/";
    EXPECT_EQ(c.events,
              (std::vector<std::string>{
                  progress(1, 3, src + "peaky.wav", "normalizing"), progress(2, 3, src + "quiet.wav", "normalizing"),
                  progress(3, 3, src + "sub/deep.flac", "normalizing"), progress(3, 3, "", "done")}));

    auto quiet = measure(out / "quiet.wav");
    ASSERT_TRUE(quiet.integrated_lufs) << quiet.note;
    EXPECT_NEAR(*quiet.integrated_lufs, -14.0, 0.05);
    auto deep = measure(out / "sub" / "deep.wav");
    ASSERT_TRUE(deep.integrated_lufs) << deep.note;
    EXPECT_NEAR(*deep.integrated_lufs, -14.0, 0.05);
    auto w = read_wav16(out / "sub" / "deep.wav");
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.rate, 48000u);
    EXPECT_EQ(w.bits, 16);
    EXPECT_EQ(w.samples.size(), 48000u * 2 * 2);

    // The clicks would land above -1 dBFS at the loudness gain: the highest
    // sample sits at -1 dBFS (0.89125 * 32767) and the file stays quieter.
    EXPECT_NEAR(peak16(out / "peaky.wav"), 29204, 2);
    auto peaky = measure(out / "peaky.wav");
    ASSERT_TRUE(peaky.integrated_lufs);
    EXPECT_LT(*peaky.integrated_lufs, -14.5);

    // A second run replaces the copies.
    fs::resize_file(out / "quiet.wav", 10);
    ASSERT_TRUE(run(dir).ok);
    EXPECT_NEAR(*measure(out / "quiet.wav").integrated_lufs, -14.0, 0.05);
}

TEST_F(Normalize, FlatRunAndEmptyFolder) {
    auto dir = tmp / "kit";
    write_wav(dir / "a.wav", 44100, 2, 44100, sine(440, -20, 44100));
    write_wav(dir / "sub" / "b.wav", 44100, 2, 44100, sine(440, -20, 44100));
    Call c = run(dir, ",\"recursive\":false");
    ASSERT_TRUE(c.ok) << c.reply;
    EXPECT_EQ(c.events.size(), 2u);
    EXPECT_TRUE(fs::exists(tmp / "kit_loudness" / "a.wav"));
    EXPECT_FALSE(fs::exists(tmp / "kit_loudness" / "sub"));

    fs::create_directories(tmp / "empty");
    Call e = run(tmp / "empty", ",\"recursive\":null");
    ASSERT_TRUE(e.ok) << e.reply;
    EXPECT_EQ(e.reply, jstr((tmp / "empty_loudness").string()));
    EXPECT_TRUE(fs::is_directory(tmp / "empty_loudness"));
    EXPECT_EQ(e.events, (std::vector<std::string>{progress(1, 1, "", "done")}));

    Call missing = run(tmp / "nope");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.reply, "Not a folder: " + (tmp / "nope").string());
    EXPECT_TRUE(missing.events.empty());
    EXPECT_FALSE(fs::exists(tmp / "nope_loudness"));
}

TEST_F(Normalize, SameStemDifferentExtensionsKeepSeparateCopies) {
    auto dir = tmp / "loops";
    write_wav(dir / "loop.wav", 44100, 2, 44100, sine(440, -20, 44100));
    write_wav(tmp / "src2.wav", 44100, 2, 44100 * 2, sine(440, -20, 44100));
    ASSERT_TRUE(convert(tmp / "src2.wav", dir / "loop.mp3"));
    write_wav(dir / "kick.WAV", 44100, 2, 22050, sine(60, -10, 44100));

    Call c = run(dir);
    ASSERT_TRUE(c.ok) << c.reply;
    const fs::path out = tmp / "loops_loudness";
    // loop.wav keeps its own name; the MP3 copy gets its full source name.
    auto own = read_wav16(out / "loop.wav");
    auto mp3 = read_wav16(out / "loop.mp3.wav");
    EXPECT_EQ(own.samples.size(), 44100u * 2);
    EXPECT_GE(mp3.samples.size(), 44100u * 2 * 2);
    EXPECT_TRUE(fs::exists(out / "kick.WAV"));
    EXPECT_FALSE(fs::exists(out / "kick.wav"));
}

TEST_F(Normalize, BuiltInFailuresEndTheRun) {
    auto dir = tmp / "mixed";
    write_wav(dir / "a.wav", 44100, 2, 44100, sine(440, -20, 44100));
    write_wav(dir / "b_silent.wav", 44100, 2, 44100, [](std::size_t, unsigned) { return 0.0; });
    write_wav(dir / "c.wav", 44100, 2, 44100, sine(440, -20, 44100));
    Call c = run(dir);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.reply, "Could not compute gain for normalization.");
    ASSERT_EQ(c.events.size(), 2u);
    EXPECT_EQ(c.events[1], progress(2, 3, (dir / "b_silent.wav").string(), "normalizing"));
    EXPECT_TRUE(fs::exists(tmp / "mixed_loudness" / "a.wav"));
    EXPECT_FALSE(fs::exists(tmp / "mixed_loudness" / "c.wav"));

    auto midi = tmp / "midi";
    qtest::write_text(midi / "groove.mid", std::string("MThd\0\0\0\x06\0\0\0\x01\0\x60", 14));
    Call m = run(midi);
    EXPECT_FALSE(m.ok);
    EXPECT_EQ(m.reply.rfind("Unsupported or corrupt audio: ", 0), 0u) << m.reply;
    EXPECT_EQ(m.events, (std::vector<std::string>{progress(1, 1, (midi / "groove.mid").string(), "normalizing")}));

    auto ogg = tmp / "ogg";
    write_wav(tmp / "t.wav", 44100, 2, 44100, sine(440, -20, 44100));
    ASSERT_TRUE(convert(tmp / "t.wav", ogg / "t.ogg", "-c:a libvorbis"));
    Call o = run(ogg);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.reply.rfind("Unsupported or corrupt audio: ", 0), 0u) << o.reply;
}

// ------------------------------------------------------- links and leftovers

// Every entry below a folder, as "relative path" (links marked "->").
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.push_back(fs::relative(it->path(), root).string() + (it->is_symlink() ? " ->" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(Normalize, OutputFolderThatResolvesOntoTheSourceIsRefused) {
    auto dir = tmp / "Drums";
    write_wav(dir / "a.wav", 44100, 2, 4410, sine(440, -20, 44100));
    write_wav(dir / "sub" / "b.wav", 44100, 2, 4410, sine(440, -20, 44100));
    const std::string a_before = qtest::read_text(dir / "a.wav");
    const std::string b_before = qtest::read_text(dir / "sub" / "b.wav");
    const fs::path out = tmp / "Drums_loudness";
    const fs::path real_dir = fs::canonical(dir);
    struct Case {
        fs::path link_from, link_to;
        std::string want;
    } cases[] = {
        {out, dir, "Output folder " + out.string() + " is the source folder (it resolves to " + real_dir.string() + ")."},
        {out, dir / "sub",
         "Output folder " + out.string() + " lies inside the source folder (it resolves to " +
             (real_dir / "sub").string() + ")."},
        {out, tmp.path,
         "Output folder " + out.string() + " contains the source folder (it resolves to " +
             fs::canonical(tmp.path).string() + ")."},
        // A sub-folder of an earlier output folder that leads into the source.
        {out / "sub", dir / "sub",
         "Output folder " + (out / "sub").string() + " lies inside the source folder (it resolves to " +
             (real_dir / "sub").string() + ")."},
    };
    for (const Case& k : cases) {
        fs::remove_all(out);
        if (k.link_from != out) fs::create_directories(out);
        fs::create_symlink(k.link_to, k.link_from);
        Call c = run(dir);
        EXPECT_FALSE(c.ok) << k.link_to;
        EXPECT_EQ(c.reply, k.want);
        EXPECT_TRUE(c.events.empty());
        EXPECT_EQ(qtest::read_text(dir / "a.wav"), a_before);
        EXPECT_EQ(qtest::read_text(dir / "sub" / "b.wav"), b_before);
        EXPECT_EQ(tree(dir), (std::vector<std::string>{"a.wav", "sub", "sub/b.wav"}));
    }
}

TEST_F(Normalize, LinkAtAnOutputNameIsReplacedNotWrittenThrough) {
    auto dir = tmp / "kit";
    write_wav(dir / "a.wav", 44100, 2, 44100, sine(440, -20, 44100));
    qtest::write_text(tmp / "elsewhere.wav", "keep me");
    fs::create_directories(tmp / "kit_loudness");
    fs::create_symlink(tmp / "elsewhere.wav", tmp / "kit_loudness" / "a.wav");
    Call c = run(dir);
    ASSERT_TRUE(c.ok) << c.reply;
    EXPECT_EQ(qtest::read_text(tmp / "elsewhere.wav"), "keep me");
    EXPECT_FALSE(fs::is_symlink(tmp / "kit_loudness" / "a.wav"));
    EXPECT_EQ(read_wav16(tmp / "kit_loudness" / "a.wav").samples.size(), 44100u * 2);
    EXPECT_EQ(tree(tmp / "kit_loudness"), (std::vector<std::string>{"a.wav"}));
}

TEST_F(Normalize, SubFolderNamedLikeAnOutputKeepsBoth) {
    auto dir = tmp / "kit";
    write_wav(tmp / "x.wav", 44100, 2, 44100, sine(440, -20, 44100));
    ASSERT_TRUE(convert(tmp / "x.wav", dir / "x.mp3"));
    write_wav(dir / "x.wav" / "y.wav", 44100, 2, 44100, sine(440, -20, 44100));
    Call c = run(dir);
    ASSERT_TRUE(c.ok) << c.reply;
    EXPECT_EQ(tree(tmp / "kit_loudness"), (std::vector<std::string>{"x.mp3.wav", "x.wav", "x.wav/y.wav"}));
}

// A run that is killed while writing (here by the file-size limit, whose
// signal ends the process) leaves no cut-off copy under a final name, and
// the next run removes its temporary file.
TEST_F(Normalize, KilledRunLeavesNoCutOffCopy) {
    auto dir = tmp / "kit";
    write_wav(dir / "a.wav", 44100, 2, 44100 * 3, sine(440, -20, 44100));
    Call killed = call(home(), "normalize_loudness_folder", "{\"folder\":" + jstr(dir.string()) + "}",
                       "ulimit -f 64;");
    EXPECT_FALSE(killed.ok);
    const fs::path out = tmp / "kit_loudness";
    EXPECT_FALSE(fs::exists(out / "a.wav"));
    auto left = tree(out);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(".a.wav.tmp-", 0), 0u) << left[0];

    // Still being written by someone, as far as anyone can tell: kept.
    Call again = run(dir);
    ASSERT_TRUE(again.ok) << again.reply;
    EXPECT_EQ(tree(out).size(), 2u);
    // Untouched for two minutes: a leftover, removed.
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(2);
    fs::last_write_time(out / left[0], old);
    ASSERT_TRUE(run(dir).ok);
    EXPECT_EQ(tree(out), (std::vector<std::string>{"a.wav"}));
    EXPECT_EQ(read_wav16(out / "a.wav").samples.size(), 44100u * 3 * 2);
}

// The temporary name of a long output name holds that name shortened to fit
// the limit for one name; a leftover of it is still recognised as ours.
TEST_F(Normalize, LeftoverOfALongNameIsRemoved) {
    auto dir = tmp / "kit";
    const std::string name = std::string(245, 'L') + ".wav";
    write_wav(dir / name, 44100, 2, 44100, sine(440, -20, 44100));
    const fs::path out = tmp / "kit_loudness";
    // "." + the name cut to 239 bytes + ".tmp-" + six characters + ".wav"
    // makes 255 bytes, the longest name there can be.
    const std::string leftover = "." + name.substr(0, 239) + ".tmp-Ab12Cd.wav";
    ASSERT_EQ(leftover.size(), 255u);
    qtest::write_text(out / leftover, "cut off");
    fs::last_write_time(out / leftover, fs::file_time_type::clock::now() - std::chrono::minutes(2));
    // Another file's leftover that merely looks alike stays.
    const std::string other = "." + std::string(239, 'M') + ".tmp-Ab12Cd.wav";
    qtest::write_text(out / other, "not ours");
    fs::last_write_time(out / other, fs::file_time_type::clock::now() - std::chrono::minutes(2));

    Call c = run(dir);
    ASSERT_TRUE(c.ok) << c.reply;
    EXPECT_EQ(tree(out), (std::vector<std::string>{other, name}));
}

// --------------------------------------------------------------- ffmpeg mode

class NormalizeFfmpeg : public Normalize {
protected:
    fs::path bin() const { return tmp / "bin"; }
    fs::path log() const { return tmp / "ffmpeg.log"; }

    void SetUp() override {
        qtest::write_text(home() / "Quillet" / "app_settings.json", "{\"use_ffmpeg_normalize\": true}");
        // Records each call's arguments (one per line, then "--") and where
        // its standard input comes from, and writes the output file.
        qtest::write_text(bin() / "ffmpeg",
                          "#!/bin/sh\n"
                          "if [ \"$1\" = -version ]; then exit ${FAKE_PROBE_EXIT:-0}; fi\n"
                          "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
                          "  echo \"stdin=$(readlink /proc/$$/fd/0)\"; echo --; } >> \"$FAKE_LOG\"\n"
                          "for last; do :; done\n"
                          "printf fake > \"$last\"\n"
                          "exit ${FAKE_EXIT:-0}\n");
        fs::permissions(bin() / "ffmpeg", fs::perms::owner_all);
    }
    // One worker, so that the log holds the calls one after another in order
    // (runs with many workers are compared in normalize_workers_test).
    std::string env(const std::string& more = "") const {
        return more + " QUILLET_WORKERS=1 FAKE_LOG=" + sh_quote(log().string()) + " PATH=" + sh_quote(bin().string()) + ":\"$PATH\"";
    }
    // The log with each temporary output name ("dir/.NAME.tmp-XXXXXX.wav",
    // written first and renamed over the output) shown as the output "dir/NAME".
    std::string logged() const {
        static const std::regex temp_name(R"(/\.([^/\n]+)\.tmp-[A-Za-z0-9]{6}\.wav\n)");
        return std::regex_replace(qtest::read_text(log()), temp_name, "/$1\n");
    }
    // One call's record; `rate` is the source's rate ("" when the decoder
    // cannot tell it, and the copy's rate is left to ffmpeg).
    static std::string record(const fs::path& src, const fs::path& out, const std::string& rate = "44100") {
        return "-hide_banner\n-y\n-nostdin\n-i\n" + src.string() + "\n-af\nloudnorm=I=-14:TP=-1:LRA=11\n" +
               (rate.empty() ? "" : "-ar\n" + rate + "\n") + out.string() + "\nstdin=/dev/null\n--\n";
    }
};

TEST_F(NormalizeFfmpeg, PassesExactArguments) {
    auto dir = tmp / "My Kit";
    write_wav(dir / "a b.wav", 44100, 2, 4410, sine(440, -20, 44100));
    write_wav(dir / "sub" / "c.wav", 44100, 2, 4410, sine(440, -20, 44100));
    ASSERT_TRUE(convert(dir / "sub" / "c.wav", dir / "sub" / "c.flac"));
    fs::remove(dir / "sub" / "c.wav");

    Call c = run(dir, "", env());
    ASSERT_TRUE(c.ok) << c.reply;
    const fs::path out = tmp / "My Kit_loudness";
    EXPECT_EQ(logged(),
              record(dir / "a b.wav", out / "a b.wav") + record(dir / "sub" / "c.flac", out / "sub" / "c.wav"));
    EXPECT_EQ(qtest::read_text(out / "a b.wav"), "fake");
    EXPECT_EQ(c.events.size(), 3u);
}

// The copy keeps the source's rate: "-ar" with the rate the decoder reports,
// before the output path; without it ffmpeg writes loudnorm's 192 kHz.
TEST_F(NormalizeFfmpeg, AsksForTheSourcesRate) {
    auto dir = tmp / "kit";
    struct Case {
        std::string name;     // the source, in listing order
        std::uint32_t rate;   // written at this rate (0: bytes no decoder reads)
        std::string convert;  // converted from a WAV into this name when not empty
        std::string logged;   // the "-ar" value expected, "" for none
    };
    const std::vector<Case> cases = {
        {"a44.wav", 44100, "", "44100"},
        {"b48.wav", 48000, "", "48000"},
        {"c22 mono.wav", 22050, "", "22050"},
        {"d96.flac", 96000, "d96.flac", "96000"},
        {"e32.aiff", 32000, "e32.aiff", "32000"},
        {"f48.mp3", 48000, "f48.mp3", "48000"},
        {"g.ogg", 0, "", ""},
        {"h.mid", 0, "", ""},
        {"i broken.wav", 0, "", ""},
    };
    std::string want;
    for (const Case& k : cases) {
        if (k.rate == 0) {
            qtest::write_text(dir / k.name, "not audio that the decoder reads");
        } else if (k.convert.empty()) {
            write_wav(dir / k.name, k.rate, k.name.find("mono") != std::string::npos ? 1 : 2, k.rate / 10,
                      sine(440, -20, k.rate));
        } else {
            write_wav(tmp / "src.wav", k.rate, 2, k.rate / 10, sine(440, -20, k.rate));
            ASSERT_TRUE(convert(tmp / "src.wav", dir / k.convert)) << k.name;
        }
        const fs::path out = tmp / "kit_loudness" / (fs::path(k.name).stem().string() + ".wav");
        want += record(dir / k.name, out, k.logged);
    }
    Call c = run(dir, "", env());
    ASSERT_TRUE(c.ok) << c.reply;
    EXPECT_EQ(logged(), want);
}

// With the real ffmpeg, where it is installed: the copies keep 44.1 and
// 48 kHz (loudnorm alone would give 192 kHz).
TEST_F(Normalize, FfmpegCopiesKeepTheSourcesRate) {
    if (qtest::run_shell("command -v ffmpeg >/dev/null 2>&1").exit_code != 0) GTEST_SKIP() << "ffmpeg is not installed";
    qtest::write_text(home() / "Quillet" / "app_settings.json", "{\"use_ffmpeg_normalize\": true}");
    auto dir = tmp / "kit";
    write_wav(dir / "a44.wav", 44100, 2, 44100, sine(440, -20, 44100));
    write_wav(tmp / "src48.wav", 48000, 1, 48000, sine(440, -20, 48000));
    ASSERT_TRUE(convert(tmp / "src48.wav", dir / "b48.flac"));
    Call c = run(dir);
    ASSERT_TRUE(c.ok) << c.reply;
    for (const auto& [name, rate] : {std::pair<std::string, std::uint32_t>{"a44.wav", 44100}, {"b48.wav", 48000}}) {
        auto w = read_wav16(tmp / "kit_loudness" / name);
        EXPECT_EQ(w.rate, rate) << name;
        // About a second of audio, not four times as many frames.
        EXPECT_NEAR(static_cast<double>(w.samples.size()) / std::max<unsigned>(w.channels, 1), rate, rate * 0.05) << name;
    }
}

TEST_F(NormalizeFfmpeg, DashFolderIsNotTakenForAnOption) {
    write_wav(tmp / "-kit" / "a.wav", 44100, 2, 4410, sine(440, -20, 44100));
    Call c = call(home(), "normalize_loudness_folder", "{\"folder\":\"-kit\"}",
                  "cd " + sh_quote(tmp.path.string()) + " &&" + env());
    ASSERT_TRUE(c.ok) << c.reply;
    EXPECT_EQ(c.reply, "\"-kit_loudness\"");
    EXPECT_EQ(logged(), record("./-kit/a.wav", "./-kit_loudness/a.wav"));
    EXPECT_EQ(qtest::read_text(tmp / "-kit_loudness" / "a.wav"), "fake");
}

TEST_F(NormalizeFfmpeg, FailingFfmpegEndsTheRun) {
    auto dir = tmp / "kit";
    write_wav(dir / "a.wav", 44100, 2, 4410, sine(440, -20, 44100));
    write_wav(dir / "b.wav", 44100, 2, 4410, sine(440, -20, 44100));
    Call c = run(dir, "", env("FAKE_EXIT=1"));
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.reply, "ffmpeg failed on " + (dir / "a.wav").string());
    EXPECT_EQ(c.events.size(), 1u);
}

TEST_F(NormalizeFfmpeg, BuiltInWhenFfmpegDoesNotRun) {
    auto dir = tmp / "kit";
    write_wav(dir / "a.wav", 44100, 2, 44100 * 2, sine(440, -24, 44100));
    // The probe fails, then no ffmpeg at all on the search path.
    for (const std::string& e : {env("FAKE_PROBE_EXIT=1"), std::string("PATH=") + sh_quote((tmp / "none").string())}) {
        fs::remove_all(tmp / "kit_loudness");
        Call c = run(dir, "", e);
        ASSERT_TRUE(c.ok) << c.reply;
        auto r = measure(tmp / "kit_loudness" / "a.wav");
        ASSERT_TRUE(r.integrated_lufs) << r.note;
        EXPECT_NEAR(*r.integrated_lufs, -14.0, 0.05);
    }
    EXPECT_FALSE(fs::exists(log()));
}

}  // namespace
