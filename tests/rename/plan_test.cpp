// Planning and applying renames over small trees made by the tests.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "rename/file_copy.h"
#include "rename/rename_engine.h"
#include "support/invoke.h"

namespace rn = quillet::rename;
namespace fs = std::filesystem;
using qtest::read_text;
using qtest::TempDir;
using qtest::write_text;

namespace {

// Source file path relative to the folder -> destination relative to the
// destination root, with "!" in front for skipped rows.
using Mapping = std::vector<std::pair<std::string, std::string>>;

// Relies on sources, destinations and outcome.rows being parallel by index, and gives paths
// relative to the source folder and the destination root.
Mapping mapping(const rn::RenamePlan& plan, const fs::path& folder) {
    Mapping out;
    for (std::size_t i = 0; i < plan.outcome.rows.size(); ++i) {
        std::string from = plan.sources[i].lexically_relative(folder).string();
        std::string to = plan.destinations[i].lexically_relative(plan.destination_root).string();
        out.emplace_back(from, (plan.outcome.rows[i].skipped ? "!" : "") + to);
    }
    return out;
}

// Records a failed plan without stopping and returns an empty plan, so the comparisons that follow
// fail visibly.
rn::RenamePlan plan_ok(const fs::path& folder, const rn::RenameConfig& c = {}) {
    auto p = rn::plan_renames(folder, c);
    EXPECT_TRUE(p.ok()) << (p ? "" : p.error());
    return p ? std::move(*p) : rn::RenamePlan{};
}

void touch_all(const fs::path& root, const std::vector<std::string>& rels) {
    // Each file's content names its relative path, so every copy can be traced back to its source.
    for (const auto& r : rels) write_text(root / r, "data of " + r);
}

TEST(RenamePlan, NamesNumbersAndCounts) {
    TempDir t;
    fs::path src = t / "Drums";
    touch_all(src, {"a Kick.wav", "b Kick.wav", "c Snare.wav", "d kick.WAV", "Am Kick (1).aif", "e Kick.wav",
                    "Kick.wav", "KICK.wav", "00123.wav", "notes.txt", "Sub/Deeper/Dark Pad.wav", "Sub/Pad 1.wav",
                    "Sub/Pad 2.wav", "Sub/Pad 3.wav", "Other/Pad.wav"});
    auto plan = plan_ok(src);
    EXPECT_EQ(mapping(plan, src), (Mapping{
                                      {"00123.wav", "!00123.wav"},
                                      {"Am Kick (1).aif", "Kick (1).aif"},
                                      {"KICK.wav", "Kick.wav"},
                                      {"Kick.wav", "Kick (2).wav"},
                                      {"Other/Pad.wav", "Other/Pad.wav"},
                                      {"Sub/Deeper/Dark Pad.wav", "Sub/Deeper/Pad.wav"},
                                      {"Sub/Pad 1.wav", "Sub/Pad.wav"},
                                      {"Sub/Pad 2.wav", "Sub/Pad (1).wav"},
                                      {"Sub/Pad 3.wav", "Sub/Pad (2).wav"},
                                      {"a Kick.wav", "Kick (3).wav"},
                                      {"b Kick.wav", "Kick (4).wav"},
                                      {"c Snare.wav", "Snare.wav"},
                                      {"d kick.WAV", "Kick (5).WAV"},
                                      {"e Kick.wav", "Kick (6).wav"},
                                  }));
    const auto& o = plan.outcome;
    EXPECT_EQ(o.renamed_count, 12u);
    EXPECT_EQ(o.unchanged_count, 1u);  // Other/Pad.wav
    EXPECT_EQ(o.skipped_count, 1u);
    // Every row is counted exactly once: 12 + 1 + 1 = 14.
    EXPECT_EQ(o.renamed_count + o.unchanged_count + o.skipped_count, o.rows.size());
    EXPECT_EQ(o.destination_root, (t.path / "Drums_renamed").string());
    EXPECT_EQ(o.rows[0].from, (src / "00123.wav").string());
    EXPECT_EQ(o.rows[0].to, (t.path / "Drums_renamed/00123.wav").string());
    EXPECT_TRUE(o.rows[0].skipped);
}

// Sorted order puts "Am Kick (5)" first, then "Sub/..." (since "S" < "k"), then k1000 to k1199.
// Kick (5) is reserved by the first row. k1000 takes the bare name and k1001 to k1004 take (1) to
// (4). k1005 skips to (6), and k1199 ends at (200): 1 + 4 + 195 = 200 files.
TEST(RenamePlan, ManyEqualStemsNumberInOrder) {
    TempDir t;
    fs::path src = t / "Many";
    std::vector<std::string> rels = {"Am Kick (5).wav", "Sub/k 1 Kick.wav"};
    for (int i = 0; i < 200; ++i) rels.push_back("k" + std::to_string(1000 + i) + " Kick.wav");
    touch_all(src, rels);
    auto plan = plan_ok(src);
    ASSERT_EQ(plan.outcome.rows.size(), 202u);
    auto name = [&](std::size_t i) { return plan.destinations[i].lexically_relative(plan.destination_root).string(); };
    EXPECT_EQ(name(0), "Kick (5).wav");
    EXPECT_EQ(name(1), "Sub/Kick.wav");
    EXPECT_EQ(name(2), "Kick.wav");
    EXPECT_EQ(name(3), "Kick (1).wav");
    EXPECT_EQ(name(6), "Kick (4).wav");
    EXPECT_EQ(name(7), "Kick (6).wav");
    EXPECT_EQ(name(201), "Kick (200).wav");
}

TEST(RenamePlan, DuplicateStemsNumberInListingOrder) {
    TempDir t;
    touch_all(t / "K", {"a Kick.wav", "b Kick.wav", "c Snare.wav", "d Kick.wav"});
    // Files with the same stem are numbered in listing order. The first keeps the bare stem, and a
    // different stem in between does not disturb the count.
    EXPECT_EQ(mapping(plan_ok(t / "K"), t / "K"), (Mapping{{"a Kick.wav", "Kick.wav"},
                                                           {"b Kick.wav", "Kick (1).wav"},
                                                           {"c Snare.wav", "Snare.wav"},
                                                           {"d Kick.wav", "Kick (2).wav"}}));
    // A stem that already reads "Kick (1)" takes that slot.
    touch_all(t / "L", {"a Kick.wav", "b Am Kick (1).wav", "c Kick.wav"});
    // Row b's own "(1)" claims slot 1, so c moves on to (2).
    EXPECT_EQ(mapping(plan_ok(t / "L"), t / "L"), (Mapping{{"a Kick.wav", "Kick.wav"},
                                                           {"b Am Kick (1).wav", "Kick (1).wav"},
                                                           {"c Kick.wav", "Kick (2).wav"}}));
}

// A name kept by a skipped file blocks that number for its own extension
// only; the same stem with another extension still takes the smallest free
// number.
TEST(RenamePlan, BlockedNumbersCountPerExtension) {
    TempDir t;
    fs::path src = t / "N";
    touch_all(src, {"0123 (1).wav", "Am 0123.wav", "Bm 0123.wav", "Cm 0123.aif", "Dm 0123.aif"});
    auto plan = plan_ok(src);
    // "0123 (1).wav" is skipped and blocks (1) for .wav only. Am takes the bare name and Bm takes
    // (2). Cm can still take (1) as .aif. Dm gets (3), because the counter is shared across
    // extensions.
    EXPECT_EQ(mapping(plan, src), (Mapping{{"0123 (1).wav", "!0123 (1).wav"},
                                           {"Am 0123.wav", "0123.wav"},
                                           {"Bm 0123.wav", "0123 (2).wav"},
                                           {"Cm 0123.aif", "0123 (1).aif"},
                                           {"Dm 0123.aif", "0123 (3).aif"}}));
}

// Trailing slashes, "." parts and "Sub/.." all reduce to the same folder. Each form gives the same
// sibling destination and the same reported source path.
TEST(RenamePlan, FolderFormsAllPlanIntoTheSameSibling) {
    TempDir t;
    fs::path src = t / "Drums";
    touch_all(src, {"Kick.wav"});
    for (std::string form : {src.string(), src.string() + "/", src.string() + "//", (src / "Sub/..").string(),
                             (t.path / "." / "Drums" / ".").string()}) {
        // "Sub" must exist for the "Sub/.." form to name a real folder. It holds no files, so it
        // adds no rows.
        fs::create_directories(src / "Sub");
        auto plan = plan_ok(form);
        EXPECT_EQ(plan.outcome.destination_root, (t.path / "Drums_renamed").string()) << form;
        ASSERT_EQ(plan.outcome.rows.size(), 1u) << form;
        EXPECT_EQ(plan.outcome.rows[0].from, (src / "Kick.wav").string()) << form;
        EXPECT_EQ(plan.outcome.rows[0].to, (t.path / "Drums_renamed/Kick.wav").string()) << form;
    }
}

// The root check uses the lexical normal form, so "/tmp/.." is refused and reported as "/".
TEST(RenamePlan, RootFolderIsRefused) {
    auto p = rn::plan_renames("/", rn::RenameConfig{});
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), "A root folder has no sibling folder for the renamed copies: /");
    auto q = rn::plan_renames("/tmp/..", rn::RenameConfig{});
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error(), "A root folder has no sibling folder for the renamed copies: /");
}

