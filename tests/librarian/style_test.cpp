/*
 * Checks reading style profiles from JSON files and scoring library entries against a profile.
 * profiles_of sends each text through a real file, sample builds an entry whose path joins folder
 * and name, and house gives a profile whose mixed casing, empty staple, 120–128 BPM range and
 * upper-case preferred kind exercise the matching rules. The pick tests hand profiles and entries
 * straight to recommend_style_among and check scores, reasons, order, the cap of 50 picks and the
 * gaps listed for staples. The last test runs the list and recommend commands through the invoke
 * helper against the shipped profile file.
 */
#include <gtest/gtest.h>

#include "base/platform.h"
#include "librarian/style_picks.h"
#include "librarian/style_profiles.h"
#include "support/invoke.h"

using namespace quillet;
using namespace quillet::librarian;
using qtest::TempDir;
using qtest::write_text;

namespace {

// Writes the text under a fixed file name in a fresh temp folder and reads it back with the real
// reader, so each case goes through file reading as well as parsing.
Result<std::vector<StyleProfile>> profiles_of(const std::string& text) {
    TempDir d;
    write_text(d / "style-profiles.json", text);
    return read_style_profiles(d / "style-profiles.json");
}

// The extension is whatever follows the last dot, in its own case, or empty when there is no dot;
// path is folder, a slash and the name, so a folder word such as Kicks can be matched.
LibrarianEntry sample(std::string name, std::string kind = "", std::optional<std::uint32_t> bpm = std::nullopt,
                      std::string folder = "/lib") {
    LibrarianEntry e;
    e.name = name;
    e.path = folder + "/" + name;
    e.relative = name;
    auto dot = name.rfind('.');
    e.extension = dot == std::string::npos ? "" : name.substr(dot + 1);
    e.audio_kind = std::move(kind);
    e.bpm_estimate = bpm;
    return e;
}

// The casing is deliberate: reasons quote keywords as written ("Clap"), gaps quote staples as
// written ("Ride"), the kind "LOOP" must still match "loop" and "Loop", and the empty staple must
// produce no gap.
StyleProfile house() {
    StyleProfile p;
    p.id = "house";
    p.label = "House";
    p.keywords = {"kick", "Clap", "hat", "chord", "organ"};
    p.staples = {"kick", "bass", "", "Ride"};
    p.bpm_range = std::array<std::uint16_t, 2>{120, 128};
    p.prefer_kinds = {"LOOP"};
    return p;
}

}  // namespace

TEST(StyleProfiles, ReadsProfilesWithDefaults) {
    auto empty = profiles_of(R"({"styles": []})");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    // A profile may be an object or an array in field order; the array here leaves off
    // prefer_kinds. A missing bpm_range or prefer_kinds reads as null or empty, a stray top-level
    // key is ignored, and two profiles may share an id.
    auto r = profiles_of(R"( {"other": 1, "styles": [
        {"id": "a", "label": "A", "keywords": ["k"], "staples": []},
        ["a", "A2", [], ["s"], [1, 2]],
        {"id": "b", "label": "B", "keywords": [], "staples": [], "bpm_range": null, "prefer_kinds": ["loop"]}
    ]} )");
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].bpm_range, std::nullopt);
    EXPECT_TRUE((*r)[0].prefer_kinds.empty());
    EXPECT_EQ((*r)[1].label, "A2");
    EXPECT_EQ((*r)[1].bpm_range, (std::array<std::uint16_t, 2>{1, 2}));
    EXPECT_EQ((*r)[2].id, "b");
    // Written back, every field appears in a fixed order, with null for an absent range and [] for
    // absent kinds.
    EXPECT_EQ(json::to_compact((*r)[0]),
              R"({"id":"a","label":"A","keywords":["k"],"staples":[],"bpm_range":null,"prefer_kinds":[]})");
    EXPECT_EQ(json::to_compact((*r)[1]),
              R"({"id":"a","label":"A2","keywords":[],"staples":["s"],"bpm_range":[1,2],"prefer_kinds":[]})");

    // The whole file may itself take the array form: one element holding the styles list.
    auto arr = profiles_of(R"([[{"id":"x","label":"X","keywords":[],"staples":[]}]])");
    ASSERT_TRUE(arr.ok()) << arr.error();
    EXPECT_EQ(arr->size(), 1u);
}

