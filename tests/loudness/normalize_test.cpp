// Folder normalisation through the command-line driver: the built-in gain
// with its ceiling, output naming, events, failures, and the ffmpeg mode
// through a stand-in "ffmpeg" script that records its arguments.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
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
// the next run removes its temporary file, however new.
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

    // Its writer is gone (nobody holds its lock): a leftover, removed.
    Call again = run(dir);
    ASSERT_TRUE(again.ok) << again.reply;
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

    // What the stand-in writes as its copy: a tenth of a second, as long as
    // the sources of these tests.
    fs::path copy() const { return tmp / "copy.wav"; }

    void SetUp() override {
        qtest::write_text(home() / "Quillet" / "app_settings.json", "{\"use_ffmpeg_normalize\": true}");
        write_wav(copy(), 44100, 2, 4410, sine(440, -14, 44100));
        // Records each call's arguments (one per line, then "--") and where
        // its standard input comes from, and writes the output file.
        qtest::write_text(bin() / "ffmpeg",
                          "#!/bin/sh\n"
                          "if [ \"$1\" = -version ]; then exit ${FAKE_PROBE_EXIT:-0}; fi\n"
                          "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
                          "  echo \"stdin=$(readlink /proc/$$/fd/0)\"; echo --; } >> \"$FAKE_LOG\"\n"
                          "for last; do :; done\n"
                          "cat \"$FAKE_COPY\" > \"$last\"\n"
                          "exit ${FAKE_EXIT:-0}\n");
        fs::permissions(bin() / "ffmpeg", fs::perms::owner_all);
    }
    // One worker, so that the log holds the calls one after another in order
    // (runs with many workers are compared in normalize_workers_test).
    std::string env(const std::string& more = "") const {
        return " FAKE_COPY=" + sh_quote(copy().string()) + " " + more + " QUILLET_WORKERS=1 FAKE_LOG=" +
               sh_quote(log().string()) + " PATH=" + sh_quote(bin().string()) + ":\"$PATH\"";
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
    EXPECT_EQ(qtest::read_text(out / "a b.wav"), qtest::read_text(copy()));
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

// With the real ffmpeg: copies of every kind the decoders read pass the
// check of the copy against its source, each as long as its source (an MP3
// copy without the encoder's delay and padding, which ffmpeg trims).
TEST_F(Normalize, FfmpegCopiesOfEveryKindPassTheirCheck) {
    if (qtest::run_shell("command -v ffmpeg >/dev/null 2>&1").exit_code != 0) GTEST_SKIP() << "ffmpeg is not installed";
    qtest::write_text(home() / "Quillet" / "app_settings.json", "{\"use_ffmpeg_normalize\": true}");
    auto dir = tmp / "kit";
    struct Case {
        std::string name;      // the source
        std::uint32_t rate;
        unsigned channels;
        std::size_t frames;
        std::string tool;      // "" a WAV as written; else a command line making the source "$out" from "$in"
    };
    const std::vector<Case> cases = {
        {"a 44k stereo.wav", 44100, 2, 41870, ""},
        {"b 48k mono.wav", 48000, 1, 36001, ""},
        {"c 22k mono.wav", 22050, 1, 26400, ""},
        {"d 96k 24 bit.wav", 96000, 2, 48464, "ffmpeg -nostdin -i \"$in\" -c:a pcm_s24le \"$out\""},
        {"e 96k.flac", 96000, 2, 54800, "flac -s -o \"$out\" \"$in\""},
        {"f 32k.aiff", 32000, 2, 24640, "sox \"$in\" \"$out\""},
        {"g 44k lame.mp3", 44100, 2, 41870, "lame --quiet \"$in\" \"$out\""},
        {"h 44k lame vbr.mp3", 44100, 1, 30000, "lame --quiet -V2 \"$in\" \"$out\""},
        {"i 8k lame.mp3", 8000, 1, 8080, "lame --quiet \"$in\" \"$out\""},
        {"j 48k lame no tag.mp3", 48000, 2, 36000, "lame --quiet -t \"$in\" \"$out\""},
        {"k 48k ffmpeg.mp3", 48000, 2, 36000, "ffmpeg -nostdin -i \"$in\" \"$out\""},
        {"l 22k 6 channels.wav", 22050, 6, 30000, ""},
    };
    for (const Case& k : cases) {
        const fs::path in = k.tool.empty() ? dir / k.name : tmp / "made.wav";
        write_wav(in, k.rate, k.channels, k.frames, sine(440, -20, k.rate));
        if (k.tool.empty()) continue;
        const std::string line = "in=" + sh_quote(in.string()) + " out=" + sh_quote((dir / k.name).string()) + "; " +
                                 k.tool + " >/dev/null 2>&1";
        ASSERT_EQ(qtest::run_shell(line).exit_code, 0) << line;
    }
    Call c = run(dir);
    ASSERT_TRUE(c.ok) << c.reply;
    for (const Case& k : cases) {
        const auto w = read_wav16(tmp / "kit_loudness" / (fs::path(k.name).stem().string() + ".wav"));
        EXPECT_EQ(w.rate, k.rate) << k.name;
        const std::size_t frames = w.samples.size() / std::max<unsigned>(w.channels, 1);
        if (!k.name.ends_with(".mp3")) {
            EXPECT_EQ(frames, k.frames) << k.name;
        } else {
            // Without a tag that states the encoder's delay and padding
            // ffmpeg keeps them (up to two MPEG frames), and an encoder may
            // state them a few samples off.
            EXPECT_GE(frames + k.rate / 200, k.frames) << k.name;
            EXPECT_LE(frames, k.frames + 2 * 1152 + k.rate / 200) << k.name;
        }
    }
}

// A full disk: ffmpeg 5.1 exits with 0 when it cannot write its trailer, and
// the copy it leaves is cut off. Needs a small file system of its own, so it
// runs where a tmpfs can be mounted (as root).
TEST_F(Normalize, FfmpegOnAFullDiskFails) {
    if (qtest::run_shell("command -v ffmpeg >/dev/null 2>&1").exit_code != 0) GTEST_SKIP() << "ffmpeg is not installed";
    const fs::path disk = tmp / "disk";
    fs::create_directories(disk);
    if (::mount("quillet-test", disk.c_str(), "tmpfs", 0, "size=3m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "), so no full disk to test on";
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    qtest::write_text(home() / "Quillet" / "app_settings.json", "{\"use_ffmpeg_normalize\": true}");
    const fs::path dir = disk / "kit";
    write_wav(dir / "a.wav", 22050, 1, 22050 * 8, sine(440, -20, 22050));
    // Filled to within 300 kB: less than the copy's 345 kB.
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(disk.c_str(), &vfs), 0);
    const std::uint64_t room = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    ASSERT_GT(room, 300000u);
    {
        const int fd = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(room - 300000)), 0);
        ::close(fd);
    }
    Call c = run(dir, "", "QUILLET_WORKERS=1");
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.reply, "ffmpeg failed on " + (dir / "a.wav").string());
    EXPECT_EQ(tree(disk / "kit_loudness"), std::vector<std::string>{});
}