// Unlike the root check, existence is judged on the path exactly as written.
TEST(RenamePlan, ListingErrors) {
    TempDir t;
    write_text(t / "file.wav", "x");
    auto missing = rn::plan_renames(t / "missing", rn::RenameConfig{});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Not a folder: " + (t / "missing").string());
    auto file = rn::plan_renames(t / "file.wav", rn::RenameConfig{});
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error(), "Not a folder: " + (t / "file.wav").string());
    // Judged and named as written: "missing/.." is no folder, although its
    // lexical form is the existing test folder.
    auto up = rn::plan_renames(t / "missing/..", rn::RenameConfig{});
    ASSERT_FALSE(up.ok());
    EXPECT_EQ(up.error(), "Not a folder: " + (t / "missing/..").string());
    auto relative = rn::plan_renames("no such folder here", rn::RenameConfig{});
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error(), "Not a folder: no such folder here");
    fs::create_directories(t / "real");
    std::string cut = (t / "real").string() + std::string(1, '\0') + "x";
    // A path with an embedded NUL is treated as no folder, and the message shows the whole string.
    auto nul = rn::plan_renames(cut, rn::RenameConfig{});
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error(), "Not a folder: " + cut);
    auto empty = rn::plan_renames("", rn::RenameConfig{});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "Not a folder: ");
}

