// moduleinfo.json: strict JSON with the array form, the JSON5 fallback, the
// shapes that give no values, and the size cap.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shelf/moduleinfo.h"
#include "support/invoke.h"

namespace {

using namespace quillet::shelf;
using S = std::optional<std::string>;

ModuleInfoDoc doc(S version, S vendor, std::optional<FactoryInfoDoc> factory = std::nullopt,
                  std::vector<ClassInfoDoc> classes = {}) {
    return ModuleInfoDoc{std::move(version), std::move(vendor), std::move(factory), std::move(classes)};
}

TEST(ModuleInfo, Reads) {
    struct Case {
        std::string text;
        ModuleInfoDoc expected;
    } cases[] = {
        {R"({"Name":"X","Version":"1.2","Vendor":"Acme","Factory Info":{"Vendor":"F","URL":"u"},
            "Classes":[{"CID":"00","Category":"Audio Module Class","Vendor":"CV","Version":"3","Sub Categories":["Fx"]},
                       {"Category":null}]})",
         doc("1.2", "Acme", FactoryInfoDoc{"F"},
             {ClassInfoDoc{"Audio Module Class", "CV", "3"}, ClassInfoDoc{std::nullopt, std::nullopt, std::nullopt}})},
        // Keys in another case are other keys; unknown values may nest deeply.
        {R"({"vendor":"a","VERSION":"b","Extra":{"a":[[{"b":[1,2,{"c":null}]}]],"d":1e999}})", doc(std::nullopt, std::nullopt)},
        {R"({"Factory Info":null,"Classes":[]})", doc(std::nullopt, std::nullopt)},
        {R"({"Factory Info":{}})", doc(std::nullopt, std::nullopt, FactoryInfoDoc{})},
        {R"({"Version":null,"Vendor":"  V  "})", doc(std::nullopt, "  V  ")},
        {R"({"Vendor":"A\u00e9\n"})", doc(std::nullopt, "A\xC3\xA9\n")},
        // Array forms, strict reading only.
        {R"(["1.0", "Acme"])", doc("1.0", "Acme")},
        {R"(["1.0", "Acme", ["F"], [["Audio Module Class", "V"]]])",
         doc("1.0", "Acme", FactoryInfoDoc{"F"}, {ClassInfoDoc{"Audio Module Class", "V", std::nullopt}})},
        {R"({"Classes":[["c", "v", "x"]]})", doc(std::nullopt, std::nullopt, std::nullopt, {ClassInfoDoc{"c", "v", "x"}})},
        // The JSON5 fallback.
        {"\xEF\xBB\xBF{\"Vendor\":\"Bom\"}", doc(std::nullopt, "Bom")},
        {"{\n  // made by hand\n  Vendor: 'Hand', /* v */ Version: \"2\",\n  Classes: [{Category: 'x',},],\n}",
         doc("2", "Hand", std::nullopt, {ClassInfoDoc{"x", std::nullopt, std::nullopt}})},
        {"{'Factory Info': {Vendor: 'F'}, Extra: [Infinity, NaN, 0x10, {a: [1,],},]} // end",
         doc(std::nullopt, std::nullopt, FactoryInfoDoc{"F"})},
    };
    for (const Case& c : cases) {
        auto got = moduleinfo_from_text(c.text);
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(*got, c.expected) << c.text;
    }
}

TEST(ModuleInfo, GivesNoValues) {
    for (const std::string& text : std::vector<std::string>{
             "", "   \n", "\"text\"", "5", "null", "true",
             R"({"Version":1})", R"({"Vendor":true})", R"({"Version":["1"]})", R"({"Version":{}})",
             R"({"Classes":null})", R"({"Classes":{}})", R"({"Classes":["text"]})", R"({"Classes":[null]})",
             R"({"Classes":[{"Category":5}]})", R"({"Factory Info":"F"})", R"({"Factory Info":{"Vendor":1}})",
             R"({"Version":"1","Version":"2"})", R"({"Classes":[],"Classes":[]})",
             R"({"Classes":[{"Vendor":"a","Vendor":"b"}]})", R"({"Factory Info":{"Vendor":"a","Vendor":"a"}})",
             R"(["1", "2", null, [], 5])", R"({"Classes":[["a","b","c","d"]]})", R"({"Factory Info":["a","b"]})",
             // Array forms are not taken from the JSON5 reading.
             "[\"1.0\", \"Acme\" /* c */]", "{Classes: [['a']]}",
             R"({"Vendor":"a"} x)", "{Vendor:'a'} /* open", R"({"Vendor":"a"})" "\n}",
             // Not UTF-8, or UTF-16.
             "{\"Vendor\":\"\xFF\"}", "{\"Vendor\":\"a\"} // \xC0", std::string("\xFF\xFE{\0}\0", 6),
         }) {
        EXPECT_FALSE(moduleinfo_from_text(text)) << text;
    }
}

