// The GUI-free part of the desktop shell: the embedded page assets, the
// application context and its policy, the local-file scheme's rules and the
// file-dialog rules.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <variant>

#include "shell/assets.h"
#include "shell/context.h"
#include "shell/dialog_rules.h"
#include "shell/local_files.h"
#include "shell/page_channel.h"
#include "support/invoke.h"

namespace {

namespace fs = std::filesystem;
using namespace quillet::shell;

// Keys carry a leading slash; the six here must match the asset count checked below, so the two
// change together.
const char* const kPageFiles[] = {"/index.html",      "/styles.css",          "/js/app.js",
                                  "/js/api.js",       "/js/lib-player.js",    "/js/theme-presets.js"};

// A key such as "/js/app.js" maps to web/js/app.js under the source directory; an absent file
// compares as the empty string.
std::string page_file(const std::string& key) {
    const fs::path p = fs::path(QUILLET_SOURCE_DIR) / ("web" + key);
    return fs::exists(p) ? qtest::read_text(p) : std::string();  // missing files are embedded empty
}

// Builds a policy hash source: CR LF pairs are folded to LF, the SHA-256 digest is base64-encoded,
// and the result is wrapped as 'sha256-…' in single quotes.
std::string hash_source(std::string text) {
    std::string lf;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a CR directly before an LF is dropped, so a lone CR stays and still changes the
        // hash.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        lf += text[i];
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(lf.data()), lf.size(), digest);
    // EVP_EncodeBlock writes 44 characters plus a terminating NUL for a 32-byte digest, so 64
    // bytes is enough room.
    unsigned char b64[64];
    // n excludes the NUL, so the string holds exactly the base64 text.
    const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// ------------------------------------------------------------------ assets

TEST(EmbeddedAssets, EveryPageFileIsServedByteForByte) {
    ASSERT_EQ(embedded_assets().size(), 6u);
    for (const char* key : kPageFiles) {
        const EmbeddedAsset* a = find_asset(key);
        ASSERT_NE(a, nullptr) << key;
        EXPECT_EQ(a->key, key);
        // A failed decompress carries a message in error(), which the assertion prints.
        auto first = decompress(*a);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(*first, page_file(key)) << key;
        auto second = decompress(*a);  // decompressed anew, same bytes
        ASSERT_TRUE(second);
        EXPECT_EQ(*second, *first);
    }
}

TEST(EmbeddedAssets, RequestPathsFindTheirAsset) {
    // For each of these inputs a missing leading slash is added and the match is case-sensitive.
    // Empty, "/", a directory or an unknown path fall back to "/index.html", so "/JS/APP.JS" gets
    // the index page and not null.
    const std::pair<const char*, const char*> cases[] = {
        {"", "/index.html"},          {"/", "/index.html"},          {"/index.html", "/index.html"},
        {"index.html", "/index.html"}, {"js/app.js", "/js/app.js"},  {"/js/app.js", "/js/app.js"},
        {"/styles.css", "/styles.css"}, {"/nope.js", "/index.html"}, {"/js/", "/index.html"},
        {"/JS/APP.JS", "/index.html"},
    };
    for (const auto& [path, key] : cases) {
        const EmbeddedAsset* a = find_asset(path);
        ASSERT_NE(a, nullptr) << path;
        EXPECT_EQ(a->key, key) << path;
    }
}

TEST(EmbeddedAssets, ScriptHashesFollowTheFilesInPolicyOrder) {
    // The expected order is the policy's, not kPageFiles': api, theme presets, lib-player, app.
    const auto hashes = script_hash_sources();
    const char* const order[] = {"/js/api.js", "/js/theme-presets.js", "/js/lib-player.js", "/js/app.js"};
    ASSERT_EQ(hashes.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        // 53 = 8 for "'sha256-", plus 44 base64 characters for 32 bytes, plus 1 for the closing
        // quote.
        EXPECT_EQ(hashes[i].size(), 53u);
        EXPECT_EQ(hashes[i], hash_source(page_file(order[i]))) << order[i];
    }
    // Line ends do not change a hash: CR LF counts as LF.
    EXPECT_EQ(hash_source("a\r\nb\r\n"), hash_source("a\nb\n"));
    // A lone CR is not a line end here, so it hashes differently from LF.
    EXPECT_NE(hash_source("a\rb"), hash_source("a\nb"));
}

TEST(EmbeddedAssets, MimeTypes) {
    // Text types carry a utf-8 charset; an unknown extension such as .bin falls to
    // application/octet-stream.
    EXPECT_EQ(mime_type_for("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(mime_type_for("/styles.css"), "text/css; charset=utf-8");
    EXPECT_EQ(mime_type_for("/js/app.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(mime_type_for("/x.bin"), "application/octet-stream");
}

TEST(EmbeddedAssets, BridgeScriptIsEmbedded) {
    // Only two names the page relies on are checked, not the script's whole text.
    const std::string_view s = bridge_script();
    EXPECT_NE(s.find("__QUILLET__"), std::string_view::npos);
    EXPECT_NE(s.find("convertFileSrc"), std::string_view::npos);
}

// ----------------------------------------------------------------- context

TEST(AppContext, WindowAndIdentity) {
    // The context is built from the embedded asset record and checked against fixed values.
    const AppContext c = build_app_context(embedded_asset_record());
    EXPECT_EQ(c.product_name, "Quillet");
    EXPECT_EQ(c.version, "0.8.5");
    EXPECT_EQ(c.identifier, "com.tarnwick.quillet");
    EXPECT_EQ(c.window.label, "main");
    EXPECT_EQ(c.window.title, "Quillet");
    EXPECT_EQ(c.window.width, 1440);
    EXPECT_EQ(c.window.height, 900);
    EXPECT_EQ(c.window.min_width, 1024);
    EXPECT_EQ(c.window.min_height, 640);
    EXPECT_TRUE(c.window.resizable);
    // The start URL uses the app's own scheme and points at the index page.
    EXPECT_EQ(c.start_url(), "quillet://app/index.html");
}

TEST(AppContext, PolicyAdmitsOnlyOurOrigins) {
    const AppContext c = build_app_context(embedded_asset_record());
    // The base policy takes media only from loopback on any port and reaches local files through
    // quillet-file:; it has no script-src.
    EXPECT_EQ(c.content_security_policy,
              "default-src 'self'; connect-src 'self' quillet-file:; img-src 'self' data: blob: quillet-file:; "
              "media-src http://127.0.0.1:*; style-src 'self' 'unsafe-inline'; font-src 'self' data:");
    // html_policy appends script-src 'self' followed by each script hash, space-separated, in
    // script_hash_sources order.
    std::string expected = c.content_security_policy + "; script-src 'self'";
    for (auto h : script_hash_sources()) expected += " " + std::string(h);
    EXPECT_EQ(c.html_policy(), expected);
}

TEST(AppContext, BuiltOnItsOwnThread) {
    // stderr is captured to show that a successful build prints nothing.
    testing::internal::CaptureStderr();
    // The result is a pointer; the failing-builder case below shows it is null when the build
    // throws.
    auto c = build_app_context_on_thread(embedded_asset_record());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->window.title, "Quillet");
    // The context keeps the six embedded assets.
    EXPECT_EQ(c->assets.assets.size(), 6u);
}

// What the builder saw of the thread it ran on.
struct BuilderThread {
    // The defaults are the opposite of a passing record, so a builder that never ran cannot pass
    // by chance.
    bool main_thread = true;
    std::size_t stack = 0;
};
// recording_builder writes this on the builder thread, and the test reads it after
// build_app_context_on_thread returns. The test resets it first.
BuilderThread g_seen;
// It is initialised during static initialisation, before main, on the process's main thread, so it
// names the test's main thread.
const pthread_t g_test_main = pthread_self();

// Records its thread and stack size, then builds normally, so the call still returns a context.
AppContext recording_builder(EmbeddedAssetRecord record) {
    g_seen.main_thread = pthread_equal(pthread_self(), g_test_main) != 0;
    pthread_attr_t attr;
    // If pthread_getattr_np fails, stack stays 0 and the 8 MiB check fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &g_seen.stack);
        pthread_attr_destroy(&attr);
    }
    return build_app_context(record);
}

// Throws to show that the exception is caught inside build_app_context_on_thread. It becomes a
// null result and one stderr line rather than propagating.
AppContext failing_builder(EmbeddedAssetRecord) { throw std::runtime_error("boom"); }

TEST(AppContext, ThreadHasAnEightMebibyteStack) {
    g_seen = {};
    auto c = build_app_context_on_thread(embedded_asset_record(), recording_builder);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(g_seen.main_thread);
    // 8 * 1024 * 1024 = 8388608 bytes exactly, not merely at least.
    EXPECT_EQ(g_seen.stack, 8u * 1024u * 1024u);
}

TEST(AppContext, AFailedBuildGivesNothingAndOneLine) {
    testing::internal::CaptureStderr();
    auto c = build_app_context_on_thread(embedded_asset_record(), failing_builder);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, nullptr);
    // The whole captured text must be this one line, newline included.
    EXPECT_EQ(err, "the generated application context failed during its creation\n");
}

// ------------------------------------------------------------- local files

TEST(LocalFiles, UrlsRoundTrip) {
    // The paths hold spaces, percent signs, '#', '?', '&', non-ASCII, a newline, quotes and a
    // backslash. Each must survive file_url_for_path and then path_from_file_url unchanged.
    const std::string paths[] = {
        "/home/me/Samples/kick.wav",
        "/a b/c%20d/#1?x=y&z/ü €/naïve.WAV",
        "/with\nnewline/and\"quote'/back\\slash.mp3",
    };
    for (const auto& p : paths) {
        const std::string url = file_url_for_path(p);
        EXPECT_EQ(url.rfind("quillet-file://localhost/", 0), 0u) << url;
        // After the fixed prefix, no space, '#', '?', '/', newline or double quote remains, so the
        // whole path is one percent-encoded segment.
        EXPECT_EQ(url.find_first_of(" #?/\n\"", std::string("quillet-file://localhost/").size()), std::string::npos)
            << url;
        EXPECT_EQ(path_from_file_url(url), p);
    }
    // The form encodeURIComponent gives.
    EXPECT_EQ(file_url_for_path("/a b/ü(1)!.wav"), "quillet-file://localhost/%2Fa%20b%2F%C3%BC(1)!.wav");
}

TEST(LocalFiles, BadUrlsGiveNoPath) {
    // A query and fragment after the path are dropped, and scheme and host match regardless of
    // case.
    EXPECT_EQ(path_from_file_url("quillet-file://localhost/%2Fa.wav?x=1#f"), "/a.wav");
    EXPECT_EQ(path_from_file_url("QUILLET-FILE://LOCALHOST/%2Fa.wav"), "/a.wav");
    // Refused inputs: another host, another scheme, a truncated or non-hex escape, an escape that
    // decodes to a NUL byte, and no path at all.
    for (const char* bad : {"quillet-file://other/%2Fa.wav", "quillet://app/%2Fa.wav", "file:///a.wav",
                            "quillet-file://localhost/%2Fa%2", "quillet-file://localhost/%zz", "quillet-file://localhost/%2Fa%00.wav",
                            "quillet-file://localhost"}) {
        EXPECT_EQ(path_from_file_url(bad), std::nullopt) << bad;
    }
}

// The tree mixes audio files, a text file, a directory and a FIFO named like audio, and symlinks.
// For a link, the resolved target's extension and kind decide.
TEST(LocalFiles, OnlyRegularAudioFilesAreServed) {
    qtest::TempDir tmp;
    // canonical makes the expected paths match what allowed_local_file resolves, even if the temp
    // directory sits behind a symlink.
    const fs::path d = fs::canonical(tmp.path);
    qtest::write_text(d / "kick.WAV", "RIFF");
    qtest::write_text(d / "loop.flac", "fLaC");
    qtest::write_text(d / "notes.txt", "secret");
    qtest::write_text(d / "Kit 1" / "snare.mid", "MThd");
    fs::create_directories(d / "folder.wav");
    fs::create_symlink(d / "notes.txt", d / "disguised.wav");
    // This link resolves to kick.WAV, and the resolved path is what is served.
    fs::create_symlink(d / "kick.WAV", d / "alias.aiff");
    ::mkfifo((d / "pipe.wav").c_str(), 0600);

    struct Case {
        std::string path;
        std::optional<fs::path> served;
    };
    // ".." is resolved, so "Kit 1/../kick.WAV" serves kick.WAV. Relative, empty, missing,
    // directory and pipe paths are refused.
    const std::vector<Case> cases = {
        {(d / "kick.WAV").string(), d / "kick.WAV"},
        {(d / "loop.flac").string(), d / "loop.flac"},
        {(d / "Kit 1" / "snare.mid").string(), d / "Kit 1" / "snare.mid"},
        {(d / "Kit 1" / ".." / "kick.WAV").string(), d / "kick.WAV"},
        {(d / "alias.aiff").string(), d / "kick.WAV"},  // a link to an audio file
        {(d / "notes.txt").string(), std::nullopt},
        {(d / "disguised.wav").string(), std::nullopt},  // a link to another kind of file
        {(d / "folder.wav").string(), std::nullopt},
        {(d / "pipe.wav").string(), std::nullopt},
        {(d / "gone.wav").string(), std::nullopt},
        {"kick.WAV", std::nullopt},  // relative
        {"", std::nullopt},
        {d.string(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = allowed_local_file(c.path);
        if (c.served) {
            ASSERT_TRUE(r) << c.path << ": " << r.error();
            EXPECT_EQ(*r, *c.served);
        } else {
            ASSERT_FALSE(r) << c.path;
            // The refusal text ends with the path as given, not a resolved one.
            EXPECT_EQ(r.error(), "asset protocol not configured to allow the path: " + c.path);
        }
    }
}

TEST(LocalFiles, AudioMimeTypes) {
    // Extensions match regardless of case; .aif/.aiff and .mid/.midi share a type. "/x.d/a" shows
    // that a dot in a directory name is no extension.
    const std::pair<const char*, const char*> cases[] = {
        {"/a.wav", "audio/wav"},   {"/a.WAV", "audio/wav"},     {"/a.aif", "audio/aiff"}, {"/a.aiff", "audio/aiff"},
        {"/a.flac", "audio/flac"}, {"/a.Mp3", "audio/mpeg"},    {"/a.ogg", "audio/ogg"},  {"/a.mid", "audio/midi"},
        {"/a.midi", "audio/midi"}, {"/x.d/a", "application/octet-stream"},
    };
    for (const auto& [path, mime] : cases) EXPECT_EQ(audio_mime_type(path), mime) << path;
}

// parse_range reads one Range header against a file size. The answer is Whole when there is no
// header or none it can use, Partial with inclusive first and last, or Unsatisfiable.
TEST(LocalFiles, ByteRanges) {
    using K = RangeAnswer::Kind;
    struct Case {
        std::optional<std::string> header;
        std::uint64_t size;
        K kind;
        std::uint64_t first, last;
    };
    // "bytes=90-200" on 100 bytes clips last to 99, and "bytes=-10" is the final ten, 90..99.
    // "bytes=100-" starts at the size, and "bytes=-0" asks for nothing, so both are Unsatisfiable.
    // Reversed, multiple, other-unit, non-numeric, endless-suffix and 2^64 values fall back to
    // Whole.
    const std::vector<Case> cases = {
        {std::nullopt, 100, K::Whole, 0, 0},
        {"bytes=0-9", 100, K::Partial, 0, 9},
        {"bytes=10-", 100, K::Partial, 10, 99},
        {"bytes=90-200", 100, K::Partial, 90, 99},  // clipped at the end
        {"bytes=-10", 100, K::Partial, 90, 99},
        {"bytes=-500", 100, K::Partial, 0, 99},
        {" Bytes = 5 - 6 ", 100, K::Partial, 5, 6},
        {"bytes=99-99", 100, K::Partial, 99, 99},
        {"bytes=100-", 100, K::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
        {"bytes=-0", 100, K::Unsatisfiable, 0, 0},
        {"bytes=9-5", 100, K::Whole, 0, 0},  // malformed: ignored
        {"bytes=0-1,5-6", 100, K::Whole, 0, 0},
        {"items=0-5", 100, K::Whole, 0, 0},
        {"bytes=a-b", 100, K::Whole, 0, 0},
        {"bytes=5", 100, K::Whole, 0, 0},
        {"bytes=-", 100, K::Whole, 0, 0},
        {"bytes=18446744073709551616-", 100, K::Whole, 0, 0},
    };
    for (const auto& c : cases) {
        const auto r = parse_range(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, c.size);
        const std::string what = c.header.value_or("(none)");
        EXPECT_EQ(r.kind, c.kind) << what;
        // first and last are compared only for Partial answers.
        if (c.kind == K::Partial) {
            EXPECT_EQ(r.range.first, c.first) << what;
            EXPECT_EQ(r.range.last, c.last) << what;
        }
    }
}

// ----------------------------------------------------------------- dialogs

TEST(DialogRules, FilterPatternsIgnoreCase) {
    // Each letter becomes a bracket of its lower and upper case so the glob matches any case;
    // digits stay as they are.
    EXPECT_EQ(case_insensitive_pattern("json"), "*.[jJ][sS][oO][nN]");
    EXPECT_EQ(case_insensitive_pattern("csv"), "*.[cC][sS][vV]");
    EXPECT_EQ(case_insensitive_pattern("mp3"), "*.[mM][pP]3");
}

TEST(DialogRules, DefaultExtensionOnlyForBareNames) {
    // The extension is added only when the last component is bare. ".hidden" counts as bare,
    // "my.report" does not, a dot in a directory such as "v1.2" is ignored, and an empty extension
    // adds nothing.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"/tmp/report", "csv", "/tmp/report.csv"},
        {"/tmp/report.json", "csv", "/tmp/report.json"},
        {"/tmp/report.CSV", "csv", "/tmp/report.CSV"},
        {"/tmp/my.report", "csv", "/tmp/my.report"},
        {"/tmp/.hidden", "json", "/tmp/.hidden.json"},
        {"/tmp/v1.2/manifest", "json", "/tmp/v1.2/manifest.json"},
        {"/tmp/report", "", "/tmp/report"},
    };
    for (const auto& [path, ext, expected] : cases) EXPECT_EQ(with_default_extension(path, ext), expected) << path;
}


// ------------------------------------------------------------ page channel

// What the main thread takes, written out: "S[<script>]" or "T<n>".
std::vector<std::string> drain_all(PageChannel& channel, std::vector<int>& ran) {
    // take yields a Script, a Task, or monostate once the outbox is empty. Tasks run here, on the
    // taking thread.
    std::vector<std::string> out;
    for (;;) {
        PageChannel::Item item = channel.take();
        if (auto* s = std::get_if<PageChannel::Script>(&item)) {
            // Two joined events, for example, come out as "S2[...]".
            out.push_back("S" + std::to_string(s->events) + "[" + s->text + "]");
        } else if (auto* t = std::get_if<PageChannel::Task>(&item)) {
            (*t)();
            out.push_back("T" + std::to_string(ran.back()));
        } else {
            return out;
        }
    }
}

// Events posted back to back join into one script until a task is posted. The task stays behind
// them and later events start a new script, giving events, task, events, task.
TEST(PageChannel, JoinsEventsInOrderAndKeepsTasksBehindThem) {
    int wakes = 0;
    // The wake callback fires when a post finds the outbox idle, and not again until take has
    // found it empty.
    PageChannel channel([&] { ++wakes; });
    std::vector<int> ran;
    ASSERT_TRUE(channel.post_event("loudness-progress", R"({"current":1})"));
    EXPECT_EQ(wakes, 1);
    ASSERT_TRUE(channel.post_event("librarian-progress", R"({"phase":"done"})"));
    channel.post_task([&] { ran.push_back(1); });
    ASSERT_TRUE(channel.post_event("a", "null"));
    channel.post_task([&] { ran.push_back(2); });
    EXPECT_EQ(wakes, 1);  // told once until it finds the outbox empty
    // Each event is written as ["name",payload] followed by a comma, inside a script.
    EXPECT_EQ(drain_all(channel, ran),
              (std::vector<std::string>{R"(S2[["loudness-progress",{"current":1}],["librarian-progress",{"phase":"done"}],])",
                                        "T1", R"(S1[["a",null],])", "T2"}));
    ASSERT_TRUE(channel.post_event("b", "1"));
    EXPECT_EQ(wakes, 2);
}

// Names with spaces or quotes, and payloads that are empty or not exactly one JSON value, are
// refused with a fixed message. A refused event neither wakes nor queues anything.
TEST(PageChannel, RefusesBadEventsWithoutPostingThem) {
    int wakes = 0;
    PageChannel channel([&] { ++wakes; });
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"", "{}", "invalid event name"},
        {"a b", "{}", "invalid event name"},
        {"a\");alert(1);(\"", "{}", "invalid event name"},
        {"ok", "", "invalid event payload"},
        {"ok", "{}); alert(1", "invalid event payload"},
        {"ok", "{\"a\":1} {}", "invalid event payload"},
    };
    for (const auto& [name, payload, text] : cases) {
        const quillet::Status st = channel.post_event(name, payload);
        ASSERT_FALSE(st) << name << " " << payload;
        EXPECT_EQ(st.error(), text);
    }
    EXPECT_EQ(wakes, 0);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(channel.take()));
}

TEST(PageChannel, SplitsScriptsAtTheSizeLimit) {
    // The limit is 40 bytes and each ["ev",n], is 9 bytes: four fill 36, and a fifth would make
    // 45, so it starts a second script.
    PageChannel channel([] {}, 40);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(channel.post_event("ev", std::to_string(i)));  // 9 bytes each
    std::vector<std::size_t> sizes;
    std::string all;
    for (;;) {
        PageChannel::Item item = channel.take();
        auto* s = std::get_if<PageChannel::Script>(&item);
        if (s == nullptr) break;
        sizes.push_back(s->events);
        EXPECT_LE(s->text.size(), 40u);
        all += s->text;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 1}));
    EXPECT_EQ(all, R"(["ev",0],["ev",1],["ev",2],["ev",3],["ev",4],)");
}