TEST(StyleProfiles, InvalidFiles) {
    // The head leaves one profile open so each tail can add a bad bpm_range. Syntax and type
    // faults report line and column, a leading byte-order mark is not skipped, and bytes that are
    // not UTF-8 fail earlier with the read prefix instead of the JSON one.
    const std::string head = R"({"styles":[{"id":"a","label":"A","keywords":[],"staples":[])";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {head + R"(,"bpm_range":[1,70000]}]})",
         "Invalid style profiles JSON: invalid value: integer `70000`, expected u16 at line 1 column 80"},
        {head + R"(,"bpm_range":[90]}]})",
         "Invalid style profiles JSON: invalid length 1, expected an array of length 2 at line 1 column 76"},
        {head + R"(,"bpm_range":[1,2,3]}]})",
         "Invalid style profiles JSON: trailing characters at line 1 column 78"},
        {head + R"(,"bpm_range":[-1,2]}]})",
         "Invalid style profiles JSON: invalid value: integer `-1`, expected u16 at line 1 column 75"},
        {head + R"(,"bpm_range":"fast"}]})",
         "Invalid style profiles JSON: invalid type: string \"fast\", expected an array of length 2 at line 1 column 78"},
        {R"({"styles":[{"id":"a","label":"A","keywords":[]}]})",
         "Invalid style profiles JSON: missing field `staples` at line 1 column 47"},
        {R"({"styles":[{"id":"a","id":"b"}]})", "Invalid style profiles JSON: duplicate field `id` at line 1 column 25"},
        {R"({"style":[]})", "Invalid style profiles JSON: missing field `styles` at line 1 column 12"},
        {"[]", "Invalid style profiles JSON: invalid length 0, expected struct StyleProfilesFile with 1 element at line "
               "1 column 2"},
        {R"({"styles":[1]})",
         "Invalid style profiles JSON: invalid type: integer `1`, expected struct StyleProfile at line 1 column 12"},
        {R"({"styles":[["a","A",[]]]})",
         "Invalid style profiles JSON: invalid length 3, expected struct StyleProfile with 6 elements at line 1 column "
         "23"},
        {"true", "Invalid style profiles JSON: invalid type: boolean `true`, expected struct StyleProfilesFile at line "
                 "1 column 4"},
        {"\xEF\xBB\xBF{\"styles\":[]}", "Invalid style profiles JSON: expected value at line 1 column 1"},
        {"{\"styles\":[\xff]}", "Could not read style profiles: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        auto r = profiles_of(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    // A file that cannot be opened reports the system's error text after the read prefix.
    auto missing = read_style_profiles("/no/such/style-profiles.json");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Could not read style profiles: " + os_error_text(ENOENT));
}

TEST(StyleProfiles, ShippedFileIsValid) {
    EXPECT_EQ(style_profiles_path(), std::filesystem::path(QUILLET_SOURCE_DIR) / "assets/style-profiles.json");
    auto r = list_style_profiles();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_GE(r->size(), 5u);
    for (const auto& p : *r) {
        EXPECT_FALSE(p.id.empty());
        EXPECT_FALSE(p.keywords.empty()) << p.id;
    }
}

// The expected values fit 3 points per matched keyword, 3 for a preferred kind, 3 for a tempo
// inside the range and 5 when the style id is in the path: "deep house kick" is 3 + 5 = 8, five
// keywords with a loop at 124 BPM are 15 + 3 + 3 = 21. Case is ignored both ways, range ends 120
// and 128 count, and .mid and .fxp names are not picked.
TEST(StylePicks, ScoresAndReasons) {
    struct Case {
        LibrarianEntry entry;
        std::int32_t score;  // 0: not picked
        std::vector<std::string> reasons;
    } cases[] = {
        {sample("Kick Clap.wav"), 6, {"matches \"kick\"", "matches \"Clap\""}},
        {sample("CLAP.WAV"), 3, {"matches \"Clap\""}},
        {sample("deep house kick.wav"), 8, {"matches \"kick\"", "path hints House"}},
        {sample("pad.wav", "Loop"), 3, {"likely loop"}},
        {sample("pad2.wav", "oneshot", 120), 3, {"~120 BPM"}},
        {sample("pad3.wav", "", 128), 3, {"~128 BPM"}},
        {sample("pad4.wav", "", 119), 0, {}},
        {sample("pad5.wav", "", 129), 0, {}},
        // The whole tempo counts: 65,616 is not 80 in disguise.
        {sample("pad6.wav", "", 65536 + 122), 0, {}},
        // Five matches: all points, the first four reasons.
        {sample("kick clap hat chord organ.aiff", "loop", 124), 21,
         {"matches \"kick\"", "matches \"Clap\"", "matches \"hat\"", "matches \"chord\""}},
        {sample("kick.mid"), 0, {}},
        {sample("kick.fxp"), 0, {}},
        {sample("nothing.ogg"), 0, {}},
        // Found through the folder part of the path.
        {sample("x.flac", "", std::nullopt, "/Kicks"), 3, {"matches \"kick\""}},
    };
    // All cases are scored in one call, so each entry is found among the picks by its path.
    std::vector<LibrarianEntry> entries;
    for (const auto& c : cases) entries.push_back(c.entry);
    auto r = recommend_style_among({house()}, entries, "house");
    ASSERT_TRUE(r.ok()) << r.error();
    for (const auto& c : cases) {
        auto it = std::find_if(r->picks.begin(), r->picks.end(),
                               [&](const StylePick& p) { return p.path == c.entry.path; });
        if (c.score == 0) {
            EXPECT_EQ(it, r->picks.end()) << c.entry.path;
            continue;
        }
        ASSERT_NE(it, r->picks.end()) << c.entry.path;
        EXPECT_EQ(it->score, c.score) << c.entry.path;
        EXPECT_EQ(it->reasons, c.reasons) << c.entry.path;
    }
}

TEST(StylePicks, EdgeRules) {
    StyleProfile p = house();
    p.id = "House";  // a capital never occurs in the lower-cased search text
    p.keywords = {""};
    p.prefer_kinds = {""};
    p.bpm_range = std::array<std::uint16_t, 2>{130, 120};
    // Only the empty keyword scores, 3 points: the empty preferred kind does not match the empty
    // kind, and the reversed range 130..120 does not take 125.
    auto r = recommend_style_among({p}, {sample("house.wav", "", 125)}, "house");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->picks.size(), 1u);
    EXPECT_EQ(r->picks[0].score, 3);
    EXPECT_EQ(r->picks[0].reasons, std::vector<std::string>{"matches \"\""});
}

