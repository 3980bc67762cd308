/*
 * Tests audio file discovery: extension checks on single names, the path order used to sort
 * results, the flat and recursive folder listings, and the list_folder_audio_flat command that
 * replies with a flat listing. The listing tests build real folders, links and a pipe under a
 * TempDir, then compare the sorted results relative to that folder through rel. Expected orders
 * follow byte order per path component, so upper case sorts before lower case and digits compare
 * as text.
 */
#include "audio/discovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/invoke.h"

namespace {

using namespace quillet::audio;
using qtest::TempDir;
using qtest::write_text;
namespace fs = std::filesystem;

// Drops the base and the single separator after it, so base must prefix every path with exactly
// one separator between; "/t/lib/b.wav" with base "/t/lib" gives "b.wav".
std::vector<std::string> rel(const std::vector<fs::path>& paths, const fs::path& base) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.string().substr(base.string().size() + 1));
    return out;
}

TEST(Extensions, AudioAndLibrarianTests) {
    struct Case {
        const char* path;
        bool audio;
        bool librarian;
    };
    // Matching ignores case and looks only at the last component: "dir.wav/readme" fails, while
    // the trailing separator in "dir/kick.wav/" still leaves kick.wav. Librarian files are the
    // audio ones plus fxp, nmsv, fst and zip.
    const Case cases[] = {
        {"Kick.WAV", true, true},       {"kick.Wav", true, true},      {"dir/a.tar.flac", true, true},
        {"x.aif", true, true},          {"x.AIFF", true, true},        {"x.mp3", true, true},
        {"loop.ogg", true, true},       {"groove.mid", true, true},    {"groove.MIDI", true, true},
        {".wav", false, false},         {"kick.", false, false},       {"kick", false, false},
        {"..", false, false},           {"bank.fxp", false, true},     {"p.nmsv", false, true},
        {"p.FST", false, true},         {"a.zip", false, true},        {"a.wave", false, false},
        {"a.wav.txt", false, false},    {"dir.wav/readme", false, false},
        {"dir/kick.wav/", true, true},  {"/", false, false},          {"a/.", false, false},
        {"k.w\xC3\xA1v", false, false}, {"k.\xFFwav", false, false},   {"k.oga", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_audio_file(c.path), c.audio) << c.path;
        EXPECT_EQ(is_librarian_file(c.path), c.librarian) << c.path;
    }
}

TEST(Extensions, NameExtensionAndStem) {
    // The extension is what follows the last dot. A name whose only dot is its first character has
    // none, while a trailing dot gives an empty one.
    EXPECT_EQ(name_extension("a.tar.flac"), std::optional<std::string_view>("flac"));
    EXPECT_EQ(name_extension("kick."), std::optional<std::string_view>(""));
    EXPECT_EQ(name_extension(".wav"), std::nullopt);
    EXPECT_EQ(name_extension(".."), std::nullopt);
    EXPECT_EQ(name_extension(""), std::nullopt);
    // Only the last extension is dropped, and a name with no extension comes back whole.
    EXPECT_EQ(name_stem("120bpm.loop.wav"), "120bpm.loop");
    EXPECT_EQ(name_stem(".wav"), ".wav");
    EXPECT_EQ(name_stem(""), "");
    EXPECT_EQ(name_stem("kick."), "kick");
}

TEST(PathOrder, ComponentWise) {
    std::vector<fs::path> v = {"r/a.wav", "r/B.wav", "r/9.wav", "r/10.wav", "r/Kick 2.wav", "r/Kick/01.wav",
                               "r/Kick"};
    sort_paths(v);
    // "Kick" and "Kick/01.wav" precede "Kick 2.wav" because "Kick" is a prefix of "Kick 2.wav". A
    // whole-string comparison would instead put the space (0x20) ahead of the separator (0x2F).
    std::vector<fs::path> want = {"r/10.wav", "r/9.wav", "r/B.wav", "r/Kick", "r/Kick/01.wav", "r/Kick 2.wav",
                                  "r/a.wav"};
    EXPECT_EQ(v, want);
    // Code point order is byte order of UTF-8: "z" < "é" < "中".
    std::vector<fs::path> u = {"r/\xE4\xB8\xAD.wav", "r/\xC3\xA9.wav", "r/z.wav"};
    sort_paths(u);
    EXPECT_EQ(u[0], fs::path("r/z.wav"));
    EXPECT_EQ(u[1], fs::path("r/\xC3\xA9.wav"));
}