// The batch goes into a single-quoted script string: quotes and backslashes
// of the payload (a path like "it's\a.wav") are escaped, and the script
// hands the page one JSON array.
TEST(PageChannel, BatchScriptQuotesThePayloads) {
    // Default limits are used, so both events share one script.
    PageChannel channel([] {});
    ASSERT_TRUE(channel.post_event("p", R"({"path":"/x/it's \"a\"\\b.wav"})"));
    ASSERT_TRUE(channel.post_event("q", "[]"));
    PageChannel::Item item = channel.take();
    auto* s = std::get_if<PageChannel::Script>(&item);
    ASSERT_NE(s, nullptr);
    // Inside the single-quoted string, ' becomes \' and each backslash doubles, while " stays. The
    // batch's trailing comma is dropped and the events are wrapped in [ ] to form one array.
    EXPECT_EQ(batch_script(s->text),
              R"(window.__QUILLET__.__emitBatch('[["p",{"path":"/x/it\'s \\"a\\"\\\\b.wav"}],["q",[]]]');)");
}

// A command that emits faster than the page takes its events waits once the
// backlog is full, and goes on as soon as the main thread takes some; across
// threads nothing is lost or reordered.
TEST(PageChannel, BacklogHoldsTheProducerAndKeepsOrder) {
    std::atomic<int> wakes{0};
    // A 64-byte script limit and a 256-byte backlog: post_event blocks while the backlog is full
    // until take frees room.
    PageChannel channel([&] { ++wakes; }, 64, 256);
    constexpr int kEvents = 3000;
    std::atomic<int> posted{0};
    std::thread producer([&] {
        for (int i = 0; i < kEvents; ++i) {
            ASSERT_TRUE(channel.post_event("n", std::to_string(i)));
            ++posted;
            // A task after every 500 events, six in all, checks that tasks keep their place among
            // events across threads.
            if (i % 500 == 499) channel.post_task([] {});
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Events here are about 10 bytes, so 256 bytes hold roughly 25, far fewer than 100.
    EXPECT_LT(posted.load(), 100);  // held by the 256-byte backlog
    std::string all;
    int tasks = 0;
    // Taking continues until every event is posted and all six tasks are seen, yielding when the
    // outbox is empty so the producer can post.
    while (tasks < kEvents / 500 || posted.load() < kEvents) {
        PageChannel::Item item = channel.take();
        if (auto* s = std::get_if<PageChannel::Script>(&item)) all += s->text;
        else if (std::holds_alternative<PageChannel::Task>(item)) ++tasks;
        else std::this_thread::yield();
    }
    producer.join();
    // Any scripts still queued after the join are drained too.
    for (PageChannel::Item item = channel.take(); auto* s = std::get_if<PageChannel::Script>(&item);
         item = channel.take())
        all += s->text;
    std::string expected;
    for (int i = 0; i < kEvents; ++i) expected += "[\"n\"," + std::to_string(i) + "],";
    // The scripts joined must give every event exactly once, in posting order.
    EXPECT_EQ(all, expected);
    EXPECT_GE(wakes.load(), 1);
}

// ---------------------------------------------------------- large replies

// The text of a piece's script string back as bytes (the escapes that
// piece_literal writes).
std::string unquote(std::string_view literal) {
    // put writes a code point as 1 to 4 UTF-8 bytes: U+00E9 gives C3 A9, and U+1F600 gives F0 9F
    // 98 80.
    std::string out;
    const auto put = [&](char32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    };
    // Reads n hex digits starting at position at.
    const auto hex = [&](std::size_t at, std::size_t n) {
        return static_cast<char32_t>(std::stoul(std::string(literal.substr(at, n)), nullptr, 16));
    };
    for (std::size_t i = 0; i < literal.size(); ++i) {
        if (literal[i] != '\\') {
            out += literal[i];
            continue;
        }
        const char e = literal[++i];
        if (e == 'n') {
            out += '\n';
        } else if (e == 'r') {
            out += '\r';
        } else if (e == 'x') {
            out += static_cast<char>(hex(i + 1, 2));
            i += 2;
        } else if (e == 'u') {
            char32_t cp = hex(i + 1, 4);
            i += 4;
            if (cp >= 0xD800 && cp < 0xDC00) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (hex(i + 3, 4) - 0xDC00);
                // Skips the six characters of the second escape.
                i += 6;
            }
            put(cp);
        } else {
            out += e;
        }
    }
    return out;
}

// True when the byte is a UTF-8 continuation byte (10xxxxxx), so cutting there would split a
// character.
bool inside_character(std::string_view text, std::size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

// A piece ends where its escaped form reaches the limit, never inside a
// character or an escape, and holds at least one character.
TEST(ReplyPieces, CutBetweenCharactersWithinTheLimit) {
    const std::tuple<std::string, std::size_t, std::size_t> cases[] = {
        {"abc", 10, 3},
        {"abcdef", 4, 4},
        {"ab\xC3\xA9z", 7, 2},                // é, written \u00e9, would end past the limit
        {"ab\xC3\xA9z", 8, 4},
        {"a\xE2\x82\xAC", 6, 1},              // €
        {"a\xE2\x82\xAC", 7, 4},
        {"\xF0\x9F\x98\x80x", 1, 4},          // 😀 (two escapes) alone is over the limit: still one character
        {"\xF0\x9F\x98\x80x", 12, 4},
        {"\xF0\x9F\x98\x80x", 13, 5},
        {"a\xF0\x9F\x98\x80", 12, 1},
        {"a'b", 2, 1},                        // the quote takes two bytes
        {"a'b", 3, 2},
        {"a\\b", 2, 1},
        {"a\nb", 3, 2},
        {"a\x01" "b", 4, 1},                  // \x01
        {"a\x01" "b", 5, 2},
        {"a\xE2\x80\xA8" "b", 6, 1},          // U+2028
        {"a\xE2\x80\xA8" "b", 7, 4},
        {"\xE9" "abc", 6, 1},                 // a byte of no character counts alone
        {"\xE9" "abc", 7, 2},
        {"a\xE2\x82" "b", 6, 1},              // a cut-short character stays whole
        {"a\xE2\x82" "b", 7, 3},
        {"a\x80\x80" "b", 7, 2},
        {"a\x80\x80" "b", 13, 3},
    };
    for (const auto& [text, max, length] : cases) EXPECT_EQ(piece_length(text, max), length) << text << " " << max;
}

TEST(ReplyPieces, LiteralEscapesWhatEndsOrBreaksAScriptString) {
    EXPECT_EQ(piece_literal("plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), "plain \\u00e9\\u20ac\\ud83d\\ude00");
    EXPECT_EQ(piece_literal("it's \\ \"q\"\n\r\t\x01\x7F"), "it\\'s \\\\ \"q\"\\n\\r\\x09\\x01\x7F");
    EXPECT_EQ(piece_literal("\xE2\x80\xA8|\xE2\x80\xA9|\xF4\x8F\xBF\xBF"), "\\u2028|\\u2029|\\udbff\\udfff");
    // Bytes that are no character: each such part as U+FFFD.
    EXPECT_EQ(piece_literal("a\xE9" "b\xE2\x82" "c\xC0\xAF" "d\xED\xA0\x80" "e\xF8\x88\x80\x80"),
              "a\\ufffdb\\ufffdc\\ufffdd\\ufffde\\ufffd");
    // The piece's literal is wrapped in the __replyPiece call with the same escaping.
    EXPECT_EQ(reply_piece_script("{\"a\":'x'}"), "window.__QUILLET__.__replyPiece('{\"a\":\\'x\\'}');");
}

// Every limit cuts a text of one- to four-byte characters and escapes into
// pieces of ASCII that join to the text, each within the limit.
TEST(ReplyPieces, PiecesJoinToTheText) {
    // Repeats a line mixing ASCII, two-, three- and four-byte characters, quotes, backslashes and
    // U+2028.
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "#" + std::to_string(i) + " \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 'q' \\\"dq\\\" \\n\xE2\x80\xA8\n";
    // Starts at 12, the escaped size of the four-byte emoji, so any single character fits within
    // the limit.
    for (std::size_t max = 12; max <= 80; ++max) {
        std::string joined;
        for (std::string_view rest = text; !rest.empty();) {
            const std::size_t n = piece_length(rest, max);
            ASSERT_GT(n, 0u);
            ASSERT_FALSE(inside_character(rest, n)) << max;
            const std::string literal = piece_literal(rest.substr(0, n));
            EXPECT_LE(literal.size(), max);
            // Every literal byte is ASCII between 1 and 126, with no NUL, DEL or raw high byte.
            EXPECT_TRUE(std::all_of(literal.begin(), literal.end(), [](char c) { return c > 0 && c < 0x7F; }));
            // unquote reverses piece_literal, so each piece decodes to exactly the bytes it
            // covered.
            EXPECT_EQ(unquote(literal), rest.substr(0, n));
            joined += unquote(literal);
            rest.remove_prefix(n);
        }
        EXPECT_EQ(joined, text) << max;
    }
}

// A reply up to the script limit is answered as it is; a larger one goes as
// pieces behind the events before it and ahead of what follows, and the
// answer counts them.
TEST(PageChannel, LargeRepliesGoAsPiecesInOrder) {
    // Script size limit of 64 bytes.
    PageChannel channel([] {}, 64);
    // A reply that fits comes back unchanged and queues nothing.
    EXPECT_EQ(channel.post_reply("{\"ok\":true,\"value\":1}"), "{\"ok\":true,\"value\":1}");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(channel.take()));

    std::string envelope = "{\"ok\":true,\"value\":[";
    // 40 entries, each with é, an emoji, ' and ", take the envelope far past 64 bytes once
    // escaped.
    for (int i = 0; i < 40; ++i) envelope += (i ? ",\"" : "\"") + std::to_string(i) + " \xC3\xA9\xF0\x9F\x98\x80'\"";
    envelope += "]}";
    ASSERT_TRUE(channel.post_event("before", "1"));
    // A large reply returns {"pieces":N} and queues N Piece items behind the pending event script.
    const std::string answer = channel.post_reply(envelope);
    channel.post_task([] {});
    // The event posted before the reply comes out first.
    ASSERT_TRUE(std::holds_alternative<PageChannel::Script>(channel.take()));
    const std::string head = "window.__QUILLET__.__replyPiece('", tail = "');";
    std::string joined;
    std::size_t pieces = 0;
    for (;;) {
        PageChannel::Item item = channel.take();
        auto* piece = std::get_if<PageChannel::Piece>(&item);
        if (piece == nullptr) {
            // The task posted after the reply follows right after the last piece.
            EXPECT_TRUE(std::holds_alternative<PageChannel::Task>(item));
            break;
        }
        ++pieces;
        ASSERT_TRUE(piece->script.starts_with(head) && piece->script.ends_with(tail));
        const std::string literal = piece->script.substr(head.size(), piece->script.size() - head.size() - tail.size());
        EXPECT_LE(literal.size(), 64u);
        joined += unquote(literal);
    }
    EXPECT_GT(pieces, 5u);
    EXPECT_EQ(answer, "{\"pieces\":" + std::to_string(pieces) + "}");
    EXPECT_EQ(joined, envelope);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(channel.take()));
}

// Jobs must run on a thread other than the caller's, one at a time, in posting order.
TEST(CommandThread, RunsJobsOneAtATimeInOrderOffTheCallersThread) {
    std::vector<int> order;
    std::atomic<int> running{0}, most{0};
    std::thread::id where;
    std::promise<void> all_done;
    {
        CommandThread commands;
        for (int i = 0; i < 20; ++i) {
            commands.post([&, i] {
                // running counts the jobs inside at once; most keeps the peak, which must stay 1.
                most = std::max(most.load(), ++running);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                order.push_back(i);
                where = std::this_thread::get_id();
                --running;
                if (i == 19) all_done.set_value();
            });
        }
        // Waiting for the last job makes sure all twenty have run before commands is destroyed at
        // the block's end.
        all_done.get_future().wait();
    }
    std::vector<int> expected(20);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(most.load(), 1);
    // where is set by the jobs and read only after the wait.
    EXPECT_NE(where, std::this_thread::get_id());
}

// stop lets the running job finish and drops the queued one, so ran ends at 1 rather than 101.
TEST(CommandThread, StopLetsTheRunningJobFinishAndDropsTheRest) {
    std::atomic<int> ran{0};
    std::atomic<bool> stopping{false};
    std::promise<void> started;
    CommandThread commands;
    // The running job lasts until the stop is on its way, and a while more,
    // so that the stop comes while it runs even when this thread is slow to
    // get the processor back on a busy machine.
    commands.post([&] {
        started.set_value();
        // Waits up to 60 s (6000 × 10 ms) for stopping, then 500 ms more.
        for (int i = 0; i < 6000 && !stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ++ran;
    });
    commands.post([&] { ran += 100; });
    // The first job has started before stop, so the second is still queued when stop is called.
    started.get_future().wait();
    stopping = true;
    commands.stop();
    // ran already counts the first job here, so stop returned only after that job finished.
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
