// The shelf records and the cache file: exact file text, lenient loading,
// the array forms, and the two cache commands through the driver.

#include <gtest/gtest.h>

#include "json/json.h"
#include "shelf/shelf_records.h"
#include "support/invoke.h"

namespace {

using namespace quillet;
using shelf::ShelfCache;
using shelf::Vst3Entry;
namespace fs = std::filesystem;

// Builds one cache whose fields all need care when written: a quote inside a name, backslashes in
// Windows paths, a non-ASCII vendor, and a second entry with empty vendor and version.
ShelfCache sample() {
    ShelfCache c;
    c.scanned_at_rfc3339 = "2025-03-01T10:20:30.500+00:00";
    c.scan_paths = {"C:\\VST3", "/usr/lib/vst3"};
    c.plugins = {Vst3Entry{"Sy\"nth", "C:\\VST3\\A.vst3", true, "Acmé", "1.0"},
                 Vst3Entry{"Tiny", "/x/Tiny.vst3", false, "", ""}};
    return c;
}

TEST(ShelfCache, FileTextIsExact) {
    // The file form is pretty-printed with two-space indents, one array item per line, fields in
    // declaration order and a trailing newline; quotes and backslashes are escaped, while the
    // non-ASCII vendor stays raw UTF-8.
    EXPECT_EQ(shelf::shelf_cache_file_text(sample()),
              "{\n"
              "  \"scanned_at_rfc3339\": \"2025-03-01T10:20:30.500+00:00\",\n"
              "  \"scan_paths\": [\n"
              "    \"C:\\\\VST3\",\n"
              "    \"/usr/lib/vst3\"\n"
              "  ],\n"
              "  \"plugins\": [\n"
              "    {\n"
              "      \"name\": \"Sy\\\"nth\",\n"
              "      \"path\": \"C:\\\\VST3\\\\A.vst3\",\n"
              "      \"is_bundle\": true,\n"
              "      \"vendor\": \"Acmé\",\n"
              "      \"version\": \"1.0\"\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"Tiny\",\n"
              "      \"path\": \"/x/Tiny.vst3\",\n"
              "      \"is_bundle\": false,\n"
              "      \"vendor\": \"\",\n"
              "      \"version\": \"\"\n"
              "    }\n"
              "  ]\n"
              "}\n");
    // An empty cache writes its empty arrays as [] on one line rather than opening them across
    // lines.
    EXPECT_EQ(shelf::shelf_cache_file_text(ShelfCache{}),
              "{\n  \"scanned_at_rfc3339\": \"\",\n  \"scan_paths\": [],\n  \"plugins\": []\n}\n");
}

TEST(ShelfCache, CompactForms) {
    // The compact form has no whitespace at all but keeps the same field order as the file text.
    EXPECT_EQ(shelf::serialize_shelf_cache(sample()),
              R"({"scanned_at_rfc3339":"2025-03-01T10:20:30.500+00:00","scan_paths":["C:\\VST3","/usr/lib/vst3"],)"
              R"("plugins":[{"name":"Sy\"nth","path":"C:\\VST3\\A.vst3","is_bundle":true,"vendor":"Acmé","version":"1.0"},)"
              R"({"name":"Tiny","path":"/x/Tiny.vst3","is_bundle":false,"vendor":"","version":""}]})");
    EXPECT_EQ(shelf::serialize_vst3_entries({}), "[]");
    EXPECT_EQ(shelf::serialize_vst3_entries({Vst3Entry{"a\x01", "p\t", false, "", ""}}),
              R"([{"name":"a\u0001","path":"p\t","is_bundle":false,"vendor":"","version":""}])");
}

TEST(ShelfCache, SaveThenLoadRoundTrips) {
    qtest::TempDir tmp;
    // The nested data folder does not exist yet, so saving must create its parents.
    const fs::path data = tmp / "deep/Quillet";
    ASSERT_TRUE(shelf::save_shelf_cache(data, sample()));
    // The saved file equals the pretty file text, not the compact form.
    EXPECT_EQ(qtest::read_text(data / "shelf_cache.json"), shelf::shelf_cache_file_text(sample()));
    auto loaded = shelf::load_shelf_cache(data);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, sample());
    // No temporary file is left next to it.
    int files = 0;
    // Counting regular files shows that the write left nothing else behind, such as a temporary
    // file.
    for (const auto& e : fs::directory_iterator(data)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1);
}

