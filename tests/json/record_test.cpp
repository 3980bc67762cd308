// The record kit: reading records from objects and arrays, from text (errors
// carry places, a repeated key is an error) and from payloads (no places),
// the value readers of plain types, and the type descriptions.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace json = quillet::json;
using json::Presence;
using json::Value;

namespace kit_test {

// Fixture covering each presence kind: name and size are declared with no presence, and the tests
// treat them as required; flag and tags are Defaulted; bpm is Optional. flag starts at true, so a
// record read without it visibly keeps the default. The defaulted operator== lets tests compare
// whole records.
struct Rec {
    std::string name;
    std::uint64_t size = 0;
    bool flag = true;
    std::optional<double> bpm;
    std::vector<std::string> tags;
    bool operator==(const Rec&) const = default;
};

// The unnamed pointer parameter is never read, so it only picks this overload by type. The static
// record is built on the first call and shared after that. Field order sets the positions in the
// array form, which the tests use as name, size, flag, bpm, tags, and "with 5 elements" counts
// these fields.
const json::Record<Rec>& json_record(const Rec*) {
    static const json::Record<Rec> r{"Rec",
                                     {
                                         json::field("name", &Rec::name),
                                         json::field("size", &Rec::size),
                                         json::field("flag", &Rec::flag, Presence::Defaulted),
                                         json::field("bpm", &Rec::bpm, Presence::Optional),
                                         json::field("tags", &Rec::tags, Presence::Defaulted),
                                     }};
    return r;
}

// Every field is Defaulted, so a test object can set a single member and check that reader's range
// alone.
struct Nums {
    std::uint32_t a = 0;
    std::int32_t b = 0;
    std::int64_t c = 0;
    double d = 0;
    std::uint64_t e = 0;
};

// The widths u32, i32, i64, f64 and u64 match the "expected ..." names in the range errors below.
const json::Record<Nums>& json_record(const Nums*) {
    static const json::Record<Nums> r{"Nums",
                                      {
                                          json::field("a", &Nums::a, Presence::Defaulted),
                                          json::field("b", &Nums::b, Presence::Defaulted),
                                          json::field("c", &Nums::c, Presence::Defaulted),
                                          json::field("d", &Nums::d, Presence::Defaulted),
                                          json::field("e", &Nums::e, Presence::Defaulted),
                                      }};
    return r;
}

// Both fields are required, and Item is read both alone and nested inside Outer.
struct Item {
    std::string name;
    std::uint32_t count = 0;
    bool operator==(const Item&) const = default;
};

const json::Record<Item>& json_record(const Item*) {
    static const json::Record<Item> r{"Item", {json::field("name", &Item::name), json::field("count", &Item::count)}};
    return r;
}

// items is required and extra is Optional, so {"extra":null} still fails, but on the missing items
// rather than on the null.
struct Outer {
    std::vector<Item> items;
    std::optional<Item> extra;
};

const json::Record<Outer>& json_record(const Outer*) {
    static const json::Record<Outer> r{"Outer",
                                       {json::field("items", &Outer::items),
                                        json::field("extra", &Outer::extra, Presence::Optional)}};
    return r;
}

}  // namespace kit_test

