/*
 * Tests manifest export and import. export_librarian_manifest writes an index as pretty-printed
 * JSON with a version, an export time, roots, entries and duplicate groups, and creates missing
 * folders. import_librarian_manifest reads the object or array form back, sets flags, sorts
 * entries and reports errors with line and column. The driver commands are checked through
 * qtest::invoke with padded paths.
 */
#include "librarian/manifest.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/platform.h"
#include "librarian/indexing.h"
#include "support/invoke.h"

using namespace quillet;
using namespace quillet::librarian;
using qtest::TempDir;
using qtest::write_text;

namespace {

// Fixed extension, size and time keep the expected text short; only the path, name and flags vary.
LibrarianEntry entry(std::string path, std::string name, bool dup, bool hash_dup) {
    LibrarianEntry e;
    e.path = std::move(path);
    // relative is copied from name before name is moved from on the next line. Swapping these two
    // lines would leave relative empty.
    e.relative = name;
    e.name = std::move(name);
    e.extension = "wav";
    e.size_bytes = 10;
    e.modified_ms = 1700000000123;
    e.is_duplicate = dup;
    e.is_hash_duplicate = hash_dup;
    return e;
}

// The text with its exported_at value replaced by "T".
std::string without_time(const std::string& text) {
    // The pattern expects the colon-and-space spacing of the pretty writer, so it matches only the
    // written file's exported_at, and layout checks ignore the time.
    return std::regex_replace(text, std::regex("\"exported_at\": \"[^\"]*\""), "\"exported_at\": \"T\"");
}

// Returns s as a JSON string literal with its escapes, for building command arguments.
std::string quoted(const std::string& s) { return json::to_compact(json::Value(s)); }

}  // namespace

TEST(LibrarianManifest, ExactLayout) {
    TempDir d;
    LibrarianIndex idx;
    idx.roots = {"C:\\Samples", "/x"};
    LibrarianEntry e = entry("C:\\Samples\\Kick \"é\".wav", "Kick \"é\".wav", true, false);
    e.duration_ms = 1500;
    e.audio_kind = "oneshot";
    e.bpm_estimate = 120;
    idx.entries = {e};
    idx.duplicate_groups = {{"a", "b"}, {}};
    const auto target = d / "m.json";
    ASSERT_TRUE(export_librarian_manifest(target.string(), idx).ok());
    const std::string text = qtest::read_text(target);
    // The layout uses a two-space indent and a fixed field order. Set optional fields are written,
    // quotes and backslashes are escaped, non-ASCII text is kept as is, and an empty group is
    // written as [].
    EXPECT_EQ(without_time(text), R"({
  "quillet": "0.4.0",
  "exported_at": "T",
  "roots": [
    "C:\\Samples",
    "/x"
  ],
  "entries": [
    {
      "path": "C:\\Samples\\Kick \"é\".wav",
      "relative": "Kick \"é\".wav",
      "name": "Kick \"é\".wav",
      "extension": "wav",
      "size_bytes": 10,
      "modified_ms": 1700000000123,
      "is_duplicate": true,
      "is_hash_duplicate": false,
      "duration_ms": 1500,
      "audio_kind": "oneshot",
      "bpm_estimate": 120
    }
  ],
  "duplicate_groups": [
    [
      "a",
      "b"
    ],
    []
  ]
}
)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("\"exported_at\": \"([^\"]*)\"")));
    // The time is UTC with a +00:00 offset and 0, 3, 6 or 9 fractional digits.
    EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << m[1];
}

TEST(LibrarianManifest, EmptyIndexAndNewFoldersAndTrimmedPath) {
    TempDir d;
    const auto target = d / "new/deeper/m.json";
    // Whitespace around the path is trimmed, the two missing folders are created, and an index
    // with one root and no entries writes entries and groups as [].
    ASSERT_TRUE(export_librarian_manifest("  " + target.string() + "\t\n", LibrarianIndex{{"r"}, {}, {}}).ok());
    EXPECT_EQ(without_time(qtest::read_text(target)),
              "{\n  \"quillet\": \"0.4.0\",\n  \"exported_at\": \"T\",\n  \"roots\": [\n    \"r\"\n  ],\n"
              "  \"entries\": [],\n  \"duplicate_groups\": []\n}\n");
}

