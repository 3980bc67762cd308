#pragma once
// RenameRules: the compiled form of a RenameConfig that one rename plan works
// with (keyword lists and sets, keyword matchers, and every regular
// expression of the rewrite), built once per plan by build_rename_rules.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/regex.h"
#include "base/result.h"
#include "rename/rename_config.h"

namespace quillet::rename {

// Finds one category keyword in a text: a stretch equal to the keyword with
// letters compared by simple case folding (everything else exactly), with no
// word character (\w) right before or after it. Unlike \b this also works for
// keywords that begin or end in punctuation ("Lead+", "FX (wet)").
class KeywordMatcher {
public:
    explicit KeywordMatcher(std::string keyword);
    const std::string& keyword() const { return keyword_; }
    // The folded keyword; empty for a blank keyword, which never occurs.
    const std::u32string& folded() const { return folded_; }

private:
    std::string keyword_;
    std::u32string folded_;
};

// Fixed patterns of the new-name rewrite; compiled with the rules so that a
// plan builds each of them once.
struct RewritePatterns {
    Regex dash;            // \s*-\s*
    Regex key_readable;    // (?i)\bkey([A-G](?:#|b)?)(m|min|maj|major|minor)?\b
    Regex long_digits;     // \d{5,}
    Regex space_collapse;  // \s+
    Regex digit_check;     // ^\d{5,}$
    Regex numeric_tag;     // ^\d{2,4}$
};

struct RenameRules {
    std::vector<std::string> category_keywords;       // config order
    std::vector<std::string> keywords_longest_first;  // by byte length, stable
    std::vector<Regex> bpm_patterns;                  // "bpm", "bpm space"
    std::vector<Regex> number_patterns;               // "long digits", "three digit bpm temps", "two digit"
    std::unordered_set<std::string> keyword_set;      // keywords, fully lower-cased
    std::unordered_set<std::string> keep_set;         // keep prefixes as written
    Regex audio_ext_pattern;
    Regex scale_pattern;
    Regex key_pattern;
    Regex vendor_short_pattern;
    Regex vendor_long_pattern;
    Regex has_letter_pattern;
    bool preserve_musical_metadata = false;

    // Matchers for category_keywords and keywords_longest_first, same order.
    std::vector<KeywordMatcher> category_matchers;
    std::vector<KeywordMatcher> longest_first_matchers;
    RewritePatterns rewrite;
};

// The scale pattern's source for a list of qualifiers (longest first, each
// escaped, joined with "|").
std::string scale_pattern_source(const std::vector<std::string>& scale_qualifiers);

// Fails only when the scale pattern, the one pattern built from configuration
// data, cannot be compiled ("Could not build the scale pattern: {}").
Result<RenameRules> build_rename_rules(const RenameConfig& config);

}  // namespace quillet::rename
