// The regex wrapper: Unicode classes and boundaries, case folding, match
// walking, replacement and escaping.

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "base/regex.h"

using quillet::Regex;
using quillet::RegexMatch;

namespace {

Regex re(const std::string& p) {
    auto r = Regex::compile(p);
    EXPECT_TRUE(r.ok()) << p << ": " << (r ? "" : r.error());
    return std::move(*r);
}

struct MatchCase {
    const char* pattern;
    const char* text;
    bool matches;
};

// Printed into test names: letters and digits as they are, every other byte
// as "_" and two hex digits, so names stay plain and distinct.
std::ostream& operator<<(std::ostream& os, const MatchCase& c) {
    static const char* hex = "0123456789abcdef";
    auto put = [&](const char* p) {
        for (; *p; ++p) {
            auto b = static_cast<unsigned char>(*p);
            if (std::isalnum(b)) os << *p;
            else os << '_' << hex[b >> 4] << hex[b & 15];
        }
    };
    put(c.pattern);
    os << "__";
    put(c.text);
    return os;
}

class Classes : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Classes, MatchesAsUnicodeDefines) {
    const auto& c = GetParam();
    EXPECT_EQ(re(c.pattern).is_match(c.text).value(), c.matches) << c.pattern << " on " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Regex, Classes,
    ::testing::Values(
        // \w: letters, marks, Nd, connector punctuation, join controls,
        // other alphabetic symbols; no other numbers.
        MatchCase{"^\\w+$", "abc_XYZ09", true}, MatchCase{"^\\w+$", "e\xCC\x81", true},  // e + U+0301
        MatchCase{"^\\w+$", "\xE0\xA4\x95\xE0\xA4\xBE", true},                             // Devanagari ka + vowel sign aa (Mc)
        MatchCase{"^\\w+$", "a\xE2\x80\xBF" "b", true},                                    // U+203F undertie (Pc)
        MatchCase{"^\\w+$", "a\xE2\x80\x8D" "b", true},                                    // ZWJ
        MatchCase{"^\\w+$", "\xE2\x92\xB6", true},                                         // U+24B6 circled A
        MatchCase{"^\\w+$", "\xD9\xA3", true},                                             // Arabic-Indic three
        MatchCase{"\\w", "\xC2\xB2", false},                                               // superscript two (No)
        MatchCase{"\\w", "\xC2\xBD", false},                                               // one half (No)
        MatchCase{"\\w", "-+ .!", false},
        // \d is Nd only.
        MatchCase{"^\\d$", "\xD9\xA3", true}, MatchCase{"\\d", "\xC2\xB2", false},
        MatchCase{"\\d", "\xE2\x85\xAB", false},  // Roman numeral twelve (Nl)
        // \s is White_Space: NEL and NBSP and ideographic space yes, U+180E and ZWSP no.
        MatchCase{"^\\s$", "\xC2\x85", true}, MatchCase{"^\\s$", "\xC2\xA0", true},
        MatchCase{"^\\s$", "\xE3\x80\x80", true}, MatchCase{"\\s", "\xE1\xA0\x8E", false},
        MatchCase{"\\s", "\xE2\x80\x8B", false},
        // Negations outside and inside classes.
        MatchCase{"^\\W$", "\xC2\xB2", true}, MatchCase{"\\W", "e\xCC\x81", false},
        MatchCase{"^\\S$", "\xE1\xA0\x8E", true}, MatchCase{"^\\D$", "\xC2\xB2", true},
        MatchCase{"^[\\w]+$", "e\xCC\x81_1", true}, MatchCase{"^[^\\w]+$", " \xC2\xB2", true},
        MatchCase{"[^\\w]", "e\xCC\x81", false}, MatchCase{"^[\\W]+$", "-\xC2\xB2", true},
        MatchCase{"[\\W]", "e\xCC\x81", false}, MatchCase{"^[x\\W]+$", "x-x\xC2\xB2", true},
        MatchCase{"[x\\W]", "abc", false}, MatchCase{"^[^x\\W]+$", "abe\xCC\x81", true},
        MatchCase{"[^x\\W]", "x-", false}, MatchCase{"^[^\\W]+$", "e\xCC\x81", true},
        MatchCase{"^[\\d\\s]+$", " \xD9\xA3\xC2\x85", true}, MatchCase{"^[\\S]+$", "a\xE1\xA0\x8E", true},
        MatchCase{"^[\\D]+$", "ab", true}, MatchCase{"[\\D]", "12", false},
        // \b and \B on the Unicode \w: a combining mark continues a word.
        MatchCase{"\\bcafe\\b", "cafe\xCC\x81", false}, MatchCase{"\\bcafe\xCC\x81\\b", "un cafe\xCC\x81.", true},
        MatchCase{"\\bkick\\b", "(kick)", true}, MatchCase{"\\bkick\\b", "kick_1", false},
        MatchCase{"\\bkick\\b", "\xC2\xB2kick", true}, MatchCase{"a\\Bb", "ab", true},
        MatchCase{"a\\Bb", "a b", false}, MatchCase{"\\B-", "a -", true},
        // (?i): Unicode simple case folding.
        MatchCase{"(?i)^s$", "\xC5\xBF", true},            // long s
        MatchCase{"(?i)^k$", "\xE2\x84\xAA", true},        // Kelvin sign
        MatchCase{"(?i)^\xCF\x82$", "\xCE\xA3", true},     // final sigma vs capital sigma
        MatchCase{"(?i)^\xC3\xA9t\xC3\xA9$", "\xC3\x89T\xC3\x89", true},
        MatchCase{"(?i)^ss$", "\xC3\x9F", false},          // sharp s folds to ss only fully
        MatchCase{"^[A-G]$", "c", false}, MatchCase{"(?i)^[A-G]$", "c", true},
        // `$` is the end of the text only.
        MatchCase{"a$", "a\n", false}, MatchCase{"a$", "a", true},
        // Literal sections and escaped backslashes are not rewritten.
        MatchCase{"^\\Q\\w\\E$", "\\w", true}, MatchCase{"^\\\\w$", "\\w", true},
        MatchCase{"^[\\Q]\\E]$", "]", true}, MatchCase{"^[]a]+$", "]a", true},
        MatchCase{"^[[:alpha:]]+$", "abc", true}, MatchCase{"^\\p{Lu}\\P{Lu}$", "Ab", true},
        MatchCase{"^a(?# a \\w comment )b$", "ab", true}, MatchCase{"^\\c[\\w$", "\x1B" "a", true}));

