// The rename configuration: the built-in text, the written file, the strict
// readers, the lenient file reader, the writer and the resolution order.

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "app/settings.h"
#include "rename/rename_config.h"
#include "support/invoke.h"

namespace rn = quillet::rename;
using qtest::TempDir;
using qtest::read_text;
using qtest::write_text;

namespace {

// Hashes with OpenSSL SHA-256 and writes lowercase hex, high nibble first, so the 32-byte digest
// gives 64 characters. For example, byte 0xa3 gives "a3".
std::string sha256_hex(std::string_view data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : md) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Counts non-overlapping matches, because each search resumes just past the previous hit. For
// example, "\r\n\r\n" contains "\r\n" twice.
std::size_t count(std::string_view s, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t pos = s.find(what); pos != std::string_view::npos; pos = s.find(what, pos + what.size())) ++n;
    return n;
}

// Points the data folder at a temporary folder for the test's lifetime.
struct DataHome {
    // The temporary folder that XDG_CONFIG_HOME points to while the object lives.
    TempDir dir;
    std::string old;
    // Records whether the variable existed, so the destructor can restore an absent variable as
    // absent rather than as an empty value.
    bool had_old = false;
    DataHome() {
        if (const char* o = std::getenv("XDG_CONFIG_HOME")) {
            old = o;
            had_old = true;
        }
        // The last argument 1 overwrites any existing value.
        setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);
    }
    ~DataHome() {
        if (had_old) setenv("XDG_CONFIG_HOME", old.c_str(), 1);
        else unsetenv("XDG_CONFIG_HOME");
    }
    // The expected default config location under the redirected folder.
    qtest::fs::path config_file() const { return dir.path / "Quillet" / "rename_samples_config.json"; }
};

// Pins the built-in text byte for byte through its size, line endings, hash and key order, so any
// edit to the constant, even to whitespace, fails here first.
TEST(RenameConfig, BuiltInTextIsExact) {
    std::string_view t = rn::DEFAULT_RENAME_CONFIG_TEXT;
    EXPECT_EQ(t.size(), 1173u);
    // Equal counts of "\r\n" and "\n" (74 each) mean every line feed is preceded by a carriage
    // return.
    EXPECT_EQ(count(t, "\r\n"), 74u);
    EXPECT_EQ(count(t, "\n"), 74u);  // no bare line feed
    EXPECT_EQ(sha256_hex(t), "64b2a3d373c50d7a271fb3cb340a02cb55ce4318451fa2ced3d77643a9d02c5e");
    EXPECT_TRUE(t.starts_with("{\r\n  \"auto_rename_on_import\": true,\r\n  \"debug_auto_rename\": false,\r\n  "
                              "\"preserve_musical_metadata\": false,\r\n  \"category_keywords\": [\r\n    \"Sub Bass\",\r\n"));
    // The three lists appear in the order category, scale, keep.
    EXPECT_LT(t.find("\"category_keywords\""), t.find("\"scale_qualifiers\""));
    EXPECT_LT(t.find("\"scale_qualifiers\""), t.find("\"keep_descriptor_prefixes\""));
    EXPECT_TRUE(t.ends_with("    \"Synth\"\r\n  ]\r\n}\r\n"));
}

// The default lists hold 32, 24 and 7 entries, and the built-in record uses them unchanged.
TEST(RenameConfig, DefaultListsAndRecord) {
    auto cat = rn::default_category_keywords();
    auto scale = rn::default_scale_qualifiers();
    auto keep = rn::default_keep_descriptor_prefixes();
    ASSERT_EQ(cat.size(), 32u);
    ASSERT_EQ(scale.size(), 24u);
    ASSERT_EQ(keep.size(), 7u);
    EXPECT_EQ(cat.front(), "Sub Bass");
    EXPECT_EQ(cat.back(), "909");
    EXPECT_EQ(scale.front(), "Harmonic Minor");
    EXPECT_EQ(scale.back(), "Chromatic");
    EXPECT_EQ(keep, (std::vector<std::string>{"Strings", "Brass", "Guitar", "Piano", "Woodwind", "Woodwinds", "Synth"}));

    rn::RenameConfig c = rn::built_in_rename_config();
    EXPECT_TRUE(c.auto_rename_on_import);
    EXPECT_FALSE(c.debug_auto_rename);
    EXPECT_FALSE(c.preserve_musical_metadata);
    EXPECT_EQ(c.category_keywords, cat);
    EXPECT_EQ(c.scale_qualifiers, scale);
    // A default-constructed record equals the built-in one, which lets later tests use
    // RenameConfig{} as the baseline.
    EXPECT_EQ(c, rn::RenameConfig{});
}

