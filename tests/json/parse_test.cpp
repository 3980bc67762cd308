// The strict text reader and the payload reader: values, numbers, strings,
// places of values, repeated keys, and every syntax error with its place.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/json.h"

namespace json = quillet::json;
using json::Kind;
using json::Value;

namespace {

// Returns a sentinel for accepted text, so a case that wrongly parses shows up as a mismatch
// against its expected message.
std::string error_of(std::string_view text) {
    auto r = json::parse(text);
    if (r) return "<parsed>";
    return r.error();
}

// The line and column that the message must name.
struct SyntaxCase {
    std::string text;
    std::string message;
    int line;
    int column;
};

TEST(JsonParse, SyntaxErrorsNameTheProblemAndThePlace) {
    const SyntaxCase cases[] = {
        {"", "EOF while parsing a value", 1, 0},
        {"   ", "EOF while parsing a value", 1, 3},
        {"\xEF\xBB\xBF{}", "expected value", 1, 1},
        {"x", "expected value", 1, 1},
        {"+1", "expected value", 1, 1},
        {".5", "expected value", 1, 1},
        {"\f1", "expected value", 1, 1},
        {"\n\n  ]", "expected value", 3, 3},
        {"{} x", "trailing characters", 1, 4},
        {"1 2", "trailing characters", 1, 3},
        {"[1]]", "trailing characters", 1, 4},
        {"1.5.", "trailing characters", 1, 4},
        {"{\"a\":1}\n\nx", "trailing characters", 3, 1},
        {"[", "EOF while parsing a list", 1, 1},
        {"[1", "EOF while parsing a list", 1, 2},
        {"[1,", "EOF while parsing a value", 1, 3},
        {"[1,]", "trailing comma", 1, 4},
        {"[1 2]", "expected `,` or `]`", 1, 4},
        {"[,1]", "expected value", 1, 2},
        {"{", "EOF while parsing an object", 1, 1},
        {"{\"a\"", "EOF while parsing an object", 1, 4},
        {"{\"a\" 1}", "expected `:`", 1, 6},
        {"{\"a\"}", "expected `:`", 1, 5},
        {"{\"a\":", "EOF while parsing a value", 1, 5},
        {"{\"a\":1", "EOF while parsing an object", 1, 6},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
        {"{\"a\":1,}", "trailing comma", 1, 8},
        {"{\"a\":1,", "EOF while parsing a value", 1, 7},
        {"{1:2}", "key must be a string", 1, 2},
        {"{\"a\":1,2}", "key must be a string", 1, 8},
        {"{\"a\":}", "expected value", 1, 6},
        {"tru", "EOF while parsing a value", 1, 3},
        {"trUe", "expected ident", 1, 3},
        {"nul", "EOF while parsing a value", 1, 3},
        {"nulx", "expected ident", 1, 4},
        {"nan", "expected ident", 1, 2},
        {"[falsy]", "expected ident", 1, 6},
        {"\"abc", "EOF while parsing a string", 1, 4},
        {"\"a\\", "EOF while parsing a string", 1, 3},
        {"\"a\\x\"", "invalid escape", 1, 4},
        {"\"\\u12\"", "EOF while parsing a string", 1, 6},
        {"\"\\u12G4\"", "invalid escape", 1, 7},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape", 1, 7},
        {"\"\\uD800\"", "unexpected end of hex escape", 1, 8},
        {"\"\\uD800\\n\"", "unexpected end of hex escape", 1, 9},
        {"\"\\uD800", "EOF while parsing a string", 1, 7},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
        {"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape", 1, 13},
        {std::string("\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        {std::string("\"\0\"", 3), "control character (\\u0000-\\u001F) found while parsing a string", 1, 2},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
        {"\"\xff\"", "invalid unicode code point", 1, 3},
        {"[\"ok\", \"\xC3\x28 bad\"]", "invalid unicode code point", 1, 15},
        {"\"\xED\xA0\x80\"", "invalid unicode code point", 1, 5},
        {"\"\xC0\xAF\"", "invalid unicode code point", 1, 4},
        {"\"\xF4\x90\x80\x80\"", "invalid unicode code point", 1, 6},
        {"\"\xE2\x82\"", "invalid unicode code point", 1, 4},
        {"\"\xff\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        {"01", "invalid number", 1, 2},
        {"-01", "invalid number", 1, 3},
        {"-", "EOF while parsing a value", 1, 1},
        {"-a", "invalid number", 1, 2},
        {"[-]", "invalid number", 1, 3},
        {"1.", "EOF while parsing a value", 1, 2},
        {"1.x", "invalid number", 1, 3},
        {"[1.]", "invalid number", 1, 4},
        {"1e", "EOF while parsing a value", 1, 2},
        {"1e+", "EOF while parsing a value", 1, 3},
        {"1ex", "invalid number", 1, 3},
        {"1e400", "number out of range", 1, 5},
        {"-1e400", "number out of range", 1, 6},
        {"[1.8e308]", "number out of range", 1, 8},
        {"1" + std::string(400, '0'), "number out of range", 1, 401},
        {"1e99999999999", "number out of range", 1, 12},
        {"{\n  \"a\": [\n    1,\n    trux\n  ]\n}", "expected ident", 4, 8},
    };
    for (const auto& c : cases) {
        // Each error text is the message followed by " at line L column C".
        const std::string want = c.message + " at line " + std::to_string(c.line) + " column " + std::to_string(c.column);
        EXPECT_EQ(error_of(c.text), want) << "text: " << c.text;
        // The payload reader reports syntax errors the same way.
        auto p = json::parse_payload(c.text);
        ASSERT_FALSE(p) << c.text;
        EXPECT_EQ(p.error(), want);
        // So does the outer-levels reader, in what it skips too.
        for (int keep : {0, 1}) {
            auto o = json::parse_outer_levels(c.text, keep);
            ASSERT_FALSE(o) << c.text;
            EXPECT_EQ(o.error(), want) << keep;
        }
    }
}

TEST(JsonParse, WhiteSpaceAroundTheValueIsAllowed) {
    // Space, tab, CR and LF are allowed before, between and after tokens.
    auto r = json::parse(" \t\r\n{ \"a\" :\n[ 1 , 2 ] } \n\t\r ");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::to_compact(*r), "{\"a\":[1,2]}");
}

TEST(JsonParse, ScalarsAndContainers) {
    // Non-negative integers come out as UInt, negative ones as Int, and anything with a fraction
    // as Float. as_double converts an Int too, and find returns nullptr for a missing key.
    auto r = json::parse(R"({"n":null,"t":true,"f":false,"s":"x","a":[],"o":{},"i":-3,"u":7,"d":2.5})");
    ASSERT_TRUE(r) << r.error();
    const Value& v = *r;
    ASSERT_TRUE(v.is_object());
    EXPECT_TRUE(v.find("n")->is_null());
    EXPECT_TRUE(v.find("t")->as_bool());
    EXPECT_FALSE(v.find("f")->as_bool());
    EXPECT_EQ(v.find("s")->as_string(), "x");
    EXPECT_TRUE(v.find("a")->as_array().empty());
    EXPECT_TRUE(v.find("o")->as_object().empty());
    EXPECT_EQ(v.find("i")->kind(), Kind::Int);
    EXPECT_EQ(v.find("i")->as_int(), -3);
    EXPECT_EQ(v.find("u")->kind(), Kind::UInt);
    EXPECT_EQ(v.find("u")->as_uint(), 7u);
    EXPECT_EQ(v.find("d")->kind(), Kind::Float);
    EXPECT_EQ(v.find("d")->as_double(), 2.5);
    EXPECT_EQ(v.find("missing"), nullptr);
    EXPECT_EQ(v.find("i")->as_double(), -3.0);
}

// value is compared only for Float cases.
struct NumberCase {
    const char* text;
    Kind kind;
    double value;  // for Float
};

TEST(JsonParse, NumbersKeepIntegerOrFloatAndTheirRange) {
    // The ends of each integer range stay integers: the u64 maximum as UInt, the i64 minimum as
    // Int, and 0 as UInt.
    auto u = json::parse("18446744073709551615");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->kind(), Kind::UInt);
    EXPECT_EQ(u->as_uint(), std::numeric_limits<std::uint64_t>::max());

