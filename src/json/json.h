#pragma once
// The JSON layer shared by every subsystem:
//  - Value: a parsed JSON value. Integers keep their full i64/u64 range apart
//    from floating point; objects keep their members in text order.
//  - parse(): the strict text reader (one value, optional surrounding
//    space/tab/LF/CR, no byte-order mark, depth limit 128). Errors read
//    "{message} at line L column C". Every value remembers where it stood in
//    the text so that record errors can name a place too.
//  - parse_payload(): the same reader for payloads handed over by the shell;
//    a key given twice keeps its last value and no place is kept.
//  - Writer, to_compact(), to_pretty(): compact and two-space pretty output.
//  - Record<T>: a record's fields described once, giving its readers (from an
//    object by key or an array by position) and its writer.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace quillet::json {

enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

namespace detail {
class Parser;
}  // namespace detail

class Value {
public:
    // The constructors are defined below Member: a constructor needs the
    // variant's destructor, and with it a complete Member (which clang with
    // libstdc++ checks where the body stands).
    Value() = default;  // null
    Value(std::nullptr_t);
    Value(bool b);
    Value(std::int64_t i);  // stored as UInt when not negative
    Value(std::uint64_t u);
    Value(int i);
    Value(unsigned u);
    Value(double d);
    Value(std::string s);
    Value(const char* s);
    Value(std::string_view s);
    Value(Array a);
    Value(Object o);

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }
    // Int holds negative integers only; every integer >= 0 is UInt.
    bool is_integer() const { return kind() == Kind::Int || kind() == Kind::UInt; }
    bool is_number() const { return is_integer() || kind() == Kind::Float; }

    bool as_bool() const { return std::get<bool>(data_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
    std::uint64_t as_uint() const { return std::get<std::uint64_t>(data_); }
    double as_double() const;  // any number
    const std::string& as_string() const { return std::get<std::string>(data_); }
    std::string& as_string() { return std::get<std::string>(data_); }
    const Array& as_array() const { return std::get<Array>(data_); }
    Array& as_array() { return std::get<Array>(data_); }
    const Object& as_object() const { return std::get<Object>(data_); }
    Object& as_object() { return std::get<Object>(data_); }

    // The last member with this key, or null when the value is no object or
    // has no such key.
    const Value* find(std::string_view key) const;

    // Byte offsets in the source text (parse() only; 0 otherwise): where the
    // value's first byte stands and just past its last byte.
    std::uint32_t begin = 0;
    std::uint32_t end = 0;

    // Same JSON value (places are not compared; 1 and 1.0 differ).
    friend bool operator==(const Value& a, const Value& b);

private:
    friend class detail::Parser;
    // Default-constructed: the first alternative, null.
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> data_;
};

struct Member {
    std::string key;
    Value value;
    std::uint32_t key_end = 0;  // just past the key's closing quote (parse() only)

    friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(std::uint64_t u) : data_(u) {}
inline Value::Value(int i) : Value(static_cast<std::int64_t>(i)) {}
inline Value::Value(unsigned u) : data_(std::uint64_t{u}) {}
inline Value::Value(double d) : data_(d) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}

// Strict reader; see the header comment. Objects keep repeated keys.
Result<Value> parse(std::string_view text);
// Reader for shell payloads: a repeated key keeps its last value.
Result<Value> parse_payload(std::string_view text);
// Strict reader for a caller that looks only at the outer `keep_depth`
// levels of a document: the whole text is checked as parse() checks it, but
// an array or object nested deeper stands empty in the result (its kind
// kept) and is checked without recursion, so no nesting is too deep.
Result<Value> parse_outer_levels(std::string_view text, int keep_depth);

// "line L column C" of a byte offset, counted the way the reader reports its
// own errors (line from 1, column = bytes consumed on that line).
std::string place_of(std::string_view text, std::size_t offset);

// ---------------------------------------------------------------- writing

class Writer {
public:
    explicit Writer(bool pretty = false) : pretty_(pretty) {}

    void null();
    void boolean(bool b);
    void integer(std::int64_t i);
    void uinteger(std::uint64_t u);
    void number(double d);  // shortest round-trip form; not finite -> null
    void string(std::string_view s);
    void begin_array();
    void end_array();
    void begin_object();
    void key(std::string_view k);
    void end_object();
    void value(const Value& v);
    // Appends text that is already valid JSON for one value.
    void raw(std::string_view json);

    // Room for `more` bytes beyond what is written: a caller that knows its
    // output is large spares the buffer's repeated doubling and copying.
    void reserve(std::size_t more) { out_.reserve(out_.size() + more); }

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    void newline_indent();
    std::string out_;
    bool pretty_;
    // One entry per open container: how many items it holds so far.
    std::vector<std::uint32_t> counts_;
    bool after_key_ = false;
};

// Appends `s` as a JSON string, quotes included, exactly as Writer::string
// writes it: for writers that build a large text by hand in one buffer.
void append_quoted(std::string& out, std::string_view s);

std::string to_compact(const Value& v);
std::string to_pretty(const Value& v);

// ------------------------------------------------------------ reading kit

// Where a value being read came from. With the source text, reader errors end
// in " at line L column C" and a key given twice is "duplicate field `k`";
// without it (shell payloads) neither happens.
struct Origin {
    std::string_view text;
    bool has_text() const { return text.data() != nullptr; }
};

// How a found value is named in a type error: null, boolean `true`,
// integer `5`, floating point `1.5` (shortest form, "1.0", "1e300"),
// string "text" (debug-quoted: \" \\ \n \r \t \0, other control and format
// characters as \u{hex}), sequence, map.
std::string describe(const Value& v);
// "invalid type: {describe(found)}, expected {expected}" with the place added
// when the origin has text.
std::string invalid_type(const Value& found, const Origin& o, std::string_view expected);
// Appends " at line L column C" for the offset when the origin has text.
// Places: a wrong scalar at its last byte, a wrong array or object just
// before its bracket, a missing field or short array at the closing bracket,
// a repeated key after its closing quote (and any white space after it).
std::string with_place(std::string message, const Origin& o, std::size_t offset);

using ReadError = std::optional<std::string>;  // nullopt: read fine

// Readers for plain types (expected texts: "a string", "a boolean", "u64",
// "u32", "i64", "i32", "f64", "a sequence"). Range errors read
// "invalid value: integer `-1`, expected u64".
ReadError read(const Value& v, const Origin& o, std::string& out);
ReadError read(const Value& v, const Origin& o, bool& out);
ReadError read(const Value& v, const Origin& o, std::uint64_t& out);
ReadError read(const Value& v, const Origin& o, std::uint32_t& out);
ReadError read(const Value& v, const Origin& o, std::int64_t& out);
ReadError read(const Value& v, const Origin& o, std::int32_t& out);
ReadError read(const Value& v, const Origin& o, double& out);
ReadError read(const Value& v, const Origin& o, Value& out);

template <class T>
ReadError read(const Value& v, const Origin& o, std::optional<T>& out);
template <class T>
ReadError read(const Value& v, const Origin& o, std::vector<T>& out);

void write(Writer& w, const std::string& s);
void write(Writer& w, bool b);
void write(Writer& w, std::uint64_t u);
void write(Writer& w, std::uint32_t u);
void write(Writer& w, std::int64_t i);
void write(Writer& w, std::int32_t i);
void write(Writer& w, double d);
void write(Writer& w, const Value& v);
template <class T>
void write(Writer& w, const std::optional<T>& v);
template <class T>
void write(Writer& w, const std::vector<T>& v);

// How a record field behaves when its key (object form) or its element
// (array form) is absent.
enum class Presence : std::uint8_t {
    Required,   // object: "missing field `k`"; array: invalid length
    Defaulted,  // keeps the value it has in T{} in both forms
    Optional,   // object: keeps T{}'s value; array: invalid length (a
                // positional element may not be left out)
};

template <class T>
struct Field {
    std::string_view key;
    Presence presence = Presence::Required;
    std::function<ReadError(const Value&, const Origin&, T&)> read;
    std::function<void(Writer&, const T&)> write;
    // When set and true for a record, the writer leaves the key out.
    std::function<bool(const T&)> omit;
};

// A record: its name ("AppSettings", used in "struct AppSettings") and its
// fields in declaration order. A record type T makes itself known to the kit
// by a function found by argument-dependent lookup:
//     const json::Record<T>& json_record(const T*);
template <class T>
struct Record {
    std::string_view name;
    std::vector<Field<T>> fields;
};

template <class T, class M>
Field<T> field(std::string_view key, M T::*member, Presence p = Presence::Required) {
    Field<T> f;
    f.key = key;
    f.presence = p;
    f.read = [member](const Value& v, const Origin& o, T& t) -> ReadError {
        using json::read;
        return read(v, o, t.*member);
    };
    f.write = [member](Writer& w, const T& t) {
        using json::write;
        write(w, t.*member);
    };
    return f;
}

template <class T>
concept IsRecord = requires(const T* p) { json_record(p); };

// Reads a record from an object (by key) or an array (by position); any other
// value is "invalid type: …, expected struct {name}". Object members are taken
// in text order (the first bad one decides the error); unknown keys are
// skipped; then the first absent Required field in declaration order gives
// "missing field `k`". An array shorter than needed gives
// "invalid length N, expected struct {name} with M elements" (N: the position
// of the first field that may not be left out); a longer one
// "invalid length N, expected fewer elements in array" (from a payload) or
// "trailing characters" at the extra element (from text).
template <class T>
ReadError read_record(const Value& v, const Origin& o, const Record<T>& rec, T& out);

template <IsRecord T>
ReadError read(const Value& v, const Origin& o, T& out) {
    return read_record(v, o, json_record(static_cast<const T*>(nullptr)), out);
}

template <class T>
void write_record(Writer& w, const Record<T>& rec, const T& value) {
    w.begin_object();
    for (const auto& f : rec.fields) {
        if (f.omit && f.omit(value)) continue;
        w.key(f.key);
        f.write(w, value);
    }
    w.end_object();
}

template <IsRecord T>
void write(Writer& w, const T& value) {
    write_record(w, json_record(static_cast<const T*>(nullptr)), value);
}

// A value of T read from an already parsed value (no places) or from text
// (parse errors and reader errors both carry places). Text is parsed whole
// first, so a text that is no JSON gives the syntax error even where a wrong
// value stands before the fault.
template <class T>
Result<T> from_value(const Value& v, const Origin& o = {}) {
    T out{};
    if (auto err = read(v, o, out)) return fail(std::move(*err));
    return out;
}

template <class T>
Result<T> from_text(std::string_view text) {
    auto parsed = parse(text);
    if (!parsed) return parsed.failure();
    return from_value<T>(*parsed, Origin{text});
}

template <class T>
std::string to_compact(const T& value) {
    Writer w(false);
    write(w, value);
    return w.take();
}

template <class T>
std::string to_pretty(const T& value) {
    Writer w(true);
    write(w, value);
    return w.take();
}

// ------------------------------------------------- template definitions

namespace detail {
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

// What the shared record reader needs of a Record<T>, without its type: the
// fields' keys and presences, and a way to read field i into the record.
struct RecordView {
    std::string_view name;
    std::size_t field_count = 0;
    const void* fields = nullptr;  // the Field<T> array
    void* out = nullptr;           // the T being read
    std::string_view (*key_of)(const void* fields, std::size_t i) = nullptr;
    Presence (*presence_of)(const void* fields, std::size_t i) = nullptr;
    ReadError (*read_field)(const void* fields, std::size_t i, const Value& v, const Origin& o, void* out) = nullptr;
};
ReadError read_record_impl(const Value& v, const Origin& o, const RecordView& rec);
}  // namespace detail

template <class T>
ReadError read(const Value& v, const Origin& o, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    T inner{};
    if (auto err = read(v, o, inner)) return err;
    out = std::move(inner);
    return std::nullopt;
}

template <class T>
ReadError read(const Value& v, const Origin& o, std::vector<T>& out) {
    if (!v.is_array()) return invalid_type(v, o, "a sequence");
    const Array& a = v.as_array();
    out.clear();
    out.reserve(a.size());
    for (const Value& e : a) {
        T item{};
        if (auto err = read(e, o, item)) return err;
        out.push_back(std::move(item));
    }
    return std::nullopt;
}

template <class T>
void write(Writer& w, const std::optional<T>& v) {
    if (v) {
        write(w, *v);
    } else {
        w.null();
    }
}

template <class T>
void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) write(w, e);
    w.end_array();
}

template <class T>
ReadError read_record(const Value& v, const Origin& o, const Record<T>& rec, T& out) {
    detail::RecordView view;
    view.name = rec.name;
    view.field_count = rec.fields.size();
    view.fields = rec.fields.data();
    view.out = &out;
    view.key_of = [](const void* f, std::size_t i) { return static_cast<const Field<T>*>(f)[i].key; };
    view.presence_of = [](const void* f, std::size_t i) { return static_cast<const Field<T>*>(f)[i].presence; };
    view.read_field = [](const void* f, std::size_t i, const Value& fv, const Origin& fo, void* target) -> ReadError {
        return static_cast<const Field<T>*>(f)[i].read(fv, fo, *static_cast<T*>(target));
    };
    return detail::read_record_impl(v, o, view);
}

}  // namespace quillet::json
