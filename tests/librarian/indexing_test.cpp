/*
 * Tests the librarian indexer. index_librarian_folders walks the given roots, reports progress
 * through an EventSink, and builds one entry per file with its name, size and time fields. It can
 * also add audio metadata and flag name and content twins. Recorder captures events as text,
 * progress builds the expected event line, and index_ok turns a failed run into a test failure.
 * Other tests cover walk_library order and folders that change during a walk, ContentHasher, the
 * JSON reply form, and the command driver run through qtest::invoke. Several tests lower
 * RLIMIT_NOFILE to force open failures, and they restore it before asserting.
 */
#include "librarian/indexing.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "audio/discovery.h"
#include "audio/fixtures.h"
#include "base/platform.h"
#include "json/json.h"
#include "librarian/library_walk.h"
#include "support/invoke.h"

using namespace quillet;
using namespace quillet::librarian;
using qtest::TempDir;
using qtest::write_text;

namespace {

// Collects events as the page would get them.
struct Recorder : EventSink {
    // Each event is stored as its name, one space and the payload, in arrival order, so a test can
    // compare a whole run's sequence with one EXPECT_EQ.
    std::vector<std::string> lines;
    // Always returns an empty Status, so the indexer never sees a delivery failure from this sink.
    Status deliver(std::string_view name, const std::string& payload) override {
        lines.push_back(std::string(name) + " " + payload);
        return {};
    }
};

// Builds the exact line Recorder stores for a progress event: the event name followed by the
// compact JSON of LibrarianProgress. For example, progress(0, 1, "", "collecting") is the first
// line of every run in these tests.
std::string progress(int current, int total, const std::string& path, const std::string& phase) {
    return "librarian-progress " + json::to_compact(LibrarianProgress{static_cast<std::uint64_t>(current),
                                                                      static_cast<std::uint64_t>(total), path, phase});
}

// A failure is recorded as a non-fatal expectation with its error text, and an empty
// LibrarianIndex is returned so the test goes on and fails on its own checks. With rec null no
// events are gathered.
LibrarianIndex index_ok(const std::vector<std::string>& folders, bool hash, bool meta = false,
                        Recorder* rec = nullptr) {
    auto r = index_librarian_folders(rec, folders, hash, meta);
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error());
    return r ? *r : LibrarianIndex{};
}

// Linear search by full path that returns the first match or null. With overlapping roots only the
// first copy is found.
const LibrarianEntry* find_entry(const LibrarianIndex& idx, const std::string& path) {
    for (const auto& e : idx.entries)
        if (e.path == path) return &e;
    return nullptr;
}

std::string str(const std::filesystem::path& p) { return p.string(); }

}  // namespace

// None of these lists yields a file: an empty list, a missing folder with a path that is not a
// folder, and a root with an embedded NUL. That root is built with the length constructor so the
// NUL and the bytes after it are kept. The roots are still echoed unchanged.
TEST(LibrarianIndexing, EmptyFolderListAndMissingFolders) {
    for (const std::vector<std::string>& folders :
         {std::vector<std::string>{}, std::vector<std::string>{"/no/such/folder", "/etc/hostname"},
          std::vector<std::string>{std::string("/tmp\0/x", 7)}}) {
        Recorder rec;
        auto idx = index_ok(folders, true, true, &rec);
        EXPECT_EQ(idx.roots, folders);
        EXPECT_TRUE(idx.entries.empty());
        EXPECT_TRUE(idx.duplicate_groups.empty());
        // Even with both flags on and nothing found, the run reports collecting as 0 of 1 and done
        // as 1 of 1; the total is never 0.
        EXPECT_EQ(rec.lines, (std::vector<std::string>{progress(0, 1, "", "collecting"), progress(1, 1, "", "done")}));
    }
}

// Of the three files only b.wav is audio, so only it gets a metadata event, right after its
// indexing event and with the same counters. Hashing is a second pass after all indexing: it
// counts from 1 again and sends an event for every file. Done reports 3 of 3 with an empty path.
TEST(LibrarianIndexing, EventSequenceWithBothFlags) {
    TempDir d;
    write_text(d / "a.fxp", "1");
    write_text(d / "b.wav", qtest::wav_bytes({}, qtest::pcm16({0, 0})));
    write_text(d / "c.zip", "333");
    Recorder rec;
    index_ok({str(d.path)}, true, true, &rec);
    const std::string a = str(d / "a.fxp"), b = str(d / "b.wav"), c = str(d / "c.zip");
    EXPECT_EQ(rec.lines, (std::vector<std::string>{
                             progress(0, 1, "", "collecting"), progress(1, 3, a, "indexing"),
                             progress(2, 3, b, "indexing"), progress(2, 3, b, "metadata"),
                             progress(3, 3, c, "indexing"), progress(1, 3, a, "hashing"),
                             progress(2, 3, b, "hashing"), progress(3, 3, c, "hashing"), progress(3, 3, "", "done")}));
}

