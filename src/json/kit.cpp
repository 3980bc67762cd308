// The reading kit: error texts for values of the wrong kind or range, the
// readers and writers of plain types, and the shared record reader.

#include <cmath>
#include <limits>

#include "json/json.h"
#include "json/text_util.h"

namespace quillet::json {

namespace {

// Characters that a debug-quoted string shows as \u{hex}: control and
// format characters, line and paragraph separators, private use, and the
// common combining marks (a close approximation of "not printable or
// grapheme-extending").
bool shown_escaped(std::uint32_t cp) {
    struct Range {
        std::uint32_t lo, hi;
    };
    // Bounds are inclusive and in ascending order; the scan returns true at the first range
    // holding cp.
    static constexpr Range ranges[] = {
        {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0300, 0x036F},   {0x0483, 0x0489},
        {0x0591, 0x05BD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
        {0x180E, 0x180E},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x200B, 0x200F},   {0x2028, 0x202E},
        {0x2060, 0x206F},   {0x20D0, 0x20F0},   {0xE000, 0xF8FF},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},
        {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
        {0xE0100, 0xE01EF}, {0xF0000, 0x10FFFF},
    };
    for (const Range& r : ranges)
        if (cp >= r.lo && cp <= r.hi) return true;
    return false;
}

// A string in its debug-quoted form: "…" with \" \\ \n \r \t \0 and
// \u{hex} for the characters above.
void append_debug_string(std::string& out, const std::string& s) {
    static constexpr char hex[] = "0123456789abcdef";
    // Works on a lossy UTF-8 copy of s, so a string holding invalid bytes can still be described.
    std::string text;
    detail::append_lossy_utf8(text, s.data(), s.size());
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p != end) {
        switch (*p) {
            case '"': out.append("\\\""); ++p; continue;
            case '\\': out.append("\\\\"); ++p; continue;
            case '\n': out.append("\\n"); ++p; continue;
            case '\r': out.append("\\r"); ++p; continue;
            case '\t': out.append("\\t"); ++p; continue;
            case '\0': out.append("\\0"); ++p; continue;
            default: break;
        }
        // The text is well-formed UTF-8 here.
        std::size_t n = *p < 0x80 ? 1 : detail::utf8_sequence(p, end);
        // The lead byte keeps 0xFF >> (n + 1) of its bits: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four; each following byte adds its low six bits.
        std::uint32_t cp = n == 1 ? *p : (*p & (0xFF >> (n + 1)));
        for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (p[i] & 0x3F);
        // Printable characters are copied as their original bytes.
        if (!shown_escaped(cp)) {
            out.append(reinterpret_cast<const char*>(p), n);
        } else {
            out.append("\\u{");
            bool started = false;
            for (int shift = 20; shift >= 0; shift -= 4) {
                const std::uint32_t digit = (cp >> shift) & 0xF;
                if (digit != 0 || started || shift == 0) {
                    out.push_back(hex[digit]);
                    started = true;
                }
            }
            out.push_back('}');
        }
        p += n;
    }
    out.push_back('"');
}

// Where a wrong value is reported: a container just before its opening
// bracket, anything else at its last byte.
std::size_t type_error_offset(const Value& v) { return v.is_array() || v.is_object() ? v.begin : v.end; }

// Called only for Int and UInt values; the message quotes the number and points at the value's
// last byte.
std::string invalid_integer(const Value& v, const Origin& o, std::string_view expected) {
    std::string m = "invalid value: integer `";
    m += v.kind() == Kind::Int ? std::to_string(v.as_int()) : std::to_string(v.as_uint());
    m += "`, expected ";
    m += expected;
    return with_place(std::move(m), o, v.end);
}

// Reads an integer that Int can hold; other integers are out of range.
template <class Int>
ReadError read_integer(const Value& v, const Origin& o, Int& out, std::string_view expected) {
    // A UInt fits when it is at most Int's maximum: 4294967296 read as u32 fails with "invalid
    // value: integer `4294967296`, expected u32".
    if (v.kind() == Kind::UInt) {
        if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            return invalid_integer(v, o, expected);
        out = static_cast<Int>(v.as_uint());
        return std::nullopt;
    }
    if (v.kind() == Kind::Int) {
        // Unsigned targets reject every Int; signed targets accept an Int at or above their
        // minimum.
        if constexpr (std::numeric_limits<Int>::is_signed) {
            if (v.as_int() >= static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
                out = static_cast<Int>(v.as_int());
                return std::nullopt;
            }
        }
        return invalid_integer(v, o, expected);
    }
    // Floats, strings and other kinds are a type error rather than a range error, so 1.0 read as
    // i32 gives "invalid type".
    return invalid_type(v, o, expected);
}

}  // namespace