// The order against a plain component-list comparison, on random paths over
// a small alphabet (shared prefixes, doubled separators, spaces).
TEST(PathOrder, AgreesWithComponentListComparison) {
    // Empty pieces from doubled or trailing separators are dropped, so "a//b/" and "a/b" compare
    // equal and path_less must be false both ways.
    auto components = [](const std::string& s) {
        std::vector<std::string> out;
        if (!s.empty() && s[0] == '/') out.push_back("");  // the root sorts first
        std::string cur;
        for (char c : s) {
            if (c == '/') {
                if (!cur.empty()) out.push_back(cur);
                cur.clear();
            } else {
                cur.push_back(c);
            }
        }
        if (!cur.empty()) out.push_back(cur);
        return out;
    };
    std::uint32_t seed = 12345;
    // A linear congruential step from a fixed seed, so every run repeats the same rounds; the
    // shift keeps the upper bits.
    auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 16; };
    const char alphabet[] = {'a', 'b', 'B', ' ', '/', '\xC3'};
    for (int round = 0; round < 20000; ++round) {
        // Two rounds in three start from the absolute "/lib/", and the rest are relative.
        std::string a = round % 3 ? "/lib/" : "", b = a;
        for (std::uint32_t n = next() % 7; n > 0; --n) a.push_back(alphabet[next() % sizeof alphabet]);
        // b takes a prefix of a, anywhere from empty to all of it, so shared prefixes and equal
        // paths come up often.
        b = a.substr(0, next() % (a.size() + 1));
        for (std::uint32_t n = next() % 7; n > 0; --n) b.push_back(alphabet[next() % sizeof alphabet]);
        const bool want = components(a) < components(b);
        ASSERT_EQ(path_less(fs::path(a), fs::path(b)), want) << "'" << a << "' < '" << b << "'";
    }
}

// Only regular files count, after following links. The folder sub.wav, the broken link, the folder
// link and the pipe are all left out.
TEST(FlatListing, FilesLinksAndFolders) {
    TempDir t;
    const fs::path d = t / "lib";
    for (const char* n : {"b.wav", "B.wav", "10.wav", "9.wav", "keep.FLAC", "note.txt", ".hidden.wav", "x.mid"})
        write_text(d / n, "x");
    fs::create_directories(d / "sub.wav");           // a folder with an audio name
    write_text(d / "sub.wav" / "inner.wav", "x");    // not entered
    fs::create_symlink(d / "b.wav", d / "link.wav");  // link to a file: counts
    fs::create_symlink(d / "nowhere", d / "broken.wav");
    fs::create_symlink(d / "sub.wav", d / "dirlink.wav");
    ASSERT_EQ(::mkfifo((d / "pipe.wav").c_str(), 0644), 0);  // not a regular file

    auto r = list_audio_files_flat(d);
    ASSERT_TRUE(r) << r.error();
    // ".hidden.wav" sorts first because '.' is below the digits; hidden files are kept here.
    EXPECT_EQ(rel(*r, d), (std::vector<std::string>{".hidden.wav", "10.wav", "9.wav", "B.wav", "b.wav",
                                                    "keep.FLAC", "link.wav", "x.mid"}));
    // Every path begins with the folder as given.
    auto with_slash = list_audio_files_flat(d.string() + "/");
    ASSERT_TRUE(with_slash);
    EXPECT_EQ(with_slash->front().string(), d.string() + "/.hidden.wav");
}

TEST(FlatListing, NotAFolder) {
    TempDir t;
    write_text(t / "file.wav", "x");
    auto missing = list_audio_files_flat(t / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Not a folder: " + (t / "missing").string());
    auto file = list_audio_files_recursive(t / "file.wav");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "Not a folder: " + (t / "file.wav").string());
    auto empty = list_audio_files_flat(t.path);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 1u);
}

// Hidden sub-folders and "$Recycle.Bin" in any case are skipped, but only on an exact name, so
// "$RECYCLE.BIN.old" is entered. Folder links are not followed, yet unlike the flat listing, links
// with an audio name are listed by name, even dangling ones.
TEST(RecursiveListing, SkipsHiddenAndRecycleFoldersAndLinks) {
    TempDir t;
    const fs::path d = t / ".start";  // the start folder is read whatever its name
    write_text(d / "top.wav", "x");
    write_text(d / ".hidden.wav", "x");
    write_text(d / ".git" / "obj.wav", "x");
    write_text(d / "$Recycle.Bin" / "gone.wav", "x");
    write_text(d / "$RECYCLE.BIN.old" / "kept.wav", "x");
    write_text(d / "Kick" / "01.wav", "x");
    write_text(d / "Kick 2.wav", "x");
    write_text(d / "deep" / ".cache" / "no.wav", "x");
    write_text(d / "bank.fxp", "x");
    fs::create_directories(t / "elsewhere");
    write_text(t / "elsewhere" / "outside.wav", "x");
    fs::create_directory_symlink(t / "elsewhere", d / "linked");        // never entered
    fs::create_directory_symlink(t / "elsewhere", d / "folderlink.wav");  // listed as an entry
    fs::create_symlink(d / "missing", d / "dangling.wav");

    auto audio = list_audio_files_recursive(d);
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_EQ(rel(*audio, d), (std::vector<std::string>{"$RECYCLE.BIN.old/kept.wav", ".hidden.wav", "Kick/01.wav",
                                                        "Kick 2.wav", "dangling.wav", "folderlink.wav",
                                                        "top.wav"}));
    auto lib = list_librarian_files(d);
    ASSERT_TRUE(lib);
    EXPECT_EQ(lib->size(), audio->size() + 1);
    // "$", "." and "K" all sort before "b", so bank.fxp follows the four names starting with them.
    EXPECT_EQ(rel(*lib, d)[4], "bank.fxp");
}

