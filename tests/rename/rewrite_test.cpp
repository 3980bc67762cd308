// New names for file names: the default rules, the preserve switch and custom
// keywords; the keyword matching and descriptor choice underneath; the rules'
// scale pattern.

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "rename/rename_engine.h"

namespace rn = quillet::rename;

namespace {

// Builds rules from a config. A failed build is only recorded through EXPECT_TRUE and the test
// goes on, since gtest's ASSERT macros cannot be used in a function that returns a value.
rn::RenameRules rules_for(const rn::RenameConfig& c) {
    auto r = rn::build_rename_rules(c);
    EXPECT_TRUE(r.ok());
    return std::move(*r);
}

const rn::RenameRules& default_rules() {
    // A function-local static, so the default rules are built once on first use and shared by
    // every test that asks for them. The preserve and custom sets below work the same way.
    static const rn::RenameRules r = rules_for(rn::RenameConfig{});
    return r;
}

const rn::RenameRules& preserve_rules() {
    static const rn::RenameRules r = [] {
        rn::RenameConfig c;
        c.preserve_musical_metadata = true;
        return rules_for(c);
    }();
    return r;
}

const rn::RenameRules& custom_rules() {
    static const rn::RenameRules r = [] {
        rn::RenameConfig c;
        // The list mixes keywords with regex metacharacters, a keyword starting with a multi-byte
        // UTF-8 letter, a single space and an empty string. The custom cases check that each is
        // matched literally, and that the blank ones match nothing.
        c.category_keywords = {"Lead+", "FX (wet)", "Kick", "\xC3\x89" "clat", "Cafe", "A/B", "What?", " ", ""};
        // With "Big" as a keep prefix, "Big_Kick.wav" keeps "Big Kick" under these rules. Under
        // the default rules, "Big Kick" with category "Kick" comes out as just "Kick" (see
        // ChooseDescriptor).
        c.keep_descriptor_prefixes = {"Big"};
        return rules_for(c);
    }();
    return r;
}

enum class Rules { Default, Preserve, Custom };

// One row of the table: which shared rule set to use, the input file name, and the expected stem,
// where nullopt means no new stem is suggested.
struct StemCase {
    Rules rules;
    const char* name;
    std::optional<std::string> stem;
};

// Printed into test names: letters and digits as they are, every other byte
// as "_" and two hex digits, so names stay plain and distinct.
std::ostream& operator<<(std::ostream& os, const StemCase& c) {
    static const char* hex = "0123456789abcdef";
    // gtest prints the parameter through this operator when a case fails, and the prefix keeps
    // equal names under different rule sets apart. For example, "Kick Am.wav" under default rules
    // prints as "default_Kick_20Am_2ewav", since a space is byte 0x20 and a dot is 0x2e.
    os << (c.rules == Rules::Default ? "default_" : c.rules == Rules::Preserve ? "preserve_" : "custom_");
    for (const char* p = c.name; *p; ++p) {
        // The byte goes through unsigned char because std::isalnum is undefined for negative
        // values, which plain char takes for UTF-8 bytes such as 0xC3. The same byte then splits
        // into the hex digits "c" and "3".
        auto b = static_cast<unsigned char>(*p);
        if (std::isalnum(b)) os << *p;
        else os << '_' << hex[b >> 4] << hex[b & 15];
    }
    return os;
}

class NewStem : public ::testing::TestWithParam<StemCase> {};

TEST_P(NewStem, IsAsExpected) {
    const StemCase& c = GetParam();
    const rn::RenameRules& r = c.rules == Rules::Default    ? default_rules()
                               : c.rules == Rules::Preserve ? preserve_rules()
                                                            : custom_rules();
    // The result has two layers: an error if the rewrite itself fails, which stops the test with
    // its text, and inside it an optional stem.
    auto got = rn::suggest_new_stem(r, c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.stem) << c.name;
}

// Short aliases so that each table row fits on one line.
const auto none = std::nullopt;
constexpr Rules D = Rules::Default;
constexpr Rules P = Rules::Preserve;
constexpr Rules C = Rules::Custom;

// Cases are grouped by feature. nullopt marks names that leave nothing usable, such as an empty or
// blank name, a bare extension, only digits, only a vendor prefix, or a name with no letters the
// rules take.
INSTANTIATE_TEST_SUITE_P(
    Rename, NewStem,
    ::testing::Values(
        // Worked examples, default rules.
        StemCase{D, "", none}, StemCase{D, "   ", none}, StemCase{D, ".wav", none},
        StemCase{D, "Pack - A minor - Pad.wav", "Pad"}, StemCase{D, "Dm Chord Stab.wav", "Chord Stab"},
        StemCase{D, "Cool Lead F# Dorian Arp.wav", "Arp"}, StemCase{D, "Bass Loop Am 120.wav", "120"},
        StemCase{D, "Pad Am 12345.wav", "Pad"}, StemCase{D, "Kick Am.wav", "Kick"},
        StemCase{D, "Dark Kick 01.wav", "Kick"}, StemCase{D, "kick.wav", "Kick"},
        StemCase{D, "Sub Bass 01.wav", "Sub Bass"}, StemCase{D, "Hi-Hat Open.wav", "Hi Hat"},
        StemCase{D, "Ambient Texture 01.wav", "Ambient Texture"},
        StemCase{D, "Deep Ambient Texture Layer Five.wav", "Ambient Texture Layer Five"},
        StemCase{D, "deep ambient texture layer five.wav", "deep ambient texture layer"},
        StemCase{D, "00123.wav", none}, StemCase{D, "\xD0\x97\xD0\xB2\xD1\x83\xD0\xBA.wav", none},  // Звук
        StemCase{D, "Synth_Pad_Warm.wav", "Synth Pad Warm"}, StemCase{D, "Hard_Kick_01.wav", "Kick"},
        StemCase{D, "Kick_Hard_01.wav", "Kick Hard"}, StemCase{D, "Piano_Chord.wav", "Piano Chord"},
        StemCase{D, "Bright_Synth.wav", "Synth"}, StemCase{D, "CRS_KICK_Hard_128.wav", "Kick"},
        StemCase{D, "FX_Riser_Long.wav", "FX Riser"}, StemCase{D, "Vox_Chop_C#m.wav", "Vox Chop"},
        // Worked examples, preserve switch on.
        StemCase{P, "Pad_keyAmin_90.wav", "Pad Amin"}, StemCase{P, "Lead_keyEbMajor.wav", "Lead Ebmaj"},
        StemCase{P, "Piano_keyDm_Chord.wav", "Piano Dmin Chord"}, StemCase{P, "Bass_keyF#.wav", "Bass F#"},
        StemCase{P, "Loop 124bpm keyC#m.wav", "Loop"},
        // Keys and scales.
        StemCase{D, "Bass 128 BPM Gm.wav", "Bass"}, StemCase{D, "Piano Eb Harmonic Minor.wav", "Piano"},
        StemCase{D, "Strings C Major Swell.wav", "Swell"}, StemCase{D, "Bell F#min 96.wav", "96"},
        StemCase{D, "Groove_92bpm_Dm.wav", "Groove"}, StemCase{D, "Pad Bbmaj 45678.wav", "Pad"},
        StemCase{D, "Lead_keyAminor_140.wav", "Lead"},  // the whole key tag goes
        StemCase{D, "Keyboard Melody.wav", "Keyboard Melody"},
        StemCase{D, "MonkeyBass Groove.wav", "MonkeyBass Groove"}, StemCase{D, "Warm Pad keyC#.WAV", "Pad"},
        StemCase{P, "Arp_140bpm_keyGm.wav", "Arp 140bpm Gmin"}, StemCase{P, "Pad keyAm7 Soft.wav", "Pad"},
        StemCase{P, "Bass Loop Am 120.wav", "Bass Loop"}, StemCase{P, "Texture keyG Air.aiff", "G Air"},
        // Tempos and digit runs.
        StemCase{D, "Kick 120bpm.wav", "Kick"}, StemCase{D, "Drum Loop 174 BPM.wav", "Loop"},
        StemCase{D, "Sample 20230415 Kick.wav", "Kick"}, StemCase{D, "Kick 909.wav", "Kick 909"},
        StemCase{D, "0123.wav", none}, StemCase{D, "Am 0123.wav", "0123"}, StemCase{P, "Pad 12345 Warm.wav", "Pad"},
        StemCase{D, "Texture 77 Dust 150.flac", "Texture Dust"},
        // Vendor prefixes.
        StemCase{D, "BFX RAVEN Lead Dark.wav", "Lead"}, StemCase{D, "DJ.wav", none},
        StemCase{D, "ABC DEF Texture Soft Warm.wav", "Soft Warm"}, StemCase{D, "OS_VOCAL_Chop_Dry.wav", "Chop Dry"},
        // Unicode letters and combining marks.
        StemCase{D, "Cafe\xCC\x81 Pad.wav", "Pad"},
        StemCase{D, "\xC3\x89" "clair Texture Soft.wav", "Texture Soft"},  // É is upper case
        StemCase{D, "\xC3\xB1" "andu texture soft.wav", "\xC3\xB1" "andu texture soft"},
        StemCase{D, "\xC3\x84rger Bass.mp3", "Bass"}, StemCase{D, "KICK.WAV", "Kick"},
        // Custom keywords, matched literally and as whole words.
        StemCase{C, "Lead+ Line.wav", "Lead+"}, StemCase{C, "Leadd Line.wav", "Leadd Line"},
        StemCase{C, "my FX (wet) hit.wav", "FX (wet)"}, StemCase{C, "Big_Kick.wav", "Big Kick"},
        StemCase{C, "\xC3\xA9" "clat hit.wav", "\xC3\x89" "clat"},
        StemCase{C, "Cafe Loop.wav", "Cafe"},
        StemCase{C, "Cafe\xCC\x81 Loop.wav", "Cafe\xCC\x81 Loop"},  // the mark continues the word
        StemCase{C, "(a) (b).wav", "(a) (b)"},                       // blank keywords occur nowhere
        StemCase{C, "Pad A/B.wav", "A/B"}, StemCase{C, "What? Now.wav", "What?"}));

// Matches come back joined by single spaces in text order, repeats included, each in the keyword's
// own spelling ("dark kick" gives "Kick"). A match needs a non-word character or the text's end on
// each side, so "Kick2", "Kickdrum" and "Kick_Snare" fail, while parentheses and "!" count as
// boundaries.
TEST(RenameKeywords, FindsWholeWordsInTextOrder) {
    const auto& r = default_rules();
    auto find = [&](const char* t) { return rn::find_category_keywords(r.category_matchers, t); };
    EXPECT_EQ(find("Synth Pad Warm"), "Synth Pad");
    EXPECT_EQ(find("Sub Bass"), "Sub Bass");
    EXPECT_EQ(find("Kick Snare Kick"), "Kick Snare Kick");
    EXPECT_EQ(find("dark kick"), "Kick");
    EXPECT_EQ(find("Kickdrum"), std::nullopt);
    EXPECT_EQ(find("Kick2"), std::nullopt);
    EXPECT_EQ(find("Hi Hat Open"), "Hi Hat");
    // The spelling returned comes from the keyword list, not from the text, so "HiHat" yields
    // "Hihat".
    EXPECT_EQ(find("HiHat"), "Hihat");
    EXPECT_EQ(find("(Kick)"), "Kick");
    EXPECT_EQ(find("Kick!"), "Kick");
    EXPECT_EQ(find("Kick_Snare"), std::nullopt);  // the underscore is a word character
    EXPECT_EQ(find(""), std::nullopt);
}

TEST(RenameKeywords, EqualStartsKeepTheEarlierKeyword) {
    rn::RenameConfig c;
    c.category_keywords = {"kick", "KICK", "Kick Drum"};
    auto r = rules_for(c);
    EXPECT_EQ(rn::find_category_keywords(r.category_matchers, "Kick"), "kick");
    // At position 0 both "kick" and "Kick Drum" start, and the longer one is taken. The trailing
    // "kick" is then reported with the spelling of "kick", the earlier of the two case variants.
    EXPECT_EQ(rn::find_category_keywords(r.category_matchers, "kick drum kick"), "Kick Drum kick");
    // first_category_keyword walks the longest-first list instead of the text, so "Kick Drum" is
    // found before either shorter keyword.
    EXPECT_EQ(rn::first_category_keyword(r.longest_first_matchers, "kick drum"), "Kick Drum");
}

// Only one-to-one (simple) case folding applies, so a keyword and text match only when each
// character folds to a single character. Punctuation must be present exactly: "FX wet" does not
// match "FX (wet)".
TEST(RenameKeywords, MatchLiterallyWithSimpleCaseFolding) {
    rn::RenameConfig c;
    c.category_keywords = {"FX (wet)", "Lead+", "\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1", "Straße"};
    auto r = rules_for(c);
    auto find = [&](const char* t) { return rn::find_category_keywords(r.category_matchers, t); };
    EXPECT_EQ(find("fx (WET)"), "FX (wet)");
    EXPECT_EQ(find("FX wet"), std::nullopt);
    EXPECT_EQ(find("Lead+ x"), "Lead+");
    EXPECT_EQ(find("Leadd"), std::nullopt);
    EXPECT_EQ(find("x \xCF\x83\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1"), "\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1");
    EXPECT_EQ(find("STRASSE"), std::nullopt);  // ß folds to ss only under full folding
    EXPECT_EQ(find("stra\xE1\xBA\x9E" "e"), "Straße");  // capital sharp s folds simply to ß
}

TEST(RenameKeywords, FirstKeywordFollowsTheListOrder) {
    const auto& r = default_rules();
    // "Synth Bell" is tried first but does not occur as a whole phrase in "bell synth", so the
    // next keyword that does occur, "Synth", is returned. In "synth bell x" the longer keyword
    // wins.
    EXPECT_EQ(rn::first_category_keyword(r.longest_first_matchers, "bell synth"), "Synth");
    EXPECT_EQ(rn::first_category_keyword(r.longest_first_matchers, "synth bell x"), "Synth Bell");
    EXPECT_EQ(rn::first_category_keyword(r.longest_first_matchers, "nothing"), std::nullopt);
}

// As the cases show, the first word goes in front of a following keyword unless it is in the keep
// set, which compares case-sensitively. A lone word, a first word that is itself a keyword, and
// "Dark" in front of "Sub" all stay.
TEST(RenameKeywords, DropLeadingModifier) {
    const auto& r = default_rules();
    using V = std::vector<std::string>;
    EXPECT_EQ(rn::drop_leading_modifier(r, V{"Hard", "Kick"}), (V{"Kick"}));
    EXPECT_EQ(rn::drop_leading_modifier(r, V{"Warm", "Kick", "Snare"}), (V{"Kick", "Snare"}));
    EXPECT_EQ(rn::drop_leading_modifier(r, V{"Piano", "Chord"}), (V{"Piano", "Chord"}));
    EXPECT_EQ(rn::drop_leading_modifier(r, V{"piano", "Chord"}), (V{"Chord"}));  // keep set is case-sensitive
    EXPECT_EQ(rn::drop_leading_modifier(r, V{"Kick", "Hard"}), (V{"Kick", "Hard"}));
    EXPECT_EQ(rn::drop_leading_modifier(r, V{"Dark", "Sub", "Bass"}), (V{"Dark", "Sub", "Bass"}));
    EXPECT_EQ(rn::drop_leading_modifier(r, V{"Kick"}), (V{"Kick"}));
}

// Each case is descriptor, category and expected result. A missing side yields the other. "Dark
// Pad" with "Pad" drops to "Pad", but "Dark kick" with "Kick" stays whole because the last word
// differs in case. Longer descriptors such as "Two Big Kick" are also kept.
TEST(RenameKeywords, ChooseDescriptor) {
    const auto& r = default_rules();
    using O = std::optional<std::string>;
    struct Case {
        O d, c, want;
    };
    const Case cases[] = {
        {"Piano Chord", "Chord", "Piano Chord"}, {"Bass Pad", "Pad", "Bass Pad"},
        {"Dark Pad", "Pad", "Pad"},              {"Synth Pad Warm", "Synth Pad", "Synth Pad Warm"},
        {"Riser Long", "FX Riser", "FX Riser"},  {"Dark kick", "Kick", "Dark kick"},
        {"Big Kick", "Kick", "Kick"},            {"Two Big Kick", "Kick", "Two Big Kick"},
        {"Kick", "Kick", "Kick"},                {std::nullopt, std::nullopt, std::nullopt},
        {"Warm", std::nullopt, "Warm"},          {std::nullopt, "Kick", "Kick"},
    };
    // nullopt sides print as "-" so a failing row can be identified.
    for (const auto& c : cases)
        EXPECT_EQ(rn::choose_descriptor(r, c.d, c.c), c.want) << c.d.value_or("-") << " / " << c.c.value_or("-");
}

// keywords_longest_first is ordered by byte length, longest first, with ties in list order.
// keyword_set holds lower-cased keywords, while keep_set keeps the original case.
TEST(RenameRules, ListsSetsAndScaleOrder) {
    const auto& r = default_rules();
    EXPECT_EQ(r.keywords_longest_first.front(), "Synth Bell");  // 10 bytes, first of its length
    EXPECT_EQ(r.keywords_longest_first[1], "Synth Pad");
    EXPECT_EQ(r.keywords_longest_first.back(), "FX");
    EXPECT_TRUE(r.keyword_set.count("sub bass"));
    EXPECT_FALSE(r.keyword_set.count("Sub Bass"));
    EXPECT_TRUE(r.keep_set.count("Piano"));
    EXPECT_FALSE(r.keep_set.count("piano"));

    // rfind(x, 0) == 0 tests that the pattern starts with x. The pattern is case-insensitive: a
    // note letter, an optional sharp or flat, optional spaces, then the qualifier alternation with
    // multi-word qualifiers first.
    std::string src = rn::scale_pattern_source(rn::default_scale_qualifiers());
    EXPECT_EQ(src.rfind("(?i)\\b[A-G](?:#|b)?\\s*(?:Phrygian Dominant|Double Harmonic|Harmonic Minor|Melodic "
                        "Minor|Natural Minor|Mixolydian|",
                        0),
              0u);
    // After the qualifier group come alternatives for glued forms such as "Bbmaj", "F#min" and
    // "Am", each closed by a word boundary.
    EXPECT_NE(src.find("|Min|Maj|Dim|Aug)\\b|\\b[A-G](?:#|b)?maj\\b|\\b[A-G](?:#|b)?min\\b|\\b[A-G](?:#|b)?m\\b"),
              std::string::npos);
}

TEST(RenameRules, ScalePatternMatchesWholeNoteExpressions) {
    const auto& r = default_rules();
    auto found = [&](const char* t) {
        // find returns a result that can hold an engine error (hence value()), and inside it an
        // optional match. "-" stands for no match.
        auto m = r.scale_pattern.find(t).value();
        return m ? std::string(m->str()) : std::string("-");
    };
    EXPECT_EQ(found("x D# Dorian y"), "D# Dorian");
    EXPECT_EQ(found("x A minor"), "A minor");
    EXPECT_EQ(found("Eb Major"), "Eb Major");
    EXPECT_EQ(found("Am"), "Am");
    EXPECT_EQ(found("F#min"), "F#min");
    EXPECT_EQ(found("Bbmaj"), "Bbmaj");
    EXPECT_EQ(found("C Harmonic Minor"), "C Harmonic Minor");
    // The trailing word boundary rejects "Cm7", since "m" is followed by a word character. "Cafe"
    // has no qualifier after the "C".
    EXPECT_EQ(found("Cm7"), "-");
    EXPECT_EQ(found("Cafe"), "-");

    rn::RenameConfig c;
    // Qualifiers are escaped before joining, so the "." in "b.5" matches only a literal dot and
    // "bx5" is rejected.
    c.scale_qualifiers = {"b.5", "Maj"};
    auto custom = rules_for(c);
    EXPECT_TRUE(custom.scale_pattern.is_match("C b.5 x").value());
    EXPECT_FALSE(custom.scale_pattern.is_match("C bx5 x").value());

    c.scale_qualifiers.clear();
    auto bare = rules_for(c);
    auto m = bare.scale_pattern.find("Pad C Loop").value();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(), "C ");  // \s* takes the space; the boundary follows it
}

