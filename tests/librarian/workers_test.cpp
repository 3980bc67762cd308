// Indexing with many workers gives what one worker gives: the same events in
// the same order with the same payloads and the same reply, byte for byte,
// on a library with content and name twins, a damaged audio file, a link
// whose target is gone and a name that is not UTF-8.

#include <gtest/gtest.h>

#include <algorithm>

#include "audio/fixtures.h"
#include "librarian/indexing.h"
#include "json/json.h"
#include "support/invoke.h"

using namespace quillet;
using namespace quillet::librarian;
namespace fs = std::filesystem;

namespace {

struct Recorder : EventSink {
    std::string lines;
    Status deliver(std::string_view name, const std::string& payload) override {
        lines += std::string(name) + " " + payload + "\n";
        return {};
    }
};

class LibrarianWorkers : public ::testing::Test {
protected:
    qtest::TempDir tmp;
    fs::path lib() const { return tmp / "Samples"; }

    // Files of many sizes so the workers finish out of order; audio among
    // them so the metadata step reads headers.
    void make_library() {
        for (int i = 0; i < 24; ++i) {
            const std::size_t frames = 2000u * static_cast<std::size_t>(1 + (i * 7) % 11);
            qtest::write_wav(lib() / ("kit " + std::to_string(i % 3)) / ("hit " + std::to_string(i) + ".wav"),
                             qtest::WavSpec(1, i % 2 ? 1 : 2, i % 3 ? 44100 : 48000),
                             qtest::ramp16(frames, i % 2 ? 1 : 2));
        }
        // Content twins under other names, a name twin with other content.
        fs::copy_file(lib() / "kit 0" / "hit 3.wav", lib() / "copy of hit 3.wav");
        fs::copy_file(lib() / "kit 1" / "hit 7.wav", lib() / "kit 2" / "again 120bpm.wav");
        std::string same_size(fs::file_size(lib() / "kit 0" / "hit 0.wav"), 'x');
        qtest::write_text(lib() / "kit 1" / "hit 0.wav", same_size);
        for (int i = 0; i < 12; ++i)
            qtest::write_text(lib() / "presets" / ("p" + std::to_string(i) + ".fxp"),
                              std::string(static_cast<std::size_t>(100 + i % 4), static_cast<char>('a' + i % 2)));
        qtest::write_text(lib() / "damaged.wav", std::string("RIFF\x10\x00\x00\x00WAVEjunkjunk", 20));
        qtest::write_text(lib() / "damaged copy.wav", std::string("RIFF\x10\x00\x00\x00WAVEjunkjunk", 20));
        qtest::write_wav(lib() / "caf\xE9 loop.wav", qtest::WavSpec(), qtest::ramp16(4000, 2));
        qtest::write_wav(lib() / "cafe loop.wav", qtest::WavSpec(), qtest::ramp16(4000, 2));
        fs::create_symlink(lib() / "gone.wav", lib() / "vanished.wav");
        fs::create_symlink(lib() / "gone.fxp", lib() / "vanished.fxp");
    }
};

TEST_F(LibrarianWorkers, DriverOutputIsTheSameForAnyNumberOfWorkers) {
    make_library();
    const fs::path home = tmp / "config";
    for (const char* flags : {"\"hashDuplicates\":true", "\"hashDuplicates\":true,\"analyzeAudioMetadata\":false",
                              "\"analyzeAudioMetadata\":true"}) {
        SCOPED_TRACE(flags);
        const std::string args = "{\"folders\":[" + json::to_compact(json::Value(lib().string())) + "]," + flags + "}";
        auto one = qtest::invoke(home, "index_librarian_folders", args, {}, "QUILLET_WORKERS=1");
        ASSERT_EQ(one.exit_code, 0) << one.out;
        EXPECT_NE(one.out.find("\"phase\":\"done\""), std::string::npos) << one.out;
        EXPECT_NE(one.out.find("caf\xEF\xBF\xBD loop.wav"), std::string::npos) << one.out;
        for (const std::string workers : {"2", "7", ""}) {
            SCOPED_TRACE("workers " + (workers.empty() ? std::string("one per core") : workers));
            auto many = qtest::invoke(home, "index_librarian_folders", args, {},
                                      workers.empty() ? "" : "QUILLET_WORKERS=" + workers);
            EXPECT_EQ(many.exit_code, 0);
            EXPECT_EQ(many.out, one.out);
        }
    }
}

TEST_F(LibrarianWorkers, EventsAndIndexAreTheSameForAnyNumberOfWorkers) {
    make_library();
    Recorder one_events;
    auto one = index_librarian_folders(&one_events, {lib().string()}, true, true, 1);
    ASSERT_TRUE(one.ok());
    const std::string one_json = json::to_compact(*one);
    // The fixture has what it claims: content twins found, a hashing event per file.
    int hash_twins = 0;
    for (const auto& e : one->entries) hash_twins += e.is_hash_duplicate;
    EXPECT_GE(hash_twins, 6);
    auto count = [&](const std::string& phase) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = one_events.lines.find("\"phase\":\"" + phase + "\"", at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    EXPECT_EQ(count("hashing"), one->entries.size()) << one_events.lines;
    EXPECT_GE(count("metadata"), 28u) << one_events.lines;
    for (unsigned workers : {2u, 3u, 8u, 64u}) {
        SCOPED_TRACE(workers);
        Recorder events;
        auto many = index_librarian_folders(&events, {lib().string()}, true, true, workers);
        ASSERT_TRUE(many.ok());
        EXPECT_EQ(events.lines, one_events.lines);
        EXPECT_EQ(json::to_compact(*many), one_json);
    }
}

// Enough files that the metadata step runs on several workers (each takes
// at least a few dozen): the same events and index as one worker gives,
// with real headers, damaged ones and names that are no audio among them.
TEST_F(LibrarianWorkers, ALargerLibraryGivesTheSameEventsForAnyNumberOfWorkers) {
    make_library();
    for (int i = 0; i < 600; ++i) {
        const fs::path folder = lib() / ("pack " + std::to_string(i % 7));
        const std::string name = "tone " + std::to_string(i);
        if (i % 10 == 3) {
            qtest::write_text(folder / (name + ".wav"), std::string(static_cast<std::size_t>(50 + i), 'x'));
        } else if (i % 10 == 7) {
            qtest::write_text(folder / (name + ".fxp"), std::string(static_cast<std::size_t>(10 + i % 5), 'p'));
        } else {
            qtest::write_wav(folder / (name + ".wav"), qtest::WavSpec(1, 1 + i % 2, i % 3 ? 44100 : 22050),
                             qtest::ramp16(static_cast<std::size_t>(100 + (i * 37) % 4000), 1 + i % 2));
        }
    }
    Recorder one_events;
    auto one = index_librarian_folders(&one_events, {lib().string()}, false, true, 1);
    ASSERT_TRUE(one.ok());
    const std::string one_json = json::to_compact(*one);
    for (unsigned workers : {2u, 5u, 8u, 64u}) {
        SCOPED_TRACE(workers);
        Recorder events;
        auto many = index_librarian_folders(&events, {lib().string()}, false, true, workers);
        ASSERT_TRUE(many.ok());
        EXPECT_EQ(events.lines, one_events.lines);
        EXPECT_EQ(json::to_compact(*many), one_json);
    }
}

}  // namespace