// Name twins need the same lower-cased stem and the same size. The three 1200-byte Kick files
// match across case and extension, but the Snare files are 10 and 11 bytes and are not grouped.
// The group lists its members in ascending path order.
TEST(LibrarianIndexing, NameDuplicatesByStemAndSize) {
    TempDir d;
    write_text(d / "A/Kick.wav", std::string(1200, 'a'));
    write_text(d / "B/kick.WAV", std::string(1200, 'b'));
    write_text(d / "B/Kick.aif", std::string(1200, 'c'));
    write_text(d / "A/Snare.wav", std::string(10, 'a'));
    write_text(d / "B/snare.wav", std::string(11, 'a'));
    auto idx = index_ok({str(d / "A"), str(d / "B")}, false);
    ASSERT_EQ(idx.duplicate_groups.size(), 1u);
    EXPECT_EQ(idx.duplicate_groups[0],
              (std::vector<std::string>{str(d / "A/Kick.wav"), str(d / "B/Kick.aif"), str(d / "B/kick.WAV")}));
    for (const auto& e : idx.entries) {
        // is_duplicate follows membership of a name group. With hashing off no entry is ever a
        // content twin.
        EXPECT_EQ(e.is_duplicate, e.name.starts_with("K") || e.name.starts_with("k")) << e.path;
        EXPECT_FALSE(e.is_hash_duplicate);
    }
}

// Five 2-byte files form a group of two "b" files and a group of three "a" files. The smaller
// group comes first, so groups are ordered by ascending member count.
TEST(LibrarianIndexing, GroupsSortedByMemberCount) {
    TempDir d;
    for (auto n : {"x/a.wav", "y/a.wav", "z/a.wav", "x/b.wav", "y/b.wav"}) write_text(d / n, "12");
    auto idx = index_ok({str(d.path)}, false);
    ASSERT_EQ(idx.duplicate_groups.size(), 2u);
    EXPECT_EQ(idx.duplicate_groups[0].size(), 2u);
    EXPECT_EQ(idx.duplicate_groups[1].size(), 3u);
}

// No two files share a stem, so duplicate_groups stays empty in both runs. Content twins are
// flagged only with hash on: one.wav and two.flac hold the same bytes, and so do the two empty
// files in different folders. other.wav has the same 12-byte size as them but other bytes, and
// lonely.mp3 has a size no other file has. A content twin sets is_duplicate too.
TEST(LibrarianIndexing, ContentDuplicatesOnlyWithHashFlag) {
    TempDir d;
    write_text(d / "one.wav", "same content");
    write_text(d / "two.flac", "same content");
    write_text(d / "other.wav", "diff content");
    write_text(d / "lonely.mp3", "a size nobody else has");
    write_text(d / "e1.zip", "");
    write_text(d / "sub/e2.fst", "");
    for (bool hash : {false, true}) {
        auto idx = index_ok({str(d.path)}, hash);
        EXPECT_TRUE(idx.duplicate_groups.empty());
        for (const auto& e : idx.entries) {
            bool twin = hash && (e.name == "one.wav" || e.name == "two.flac" || e.name == "e1.zip" ||
                                 e.name == "e2.fst");
            EXPECT_EQ(e.is_duplicate, twin) << e.path << " hash " << hash;
            EXPECT_EQ(e.is_hash_duplicate, twin) << e.path << " hash " << hash;
        }
    }
}