namespace {

using kit_test::Item;
using kit_test::Nums;
using kit_test::Outer;
using kit_test::Rec;

// Success maps to "<read>", which never equals an expected message, so a wrongly accepted input
// fails the comparison. Errors from text end in "at line L column C".
template <class T>
std::string text_error(std::string_view text) {
    auto r = json::from_text<T>(text);
    return r ? "<read>" : r.error();
}

// A syntax failure is wrapped in "<no json: ...>" so it cannot be mistaken for a record error.
// Reading from a parsed value gives messages with no place.
template <class T>
std::string payload_error(std::string_view text) {
    auto v = json::parse_payload(text);
    if (!v) return "<no json: " + v.error() + ">";
    auto r = json::from_value<T>(*v);
    return r ? "<read>" : r.error();
}

struct ErrorCase {
    const char* text;
    const char* error;
};

// The place is the last character read: the end of the bad value (column 9 is the 1 in
// {"name":1,...}) or the closing brace when a field is missing (column 12 in {"name":"a"}). A
// repeated key fails even though the first value was valid.
TEST(JsonRecord, TextErrorsCarryTheirPlace) {
    const ErrorCase cases[] = {
        {"5", "invalid type: integer `5`, expected struct Rec at line 1 column 1"},
        {"\"x\"", "invalid type: string \"x\", expected struct Rec at line 1 column 3"},
        {"null", "invalid type: null, expected struct Rec at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected struct Rec at line 1 column 4"},
        {" 1.5", "invalid type: floating point `1.5`, expected struct Rec at line 1 column 4"},
        {R"({"name":"a"})", "missing field `size` at line 1 column 12"},
        {R"({"size":1})", "missing field `name` at line 1 column 10"},
        {"{\n  \"name\": \"a\"\n}", "missing field `size` at line 3 column 1"},
        {R"({"name":"a","size":1,"name":"b"})", "duplicate field `name` at line 1 column 27"},
        {R"({"name":"a", "name" :"b"})", "duplicate field `name` at line 1 column 20"},
        {R"({"name":1,"size":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
        {R"({"name":"a","size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
        {R"({"name":"a","size":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
        {R"({"name":"a","size":1,"tags":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 31"},
        {R"({"name":"a","size":1,"tags":["x",2]})",
         "invalid type: integer `2`, expected a string at line 1 column 34"},
        {R"({"name":[1],"size":1})", "invalid type: sequence, expected a string at line 1 column 8"},
        {R"({"name": {}})", "invalid type: map, expected a string at line 1 column 9"},
        {R"({"name":"a","size":1,"flag":null})", "invalid type: null, expected a boolean at line 1 column 32"},
        {R"({"name":"a","size":1,"bpm":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 30"},
        {"{\n  \"name\": \"a\",\n  \"size\": true\n}", "invalid type: boolean `true`, expected u64 at line 3 column 14"},
        // Members are taken in text order; the first bad one decides.
        {R"({"size":"x","name":5})", "invalid type: string \"x\", expected u64 at line 1 column 11"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        // Array form.
        {R"(["a"])", "invalid length 1, expected struct Rec with 5 elements at line 1 column 5"},
        {"[]", "invalid length 0, expected struct Rec with 5 elements at line 1 column 2"},
        {R"(["a",1])", "invalid length 3, expected struct Rec with 5 elements at line 1 column 7"},
        {R"(["a",1,true,null,[],7])", "trailing characters at line 1 column 21"},
        {R"(["a","x",true,null,[],7])", "invalid type: string \"x\", expected u64 at line 1 column 8"},
        // Syntax errors come from the reader.
        {R"({"name":"a",})", "trailing comma at line 1 column 13"},
        {R"({"name":"a","size":1} x)", "trailing characters at line 1 column 23"},
    };
    // Streaming c.text into the failure message shows which input broke.
    for (const auto& c : cases) EXPECT_EQ(text_error<Rec>(c.text), c.error) << c.text;
}

// The same inputs as the text cases give the same messages without a place, except an over-long
// array. Text reports that as "trailing characters", while a parsed value reports "invalid length
// 6, expected fewer elements in array".
TEST(JsonRecord, PayloadErrorsHaveNoPlace) {
    const ErrorCase cases[] = {
        {"5", "invalid type: integer `5`, expected struct Rec"},
        {R"({"name":"a"})", "missing field `size`"},
        {R"({"name":[1],"size":1})", "invalid type: sequence, expected a string"},
        {R"({"name":"a","size":-1})", "invalid value: integer `-1`, expected u64"},
        {R"(["a"])", "invalid length 1, expected struct Rec with 5 elements"},
        {R"(["a",1,true,null,[],7])", "invalid length 6, expected fewer elements in array"},
        {R"(["a","x",true,null,[],7])", "invalid type: string \"x\", expected u64"},
    };
    for (const auto& c : cases) EXPECT_EQ(payload_error<Rec>(c.text), c.error) << c.text;
}

// The second form shows keys in any order. It also shows that the unknown key zzz is skipped, even
// when it is repeated or holds nested values, and that a repeat of it is no duplicate error. The
// third form is the array form in declaration order. Each form is read both from text and from a
// parsed payload.
TEST(JsonRecord, ObjectAndArrayFormsGiveTheSameRecord) {
    const Rec want{"a", 7, false, 120.5, {"x", "y"}};
    const char* forms[] = {
        R"({"name":"a","size":7,"flag":false,"bpm":120.5,"tags":["x","y"]})",
        R"({"tags":["x","y"],"zzz":[1,{"q":null}],"bpm":120.5,"size":7,"zzz":2,"flag":false,"name":"a"})",
        R"(["a",7,false,120.5,["x","y"]])",
    };
    for (const char* text : forms) {
        auto t = json::from_text<Rec>(text);
        ASSERT_TRUE(t) << text << ": " << t.error();
        EXPECT_EQ(*t, want) << text;
        auto p = json::from_value<Rec>(*json::parse_payload(text));
        ASSERT_TRUE(p) << text << ": " << p.error();
        EXPECT_EQ(*p, want) << text;
    }
}

TEST(JsonRecord, AbsentFieldsFollowTheirPresence) {
    // Object: Defaulted and Optional keep the record's defaults; null is no
    // value for an optional.
    auto o = json::from_text<Rec>(R"({"name":"a","size":1,"bpm":null})");
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(*o, (Rec{"a", 1, true, std::nullopt, {}}));
    // Array: a Defaulted field may be left out at the end, an Optional one not.
    auto a = json::from_text<Rec>(R"(["a",1,false,90])");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, (Rec{"a", 1, false, 90.0, {}}));
}

// json::parse keeps both "name" members, yet from_value keeps the last one instead of failing as
// from_text does.
TEST(JsonRecord, RepeatedKeysInAParsedValueWithoutTextKeepTheLast) {
    auto v = json::parse(R"({"name":"a","size":1,"name":"b"})");
    ASSERT_TRUE(v);
    auto r = json::from_value<Rec>(*v);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->name, "b");
}

// items mixes the object and array forms of Item. Errors inside nested records report their place
// within the whole text.
TEST(JsonRecord, NestedRecordsAndLists) {
    auto ok = json::from_text<Outer>(R"({"items":[{"name":"a","count":1},["b",2]],"extra":{"name":"z","count":3}})");
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_EQ(ok->items.size(), 2u);
    EXPECT_EQ(ok->items[1], (Item{"b", 2}));
    ASSERT_TRUE(ok->extra.has_value());
    EXPECT_EQ(ok->extra->name, "z");

    // The last case shows that null is accepted for the Optional extra, so the error is the
    // missing required items, placed at the closing brace (column 14).
    const ErrorCase cases[] = {
        {R"({"items":[{"name":"a","count":5000000000}]})",
         "invalid value: integer `5000000000`, expected u32 at line 1 column 40"},
        {R"({"items":[["a",1],["b"]]})", "invalid length 1, expected struct Item with 2 elements at line 1 column 23"},
        {R"({"items":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
        {R"({"items":[5]})", "invalid type: integer `5`, expected struct Item at line 1 column 11"},
        {R"({"extra":null})", "missing field `items` at line 1 column 14"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<Outer>(c.text), c.error) << c.text;
}

// payload_error is used here, so the messages carry no place. The bounds checked are u32 rejecting
// 5000000000 and -1, i32 rejecting ±3000000000, and i64 rejecting 2^63. An exponent (1e3) or a
// minus zero (-0) makes a floating point value even when it is integral, so u64 refuses it and
// shows it as `1000.0` or `-0.0`.
TEST(JsonRecord, IntegerReadersCheckTheirRange) {
    const ErrorCase cases[] = {
        {R"({"a":5000000000})", "invalid value: integer `5000000000`, expected u32"},
        {R"({"a":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"a":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"b":3000000000})", "invalid value: integer `3000000000`, expected i32"},
        {R"({"b":-3000000000})", "invalid value: integer `-3000000000`, expected i32"},
        {R"({"b":true})", "invalid type: boolean `true`, expected i32"},
        {R"({"c":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"d":"x"})", "invalid type: string \"x\", expected f64"},
        {R"({"e":1e3})", "invalid type: floating point `1000.0`, expected u64"},
        {R"({"e":-0})", "invalid type: floating point `-0.0`, expected u64"},
    };
    for (const auto& c : cases) EXPECT_EQ(payload_error<Nums>(c.text), c.error) << c.text;

    // Each type's extreme value is accepted exactly, and the integer -5 is accepted for the double
    // d.
    auto n = json::from_text<Nums>(
        R"({"a":4294967295,"b":-2147483648,"c":-9223372036854775808,"d":-5,"e":18446744073709551615})");
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(n->a, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(n->b, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(n->c, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(n->d, -5.0);
    EXPECT_EQ(n->e, std::numeric_limits<std::uint64_t>::max());
}

TEST(JsonRecord, DescribeNamesTheFoundValue) {
    EXPECT_EQ(json::describe(Value()), "null");
    EXPECT_EQ(json::describe(Value(true)), "boolean `true`");
    EXPECT_EQ(json::describe(Value(false)), "boolean `false`");
    EXPECT_EQ(json::describe(Value(5)), "integer `5`");
    EXPECT_EQ(json::describe(Value(-5)), "integer `-5`");
    EXPECT_EQ(json::describe(Value(1.5)), "floating point `1.5`");
    EXPECT_EQ(json::describe(Value(1.0)), "floating point `1.0`");
    EXPECT_EQ(json::describe(Value(1e300)), "floating point `1e300`");
    EXPECT_EQ(json::describe(Value(-0.0)), "floating point `-0.0`");
    EXPECT_EQ(json::describe(Value(std::nan(""))), "floating point `NaN`");
    EXPECT_EQ(json::describe(Value(-HUGE_VAL)), "floating point `-inf`");
    EXPECT_EQ(json::describe(Value("a\"b\\c\n\t\x01\x7f\xC3\xA9")), "string \"a\\\"b\\\\c\\n\\t\\u{1}\\u{7f}\xC3\xA9\"");
    // Format characters and combining marks are shown as code points.
    EXPECT_EQ(json::describe(Value("e\xCC\x81\xC2\xAD\xE2\x80\xA8")), "string \"e\\u{301}\\u{ad}\\u{2028}\"");
    EXPECT_EQ(json::describe(Value(json::Array{})), "sequence");
    EXPECT_EQ(json::describe(Value(json::Object{})), "map");
}

TEST(JsonRecord, WriterKeepsDeclarationOrderAndSkipsOmittedKeys) {
    const Rec r{"a", 7, false, std::nullopt, {"x"}};
    // The empty bpm is written as null rather than left out, and keys follow declaration order.
    // The pretty output then reads back to an equal record.
    EXPECT_EQ(json::to_compact(r), R"({"name":"a","size":7,"flag":false,"bpm":null,"tags":["x"]})");
    auto back = json::from_text<Rec>(json::to_pretty(r));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, r);

    // This local record is a separate object from the static one json_record returns, so setting
    // omit here leaves other tests unchanged. When omit returns true for a value, write_record
    // skips that key, leaving {"count":3}.
    json::Record<Item> rec{"Item", {json::field("name", &Item::name), json::field("count", &Item::count)}};
    rec.fields[0].omit = [](const Item& i) { return i.name.empty(); };
    json::Writer w;
    json::write_record(w, rec, Item{"", 3});
    EXPECT_EQ(w.text(), R"({"count":3})");
}

}  // namespace