    auto i = json::parse("-9223372036854775808");
    ASSERT_TRUE(i);
    EXPECT_EQ(i->kind(), Kind::Int);
    EXPECT_EQ(i->as_int(), std::numeric_limits<std::int64_t>::min());

    auto zero = json::parse("0");
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->kind(), Kind::UInt);
    EXPECT_EQ(zero->as_uint(), 0u);

    // One past either integer range turns into Float, as does anything with a point or an exponent
    // even when whole (1E2, 1.0). Underflow rounds to 0.0 without error, while overflow is refused
    // in the syntax cases. A zero mantissa with a huge exponent is simply 0.
    const NumberCase floats[] = {
        {"18446744073709551616", Kind::Float, 18446744073709551616.0},
        {"-9223372036854775809", Kind::Float, -9223372036854775808.0},
        {"123456789012345678901234567890", Kind::Float, 1.2345678901234568e29},
        {"1.5", Kind::Float, 1.5},
        {"1E2", Kind::Float, 100.0},
        {"1e+2", Kind::Float, 100.0},
        {"25e-1", Kind::Float, 2.5},
        {"0.1", Kind::Float, 0.1},
        {"1.0", Kind::Float, 1.0},
        {"2.2250738585072011e-308", Kind::Float, 2.2250738585072011e-308},
        {"5e-324", Kind::Float, 5e-324},
        {"1.7976931348623157e308", Kind::Float, 1.7976931348623157e308},
        {"1e-400", Kind::Float, 0.0},
        {"0e99999999999", Kind::Float, 0.0},
        {"1e-99999999999", Kind::Float, 0.0},
        {"0.0000e400", Kind::Float, 0.0},
    };
    for (const auto& c : floats) {
        auto r = json::parse(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(r->kind(), c.kind) << c.text;
        EXPECT_EQ(r->as_double(), c.value) << c.text;
    }

    // Minus zero is no integer; its sign survives.
    for (const char* text : {"-0", "-0.0", "-1e-400"}) {
        auto r = json::parse(text);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(r->kind(), Kind::Float) << text;
        EXPECT_TRUE(std::signbit(r->as_double())) << text;
        EXPECT_EQ(r->as_double(), 0.0) << text;
    }
}

