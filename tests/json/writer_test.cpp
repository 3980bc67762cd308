// The compact and pretty writers: exact bytes for layout, escapes, numbers
// and text that is no UTF-8.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/json.h"

namespace json = quillet::json;
using json::Value;

namespace {

// One value that covers a string, a mixed array, empty containers and nested empty arrays.
Value sample() {
    return json::parse(R"({"s":"x","n":[1,-2,2.5,null,true],"e":[],"o":{},"d":{"k":[[]]}})").value();
}

TEST(JsonWriter, CompactHasNoSpaces) {
    EXPECT_EQ(json::to_compact(sample()), R"({"s":"x","n":[1,-2,2.5,null,true],"e":[],"o":{},"d":{"k":[[]]}})");
    EXPECT_EQ(json::to_compact(Value(json::Array{})), "[]");
    EXPECT_EQ(json::to_compact(Value(json::Object{})), "{}");
    EXPECT_EQ(json::to_compact(Value()), "null");
}

// Each level indents by two spaces and ": " follows a key. Empty containers stay as [] or {} on
// one line, and a lone scalar gets no newline.
TEST(JsonWriter, PrettyIndentsByTwoSpaces) {
    EXPECT_EQ(json::to_pretty(sample()),
              "{\n"
              "  \"s\": \"x\",\n"
              "  \"n\": [\n"
              "    1,\n"
              "    -2,\n"
              "    2.5,\n"
              "    null,\n"
              "    true\n"
              "  ],\n"
              "  \"e\": [],\n"
              "  \"o\": {},\n"
              "  \"d\": {\n"
              "    \"k\": [\n"
              "      []\n"
              "    ]\n"
              "  }\n"
              "}");
    EXPECT_EQ(json::to_pretty(*json::parse(R"([{"a":1},{},[{"b":[]}]])")),
              "[\n  {\n    \"a\": 1\n  },\n  {},\n  [\n    {\n      \"b\": []\n    }\n  ]\n]");
    EXPECT_EQ(json::to_pretty(Value(json::Array{})), "[]");
    EXPECT_EQ(json::to_pretty(Value(json::Object{})), "{}");
    EXPECT_EQ(json::to_pretty(Value("x")), "\"x\"");
}

// The same calls run in both modes. Raw text goes in unchanged ({"x":1} is not reindented in
// pretty mode), but it still counts as an element for commas and line breaks.
TEST(JsonWriter, WriterCallsAndRawText) {
    for (bool pretty : {false, true}) {
        json::Writer w(pretty);
        w.begin_object();
        w.key("a");
        w.raw("{\"x\":1}");
        w.key("b");
        w.begin_array();
        w.raw("2");
        w.integer(-3);
        w.uinteger(4);
        w.end_array();
        w.end_object();
        EXPECT_EQ(w.text(), pretty ? "{\n  \"a\": {\"x\":1},\n  \"b\": [\n    2,\n    -3,\n    4\n  ]\n}"
                                   : "{\"a\":{\"x\":1},\"b\":[2,-3,4]}");
    }
}

TEST(JsonWriter, StringsAreEscapedAsJsonRequires) {
    // The first part is cut at 22 bytes and the NUL byte is appended separately, so the NUL is
    // part of the text.
    const std::string text = std::string("q\" b\\ n\n r\r t\t b\b f\f 0", 22) + std::string(1, '\0') +
                             " 1\x01 1f\x1f del\x7f / \xC3\xA9\xF0\x9F\x8E\xB5";
    EXPECT_EQ(json::to_compact(Value(text)),
              "\"q\\\" b\\\\ n\\n r\\r t\\t b\\b f\\f 0\\u0000 1\\u0001 1f\\u001f del\x7f / \xC3\xA9\xF0\x9F\x8E\xB5\"");
    // Keys too.
    json::Object o;
    o.push_back({"k\"\n", Value(1)});
    EXPECT_EQ(json::to_compact(Value(o)), "{\"k\\\"\\n\":1}");
}

// Each ill-formed piece becomes U+FFFD (EF BF BD). An encoded surrogate gives three replacements,
// the overlong C0 AF gives two, and a cut-short sequence gives one.
TEST(JsonWriter, TextThatIsNoUtf8IsMended) {
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(json::to_compact(Value("a\xff" "b")), "\"a" + fffd + "b\"");
    EXPECT_EQ(json::to_compact(Value("\xE2\x82")), "\"" + fffd + "\"");              // cut short
    EXPECT_EQ(json::to_compact(Value("\xE2\x82x")), "\"" + fffd + "x\"");            // cut short
    EXPECT_EQ(json::to_compact(Value("\xED\xA0\x80")), "\"" + fffd + fffd + fffd + "\"");  // surrogate
    EXPECT_EQ(json::to_compact(Value("\xC0\xAF")), "\"" + fffd + fffd + "\"");       // overlong
    EXPECT_EQ(json::to_compact(Value("\xF0\x9F\x8E")), "\"" + fffd + "\"");
    // Whatever went in, the output reads back.
    for (int b = 0x80; b < 0x100; ++b) {
        const std::string s = "x" + std::string(1, static_cast<char>(b)) + "\xA0\x80y";
        auto back = json::parse(json::to_compact(Value(s)));
        EXPECT_TRUE(back) << b;
    }
}

struct FloatCase {
    double value;
    const char* text;
};

// Integral values keep ".0". Plain decimals are used from 1e-5 up to 1e15, and exponent form, with
// no '+' and no padding, from 1e16 up and from 1e-6 down. NaN and both infinities are written as
// null, so only finite values are parsed back, and the signbit check shows that -0.0 keeps its
// sign.
TEST(JsonWriter, FloatsUseTheShortestRoundTripForm) {
    const FloatCase cases[] = {
        {1.0, "1.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1.5, "1.5"},
        {-2.25, "-2.25"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1e300, "1e300"},
        {-1e300, "-1e300"},
        {12345678901234567890.0, "1.2345678901234567e19"},
        {1e-5, "0.00001"},
        {1.25e-5, "0.0000125"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {HUGE_VAL, "null"},
        {-HUGE_VAL, "null"},
    };
    for (const auto& c : cases) {
        json::Writer w;
        w.number(c.value);
        EXPECT_EQ(w.text(), c.text) << c.text;
        if (std::isfinite(c.value)) {
            auto back = json::parse(w.text());
            ASSERT_TRUE(back) << c.text;
            EXPECT_EQ(back->as_double(), c.value) << c.text;
            EXPECT_EQ(std::signbit(back->as_double()), std::signbit(c.value)) << c.text;
        }
    }
}

// The integer extremes are written exactly, and Value(0) goes through the generic value path.
TEST(JsonWriter, IntegersKeepTheirFullRange) {
    json::Writer w;
    w.begin_array();
    w.uinteger(std::numeric_limits<std::uint64_t>::max());
    w.integer(std::numeric_limits<std::int64_t>::min());
    w.value(Value(0));
    w.end_array();
    EXPECT_EQ(w.text(), "[18446744073709551615,-9223372036854775808,0]");
}

TEST(JsonWriter, ParsedTextWritesBackUnchanged) {
    const std::string compact =
        R"({"path":"/home/u/Samples/Drums/Kick 01.wav","size_bytes":123456,"neg":-1,"f":0.5,"big":1e300,)"
        R"("esc":"a\"b\\c\n\u0001","u":"é€🎵","l":[[],{},[1,[2,[3]]]],"n":null})";
    auto v = json::parse(compact);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(json::to_compact(*v), compact);
    auto again = json::parse(json::to_pretty(*v));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *v);
}

}  // namespace
