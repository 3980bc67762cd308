// The new-name rewrite: one file name in, a tidy stem (or none) out.

#include "base/platform.h"
#include "base/unicode.h"
#include "rename/rename_engine.h"

namespace quillet::rename {

namespace {

// Turns one file name into a suggested stem, or none, along one of two routes chosen by the rules.
// The cleanup route first looks for a usable name after the last key or scale expression; failing
// that, it blanks keys, tempos, numbers and scales and keeps at most four words. The preserve
// route rewrites key tags readably, blanks long digit runs and keeps up to eight words. Both
// routes start from spaced_text and end in choose_words. Any regex failure stops the rewrite and
// becomes the result.
constexpr std::size_t kCleanupWordLimit = 4;
constexpr std::size_t kPreserveWordLimit = 8;

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view w : unicode::split_white_space(text)) out.emplace_back(w);
    return out;
}

// A limit of zero or an empty list gives an empty string.
std::string join_first(const std::vector<std::string>& words, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < words.size() && i < limit; ++i) {
        if (i) out += ' ';
        out += words[i];
    }
    return out;
}

// Keeps matching words in order; a matcher failure discards the whole list and is returned
// instead.
Result<std::vector<std::string>> with_letters(const RenameRules& rules, std::vector<std::string> words) {
    std::vector<std::string> out;
    for (auto& w : words) {
        auto has = rules.has_letter_pattern.is_match(w);
        if (!has) return has.failure();
        if (*has) out.push_back(std::move(w));
    }
    return out;
}

// The words of a text outside a leading vendor prefix that hold a letter.
Result<std::vector<std::string>> lettered_words(const RenameRules& rules, std::string_view text) {
    auto words = drop_vendor_prefix(rules, split_words(text));
    if (!words) return words.failure();
    return with_letters(rules, std::move(*words));
}

// Empty input, or input made only of separators, gives an empty string.
std::string strip_leading_separators(std::string_view s) {
    std::size_t i = s.find_first_not_of(" -_");
    return i == std::string_view::npos ? std::string() : std::string(s.substr(i));
}

// The start shared by both routes: no extension, underscores and dashes as
// single spaces.
Result<std::string> spaced_text(const RenameRules& rules, std::string_view t) {
    auto s = strip_audio_extension(rules, t);
    if (!s) return s;
    // Underscores become spaces before the dash pattern runs, so "Pad_-_Soft" becomes "Pad - Soft"
    // and then "Pad Soft".
    for (char& c : *s)
        if (c == '_') c = ' ';
    return rules.rewrite.dash.replace_all(*s, " ");
}

Result<std::string> collapse(const RenameRules& rules, std::string_view s) {
    return rules.rewrite.space_collapse.replace_all(trim_ws(s), " ");
}

// The text after the last key or scale expression, when it is usable as a name.
Result<std::optional<std::string>> usable_tail(const RenameRules& rules, std::string_view t) {
    auto u = strip_audio_extension(rules, t);
    if (!u) return u.failure();
    auto matches = rules.scale_pattern.find_all(*u);
    if (!matches) return matches.failure();
    std::optional<std::string> candidate;
    for (const RegexMatch& m : *matches) {
        // For "Pad Cmin - Dreamy.wav", the tail after "Cmin" is " - Dreamy", which becomes
        // "Dreamy".
        std::string tail = trim_ws(std::string_view(*u).substr(m.end()));
        tail = trim_ws(strip_leading_separators(tail));
        // Trimming can expose separators that sat behind other white space, so separators are
        // stripped a second time.
        tail = strip_leading_separators(tail);
        if (tail.empty()) continue;
        auto digits_only = rules.rewrite.digit_check.is_match(tail);
        if (!digits_only) return digits_only.failure();
        // A run of five or more digits alone is never a name.
        if (*digits_only) continue;
        auto letter = rules.has_letter_pattern.is_match(tail);
        if (!letter) return letter.failure();
        // A tail without letters counts only as a two- to four-digit tag, such as "808".
        if (!*letter) {
            auto tag = rules.rewrite.numeric_tag.is_match(tail);
            if (!tag) return tag.failure();
            if (!*tag) continue;
        }
        // A later accepted match overwrites an earlier one, so the tail after the last usable
        // match wins.
        candidate = std::move(tail);
    }
    return candidate;
}

Result<std::optional<std::string>> choose_words(const RenameRules& rules, const std::string& s, std::string_view t,
                                                std::size_t limit) {
    if (s.empty()) return std::optional<std::string>();
    // The keywords found are the same in both passes below.
    std::optional<std::string> found = find_category_keywords(rules.category_matchers, s);
    // The underscore test reads the original name, because s no longer holds any underscores.
    if (t.find('_') != std::string_view::npos) {
        auto words = lettered_words(rules, s);
        if (!words) return words.failure();
        std::optional<std::string> descriptor;
        if (!words->empty()) descriptor = join_first(drop_leading_modifier(rules, std::move(*words)), limit);
        // The descriptor is offered only for names with underscores; when choose_descriptor gives
        // nothing, the keyword and stem fallbacks below apply.
        if (auto chosen = choose_descriptor(rules, descriptor, found)) return chosen;
    }
    if (found) return found;
    if (auto k = first_category_keyword(rules.longest_first_matchers, s)) return k;
    return stem_from_words(rules, s, limit);
}