// The written file uses LF only and puts preserve_musical_metadata last. It keeps the built-in
// text's 74 line feeds, and 1173 - 1099 = 74 is exactly the number of carriage returns dropped.
TEST(RenameConfig, WrittenFileOfTheDefaultRecord) {
    std::string text = rn::rename_config_file_text(rn::built_in_rename_config());
    EXPECT_EQ(text.size(), 1099u);
    EXPECT_EQ(count(text, "\n"), 74u);
    EXPECT_EQ(count(text, "\r"), 0u);
    EXPECT_EQ(sha256_hex(text), "821c0ba43357c8cc59b893f9679fbb984cf5a241407d193f294bc29546cf90ba");
    EXPECT_TRUE(std::string_view(text).starts_with(
        "{\n  \"auto_rename_on_import\": true,\n  \"debug_auto_rename\": false,\n  \"category_keywords\": [\n"));
    // In the written file preserve_musical_metadata comes after the lists, while the built-in text
    // has it third.
    const std::string tail = "\"Synth\"\n  ],\n  \"preserve_musical_metadata\": false\n}\n";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

    // An empty list is written as "[]" on its key's own line instead of being opened over two
    // lines.
    rn::RenameConfig empty;
    empty.category_keywords.clear();
    EXPECT_NE(rn::rename_config_file_text(empty).find("\"category_keywords\": [],\n"), std::string::npos);
}

// The compact form has no spaces and uses the written file's key order. It escapes the quote,
// keeps duplicates and empty strings, and writes an empty list as [].
TEST(RenameConfig, CompactForm) {
    rn::RenameConfig c;
    c.category_keywords = {"a\"b"};
    c.scale_qualifiers = {};
    c.keep_descriptor_prefixes = {"x", "x", ""};
    c.debug_auto_rename = true;
    EXPECT_EQ(rn::serialize_rename_config(c),
              "{\"auto_rename_on_import\":true,\"debug_auto_rename\":true,\"category_keywords\":[\"a\\\"b\"],"
              "\"scale_qualifiers\":[],\"keep_descriptor_prefixes\":[\"x\",\"x\",\"\"],"
              "\"preserve_musical_metadata\":false}");
}

// The strict text reader accepts either an object keyed by field name or a positional array.
TEST(RenameConfig, StrictTextReader) {
    // Missing array elements keep their defaults, so an empty array gives exactly the default
    // record.
    auto empty = rn::rename_config_from_json_text("[]");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, rn::RenameConfig{});

    // By position, the first element is auto_rename_on_import and the second is debug_auto_rename.
    // Two elements set only those, and the lists stay at their defaults (24 scale qualifiers).
    auto two = rn::rename_config_from_json_text("[true, true]");
    ASSERT_TRUE(two.ok());
    EXPECT_TRUE(two->debug_auto_rename);
    EXPECT_EQ(two->scale_qualifiers.size(), 24u);

    // Unknown keys are ignored whatever shape their value has, even nested objects holding null.
    auto other = rn::rename_config_from_json_text("{\"x\": {\"y\": [1, null]}, \"preserve_musical_metadata\": true}");
    ASSERT_TRUE(other.ok());
    EXPECT_TRUE(other->preserve_musical_metadata);

    struct Bad {
        const char* text;
        const char* starts;
    };
    // Each bad text is paired with the prefix its error must start with. A seven-element array is
    // reported here as trailing characters, while the value reader below gives a length message
    // for the same shape.
    const Bad bad[] = {
        {"{\"debug_auto_rename\": true, \"debug_auto_rename\": false}", "duplicate field `debug_auto_rename`"},
        {"{\"auto_rename_on_import\": null}", "invalid type: null, expected a boolean"},
        {"{\"category_keywords\": \"Kick\"}", "invalid type: string \"Kick\", expected a sequence"},
        {"{\"category_keywords\": [\"Kick\", 5]}", "invalid type: integer `5`, expected a string"},
        {"[true, false, [], [], [], false, 1]", "trailing characters"},
        {"5", "invalid type: integer `5`, expected struct RenameConfig"},
        {"{} x", "trailing characters"},
    };
    for (const auto& b : bad) {
        auto r = rn::rename_config_from_json_text(b.text);
        ASSERT_FALSE(r.ok()) << b.text;
        // rfind(prefix, 0) == 0 is a starts-with check.
        EXPECT_EQ(r.error().rfind(b.starts, 0), 0u) << b.text << " -> " << r.error();
        // Every strict text error carries a position.
        EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
}

