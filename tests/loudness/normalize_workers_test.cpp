// Normalisation spread over workers leaves exactly what one worker leaves:
// the same driver output byte for byte, the same files with the same bytes
// and names, and after a failure the same first error and nothing of the
// files after it.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "fixtures.h"

namespace {

using namespace ltest;
namespace fs = std::filesystem;
using qtest::sh_quote;

// Every entry below a folder with the bytes of its files.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        out[rel] = e.is_directory() ? std::string("<folder>") : qtest::read_text(e.path());
    }
    return out;
}

class NormalizeWorkers : public ::testing::Test {
protected:
    qtest::TempDir tmp;
    fs::path home() const { return tmp / "config"; }
    fs::path src() const { return tmp / "Kit"; }
    fs::path out() const { return tmp / "Kit_loudness"; }

    struct Run {
        std::string stdout_text;
        std::map<std::string, std::string> files;
    };
    // Runs the command with `workers` (empty: one per core) into a fresh
    // output folder and takes what it left.
    Run run(const std::string& workers, const std::string& env = "") {
        fs::remove_all(out());
        auto r = qtest::invoke(home(), "normalize_loudness_folder", "{\"folder\":" + jstr(src().string()) + "}", {},
                               env + (workers.empty() ? "" : " QUILLET_WORKERS=" + workers));
        return {r.out, snapshot(out())};
    }
    void expect_same_for_any_workers(const std::string& env = "") {
        const Run one = run("1", env);
        ASSERT_FALSE(one.stdout_text.empty());
        for (const std::string workers : {"3", ""}) {
            SCOPED_TRACE("workers " + (workers.empty() ? std::string("one per core") : workers));
            const Run many = run(workers, env);
            EXPECT_EQ(many.stdout_text, one.stdout_text);
            EXPECT_TRUE(many.files == one.files) << "the output folders differ";
        }
    }

    // Files in several folders, some converted, names that collide once
    // converted, a name that is not UTF-8 (each long enough to be gated).
    void make_kit() {
        for (int i = 0; i < 6; ++i)
            write_wav(src() / ("hit " + std::to_string(i) + ".wav"), 44100, 2, 22050 * (1 + i % 3),
                      sine(300.0 + 50 * i, -20.0 - i, 44100));
        write_wav(src() / "loops" / "loop.wav", 48000, 1, 24000, sine(220, -18, 48000));
        ASSERT_TRUE(convert(src() / "loops" / "loop.wav", src() / "loops" / "loop.flac"));
        ASSERT_TRUE(convert(src() / "hit 1.wav", src() / "loops" / "loop.mp3"));
        write_wav(src() / "caf\xE9" / "b\xE9.wav", 44100, 6, 22050, sine(500, -16, 44100));
    }
};

TEST_F(NormalizeWorkers, BuiltInOutputsAreTheSame) {
    make_kit();
    expect_same_for_any_workers();
    const Run last = run("");
    EXPECT_EQ(last.files.count("loops/loop.flac.wav"), 1u) << last.stdout_text;
    EXPECT_EQ(last.files.count("caf\xE9/b\xE9.wav"), 1u);
}

TEST_F(NormalizeWorkers, FirstErrorIsTheSequentialOneAndNothingAfterItIsLeft) {
    make_kit();
    // Listing order puts "hit 3.wav" before the sub-folders: it is silent,
    // so no gain exists for it and the run ends there. A damaged file later
    // on fails too, but a sequential run never reaches it.
    write_wav(src() / "hit 3.wav", 44100, 2, 22050, [](std::size_t, unsigned) { return 0.0; });
    qtest::write_text(src() / "zz" / "damaged.wav", "RIFF\x10\x00\x00\x00WAVEjunkjunk");
    const Run one = run("1");
    EXPECT_NE(one.stdout_text.find("err \"Could not compute gain for normalization.\""), std::string::npos)
        << one.stdout_text;
    EXPECT_EQ(one.files.count("hit 4.wav"), 0u);
    EXPECT_EQ(one.files.count("zz"), 0u);
    for (const auto& [name, bytes] : one.files) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    expect_same_for_any_workers();
}

TEST_F(NormalizeWorkers, FfmpegModeOutputsAreTheSame) {
    make_kit();
    const fs::path bin = tmp / "bin";
    qtest::write_text(home() / "Quillet" / "app_settings.json", "{\"use_ffmpeg_normalize\": true}");
    // Copies its input through the real ffmpeg without the filter (a whole
    // WAV as long as the source, so it passes the check of the copy); fails
    // on a file name holding "4".
    std::string real = qtest::run_shell("command -v ffmpeg").out;
    while (!real.empty() && real.back() == '\n') real.pop_back();
    ASSERT_FALSE(real.empty());
    qtest::write_text(bin / "ffmpeg",
                      "#!/bin/sh\n"
                      "if [ \"$1\" = -version ]; then exit 0; fi\n"
                      "for last; do :; done\n"
                      "case \"${5##*/}\" in *4*) exit 1;; esac\n"
                      "exec " + sh_quote(real) + " -v error -nostdin -y -i \"$5\" \"$last\"\n");
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    const std::string env = "PATH=" + sh_quote(bin.string()) + ":\"$PATH\"";
    expect_same_for_any_workers(env);
    const Run last = run("", env);
    EXPECT_NE(last.stdout_text.find("err \"ffmpeg failed on " + (src() / "hit 4.wav").string() + "\""),
              std::string::npos)
        << last.stdout_text;
}

}  // namespace