// The same file reached from three roots gives three entries with one path, each relative to its
// own root. All three are name and content twins of each other, and the single group repeats the
// path three times.
TEST(LibrarianIndexing, OverlappingRootsIndexEachCopy) {
    TempDir d;
    write_text(d / "Drums/Kick.wav", "k");
    const std::string root = str(d.path), sub = str(d / "Drums");
    auto idx = index_ok({root, sub, root}, true);
    ASSERT_EQ(idx.entries.size(), 3u);
    const std::string kick = str(d / "Drums/Kick.wav");
    // Equal names and paths keep collection order.
    EXPECT_EQ(idx.entries[0].relative, "Drums/Kick.wav");
    EXPECT_EQ(idx.entries[1].relative, "Kick.wav");
    EXPECT_EQ(idx.entries[2].relative, "Drums/Kick.wav");
    for (const auto& e : idx.entries) {
        EXPECT_EQ(e.path, kick);
        EXPECT_TRUE(e.is_duplicate && e.is_hash_duplicate);
    }
    ASSERT_EQ(idx.duplicate_groups.size(), 1u);
    EXPECT_EQ(idx.duplicate_groups[0], (std::vector<std::string>(3, kick)));
}

// The file under the hidden folder and the file with no extension are not indexed, which leaves
// two entries.
TEST(LibrarianIndexing, EntryFieldsAndRelativePaths) {
    TempDir d;
    write_text(d / "Drums/Kick.wav", "kick");
    write_text(d / "top.NMSV", "p");
    write_text(d / ".hidden/x.wav", "h");
    write_text(d / "noext", "n");
    // 2023-11-14 22:13:20.123 UTC
    struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
    // The modification time is set with nanoseconds so the test can check that modified_ms keeps
    // whole milliseconds.
    ASSERT_EQ(::utimensat(AT_FDCWD, (d / "Drums/Kick.wav").c_str(), times, 0), 0);
    // Trailing slash on the root: still one separator dropped.
    auto idx = index_ok({str(d.path) + "/"}, false);
    ASSERT_EQ(idx.entries.size(), 2u);
    const LibrarianEntry& kick = idx.entries[0];
    EXPECT_EQ(kick.name, "Kick.wav");
    EXPECT_EQ(kick.relative, "Drums/Kick.wav");
    EXPECT_EQ(kick.extension, "wav");
    EXPECT_EQ(kick.size_bytes, 4u);
    // 1700000000 s × 1000 + 123456789 ns / 1000000 = 1700000000000 + 123; the sub-millisecond part
    // is dropped.
    EXPECT_EQ(kick.modified_ms, 1700000000123u);
    const LibrarianEntry& top = idx.entries[1];
    EXPECT_EQ(top.relative, "top.NMSV");
    // The extension loses its dot but keeps its case.
    EXPECT_EQ(top.extension, "NMSV");
}

// Entries sort by lower-cased name, then by path. "a.wav" comes before "a.wav.zip" as its prefix.
// a/b.wav and b/B.wav tie as "b.wav", and the path breaks the tie with "a/" first. The non-ASCII
// name goes last because its first byte is above every ASCII letter.
TEST(LibrarianIndexing, FinalOrderByLowerNameThenPath) {
    TempDir d;
    write_text(d / "b/B.wav", "1");
    write_text(d / "a/b.wav", "22");
    write_text(d / "a.wav.zip", "333");
    write_text(d / "a.wav", "4444");
    write_text(d / "Ä.wav", "55555");
    write_text(d / "z.wav", "666666");
    auto idx = index_ok({str(d.path)}, false);
    std::vector<std::string> names;
    for (const auto& e : idx.entries) names.push_back(e.relative);
    EXPECT_EQ(names, (std::vector<std::string>{"a.wav", "a.wav.zip", "a/b.wav", "b/B.wav", "z.wav", "Ä.wav"}));
}

