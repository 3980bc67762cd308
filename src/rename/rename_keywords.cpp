// Category keyword matching and the descriptor choice.

#include <algorithm>
#include <map>

#include "base/platform.h"
#include "base/unicode.h"
#include "rename/rename_engine.h"

namespace quillet::rename {

namespace {

// The text as folded code points, with the byte offset where each begins and
// whether it is a word character.
struct FoldedText {
    // The folded code points, their byte offsets and their word flags are parallel arrays indexed
    // by code point, so matching compares whole code points and never starts inside a multi-byte
    // sequence.
    std::u32string folded;
    std::vector<std::size_t> offsets;  // one per code point, then the text size
    std::vector<bool> word;

    explicit FoldedText(std::string_view text) {
        std::size_t pos = 0;
        while (pos < text.size()) {
            offsets.push_back(pos);
            char32_t c = unicode::next_code_point(text, pos);
            // Each code point folds to exactly one code point, which keeps folded and word the
            // same length.
            folded.push_back(unicode::fold_simple(c));
            word.push_back(unicode::is_word_char(c));
        }
        offsets.push_back(text.size());
    }
};

struct Occurrence {
    std::size_t start;
    std::size_t end;
    std::size_t keyword;  // index in the list
};

// Calls `on(start, end)` (code point indexes) for each occurrence, left to
// right, resuming after each one; stops when `on` returns false.
template <class F>
void each_occurrence(const KeywordMatcher& k, const FoldedText& t, F&& on) {
    const std::u32string& kf = k.folded();
    const std::size_t n = kf.size();
    const std::size_t total = t.folded.size();
    // An empty keyword is refused here, since with n of zero a match would advance i by nothing.
    if (n == 0 || n > total) return;
    std::size_t i = 0;
    while (i + n <= total) {
        // Both neighbours must be non-word characters or the ends of the text, so "Kick" is found
        // in "Hard Kick" but not in "Kicks".
        if (t.folded[i] == kf[0] && std::equal(kf.begin(), kf.end(), t.folded.begin() + static_cast<std::ptrdiff_t>(i)) &&
            (i == 0 || !t.word[i - 1]) && (i + n == total || !t.word[i + n])) {
            if (!on(i, i + n)) return;
            // Resuming after the match means the occurrences of one keyword never overlap.
            i += n;
        } else {
            ++i;
        }
    }
}

std::size_t word_count(std::string_view s) { return unicode::split_white_space(s).size(); }

}  // namespace

std::optional<std::string> find_category_keywords(const std::vector<KeywordMatcher>& keywords, std::string_view text) {
    FoldedText t(text);
    // One occurrence per start: the furthest-reaching, then the earliest keyword.
    std::map<std::size_t, Occurrence> by_start;
    for (std::size_t ki = 0; ki < keywords.size(); ++ki) {
        each_occurrence(keywords[ki], t, [&](std::size_t s, std::size_t e) {
            auto [it, inserted] = by_start.try_emplace(s, Occurrence{s, e, ki});
            // Only a strictly longer occurrence replaces the stored one, so at equal length the
            // keyword earlier in the list keeps that start.
            if (!inserted && e > it->second.end) it->second = Occurrence{s, e, ki};
            return true;
        });
    }
    if (by_start.empty()) return std::nullopt;
    std::string out;
    std::size_t running_end = 0;
    for (const auto& [start, occ] : by_start) {
        // Starts are walked in order, and any that begins inside the last occurrence taken is
        // skipped. With "Sub Bass", "Bass" and "Kick" in "Sub Bass Kick", "Bass" at code point 4
        // lies inside 0–8 and is dropped, giving "Sub Bass Kick".
        if (start < running_end) continue;
        if (!out.empty()) out += ' ';
        // The keyword is written as spelled in the list, so "sub bass" in the text gives "Sub
        // Bass".
        out += keywords[occ.keyword].keyword();
        running_end = occ.end;
    }
    return out;
}

std::optional<std::string> first_category_keyword(const std::vector<KeywordMatcher>& keywords, std::string_view text) {
    FoldedText t(text);
    // The search runs in list order, not text order: with "Bass" listed before "Kick", "Kick Bass"
    // gives "Bass".
    for (const KeywordMatcher& k : keywords) {
        bool found = false;
        each_occurrence(k, t, [&](std::size_t, std::size_t) {
            found = true;
            return false;
        });
        if (found) return k.keyword();
    }
    return std::nullopt;
}

std::vector<std::string> drop_leading_modifier(const RenameRules& rules, std::vector<std::string> words) {
    if (words.size() < 2) return words;
    // The first word is compared as written, while the later words are compared lowercased.
    if (rules.keep_set.count(words.front())) return words;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (!rules.keyword_set.count(unicode::to_lower(words[i]))) return words;
    }
    words.erase(words.begin());
    return words;
}

std::optional<std::string> choose_descriptor(const RenameRules& rules, const std::optional<std::string>& descriptor,
                                             const std::optional<std::string>& keywords) {
    if (!descriptor && !keywords) return std::nullopt;
    if (!keywords) return descriptor;
    if (!descriptor) return keywords;
    const std::string& d = *descriptor;
    const std::string& c = *keywords;
    if (d == c) return d;
    // The suffix test compares bytes, with case and without a word boundary, so "LaunchPad" ends
    // with "Pad" and "Launch" is judged as a one-word prefix.
    if (d.size() >= c.size() && d.compare(d.size() - c.size(), c.size(), c) == 0) {
        std::string before = trim_ws(std::string_view(d).substr(0, d.size() - c.size()));
        auto words = unicode::split_white_space(before);
        if (words.size() == 1) {
            std::string w(words.front());
            // "Strings Pad" against "Pad" keeps the longer name when "Strings" is a keep prefix or
            // a keyword; "Dark Pad" gives "Pad" when "Dark" is neither.
            if (rules.keep_set.count(w) || rules.keyword_set.count(unicode::to_lower(w))) return d;
            return c;
        }
    }
    // Otherwise the text with more words wins, and a tie goes to the keywords.
    return word_count(d) > word_count(c) ? d : c;
}

}  // namespace quillet::rename