// An empty folder still reports its destination root, but applying the plan creates no folder.
TEST(RenamePlan, EmptyFolder) {
    TempDir t;
    fs::create_directories(t / "Empty");
    auto plan = plan_ok(t / "Empty");
    EXPECT_TRUE(plan.outcome.rows.empty());
    EXPECT_EQ(plan.outcome.renamed_count + plan.outcome.skipped_count + plan.outcome.unchanged_count, 0u);
    EXPECT_EQ(plan.outcome.destination_root, (t / "Empty_renamed").string());
    auto applied = rn::apply_rename_plan(t / "Empty", rn::RenameConfig{});
    ASSERT_TRUE(applied.ok());
    EXPECT_FALSE(fs::exists(t / "Empty_renamed"));
}

// The characters : ? < > | * are each replaced one-for-one by "_". "What? Now" becomes "What_"
// because only the matched keyword is kept.
TEST(RenamePlan, SanitisedStems) {
    TempDir t;
    touch_all(t / "S", {"x A:B.wav", "y What? Now.wav", "z <Pipe|Star*>.wav"});
    rn::RenameConfig c;
    c.category_keywords = {"A:B", "What?", "<Pipe|Star*>"};
    auto plan = plan_ok(t / "S", c);
    EXPECT_EQ(mapping(plan, t / "S"), (Mapping{{"x A:B.wav", "A_B.wav"},
                                               {"y What? Now.wav", "What_.wav"},
                                               {"z <Pipe|Star*>.wav", "_Pipe_Star__.wav"}}));
}