TEST(RecursiveListing, DepthLimit) {
    TempDir t;
    fs::path p = t / "root";
    // File levelN sits N folders below root. Keeping 32 of the 33 files shows that folders 32 deep
    // are read and the 33rd is not.
    for (int level = 1; level <= 33; ++level) {
        p /= "d";
        write_text(p / ("level" + std::to_string(level) + ".wav"), "x");
    }
    auto r = list_audio_files_recursive(t / "root");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 32u);
    // Deeper files sort first ("d" < "level…").
    EXPECT_EQ(r->front().filename(), "level32.wav");
}

// A sub-folder whose full path is longer than the system allows cannot be
// opened, even by root, which makes a reliable unreadable folder.
TEST(RecursiveListing, UnreadableSubFolderFailsTheWalk) {
    TempDir t;
    const fs::path d = t / "lib";
    write_text(d / "a.wav", "x");
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const std::string name(250, 'n');
    // Each folder is made and opened relative to the previous one, so every call passes a short
    // name while the full path (18 × 251 bytes) passes the system limit. Only one descriptor is
    // held at a time.
    for (int i = 0; i < 18; ++i) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    ::close(fd);
    auto r = list_audio_files_recursive(d);
    ASSERT_FALSE(r);
    // rfind at position 0 is a prefix test: the error names the deep folder that could not be
    // opened, under the first nested folder.
    EXPECT_EQ(r.error().rfind("Could not read folder " + d.string() + "/" + name + "/", 0), 0u) << r.error();
    EXPECT_NE(r.error().find(": File name too long (os error 36)"), std::string::npos) << r.error();
    // The flat listing does not look into sub-folders.
    auto flat = list_audio_files_flat(d);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->size(), 1u);
    // The path is too long for remove_all; rm walks it relative to each folder.
    qtest::run_shell("rm -rf " + qtest::sh_quote(d.string()));
}

TEST(RecursiveListing, UnreadableSubFolderPermissions) {
    // Root ignores permission bits, so the folder would still be read.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    TempDir t;
    write_text(t / "lib" / "locked" / "a.wav", "x");
    fs::permissions(t / "lib" / "locked", fs::perms::none);
    auto r = list_audio_files_recursive(t / "lib");
    // Permissions are restored before any assertion, so the temporary folder can still be removed
    // when the test fails.
    fs::permissions(t / "lib" / "locked", fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not read folder " + (t / "lib" / "locked").string() + ": Permission denied (os error 13)");
}

TEST(ListFolderAudioFlatCommand, RepliesPathsOrError) {
    TempDir t;
    const fs::path d = t / "f";
    write_text(d / "b.wav", "x");
    write_text(d / "A.mp3", "x");
    write_text(d / "bad\xFF.wav", "x");
    write_text(d / "skip.txt", "x");
    // The command reads its folder from a JSON object and writes a reply line starting "ok" or
    // "err"; t/cfg is its configuration folder.
    auto r = qtest::invoke(t / "cfg", "list_folder_audio_flat", "{\"folder\":\"" + d.string() + "\"}");
    EXPECT_EQ(r.exit_code, 0);
    // Filtering and order match list_audio_files_flat. The name holding a byte that is not valid
    // UTF-8 is still listed, with that byte replaced in the JSON reply.
    EXPECT_EQ(qtest::last_line(r.out), "ok [\"" + d.string() + "/A.mp3\",\"" + d.string() + "/b.wav\",\"" +
                                           d.string() + "/bad\xEF\xBF\xBD.wav\"]");

    fs::create_directories(t / "empty");
    r = qtest::invoke(t / "cfg", "list_folder_audio_flat", "{\"folder\":\"" + (t / "empty").string() + "\"}");
    EXPECT_EQ(qtest::last_line(r.out), "ok []");

    // Used as given: surrounding white space is part of the path.
    r = qtest::invoke(t / "cfg", "list_folder_audio_flat", "{\"folder\":\" " + d.string() + "\"}");
    EXPECT_EQ(r.exit_code, 1);
    // The two spaces are the one in the message and the leading space kept in the path.
    EXPECT_EQ(qtest::last_line(r.out), "err \"Not a folder:  " + d.string() + "\"");
}

}  // namespace
