#include "base/regex.h"

#include <algorithm>
#include <cstdint>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace quillet {

namespace {

// PCRE2's own \w, \s and \b (even with UCP) differ from the Unicode
// definitions: its \w lacks marks, connector punctuation and the joiners but
// takes every number (² included), and its \s takes U+180E while missing
// nothing else of note. So the class escapes are spelled out with Unicode
// properties before compiling.
constexpr std::string_view kWordItems = "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}";
constexpr std::string_view kDigit = "\\p{Nd}";
constexpr std::string_view kNotDigit = "\\P{Nd}";
constexpr std::string_view kSpace = "\\p{White_Space}";
constexpr std::string_view kNotSpace = "\\P{White_Space}";

std::string word_class() { return "[" + std::string(kWordItems) + "]"; }
std::string not_word_class() { return "[^" + std::string(kWordItems) + "]"; }

// Length of the UTF-8 sequence that starts with byte b (1 for stray bytes, so
// the rewriter always moves forward).
std::size_t utf8_len(unsigned char b) {
    if (b >= 0xF0 && b < 0xF8) return 4;
    if (b >= 0xE0) return 3;
    if (b >= 0xC0) return 2;
    return 1;
}

class Rewriter {
public:
    explicit Rewriter(std::string_view p) : p_(p) {}

    std::string run() {
        while (i_ < p_.size()) {
            char c = p_[i_];
            if (c == '\\') {
                outside_escape();
            } else if (c == '[') {
                char_class();
            } else if (p_.substr(i_, 3) == "(?#") {
                std::size_t close = p_.find(')', i_);
                std::size_t stop = close == std::string_view::npos ? p_.size() : close + 1;
                out_.append(p_.substr(i_, stop - i_));
                i_ = stop;
            } else {
                copy_char(out_);
            }
        }
        return std::move(out_);
    }

private:
    void copy_char(std::string& to) {
        std::size_t n = std::min(utf8_len(static_cast<unsigned char>(p_[i_])), p_.size() - i_);
        to.append(p_.substr(i_, n));
        i_ += n;
    }

    // \Q...\E: copied as it is (up to and including \E, or to the end).
    bool quoted(std::string& to) {
        if (p_.substr(i_, 2) != "\\Q") return false;
        std::size_t stop = p_.find("\\E", i_ + 2);
        stop = stop == std::string_view::npos ? p_.size() : stop + 2;
        to.append(p_.substr(i_, stop - i_));
        i_ = stop;
        return true;
    }

    void outside_escape() {
        if (quoted(out_)) return;
        if (i_ + 1 >= p_.size()) {  // a lone trailing backslash: let PCRE2 report it
            out_.push_back('\\');
            ++i_;
            return;
        }
        char e = p_[i_ + 1];
        const std::string w = word_class();
        switch (e) {
        case 'd': out_ += kDigit; break;
        case 'D': out_ += kNotDigit; break;
        case 's': out_ += kSpace; break;
        case 'S': out_ += kNotSpace; break;
        case 'w': out_ += w; break;
        case 'W': out_ += not_word_class(); break;
        case 'b': out_ += "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))"; break;
        case 'B': out_ += "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))"; break;
        default:
            out_.push_back('\\');
            ++i_;
            copy_control(out_);
            return;
        }
        i_ += 2;
    }

    // Copies the escaped character at i_; "\cX" takes X along, so that a
    // "[" there is not read as the start of a class.
    void copy_control(std::string& to) {
        bool control = p_[i_] == 'c';
        copy_char(to);
        if (control && i_ < p_.size()) copy_char(to);
    }

    // A [...] class. \W inside a class cannot be written as one more class
    // item (it is the complement of a union), so a class holding it becomes a
    // small group: [x\W] -> (?:[x]|[^W]) and [^x\W] -> (?:(?![x])[W]).
    void char_class() {
        std::size_t open = i_;
        ++i_;
        bool negated = false;
        if (i_ < p_.size() && p_[i_] == '^') {
            negated = true;
            ++i_;
        }
        std::string items;
        bool has_not_word = false;
        bool first = true;
        while (i_ < p_.size()) {
            char c = p_[i_];
            if (c == ']' && !first) break;
            first = false;
            if (c == '[' && i_ + 1 < p_.size() && (p_[i_ + 1] == ':' || p_[i_ + 1] == '.' || p_[i_ + 1] == '=')) {
                // POSIX [:name:] item
                char kind = p_[i_ + 1];
                std::size_t close = p_.find(std::string{kind, ']'}, i_ + 2);
                std::size_t stop = close == std::string_view::npos ? p_.size() : close + 2;
                items.append(p_.substr(i_, stop - i_));
                i_ = stop;
                continue;
            }
            if (c == '\\') {
                if (quoted(items)) continue;
                if (i_ + 1 >= p_.size()) {
                    items.push_back('\\');
                    ++i_;
                    continue;
                }
                char e = p_[i_ + 1];
                switch (e) {
                case 'd': items += kDigit; break;
                case 'D': items += kNotDigit; break;
                case 's': items += kSpace; break;
                case 'S': items += kNotSpace; break;
                case 'w': items += kWordItems; break;
                case 'W': has_not_word = true; break;
                default:
                    items.push_back('\\');
                    ++i_;
                    copy_control(items);
                    continue;
                }
                i_ += 2;
                continue;
            }
            copy_char(items);
        }
        if (i_ >= p_.size()) {
            // Unterminated: hand the original text on so PCRE2 reports it.
            out_.append(p_.substr(open));
            return;
        }
        ++i_;  // the closing ]
        if (!has_not_word) {
            out_ += negated ? "[^" : "[";
            out_ += items;
            out_ += "]";
        } else if (!negated) {
            out_ += items.empty() ? not_word_class() : "(?:[" + items + "]|" + not_word_class() + ")";
        } else {
            out_ += items.empty() ? word_class() : "(?:(?![" + items + "])" + word_class() + ")";
        }
    }