TEST(RenameRewrite, Helpers) {
    const auto& r = default_rules();
    // Surrounding spaces are trimmed and the extension is compared case-insensitively. Only the
    // last extension goes, and an extension that is not audio, such as ".fxp", is left in place.
    EXPECT_EQ(rn::strip_audio_extension(r, "  Kick.WAV ").value(), "Kick");
    EXPECT_EQ(rn::strip_audio_extension(r, "Kick.wav.mp3").value(), "Kick.wav");
    EXPECT_EQ(rn::strip_audio_extension(r, "Kick.fxp").value(), "Kick.fxp");
    using V = std::vector<std::string>;
    // Leading all-capital words are dropped as a vendor prefix. In the third case "IJKL" stays
    // after three words go. A prefix that is the whole name leaves an empty list.
    EXPECT_EQ(rn::drop_vendor_prefix(r, V{"CRS", "KICK", "Hard"}).value(), (V{"Hard"}));
    EXPECT_EQ(rn::drop_vendor_prefix(r, V{"DJ"}).value(), V{});
    EXPECT_EQ(rn::drop_vendor_prefix(r, V{"AB", "CD", "EFGH", "IJKL", "x"}).value(), (V{"IJKL", "x"}));
    // With a limit of 4, the last four words of the five are kept. A text made only of digit runs
    // gives no stem.
    EXPECT_EQ(rn::stem_from_words(r, "Deep Ambient Texture Layer Five", 4).value(), "Ambient Texture Layer Five");
    EXPECT_EQ(rn::stem_from_words(r, "12 34", 4).value(), std::nullopt);
    EXPECT_EQ(rn::sanitize_file_stem("a<b>c:d\"e/f\\g|h?i*j\tk"), "a_b_c_d_e_f_g_h_i_j\tk");
}

}  // namespace

namespace {

// A scale list too long for the engine is refused with a text of sensible
// size (not one that quotes the whole pattern).
TEST(RenameRules, HugeScaleListGivesAShortError) {
    rn::RenameConfig c;
    c.scale_qualifiers.clear();
    // 20000 qualifiers make a pattern too large for the regex engine, so building the rules must
    // fail.
    for (int i = 0; i < 20000; ++i) c.scale_qualifiers.push_back("Scale " + std::to_string(i));
    auto r = rn::build_rename_rules(c);
    ASSERT_FALSE(r);
    // The error starts with a fixed prefix followed by the head of the pattern. Only its first 200
    // bytes are printed on failure, so a long text does not flood the log.
    EXPECT_EQ(r.error().rfind("Could not build the scale pattern: invalid regular expression `(?i)\\b[A-G]", 0), 0u)
        << r.error().substr(0, 200);
    EXPECT_LT(r.error().size(), 400u);
}

}  // namespace
