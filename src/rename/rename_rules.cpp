#include "rename/rename_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/unicode.h"

namespace quillet::rename {

namespace {

// The fixed patterns are part of the program; one that does not compile is a
// build defect, so the process stops with the pattern's label.
Regex fixed(const char* label, const char* pattern) {
    auto r = Regex::compile(pattern);
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", label, r.error().c_str());
        std::abort();
    }
    return std::move(*r);
}

std::vector<std::string> longest_first(std::vector<std::string> items) {
    std::stable_sort(items.begin(), items.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return items;
}

bool is_blank(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        if (!unicode::is_white_space(unicode::next_code_point(s, pos))) return false;
    }
    return true;
}

}  // namespace

KeywordMatcher::KeywordMatcher(std::string keyword) : keyword_(std::move(keyword)) {
    // A blank keyword would "occur" between any two non-word characters and
    // add empty items to a name; it is treated as occurring nowhere.
    if (is_blank(keyword_)) return;
    std::size_t pos = 0;
    while (pos < keyword_.size()) folded_.push_back(unicode::fold_simple(unicode::next_code_point(keyword_, pos)));
}

std::string scale_pattern_source(const std::vector<std::string>& scale_qualifiers) {
    std::string alternation;
    bool first = true;
    for (const std::string& q : longest_first(scale_qualifiers)) {
        if (!first) alternation += '|';
        first = false;
        alternation += Regex::escape(q);
    }
    const std::string note = "[A-G](?:#|b)?";
    return "(?i)\\b" + note + "\\s*(?:" + alternation + ")\\b|\\b" + note + "maj\\b|\\b" + note + "min\\b|\\b" + note +
           "m\\b";
}

Result<RenameRules> build_rename_rules(const RenameConfig& config) {
    RenameRules rules;
    rules.category_keywords = config.category_keywords;
    rules.keywords_longest_first = longest_first(config.category_keywords);
    for (const std::string& k : rules.category_keywords) rules.keyword_set.insert(unicode::to_lower(k));
    rules.keep_set.insert(config.keep_descriptor_prefixes.begin(), config.keep_descriptor_prefixes.end());

    auto scale = Regex::compile(scale_pattern_source(config.scale_qualifiers));
    if (!scale) return fail("Could not build the scale pattern: " + scale.error());
    rules.scale_pattern = std::move(*scale);

    rules.audio_ext_pattern = fixed("audio ext", "(?i)\\.(wav|aif|aiff|flac|mp3|ogg|mid|midi)$");
    // A key tag is removed only as a whole word ("keyAminor", "keyC#"), never
    // from inside an ordinary word ("Keyboard", "MonkeyBass") or in part
    // ("keyAminor" losing only "keyAm").
    rules.key_pattern = fixed("key pattern", "(?i)\\bkey[A-G](?:#|b)?(?:m|min|maj|major|minor)?(?!\\w)");
    rules.bpm_patterns.push_back(fixed("bpm", "(?i)\\d+bpm"));
    rules.bpm_patterns.push_back(fixed("bpm space", "(?i)\\d+\\s*bpm"));
    rules.number_patterns.push_back(fixed("long digits", "\\d{5,}"));
    rules.number_patterns.push_back(fixed("three digit bpm temps", "\\b1[0-9]{2}\\b"));
    rules.number_patterns.push_back(fixed("two digit", "\\b\\d{2}\\b"));
    rules.vendor_short_pattern = fixed("vendor short", "^[A-Z]{2,3}$");
    rules.vendor_long_pattern = fixed("vendor long", "^[A-Z]{4,}$");
    rules.has_letter_pattern = fixed("has letter", "[A-Za-z]");
    rules.preserve_musical_metadata = config.preserve_musical_metadata;

    for (const std::string& k : rules.category_keywords) rules.category_matchers.emplace_back(k);
    for (const std::string& k : rules.keywords_longest_first) rules.longest_first_matchers.emplace_back(k);

    rules.rewrite.dash = fixed("dash", "\\s*-\\s*");
    rules.rewrite.key_readable = fixed("key readable", "(?i)\\bkey([A-G](?:#|b)?)(m|min|maj|major|minor)?\\b");
    rules.rewrite.long_digits = fixed("long digits", "\\d{5,}");
    rules.rewrite.space_collapse = fixed("space collapse", "\\s+");
    rules.rewrite.digit_check = fixed("digit check", "^\\d{5,}$");
    rules.rewrite.numeric_tag = fixed("numeric tag", "^\\d{2,4}$");
    return rules;
}

}  // namespace quillet::rename
