// A stop request (the window closing) ends an index between files: the walk
// reads no further folder, the metadata and hashing steps start no further
// file, no "done" goes out and the command fails with the stopped text. Each
// case asks for the stop from the event sink, as the window's close comes
// while events flow, and measures what the process read after it.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "audio/fixtures.h"
#include "base/stop_request.h"
#include "librarian/indexing.h"
#include "support/bytes_read.h"

using namespace quillet;
using namespace quillet::librarian;
namespace fs = std::filesystem;

namespace {

// Asks for a stop at the `nth` event of `phase`, and notes what the process
// had read by then and which events came after.
struct StopAt : EventSink {
    std::string phase;
    std::size_t nth = 1;
    std::size_t seen = 0;
    bool asked = false;
    std::uint64_t read_at_stop = 0;
    std::vector<std::string> after;  // events after the one that asked

    Status deliver(std::string_view, const std::string& payload) override {
        if (asked) {
            after.push_back(payload);
            return {};
        }
        if (payload.find("\"phase\":\"" + phase + "\"") != std::string::npos && ++seen == nth) {
            asked = true;
            request_stop();
            read_at_stop = qtest::bytes_read();
        }
        return {};
    }
};

class LibrarianStop : public ::testing::Test {
protected:
    qtest::TempDir tmp;
    static constexpr int kFiles = 90;
    static constexpr std::size_t kFileBytes = 40000;

    fs::path lib() const { return tmp / "Samples"; }

    // WAV files of one size in three folders: the metadata step reads every
    // header and the hashing step every file.
    void SetUp() override {
        for (int i = 0; i < kFiles; ++i) {
            std::string data = qtest::ramp16(kFileBytes / 4, 2);
            data[static_cast<std::size_t>(i) % data.size()] ^= 0x5A;  // all different
            qtest::write_wav(lib() / ("kit " + std::to_string(i % 3)) / ("hit " + std::to_string(i) + ".wav"),
                             qtest::WavSpec(), data);
        }
    }
    void TearDown() override { clear_stop_request(); }
};

TEST_F(LibrarianStop, StopsBetweenFilesAndFailsWithTheStoppedText) {
    struct Case {
        std::string phase;
        std::size_t nth;
        bool hash;
        bool metadata;
    };
    const std::vector<Case> cases = {
        {"collecting", 1, true, true},     // before the walk reads a folder
        {"indexing", 1, true, true},       // at the first file's metadata
        {"metadata", 2, true, true},       // further in
        {"indexing", kFiles, true, false}, // as the hashing step is about to start
    };
    for (const Case& c : cases) {
        for (unsigned workers : {1u, 4u}) {
            SCOPED_TRACE(c.phase + " #" + std::to_string(c.nth) + ", " + std::to_string(workers) + " workers");
            clear_stop_request();
            StopAt sink;
            sink.phase = c.phase;
            sink.nth = c.nth;
            auto r = index_librarian_folders(&sink, {lib().string()}, c.hash, c.metadata, workers);
            ASSERT_TRUE(sink.asked);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), "Stopped: the window was closed.");
            EXPECT_EQ(r.error(), stopped_text());
            // No later file was reported, and none was started: what was
            // read after the request is at most the headers of the files
            // the workers were already reading (each header read takes 16 KiB
            // at most; these files are 40 KB).
            for (const std::string& e : sink.after) EXPECT_EQ(e.find("\"phase\":\"done\""), std::string::npos) << e;
            for (const std::string& e : sink.after)
                EXPECT_EQ(e.find("\"phase\":\"hashing\""), std::string::npos) << e;
            EXPECT_LE(sink.after.size(), 1u);
            EXPECT_LE(qtest::bytes_read() - sink.read_at_stop, workers * 16384u + 4096u);
        }
    }
}

TEST_F(LibrarianStop, AClearedRequestLetsTheNextRunFinish) {
    request_stop();
    auto stopped = index_librarian_folders(nullptr, {lib().string()}, true, true, 2);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), stopped_text());
    clear_stop_request();
    auto done = index_librarian_folders(nullptr, {lib().string()}, true, true, 2);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done->entries.size(), static_cast<std::size_t>(kFiles));
}

}  // namespace