TEST(LibrarianManifest, ExportErrorsLeaveOldManifest) {
    TempDir d;
    write_text(d / "file", "x");
    // A parent path that is a file makes folder creation fail with EEXIST.
    auto st = export_librarian_manifest((d / "file/m.json").string(), {});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Could not create folder: " + os_error_text(EEXIST));

    // A folder in the way of the target: nothing is written, nothing is lost.
    std::filesystem::create_directories(d / "taken.json");
    write_text(d / "taken.json/keep", "keep");
    // A folder at the target path fails the write, and the folder's contents are left untouched.
    st = export_librarian_manifest((d / "taken.json").string(), {});
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().starts_with("Could not write manifest: ")) << st.error();
    EXPECT_EQ(qtest::read_text(d / "taken.json/keep"), "keep");
}

TEST(LibrarianManifest, RoundTripOfAScanByteForByte) {
    TempDir d, lib;
    write_text(lib / "Drums/Kick.wav", "kick");
    write_text(lib / "Other/kick.wav", "kick");
    write_text(lib / "b.fxp", "preset");
    auto idx = index_librarian_folders(nullptr, {lib.path.string()}, true, true);
    ASSERT_TRUE(idx.ok());
    const auto first = d / "one.json", second = d / "two.json";
    ASSERT_TRUE(export_librarian_manifest(first.string(), *idx).ok());
    auto back = import_librarian_manifest(first.string());
    ASSERT_TRUE(back.ok()) << back.error();
    // Import gives back an index equal to the scan, and a second export matches the first except
    // for the time.
    EXPECT_EQ(*back, *idx);
    ASSERT_TRUE(export_librarian_manifest(second.string(), *back).ok());
    EXPECT_EQ(without_time(qtest::read_text(first)), without_time(qtest::read_text(second)));
    // Exporting over an existing file replaces it.
    ASSERT_TRUE(export_librarian_manifest(second.string(), {}).ok());
    EXPECT_EQ(import_librarian_manifest(second.string())->entries.size(), 0u);
}

TEST(LibrarianManifest, ImportCompletesFlagsAndSorts) {
    TempDir d;
    const std::string manifest =
        R"({"extra": {"any": [1, 2]}, "quillet": "9.9-beta", "exported_at": "whenever", "roots": [],
        "entries": [
          {"path": "/z/b.wav", "relative": "b.wav", "name": "b.wav", "extension": "wav", "size_bytes": 1,
           "modified_ms": 2, "is_duplicate": false, "is_hash_duplicate": true},
          ["/y/A.wav", "A.wav", "A.wav", "wav", 1, 2, true],
          ["/x/a.wav", "a.wav", "a.wav", "wav", 1, 2, false]
        ],
        "duplicate_groups": [["/nowhere"]]})";
    write_text(d / "m.json", manifest);
    auto idx = import_librarian_manifest((d / "m.json").string());
    ASSERT_TRUE(idx.ok()) << idx.error();
    ASSERT_EQ(idx->entries.size(), 3u);
    // Entries sort by lower name, then path, so /x/a.wav and /y/A.wav tie on "a.wav" and /x comes
    // first.
    EXPECT_EQ(idx->entries[0].path, "/x/a.wav");
    EXPECT_FALSE(idx->entries[0].is_duplicate);
    EXPECT_EQ(idx->entries[1].path, "/y/A.wav");
    EXPECT_TRUE(idx->entries[1].is_duplicate);
    EXPECT_FALSE(idx->entries[1].is_hash_duplicate);
    EXPECT_EQ(idx->entries[2].path, "/z/b.wav");
    // is_duplicate stays as given but is set whenever is_hash_duplicate is true, as for /z/b.wav.
    // duplicate_groups is kept as written, even a one-member group.
    EXPECT_TRUE(idx->entries[2].is_duplicate && idx->entries[2].is_hash_duplicate);
    EXPECT_EQ(idx->duplicate_groups, (std::vector<std::vector<std::string>>{{"/nowhere"}}));

    // The whole manifest may also be a five-element array.
    write_text(d / "array.json", R"(["0.4.0", "t", ["r"], [], []])");
    auto arr = import_librarian_manifest((d / "array.json").string());
    ASSERT_TRUE(arr.ok()) << arr.error();
    EXPECT_EQ(arr->roots, std::vector<std::string>{"r"});
}

