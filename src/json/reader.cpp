// The strict JSON text reader. One pass over the bytes, recursive descent.
// Finished elements of the containers being read wait on two work stacks and
// are moved into containers of exactly their size when the container closes,
// so a long array costs no reallocation of its elements.
//
// Error texts and places follow the usual serde_json conventions: an error
// found at a byte that was only looked at names that byte's column, one found
// after consuming names the column of the last byte consumed, and an end of
// input points at the end.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <unordered_map>

#include "json/json.h"
#include "json/text_util.h"

namespace quillet::json {

namespace {

constexpr int kDepthLimit = 128;

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kOutOfRange = "number out of range";
constexpr const char* kInvalidUnicode = "invalid unicode code point";
constexpr const char* kControl = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kLoneLeading = "lone leading surrogate in hex escape";
constexpr const char* kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kRecursion = "recursion limit exceeded";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// True for bytes that a string copies as they are without a closer look.
struct PlainTable {
    bool plain[256];
    constexpr PlainTable() : plain() {
        for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
    }
};
constexpr PlainTable kPlain;

// Eight bytes at a time: does any of them need a closer look (quote,
// backslash, control character, or a byte of a multi-byte sequence)?
inline bool any_special(std::uint64_t x) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    const std::uint64_t q = x ^ (ones * '"');
    const std::uint64_t b = x ^ (ones * '\\');
    const std::uint64_t t = ((q - ones) & ~q) | ((b - ones) & ~b) | ((x - ones * 0x20) & ~x) | x;
    return (t & highs) != 0;
}

}  // namespace

namespace detail {

class Parser {
public:
    Parser(std::string_view text, bool payload, int keep_depth = kDepthLimit)
        : text_(text),
          base_(text.data()),
          p_(text.data()),
          end_(text.data() + text.size()),
          payload_(payload),
          keep_depth_(keep_depth) {}

    Result<Value> run() {
        Value v;
        if (parse_document(v)) return v;
        return fail(std::string(err_) + " at " + place_of(text_, err_off_));
    }

private:
    // Where a value being read goes: a plain Value, or an element of one of
    // the work stacks, which may move while nested values are read.
    struct Slot {
        Value* direct = nullptr;
        std::vector<Value>* values = nullptr;
        std::vector<Member>* members = nullptr;
        std::size_t index = 0;
        Value& get() const { return direct ? *direct : values ? (*values)[index] : (*members)[index].value; }
    };

    bool parse_document(Value& v) {
        skip_ws();
        if (p_ == end_) return fail_peek(kEofValue);
        if (!value(Slot{&v})) return false;
        skip_ws();
        if (p_ != end_) return fail_peek(kTrailingCharacters);
        return true;
    }

    // The error stands after the bytes consumed so far.
    bool fail_here(const char* msg) {
        err_ = msg;
        err_off_ = static_cast<std::size_t>(p_ - base_);
        return false;
    }
    // The error stands at the byte looked at (not consumed): its column.
    bool fail_peek(const char* msg) {
        err_ = msg;
        err_off_ = std::min(static_cast<std::size_t>(p_ - base_) + 1, text_.size());
        return false;
    }

    std::uint32_t offset(const char* q) const {
        const auto o = static_cast<std::size_t>(q - base_);
        return o > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                              : static_cast<std::uint32_t>(o);
    }

    void skip_ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // p_ < end_ and *p_ is no white space. The slot holds null.
    bool value(const Slot& slot) {
        const char* start = p_;
        switch (*p_) {
            case 'n':
                ++p_;
                if (!ident("ull")) return false;
                break;
            case 't':
                ++p_;
                if (!ident("rue")) return false;
                slot.get().data_.emplace<bool>(true);
                break;
            case 'f':
                ++p_;
                if (!ident("alse")) return false;
                slot.get().data_.emplace<bool>(false);
                break;
            case '"':
                ++p_;
                if (!string(slot.get().data_.emplace<std::string>())) return false;
                break;
            case '[': {
                Array a;
                if (!array(a)) return false;
                slot.get().data_.emplace<Array>(std::move(a));
                break;
            }
            case '{': {
                Object o;
                if (!object(o)) return false;
                slot.get().data_.emplace<Object>(std::move(o));
                break;
            }
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                if (!number(slot.get())) return false;
                break;
            default:
                return fail_peek(kExpectedValue);
        }
        if (!payload_) {
            Value& out = slot.get();
            out.begin = offset(start);
            out.end = offset(p_);
        }
        return true;
    }