// The value readers work on an already parsed value. Their array length error is exact and has no
// position.
TEST(RenameConfig, StrictValueReaders) {
    auto arr = quillet::json::parse_payload("[false, true, [\"A\"], [], [\"K\"], true, 7]");
    ASSERT_TRUE(arr.ok());
    auto r = rn::rename_config_from_json_array(*arr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid length 7, expected fewer elements in array");

    // The object reader keeps duplicate and empty list entries and ignores "other". Fields it is
    // not given keep their defaults, so keep_descriptor_prefixes still has 7 entries.
    auto obj = quillet::json::parse_payload("{\"category_keywords\": [\"A\", \"A\", \"\"], \"other\": null}");
    ASSERT_TRUE(obj.ok());
    auto o = rn::rename_config_from_json_object(*obj);
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->category_keywords, (std::vector<std::string>{"A", "A", ""}));
    EXPECT_EQ(o->keep_descriptor_prefixes.size(), 7u);
}

// Each case pairs a file text with a function that edits a default record into the expected
// result.
struct LenientCase {
    const char* file;
    // What differs from the built-in default.
    void (*expect)(rn::RenameConfig&);
};

// The lenient reader accepts any well-formed JSON. Non-object roots give the default, and key
// names are matched case-sensitively. A key is taken only if its value has the right type, and a
// list with any wrongly typed element is dropped whole. Unlike the strict reader, duplicate keys
// are allowed and the last one wins: true then false gives the default false, and the reverse
// order gives true.
TEST(RenameConfig, LenientReaderTakesOnlyWellTypedKeys) {
    const LenientCase cases[] = {
        {"{}", [](rn::RenameConfig&) {}},
        {"[]", [](rn::RenameConfig&) {}},
        {"null", [](rn::RenameConfig&) {}},
        {"\"text\"", [](rn::RenameConfig&) {}},
        {"42", [](rn::RenameConfig&) {}},
        {"{\"category_keywords\": []}", [](rn::RenameConfig& c) { c.category_keywords.clear(); }},
        {"{\"category_keywords\": [\"Kick\", 1]}", [](rn::RenameConfig&) {}},
        {"{\"scale_qualifiers\": \"Minor\"}", [](rn::RenameConfig&) {}},
        {"{\"auto_rename_on_import\": \"false\"}", [](rn::RenameConfig&) {}},
        {"{\"preserve_musical_metadata\": null}", [](rn::RenameConfig&) {}},
        {"{\"Auto_Rename_On_Import\": false}", [](rn::RenameConfig&) {}},
        {"{\"debug_auto_rename\": true, \"debug_auto_rename\": false}", [](rn::RenameConfig&) {}},
        {"{\"debug_auto_rename\": false, \"debug_auto_rename\": true}",
         [](rn::RenameConfig& c) { c.debug_auto_rename = true; }},
        {"{\"keep_descriptor_prefixes\": [\"Piano\", \"Piano\", \"\", \" x \"], \"preserve_musical_metadata\": true}",
         [](rn::RenameConfig& c) {
             c.keep_descriptor_prefixes = {"Piano", "Piano", "", " x "};
             c.preserve_musical_metadata = true;
         }},
        {" \r\n\t{\"auto_rename_on_import\": false} \n", [](rn::RenameConfig& c) { c.auto_rename_on_import = false; }},
    };
    // One folder serves all cases; the same file is overwritten each time.
    TempDir dir;
    for (const auto& c : cases) {
        auto p = dir / "c.json";
        write_text(p, c.file);
        auto r = rn::read_rename_config_file(p);
        ASSERT_TRUE(r.ok()) << c.file << ": " << r.error();
        rn::RenameConfig want;
        c.expect(want);
        EXPECT_EQ(*r, want) << c.file;
    }
}

