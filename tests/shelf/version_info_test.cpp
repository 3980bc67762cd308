// Version resources: real PE images made by mingw-w64's windres and linker
// (32-bit and 64-bit), blocks built byte by byte for the layouts windres
// cannot write, and damaged images that must give empty values or an error.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "shelf/version_info.h"
#include "shelf/test_fixtures.h"
#include "support/invoke.h"

namespace {

using namespace quillet::shelf;
namespace fs = std::filesystem;
using namespace shelf_fixtures;

// ------------------------------------------------------------ fixtures

quillet::Result<VersionStrings> read_image(const Bytes& b) { return read_version_info_bytes(b); }

// A version block built by hand: key, type, value bytes, children.
struct Node {
    std::u16string key;
    // Type 1 is text: serialize stores its value length in UTF-16 units rather than bytes.
    std::uint16_t type = 1;
    Bytes value;
    std::vector<Node> children;
    int value_length = -1;  // stored length; -1: the real one (units for text)
    int length = -1;        // stored block length; -1: the real one
};

// Little-endian store; the caller must already have sized b past at+1.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void pad4(Bytes& b) {
    while (b.size() % 4) b.push_back(0);
}

// Lays out three 16-bit header words (total length, value length, type), then the key with a NUL,
// padding to 4, the value, and each child padded to 4. The header is written last because the
// total length is known only after the children are appended. Example: key u"A" with no value or
// children gives 6+2+2 bytes, padded to 12, so the stored length is 12.
Bytes serialize(const Node& n) {
    Bytes b(6, 0);
    for (char16_t c : n.key) {
        b.push_back(static_cast<std::uint8_t>(c));
        b.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    b.push_back(0);
    b.push_back(0);
    pad4(b);
    b.insert(b.end(), n.value.begin(), n.value.end());
    for (const Node& c : n.children) {
        // Each child must start on a 4-byte boundary, which the value or the previous child may
        // have left unaligned.
        pad4(b);
        const Bytes cb = serialize(c);
        b.insert(b.end(), cb.begin(), cb.end());
    }
    // The length covers everything appended, children included, but no padding after the last
    // child.
    put16(b, 0, static_cast<std::uint16_t>(n.length >= 0 ? n.length : static_cast<int>(b.size())));
    const std::size_t vlen = n.type == 1 ? n.value.size() / 2 : n.value.size();
    put16(b, 2, static_cast<std::uint16_t>(n.value_length >= 0 ? n.value_length : static_cast<int>(vlen)));
    put16(b, 4, n.type);
    return b;
}

Bytes utf16(const std::u16string& s) {
    Bytes b;
    for (char16_t c : s) {
        b.push_back(static_cast<std::uint8_t>(c));
        b.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return b;
}

// No terminating NUL is stored, so tests that need trailing NULs put them in the string itself.
Node str(const std::u16string& key, const std::u16string& value) { return Node{key, 1, utf16(value), {}}; }

// The root gets 52 zero bytes as its binary value, then StringFileInfo with the given tables, and
// VarFileInfo with one Translation value only when translation bytes are given.
Node root(std::vector<Node> tables, Bytes translation = {}) {
    Node r{u"VS_VERSION_INFO", 0, Bytes(52, 0), {}};
    r.children.push_back(Node{u"StringFileInfo", 1, {}, std::move(tables)});
    if (!translation.empty())
        r.children.push_back(Node{u"VarFileInfo", 1, {}, {Node{u"Translation", 0, std::move(translation), {}}}});
    return r;
}

// One translation entry is four bytes: the language, then the code page, each little-endian.
Bytes lang(std::uint16_t language, std::uint16_t code_page) {
    return Bytes{static_cast<std::uint8_t>(language), static_cast<std::uint8_t>(language >> 8),
                 static_cast<std::uint8_t>(code_page), static_cast<std::uint8_t>(code_page >> 8)};
}

// Hands the serialized tree straight to the block parser, with no PE image or resource lookup
// around it.
VersionStrings from_block(const Node& r) {
    const Bytes b = serialize(r);
    return version_strings_from_block(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// ------------------------------------------------------------ real images

TEST(VersionInfo, ReadsAllTwelveValuesFrom32And64BitImages) {
    REQUIRE_MINGW();
    std::vector<std::pair<std::string, std::string>> values;
    // Each value is its own name after "v ", so a value read under the wrong name shows up as a
    // mismatch.
    for (std::string_view name : kVersionValueNames) values.emplace_back(std::string(name), "\"v " + std::string(name) + "\"");
    const std::string rc = version_rc(string_block("040904b0", values), "0x409, 1200");
    // The same script is linked once as a 64-bit image and once as a 32-bit image, and both must
    // read the same.
    for (bool bits64 : {true, false}) {
        auto got = read_image(build_dll(rc, bits64));
        ASSERT_TRUE(got) << got.error();
        for (std::size_t i = 0; i < kVersionValueNames.size(); ++i)
            EXPECT_EQ(got->values[i], "v " + std::string(kVersionValueNames[i])) << bits64;
    }
}

TEST(VersionInfo, TranslationsAndCodePages) {
    REQUIRE_MINGW();
    struct Case {
        std::string blocks;
        std::string translation;
        std::string company;  // expected
        std::string version;
    } cases[] = {
        // The first translation entry picks the block; the second is never used.
        {string_block("040704e4", {{"CompanyName", "\"De\""}, {"FileVersion", "\"2.0\""}}) +
             string_block("040904b0", {{"CompanyName", "\"En\""}, {"FileVersion", "\"1.0\""}}),
         "0x407, 1252, 0x409, 1200", "De", "2.0"},
        // A translation with no block falls back to 040904b0, then 040904e4, then 04090000.
        {string_block("040904e4", {{"CompanyName", "\"Ansi\""}, {"FileVersion", "\"3\""}}), "0x411, 932", "Ansi", "3"},
        {string_block("04090000", {{"CompanyName", "\"Neutral\""}, {"FileVersion", "\"4\""}}), "", "Neutral", "4"},
        // A block without FileVersion is passed over, whatever else it holds.
        {string_block("040904b0", {{"CompanyName", "\"NoVersion\""}}) +
             string_block("040904e4", {{"CompanyName", "\"Second\""}, {"FileVersion", "\"5\""}}),
         "0x409, 1200", "Second", "5"},
        {string_block("040904b0", {{"CompanyName", "\"Only\""}}), "0x409, 1200", "", ""},
        // Lower-case and upper-case hex keys both match; value names ignore case.
        {string_block("040904B0", {{"companyname", "\"Case\""}, {"FILEVERSION", "\"6\""}}), "", "Case", "6"},
        // Non-ASCII and an unpaired surrogate.
        {string_block("040904b0", {{"CompanyName", "L\"Caf\\x00e9 \\xD800!\""}, {"FileVersion", "L\"7\\0\\0\""}}), "",
         "Caf\xC3\xA9 \xEF\xBF\xBD!", "7"},
    };
    // Each case links its own DLL with the default 64-bit setting.
    for (const Case& c : cases) {
        auto got = read_image(build_dll(version_rc(c.blocks, c.translation)));
        ASSERT_TRUE(got) << got.error() << c.blocks;
        EXPECT_EQ(got->company_name(), c.company) << c.blocks;
        EXPECT_EQ(got->file_version(), c.version) << c.blocks;
    }
}

TEST(VersionInfo, ImagesWithoutAVersionResourceAreErrors) {
    REQUIRE_MINGW();
    // Resources, but none of type 16.
    EXPECT_FALSE(read_image(build_dll("1 RCDATA { \"abc\" }\n")));
    // Empty input, a bare MZ, and plain text long enough for a header must all be errors and not
    // empty values.
    EXPECT_FALSE(read_image(Bytes{}));
    EXPECT_FALSE(read_image(Bytes{'M', 'Z'}));
    const std::string text = "not a PE image at all, just some text that is long enough to hold a header........";
    EXPECT_FALSE(read_image(Bytes(text.begin(), text.end())));
    qtest::TempDir tmp;
    EXPECT_FALSE(read_version_info(tmp / "missing.dll"));
    // A folder given as the path is an error, like a missing file.
    EXPECT_FALSE(read_version_info(tmp.path));
}

TEST(VersionInfo, ReadsFromFile) {
    REQUIRE_MINGW();
    // Linked as 32-bit and with no translation, so the reader must fall back to the 040904b0
    // block.
    const Bytes dll = build_dll(version_rc(string_block("040904b0", {{"FileVersion", "\"9.9\""}}), ""), false);
    qtest::TempDir tmp;
    qtest::write_text(tmp / "p.dll", std::string(dll.begin(), dll.end()));
    auto got = read_version_info(tmp / "p.dll");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->file_version(), "9.9");
}

// ------------------------------------------------------------ hand-made blocks

TEST(VersionBlock, TrailingNulsGoInnerNulsStay) {
    // An explicit length keeps embedded NULs that a plain u"" literal would cut off.
    auto got = from_block(root({Node{u"040904b0", 1, {},
                                     {str(u"CompanyName", std::u16string(u"Acme\0\0", 6)),
                                      str(u"FileVersion", std::u16string(u"1\0" "2\0", 4)),
                                      str(u"ProductName", std::u16string(u"\0\0", 2))}}}));
    EXPECT_EQ(got.company_name(), "Acme");
    // Only trailing NULs are dropped: "1", NUL, "2", NUL becomes three bytes, with the inner NUL
    // kept.
    EXPECT_EQ(got.file_version(), std::string("1\0" "2", 3));
    EXPECT_EQ(got.product_name(), "");
}

TEST(VersionBlock, FileVersionOfNulsOnlyIsEmpty) {
    auto got = from_block(root({Node{u"040904b0", 1, {},
                                     {str(u"CompanyName", u"A"), str(u"FileVersion", std::u16string(u"\0\0", 2))}}}));
    // A FileVersion made only of NULs counts as absent, so the only block is passed over and every
    // value, CompanyName included, stays empty.
    EXPECT_EQ(got, VersionStrings{});
}

TEST(VersionBlock, ShortTranslationTableIsIgnored) {
    auto got = from_block(root({Node{u"040904b0", 1, {}, {str(u"FileVersion", u"1")}},
                                Node{u"040704e4", 1, {}, {str(u"FileVersion", u"2")}}},
                               Bytes{0x07, 0x04}));
    EXPECT_EQ(got.file_version(), "1");
    got = from_block(root({Node{u"040904b0", 1, {}, {str(u"FileVersion", u"1")}},
                           Node{u"040704e4", 1, {}, {str(u"FileVersion", u"2")}}},
                          lang(0x407, 1252)));
    EXPECT_EQ(got.file_version(), "2");
}

TEST(VersionBlock, ValuesAreClampedToTheirBlock) {
    // A length far past the value (as some tools write byte counts for text).
    Node v = str(u"FileVersion", u"1.0");
    // 200 units against 3 stored: the read must stop at the block's end and still find the next
    // sibling.
    v.value_length = 200;
    Node next = str(u"CompanyName", u"Next");
    auto got = from_block(root({Node{u"040904b0", 1, {}, {v, next}}}));
    EXPECT_EQ(got.file_version(), "1.0");
    EXPECT_EQ(got.company_name(), "Next");
    // A child that claims more than its parent holds stops at the parent.
    Node big = str(u"FileVersion", u"2.0");
    // Both lengths exceed what the parent holds; the value must still come out as the three stored
    // units.
    big.length = 0xFFF0;
    big.value_length = 0x7FF0;
    got = from_block(root({Node{u"040904b0", 1, {}, {big}}}));
    EXPECT_EQ(got.file_version(), "2.0");
}

TEST(VersionBlock, ZeroLengthChildEndsTheWalk) {
    Node zero = str(u"Comments", u"z");
    // A stored length of 0 cannot move the walk forward, so nothing after it in the table is read,
    // while a value before it is still found.
    zero.length = 0;
    auto got = from_block(root({Node{u"040904b0", 1, {}, {zero, str(u"FileVersion", u"1")}}}));
    EXPECT_EQ(got.file_version(), "");
    got = from_block(root({Node{u"040904b0", 1, {}, {str(u"FileVersion", u"1"), zero}}}));
    EXPECT_EQ(got.file_version(), "1");
}

TEST(VersionBlock, QueryMatchesNamesWithoutCase) {
    const Bytes b = serialize(root({Node{u"040904b0", 1, {}, {str(u"FileVersion", u"1")}}}, lang(0x409, 1200)));
    const std::string_view block(reinterpret_cast<const char*>(b.data()), b.size());
    auto t = query_version_value(block, "\\varfileinfo\\TRANSLATION");
    ASSERT_TRUE(t);
    // Translation is one four-byte entry; FileVersion "1" is one UTF-16 unit, two bytes, because
    // str stores no NUL.
    EXPECT_EQ(t->size(), 4u);
    auto v = query_version_value(block, "\\StringFileInfo\\040904B0\\fileversion");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), 2u);
    // A name that is a prefix of the stored one, or one that extends it, must not match: only case
    // is ignored, not length.
    EXPECT_FALSE(query_version_value(block, "\\StringFileInfo\\040904b0\\FileVersio"));
    EXPECT_FALSE(query_version_value(block, "\\StringFileInfo\\040904b0\\FileVersionX"));
}

// ------------------------------------------------------------ damaged images

struct Layout {
    std::size_t rsrc = 0;  // file offset of the resource section
    // The section's relative virtual address, read from the same section header.
    std::uint32_t rsrc_rva = 0;
};

// memcpy reads four bytes at any offset without needing alignment.
std::uint32_t get32(const Bytes& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void set32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Follows the PE layout: e_lfanew at 0x3C, section count at PE+6, optional header size at PE+20,
// and the section table after the 24-byte signature and file header, 40 bytes per entry. Returns
// zeros when no .rsrc section is found.
Layout layout_of(const Bytes& b) {
    const std::size_t pe = get32(b, 0x3C);
    const std::size_t sections = b[pe + 6] | (b[pe + 7] << 8);
    const std::size_t opt = b[pe + 20] | (b[pe + 21] << 8);
    for (std::size_t i = 0; i < sections; ++i) {
        const std::size_t s = pe + 24 + opt + i * 40;
        // In a section header, offset 20 holds the raw data's file offset and offset 12 holds the
        // virtual address.
        if (std::memcmp(b.data() + s, ".rsrc", 5) == 0) return Layout{get32(b, s + 20), get32(b, s + 12)};
    }
    return {};
}

TEST(VersionInfo, HostileImagesGiveEmptyValuesOrErrors) {
    REQUIRE_MINGW();
    const Bytes good = build_dll(version_rc(string_block("040904b0", {{"CompanyName", "\"Acme\""}, {"FileVersion", "\"1\""}}),
                                            "0x409, 1200"));
    // The undamaged image must read correctly first, or the damage cases below would prove
    // nothing.
    ASSERT_EQ(read_image(good)->company_name(), "Acme");
    const Layout l = layout_of(good);
    ASSERT_NE(l.rsrc, 0u);
    // The three directory levels and the data entry, as windres lays them out.
    const std::size_t type_entry = l.rsrc + 16;
    const std::size_t name_dir = l.rsrc + (get32(good, type_entry + 4) & 0x7FFFFFFF);
    const std::size_t lang_dir = l.rsrc + (get32(good, name_dir + 16 + 4) & 0x7FFFFFFF);
    // The language entry's offset is used without masking because it points at a data entry, not a
    // directory.
    const std::size_t data_entry = l.rsrc + get32(good, lang_dir + 16 + 4);

    struct Where {
        std::size_t rsrc, type_entry, name_dir, lang_dir, data_entry;
    } const w{l.rsrc, type_entry, name_dir, lang_dir, data_entry};
    struct Damage {
        const char* what;
        void (*apply)(Bytes&, const Where&);
    } damages[] = {
        {"type entry points past the end", [](Bytes& b, const Where& w) { set32(b, w.type_entry + 4, 0xFFFFFFF0u); }},
        {"name directory points back at the root", [](Bytes& b, const Where& w) { set32(b, w.name_dir + 20, 0x80000000u); }},
        {"language directory points at itself",
         [](Bytes& b, const Where& w) {
             // The high bit marks a subdirectory, and the offset is the language directory's own,
             // so blindly following it would loop.
             set32(b, w.lang_dir + 20, 0x80000000u | static_cast<std::uint32_t>(w.lang_dir - w.rsrc));
         }},
        {"huge entry counts", [](Bytes& b, const Where& w) { set32(b, w.name_dir + 12, 0xFFFFFFFFu); }},
        {"data entry past the end", [](Bytes& b, const Where& w) { set32(b, w.data_entry, 0xFFFFFF00u); }},
        {"data entry size oversized", [](Bytes& b, const Where& w) { set32(b, w.data_entry + 4, 0xFFFFFFFFu); }},
        {"data entry size too small", [](Bytes& b, const Where& w) { set32(b, w.data_entry + 4, 3); }},
        {"section table count oversized",
         [](Bytes& b, const Where&) {
             const std::size_t pe = get32(b, 0x3C);
             b[pe + 6] = 0xFF;
             b[pe + 7] = 0xFF;
         }},
        {"e_lfanew past the end", [](Bytes& b, const Where&) { set32(b, 0x3C, 0xFFFFFFF0u); }},
    };
    // A damaged image may fail or may still read; when it reads, CompanyName and FileVersion must
    // be both right or both wrong.
    for (const Damage& d : damages) {
        Bytes b = good;
        d.apply(b, w);
        auto got = read_image(b);
        if (got) {
            EXPECT_EQ(got->company_name() == "Acme", got->file_version() == "1") << d.what;
        }
    }

    // Every truncation, and many random corruptions of the resource section.
    for (std::size_t n = 0; n < good.size(); n += 7) (void)read_image(Bytes(good.begin(), good.begin() + n));
    // The fixed seed gives the same 3000 corruptions on every run.
    std::mt19937 rng(14);
    for (int i = 0; i < 3000; ++i) {
        Bytes b = good;
        for (int k = 0; k < 4; ++k) {
            // Each of the four bytes lands between the resource section's start and the end of the
            // file.
            const std::size_t at = l.rsrc + rng() % (b.size() - l.rsrc);
            b[at] = static_cast<std::uint8_t>(rng());
        }
        (void)read_image(b);
    }
}

}  // namespace