    bool ident(const char* rest) {
        for (; *rest; ++rest) {
            if (p_ == end_) return fail_here(kEofValue);
            if (*p_++ != *rest) return fail_here(kExpectedIdent);
        }
        return true;
    }

    bool enter() {
        if (++depth_ >= kDepthLimit) return fail_peek(kRecursion);
        ++p_;
        return true;
    }

    bool array(Array& out) {
        if (depth_ >= keep_depth_) return skip_nested();
        if (!enter()) return false;
        const std::size_t base = values_.size();
        skip_ws();
        if (p_ == end_) return fail_peek(kEofList);
        if (*p_ != ']') {
            for (;;) {
                values_.emplace_back();
                if (!value(Slot{nullptr, &values_, nullptr, values_.size() - 1})) return false;
                skip_ws();
                if (p_ == end_) return fail_peek(kEofList);
                if (*p_ == ']') break;
                if (*p_ != ',') return fail_peek(kExpectedListCommaOrEnd);
                ++p_;
                skip_ws();
                if (p_ == end_) return fail_peek(kEofValue);
                if (*p_ == ']') return fail_peek(kTrailingComma);
            }
        }
        ++p_;
        --depth_;
        out.reserve(values_.size() - base);
        std::move(values_.begin() + static_cast<std::ptrdiff_t>(base), values_.end(), std::back_inserter(out));
        values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(base), values_.end());
        return true;
    }