TEST(LibrarianIndexing, MetadataForAudioFilesOnly) {
    TempDir d;
    // One second of 8 kHz mono, made into FLAC and MP3 too.
    write_text(d / "Loop 124bpm.wav", qtest::wav_bytes({1, 1, 8000, 16}, qtest::pcm16(std::vector<int>(8000, 100))));
    const std::string wav = str(d / "Loop 124bpm.wav");
    // The FLAC and MP3 copies are made by external command-line encoders, so the test needs them
    // installed and stops at this assertion if they are missing.
    ASSERT_EQ(std::system(("sox -q " + qtest::sh_quote(wav) + " " + qtest::sh_quote(str(d / "hit.flac"))).c_str()), 0);
    ASSERT_EQ(std::system(("lame --silent -b 64 " + qtest::sh_quote(wav) + " " + qtest::sh_quote(str(d / "pad.mp3")))
                              .c_str()),
              0);
    write_text(d / "preset.fxp", "not audio");
    Recorder rec;
    auto idx = index_ok({str(d.path)}, false, true, &rec);
    ASSERT_EQ(idx.entries.size(), 4u);
    const auto* loop = find_entry(idx, wav);
    ASSERT_TRUE(loop && loop->duration_ms);
    EXPECT_EQ(*loop->duration_ms, 1000u);
    // hit.flac and pad.mp3 hold the same audio yet are oneshot, so here the name "Loop 124bpm"
    // decides the kind, and the BPM matches the number in that name.
    EXPECT_EQ(loop->audio_kind, "loop");
    EXPECT_EQ(loop->bpm_estimate, std::optional<std::uint32_t>(124));
    const auto* flac = find_entry(idx, str(d / "hit.flac"));
    ASSERT_TRUE(flac && flac->duration_ms);
    EXPECT_EQ(*flac->duration_ms, 1000u);
    EXPECT_EQ(flac->audio_kind, "oneshot");
    const auto* mp3 = find_entry(idx, str(d / "pad.mp3"));
    ASSERT_TRUE(mp3 && mp3->duration_ms);
    // Encoder delay and padding make an MP3 a little longer than its source.
    EXPECT_NEAR(static_cast<double>(*mp3->duration_ms), 1000.0, 200.0);
    EXPECT_EQ(mp3->audio_kind, "oneshot");
    const auto* preset = find_entry(idx, str(d / "preset.fxp"));
    ASSERT_TRUE(preset);
    EXPECT_EQ(preset->duration_ms, std::nullopt);
    EXPECT_EQ(preset->audio_kind, "");
    // There are three metadata events, one per audio file, and none for the preset.
    EXPECT_EQ(std::count_if(rec.lines.begin(), rec.lines.end(),
                            [](const std::string& l) { return l.find("\"metadata\"") != std::string::npos; }),
              3);

    Recorder off;
    // With meta off no entry gets a kind and no metadata event is sent.
    auto plain = index_ok({str(d.path)}, false, false, &off);
    for (const auto& e : plain.entries) EXPECT_EQ(e.audio_kind, "");
    for (const auto& l : off.lines) EXPECT_EQ(l.find("\"metadata\""), std::string::npos);
}

// Each name holds a byte that is not valid UTF-8. The two files have the same 4-byte content.
TEST(LibrarianIndexing, UndecodableNamesKeepTheirBytes) {
    TempDir d;
    write_text(d.path / std::string("a\xff.wav"), "same");
    write_text(d.path / std::string("b\xfe.wav"), "same");
    auto idx = index_ok({str(d.path)}, true);
    ASSERT_EQ(idx.entries.size(), 2u);
    // Different real names: no name twins; the same content: content twins.
    EXPECT_TRUE(idx.duplicate_groups.empty());
    // The name and extension are shown as their lossy text, as the path is.
    EXPECT_EQ(idx.entries[0].name, "a\xEF\xBF\xBD.wav");
    EXPECT_EQ(idx.entries[1].name, "b\xEF\xBF\xBD.wav");
    for (const auto& e : idx.entries) {
        EXPECT_EQ(e.extension, "wav");
        EXPECT_TRUE(e.is_hash_duplicate) << e.path;
        EXPECT_NE(e.path.find("\xEF\xBF\xBD"), std::string::npos);
    }
}

// A file under a folder whose name is not valid text, or named so itself,
// gets the same metadata as a byte-identical file beside it: the header is
// read through the real bytes, not the lossy text.
TEST(LibrarianIndexing, MetadataThroughPathsThatAreNotText) {
    TempDir d;
    // Half a second of 8 kHz mono.
    const std::string wav = qtest::wav_bytes({1, 1, 8000, 16}, qtest::pcm16(std::vector<int>(4000, 100)));
    write_text(d / "Cafe Snare.wav", wav);
    write_text(d / std::string("Caf\xE9 Snare.wav"), wav);
    write_text(d / std::string("dir\xE9") / "Kick.WAV", wav);
    auto idx = index_ok({str(d.path)}, false, true);
    ASSERT_EQ(idx.entries.size(), 3u);
    for (const auto& e : idx.entries) {
        ASSERT_TRUE(e.duration_ms) << e.path;
        EXPECT_EQ(*e.duration_ms, 500u) << e.path;
        EXPECT_EQ(e.audio_kind, "oneshot") << e.path;
    }
    // Sorted by the shown names: "caf\uFFFD…" after "cafe…" (U+FFFD is above 'e').
    EXPECT_EQ(idx.entries[0].name, "Cafe Snare.wav");
    EXPECT_EQ(idx.entries[1].name, "Caf\xEF\xBF\xBD Snare.wav");
    EXPECT_EQ(idx.entries[1].extension, "wav");
    EXPECT_EQ(idx.entries[1].relative, "Caf\xEF\xBF\xBD Snare.wav");
    // Kick.WAV lies under the folder whose name is not text and sorts last, since its lowered name
    // "kick.wav" follows both snare names.
    EXPECT_EQ(idx.entries[2].name, "Kick.WAV");
    EXPECT_EQ(idx.entries[2].extension, "WAV");
    EXPECT_EQ(idx.entries[2].relative, "dir\xEF\xBF\xBD/Kick.WAV");
}