// Each case writes raw text as the cache file and checks only whether it loads: surrounding
// whitespace is accepted and unknown keys are ignored, but a byte order mark, trailing text, a
// missing or mistyped field, a duplicate key, a wrong array length, truncated input, invalid UTF-8
// or null all reject the file.
TEST(ShelfCache, LenientLoading) {
    // Only the three required fields, so vendor and version are shown to be optional.
    const std::string entry = R"({"name":"A","path":"/a","is_bundle":true})";
    struct Case {
        std::string text;
        bool loads;
    } cases[] = {
        {"", false},
        {"  \n\t ", false},
        {"\xEF\xBB\xBF{\"scanned_at_rfc3339\":\"\",\"scan_paths\":[],\"plugins\":[]}", false},
        {"{\"scanned_at_rfc3339\":\"\",\"scan_paths\":[],\"plugins\":[]}\n   \n\n  ", true},
        {" \r\n{\"scanned_at_rfc3339\":\"x\",\"scan_paths\":[],\"plugins\":[]}", true},
        {"{\"scanned_at_rfc3339\":\"\",\"scan_paths\":[],\"plugins\":[]} x", false},
        {"{\"scanned_at_rfc3339\":\"\",\"scan_paths\":[],\"plugins\":[], \"extra\": {\"a\": [1, null]}}", true},
        {"{\"scanned_at_rfc3339\":\"\",\"scan_paths\":[],\"plugins\":[" + entry + "]}", true},
        {"{\"scanned_at_rfc3339\":\"\",\"scan_paths\":[],\"plugins\":[{\"path\":\"/a\",\"is_bundle\":true}]}", false},
        {"{\"scanned_at_rfc3339\":\"\",\"scan_paths\":[],\"plugins\":[{\"name\":\"A\",\"path\":\"/a\",\"is_bundle\":1}]}",
         false},
        {"{\"scanned_at_rfc3339\":\"\",\"scan_paths\":[],\"plugins\":[{\"name\":\"A\",\"path\":\"/a\",\"is_bundle\":"
         "\"true\"}]}",
         false},
        {"{\"scanned_at_rfc3339\":\"\",\"scan_paths\":[5],\"plugins\":[]}", false},
        {"{\"scanned_at_rfc3339\":\"\",\"scan_paths\":[]}", false},
        {"{\"scanned_at_rfc3339\":\"\",\"scanned_at_rfc3339\":\"\",\"scan_paths\":[],\"plugins\":[]}", false},
        {"[\"t\", [\"/a\"], [[\"A\", \"/a\", true]]]", true},
        {"[\"t\", [\"/a\"], [], 4]", false},
        {"[\"t\", [\"/a\"]]", false},
        {"{\"scanned_at_rfc3339\":\"\",\"scan_paths\":[],\"plugins\":[", false},
        {"{\"scanned_at_rfc3339\":\"\xFF\",\"scan_paths\":[],\"plugins\":[]}", false},
        {"null", false},
    };
    for (const Case& c : cases) {
        // A fresh folder per case keeps one case's file from being read by the next.
        qtest::TempDir tmp;
        qtest::write_text(tmp / "shelf_cache.json", c.text);
        // Streaming the text into the message names the case that failed.
        EXPECT_EQ(shelf::load_shelf_cache(tmp.path).has_value(), c.loads) << c.text;
    }
}

TEST(ShelfCache, ShortEntriesTakeEmptyVendorAndVersion) {
    // The array form is positional: time, scan paths, plugins, with each plugin an array too; an
    // entry may stop after is_bundle or after vendor, and the missing trailing strings become
    // empty.
    auto c = shelf::shelf_cache_from_json_text(R"(["t", [], [["A", "/a", true], ["B", "/b", false, "V"]]])");
    ASSERT_TRUE(c) << c.error();
    ASSERT_EQ(c->plugins.size(), 2u);
    EXPECT_EQ(c->plugins[0], (Vst3Entry{"A", "/a", true, "", ""}));
    EXPECT_EQ(c->plugins[1], (Vst3Entry{"B", "/b", false, "V", ""}));
    // In the object form keys may come in any order, and absent vendor and version default to
    // empty.
    auto o = shelf::shelf_cache_from_json_text(
        R"({"scanned_at_rfc3339":"","scan_paths":[],"plugins":[{"is_bundle":false,"path":"/p","name":"N"}]})");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->plugins[0], (Vst3Entry{"N", "/p", false, "", ""}));
}

