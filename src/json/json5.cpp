// The JSON5 reader: recursive descent over UTF-8 bytes with a depth limit.
// Values are built with Value's public constructors; nothing here is shared
// with the strict reader, whose speed matters more than this one's.

#include "json/json5.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "json/text_util.h"

namespace quillet::json {

namespace {

// These texts become err_ through fail(); run() returns the one stored last, followed by " at "
// and its place in the text.
constexpr const char* kEof = "EOF while parsing a value";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kUnexpected = "unexpected character";
constexpr const char* kBadEscape = "invalid escape";
constexpr const char* kBadNumber = "invalid number";
constexpr const char* kBadKey = "expected a key";
constexpr const char* kBadUtf8 = "invalid UTF-8";
constexpr const char* kLineInString = "line terminator in string";
constexpr const char* kComment = "unterminated comment";
constexpr const char* kDepth = "recursion limit exceeded";
constexpr const char* kTrailing = "trailing characters";

// Gives the digit's value from 0 to 15, or -1 for any other byte, which callers take as the end of
// a digit run or as an error; 'B' gives 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// White space beyond ASCII: the no-break space, the byte-order mark, the line
// and paragraph separators and every other space separator.
bool is_wide_space(char32_t c) {
    // U+FEFF, U+2028 and U+2029 are not in ICU's space-separator category (the first is a format
    // character, the others are the line and paragraph separators), so they are tested directly
    // before the category lookup.
    return c == 0xA0 || c == 0xFEFF || c == 0x2028 || c == 0x2029 ||
           u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

// ECMAScript IdentifierStart and IdentifierPart (escapes aside).
bool is_id_start(char32_t c) {
    // ASCII is settled without ICU: only letters, $ and _ may start an identifier, so a digit or
    // punctuation returns false here.
    if (c == '$' || c == '_') return true;
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Above ASCII the general category decides: any letter category, or a letter number such as a
    // Roman numeral, may start an identifier.
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
        case U_LETTER_NUMBER:
            return true;
        default:
            return false;
    }
}

// Every start character is also a part character; in ASCII only the digits are added, and above
// ASCII the zero-width non-joiner and joiner, marks, decimal digits and connector punctuation may
// follow the first character.
bool is_id_part(char32_t c) {
    if (is_id_start(c)) return true;
    if (c < 0x80) return c >= '0' && c <= '9';
    if (c == 0x200C || c == 0x200D) return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_NON_SPACING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_CONNECTOR_PUNCTUATION:
            return true;
        default:
            return false;
    }
}

// Holds one cursor over the text and the last error; the parsing methods return false right after
// calling fail(), so a failure passes straight up to run() with no further parsing.
class Parser {
public:
    // p_ and end_ point into the caller's text, which must outlive the Parser.
    explicit Parser(std::string_view text) : text_(text), p_(text.data()), end_(text.data() + text.size()) {}

    Result<Value> run() {
        Value v;
        // The chain stops at its first false step: empty input fails need_more() with the EOF
        // message, and anything but white space or comments after the value fails with kTrailing,
        // so "1 // c" parses and "1 2" does not.
        if (skip_space() && need_more() && value(v) && skip_space() && (p_ == end_ || fail(kTrailing))) return v;
        // Reached only after some step called fail(), so err_ and err_off_ hold the latest error;
        // the qualified name selects the namespace-level fail rather than the member.
        return quillet::fail(std::string(err_) + " at " + place_of(text_, err_off_));
    }

private:
    // The error names the column of the byte looked at.
    bool fail(const char* msg) {
        err_ = msg;
        // The offset stored is one past p_, capped at the text size: for "[1," with p_ at the end
        // (offset 3 of 3), 4 is capped to 3.
        err_off_ = std::min(static_cast<std::size_t>(p_ - text_.data()) + 1, text_.size());
        return false;
    }

    // Guards the *p_ reads that follow white-space skipping; at the end of input it records the
    // EOF error.
    bool need_more() { return p_ != end_ || fail(kEof); }