// A renamed file must not take the name a skipped file keeps, nor the name
// of a sub-folder of the destination.
TEST(RenamePlan, SkippedNamesAndFoldersAreReserved) {
    // The skipped "0123.wav" keeps its name, so "Am 0123.wav" moves to (1). "kick 01.wav" would
    // become "Kick.wav", which is a sub-folder in the destination, so it also takes (1).
    TempDir t;
    fs::path src = t / "R";
    touch_all(src, {"0123.wav", "Am 0123.wav", "Kick.wav/inner Pad.wav", "kick 01.wav"});
    auto plan = plan_ok(src);
    EXPECT_EQ(mapping(plan, src), (Mapping{{"0123.wav", "!0123.wav"},
                                           {"Am 0123.wav", "0123 (1).wav"},
                                           {"Kick.wav/inner Pad.wav", "Kick.wav/Pad.wav"},
                                           {"kick 01.wav", "Kick (1).wav"}}));
    // The contents show which source ended up under each reserved or numbered name.
    auto applied = rn::apply_rename_plan(src, rn::RenameConfig{});
    ASSERT_TRUE(applied.ok()) << applied.error();
    fs::path dst = t / "R_renamed";
    EXPECT_EQ(read_text(dst / "0123.wav"), "data of 0123.wav");
    EXPECT_EQ(read_text(dst / "0123 (1).wav"), "data of Am 0123.wav");
    EXPECT_EQ(read_text(dst / "Kick (1).wav"), "data of kick 01.wav");
    EXPECT_EQ(read_text(dst / "Kick.wav/Pad.wav"), "data of Kick.wav/inner Pad.wav");
}

// Blank keywords are ignored. "( ) x.wav" reduces to "x", and "- -.wav" has nothing left, so it is
// skipped instead of getting an empty stem.
TEST(RenamePlan, BlankKeywordsNeverMakeBlankNames) {
    TempDir t;
    touch_all(t / "B", {"( ) x.wav", "- -.wav"});
    rn::RenameConfig c;
    c.category_keywords = {" ", "", "\xC2\xA0"};
    auto plan = plan_ok(t / "B", c);
    for (const auto& row : plan.outcome.rows) {
        // A name starting with ".wav" or " (" would mean an empty stem, bare or numbered.
        EXPECT_NE(fs::path(row.to).filename().string().rfind(".wav", 0), 0u) << row.to;
        EXPECT_NE(fs::path(row.to).filename().string().rfind(" (", 0), 0u) << row.to;
    }
    EXPECT_EQ(mapping(plan, t / "B"), (Mapping{{"( ) x.wav", "x.wav"}, {"- -.wav", "!- -.wav"}}));
}

// A folder name that is not UTF-8 still lets the files inside it be renamed. A file name that is
// not UTF-8 is skipped, and its copy keeps the original bytes.
TEST(RenamePlan, NamesThatAreNotUtf8KeepTheirBytes) {
    TempDir t;
    fs::path src = t / "U";
    std::string bad = "Kick \xFF\xFE.wav";
    std::string bad_dir = "Dir\xE9";
    touch_all(src, {bad, bad_dir + "/Snare 01.wav"});
    auto plan = plan_ok(src);
    ASSERT_EQ(plan.outcome.rows.size(), 2u);
    // Path order: "Dir\xE9" < "Kick..."
    EXPECT_FALSE(plan.outcome.rows[0].skipped);
    EXPECT_TRUE(plan.outcome.rows[1].skipped);
    // The row text shows each of the two invalid bytes as a three-byte replacement sequence, not
    // the bytes on disk.
    EXPECT_EQ(plan.outcome.rows[1].from, (src / "Kick \xEF\xBF\xBD\xEF\xBF\xBD.wav").string());
    EXPECT_EQ(plan.outcome.skipped_count, 1u);

    auto applied = rn::apply_rename_plan(src, rn::RenameConfig{});
    ASSERT_TRUE(applied.ok()) << applied.error();
    fs::path dst = t / "U_renamed";
    EXPECT_EQ(read_text(dst / bad), "data of " + bad);
    EXPECT_EQ(read_text(dst / bad_dir / "Snare.wav"), "data of " + bad_dir + "/Snare 01.wav");
}