// The reply text is written straight from the run's compact form: it must be
// byte for byte the record writer's text of the same run, events included,
// for names that need escapes, are not ASCII, or are not text at all.
TEST(LibrarianIndexing, ReplyTextIsTheRecordWritersText) {
    // Names cover quotes, backslash, tab, a control byte, non-ASCII text and bytes that are not
    // text. Three root lists (plain, trailing slash, and overlapping with a missing folder) are
    // crossed with both flags, for twelve runs in all.
    TempDir d;
    const std::string wav = qtest::wav_bytes({1, 1, 8000, 16}, qtest::pcm16(std::vector<int>(4000, 100)));
    write_text(d / "Pack" / "Kick 120bpm.wav", wav);
    write_text(d / "Pack" / "kick 120BPM.WAV", wav);
    write_text(d / std::string("Pack\xE9") / "Kick 120bpm.wav", wav);
    write_text(d / "\xC3\x89" "cho" / std::string("quote\"back\\tab\tctl\x01.mp3"), "x");
    write_text(d / "\xC3\x89" "cho" / std::string("\xC3\x84pfel loop.flac"), "same");
    write_text(d / "\xC3\x89" "cho" / std::string("sur\xED\xA0\x80 cut\xE2\x82.wav"), "same");
    write_text(d / "noext" / "notes.txt", "");
    const std::vector<std::vector<std::string>> roots = {
        {str(d.path)}, {str(d.path) + "/"}, {str(d.path), str(d / "Pack"), str(d / "missing")}};
    for (const auto& folders : roots) {
        for (bool hash : {false, true}) {
            for (bool meta : {false, true}) {
                Recorder record_events, text_events;
                auto record = index_librarian_folders(&record_events, folders, hash, meta);
                auto text = index_librarian_folders_json(&text_events, folders, hash, meta);
                ASSERT_TRUE(record.ok() && text.ok());
                // The JSON entry point must return exactly to_compact of the record result and
                // send the same events in the same order.
                EXPECT_EQ(*text, json::to_compact(*record)) << folders[0] << hash << meta;
                EXPECT_EQ(text_events.lines, record_events.lines);
            }
        }
    }
}

