// The JSON5 reader: what it adds to JSON, what it still refuses, and its
// depth limit.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/json.h"
#include "json/json5.h"

namespace {

using namespace quillet;
using json::Value;

// Each input is read as JSON5 and written back as strict JSON, so the right-hand side shows
// exactly what the extension turned into. The cases cover unquoted and escaped keys, single
// quotes, comments, a byte-order mark, Unicode spaces, hex and signed numbers, and repeated keys
// kept in order.
TEST(Json5, AcceptsWhatJson5Adds) {
    struct Case {
        std::string text;
        std::string compact;  // the value written as strict JSON
    } cases[] = {
        {"{a: 1, $b_2: 'x', \"c\": \"y\",}", R"({"a":1,"$b_2":"x","c":"y"})"},
        {"[1, 2, ]", "[1,2]"},
        {"// line\n{/* block\n */ k: /* in */ true} // end", R"({"k":true})"},
        {"\xEF\xBB\xBF{a:null}", R"({"a":null})"},
        {"\xC2\xA0\xE2\x80\xA8\xE2\x80\xA9\xE3\x80\x80\v\f{a:0}\xE2\x80\x89", R"({"a":0})"},
        {"['it\\'s', \"say \\\"hi\\\"\", 'a\"b', \"a'b\"]", R"(["it's","say \"hi\"","a\"b","a'b"])"},
        {R"(['\x41\u00e9\v\0\q\/', '\uD83D\uDE00', '\uD800x'])", "[\"A\u00e9\\u000b\\u0000q/\",\"\U0001F600\",\"\uFFFDx\"]"},
        {"'line \\\ncontinued \\\r\nand \\\xE2\x80\xA8" "done'", R"("line continued and done")"},
        {"[0x1F, 0XfF, -0x10, +5, .5, 5., 1e3, -2.5E-1]", "[31,255,-16,5,0.5,5.0,1000.0,-0.25]"},
        {"{\\u0061b: 1, \xC3\xA9t\xC3\xA9: 2, _\xE2\x80\x8C: 3}", "{\"ab\":1,\"\xC3\xA9t\xC3\xA9\":2,\"_\xE2\x80\x8C\":3}"},
        {"{null: 1, true: 2, if: 3}", R"({"null":1,"true":2,"if":3})"},
        {"{a: 1, a: 2}", R"({"a":1,"a":2})"},
        {"'tab\there'", "\"tab\\there\""},
        {"0x10000000000000000", "1.8446744073709552e19"},
    };
    // A lone surrogate escape becomes U+FFFD. A hex literal past the u64 range is read as the
    // float 1.8446744073709552e19 rather than refused.
    for (const Case& c : cases) {
        auto v = json::parse_json5(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error();
        EXPECT_EQ(json::to_compact(*v), c.compact) << c.text;
    }
}

TEST(Json5, InfinityAndNaN) {
    // Signed and unsigned spellings of Infinity and NaN all become doubles.
    auto v = json::parse_json5("[Infinity, -Infinity, +Infinity, NaN, -NaN]");
    ASSERT_TRUE(v);
    const auto& a = v->as_array();
    EXPECT_EQ(a[0].as_double(), INFINITY);
    EXPECT_EQ(a[1].as_double(), -INFINITY);
    EXPECT_EQ(a[2].as_double(), INFINITY);
    EXPECT_TRUE(std::isnan(a[3].as_double()));
    EXPECT_TRUE(std::isnan(a[4].as_double()));
}

TEST(Json5, Refuses) {
    // The refusals include empty or comment-only text, leading zeros, octal escapes, bare dots and
    // signs, lowercase nan, and an escaped digit as a key's first character.
    for (const char* text : {
             "", "   ", "// only a comment", "{a:1} x", "{a:1} /* open", "{a 1}", "{1a: 2}", "{a-b: 1}",
             "[1,,2]", "[,]", "{,}", "'open", "'new\nline'", "\"\\1\"", "'\\01'", "01", "0x", "1e", ".", "+",
             "[1 2]", "{a:1,,}", "tru", "Infinit", "nan", "undefined", "{'a' 'b'}", "\"\\u12\"", "\"\\xZ1\"",
             "{\\u0031: 1}", "{\\u00: 1}", "[1]]", "\x01",
         }) {
        EXPECT_FALSE(json::parse_json5(text)) << text;
    }
}

TEST(Json5, DepthLimit) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Exactly kJson5DepthLimit nested arrays pass, and one more fails.
    EXPECT_TRUE(json::parse_json5(nested(json::kJson5DepthLimit)));
    EXPECT_FALSE(json::parse_json5(nested(json::kJson5DepthLimit + 1)));
    // Far past the limit: an error, not a stack overflow.
    EXPECT_FALSE(json::parse_json5(std::string(1'000'000, '[')));
    EXPECT_FALSE(json::parse_json5(std::string(500'000, '{')));
}

TEST(Json5, ErrorsNamePlaces) {
    auto v = json::parse_json5("{\n  a: @\n}");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), "invalid number at line 2 column 6");
}

}  // namespace