TEST_F(NormalizeFfmpeg, DashFolderIsNotTakenForAnOption) {
    write_wav(tmp / "-kit" / "a.wav", 44100, 2, 4410, sine(440, -20, 44100));
    Call c = call(home(), "normalize_loudness_folder", "{\"folder\":\"-kit\"}",
                  "cd " + sh_quote(tmp.path.string()) + " &&" + env());
    ASSERT_TRUE(c.ok) << c.reply;
    EXPECT_EQ(c.reply, "\"-kit_loudness\"");
    EXPECT_EQ(logged(), record("./-kit/a.wav", "./-kit_loudness/a.wav"));
    EXPECT_EQ(qtest::read_text(tmp / "-kit_loudness" / "a.wav"), qtest::read_text(copy()));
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

// ffmpeg's exit status is not taken on trust: a copy whose WAV header does
// not agree with its size, or whose length is not the source's, is not put
// in place, and the run fails as for any failed ffmpeg run. (ffmpeg 5.1
// exits with 0 when the disk fills while it writes the trailer: the copy is
// cut off and its header still holds the sizes it began with.)
TEST_F(NormalizeFfmpeg, CopyThatDisagreesWithItselfOrItsSourceFails) {
    auto dir = tmp / "kit";
    write_wav(dir / "a.wav", 44100, 2, 4410, sine(440, -20, 44100));  // 0.1 s
    // The bytes of a WAV of `frames` stereo frames at 44.1 kHz.
    auto wav_of = [&](std::size_t frames) {
        write_wav(tmp / "made.wav", 44100, 2, frames, sine(440, -14, 44100));
        return qtest::read_text(tmp / "made.wav");
    };
    auto set32 = [](std::string s, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
        return s;
    };
    const std::string whole = wav_of(4410);
    const std::string left_as_begun =
        set32(set32(whole.substr(0, whole.size() * 85 / 100), 4, 0xFFFFFFFF), 40, 0xFFFFFFFF);
    struct Case {
        std::string what;
        std::string bytes;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"the same length", whole, true},
        {"2 ms shorter", wav_of(4410 - 88), true},
        {"2 ms longer", wav_of(4410 + 88), true},
        {"cut off, sizes as ffmpeg begins with", left_as_begun, false},
        {"cut off, sizes of the whole", whole.substr(0, whole.size() - 1000), false},
        {"RIFF size off", set32(whole, 4, static_cast<std::uint32_t>(whole.size() - 8 + 2)), false},
        {"data size past the end", set32(whole, 40, static_cast<std::uint32_t>(whole.size() - 44 + 4)), false},
        {"10 ms shorter", wav_of(4410 - 441), false},
        {"10 ms longer", wav_of(4410 + 441), false},
        {"half as long", wav_of(2205), false},
        {"no WAV", "fake", false},
        {"empty", "", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fs::remove_all(tmp / "kit_loudness");
        qtest::write_text(tmp / "case.wav", k.bytes);
        Call c = run(dir, "", env("FAKE_COPY=" + sh_quote((tmp / "case.wav").string())));
        if (k.passes) {
            ASSERT_TRUE(c.ok) << c.reply;
            EXPECT_EQ(qtest::read_text(tmp / "kit_loudness" / "a.wav"), k.bytes);
        } else {
            EXPECT_FALSE(c.ok);
            EXPECT_EQ(c.reply, "ffmpeg failed on " + (dir / "a.wav").string());
            // Neither the copy nor its temporary file is left.
            EXPECT_EQ(tree(tmp / "kit_loudness"), std::vector<std::string>{});
        }
    }
}

// A source our decoders cannot read (ffmpeg can): its length is unknown, so
// only the copy's header is checked against the copy's size.
TEST_F(NormalizeFfmpeg, CopyOfASourceOfUnknownLengthIsCheckedByItsHeader) {
    auto dir = tmp / "kit";
    qtest::write_text(dir / "a.ogg", "not audio that the decoder reads");
    write_wav(tmp / "short.wav", 44100, 2, 2205, sine(440, -14, 44100));
    std::string cut = qtest::read_text(tmp / "short.wav");
    cut.resize(cut.size() - 100);
    qtest::write_text(tmp / "cut.wav", cut);
    for (const auto& [file, passes] : {std::pair<std::string, bool>{"short.wav", true}, {"cut.wav", false}}) {
        SCOPED_TRACE(file);
        fs::remove_all(tmp / "kit_loudness");
        Call c = run(dir, "", env("FAKE_COPY=" + sh_quote((tmp / file).string())));
        EXPECT_EQ(c.ok, passes) << c.reply;
        if (!passes) {
            EXPECT_EQ(c.reply, "ffmpeg failed on " + (dir / "a.ogg").string());
        }
        EXPECT_EQ(tree(tmp / "kit_loudness"), passes ? std::vector<std::string>{"a.wav"} : std::vector<std::string>{});
    }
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