// Content twins are found from the size, then the first 4 KiB, then the
// whole file; the flags must be those of hashing every same-size file whole.
TEST(LibrarianIndexing, ContentFlagsEqualThoseOfWholeFileHashes) {
    TempDir d;
    // The tail files are 16384 + 8 = 16392 bytes: past the first 4 KiB their heads are equal, so
    // only the whole-file stage can tell them apart.
    const std::string head(16384, 'h');
    struct File {
        const char* name;
        std::string bytes;
    };
    const std::vector<File> table = {
        {"tail_a.wav", head + "tail one"},  // equal heads, equal sizes, other tails
        {"tail_b.wav", head + "tail two"},
        {"copy_a.wav", head + "copy!!!!"},  // same size as the tails, an exact copy pair
        {"sub/copy_b.wav", head + "copy!!!!"},
        {"last_byte_a.wav", std::string(4096, 'x') + "1"},  // differs just past the head
        {"last_byte_b.wav", std::string(4096, 'x') + "2"},
        {"page_a.wav", std::string(4096, 'p')},  // exactly one head long, copies
        {"page_b.wav", std::string(4096, 'p')},
        {"page_c.wav", std::string(4095, 'p') + "q"},
        {"small_a.wav", "small"},  // small copies, finished by the head
        {"small_b.wav", "small"},
        {"small_c.wav", "SMALL"},
        {"other_head.wav", std::string(16392, 'o')},  // same size as the tails, other head
        {"alone.wav", "a size of its own"},
        {"empty_a.wav", ""},
        {"empty_b.wav", ""},
    };
    for (const auto& f : table) write_text(d / f.name, f.bytes);

    // Whole-file hashes of every file that shares its size with another.
    ContentHasher hasher;
    std::map<std::string, std::vector<std::string>> by_digest;
    for (const auto& f : table) {
        // The count includes the file itself, so a result below 2 means no other file has its size
        // and it is never hashed.
        const std::size_t same_size = static_cast<std::size_t>(std::count_if(
            table.begin(), table.end(), [&](const File& g) { return g.bytes.size() == f.bytes.size(); }));
        if (same_size < 2) continue;
        // hash_file takes the real path and a shown name that is used in errors. It returns ok
        // with an optional digest, whose bytes are used here as a map key.
        auto h = hasher.hash_file(str(d / f.name), f.name);
        ASSERT_TRUE(h.ok() && h->has_value());
        by_digest[std::string((*h)->begin(), (*h)->end())].push_back(str(d / f.name));
    }
    std::set<std::string> expected;
    for (const auto& [digest, paths] : by_digest)
        if (paths.size() >= 2) expected.insert(paths.begin(), paths.end());
    // The eight files are the copy, page, small and empty pairs. The tails, the last_byte pair,
    // page_c, small_c and other_head each differ from every file of their size.
    EXPECT_EQ(expected.size(), 8u);  // copy, page, small and empty pairs

    for (unsigned workers : {1u, 4u}) {
        // The sink is null and the fifth argument sets the worker count. The flags must not depend
        // on how many workers share the hashing.
        auto r = index_librarian_folders(nullptr, {str(d.path)}, true, false, workers);
        ASSERT_TRUE(r.ok()) << r.error();
        std::set<std::string> flagged;
        for (const auto& e : r->entries)
            if (e.is_hash_duplicate) flagged.insert(e.path);
        EXPECT_EQ(flagged, expected) << workers << " workers";
    }
}

// The walk's order is the sorted listing's, whatever the number of workers.
TEST(LibrarianIndexing, WalkOrderIsTheSortedListing) {
    TempDir d;
    // Each file holds its own name as content. Of the 17 names the listing keeps 14, and the walk
    // must give those paths in the listing's order.
    for (const char* name : {"Kick.wav", "Kick 2.wav", "Kick/01.wav", "Kick/b/z.wav", "Kick/B.wav", "B.wav",
                             "a.wav", "a!/x.wav", "a/x.wav", "\xC3\xA9t\xC3\xA9.wav", "z/y/x/w.mp3",
                             "z/y.fxp", ".hidden/no.wav", "z/.dot.wav", "notes.txt", "$RECYCLE.BIN/no.wav",
                             "$Recycle.Bin2/yes.wav"})
        write_text(d / name, name);
    auto sorted = audio::list_librarian_files(d.path);
    ASSERT_TRUE(sorted.ok());
    std::vector<std::string> expected;
    for (const auto& p : *sorted) expected.push_back(p.native());
    ASSERT_EQ(expected.size(), 14u);
    for (unsigned workers : {1u, 2u, 8u}) {
        auto walked = walk_library({str(d.path)}, workers);
        ASSERT_TRUE(walked.ok()) << walked.error();
        std::vector<std::string> got;
        // walk_library returns file records, and walked->path(f) rebuilds each one's full path.
        for (const auto& f : walked->files) got.emplace_back(walked->path(f));
        EXPECT_EQ(got, expected) << workers << " workers";
    }
}