TEST(LibrarianManifest, ImportErrors) {
    const std::string rest = R"("roots":[],"entries":[],"duplicate_groups":[])";
    struct Case {
        std::string bytes;
        std::string error;
    } cases[] = {
        {R"({"quillet":"1","roots":[],"entries":[],"duplicate_groups":[]})",
         "Invalid manifest JSON: missing field `exported_at` at line 1 column 61"},
        {"{}", "Invalid manifest JSON: missing field `quillet` at line 1 column 2"},
        {R"({"quillet":"1","quillet":"2"})", "Invalid manifest JSON: duplicate field `quillet` at line 1 column 24"},
        {"\xEF\xBB\xBF{}", "Invalid manifest JSON: expected value at line 1 column 1"},
        {R"(["0.4.0","t",[]])",
         "Invalid manifest JSON: invalid length 3, expected struct LibrarianManifest with 5 elements at line 1 column 16"},
        {R"("x")", "Invalid manifest JSON: invalid type: string \"x\", expected struct LibrarianManifest at line 1 column 3"},
        {R"({"quillet":null,"exported_at":"t",)" + rest + "}",
         "Invalid manifest JSON: invalid type: null, expected a string at line 1 column 15"},
        {R"({"quillet":"1","exported_at":"t","roots":[],"entries":[{"path":"p"}],"duplicate_groups":[]})",
         "Invalid manifest JSON: missing field `relative` at line 1 column 67"},
        {R"({"quillet":"1","exported_at":"t",)" + rest + "} x",
         "Invalid manifest JSON: trailing characters at line 1 column 81"},
        {"{\"a\":\"\xff\"}", "Could not read manifest: stream did not contain valid UTF-8"},
    };
    TempDir d;
    for (const auto& c : cases) {
        write_text(d / "m.json", c.bytes);
        auto r = import_librarian_manifest((d / "m.json").string());
        ASSERT_FALSE(r.ok()) << c.bytes;
        EXPECT_EQ(r.error(), c.error) << c.bytes;
    }
    auto missing = import_librarian_manifest((d / "none.json").string());
    ASSERT_FALSE(missing.ok());
    // A missing file reports the OS error text for ENOENT.
    EXPECT_EQ(missing.error(), "Could not read manifest: " + os_error_text(ENOENT));
}

TEST(LibrarianManifestDriver, TrimmedPathsBothWays) {
    TempDir home, d;
    const std::string path = (d / "sub/m.json").string();
    // The path is padded with spaces and the index is in array form. Export replies ok null.
    auto out = qtest::invoke(home.path, "export_librarian_manifest",
                             "{\"path\":" + quoted("  " + path + " ") +
                                 ",\"index\":[[\"r\"],[[\"/p/k.wav\",\"k.wav\",\"k.wav\",\"wav\",1,2,false]],[]]}");
    EXPECT_EQ(out.out, "ok null\n");
    auto in = qtest::invoke(home.path, "import_librarian_manifest", "{\"path\":" + quoted(" " + path + "\n") + "}");
    // The import reply is compact JSON, with unset optional fields written as null and audio_kind
    // as an empty string.
    EXPECT_EQ(in.out,
              "ok {\"roots\":[\"r\"],\"entries\":[{\"path\":\"/p/k.wav\",\"relative\":\"k.wav\",\"name\":\"k.wav\","
              "\"extension\":\"wav\",\"size_bytes\":1,\"modified_ms\":2,\"is_duplicate\":false,"
              "\"is_hash_duplicate\":false,\"duration_ms\":null,\"audio_kind\":\"\",\"bpm_estimate\":null}],"
              "\"duplicate_groups\":[]}\n");
    auto bad = qtest::invoke(home.path, "export_librarian_manifest", "{\"path\":\"x\",\"index\":\"nope\"}");
    // An index of the wrong type is rejected with the expected type named.
    EXPECT_EQ(bad.out,
              "err \"invalid args `index` for command `export_librarian_manifest`: invalid type: string "
              "\\\"nope\\\", expected struct LibrarianIndex\"\n");
}
