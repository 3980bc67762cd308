// Preview answers and the preview cache through the command-line driver.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "fixtures.h"

namespace {

using namespace ltest;
namespace fs = std::filesystem;

class Preview : public ::testing::Test {
protected:
    qtest::TempDir tmp;
    fs::path home() const { return tmp / "config"; }
    fs::path cache() const { return home() / "Quillet" / "preview_cache"; }

    Call prepare(const std::string& path) {
        return call(home(), "prepare_audio_preview", "{\"path\":" + jstr(path) + "}");
    }
    static std::string sha256_hex(const std::string& text) {
        auto r = qtest::run_shell("printf '%s' " + qtest::sh_quote(text) + " | sha256sum");
        return r.out.substr(0, 64);
    }
    static std::string reply(const fs::path& p, const char* mime, bool transcoded) {
        return "{\"path\":" + jstr(p.string()) + ",\"mime\":" + jstr(mime) +
               ",\"transcoded\":" + (transcoded ? "true" : "false") + "}";
    }
};

TEST_F(Preview, PlayableFilesAnswerThemselves) {
    const std::pair<const char*, const char*> cases[] = {
        {"Kit.WAV", "audio/wav"}, {"Song.MP3", "audio/mpeg"}, {"Loop.ogg", "audio/ogg"}};
    for (const auto& [name, mime] : cases) {
        qtest::write_text(tmp / name, "not even audio");
        Call c = prepare("  " + (tmp / name).string() + "\n");
        ASSERT_TRUE(c.ok) << c.reply;
        EXPECT_EQ(c.reply, reply(tmp / name, mime, false));
    }
    EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(Preview, Refusals) {
    qtest::write_text(tmp / "a.oga", "x");
    qtest::write_text(tmp / "a.txt", "x");
    fs::create_directories(tmp / "dir.flac");
    EXPECT_EQ(prepare((tmp / "missing.flac").string()).reply, "File not found.");
    EXPECT_EQ(prepare((tmp / "dir.flac").string()).reply, "File not found.");
    EXPECT_EQ(prepare((tmp / "a.oga").string()).reply, "Not a supported audio file for preview.");
    EXPECT_EQ(prepare((tmp / "a.txt").string()).reply, "Not a supported audio file for preview.");
}

// A pipe or device would hang the player or never end: only regular files
// are answered, also behind a link.
TEST_F(Preview, PipesAndDevicesAreNotFiles) {
    for (const char* name : {"pipe.wav", "pipe.mp3", "pipe.ogg", "pipe.flac"})
        ASSERT_EQ(::mkfifo((tmp / name).c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", tmp / "zero.mp3");
    fs::create_symlink("/dev/zero", tmp / "zero.wav");
    for (const char* name : {"pipe.wav", "pipe.mp3", "pipe.ogg", "pipe.flac", "zero.mp3", "zero.wav"})
        EXPECT_EQ(prepare((tmp / name).string()).reply, "File not found.") << name;
    EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(Preview, TranscodesOnceIntoTheCache) {
    auto wav = tmp / "pad.wav";
    write_wav(wav, 48000, 1, 48000, sine(440, -12, 48000));
    auto flac = tmp / "Pad.flac";
    ASSERT_TRUE(convert(wav, flac));
    const fs::path copy = cache() / (sha256_hex(flac.string()) + ".wav");

    Call c = prepare(" " + flac.string());
    ASSERT_TRUE(c.ok) << c.reply;
    EXPECT_EQ(c.reply, reply(copy, "audio/wav", true));
    auto w = read_wav16(copy);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.rate, 48000u);
    EXPECT_EQ(w.samples.size(), 48000u * 2);
    EXPECT_EQ(std::distance(fs::directory_iterator(cache()), fs::directory_iterator{}), 1);

    struct stat first;
    ASSERT_EQ(::stat(copy.c_str(), &first), 0);
    Call again = prepare(flac.string());
    EXPECT_EQ(again.reply, c.reply);
    struct stat second;
    ASSERT_EQ(::stat(copy.c_str(), &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino);  // not written again

    // AIFF goes through the cache too.
    auto aiff = tmp / "x.aif";
    ASSERT_TRUE(convert(wav, aiff, "-f aiff"));
    Call a = prepare(aiff.string());
    ASSERT_TRUE(a.ok) << a.reply;
    EXPECT_EQ(a.reply, reply(cache() / (sha256_hex(aiff.string()) + ".wav"), "audio/wav", true));
}

// The page holds only the lossy text (U+FFFD for the bad bytes) of a name
// that is not valid UTF-8: the one file whose path reads so is played, from a
// copy in the cache, since the page could not name the file itself. When two
// paths read the same, neither is chosen.
TEST_F(Preview, LossyTextOfNamesThatAreNotUtf8FindsTheFile) {
    const fs::path dir = tmp / "dir\xE9";
    fs::create_directories(dir);
    const fs::path wav = dir / "Caf\xE9 Snare.wav";
    write_wav(wav, 44100, 1, 22050, sine(440, -12, 44100));
    const std::string lossy = (tmp / "dir\uFFFD" / "Caf\uFFFD Snare.wav").string();

    Call c = prepare(lossy);
    ASSERT_TRUE(c.ok) << c.reply;
    const fs::path copy = cache() / (sha256_hex(wav.string()) + ".wav");
    EXPECT_EQ(c.reply, reply(copy, "audio/wav", true));
    auto w = read_wav16(copy);
    EXPECT_EQ(w.rate, 44100u);
    EXPECT_EQ(w.samples.size(), 22050u * 2);

    write_wav(dir / "Caf\xE8 Snare.wav", 44100, 1, 22050, sine(440, -12, 44100));
    EXPECT_EQ(prepare(lossy).reply, "File not found.");
}

TEST_F(Preview, ChangedSourceIsTranscodedAgain) {
    auto flac = tmp / "pad.flac";
    write_wav(tmp / "one.wav", 44100, 2, 44100, sine(440, -12, 44100));
    write_wav(tmp / "two.wav", 44100, 2, 22050, sine(440, -12, 44100));
    ASSERT_TRUE(convert(tmp / "one.wav", flac));
    const fs::path copy = cache() / (sha256_hex(flac.string()) + ".wav");
    ASSERT_TRUE(prepare(flac.string()).ok);
    EXPECT_EQ(read_wav16(copy).samples.size(), 44100u * 2);

    // The source is replaced and is now newer than the copy.
    ASSERT_TRUE(convert(tmp / "two.wav", flac));
    struct utimbuf later {};
    later.actime = later.modtime = ::time(nullptr) + 60;
    ASSERT_EQ(::utime(flac.c_str(), &later), 0);
    ASSERT_TRUE(prepare(flac.string()).ok);
    EXPECT_EQ(read_wav16(copy).samples.size(), 22050u * 2);
}

// A transcode that was killed left its copy under a temporary name; the next
// transcode of that source removes it once it is clearly abandoned.
TEST_F(Preview, AbandonedTemporaryCopyIsRemoved) {
    auto flac = tmp / "pad.flac";
    write_wav(tmp / "one.wav", 44100, 2, 4410, sine(440, -12, 44100));
    ASSERT_TRUE(convert(tmp / "one.wav", flac));
    const std::string name = sha256_hex(flac.string()) + ".wav";
    const fs::path left = cache() / ("." + name + ".tmp-Ab12Cd");
    qtest::write_text(left, "cut off");
    fs::last_write_time(left, fs::file_time_type::clock::now() - std::chrono::minutes(2));
    ASSERT_TRUE(prepare(flac.string()).ok);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(std::distance(fs::directory_iterator(cache()), fs::directory_iterator{}), 1);
}

TEST_F(Preview, FailedTranscodeLeavesNothingBehind) {
    auto midi = tmp / "Groove.mid";
    qtest::write_text(midi, std::string("MThd\0\0\0\x06\0\0\0\x01\0\x60", 14));
    Call c = prepare(midi.string());
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.reply.rfind("Unsupported or corrupt audio: ", 0), 0u) << c.reply;
    ASSERT_TRUE(fs::is_directory(cache()));
    EXPECT_TRUE(fs::is_empty(cache()));

    // A damaged FLAC whose copy cannot be made leaves no file to be served
    // later either.
    qtest::write_text(tmp / "bad.flac", "fLaC garbage garbage garbage");
    EXPECT_FALSE(prepare((tmp / "bad.flac").string()).ok);
    EXPECT_TRUE(fs::is_empty(cache()));

    // A copy that was written but cannot be put in place is removed too.
    write_wav(tmp / "ok.wav", 44100, 2, 4410, sine(440, -12, 44100));
    ASSERT_TRUE(convert(tmp / "ok.wav", tmp / "ok.flac"));
    const fs::path blocker = cache() / (sha256_hex((tmp / "ok.flac").string()) + ".wav");
    fs::create_directories(blocker);
    Call blocked = prepare((tmp / "ok.flac").string());
    EXPECT_FALSE(blocked.ok);
    EXPECT_EQ(blocked.reply, "Could not create preview cache: Is a directory (os error 21)");
    EXPECT_EQ(std::distance(fs::directory_iterator(cache()), fs::directory_iterator{}), 1);
}

}  // namespace