TEST(JsonParse, StringsDecodeEscapesAndKeepUtf8) {
    auto r = json::parse(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20AC\ud83c\udfb5\u0000x", "é€🎵"])");
    ASSERT_TRUE(r) << r.error();
    const auto& a = r->as_array();
    EXPECT_EQ(a[0].as_string(), "a\"b\\c/d\b\f\n\r\t");
    EXPECT_EQ(a[1].as_string(), std::string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5\0x", 11));
    EXPECT_EQ(a[2].as_string(), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5");
    // 0x7F is no control character for JSON.
    auto del = json::parse("\"\x7f\"");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->as_string(), "\x7f");
    // Long strings go through the word-at-a-time scan.
    const std::string long_text(1000, 'k');
    auto l = json::parse("\"" + long_text + "\\n" + long_text + "\"");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->as_string(), long_text + "\n" + long_text);
}

TEST(JsonParse, DepthLimitIs128NestedContainers) {
    // 127 nested arrays parse; the 128th opening bracket, at column 128, exceeds the limit.
    const std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(json::parse(ok));
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 128");
    std::string objects;
    // Each {"a": is 5 characters, so the 128th brace opens at column 127 × 5 + 1 = 636, which is
    // where the error is placed.
    for (int i = 0; i < 128; ++i) objects += "{\"a\":";
    EXPECT_EQ(error_of(objects), "recursion limit exceeded at line 1 column 636");
    // Siblings do not add up.
    std::string wide = "[";
    // Two hundred sibling arrays, each 101 deep counting the outer one, stay within the limit
    // because depth is counted along one path only.
    for (int i = 0; i < 200; ++i) wide += std::string(100, '[') + std::string(100, ']') + ",";
    wide += "0]";
    EXPECT_TRUE(json::parse(wide));
}