    bool object(Object& out) {
        if (depth_ >= keep_depth_) return skip_nested();
        if (!enter()) return false;
        const std::size_t base = members_.size();
        skip_ws();
        if (p_ == end_) return fail_peek(kEofObject);
        if (*p_ != '}') {
            for (;;) {
                const std::size_t index = members_.size();
                Member& m = members_.emplace_back();
                if (!member_key(m.key, payload_ ? nullptr : &m.key_end)) return false;
                if (!value(Slot{nullptr, nullptr, &members_, index})) return false;
                skip_ws();
                if (p_ == end_) return fail_peek(kEofObject);
                if (*p_ == '}') break;
                if (*p_ != ',') return fail_peek(kExpectedObjectCommaOrEnd);
                ++p_;
                skip_ws();
                if (p_ == end_) return fail_peek(kEofValue);
                if (*p_ == '"') continue;
                return fail_peek(*p_ == '}' ? kTrailingComma : kKeyMustBeString);
            }
        }
        ++p_;
        --depth_;
        if (payload_) keep_last(base);
        out.reserve(members_.size() - base);
        std::move(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end(), std::back_inserter(out));
        members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end());
        return true;
    }

    // An array or object below the levels kept, p_ at its bracket: checked
    // as the rest of the text is, with a stack of the brackets still open
    // instead of recursion, so no nesting is too deep; nothing is kept.
    bool skip_nested() {
        std::vector<char> open;  // the closing bracket of each open container
        Value scalar;
        std::string key;
        for (;;) {
            // p_ stands at a value.
            const char c = *p_;
            if (c == '[' || c == '{') {
                open.push_back(c == '[' ? ']' : '}');
                ++p_;
                skip_ws();
                if (p_ == end_) return fail_peek(c == '[' ? kEofList : kEofObject);
                if (*p_ != open.back()) {
                    if (c == '{' && !member_key(key.erase())) return false;
                    continue;
                }
                ++p_;
                open.pop_back();
            } else {
                scalar = Value();
                if (!value(Slot{&scalar})) return false;
            }
            // After a value: close what ends here, then go to the next one.
            for (;;) {
                if (open.empty()) return true;
                const bool in_object = open.back() == '}';
                skip_ws();
                if (p_ == end_) return fail_peek(in_object ? kEofObject : kEofList);
                if (*p_ == open.back()) {
                    ++p_;
                    open.pop_back();
                    continue;
                }
                if (*p_ != ',') return fail_peek(in_object ? kExpectedObjectCommaOrEnd : kExpectedListCommaOrEnd);
                ++p_;
                skip_ws();
                if (p_ == end_) return fail_peek(kEofValue);
                if (in_object) {
                    if (*p_ != '"') return fail_peek(*p_ == '}' ? kTrailingComma : kKeyMustBeString);
                    if (!member_key(key.erase())) return false;
                } else if (*p_ == ']') {
                    return fail_peek(kTrailingComma);
                }
                break;
            }
        }
    }

    // A member's key and colon, p_ at the key; leaves p_ at the value and
    // notes where the key ends when asked.
    bool member_key(std::string& key, std::uint32_t* key_end = nullptr) {
        if (*p_ != '"') return fail_peek(kKeyMustBeString);
        ++p_;
        if (!string(key)) return false;
        if (key_end) *key_end = offset(p_);
        skip_ws();
        if (p_ == end_) return fail_peek(kEofObject);
        if (*p_ != ':') return fail_peek(kExpectedColon);
        ++p_;
        skip_ws();
        if (p_ == end_) return fail_peek(kEofValue);
        return true;
    }

    // A key given more than once keeps its first place and its last value.
    void keep_last(std::size_t base) {
        const std::size_t n = members_.size() - base;
        if (n < 2) return;
        std::size_t kept = base;
        auto keep = [&](std::size_t i, std::size_t found) {
            if (found != kept) {
                members_[found].value = std::move(members_[i].value);
                return;
            }
            if (kept != i) members_[kept] = std::move(members_[i]);
            ++kept;
        };
        if (n <= 32) {
            for (std::size_t i = base; i < members_.size(); ++i) {
                std::size_t found = base;
                while (found < kept && members_[found].key != members_[i].key) ++found;
                keep(i, found);
            }
        } else {
            std::unordered_map<std::string, std::size_t> seen;
            seen.reserve(n);
            for (std::size_t i = base; i < members_.size(); ++i) {
                auto [it, fresh] = seen.try_emplace(members_[i].key, kept);
                keep(i, fresh ? kept : it->second);
            }
        }
        members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(kept), members_.end());
    }

    // p_ stands just past the opening quote.
    bool string(std::string& s) {
        const char* seg = p_;
        bool broken_utf8 = false;
        for (;;) {
            while (end_ - p_ >= 8) {
                std::uint64_t x;
                std::memcpy(&x, p_, 8);
                if (any_special(x)) break;
                p_ += 8;
            }
            while (p_ != end_ && kPlain.plain[static_cast<unsigned char>(*p_)]) ++p_;
            if (p_ == end_) return fail_here(kEofString);
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                s.append(seg, p_);
                ++p_;
                // Checked at the end like the rest of the string's text.
                if (broken_utf8) return fail_here(kInvalidUnicode);
                return true;
            }
            if (c == '\\') {
                s.append(seg, p_);
                ++p_;
                if (!escape(s)) return false;
                seg = p_;
                continue;
            }
            if (c < 0x20) {
                ++p_;
                return fail_here(kControl);
            }
            if (c < 0x80) {  // only reached when the word scan broke off early
                ++p_;
                continue;
            }
            const std::size_t n = detail::utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                                        reinterpret_cast<const unsigned char*>(end_));
            if (n == 0) {
                broken_utf8 = true;
                ++p_;
            } else {
                p_ += n;
            }
        }
    }

    // p_ stands just past the backslash.
    bool escape(std::string& s) {
        if (p_ == end_) return fail_here(kEofString);
        switch (*p_++) {
            case '"': s.push_back('"'); return true;
            case '\\': s.push_back('\\'); return true;
            case '/': s.push_back('/'); return true;
            case 'b': s.push_back('\b'); return true;
            case 'f': s.push_back('\f'); return true;
            case 'n': s.push_back('\n'); return true;
            case 'r': s.push_back('\r'); return true;
            case 't': s.push_back('\t'); return true;
            case 'u': return unicode_escape(s);
            default: return fail_here(kInvalidEscape);
        }
    }

    bool hex4(std::uint32_t& n) {
        if (end_ - p_ < 4) {
            p_ = end_;
            return fail_here(kEofString);
        }
        n = 0;
        bool ok = true;
        for (int i = 0; i < 4; ++i) {
            const int h = hex_value(p_[i]);
            ok = ok && h >= 0;
            n = (n << 4) | static_cast<std::uint32_t>(h & 0xF);
        }
        p_ += 4;
        return ok || fail_here(kInvalidEscape);
    }

    // p_ stands just past "\u".
    bool unicode_escape(std::string& s) {
        std::uint32_t n = 0;
        if (!hex4(n)) return false;
        if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(kLoneLeading);
        if (n < 0xD800 || n > 0xDBFF) {
            detail::append_utf8(s, n);
            return true;
        }
        // A leading surrogate must be followed by an escaped trailing one.
        for (char want : {'\\', 'u'}) {
            if (p_ == end_) return fail_here(kEofString);
            if (*p_++ != want) return fail_here(kUnexpectedEndOfHex);
        }
        std::uint32_t n2 = 0;
        if (!hex4(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(kLoneLeading);
        detail::append_utf8(s, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
        return true;
    }

    // Integers stay integers while they fit (u64, or i64 when negative); any
    // other number is read as the nearest double.
    bool number(Value& out) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_) return fail_here(kEofValue);
        const char first = *p_++;
        std::uint64_t significand = 0;
        bool too_long = false;     // more integer digits than a u64 holds
        std::int64_t int_digits = 0;  // integer digits from the first non-zero one
        bool all_zero = true;      // every digit of the mantissa is 0
        if (first == '0') {
            if (p_ != end_ && is_digit(*p_)) return fail_peek(kInvalidNumber);
        } else if (first >= '1' && first <= '9') {
            significand = static_cast<std::uint64_t>(first - '0');
            int_digits = 1;
            all_zero = false;
            while (p_ != end_ && is_digit(*p_)) {
                const auto d = static_cast<std::uint64_t>(*p_ - '0');
                if (!too_long && significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                    too_long = true;
                if (!too_long) significand = significand * 10 + d;
                ++int_digits;
                ++p_;
            }
        } else {
            return fail_here(kInvalidNumber);
        }

        bool is_float = too_long;
        std::int64_t fraction_zeros = 0;  // zeros after the point before the first other digit
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            const char* digits = p_;
            while (p_ != end_ && is_digit(*p_)) ++p_;
            if (p_ == digits) return fail_peek(p_ == end_ ? kEofValue : kInvalidNumber);
            is_float = true;
            const char* q = digits;
            while (q != p_ && *q == '0') ++q;
            if (q != p_) all_zero = false;
            fraction_zeros = q - digits;
        }

        std::int64_t exponent = 0;
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            bool exponent_negative = false;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) exponent_negative = *p_++ == '-';
            if (p_ == end_) return fail_here(kEofValue);
            const char d0 = *p_++;
            if (!is_digit(d0)) return fail_here(kInvalidNumber);
            std::int32_t e = d0 - '0';
            while (p_ != end_ && is_digit(*p_)) {
                const int d = *p_++ - '0';
                if (e > (std::numeric_limits<std::int32_t>::max() - d) / 10) {
                    // An exponent past any sense: infinity is an error, the
                    // rest is zero.
                    if (!all_zero && !exponent_negative) return fail_here(kOutOfRange);
                    while (p_ != end_ && is_digit(*p_)) ++p_;
                    out.data_.emplace<double>(negative ? -0.0 : 0.0);
                    return true;
                }
                e = e * 10 + d;
            }
            exponent = exponent_negative ? -e : e;
            is_float = true;
        }

        if (!is_float) {
            if (!negative) {
                out.data_.emplace<std::uint64_t>(significand);
            } else if (significand == 0) {
                out.data_.emplace<double>(-0.0);
            } else if (significand <= (std::uint64_t{1} << 63)) {
                out.data_.emplace<std::int64_t>(static_cast<std::int64_t>(0 - significand));
            } else {
                out.data_.emplace<double>(-static_cast<double>(significand));
            }
            return true;
        }

        double d = 0;
        const auto r = std::from_chars(start, p_, d);
        if (r.ec == std::errc::result_out_of_range) {
            // Too large is an error; too small to tell from zero is zero.
            const std::int64_t magnitude = int_digits > 0 ? int_digits + exponent : exponent - fraction_zeros;
            if (magnitude > 0) return fail_here(kOutOfRange);
            d = negative ? -0.0 : 0.0;
        } else if (r.ec != std::errc() || r.ptr != p_) {
            return fail_here(kInvalidNumber);
        }
        out.data_.emplace<double>(d);
        return true;
    }

    std::string_view text_;
    const char* base_;
    const char* p_;
    const char* end_;
    bool payload_;
    int keep_depth_;
    int depth_ = 0;
    const char* err_ = nullptr;
    std::size_t err_off_ = 0;
    std::vector<Value> values_;
    std::vector<Member> members_;
};

}  // namespace detail

Result<Value> parse(std::string_view text) { return detail::Parser(text, false).run(); }

Result<Value> parse_payload(std::string_view text) { return detail::Parser(text, true).run(); }

Result<Value> parse_outer_levels(std::string_view text, int keep_depth) {
    return detail::Parser(text, false, std::min(keep_depth, kDepthLimit - 1)).run();
}

std::string place_of(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    const char* p = text.data();
    const char* stop = p + offset;
    while (p != stop) {
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(stop - p));
        if (nl == nullptr) break;
        ++line;
        p = static_cast<const char*>(nl) + 1;
        line_start = static_cast<std::size_t>(p - text.data());
    }
    return "line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

}  // namespace quillet::json
