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
    // small group that takes one character without alternatives:
    // [x\W] -> (?:(?!(?![x])[W])(?s:.)) and [^x\W] -> (?:(?![x])[W]).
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
            // x and \W together: any character but a word character outside
            // x. PCRE2's classes cannot subtract, so this is a look-ahead in
            // front of one character; unlike an alternation of two classes,
            // which both take a character such as "-" in [\D\W], it takes
            // each character in exactly one way, so a repeat of it never
            // backtracks through 2^n choices.
            out_ += items.empty() ? not_word_class()
                                  : "(?:(?!(?![" + items + "])" + word_class() + ")(?s:.))";
        } else {
            out_ += items.empty() ? word_class() : "(?:(?![" + items + "])" + word_class() + ")";
        }
    }

    std::string_view p_;
    std::size_t i_ = 0;
    std::string out_;
};

// The JIT's stack: PCRE2's default of 32 KiB runs out on patterns such as
// (?:a|b)+ after a few thousand characters. This one grows on demand up to
// 8 MiB, room for texts far longer than any file name; beyond it a match
// fails with an error instead of a wrong "no match".
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 8 * 1024 * 1024;

// Patterns quoted in error texts are cut to this many bytes: a pattern built
// from a long configuration list must not make a message of its own size.
constexpr std::size_t kQuotedPatternMax = 160;

std::string quoted_pattern(std::string_view pattern) {
    if (pattern.size() <= kQuotedPatternMax) return "`" + std::string(pattern) + "`";
    std::size_t cut = kQuotedPatternMax;
    while (cut > 0 && (static_cast<unsigned char>(pattern[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    return "`" + std::string(pattern.substr(0, cut)) + "…` (" + std::to_string(pattern.size()) + " bytes)";
}

std::string pcre2_message(int code) {
    PCRE2_UCHAR buf[256];
    if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
    return reinterpret_cast<const char*>(buf);
}

// Per-thread match state: the result buffer, grown to the largest group count
// seen (allocating it for every match costs more than many matches do), and
// the match context that carries the JIT stack. Each match's spans are copied
// out before anything else can match, so a builder that runs other patterns
// is fine.
struct MatchState {
    pcre2_match_data* md = nullptr;
    uint32_t pairs = 0;
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;

    ~MatchState() {
        pcre2_match_data_free(md);
        pcre2_match_context_free(context);
        pcre2_jit_stack_free(jit_stack);
    }

    static MatchState& get(std::size_t groups) {
        thread_local MatchState state;
        if (state.pairs < groups) {
            pcre2_match_data_free(state.md);
            state.pairs = static_cast<uint32_t>(std::max<std::size_t>(groups, 16));
            state.md = pcre2_match_data_create(state.pairs, nullptr);
        }
        if (!state.context) {
            state.context = pcre2_match_context_create(nullptr);
            state.jit_stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
            // Without a stack of its own the JIT uses its small default one.
            if (state.context && state.jit_stack) pcre2_jit_stack_assign(state.context, nullptr, state.jit_stack);
        }
        return state;
    }
};

}  // namespace

struct Regex::Program {
    pcre2_code* code = nullptr;
    std::size_t groups = 1;  // including group 0
    std::string pattern;     // as given, for error texts
    ~Program() { pcre2_code_free(code); }

    // Runs one match from `offset`: true with `spans` filled on a match,
    // false when there is none, an error when the engine gave up (a JIT
    // stack, match, depth or heap limit) or failed otherwise.
    Result<bool> match(std::string_view text, std::size_t offset, uint32_t options,
                       std::vector<std::pair<std::size_t, std::size_t>>& spans) const {
        MatchState& state = MatchState::get(groups);
        if (!state.md) return fail("regular expression " + quoted_pattern(pattern) + ": out of memory");
        pcre2_match_data* md = state.md;
        int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, options, md,
                             state.context);
        if (rc == PCRE2_ERROR_NOMATCH) return false;
        if (rc < 0)
            return fail("regular expression " + quoted_pattern(pattern) + " could not be matched on a text of " +
                        std::to_string(text.size()) + " bytes: " + pcre2_message(rc));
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
    if (!code) return fail("invalid regular expression " + quoted_pattern(pattern) + ": " + pcre2_message(err));
    // JIT is an optional speed-up; the interpreter serves when it is missing.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    auto program = std::make_shared<Program>();
    program->code = code;
    program->pattern = std::string(pattern);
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

Result<bool> Regex::is_match(std::string_view text) const {
    auto m = find(text);
    if (!m) return m.failure();
    return m->has_value();
}

Result<std::optional<RegexMatch>> Regex::find(std::string_view text, std::size_t from) const {
    if (!program_ || from > text.size()) return std::optional<RegexMatch>();
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    auto found = program_->match(text, from, 0, spans);
    if (!found) return found.failure();
    if (!*found) return std::optional<RegexMatch>();
    return std::optional<RegexMatch>(RegexMatch(text, std::move(spans)));
}

namespace {

// Walks all non-overlapping matches the usual way: after an empty match, look
// for a non-empty one at the same place before moving on by one character.
template <class F>
Status each_match(const Regex::Program& prog, std::string_view text, bool all, F&& on_match) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::size_t offset = 0;
    uint32_t options = 0;
    while (offset <= text.size()) {
        auto found = prog.match(text, offset, options, spans);
        if (!found) return found.failure();
        if (!*found) {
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
    return {};
}

}  // namespace

Result<std::vector<RegexMatch>> Regex::find_all(std::string_view text) const {
    std::vector<RegexMatch> out;
    if (!program_) return out;
    if (auto st = each_match(*program_, text, true, [&](RegexMatch m) { out.push_back(std::move(m)); }); !st)
        return st.failure();
    return out;
}

Result<std::string> Regex::replace_n(std::string_view text, const Builder& build, bool all) const {
    if (!program_) return std::string(text);
    std::string out;
    std::size_t last = 0;
    bool any = false;
    auto st = each_match(*program_, text, all, [&](const RegexMatch& m) {
        any = true;
        out.append(text.substr(last, m.start() - last));
        out += build(m);
        last = m.end();
    });
    if (!st) return st.failure();
    if (!any) return std::string(text);
    out.append(text.substr(last));
    return out;
}

Result<std::string> Regex::replace(std::string_view text, std::string_view with) const {
    return replace_n(text, [with](const RegexMatch&) { return std::string(with); }, false);
}
Result<std::string> Regex::replace_all(std::string_view text, std::string_view with) const {
    return replace_n(text, [with](const RegexMatch&) { return std::string(with); }, true);
}
Result<std::string> Regex::replace(std::string_view text, const Builder& build) const {
    return replace_n(text, build, false);
}
Result<std::string> Regex::replace_all(std::string_view text, const Builder& build) const {
    return replace_n(text, build, true);
}

}  // namespace quillet
