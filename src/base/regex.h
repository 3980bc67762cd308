#pragma once
// Regular expressions over UTF-8 text (PCRE2 underneath), with the semantics
// every pattern in Quillet is written for:
//   - \d is any decimal digit (Nd); \s is any White_Space character; \w is a
//     word character (Alphabetic, marks, Nd, connector punctuation and the
//     joiners ZWNJ/ZWJ); \b and \B are boundaries on that \w. The negated forms
//     \D \S \W follow, inside and outside [...] classes.
//   - (?i) folds case by Unicode simple case folding.
//   - Alternation is leftmost-first; repetition is greedy unless marked lazy.
//   - `$` is the end of the text only (no "before a final newline").
// Offsets are byte offsets into the UTF-8 text. Bytes of the text that are not
// valid UTF-8 match nothing in a pattern; the valid parts around them still do.
//
//   auto re = Regex::compile("(?i)(\\d{2,3})\\s*bpm");
//   if (!re) return fail(re.error());
//   auto m = re->find(stem);
//   if (!m) return m.failure();                    // the engine gave up
//   if (*m) use((*m)->str(1));
//   auto out = re->replace_all(text, "");                          // literal
//   auto up = re->replace_all(text, [](const RegexMatch& m) {
//       return "<" + std::string(m.str(1)) + ">"; });              // built
//
// Matching fails, rather than answering "no match", when the engine runs out
// of resources (its match limit, or a JIT stack far larger than any file
// name needs): "regular expression `{pattern}` could not be matched on a text
// of {n} bytes: {reason}". Patterns quoted in error texts are cut to 160
// bytes, followed by "…" and the pattern's length. Mind that a Result tests
// true for success: the answer of is_match() is *r, not r.
//
// A compiled Regex is immutable and cheap to copy (the compiled program is
// shared); compile each pattern once and reuse it. A default-constructed
// Regex (a slot not yet filled) matches nothing.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quillet {

// One match: group 0 is the whole match, 1.. the capture groups. A group that
// took no part in the match is "unset": matched(i) is false and str(i) empty.
class RegexMatch {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    std::size_t group_count() const { return spans_.size(); }  // includes group 0
    bool matched(std::size_t i = 0) const { return i < spans_.size() && spans_[i].first != npos; }
    std::size_t start(std::size_t i = 0) const { return matched(i) ? spans_[i].first : npos; }
    std::size_t end(std::size_t i = 0) const { return matched(i) ? spans_[i].second : npos; }
    // The text of group i (a view into the searched text).
    std::string_view str(std::size_t i = 0) const {
        return matched(i) ? subject_.substr(spans_[i].first, spans_[i].second - spans_[i].first)
                          : std::string_view{};
    }

    RegexMatch(std::string_view subject, std::vector<std::pair<std::size_t, std::size_t>> spans)
        : subject_(subject), spans_(std::move(spans)) {}

private:
    std::string_view subject_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

class Regex {
public:
    using Builder = std::function<std::string(const RegexMatch&)>;

    Regex() = default;

    // Compiles a pattern: "invalid regular expression `{pattern}`: {problem}".
    static Result<Regex> compile(std::string_view pattern);
    // The text with every regex metacharacter escaped, so that it matches
    // itself literally when put into a pattern.
    static std::string escape(std::string_view text);

    Result<bool> is_match(std::string_view text) const;
    // The leftmost match starting the search at byte `from`, or none.
    Result<std::optional<RegexMatch>> find(std::string_view text, std::size_t from = 0) const;
    // All non-overlapping matches, left to right.
    Result<std::vector<RegexMatch>> find_all(std::string_view text) const;

    // Replace the first match / every non-overlapping match. A literal
    // replacement is inserted as it is ($ and \ have no meaning in it).
    Result<std::string> replace(std::string_view text, std::string_view with) const;
    Result<std::string> replace_all(std::string_view text, std::string_view with) const;
    Result<std::string> replace(std::string_view text, const Builder& build) const;
    Result<std::string> replace_all(std::string_view text, const Builder& build) const;

    // The pattern as given to compile().
    const std::string& pattern() const { return pattern_; }

    struct Program;  // the compiled form; opaque

private:
    Regex(std::string pattern, std::shared_ptr<const Program> program)
        : pattern_(std::move(pattern)), program_(std::move(program)) {}
    Result<std::string> replace_n(std::string_view text, const Builder& build, bool all) const;

    std::string pattern_;
    std::shared_ptr<const Program> program_;
};

}  // namespace quillet