TEST(Regex, AlternationIsLeftmostFirst) {
    auto m = re("a|ab").find("ab").value();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(), "a");
    auto q = re("(?i)key[A-G](?:m|min|maj)?").find("keyAminor").value();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->str(), "keyAm");
}

TEST(Regex, FindGivesGroupsAndOffsets) {
    auto m = re("(?i)(\\d{2,3})\\s*bpm(x)?").find("Groove 90 BPM").value();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->start(), 7u);
    EXPECT_EQ(m->end(), 13u);
    EXPECT_EQ(m->group_count(), 3u);
    EXPECT_EQ(m->str(1), "90");
    EXPECT_FALSE(m->matched(2));
    EXPECT_EQ(m->str(2), "");
    EXPECT_EQ(m->start(2), RegexMatch::npos);
    EXPECT_FALSE(re("x").find("abc").value());
}

TEST(Regex, FindFromOffsetStillSeesWhatComesBefore) {
    Regex r = re("\\bkey");
    EXPECT_FALSE(r.find("monkey", 3).value());
    auto m = r.find("key key", 1).value();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->start(), 4u);
    EXPECT_FALSE(r.find("key", 10).value());
}

TEST(Regex, FindAllIsLeftToRightAndNonOverlapping) {
    std::vector<std::string> got;
    const auto pairs = re("aa").find_all("aaaaa").value();
    for (const auto& m : pairs) got.emplace_back(m.str());
    EXPECT_EQ(got, (std::vector<std::string>{"aa", "aa"}));

    std::vector<std::size_t> starts;
    const auto empties = re("x*").find_all("a\xC3\xA9").value();
    for (const auto& m : empties) starts.push_back(m.start());
    EXPECT_EQ(starts, (std::vector<std::size_t>{0, 1, 3}));  // steps over whole characters
}

TEST(Regex, ReplaceInsertsTextLiterally) {
    Regex r = re("(\\d+)");
    EXPECT_EQ(r.replace_all("a1b22c", "$1\\").value(), "a$1\\b$1\\c");
    EXPECT_EQ(r.replace("a1b22c", "#").value(), "a#b22c");
    EXPECT_EQ(r.replace_all("none", "#").value(), "none");
    EXPECT_EQ(re("\\s+").replace_all("  a \t b  ", " ").value(), " a b ");
    EXPECT_EQ(re("x*").replace_all("ab", "-").value(), "-a-b-");
}

TEST(Regex, ReplaceWithBuiltText) {
    Regex r = re("(?i)\\bkey([A-G](?:#|b)?)(m|min|maj|major|minor)?\\b");
    auto build = [](const RegexMatch& m) {
        std::string q(m.str(2));
        return std::string(m.str(1)) + (q.empty() ? "" : q == "m" ? "min" : q);
    };
    EXPECT_EQ(r.replace_all("Pad keyAm keyC# x", build).value(), "Pad Amin C# x");
    EXPECT_EQ(r.replace("keyD keyE", build).value(), "D keyE");
}