// Names a value's kind for error messages, quoting scalars and naming containers only as sequence
// or map.
std::string describe(const Value& v) {
    std::string out;
    switch (v.kind()) {
        case Kind::Null: return "null";
        case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::Int: return "integer `" + std::to_string(v.as_int()) + "`";
        case Kind::UInt: return "integer `" + std::to_string(v.as_uint()) + "`";
        case Kind::Float: {
            const double d = v.as_double();
            out = "floating point `";
            // NaN and the infinities are spelled out here rather than passed to append_float.
            if (std::isnan(d)) {
                out += "NaN";
            } else if (std::isinf(d)) {
                out += d < 0 ? "-inf" : "inf";
            } else {
                detail::append_float(out, d);
            }
            out += "`";
            return out;
        }
        case Kind::String:
            out = "string ";
            append_debug_string(out, v.as_string());
            return out;
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return out;
}

std::string with_place(std::string message, const Origin& o, std::size_t offset) {
    // Without source text the message is returned with no place.
    if (!o.has_text()) return message;
    message += " at ";
    message += place_of(o.text, offset);
    return message;
}

std::string invalid_type(const Value& found, const Origin& o, std::string_view expected) {
    std::string m = "invalid type: ";
    m += describe(found);
    m += ", expected ";
    m += expected;
    return with_place(std::move(m), o, type_error_offset(found));
}

ReadError read(const Value& v, const Origin& o, std::string& out) {
    if (!v.is_string()) return invalid_type(v, o, "a string");
    out = v.as_string();
    return std::nullopt;
}

ReadError read(const Value& v, const Origin& o, bool& out) {
    if (!v.is_bool()) return invalid_type(v, o, "a boolean");
    out = v.as_bool();
    return std::nullopt;
}

ReadError read(const Value& v, const Origin& o, std::uint64_t& out) { return read_integer(v, o, out, "u64"); }
ReadError read(const Value& v, const Origin& o, std::uint32_t& out) { return read_integer(v, o, out, "u32"); }
ReadError read(const Value& v, const Origin& o, std::int64_t& out) { return read_integer(v, o, out, "i64"); }
ReadError read(const Value& v, const Origin& o, std::int32_t& out) { return read_integer(v, o, out, "i32"); }

ReadError read(const Value& v, const Origin& o, double& out) {
    if (!v.is_number()) return invalid_type(v, o, "f64");
    out = v.as_double();
    return std::nullopt;
}

// Copies the value as it stands; no check is made and the Origin goes unused.
ReadError read(const Value& v, const Origin&, Value& out) {
    out = v;
    return std::nullopt;
}

// Each overload forwards to the Writer method for its kind; both unsigned widths share uinteger
// and both signed widths share integer.
void write(Writer& w, const std::string& s) { w.string(s); }
void write(Writer& w, bool b) { w.boolean(b); }
void write(Writer& w, std::uint64_t u) { w.uinteger(u); }
void write(Writer& w, std::uint32_t u) { w.uinteger(u); }
void write(Writer& w, std::int64_t i) { w.integer(i); }
void write(Writer& w, std::int32_t i) { w.integer(i); }
void write(Writer& w, double d) { w.number(d); }
void write(Writer& w, const Value& v) { w.value(v); }

namespace detail {

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

namespace {

// One bit per field: which keys an object has given so far.
class FieldSet {
public:
    // Up to 64 fields fit in bits_; only larger records allocate the vector, and whether many_ is
    // empty decides which store every later call uses.
    explicit FieldSet(std::size_t n) {
        if (n > 64) many_.assign(n, false);
    }
    // Callers pass i below the field count, which keeps the shift under 64 in the bit-word case.
    bool test(std::size_t i) const { return many_.empty() ? (bits_ >> i) & 1 : many_[i]; }
    void set(std::size_t i) {
        if (many_.empty()) {
            bits_ |= std::uint64_t{1} << i;
        } else {
            many_[i] = true;
        }
    }

private:
    std::uint64_t bits_ = 0;
    std::vector<bool> many_;
};

// Walks the object's members in text order, matching each key by a linear search over the record's
// fields.
ReadError read_object(const Value& v, const Origin& o, const RecordView& rec) {
    FieldSet seen(rec.field_count);
    for (const Member& m : v.as_object()) {
        std::size_t i = 0;
        while (i < rec.field_count && rec.key_of(rec.fields, i) != m.key) ++i;
        if (i == rec.field_count) continue;  // not a field: skipped with its value
        // A repeated field is an error only when source text exists; without it the repeat is read
        // again through read_field.
        if (seen.test(i) && o.has_text()) {
            // Reported where reading stopped: past the key and the white
            // space after it.
            std::size_t at = m.key_end;
            // Skips spaces, tabs, CR and LF after key_end, so the place lands on the next token,
            // typically the colon.
            while (at < o.text.size() &&
                   (o.text[at] == ' ' || o.text[at] == '\n' || o.text[at] == '\r' || o.text[at] == '\t'))
                ++at;
            return with_place(duplicate_field(m.key), o, at);
        }
        seen.set(i);
        // The first field error stops the read and is returned as is.
        if (auto err = rec.read_field(rec.fields, i, m.value, o, rec.out)) return err;
    }
    // Absent fields are an error only when Required; the first such field in field order is
    // reported, at the object's end.
    for (std::size_t i = 0; i < rec.field_count; ++i) {
        if (!seen.test(i) && rec.presence_of(rec.fields, i) == Presence::Required)
            return with_place(missing_field(rec.key_of(rec.fields, i)), o, v.end);
    }
    return std::nullopt;
}

ReadError read_array(const Value& v, const Origin& o, const RecordView& rec) {
    const Array& a = v.as_array();
    // Elements map to fields by position.
    for (std::size_t i = 0; i < rec.field_count; ++i) {
        if (i >= a.size()) {
            // A short array passes while every missing field is Defaulted: with three fields and
            // two elements it succeeds if field 2 is Defaulted, and otherwise reports "invalid
            // length 2, expected struct ... with 3 elements".
            if (rec.presence_of(rec.fields, i) == Presence::Defaulted) continue;
            return with_place("invalid length " + std::to_string(i) + ", expected struct " + std::string(rec.name) +
                                  " with " + std::to_string(rec.field_count) + " elements",
                              o, v.end);
        }
        if (auto err = rec.read_field(rec.fields, i, a[i], o, rec.out)) return err;
    }
    if (a.size() > rec.field_count) {
        // With text, extra elements are reported as trailing characters one byte past the first
        // extra element's start; without text the message gives the actual length.
        if (o.has_text()) return with_place("trailing characters", o, a[rec.field_count].begin + std::size_t{1});
        return "invalid length " + std::to_string(a.size()) + ", expected fewer elements in array";
    }
    return std::nullopt;
}

}  // namespace

ReadError read_record_impl(const Value& v, const Origin& o, const RecordView& rec) {
    // Objects are read by key and arrays by position; any other kind is a type error naming the
    // struct.
    if (v.is_object()) return read_object(v, o, rec);
    if (v.is_array()) return read_array(v, o, rec);
    return invalid_type(v, o, "struct " + std::string(rec.name));
}

}  // namespace detail

}  // namespace quillet::json
