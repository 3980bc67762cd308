// The JSON writers: one growing buffer, one pass. Also the byte helpers of
// text_util.h and the Value members that are not inline.

#include <charconv>
#include <cmath>

#include "json/json.h"
#include "json/text_util.h"

namespace quillet::json {

// ------------------------------------------------------------ text helpers

namespace detail {

// Gives the length of the ill-formed run at p (p < end) that becomes one U+FFFD. A byte that
// cannot lead a sequence counts alone; otherwise the run is the lead plus each following byte that
// still fits. After E0, ED, F0 and F4 the second byte's range is narrowed, which keeps out
// overlong forms, surrogates and values above U+10FFFF. Example: E2 82 41 gives 2, and E0 80 gives
// 1.
std::size_t utf8_broken_prefix(const unsigned char* p, const unsigned char* end) {
    const unsigned char b0 = p[0];
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t n = 1;
    while (n <= need && p + n < end) {
        const unsigned char c = p[n];
        const bool ok = n == 1 ? (c >= lo && c <= hi) : (c & 0xC0) == 0x80;
        if (!ok) break;
        ++n;
    }
    return n;
}

// Copies s into out a run at a time. ASCII and each sequence for which utf8_sequence returns a
// nonzero length stay in the run, and each broken prefix becomes one U+FFFD, so out can grow by
// more or less than len.
void append_lossy_utf8(std::string& out, const char* s, std::size_t len) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    const auto* end = p + len;
    const auto* run = p;
    while (p != end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const std::size_t n = utf8_sequence(p, end);
        if (n != 0) {
            p += n;
            continue;
        }
        // The pending run goes out first so the replacement keeps its place among the bytes.
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        out.append("\xEF\xBF\xBD");
        p += utf8_broken_prefix(p, end);
        run = p;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
}

// Encodes cp in one to four bytes chosen by its range, taking cp as given; 0xE9 gives C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Writes plain decimals while the point falls within 16 digits, else d.ddde±x, always with a point
// or an exponent. Example: 12.34 comes from to_chars as 1.234e+01, giving digits 1234, n 4, e 1, k
// -2 and kk 2, which picks the second form.
void append_float(std::string& out, double d) {
    // The shortest digits that read back to d, and their decimal exponent.
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const char* p = buf;
    const char* stop = r.ptr;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[20];
    int n = 0;
    while (p != stop && *p != 'e') {
        if (*p != '.') digits[n++] = *p;
        ++p;
    }
    int e = 0;
    // Skips the 'e' and a '+', which from_chars does not accept.
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), stop, e);
    if (n == 1 && digits[0] == '0') {
        out.append("0.0");
        return;
    }
    // d = digits × 10^k; the point stands after kk digits.
    const int k = e - n + 1;
    const int kk = e + 1;
    if (k >= 0 && kk <= 16) {  // 1234e7 -> 12340000000.0
        out.append(digits, static_cast<std::size_t>(n));
        out.append(static_cast<std::size_t>(k), '0');
        out.append(".0");
    } else if (kk > 0 && kk <= 16) {  // 1234e-2 -> 12.34
        out.append(digits, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits + kk, static_cast<std::size_t>(n - kk));
    } else if (kk > -5 && kk <= 0) {  // 1234e-6 -> 0.001234
        out.append("0.");
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits, static_cast<std::size_t>(n));
    } else {  // 1e30, 1.234e33, 1.5e-7
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits + 1, static_cast<std::size_t>(n - 1));
        }
        out.push_back('e');
        char eb[8];
        // The printed exponent is kk - 1, which is e itself: 1.5e-7 has n 2, e -7 and kk -6, and
        // comes out without the zero padding to_chars gave it.
        const auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
        out.append(eb, er.ptr);
    }
}

}  // namespace detail

// ------------------------------------------------------------------ Value

Value::Value(std::int64_t i) {
    // Only negative values take the int64 alternative, so operator== below, which compares the
    // stored alternatives, sees Value(int64 5) as holding a uint64 5.
    if (i < 0) {
        data_.emplace<std::int64_t>(i);
    } else {
        data_.emplace<std::uint64_t>(static_cast<std::uint64_t>(i));
    }
}

double Value::as_double() const {
    switch (kind()) {
        case Kind::Int: return static_cast<double>(std::get<std::int64_t>(data_));
        case Kind::UInt: return static_cast<double>(std::get<std::uint64_t>(data_));
        // Float, and any kind not listed, reads the double alternative; std::get throws
        // std::bad_variant_access when data_ holds something else.
        default: return std::get<double>(data_);
    }
}