TEST(JsonParse, OuterLevelsReaderKeepsTheOuterLevelsAndHasNoDepthLimit) {
    const std::string text = R"({"a":[1,{"b":[2]},[]],"c":{"d":{}},"e":"x"})";
    // With keep 2, containers on the third level become empty containers of the same kind while
    // scalars there stay, so {"b":[2]} becomes {} but 1 stays. Keeping 4 returns the whole value;
    // keeping 0 returns an empty top object.
    auto two = json::parse_outer_levels(text, 2);
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(*two, *json::parse(R"({"a":[1,{},[]],"c":{"d":{}},"e":"x"})"));
    EXPECT_EQ(*json::parse_outer_levels(text, 4), *json::parse(text));
    EXPECT_EQ(*json::parse_outer_levels(text, 0), json::Value(json::Object{}));
    EXPECT_EQ(*json::parse_outer_levels("[[1],{\"a\":2}]", 1), *json::parse("[[],{}]"));
    // Far past the limit of parse().
    const std::string deep = "[" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + ",5]";
    std::string objects = "{\"k\":[";
    // Each level mixes every scalar kind, so the skipping pass walks strings, numbers and literals
    // 100,000 levels down.
    for (int i = 0; i < 100'000; ++i) objects += "{\"a\":[\"s\",1.5e3,null,true,false,";
    objects += "[]";
    for (int i = 0; i < 100'000; ++i) objects += "]}";
    objects += "]}";
    auto d = json::parse_outer_levels(deep, 1);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(*d, *json::parse("[[],5]"));
    auto o = json::parse_outer_levels(objects, 1);
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(*o, *json::parse(R"({"k":[]})"));
    // An error deep inside is placed as parse() would place it.
    EXPECT_EQ(json::parse_outer_levels("[" + std::string(300, '[') + "1,]" + std::string(299, ']') + "]", 1).error(),
              "trailing comma at line 1 column 304");
}

TEST(JsonParse, ValuesKnowWhereTheyStand) {
    // begin and end are byte offsets, with end one past the value: begin is 1 after the leading
    // space, and end stops before the trailing space. key_end lies just past the key's closing
    // quote.
    const std::string text = " {\"a\": [1, \"x\"],\n \"bb\":null} ";
    auto r = json::parse(text);
    ASSERT_TRUE(r) << r.error();
    const Value& v = *r;
    EXPECT_EQ(v.begin, 1u);
    EXPECT_EQ(v.end, text.size() - 1);
    const auto& o = v.as_object();
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o[0].key_end, 5u);  // just past "a"
    EXPECT_EQ(text.substr(o[0].value.begin, o[0].value.end - o[0].value.begin), "[1, \"x\"]");
    const auto& a = o[0].value.as_array();
    EXPECT_EQ(text.substr(a[0].begin, a[0].end - a[0].begin), "1");
    EXPECT_EQ(text.substr(a[1].begin, a[1].end - a[1].begin), "\"x\"");
    EXPECT_EQ(text.substr(0, o[1].key_end), " {\"a\": [1, \"x\"],\n \"bb\"");
    EXPECT_EQ(text.substr(o[1].value.begin, o[1].value.end - o[1].value.begin), "null");
    EXPECT_EQ(json::place_of(text, o[1].value.end), "line 2 column 10");
    EXPECT_EQ(json::place_of(text, 0), "line 1 column 0");
    EXPECT_EQ(json::place_of(text, 9999), "line 2 column 12");
}

TEST(JsonParse, RepeatedKeysStayInTextButPayloadsKeepTheLast) {
    // parse keeps all three members in text order, and find returns the last "a".
    const char* text = R"({"a":1,"b":2,"a":{"x":3}})";
    auto all = json::parse(text);
    ASSERT_TRUE(all);
    const auto& o = all->as_object();
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o[0].key, "a");
    EXPECT_EQ(o[2].key, "a");
    EXPECT_EQ(all->find("a")->kind(), Kind::Object);  // the last one

    // The payload reader keeps one member per key, at the first key's position with the last
    // value, and records no places.
    auto last = json::parse_payload(text);
    ASSERT_TRUE(last);
    EXPECT_EQ(json::to_compact(*last), R"({"a":{"x":3},"b":2})");
    // Payload values keep no places.
    EXPECT_EQ(last->begin, 0u);
    EXPECT_EQ(last->end, 0u);
    EXPECT_EQ(last->as_object()[1].key_end, 0u);

    // Many keys (the hashed path) and nested objects.
    std::string big = "{";
    // Keys k0 to k39 repeat over i = 0 to 99, so each keeps its last value: k5 last appears at i =
    // 85 and k25 at i = 65, hence 80 + k below 20 and 40 + k from 20 up. With n that leaves 41
    // members, and n's own repeated z collapses too.
    for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i % 40) + "\":" + std::to_string(i) + ",";
    big += "\"n\":{\"z\":1,\"z\":2}}";
    auto b = json::parse_payload(big);
    ASSERT_TRUE(b) << b.error();
    const auto& bo = b->as_object();
    ASSERT_EQ(bo.size(), 41u);
    for (int k = 0; k < 40; ++k) {
        EXPECT_EQ(bo[static_cast<std::size_t>(k)].key, "k" + std::to_string(k));
        EXPECT_EQ(bo[static_cast<std::size_t>(k)].value.as_uint(), static_cast<std::uint64_t>(k < 20 ? 80 + k : 40 + k));
    }
    EXPECT_EQ(json::to_compact(bo[40].value), R"({"z":2})");
}

TEST(JsonParse, ValueEqualityIgnoresPlaces) {
    // Places don't count toward equality, and Int 5 equals UInt 5, but the integer 1 and the float
    // 1.0 differ.
    auto a = json::parse(" [1, {\"k\": \"v\"}]");
    auto b = json::parse_payload("[1,{\"k\":\"v\"}]");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_NE(*json::parse("1"), *json::parse("1.0"));
    EXPECT_EQ(Value(std::int64_t{5}), Value(std::uint64_t{5}));
    EXPECT_EQ(Value(-5).kind(), Kind::Int);
}

TEST(JsonParse, ValueStaysSmall) {
    // Manifests hold a million values; keep the node size in check.
    static_assert(sizeof(Value) <= 48);
    static_assert(sizeof(json::Member) <= 88);
}

}  // namespace