    // The code point at p_ (p_ < end_) and its length; 0 length for bytes
    // that are no UTF-8.
    char32_t peek_cp(std::size_t& len) const {
        // ASCII bytes decode to themselves without consulting the sequence checker.
        const auto b = static_cast<unsigned char>(*p_);
        if (b < 0x80) {
            len = 1;
            return b;
        }
        const auto* u = reinterpret_cast<const unsigned char*>(p_);
        // The lead-byte masks keep 5, 4 or 3 payload bits and each continuation byte adds 6: C3 A9
        // gives (0x03 << 6) | 0x29 = 0xE9.
        len = detail::utf8_sequence(u, reinterpret_cast<const unsigned char*>(end_));
        if (len == 2) return (char32_t{b & 0x1Fu} << 6) | (u[1] & 0x3Fu);
        if (len == 3) return (char32_t{b & 0x0Fu} << 12) | (char32_t{u[1] & 0x3Fu} << 6) | (u[2] & 0x3Fu);
        if (len == 4)
            return (char32_t{b & 0x07u} << 18) | (char32_t{u[1] & 0x3Fu} << 12) | (char32_t{u[2] & 0x3Fu} << 6) |
                   (u[3] & 0x3Fu);
        // Callers test len rather than the returned code point, since 0 here only marks a rejected
        // sequence.
        return 0;
    }

    // The four JSON5 line terminators; a // comment ends just before any of them.
    static bool is_line_end(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }

    // Skips white space and comments.
    bool skip_space() {
        while (p_ != end_) {
            const char c = *p_;
            // ASCII white space, vertical tab and form feed included, is consumed byte by byte.
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                ++p_;
                continue;
            }
            // A line comment runs up to, not through, its terminator; the next pass of the outer
            // loop consumes the terminator as white space. Its bytes are still decoded, so invalid
            // UTF-8 inside a comment is an error.
            if (c == '/' && end_ - p_ >= 2 && p_[1] == '/') {
                p_ += 2;
                while (p_ != end_) {
                    std::size_t len = 0;
                    const char32_t cp = peek_cp(len);
                    if (len == 0) return fail(kBadUtf8);
                    if (is_line_end(cp)) break;
                    p_ += len;
                }
                continue;
            }
            if (c == '/' && end_ - p_ >= 2 && p_[1] == '*') {
                const std::string_view rest(p_ + 2, static_cast<std::size_t>(end_ - p_ - 2));
                const std::size_t close = rest.find("*/");
                if (close == std::string_view::npos) {
                    // p_ moves to the end first, so the error is placed at the end of the text
                    // rather than at the comment's start.
                    p_ = end_;
                    return fail(kComment);
                }
                p_ += 2 + close + 2;
                continue;
            }
            // Any other ASCII byte begins a token and is left for the caller.
            if (static_cast<unsigned char>(c) < 0x80) return true;
            std::size_t len = 0;
            const char32_t cp = peek_cp(len);
            if (len == 0) return fail(kBadUtf8);
            // A non-ASCII character that is not white space is left for the value parser, which
            // may reject it.
            if (!is_wide_space(cp)) return true;
            p_ += len;
        }
        return true;
    }