TEST(StylePicks, OrderLimitAndGaps) {
    std::vector<LibrarianEntry> entries;
    // The hats and both "b kick" names each score 3, so after the single 6 the order comes from
    // byte order of names (B 66, b 98, h 104); the cap of 50 leaves 1 + 2 + 47 picks, ending at
    // hat 146.
    for (int i = 0; i < 60; ++i) entries.push_back(sample("hat " + std::to_string(100 + i) + ".wav"));
    entries.push_back(sample("b kick.wav"));
    entries.push_back(sample("B kick.wav"));
    entries.push_back(sample("Kick clap.wav"));
    entries.push_back(sample("bass ride.mid"));  // not audio: no part in gaps
    auto r = recommend_style_among({house()}, entries, "house");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->picks.size(), 50u);
    EXPECT_EQ(r->picks[0].name, "Kick clap.wav");
    EXPECT_EQ(r->picks[1].name, "B kick.wav");
    EXPECT_EQ(r->picks[2].name, "b kick.wav");
    EXPECT_EQ(r->picks[3].name, "hat 100.wav");
    EXPECT_EQ(r->picks[49].name, "hat 146.wav");
    // bass and Ride occur only in the .mid entry, which is not audio, so both are gaps; the empty
    // staple is skipped.
    EXPECT_EQ(r->gaps, (std::vector<std::string>{"Few \"bass\" hits in your index for House",
                                                 "Few \"Ride\" hits in your index for House"}));
    // Staples found across the space between two parts or two entries.
    StyleProfile spans = house();
    // Staples are searched in entry text joined by single spaces: "wav /lib" spans name and path,
    // "bas s" spans the first entry's relative part and the next entry, and "bas  s" is never
    // found.
    spans.staples = {"wav /lib", "bas s", "bas  s"};
    LibrarianEntry first = sample("x.wav");
    first.relative = "x bas";
    auto across = recommend_style_among({spans}, {first, sample("s.wav")}, "house");
    ASSERT_TRUE(across.ok());
    EXPECT_EQ(across->gaps, std::vector<std::string>{"Few \"bas  s\" hits in your index for House"});
    auto none = recommend_style_among({house()}, {}, "house");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->picks.empty());
    EXPECT_EQ(none->gaps.size(), 3u);  // the empty staple gives none
}

TEST(StylePicks, FindsTheStyle) {
    StyleProfile a = house();
    a.id = "Über";
    a.label = "first";
    StyleProfile b = house();
    b.id = "HOUSE";
    b.label = "second";
    StyleProfile c = house();
    c.label = "third";
    // Requested ids are trimmed and compared without case, and the first profile in list order
    // wins over the lower-case third; "Über" is not found by " über ", and the error quotes the
    // trimmed request.
    auto r = recommend_style_among({a, b, c}, {}, "  house\t");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->style_id, "HOUSE");
    EXPECT_EQ(r->style_label, "second");
    auto umlaut = recommend_style_among({a}, {}, " über ");
    ASSERT_FALSE(umlaut.ok());
    EXPECT_EQ(umlaut.error(), "Unknown style id: über");
}

TEST(StylePicksDriver, CommandsOverTheShippedFile) {
    TempDir home;
    auto list = qtest::invoke(home.path, "list_style_profiles_cmd");
    ASSERT_EQ(list.exit_code, 0);
    EXPECT_TRUE(list.out.starts_with("ok [{\"id\":")) << list.out;
    // The error quotes the trimmed id; an empty index is accepted.
    auto unknown = qtest::invoke(home.path, "recommend_style",
                                 R"({"index":{"roots":[],"entries":[],"duplicate_groups":[]},"styleId":" nope "})");
    EXPECT_EQ(unknown.out, "err \"Unknown style id: nope\"\n");
    // The index arrives in array form; "HOUSE" resolves to the shipped profile, and the reply
    // echoes its own id and label, not the request.
    auto picked = qtest::invoke(
        home.path, "recommend_style",
        R"({"index":[[],[["/l/House Kick 124bpm.wav","House Kick 124bpm.wav","House Kick 124bpm.wav","wav",1,2,false,false,null,"loop",124]],[]],"styleId":"HOUSE"})");
    EXPECT_TRUE(picked.out.starts_with(
        R"(ok {"style_id":"house","style_label":"House","picks":[{"path":"/l/House Kick 124bpm.wav","name":"House Kick 124bpm.wav","score":)"))
        << picked.out;
}