TEST(ShelfCache, ReaderErrors) {
    // Reading an already parsed value reports the missing required field by name in backticks.
    auto missing = shelf::shelf_cache_from_json_object(*json::parse_payload(R"({"plugins":[],"scan_paths":[]})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `scanned_at_rfc3339`");
    // Four elements against three fields fails and reports the actual length.
    auto longer = shelf::shelf_cache_from_json_array(*json::parse_payload(R"(["", [], [], 1])"));
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error(), "invalid length 4, expected fewer elements in array");
    // Too few elements names the struct and its field count, three here.
    auto shorter = shelf::shelf_cache_from_json_array(*json::parse_payload(R"(["", []])"));
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error(), "invalid length 2, expected struct ShelfCache with 3 elements");
    auto dup = shelf::shelf_cache_from_json_text(R"({"scanned_at_rfc3339":"","scan_paths":[],"scan_paths":[],"plugins":[]})");
    ASSERT_FALSE(dup);
    // rfind at position 0 tests only that the message starts with this text, leaving any detail
    // after it free.
    EXPECT_EQ(dup.error().rfind("duplicate field `scan_paths`", 0), 0u) << dup.error();
}

// Through the driver with this folder as home: a load with no cache file replies ok null and must
// not create the Quillet data folder.
TEST(ShelfCacheCommands, LoadWithoutFileRepliesNullAndCreatesNothing) {
    qtest::TempDir home;
    auto r = qtest::invoke(home.path, "load_shelf_cache_cmd", "{}");
    EXPECT_EQ(qtest::last_line(r.out), "ok null");
    EXPECT_FALSE(fs::exists(home / "Quillet"));
}

TEST(ShelfCacheCommands, SaveThenLoad) {
    qtest::TempDir home;
    // The unknown key "junk" is accepted by the save but dropped, and the missing vendor and
    // version come back as empty strings in the load reply.
    const std::string cache =
        R"({"scanned_at_rfc3339":"","scan_paths":["/a"],"plugins":[{"name":"Ä\"b","path":"/a/x.vst3","is_bundle":false}],"junk":1})";
    EXPECT_EQ(qtest::last_line(qtest::invoke(home.path, "save_shelf_cache_cmd", "{\"cache\":" + cache + "}").out),
              "ok null");
    EXPECT_EQ(qtest::last_line(qtest::invoke(home.path, "load_shelf_cache_cmd", "{}").out),
              R"(ok {"scanned_at_rfc3339":"","scan_paths":["/a"],"plugins":[{"name":"Ä\"b","path":"/a/x.vst3","is_bundle":false,"vendor":"","version":""}]})");
    // The dropped key never reaches the written file.
    EXPECT_EQ(qtest::read_text(home / "Quillet/shelf_cache.json").find("junk"), std::string::npos);
}

// Each bad argument gives an err reply naming the argument, the command and the reader's message:
// null for the struct, a missing key, and a plugin array with two of five elements.
TEST(ShelfCacheCommands, ArgumentErrors) {
    qtest::TempDir home;
    struct Case {
        std::string args;
        std::string reply;
    } cases[] = {
        {R"({"cache":null})",
         "err \"invalid args `cache` for command `save_shelf_cache_cmd`: invalid type: null, expected struct "
         "ShelfCache\""},
        {R"({})",
         "err \"invalid args `cache` for command `save_shelf_cache_cmd`: command save_shelf_cache_cmd missing "
         "required key cache\""},
        {R"({"cache":["", [], [["a", "/a"]]]})",
         "err \"invalid args `cache` for command `save_shelf_cache_cmd`: invalid length 2, expected struct Vst3Entry "
         "with 5 elements\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qtest::last_line(qtest::invoke(home.path, "save_shelf_cache_cmd", c.args).out), c.reply) << c.args;
    }
    // None of the failed saves creates the data folder.
    EXPECT_FALSE(fs::exists(home / "Quillet"));
}

TEST(ShelfCacheCommands, SaveFailsWhenTheDataFolderIsAFile) {
    qtest::TempDir home;
    // A plain file where the data folder belongs makes creating the folder fail.
    qtest::write_text(home / "Quillet", "not a folder");
    const auto line = qtest::last_line(qtest::invoke(home.path, "save_shelf_cache_cmd",
                                                     R"({"cache":["", [], []]})").out);
    // Only the start of the error is fixed; the rest carries the reason the system gives.
    EXPECT_EQ(line.rfind("err \"Could not create Quillet folder: ", 0), 0u) << line;
}

}  // namespace