// Scans from the last member back, so with a repeated key the last one wins; returns null for a
// non-object or a missing key.
const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    const Object& o = as_object();
    for (auto it = o.rbegin(); it != o.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

// Values holding different alternatives never compare equal, so double 1.0 differs from integer 1,
// and a NaN differs from itself.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

// ----------------------------------------------------------------- Writer

namespace {

// Bytes a string writes out as they are; the rest need a look.
struct EscapeTable {
    bool plain[256];
    constexpr EscapeTable() : plain() {
        // Plain bytes are 0x20 through 0x7F except the quote and the backslash; controls and every
        // byte from 0x80 up take the slow path.
        for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
    }
};
constexpr EscapeTable kEscape;

}  // namespace

// Plain bytes and valid UTF-8 are copied in runs by flush. Quotes, backslashes and controls are
// escaped byte by byte, and broken UTF-8 becomes U+FFFD.
void append_quoted(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    const auto* run = p;
    auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)); };
    while (p != end) {
        const unsigned char c = *p;
        if (kEscape.plain[c]) {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t n = detail::utf8_sequence(p, end);
            if (n != 0) {
                p += n;
                continue;
            }
            // Text that is no UTF-8 would make the output no JSON.
            flush();
            out.append("\xEF\xBF\xBD");
            p += detail::utf8_broken_prefix(p, end);
            run = p;
            continue;
        }
        flush();
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                out.append(esc, 6);
            }
        }
        // The escaped byte is consumed and the next run starts after it, so flush never copies it
        // raw.
        ++p;
        run = p;
    }
    flush();
    out.push_back('"');
}

void Writer::newline_indent() {
    // A line feed and up to 63 levels of indentation in one append.
    static const std::string lines = "\n" + std::string(126, ' ');
    // Each open container adds two spaces: at depth 3, width is 6 and the first 7 bytes of lines
    // go out, a line feed plus 6 spaces.
    const std::size_t width = 2 * counts_.size();
    if (width < lines.size()) {
        out_.append(lines, 0, width + 1);
    } else {
        out_.push_back('\n');
        out_.append(width, ' ');
    }
}

// After a key, the value stays on the key's line with no comma, and at top level nothing is added.
// Otherwise the container's count is bumped, and every value but the first gets a comma.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (counts_.empty()) return;
    if (counts_.back()++ > 0) out_.push_back(',');
    if (pretty_) newline_indent();
}

void Writer::null() {
    before_value();
    out_.append("null");
}

void Writer::boolean(bool b) {
    before_value();
    out_.append(b ? "true" : "false");
}

void Writer::integer(std::int64_t i) {
    before_value();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr);
}

void Writer::uinteger(std::uint64_t u) {
    before_value();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, u);
    out_.append(buf, r.ptr);
}

void Writer::number(double d) {
    before_value();
    if (std::isfinite(d)) {
        detail::append_float(out_, d);
    } else {
        out_.append("null");
    }
}

void Writer::string(std::string_view s) {
    before_value();
    append_quoted(out_, s);
}

void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    counts_.push_back(0);
}

void Writer::end_array() {
    // filled is read before the pop and the indent written after it, so a non-empty array closes
    // on its own line at its parent's depth, while an empty one stays [].
    const bool filled = !counts_.empty() && counts_.back() > 0;
    if (!counts_.empty()) counts_.pop_back();
    if (pretty_ && filled) newline_indent();
    out_.push_back(']');
}

void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    counts_.push_back(0);
}

void Writer::key(std::string_view k) {
    // A key writes the comma and indent for its member and counts it, then after_key_ makes the
    // next value skip both; each object value must follow a key.
    if (!counts_.empty() && counts_.back()++ > 0) out_.push_back(',');
    if (pretty_) newline_indent();
    append_quoted(out_, k);
    out_.append(pretty_ ? ": " : ":");
    after_key_ = true;
}

void Writer::end_object() {
    const bool filled = !counts_.empty() && counts_.back() > 0;
    if (!counts_.empty()) counts_.pop_back();
    if (pretty_ && filled) newline_indent();
    out_.push_back('}');
}

void Writer::value(const Value& v) {
    switch (v.kind()) {
        case Kind::Null: null(); break;
        case Kind::Bool: boolean(v.as_bool()); break;
        case Kind::Int: integer(v.as_int()); break;
        case Kind::UInt: uinteger(v.as_uint()); break;
        case Kind::Float: number(v.as_double()); break;
        case Kind::String: string(v.as_string()); break;
        case Kind::Array:
            begin_array();
            for (const Value& e : v.as_array()) value(e);
            end_array();
            break;
        case Kind::Object:
            begin_object();
            for (const Member& m : v.as_object()) {
                key(m.key);
                value(m.value);
            }
            end_object();
            break;
    }
}

void Writer::raw(std::string_view json) {
    // The text is appended as given, after the same comma and indent as any value.
    before_value();
    out_.append(json);
}

std::string to_compact(const Value& v) {
    Writer w(false);
    w.value(v);
    return w.take();
}

std::string to_pretty(const Value& v) {
    Writer w(true);
    w.value(v);
    return w.take();
}

}  // namespace quillet::json