// A sub-folder that is gone when the walk opens it is skipped, as a file
// that vanishes is; so is one that has become a file or a link since its
// parent was listed (a link swapped in is never followed out of the
// library). One that cannot be opened for another reason still fails the
// walk.
TEST(LibrarianIndexing, VanishedSubFolderIsSkipped) {
    namespace fs = std::filesystem;
    // Files under outside must never appear in a walk, whatever is swapped in for "gone".
    TempDir d, outside;
    write_text(d / "a.wav", "a");
    write_text(d / "gone" / "g.wav", "g");
    write_text(d / "gone" / "deeper" / "h.wav", "h");
    write_text(d / "kept" / "k.wav", "k");
    write_text(outside / "OUTSIDE.wav", "o");
    write_text(outside / "deeper" / "OUTSIDE 2.wav", "o");
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> replace;
    };
    const std::vector<Case> cases = {
        {"removed", [](const fs::path& p) { fs::remove_all(p); }},
        {"a file",
         [](const fs::path& p) {
             fs::remove_all(p);
             write_text(p, "now a file");
         }},
        {"a link to an outside folder",
         [&](const fs::path& p) {
             fs::remove_all(p);
             fs::create_directory_symlink(outside.path, p);
         }},
        {"a link to a file",
         [&](const fs::path& p) {
             fs::remove_all(p);
             fs::create_symlink(outside / "OUTSIDE.wav", p);
         }},
        {"a dangling link",
         [&](const fs::path& p) {
             fs::remove_all(p);
             fs::create_symlink(outside / "nothing", p);
         }},
        {"a link swapped in atomically",
         [&](const fs::path& p) {
             const fs::path link = p.parent_path() / "link";
             fs::create_directory_symlink(outside.path, link);
             // RENAME_EXCHANGE swaps the link and the folder in one step, so the folder's path is
             // never absent; the old folder, now at "link", is then removed.
             ASSERT_EQ(::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, p.c_str(), RENAME_EXCHANGE), 0);
             fs::remove_all(link);
         }},
    };
    for (const Case& c : cases) {
        for (unsigned workers : {1u, 4u}) {
            TempDir copy;
            // Each case works on a fresh copy, because replace destroys "gone".
            fs::copy(d.path, copy.path, fs::copy_options::recursive);
            const std::string doomed = str(copy / "gone");
            // The callback gets each folder path as the walk reaches it. Here it changes "gone"
            // after its parent has been listed but before the walk opens it.
            auto walked = walk_library({str(copy.path)}, workers, [&](const std::string& folder) {
                if (folder == doomed) c.replace(folder);
            });
            if (!walked.ok()) {
                ADD_FAILURE() << c.what << ", " << workers << " workers: " << walked.error();
                continue;
            }
            std::vector<std::string> got;
            for (const auto& f : walked->files) got.emplace_back(walked->path(f));
            // Only files outside "gone" remain, nothing from a removed subtree, a link target or
            // the outside folder.
            EXPECT_EQ(got, (std::vector<std::string>{str(copy / "a.wav"), str(copy / "kept/k.wav")}))
                << c.what << ", " << workers << " workers";
        }
    }
    // No descriptor left for the folder: not a folder that is gone.
    struct rlimit old {};
    // The hook sets the soft descriptor limit to zero just as "gone" is reached. Opening it then
    // fails with EMFILE, which is not a vanished folder, so the walk must fail and name the
    // folder.
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    const std::string gone = str(d / "gone");
    auto failed = walk_library({str(d.path)}, 1, [&](const std::string& folder) {
        if (folder != gone) return;
        struct rlimit none = old;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_NOFILE, &none);
    });
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Could not read folder " + gone + ": " + os_error_text(EMFILE));
}

TEST(LibrarianIndexing, ContentPassSkipsPipesAndVanishedFiles) {
    TempDir d;
    // Opening a named pipe for reading would block until a writer appears. The pipe has size 0
    // like empty.wav, so if it were read the two could pair up; because it is skipped, the empty
    // file has no twin.
    ASSERT_EQ(::mkfifo((d / "loop.wav").c_str(), 0600), 0);
    write_text(d / "empty.wav", "");
    auto idx = index_ok({str(d.path)}, true);  // must not wait on the pipe
    ASSERT_EQ(idx.entries.size(), 2u);
    for (const auto& e : idx.entries) EXPECT_FALSE(e.is_hash_duplicate) << e.path;

    ContentHasher hasher;
    // Both a missing path and a folder give ok with no digest, not an error.
    auto gone = hasher.hash_file(str(d / "gone.wav"), "gone.wav");
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone->has_value());
    auto folder = hasher.hash_file(str(d.path), "d");
    ASSERT_TRUE(folder.ok());
    EXPECT_FALSE(folder->has_value());
}