// An empty file, a leading byte-order mark, a trailing comma, two top-level values and a bad
// literal all fail as JSON with a position.
TEST(RenameConfig, LenientReaderErrors) {
    TempDir dir;
    const char* invalid[] = {"", "\xEF\xBB\xBF{}", "{\"a\": 1,}", "{} {}", "{\"a\": tru}"};
    for (const char* text : invalid) {
        auto p = dir / "bad.json";
        write_text(p, text);
        auto r = rn::read_rename_config_file(p);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().rfind("Invalid config JSON: ", 0), 0u) << r.error();
        EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
    auto deep = dir / "deep.json";
    // 200 levels of nesting are refused even though the brackets balance, so the parser has a
    // depth limit below 200.
    write_text(deep, std::string(200, '[') + std::string(200, ']'));
    auto d = rn::read_rename_config_file(deep);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().rfind("Invalid config JSON: ", 0), 0u);

    // OS failures read "Could not read config <path>: <message> (os error N)".
    auto missing = dir / "missing.json";
    auto m = rn::read_rename_config_file(missing);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), "Could not read config " + missing.string() + ": No such file or directory (os error 2)");

    auto folder = rn::read_rename_config_file(dir.path);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "Could not read config " + dir.path.string() + ": Is a directory (os error 21)");

    // A NUL byte names no file; the part before it is not read instead.
    write_text(dir / "cut.json", "{\"debug_auto_rename\": true}");
    // The message repeats the whole string, including the NUL and the suffix after it.
    std::string cut = (dir / "cut.json").string() + std::string(1, '\0') + ".txt";
    auto n = rn::read_rename_config_file(cut);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), "Could not read config " + cut + ": Invalid argument (os error 22)");

    auto latin1 = dir / "latin1.json";
    // A name byte that is not valid UTF-8 makes the file fail at the read stage, under "Could not
    // read config", rather than as JSON.
    write_text(latin1, "{\"category_keywords\": [\"Caf\xE9\"]}");
    auto l = rn::read_rename_config_file(latin1);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().rfind("Could not read config " + latin1.string() + ": ", 0), 0u) << l.error();
}

// Writing creates the missing folders a/b/c. It escapes quotes, backslashes and tabs, leaves
// multi-byte characters as raw bytes, and keeps duplicates and empty entries so the file reads
// back equal.
TEST(RenameConfig, WriteCreatesFoldersAndReadsBack) {
    TempDir dir;
    rn::RenameConfig c;
    c.category_keywords = {"Kick", "Kick", "", "Say \"hi\"", "back\\slash", "\xC3\x89" "clat", "tab\there"};
    c.scale_qualifiers.clear();
    c.preserve_musical_metadata = true;
    auto p = dir / "a/b/c/rename.json";
    ASSERT_TRUE(rn::write_rename_config_file(c, p).ok());
    std::string text = read_text(p);
    EXPECT_NE(text.find("\"Say \\\"hi\\\"\""), std::string::npos);
    EXPECT_NE(text.find("\"back\\\\slash\""), std::string::npos);
    EXPECT_NE(text.find("\"\xC3\x89" "clat\""), std::string::npos);
    EXPECT_NE(text.find("\"tab\\there\""), std::string::npos);
    EXPECT_NE(text.find("\"scale_qualifiers\": [],"), std::string::npos);
    auto back = rn::read_rename_config_file(p);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c);

    // Rewriting replaces the file whole and leaves no temporary file beside it.
    ASSERT_TRUE(rn::write_rename_config_file(rn::RenameConfig{}, p).ok());
    EXPECT_EQ(read_text(p), rn::rename_config_file_text(rn::RenameConfig{}));
    std::size_t entries = 0;
    // Counts the entries in the folder; only the config file may remain.
    for ([[maybe_unused]] const auto& e : qtest::fs::directory_iterator(p.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

// Writing through a symbolic link keeps the link and replaces the target's contents. No temporary
// file is left beside the target.
TEST(RenameConfig, WriteGoesThroughALink) {
    TempDir dir;
    write_text(dir / "real/config.json", "{}");
    // The relative link target is resolved against the link's own folder.
    qtest::fs::create_symlink("real/config.json", dir / "link.json");
    rn::RenameConfig c;
    c.debug_auto_rename = true;
    ASSERT_TRUE(rn::write_rename_config_file(c, dir / "link.json").ok());
    EXPECT_TRUE(qtest::fs::is_symlink(dir / "link.json"));
    EXPECT_EQ(read_text(dir / "real/config.json"), rn::rename_config_file_text(c));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : qtest::fs::directory_iterator(dir / "real")) ++entries;
    EXPECT_EQ(entries, 1u);
}

// A path whose parent is a regular file fails while making folders, with its own prefix.
TEST(RenameConfig, WriteErrors) {
    TempDir dir;
    write_text(dir / "file", "x");
    auto under_file = rn::write_rename_config_file(rn::RenameConfig{}, dir / "file/sub/c.json");
    ASSERT_FALSE(under_file.ok());
    EXPECT_EQ(under_file.error().rfind("Could not create config folder: ", 0), 0u) << under_file.error();

    // A NUL in the path fails the write, and nothing is created at the part before the NUL.
    std::string cut = (dir / "cut.json").string() + std::string(1, '\0') + "/x.json";
    auto nul = rn::write_rename_config_file(rn::RenameConfig{}, cut);
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error(), "Could not write config: Invalid argument (os error 22)");
    EXPECT_FALSE(qtest::fs::exists(dir / "cut.json"));

    // A directory at the target path fails with "Is a directory".
    qtest::fs::create_directories(dir / "folder.json");
    auto onto_folder = rn::write_rename_config_file(rn::RenameConfig{}, dir / "folder.json");
    ASSERT_FALSE(onto_folder.ok());
    EXPECT_EQ(onto_folder.error(), "Could not write config: Is a directory (os error 21)");
}