// Values under unknown keys are skipped however deeply they nest, and nothing
// nested deeper than the model holds hides the values beside it.
TEST(ModuleInfo, DeepNestingUnderUnknownKeysIsSkipped) {
    auto nest = [](std::size_t levels, const std::string& open, const std::string& inner, const std::string& close) {
        std::string s;
        for (std::size_t i = 0; i < levels; ++i) s += open;
        s += inner;
        for (std::size_t i = 0; i < levels; ++i) s += close;
        return s;
    };
    const std::string skip = nest(20'000, "[", "", "]");
    auto got = moduleinfo_from_text("{\"Skip\":" + skip + ",\"Vendor\":\"Nest Co\",\"Version\":\"1\"}");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, doc("1", "Nest Co"));

    const std::string mixed = nest(10'000, "{\"k\":[1,\"s\",null,", "{}", "]}");
    got = moduleinfo_from_text("{\"Vendor\":\"a\",\"Classes\":[{\"Category\":\"c\",\"Deep\":" + mixed +
                               "}],\"x\":" + nest(200'000, "[", "true", "]") + "}");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, doc(std::nullopt, "a", std::nullopt, {ClassInfoDoc{"c", std::nullopt, std::nullopt}}));

    // What is deep is still read as JSON: a fault anywhere in it fails the
    // strict reading, and the JSON5 reading, which has a depth limit, gives
    // nothing either.
    for (const std::string& inner : {std::string("1e999"), std::string("\"a\u0001\""), std::string("[1,]"),
                                     std::string("{\"k\" 1}"), std::string("tru")}) {
        EXPECT_FALSE(moduleinfo_from_text("{\"Vendor\":\"a\",\"x\":" + nest(20'000, "[", inner, "]") + "}"))
            << inner;
    }
    EXPECT_FALSE(moduleinfo_from_text("{\"Vendor\":\"a\",\"x\":" + std::string(1'000'000, '[')));
    const std::string open = "{x:" + std::string(1'000'000, '{');
    EXPECT_FALSE(moduleinfo_from_text(open));
    // A value of the model that is no text stays a fault however it nests.
    EXPECT_FALSE(moduleinfo_from_text("{\"Vendor\":" + nest(20'000, "[", "", "]") + "}"));
    EXPECT_FALSE(moduleinfo_from_text("{\"Classes\":[{\"Vendor\":" + nest(5, "{\"a\":", "1", "}") + "}]}"));
    // Moderate nesting under an unknown key is fine in both readings.
    const std::string some = std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(moduleinfo_from_text("{\"Vendor\":\"a\",\"x\":" + some + "}"));
    EXPECT_TRUE(moduleinfo_from_text("{Vendor:'a',x:" + some + ",}"));
}

TEST(ModuleInfo, ReadsFilesUpToTheCap) {
    qtest::TempDir tmp;
    qtest::write_text(tmp / "m.json", R"({"Vendor":"A"})");
    auto got = read_moduleinfo(tmp / "m.json");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->vendor, "A");
    EXPECT_FALSE(read_moduleinfo(tmp / "missing.json"));
    EXPECT_FALSE(read_moduleinfo(tmp.path));  // a folder
    std::string big = R"({"Vendor":"A","pad":")" + std::string(kModuleInfoMaxBytes, 'x') + "\"}";
    qtest::write_text(tmp / "big.json", big);
    EXPECT_FALSE(read_moduleinfo(tmp / "big.json"));
}

}  // namespace