// Skipped files are copied under their own names, and non-audio files are not copied. The copies
// keep the source's permission bits (0640) and modification time. "Hi-Hat Open" becomes "Hi Hat".
TEST(RenameApply, CopiesEverythingAndLeavesSourcesAlone) {
    TempDir t;
    fs::path src = t / "Lib";
    touch_all(src, {"Dark Kick 01.wav", "Sub/Hi-Hat Open.wav", "00123.wav", "Pad.wav", "readme.txt"});
    ::chmod((src / "Pad.wav").c_str(), 0640);
    fs::last_write_time(src / "Pad.wav", fs::file_time_type::clock::now() - std::chrono::hours(48));
    auto before = fs::last_write_time(src / "Pad.wav");

    auto applied = rn::apply_rename_plan(src, rn::RenameConfig{});
    ASSERT_TRUE(applied.ok()) << applied.error();
    EXPECT_EQ(applied->renamed_count, 2u);
    EXPECT_EQ(applied->unchanged_count, 1u);
    EXPECT_EQ(applied->skipped_count, 1u);
    fs::path dst = t / "Lib_renamed";
    EXPECT_EQ(read_text(dst / "Kick.wav"), "data of Dark Kick 01.wav");
    EXPECT_EQ(read_text(dst / "Sub/Hi Hat.wav"), "data of Sub/Hi-Hat Open.wav");
    EXPECT_EQ(read_text(dst / "00123.wav"), "data of 00123.wav");
    EXPECT_EQ(read_text(dst / "Pad.wav"), "data of Pad.wav");
    EXPECT_FALSE(fs::exists(dst / "readme.txt"));
    EXPECT_EQ(fs::status(dst / "Pad.wav").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(fs::last_write_time(dst / "Pad.wav"), before);
    // Sources untouched.
    EXPECT_EQ(read_text(src / "Dark Kick 01.wav"), "data of Dark Kick 01.wav");
    EXPECT_TRUE(fs::exists(src / "Sub/Hi-Hat Open.wav"));

    // A second apply meets the now filled destination.
    auto again = rn::apply_rename_plan(src, rn::RenameConfig{});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "Destination already exists and is not empty: " + dst.string());
}

// An existing empty destination is accepted. Any entry, even a hidden folder, makes it count as
// full, and then nothing is copied.
TEST(RenameApply, DestinationChecks) {
    TempDir t;
    touch_all(t / "A", {"Kick.wav"});
    fs::create_directories(t / "A_renamed");
    auto into_empty = rn::apply_rename_plan(t / "A", rn::RenameConfig{});
    ASSERT_TRUE(into_empty.ok()) << into_empty.error();
    EXPECT_TRUE(fs::exists(t / "A_renamed/Kick.wav"));

    touch_all(t / "B", {"Kick.wav"});
    fs::create_directories(t / "B_renamed/.hidden");
    auto into_full = rn::apply_rename_plan(t / "B", rn::RenameConfig{});
    ASSERT_FALSE(into_full.ok());
    EXPECT_EQ(into_full.error(), "Destination already exists and is not empty: " + (t / "B_renamed").string());
    EXPECT_FALSE(fs::exists(t / "B_renamed/Kick.wav"));

    touch_all(t / "D", {"Dark Snare.wav", "Sub/Kick.wav"});
    write_text(t / "D_renamed/notes.txt", "mine");
    auto onto_a_file = rn::apply_rename_plan(t / "D", rn::RenameConfig{});
    ASSERT_FALSE(onto_a_file.ok());
    EXPECT_EQ(onto_a_file.error(), "Destination already exists and is not empty: " + (t / "D_renamed").string());
    // Only the user's own file remains; the refusal copied nothing.
    EXPECT_EQ(std::distance(fs::directory_iterator(t / "D_renamed"), fs::directory_iterator()), 1);

    // A file where the destination root should be: the check passes, the
    // folder cannot be made.
    touch_all(t / "C", {"Kick.wav"});
    // A regular file at the root's path passes the emptiness check, but creating the folder then
    // fails with "File exists".
    write_text(t / "C_renamed", "x");
    auto onto_file = rn::apply_rename_plan(t / "C", rn::RenameConfig{});
    ASSERT_FALSE(onto_file.ok());
    EXPECT_EQ(onto_file.error(),
              "Could not create folder " + (t / "C_renamed").string() + ": File exists (os error 17)");
}