TEST(LibrarianIndexing, HashFileDigestAndOpenFailure) {
    TempDir d;
    write_text(d / "abc.wav", "abc");
    ContentHasher hasher;
    auto h = hasher.hash_file(str(d / "abc.wav"), "abc.wav");
    ASSERT_TRUE(h.ok() && h->has_value());
    static const unsigned char kAbc[4] = {0xba, 0x78, 0x16, 0xbf};  // SHA-256("abc") begins so
    EXPECT_TRUE(std::equal(kAbc, kAbc + 4, (*h)->begin()));

    // A regular file that cannot be opened (no descriptor left) fails the pass.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit none = old;
    none.rlim_cur = 0;
    // With the soft limit at zero the open of an existing regular file fails. The limit is
    // restored before the assertions so a failing check cannot leave the process without
    // descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    auto denied = hasher.hash_file(str(d / "abc.wav"), "shown/abc.wav");
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_FALSE(denied.ok());
    // The message uses the shown name, not the real path.
    EXPECT_EQ(denied.error(), "Could not read shown/abc.wav: " + os_error_text(EMFILE));
}

// ------------------------------------------------------------------ driver

TEST(LibrarianIndexingDriver, FlagsDefaultsAndBpmArgument) {
    // invoke runs a driver command with JSON arguments and a separate home folder, and returns its
    // exit code and output.
    TempDir home, d;
    write_text(d / "kick.wav", qtest::wav_bytes({}, qtest::pcm16({0, 0})));
    const std::string folders = "{\"folders\":[" + json::to_compact(json::Value(str(d.path))) + "]";
    auto plain = qtest::invoke(home.path, "index_librarian_folders", folders + "}");
    ASSERT_EQ(plain.exit_code, 0) << plain.out;
    // By default metadata is on and hashing is off.
    EXPECT_NE(plain.out.find("\"phase\":\"metadata\""), std::string::npos);
    EXPECT_EQ(plain.out.find("\"phase\":\"hashing\""), std::string::npos);
    for (const char* bpm : {"true", "false", "null"}) {
        auto r = qtest::invoke(home.path, "index_librarian_folders", folders + ",\"analyzeBpm\":" + bpm + "}");
        // analyzeBpm set to true, false or null leaves the final output line the same as a call
        // without it.
        EXPECT_EQ(qtest::last_line(r.out), qtest::last_line(plain.out)) << bpm;
    }
    auto bad = qtest::invoke(home.path, "index_librarian_folders", folders + ",\"analyzeBpm\":\"yes\"}");
    // A string for analyzeBpm is rejected with exit code 1 and this exact error line.
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.out,
              "err \"invalid args `analyzeBpm` for command `index_librarian_folders`: invalid type: string \\\"yes\\\", "
              "expected a boolean\"\n");
    auto hashed = qtest::invoke(home.path, "index_librarian_folders",
                                folders + ",\"hashDuplicates\":true,\"analyzeAudioMetadata\":false}");
    EXPECT_NE(hashed.out.find("\"phase\":\"hashing\""), std::string::npos);
    EXPECT_EQ(hashed.out.find("\"phase\":\"metadata\""), std::string::npos);
}

TEST(LibrarianIndexing, FailedListingEndsWithoutDone) {
    TempDir d;
    std::filesystem::path deep = d.path;
    // Twenty nested folders put the only file deep enough that the walk needs many descriptors at
    // once.
    for (int i = 0; i < 20; ++i) deep /= "d" + std::to_string(i);
    write_text(deep / "kick.wav", "k");
    // Only three descriptors left: a folder some levels down cannot be opened.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit few = old;
    // The soft limit is capped at 256 so filling every free descriptor below takes few calls.
    few.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    std::vector<int> taken;
    // dup returns -1 once no descriptor is free. Closing three of them leaves room for only a few
    // levels.
    for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
    for (int i = 0; i < 3 && !taken.empty(); ++i) {
        ::close(taken.back());
        taken.pop_back();
    }
    Recorder rec;
    auto r = index_librarian_folders(&rec, {str(d.path)}, true, true);
    // Descriptors and the limit are restored before any assertion, so a failure cannot starve the
    // rest of the test binary.
    for (int fd : taken) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("Could not read folder " + str(d / "d0/")) &&
                r.error().ends_with(": " + os_error_text(EMFILE)))
        << r.error();
    // A failed walk ends the events after collecting; no done event is sent.
    EXPECT_EQ(rec.lines, std::vector<std::string>{progress(0, 1, "", "collecting")});
}
