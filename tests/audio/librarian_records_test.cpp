/*
 * Checks how LibrarianEntry, LibrarianIndex and LibrarianProgress go to and from JSON: required
 * and optional keys, compact and pretty writing, the positional array form, and the exact error
 * texts. Two reading paths are compared. json::from_text reads text straight into a record, so it
 * sees repeated keys and reports places. entry_from_value first builds a payload value with
 * parse_payload and then maps it with from_value, whose errors carry no place. Writing emits each
 * field in declaration order, with absent optionals as null.
 */
#include "librarian/librarian_records.h"

#include <gtest/gtest.h>

namespace {

using namespace quillet;
using namespace quillet::librarian;

// Only the seven required keys; every other field must fall back to its default.
const char* kRequired =
    R"({"path":"/l/a.wav","relative":"a.wav","name":"a.wav","extension":"wav","size_bytes":10,)"
    R"("modified_ms":1700000000000,"is_duplicate":false})";

// A parse failure is passed on unchanged; mapping errors come from from_value without a place.
Result<LibrarianEntry> entry_from_value(std::string_view text) {
    auto v = json::parse_payload(text);
    if (!v) return v.failure();
    return json::from_value<LibrarianEntry>(*v);
}

TEST(LibrarianEntryRecord, RequiredKeysOnlyAndWriteBack) {
    auto e = json::from_text<LibrarianEntry>(kRequired);
    ASSERT_TRUE(e) << e.error();
    EXPECT_FALSE(e->is_hash_duplicate);
    EXPECT_EQ(e->duration_ms, std::nullopt);
    EXPECT_EQ(e->bpm_estimate, std::nullopt);
    EXPECT_EQ(e->audio_kind, "");
    // Defaults are written back too: the false flag, null for the absent optionals and an empty
    // audio_kind, after the required keys in field order.
    EXPECT_EQ(json::to_compact(*e),
              R"({"path":"/l/a.wav","relative":"a.wav","name":"a.wav","extension":"wav","size_bytes":10,)"
              R"("modified_ms":1700000000000,"is_duplicate":false,"is_hash_duplicate":false,"duration_ms":null,)"
              R"("audio_kind":"","bpm_estimate":null})");
}

TEST(LibrarianEntryRecord, FullRoundTripCompactAndPretty) {
    // Field extremes: size_bytes at the u64 maximum and bpm_estimate at the u32 maximum. Quotes in
    // the names exercise escaping in both directions.
    LibrarianEntry e{"/l/\"q\".wav", "\"q\".wav", "\"q\".wav", "wav", 18446744073709551615ull, 5, true, true,
                     2000, "loop", 4294967295u};
    auto back = json::from_text<LibrarianEntry>(json::to_compact(e));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, e);
    auto pretty = json::to_pretty(e);
    // rfind at position 0 tests for a prefix. The pretty form puts each key on its own line with a
    // two-space indent and escapes the quotes.
    EXPECT_EQ(pretty.rfind("{\n  \"path\": \"/l/\\\"q\\\".wav\",\n  \"relative\"", 0), 0u) << pretty;
    auto again = json::from_text<LibrarianEntry>(pretty);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, e);
}

TEST(LibrarianEntryRecord, ReadingErrors) {
    struct Case {
        std::string json;
        std::string error;  // from a JSON value (command argument)
    };
    const std::string all =
        R"("relative":"a","name":"a","extension":"","size_bytes":1,"modified_ms":2,"is_duplicate":true)";
    // Keys are case-sensitive, so "Path" counts as missing. audio_kind is a plain string that
    // refuses null, while the optionals accept it. The array form needs at least the 7 required
    // elements yet the message names all 11, and more than 11 are refused.
    const Case cases[] = {
        {R"({"relative":"a","extension":"","size_bytes":1,"modified_ms":2,"is_duplicate":true})",
         "missing field `path`"},
        {R"({"path":"p","relative":"a","name":"a","extension":"","size_bytes":1,"modified_ms":2})",
         "missing field `is_duplicate`"},
        {R"({"Path":"p",)" + all + "}", "missing field `path`"},
        {R"({"path":"p",)" + all + R"(,"audio_kind":null})", "invalid type: null, expected a string"},
        {R"({"path":"p",)" + all + R"(,"bpm_estimate":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"path":"p","relative":"a","name":"a","extension":"","size_bytes":-1,"modified_ms":2,"is_duplicate":true})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"path":"p","relative":"a","name":"a","extension":"","size_bytes":12.5,"modified_ms":2,"is_duplicate":true})",
         "invalid type: floating point `12.5`, expected u64"},
        {R"(["p","a","a","",1,2])", "invalid length 6, expected struct LibrarianEntry with 11 elements"},
        {R"(["p","a","a","",1,2,true,false,null,"",null,1])", "invalid length 12, expected fewer elements in array"},
        {R"("p")", "invalid type: string \"p\", expected struct LibrarianEntry"},
    };
    for (const auto& c : cases) {
        auto r = entry_from_value(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error(), c.error) << c.json;
    }
}