Result<std::optional<std::string>> cleanup_route(const RenameRules& rules, std::string_view t) {
    auto tail = usable_tail(rules, t);
    // A regex failure or a found tail ends the route here; only a clean miss goes on to blanking.
    if (!tail || *tail) return tail;
    auto s = spaced_text(rules, t);
    // Each removal in turn; the first that fails ends the rewrite.
    auto blank = [&](const Regex& r) {
        if (s) s = r.replace_all(*s, " ");
    };
    // Removal order is key tag, then tempo patterns, then number patterns in list order, then
    // scale expressions.
    blank(rules.key_pattern);
    for (const Regex& r : rules.bpm_patterns) blank(r);
    for (const Regex& r : rules.number_patterns) blank(r);
    blank(rules.scale_pattern);
    if (s) s = collapse(rules, *s);
    if (!s) return s.failure();
    return choose_words(rules, *s, t, kCleanupWordLimit);
}

Result<std::optional<std::string>> preserve_route(const RenameRules& rules, std::string_view t) {
    auto s = spaced_text(rules, t);
    if (s) {
        // For example, "keyC#minor" becomes "C#min", "keyEbmaj" becomes "Ebmaj", and "keyF" with
        // no quality becomes "F".
        s = rules.rewrite.key_readable.replace_all(*s, [](const RegexMatch& m) {
            std::string note(m.str(1));
            std::string quality = unicode::to_lower(m.str(2));
            if (quality == "minor" || quality == "min" || quality == "m") return note + "min";
            if (quality == "major" || quality == "maj") return note + "maj";
            return note;
        });
    }
    // Only runs of five or more digits are blanked, so shorter numbers such as tempos stay in this
    // route.
    if (s) s = rules.rewrite.long_digits.replace_all(*s, " ");
    if (s) s = collapse(rules, *s);
    if (!s) return s.failure();
    return choose_words(rules, *s, t, kPreserveWordLimit);
}

}  // namespace

Result<std::string> strip_audio_extension(const RenameRules& rules, std::string_view text) {
    return rules.audio_ext_pattern.replace(trim_ws(text), "");
}

// First drops every leading word of two or three capitals, then at most one word of four or more.
// For example, "AB XYZ SYNTH Bass" leaves ["Bass"], and a name made only of such words leaves
// nothing.
Result<std::vector<std::string>> drop_vendor_prefix(const RenameRules& rules, std::vector<std::string> words) {
    std::size_t i = 0;
    for (; i < words.size(); ++i) {
        auto vendor = rules.vendor_short_pattern.is_match(words[i]);
        if (!vendor) return vendor.failure();
        if (!*vendor) break;
    }
    if (i < words.size()) {
        auto vendor = rules.vendor_long_pattern.is_match(words[i]);
        if (!vendor) return vendor.failure();
        if (*vendor) ++i;
    }
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i));
    return words;
}

Result<std::optional<std::string>> stem_from_words(const RenameRules& rules, std::string_view text,
                                                   std::size_t limit) {
    auto lettered = lettered_words(rules, text);
    if (!lettered) return lettered.failure();
    std::vector<std::string>& words = *lettered;
    if (words.empty()) return std::optional<std::string>();
    // With more than two words, a capitalised first word is dropped: "Big Warm Pad" gives "Warm
    // Pad", while "Big Pad" stays whole.
    if (words.size() > 2) {
        std::size_t pos = 0;
        char32_t first = unicode::next_code_point(words.front(), pos);
        if ((first >= 'A' && first <= 'Z') || unicode::is_uppercase(first)) words.erase(words.begin());
    }
    return std::optional<std::string>(join_first(words, limit));
}

Result<std::optional<std::string>> suggest_new_stem(const RenameRules& rules, std::string_view name) {
    std::string t = trim_ws(name);
    // A name that is empty after trimming gives none on both routes.
    if (t.empty()) return std::optional<std::string>();
    return rules.preserve_musical_metadata ? preserve_route(rules, t) : cleanup_route(rules, t);
}

std::string sanitize_file_stem(std::string_view stem) {
    std::string out(stem);
    for (char& c : out) {
        switch (c) {
        // Each listed character is replaced one for one, so the stem keeps its length, and every
        // other byte passes through unchanged.
        case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
            c = '_';
            break;
        default:
            break;
        }
    }
    return out;
}

}  // namespace quillet::rename