TEST(Regex, EscapeMatchesItselfOnly) {
    const std::vector<std::string> texts = {"FX (wet)", "Lead+", "a.b*c?", "[x]{2}", "\\w\\", "$^|#&-~",
                                            "Whole Tone", "\xC3\xA9t\xC3\xA9 (1)", "\\Q\\E"};
    for (const auto& t : texts) {
        Regex r = re("^" + Regex::escape(t) + "$");
        EXPECT_TRUE(r.is_match(t).value()) << t;
        EXPECT_FALSE(r.is_match(t + "x").value()) << t;
    }
    EXPECT_FALSE(re(Regex::escape("a.c")).is_match("abc").value());
    EXPECT_FALSE(re(Regex::escape("Lead+")).is_match("Leadd").value());
}

TEST(Regex, InvalidTextStillMatchesAroundBadBytes) {
    std::string text = "ab\xFF" "cd";
    auto m = re("cd").find(text).value();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->start(), 3u);
    EXPECT_EQ(re("\\w+").replace_all(text, "_").value(), "_\xFF_");
}

TEST(Regex, BadPatternIsAnError) {
    for (const char* p : {"(", "[a", "a{2,1}", "\\", "\xFF"}) {
        auto r = Regex::compile(p);
        EXPECT_FALSE(r.ok()) << p;
    }
}

TEST(Regex, CopiesShareTheCompiledPattern) {
    Regex a = re("b+");
    Regex b = a;
    EXPECT_EQ(b.pattern(), "b+");
    EXPECT_EQ(b.replace_all("abbba", "-").value(), "a-a");
    EXPECT_EQ(a.replace_all("abba", "-").value(), "a-a");
}

}  // namespace

namespace {

TEST(Regex, EmptySlotMatchesNothing) {
    Regex r;
    EXPECT_FALSE(r.is_match("").value());
    EXPECT_TRUE(r.find_all("abc").value().empty());
    EXPECT_EQ(r.replace_all("abc", "x").value(), "abc");
}

}  // namespace

namespace {

// Patterns that once ran out of engine resources on ordinary text and
// answered "no match": a group repeated a few thousand times, and \W inside
// a class (which backtracked exponentially when it was an alternation).
TEST(Regex, LongRepeatsMatch) {
    const std::string a3000(3000, 'a');
    const std::string dashes(3000, '-');
    struct Case {
        const char* pattern;
        std::string text;
        bool matches;
    };
    const Case cases[] = {
        {"(?:a|b)+$", a3000, true},
        {"^(?:a|b)+$", a3000 + "c", false},
        {"[\\w\\W]+$", a3000 + dashes, true},
        {"^[\\w\\W]+$", dashes, true},
        {"[\\D\\W]+~", dashes, false},
        {"[\\D\\W]+~", dashes + "~", true},
        {"^[x\\W]+$", dashes + "x", true},
        {"^[x\\W]+$", dashes + "y", false},
        {"(?i)^[X\\W]+$", "x-X", true},
    };
    for (const Case& c : cases) {
        auto m = re(c.pattern).is_match(c.text);
        ASSERT_TRUE(m) << c.pattern << ": " << m.error();
        EXPECT_EQ(*m, c.matches) << c.pattern;
    }
    // The match of a class holding \W takes the characters it should.
    auto m = re("[x\\W]+").find("ab-x\xC2\xB2y").value();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(), "-x\xC2\xB2");
}

// A pattern that backtracks without bound is an error, not "no match".
TEST(Regex, RunningOutOfResourcesIsAnError) {
    Regex r = re("^(a+)+$");
    const std::string text = std::string(40, 'a') + "b";
    auto m = r.is_match(text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().rfind("regular expression `^(a+)+$` could not be matched on a text of 41 bytes: ", 0), 0u)
        << m.error();
    EXPECT_FALSE(r.find(text));
    EXPECT_FALSE(r.find_all(text));
    EXPECT_FALSE(r.replace_all(text, "x"));
    EXPECT_FALSE(r.replace(text, "x"));
}

TEST(Regex, ErrorTextsQuoteLongPatternsInPart) {
    std::string pattern = "(?:";
    for (int i = 0; i < 20000; ++i) pattern += "\xC3\xA9qualifier" + std::to_string(i) + "|";
    pattern += "(";
    auto r = Regex::compile(pattern);
    ASSERT_FALSE(r);
    EXPECT_LT(r.error().size(), 400u) << r.error();
    EXPECT_EQ(r.error().rfind("invalid regular expression `(?:\xC3\xA9qualifier0|", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("…` (" + std::to_string(pattern.size()) + " bytes): "), std::string::npos)
        << r.error();
    // A short pattern is quoted whole.
    auto short_one = Regex::compile("a(");
    ASSERT_FALSE(short_one);
    EXPECT_EQ(short_one.error().rfind("invalid regular expression `a(`: ", 0), 0u) << short_one.error();
}

}  // namespace