TEST(LibrarianEntryRecord, LenientForms) {
    const std::string all =
        R"("relative":"a","name":"a","extension":"","size_bytes":1,"modified_ms":2,"is_duplicate":true)";
    // Explicit nulls for the optionals and an unknown key with nested content read the same as
    // leaving them out.
    auto nulls = entry_from_value(R"({"path":"p",)" + all + R"(,"bpm_estimate":null,"duration_ms":null,"later":{"x":[1]}})");
    ASSERT_TRUE(nulls) << nulls.error();
    auto missing = entry_from_value(R"({"path":"p",)" + all + "}");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*nulls, *missing);

    // Positional arrays fill fields in declaration order. Seven elements cover the required ones;
    // eleven set the optionals as well.
    auto arr7 = entry_from_value(R"(["p","a","a","",1,2,true])");
    ASSERT_TRUE(arr7) << arr7.error();
    EXPECT_EQ(*arr7, *missing);
    auto arr11 = entry_from_value(R"(["p","a","a","",1,2,true,true,3000,"loop",120])");
    ASSERT_TRUE(arr11) << arr11.error();
    EXPECT_EQ(arr11->bpm_estimate, std::optional<std::uint32_t>(120));
    EXPECT_EQ(arr11->duration_ms, std::optional<std::uint64_t>(3000));
}

TEST(LibrarianEntryRecord, DuplicateKeyInText) {
    // Read from text, a second "name" is an error, whereas a payload value would keep only the
    // last.
    auto r = json::from_text<LibrarianEntry>(
        R"({"path":"p","name":"a","relative":"a","name":"b","extension":"","size_bytes":1,"modified_ms":2,"is_duplicate":true})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("duplicate field `name`", 0), 0u) << r.error();
    // Twelve values: the reader stops at the element no field takes.
    auto twelve = json::from_text<LibrarianEntry>(R"(["p","a","a","",1,2,true,false,null,"",null,1])");
    ASSERT_FALSE(twelve);
    // Column 45 is the twelfth element, the final 1. The text reader reports it as trailing
    // characters, while the value path reports an invalid length of 12.
    EXPECT_EQ(twelve.error(), "trailing characters at line 1 column 45");
    // One bad element, the empty object, fails the whole list with that element's own message.
    auto list = librarian_entries_from_json_text(std::string("[") + kRequired + ",{}]");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().rfind("missing field `path`", 0), 0u) << list.error();
}

TEST(LibrarianIndexRecord, Forms) {
    auto from = [](std::string_view text) -> Result<LibrarianIndex> {
        auto v = json::parse_payload(text);
        if (!v) return v.failure();
        return json::from_value<LibrarianIndex>(*v);
    };
    // The unknown key x is accepted on reading and dropped on writing.
    auto ok = from(R"({"roots":["/l"],"entries":[],"duplicate_groups":[["/l/a","/l/b"]],"x":1})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->duplicate_groups.size(), 1u);
    EXPECT_EQ(json::to_compact(*ok), R"({"roots":["/l"],"entries":[],"duplicate_groups":[["/l/a","/l/b"]]})");

    // The index's positional form is roots, entries, duplicate_groups.
    auto arr = from(std::string(R"([["/l"],[)") + kRequired + R"(],[]])");
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->entries.size(), 1u);

    struct Case {
        const char* json;
        const char* error;
    };
    // An error inside a nested entry is passed up as it is, without naming which entry failed.
    const Case cases[] = {
        {R"("x")", "invalid type: string \"x\", expected struct LibrarianIndex"},
        {R"({"entries":[],"duplicate_groups":[]})", "missing field `roots`"},
        {R"({"roots":[],"duplicate_groups":[]})", "missing field `entries`"},
        {R"({"roots":"a","entries":[],"duplicate_groups":[]})", "invalid type: string \"a\", expected a sequence"},
        {R"({"roots":[1],"entries":[],"duplicate_groups":[]})", "invalid type: integer `1`, expected a string"},
        {R"([[],[]])", "invalid length 2, expected struct LibrarianIndex with 3 elements"},
        {R"([[],[],[],[]])", "invalid length 4, expected fewer elements in array"},
        {R"({"roots":[],"entries":[{}],"duplicate_groups":[]})", "missing field `path`"},
    };
    for (const auto& c : cases) {
        auto r = from(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error(), c.error) << c.json;
    }
}

TEST(LibrarianProgressRecord, FirstEventPayload) {
    // The fields are written in the order current, total, path, phase.
    LibrarianProgress p{0, 1, "", "collecting"};
    EXPECT_EQ(json::to_compact(p), R"({"current":0,"total":1,"path":"","phase":"collecting"})");
}

}  // namespace