// Resolution order: a non-blank given path comes first, then the default file if it is a regular
// file, then the built-in record.
TEST(RenameConfig, ResolveOrder) {
    DataHome home;
    // The default path follows XDG_CONFIG_HOME, which DataHome has redirected.
    EXPECT_EQ(rn::default_rename_config_path(quillet::app::data_folder()), home.config_file());

    // Nothing on disk: the built-in default.
    auto none = rn::resolve_rename_config(std::nullopt, home.config_file());
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, rn::RenameConfig{});

    // A folder at the default path does not count as a file.
    qtest::fs::create_directories(home.config_file());
    // A blank path counts as none, and a folder at the default path is passed over, so the
    // built-in record results.
    auto with_folder = rn::resolve_rename_config(std::string("  "), home.config_file());
    ASSERT_TRUE(with_folder.ok());
    EXPECT_EQ(*with_folder, rn::RenameConfig{});
    // Ensuring the default file tries to write it, so the folder in the way surfaces as a write
    // error.
    auto ensure = rn::ensure_default_rename_config(home.config_file());
    ASSERT_FALSE(ensure.ok());
    EXPECT_EQ(ensure.error(), "Could not write config: Is a directory (os error 21)");
    // Removes the empty folder so the default file can be written next.
    qtest::fs::remove(home.config_file());

    // The default file when it exists; a blank configPath is no path.
    write_text(home.config_file(), "{\"preserve_musical_metadata\": true}");
    auto def = rn::resolve_rename_config(std::string(" \t"), home.config_file());
    ASSERT_TRUE(def.ok());
    EXPECT_TRUE(def->preserve_musical_metadata);
    auto def2 = rn::resolve_rename_config(std::nullopt, home.config_file());
    ASSERT_TRUE(def2.ok());
    EXPECT_TRUE(def2->preserve_musical_metadata);

    // A given path wins and its errors are final.
    TempDir other;
    write_text(other / "mine.json", "{\"debug_auto_rename\": true}");
    // The given path is trimmed of surrounding whitespace, here a leading space and a trailing
    // newline.
    auto mine = rn::resolve_rename_config(" " + (other / "mine.json").string() + "\n", home.config_file());
    ASSERT_TRUE(mine.ok());
    EXPECT_TRUE(mine->debug_auto_rename);
    // The given file replaces the default file entirely; preserve_musical_metadata is not carried
    // over from it.
    EXPECT_FALSE(mine->preserve_musical_metadata);
    // A missing given path is an error, and there is no fallback to the default file.
    auto missing = rn::resolve_rename_config((other / "nope.json").string(), home.config_file());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().rfind("Could not read config " + (other / "nope.json").string() + ": ", 0), 0u);

    // A broken default file is an error too.
    write_text(home.config_file(), "{");
    // A default file that does not parse is reported rather than replaced by the built-in record.
    auto broken = rn::resolve_rename_config(std::nullopt, home.config_file());
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().rfind("Invalid config JSON: ", 0), 0u);
}

}  // namespace