    // Matches the exact bytes of word; a short tail such as "tru" at the end of input, or "nul1",
    // is kUnexpected with p_ still at the word's start.
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return fail(kUnexpected);
        p_ += word.size();
        return true;
    }

    // p_ < end_, at no white space.
    bool value(Value& out) {
        // The first byte chooses the kind; anything not listed, a stray ] or } included, goes to
        // number(), which reports kBadNumber for characters that cannot begin a number.
        switch (*p_) {
            case '{':
                return object(out);
            case '[':
                return array(out);
            case '"':
            case '\'': {
                std::string s;
                if (!string(s)) return false;
                out = Value(std::move(s));
                return true;
            }
            case 't':
                // out is set before literal() checks the word; if the check fails the whole parse
                // fails and this value is never used.
                out = Value(true);
                return literal("true");
            case 'f':
                out = Value(false);
                return literal("false");
            case 'n':
                out = Value(nullptr);
                return literal("null");
            default:
                return number(out);
        }
    }

    // The depth is raised before the check, so kJson5DepthLimit nested brackets pass and one more
    // fails; on success the opening bracket is consumed. depth_ is lowered only on success because
    // a failure ends the parse.
    bool enter() {
        if (++depth_ > kJson5DepthLimit) return fail(kDepth);
        ++p_;
        return true;
    }

    bool array(Value& out) {
        if (!enter()) return false;
        Array items;
        // Trailing commas work because after a comma the loop returns to the top, where a closing
        // ] ends the array: "[1,]" yields one element, while "[,]" fails in number().
        for (;;) {
            if (!skip_space() || !need_more()) return false;
            if (*p_ == ']') break;
            // The slot is appended first and value() fills it in place.
            items.emplace_back();
            if (!value(items.back()) || !skip_space() || !need_more()) return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != ']') return fail(kUnexpected);
            break;
        }
        // Consumes the ] the loop stopped on.
        ++p_;
        --depth_;
        out = Value(std::move(items));
        return true;
    }

    bool object(Value& out) {
        if (!enter()) return false;
        Object members;
        for (;;) {
            if (!skip_space() || !need_more()) return false;
            if (*p_ == '}') break;
            // Members are appended in text order and repeated keys stay separate members; m is
            // used only before the next emplace_back.
            Member& m = members.emplace_back();
            // A quoted key uses the same string reader as values, so escapes and either quote
            // work; any other first character must begin an identifier.
            if (*p_ == '"' || *p_ == '\'') {
                if (!string(m.key)) return false;
            } else if (!identifier(m.key)) {
                return false;
            }
            if (!skip_space() || !need_more()) return false;
            if (*p_ != ':') return fail(kUnexpected);
            ++p_;
            if (!skip_space() || !need_more() || !value(m.value) || !skip_space() || !need_more()) return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != '}') return fail(kUnexpected);
            break;
        }
        ++p_;
        --depth_;
        out = Value(std::move(members));
        return true;
    }

    // An identifier key: letters, $, _, digits after the first, and \uXXXX
    // escapes standing for such characters.
    bool identifier(std::string& out) {
        // first stays true until one character is accepted, so a key that begins with, say, ':'
        // fails with kBadKey.
        bool first = true;
        while (p_ != end_) {
            char32_t cp = 0;
            std::size_t len = 0;
            if (*p_ == '\\') {
                if (end_ - p_ < 6 || p_[1] != 'u') return fail(kBadKey);
                std::uint32_t n = 0;
                for (int i = 2; i < 6; ++i) {
                    const int h = hex_value(p_[i]);
                    if (h < 0) return fail(kBadKey);
                    n = (n << 4) | static_cast<std::uint32_t>(h);
                }
                cp = n;
                len = 6;
                // A surrogate value has no UTF-8 form, and unlike string escapes, identifier
                // escapes are never paired.
                if (cp >= 0xD800 && cp <= 0xDFFF) return fail(kBadKey);
            } else {
                cp = peek_cp(len);
                if (len == 0) return fail(kBadUtf8);
            }
            // The first character that cannot continue the identifier ends it without being
            // consumed, such as the ':' or space after the key.
            if (!(first ? is_id_start(cp) : is_id_part(cp))) {
                if (first) return fail(kBadKey);
                break;
            }
            detail::append_utf8(out, cp);
            p_ += len;
            first = false;
        }
        return !first || fail(kBadKey);
    }

    bool hex_digits(int count, std::uint32_t& n) {
        // With too few bytes left the string cannot be closed either, so the error is EOF, placed
        // at the end of the text.
        if (end_ - p_ < count) {
            p_ = end_;
            return fail(kEofString);
        }
        n = 0;
        for (int i = 0; i < count; ++i) {
            const int h = hex_value(p_[i]);
            if (h < 0) return fail(kBadEscape);
            n = (n << 4) | static_cast<std::uint32_t>(h);
        }
        p_ += count;
        return true;
    }

    // p_ at the opening quote, which the string must close with.
    bool string(std::string& s) {
        // The opening quote, ' or ", is remembered; the other quote character is ordinary content
        // inside this string.
        const char quote = *p_++;
        for (;;) {
            if (p_ == end_) return fail(kEofString);
            const char c = *p_;
            if (c == quote) {
                ++p_;
                return true;
            }
            if (c == '\\') {
                ++p_;
                if (!escape(s)) return false;
                continue;
            }
            // Raw CR and LF are rejected, but U+2028 and U+2029 fall through to the multibyte
            // branch and are kept.
            if (c == '\n' || c == '\r') return fail(kLineInString);
            if (static_cast<unsigned char>(c) < 0x80) {
                s.push_back(c);
                ++p_;
                continue;
            }
            std::size_t len = 0;
            // The decoded value is not needed; the call only validates and measures the sequence,
            // whose bytes are copied unchanged.
            peek_cp(len);
            if (len == 0) return fail(kBadUtf8);
            s.append(p_, len);
            p_ += len;
        }
    }

    // p_ just past the backslash.
    bool escape(std::string& s) {
        if (p_ == end_) return fail(kEofString);
        const char c = *p_;
        switch (c) {
            case 'b': s.push_back('\b'); ++p_; return true;
            case 'f': s.push_back('\f'); ++p_; return true;
            case 'n': s.push_back('\n'); ++p_; return true;
            case 'r': s.push_back('\r'); ++p_; return true;
            case 't': s.push_back('\t'); ++p_; return true;
            case 'v': s.push_back('\v'); ++p_; return true;
            case '0':
                ++p_;
                // \0 followed by a digit is rejected, so "\01" fails while "\0a" gives NUL and
                // then 'a'.
                if (p_ != end_ && is_digit(*p_)) return fail(kBadEscape);
                s.push_back('\0');
                return true;
            case 'x': {
                ++p_;
                std::uint32_t n = 0;
                if (!hex_digits(2, n)) return false;
                // The two hex digits name a code point from 0 to 255, stored as UTF-8, so \xE9
                // adds the two bytes C3 A9.
                detail::append_utf8(s, n);
                return true;
            }
            case 'u': {
                ++p_;
                std::uint32_t n = 0;
                if (!hex_digits(4, n)) return false;
                if (n >= 0xD800 && n <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                    const char* save = p_;
                    p_ += 2;
                    std::uint32_t n2 = 0;
                    if (hex_digits(4, n2) && n2 >= 0xDC00 && n2 <= 0xDFFF) {
                        detail::append_utf8(s, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
                        return true;
                    }
                    p_ = save;  // the next escape is read on its own
                }
                // A surrogate without its partner has no UTF-8 form.
                detail::append_utf8(s, n >= 0xD800 && n <= 0xDFFF ? 0xFFFD : n);
                return true;
            }
            // A backslash before a line terminator is a line continuation: the terminator is
            // dropped and nothing is added.
            case '\n':
                ++p_;
                return true;
            case '\r':
                ++p_;
                // CR LF counts as one terminator, so both bytes are consumed.
                if (p_ != end_ && *p_ == '\n') ++p_;
                return true;
            default:
                break;
        }
        // Digits 1 to 9 after a backslash are rejected; \0 was handled above.
        if (is_digit(c)) return fail(kBadEscape);
        if (static_cast<unsigned char>(c) < 0x80) {  // ' " \ / and any other character stand for themselves
            s.push_back(c);
            ++p_;
            return true;
        }
        std::size_t len = 0;
        const char32_t cp = peek_cp(len);
        if (len == 0) return fail(kBadUtf8);
        if (cp != 0x2028 && cp != 0x2029) s.append(p_, len);  // those two continue the line
        p_ += len;
        return true;
    }

    // A leading + or - applies to every form below, Infinity, NaN and hex included; a sign with
    // nothing after it is the EOF error.
    bool number(Value& out) {
        bool negative = false;
        if (*p_ == '+' || *p_ == '-') {
            negative = *p_ == '-';
            ++p_;
            if (!need_more()) return false;
        }
        if (*p_ == 'I') {
            if (!literal("Infinity")) return false;
            out = Value(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
            return true;
        }
        if (*p_ == 'N') {
            if (!literal("NaN")) return false;
            // The sign is dropped for NaN, so -NaN yields the same quiet NaN.
            out = Value(std::numeric_limits<double>::quiet_NaN());
            return true;
        }
        // Hex literals are integers only: no point or exponent is read, and a following '.' is
        // left for the caller to reject.
        if (*p_ == '0' && end_ - p_ >= 2 && (p_[1] == 'x' || p_[1] == 'X')) {
            p_ += 2;
            const char* digits = p_;
            std::uint64_t n = 0;
            bool big = false;
            double d = 0;
            while (p_ != end_ && hex_value(*p_) >= 0) {
                const auto h = static_cast<std::uint64_t>(hex_value(*p_));
                // Before a shift would overflow 64 bits, the value so far moves to a double and
                // the rest accumulates there: FFFFFFFFFFFFFFFF (16 digits) still fits, and a 17th
                // digit switches to double, which may round.
                if (!big && n > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
                    big = true;
                    d = static_cast<double>(n);
                }
                if (big) d = d * 16 + static_cast<double>(h);
                else n = (n << 4) | h;
                ++p_;
            }
            // "0x" with no digit after it is an invalid number.
            if (p_ == digits) return fail(kBadNumber);
            if (big) out = Value(negative ? -d : d);
            else out = integer(n, negative);
            return true;
        }

        // Decimal: digits, an optional point with optional digits (at least
        // one digit in all), an optional exponent.
        std::string clean;
        const char* int_start = p_;
        while (p_ != end_ && is_digit(*p_)) ++p_;
        const std::string_view int_part(int_start, static_cast<std::size_t>(p_ - int_start));
        // Leading zeros are rejected: "0" and "0.5" are fine, "01" is not.
        if (int_part.size() > 1 && int_part[0] == '0') return fail(kBadNumber);
        std::string_view frac_part;
        bool is_float = false;
        // A point may lack digits on one side if the other side has some: "5." and ".5" are valid,
        // while "." alone fails below.
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            const char* f = p_;
            while (p_ != end_ && is_digit(*p_)) ++p_;
            frac_part = std::string_view(f, static_cast<std::size_t>(p_ - f));
            is_float = true;
        }
        if (int_part.empty() && frac_part.empty()) return fail(kBadNumber);
        std::string_view exp_part;
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            const char* e = p_++;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            const char* d = p_;
            while (p_ != end_ && is_digit(*p_)) ++p_;
            // An exponent needs at least one digit after its optional sign, so "1e" and "1e+"
            // fail.
            if (p_ == d) return fail(kBadNumber);
            exp_part = std::string_view(e, static_cast<std::size_t>(p_ - e));
            is_float = true;
        }
        // Nineteen digits always fit in uint64 (9999999999999999999 is below 2^64), so from_chars
        // cannot overflow here; longer integers are read as doubles.
        if (!is_float && int_part.size() <= 19) {
            std::uint64_t n = 0;
            std::from_chars(int_part.data(), int_part.data() + int_part.size(), n);
            out = integer(n, negative);
            return true;
        }
        // The text is rebuilt in the form from_chars accepts: the sign restored, an empty integer
        // part written as 0 and an empty fraction dropped, so "-.5e2" becomes "-0.5e2" and "5."
        // becomes "5".
        clean.reserve(int_part.size() + frac_part.size() + exp_part.size() + 3);
        if (negative) clean.push_back('-');
        clean.append(int_part.empty() ? std::string_view("0") : int_part);
        if (!frac_part.empty()) {
            clean.push_back('.');
            clean.append(frac_part);
        }
        clean.append(exp_part);
        double d = 0;
        const auto r = std::from_chars(clean.data(), clean.data() + clean.size(), d);
        if (r.ec == std::errc::result_out_of_range) {
            // The number is still a number: too large is infinite, too small zero.
            d = std::strtod(clean.c_str(), nullptr);
        } else if (r.ec != std::errc()) {
            return fail(kBadNumber);
        }
        out = Value(d);
        return true;
    }

    // Non-negative integers stay unsigned; -0 becomes the double -0.0 so its sign survives.
    static Value integer(std::uint64_t n, bool negative) {
        if (!negative) return Value(n);
        if (n == 0) return Value(-0.0);
        // Magnitudes up to 2^63 fit in int64: 0 - n wraps in uint64 and the conversion yields -n,
        // so 5 gives -5 and 2^63 gives the int64 minimum. Larger magnitudes become doubles and may
        // lose precision.
        if (n <= (std::uint64_t{1} << 63)) return Value(static_cast<std::int64_t>(0 - n));
        return Value(-static_cast<double>(n));
    }

    // The whole input, kept so run() can turn err_off_ into a place.
    std::string_view text_;
    const char* p_;
    const char* end_;
    // Current bracket nesting, raised by enter() and lowered as each container closes.
    int depth_ = 0;
    // Message and offset from the latest fail(); run() reads them only after a failed parse.
    const char* err_ = "";
    std::size_t err_off_ = 0;
};

}  // namespace

// Each call builds a fresh Parser, so nothing carries over from one parse to the next.
Result<Value> parse_json5(std::string_view text) { return Parser(text).run(); }

}  // namespace quillet::json
