// The loopback media server's rules: tokens, which request reads which
// file, re-checking a file when it is served, and the status and headers of
// each kind of range.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "shell/local_files.h"
#include "shell/media_access.h"
#include "support/invoke.h"

namespace {

namespace fs = std::filesystem;
using namespace quillet::shell;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Fixed 32-digit lower-case hex tokens let expected URL paths be written out; new_media_token
// produces the same shape.
constexpr char kTokenA[] = "0123456789abcdef0123456789abcdef";
constexpr char kTokenB[] = "fedcba9876543210fedcba9876543210";

TEST(MediaAccess, TokensAre128RandomBits) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string t = new_media_token();
        ASSERT_EQ(t.size(), 32u);
        // Every character must be a lower-case hex digit, and all 64 tokens must differ.
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(MediaAccess, AFileKeepsItsFirstUrlPath) {
    MediaLinks links;
    EXPECT_EQ(links.hand_out("/lib/Kick 01 (hard).wav", kTokenA), std::string("/") + kTokenA + "/Kick%2001%20%28hard%29.wav");
    // Token B is ignored here: a file keeps the URL path it was first given. Only the file name
    // follows the token, with the space encoded as %20 and the parentheses as %28 and %29.
    EXPECT_EQ(links.hand_out("/lib/Kick 01 (hard).wav", kTokenB), std::string("/") + kTokenA + "/Kick%2001%20%28hard%29.wav");
    EXPECT_EQ(links.url_path_of("/lib/Kick 01 (hard).wav"), std::string("/") + kTokenA + "/Kick%2001%20%28hard%29.wav");
    EXPECT_EQ(links.url_path_of("/lib/other.wav"), std::nullopt);
}

TEST(MediaAccess, OnlyHandedOutPathsWithTheExactHost) {
    MediaLinks links;
    const std::string a = links.hand_out("/lib/a.wav", kTokenA);
    const std::string b = links.hand_out("/lib/b.flac", kTokenB);
    const std::string host = "127.0.0.1:4242";
    struct Case {
        std::string what, method;
        std::optional<std::string> host;
        std::string path;
        const char* file;  // nullptr: refused (404)
        // nullopt means the header is absent.
        std::optional<std::string> content_length = std::nullopt, transfer_encoding = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"GET", "GET", host, a, "/lib/a.wav"},
        {"HEAD", "HEAD", host, a, "/lib/a.wav"},
        {"the other file", "GET", host, b, "/lib/b.flac"},
        {"name encoded otherwise", "GET", host, std::string("/") + kTokenA + "/%61.wav", "/lib/a.wav"},
        {"another name", "GET", host, std::string("/") + kTokenA + "/b.flac", nullptr},
        {"name with a bad escape", "GET", host, std::string("/") + kTokenA + "/a%2.wav", nullptr},
        {"name with a NUL", "GET", host, std::string("/") + kTokenA + "/a.wav%00", nullptr},
        {"POST", "POST", host, a, nullptr},
        {"OPTIONS", "OPTIONS", host, a, nullptr},
        {"lower-case get", "get", host, a, nullptr},
        {"no Host", "GET", std::nullopt, a, nullptr},
        {"Host by name", "GET", "localhost:4242", a, nullptr},
        {"Host of a rebound name", "GET", "evil.example:4242", a, nullptr},
        {"Host without port", "GET", "127.0.0.1", a, nullptr},
        {"Host with another port", "GET", "127.0.0.1:4243", a, nullptr},
        {"unknown token", "GET", host, "/00000000000000000000000000000000/a.wav", nullptr},
        {"token of another file", "GET", host, std::string("/") + kTokenB + "/a.wav", nullptr},
        {"token without name", "GET", host, std::string("/") + kTokenA, nullptr},
        {"token and slash", "GET", host, std::string("/") + kTokenA + "/", nullptr},
        {"dot-dot after the token", "GET", host, std::string("/") + kTokenA + "/../a.wav", nullptr},
        {"dot-dot in the name", "GET", host, a + "/..", nullptr},
        {"encoded dot-dot", "GET", host, std::string("/") + kTokenA + "/%2E%2E", nullptr},
        {"encoded slash", "GET", host, std::string("/") + kTokenA + "/..%2Fa.wav", nullptr},
        {"upper-case token", "GET", host, "/0123456789ABCDEF0123456789ABCDEF/a.wav", nullptr},
        {"the root", "GET", host, "/", nullptr},
        {"empty", "GET", host, "", nullptr},
        {"a local path", "GET", host, "/lib/a.wav", nullptr},
        {"a length of 0", "GET", host, a, "/lib/a.wav", "0"},
        {"a body", "GET", host, a, nullptr, "5"},
        {"a body with HEAD", "HEAD", host, a, nullptr, "5"},
        {"two lengths", "GET", host, a, nullptr, "0, 0"},
        {"an unreadable length", "GET", host, a, nullptr, "zero"},
        {"a chunked body", "GET", host, a, nullptr, std::nullopt, "chunked"},
        {"a body of another coding", "GET", host, a, nullptr, "0", "gzip"},
        {"a POST body", "POST", "evil.example", "/x", nullptr, "314572800"},
    };
    const auto view = [](const std::optional<std::string>& s) {
        return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    for (const auto& c : cases) {
        const MediaRequest request{c.method, view(c.host), c.path, view(c.content_length), view(c.transfer_encoding)};
        // A body is present when Content-Length is present and not exactly "0", or when any
        // Transfer-Encoding is sent. So "0" still serves the file, while "0, 0" counts as a body
        // and is refused.
        EXPECT_EQ(carries_body(request), c.content_length.value_or("0") != "0" || c.transfer_encoding) << c.what;
        // 4242 is the port the Host header must name.
        const fs::path* file = requested_media_file(links, 4242, request);
        if (c.file) {
            ASSERT_NE(file, nullptr) << c.what;
            EXPECT_EQ(*file, fs::path(c.file)) << c.what;
        } else {
            EXPECT_EQ(file, nullptr) << c.what;
        }
    }
}

// The server hands the rules the path as sent, so the name is decoded once:
// a name with a percent sign is found by its handed-out URL path, and not
// by that path decoded once more.
TEST(MediaAccess, NamesWithPercentSignsAreDecodedOnce) {
    struct Case {
        const char* name;
        std::string url_path, decoded_again;
    };
    const std::string t = std::string("/") + kTokenA + "/";
    // Example: "50%25 off.wav" is handed out as 50%2525%20off.wav, which find decodes once back to
    // the name. Its once-decoded form, 50%25 off.wav, would decode to "50% off.wav", a different
    // name, so it is not found.
    const std::vector<Case> cases = {
        {"kick 100%.wav", t + "kick%20100%25.wav", t + "kick 100%.wav"},
        {"50%25 off.wav", t + "50%2525%20off.wav", t + "50%25 off.wav"},
        {"a%2eb.wav", t + "a%252eb.wav", t + "a%2eb.wav"},
        {"%.wav", t + "%25.wav", t + "%.wav"},
    };
    for (const auto& c : cases) {
        MediaLinks links;
        const fs::path file = fs::path("/lib") / c.name;
        EXPECT_EQ(links.hand_out(file, kTokenA), c.url_path) << c.name;
        const fs::path* found = links.find(c.url_path);
        ASSERT_NE(found, nullptr) << c.name;
        EXPECT_EQ(*found, file) << c.name;
        EXPECT_EQ(links.find(c.decoded_again), nullptr) << c.name;
    }
}

TEST(MediaAccess, AFileIsCheckedAgainWhenServed) {
    qtest::TempDir tmp;
    // fs::canonical resolves links in the temporary folder's own path, since a folder link on the
    // way to a file is refused, as kit shows below.
    const fs::path d = fs::canonical(tmp.path);
    qtest::write_text(d / "kick.wav", "RIFF0123");
    qtest::write_text(d / "snare.wav", "RIFF");
    qtest::write_text(d / "link.wav", "RIFF");
    qtest::write_text(d / "pipe.wav", "RIFF");
    qtest::write_text(d / "gone.wav", "RIFF");
    // A plain readable file, but it is refused below: its .txt extension is not an audio one.
    qtest::write_text(d / "notes.txt", "secret");
    fs::create_directories(d / "kit");
    qtest::write_text(d / "kit" / "hat.wav", "RIFF");

    auto opened = open_local_file(d / "kick.wav");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_GE(opened->fd, 0);
    // size is the byte count of the eight-character text written above.
    EXPECT_EQ(opened->size, 8u);

    // Replaced after being handed out: by a link (even to an audio file), a
    // pipe, nothing; a folder on the way replaced by a link.
    fs::remove(d / "link.wav");
    fs::create_symlink(d / "snare.wav", d / "link.wav");
    fs::remove(d / "pipe.wav");
    ASSERT_EQ(::mkfifo((d / "pipe.wav").c_str(), 0600), 0);
    fs::remove(d / "gone.wav");
    fs::rename(d / "kit", d / "kit-old");
    fs::create_directory_symlink(d / "kit-old", d / "kit");
    // Each path is refused: a link, a pipe, a missing file, a path through a linked folder, a
    // non-audio name and a relative path.
    for (const fs::path& p : {d / "link.wav", d / "pipe.wav", d / "gone.wav", d / "kit" / "hat.wav", d / "notes.txt",
                              fs::path("relative.wav")}) {
        EXPECT_FALSE(open_local_file(p)) << p;
    }
    // The refusal text names the refused path in full.
    EXPECT_EQ(open_local_file(d / "pipe.wav").error(),
              "asset protocol not configured to allow the path: " + (d / "pipe.wav").string());
}

TEST(MediaAccess, StatusHeadersAndBytesOfEachRange) {
    const std::uint64_t size = 1000;
    struct Case {
        std::string what, method;
        std::optional<std::string> range;
        unsigned status;
        std::uint64_t first, length;
        std::optional<std::string> content_range;
        std::string content_length;
    };
    // Example: "-100" of 1000 bytes gives first 900, length 100 and bytes 900-999/1000. A
    // reversed, overflowing, multi-range, other-unit or unreadable range falls back to a whole 200
    // reply. Only a start at or past the size gives 416, with an empty body and "*" in
    // Content-Range.
    const std::vector<Case> cases = {
        {"no range", "GET", std::nullopt, 200, 0, 1000, std::nullopt, "1000"},
        {"a-b", "GET", "bytes=10-19", 206, 10, 10, "bytes 10-19/1000", "10"},
        {"a-", "GET", "bytes=990-", 206, 990, 10, "bytes 990-999/1000", "10"},
        {"-n", "GET", "bytes=-100", 206, 900, 100, "bytes 900-999/1000", "100"},
        {"-n beyond the size", "GET", "bytes=-5000", 206, 0, 1000, "bytes 0-999/1000", "1000"},
        {"b past the end", "GET", "bytes=500-5000", 206, 500, 500, "bytes 500-999/1000", "500"},
        {"the last byte", "GET", "bytes=999-999", 206, 999, 1, "bytes 999-999/1000", "1"},
        {"start at the end", "GET", "bytes=1000-", 416, 0, 0, "bytes */1000", "0"},
        {"start past the end", "GET", "bytes=4000-5000", 416, 0, 0, "bytes */1000", "0"},
        {"reversed", "GET", "bytes=20-10", 200, 0, 1000, std::nullopt, "1000"},
        {"overflow digits", "GET", "bytes=99999999999999999999-", 200, 0, 1000, std::nullopt, "1000"},
        {"overflow end", "GET", "bytes=0-99999999999999999999", 200, 0, 1000, std::nullopt, "1000"},
        {"multiple ranges", "GET", "bytes=0-1,5-6", 200, 0, 1000, std::nullopt, "1000"},
        {"another unit", "GET", "items=0-1", 200, 0, 1000, std::nullopt, "1000"},
        {"garbage", "GET", "bytes=x-y", 200, 0, 1000, std::nullopt, "1000"},
        {"HEAD whole", "HEAD", std::nullopt, 200, 0, 0, std::nullopt, "1000"},
        {"HEAD range", "HEAD", "bytes=10-19", 206, 10, 0, "bytes 10-19/1000", "10"},
    };
    for (const auto& c : cases) {
        const MediaReply r = media_reply(c.method, c.range ? std::optional<std::string_view>(*c.range) : std::nullopt,
                                         size, "Kick.WAV");
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.first, c.first) << c.what;
        // HEAD keeps GET's status, first and Content-Length but sends no bytes, so its length is
        // 0.
        EXPECT_EQ(r.length, c.length) << c.what;
        // The header order is fixed: Content-Type (absent on 416), Accept-Ranges, Cache-Control,
        // Content-Range on 206 and 416, then Content-Length.
        Headers expected;
        if (c.status != 416) expected.emplace_back("Content-Type", "audio/wav");
        expected.emplace_back("Accept-Ranges", "bytes");
        expected.emplace_back("Cache-Control", "no-store");
        if (c.status == 416) expected.emplace_back("Content-Range", *c.content_range);
        if (c.status == 206) expected.emplace_back("Content-Range", *c.content_range);
        expected.emplace_back("Content-Length", c.content_length);
        EXPECT_EQ(r.headers, expected) << c.what;
    }
}

TEST(MediaAccess, ContentTypeByExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.flac", "audio/flac"}, {"a.mp3", "audio/mpeg"}, {"a.ogg", "audio/ogg"}, {"a.AIFF", "audio/aiff"}};
    // Content-Type is the first header, and the extension match ignores case, as a.AIFF and
    // Kick.WAV show.
    for (const auto& [name, mime] : cases) EXPECT_EQ(media_reply("GET", std::nullopt, 1, name).headers.front().second, mime);
}

TEST(MediaAccess, PreviewReplyPath) {
    // Only a JSON object with a string path yields a path; null, a number and broken JSON all give
    // nullopt.
    EXPECT_EQ(preview_reply_path(R"({"path":"/a b.wav","mime":"audio/wav","transcoded":false})"), "/a b.wav");
    EXPECT_EQ(preview_reply_path("null"), std::nullopt);
    EXPECT_EQ(preview_reply_path(R"({"path":3})"), std::nullopt);
    EXPECT_EQ(preview_reply_path("{oops"), std::nullopt);
}

}  // namespace