    std::string_view p_;
    std::size_t i_ = 0;
    std::string out_;
};

// Match results go to one buffer per thread, grown to the largest group
// count seen: allocating it for every match costs more than many matches do.
// Each match's spans are copied out before anything else can match, so a
// builder that runs other patterns is fine.
struct MatchData {
    pcre2_match_data* md = nullptr;
    uint32_t pairs = 0;
    ~MatchData() { pcre2_match_data_free(md); }

    static pcre2_match_data* for_groups(std::size_t groups) {
        thread_local MatchData data;
        if (data.pairs < groups) {
            pcre2_match_data_free(data.md);
            data.pairs = static_cast<uint32_t>(std::max<std::size_t>(groups, 16));
            data.md = pcre2_match_data_create(data.pairs, nullptr);
        }
        return data.md;
    }
};

}  // namespace

struct Regex::Program {
    pcre2_code* code = nullptr;
    std::size_t groups = 1;  // including group 0
    ~Program() { pcre2_code_free(code); }

    // Runs one match from `offset`; fills `spans` on success.
    bool match(std::string_view text, std::size_t offset, uint32_t options,
               std::vector<std::pair<std::size_t, std::size_t>>& spans) const {
        pcre2_match_data* md = MatchData::for_groups(groups);
        int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, options, md,
                             nullptr);
        if (rc < 0) return false;  // no match, or a limit hit: both count as no match
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        uint32_t pairs = pcre2_get_ovector_count(md);
        spans.assign(groups, {RegexMatch::npos, RegexMatch::npos});
        for (std::size_t g = 0; g < groups && g < pairs && g < static_cast<std::size_t>(rc); ++g) {
            if (ov[2 * g] != PCRE2_UNSET) spans[g] = {ov[2 * g], ov[2 * g + 1]};
        }
        return true;
    }
};

Result<Regex> Regex::compile(std::string_view pattern) {
    std::string rewritten = Rewriter(pattern).run();
    int err = 0;
    PCRE2_SIZE err_offset = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rewritten.data()), rewritten.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF, &err,
                      &err_offset, nullptr);
    if (!code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        return fail("invalid regular expression `" + std::string(pattern) +
                    "`: " + reinterpret_cast<const char*>(buf));
    }
    // JIT is an optional speed-up; the interpreter serves when it is missing.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    auto program = std::make_shared<Program>();
    program->code = code;
    uint32_t captures = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
    program->groups = captures + 1;
    return Regex(std::string(pattern), std::move(program));
}

std::string Regex::escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        // Every ASCII punctuation character is literal after a backslash, so
        // escaping them all is safe whatever the pattern around them does.
        bool punct = (u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) || (u >= 0x5B && u <= 0x60) ||
                     (u >= 0x7B && u <= 0x7E);
        if (punct) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

bool Regex::is_match(std::string_view text) const { return find(text).has_value(); }

std::optional<RegexMatch> Regex::find(std::string_view text, std::size_t from) const {
    if (!program_ || from > text.size()) return std::nullopt;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    if (!program_->match(text, from, 0, spans)) return std::nullopt;
    return RegexMatch(text, std::move(spans));
}

namespace {

// Walks all non-overlapping matches the usual way: after an empty match, look
// for a non-empty one at the same place before moving on by one character.
template <class F>
void each_match(const Regex::Program& prog, std::string_view text, bool all, F&& on_match) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::size_t offset = 0;
    uint32_t options = 0;
    while (offset <= text.size()) {
        if (!prog.match(text, offset, options, spans)) {
            if (options == 0 || offset >= text.size()) break;
            ++offset;
            while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) ++offset;
            options = 0;
            continue;
        }
        auto [s, e] = spans[0];
        on_match(RegexMatch(text, spans));
        if (!all) break;
        options = (e == s) ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
        offset = e;
    }
}

}  // namespace

std::vector<RegexMatch> Regex::find_all(std::string_view text) const {
    std::vector<RegexMatch> out;
    if (!program_) return out;
    each_match(*program_, text, true, [&](RegexMatch m) { out.push_back(std::move(m)); });
    return out;
}

std::string Regex::replace_n(std::string_view text, const Builder& build, bool all) const {
    if (!program_) return std::string(text);
    std::string out;
    std::size_t last = 0;
    bool any = false;
    each_match(*program_, text, all, [&](const RegexMatch& m) {
        any = true;
        out.append(text.substr(last, m.start() - last));
        out += build(m);
        last = m.end();
    });
    if (!any) return std::string(text);
    out.append(text.substr(last));
    return out;
}

std::string Regex::replace(std::string_view text, std::string_view with) const {
    return replace_n(text, [with](const RegexMatch&) { return std::string(with); }, false);
}
std::string Regex::replace_all(std::string_view text, std::string_view with) const {
    return replace_n(text, [with](const RegexMatch&) { return std::string(with); }, true);
}
std::string Regex::replace(std::string_view text, const Builder& build) const {
    return replace_n(text, build, false);
}
std::string Regex::replace_all(std::string_view text, const Builder& build) const {
    return replace_n(text, build, true);
}

}  // namespace quillet