// Sources are copied in listing order, and the first failure stops the run with no rollback. a is
// already copied, the dangling link b fails, and c is never reached.
TEST(RenameApply, StopsAtTheFirstFailedCopy) {
    TempDir t;
    fs::path src = t / "F";
    touch_all(src, {"a Kick.wav", "c Snare.wav"});
    fs::create_symlink(t / "nowhere.wav", src / "b Clap.wav");
    auto applied = rn::apply_rename_plan(src, rn::RenameConfig{});
    ASSERT_FALSE(applied.ok());
    // The copy error names both paths, joined by an arrow, followed by the OS message.
    EXPECT_EQ(applied.error(), "Could not copy " + (src / "b Clap.wav").string() + " \u2192 " +
                                   (t / "F_renamed/Clap.wav").string() + ": No such file or directory (os error 2)");
    EXPECT_TRUE(fs::exists(t / "F_renamed/Kick.wav"));
    EXPECT_FALSE(fs::exists(t / "F_renamed/Snare.wav"));
}

// A named pipe is refused without being opened for reading. The copies made before it stay, and no
// file is left for it.
TEST(RenameApply, StopsAtANamedPipeInsteadOfWaiting) {
    TempDir t;
    fs::path src = t / "P";
    touch_all(src, {"a Kick.wav"});
    ASSERT_EQ(::mkfifo((src / "b Clap.wav").c_str(), 0644), 0);
    auto applied = rn::apply_rename_plan(src, rn::RenameConfig{});
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error(), "Could not copy " + (src / "b Clap.wav").string() + " \u2192 " +
                                   (t / "P_renamed/Clap.wav").string() + ": Operation not supported (os error 95)");
    EXPECT_EQ(read_text(t / "P_renamed/Kick.wav"), "data of a Kick.wav");
    EXPECT_FALSE(fs::exists(t / "P_renamed/Clap.wav"));
}

// The exclusive copy never overwrites and leaves the existing file's contents intact. Its errors
// carry only the OS message, without paths.
TEST(RenameCopy, NeverReplacesAFile) {
    TempDir t;
    write_text(t / "src.wav", "new");
    write_text(t / "dst.wav", "old");
    auto s = rn::copy_file_exclusive(t / "src.wav", t / "dst.wav");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "File exists (os error 17)");
    EXPECT_EQ(read_text(t / "dst.wav"), "old");

    ASSERT_TRUE(rn::copy_file_exclusive(t / "src.wav", t / "fresh.wav").ok());
    EXPECT_EQ(read_text(t / "fresh.wav"), "new");

    fs::create_directories(t / "dir.wav");
    // A directory source fails with "Is a directory", and no destination file is created.
    auto from_dir = rn::copy_file_exclusive(t / "dir.wav", t / "x.wav");
    ASSERT_FALSE(from_dir.ok());
    EXPECT_EQ(from_dir.error(), "Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(t / "x.wav"));

    // Only regular files are copied: a named pipe would block the open and
    // a device behind a link could be read without end.
    ASSERT_EQ(::mkfifo((t / "pipe.wav").c_str(), 0644), 0);
    auto from_pipe = rn::copy_file_exclusive(t / "pipe.wav", t / "p.wav");
    ASSERT_FALSE(from_pipe.ok());
    EXPECT_EQ(from_pipe.error(), "Operation not supported (os error 95)");
    EXPECT_FALSE(fs::exists(t / "p.wav"));
    // The link is followed and judged by its target, so a device behind a link is refused like the
    // pipe.
    fs::create_symlink("/dev/zero", t / "zero.wav");
    auto from_device = rn::copy_file_exclusive(t / "zero.wav", t / "z.wav");
    ASSERT_FALSE(from_device.ok());
    EXPECT_EQ(from_device.error(), "Operation not supported (os error 95)");
    EXPECT_FALSE(fs::exists(t / "z.wav"));

    // A larger file comes across byte for byte.
    std::string big;
    // 300000 bytes in a varying pattern, so dropped, repeated or reordered chunks would change the
    // result.
    for (int i = 0; i < 300000; ++i) big += static_cast<char>(i * 7 + i / 256);
    write_text(t / "big.wav", big);
    ASSERT_TRUE(rn::copy_file_exclusive(t / "big.wav", t / "big copy.wav").ok());
    EXPECT_EQ(read_text(t / "big copy.wav"), big);
}

}  // namespace
