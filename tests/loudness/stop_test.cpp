// A stop request (the window closing) ends analysis and normalisation
// between files: no file is started after it, the command fails with the
// stopped text, and what normalisation leaves is whole copies only, no
// temporary file and no folder of a file it never wrote. A single long
// ffmpeg run is killed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "audio/loudness.h"
#include "audio/normalize.h"
#include "base/stop_request.h"
#include "fixtures.h"

namespace {

using namespace ltest;
namespace fs = std::filesystem;
namespace audio = quillet::audio;

// Collects the events and asks for a stop when the n-th arrives.
class StopAtEvent : public quillet::EventSink {
public:
    explicit StopAtEvent(std::size_t n) : n_(n) {}
    quillet::Status deliver(std::string_view name, const std::string& payload) override {
        events.push_back(std::string(name) + " " + payload);
        if (events.size() == n_) quillet::request_stop();
        return {};
    }
    std::vector<std::string> events;

private:
    std::size_t n_;
};

class Stop : public ::testing::Test {
protected:
    void SetUp() override { quillet::clear_stop_request(); }
    void TearDown() override { quillet::clear_stop_request(); }

    qtest::TempDir tmp;
    fs::path src() const { return tmp / "Kit"; }
    fs::path out() const { return tmp / "Kit_loudness"; }

    // `count` files of one second each, every one in a folder of its own so
    // that a folder made for a file that was never written would show.
    std::vector<fs::path> make_files(std::size_t count) {
        std::vector<fs::path> files;
        for (std::size_t i = 0; i < count; ++i) {
            const fs::path f = src() / ("d" + std::to_string(i)) / ("hit " + std::to_string(i) + ".wav");
            write_wav(f, 44100, 2, 44100, sine(300.0 + 10.0 * static_cast<double>(i), -20.0, 44100));
            files.push_back(f);
        }
        return files;
    }

    // What the output folder holds, relative names, folders with a "/".
    std::vector<std::string> left() const {
        std::vector<std::string> names;
        if (!fs::exists(out())) return names;
        for (const auto& e : fs::recursive_directory_iterator(out()))
            names.push_back(fs::relative(e.path(), out()).string() + (e.is_directory() ? "/" : ""));
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(Stop, AnalysisStartsNoFileAfterTheStop) {
    const auto files = make_files(16);
    std::vector<std::string> paths;
    for (const fs::path& f : files) paths.push_back(f.string());
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        quillet::clear_stop_request();
        // The third event announces the third file, after two results.
        StopAtEvent sink(3);
        auto results = audio::analyze_loudness_files(paths, &sink, workers);
        ASSERT_FALSE(results);
        EXPECT_EQ(results.error(), "Stopped: the window was closed.");
        ASSERT_EQ(sink.events.size(), 3u);
        EXPECT_EQ(sink.events.back(), progress(3, 16, paths[2], "analyzing"));

        // The folder command the same way.
        quillet::clear_stop_request();
        StopAtEvent folder_sink(1);
        auto folder = audio::analyze_loudness_folder(&folder_sink, src().string(), true, workers);
        ASSERT_FALSE(folder);
        EXPECT_EQ(folder.error(), quillet::stopped_text());
        EXPECT_EQ(folder_sink.events.size(), 1u);
    }
    // Without a stop the same call runs to its end.
    quillet::clear_stop_request();
    StopAtEvent never(1000);
    auto whole = audio::analyze_loudness_files(paths, &never, 4);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 16u);
    EXPECT_EQ(never.events.back(), progress(16, 16, "", "done"));
}

// Built-in gain: the copies put in place before the stop stay, each whole; the
// copies then in progress finish and are put in place in listing order; no
// file after them is written, and nothing else is left.
TEST_F(Stop, NormalisationLeavesOnlyWholeCopies) {
    const auto files = make_files(24);
    const auto outputs = audio::plan_normalized_outputs(src(), out(), files);
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        quillet::clear_stop_request();
        fs::remove_all(out());
        StopAtEvent sink(3);  // after two copies are in place
        auto r = audio::normalize_loudness_files(src(), files, false, &sink, workers);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Stopped: the window was closed.");
        for (const auto& e : sink.events) EXPECT_EQ(e.find("\"done\""), std::string::npos) << e;

        // A prefix of the outputs, in listing order, and nothing else.
        std::size_t written = 0;
        while (written < outputs.size() && fs::exists(outputs[written])) ++written;
        EXPECT_GE(written, 2u);
        if (workers == 1) {
            EXPECT_EQ(written, 2u);
        }
        EXPECT_LT(written, files.size());
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < written; ++i) {
            expected.push_back("d" + std::to_string(i) + "/");
            expected.push_back("d" + std::to_string(i) + "/hit " + std::to_string(i) + ".wav");
            const WavInfo w = read_wav16(outputs[i]);
            EXPECT_EQ(w.rate, 44100u);
            EXPECT_EQ(w.samples.size(), 44100u * 2) << outputs[i];
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left(), expected);
    }
}

// ffmpeg mode: a stop kills the ffmpeg run in progress; its temporary copy
// and the folder made for it go, the copy made before it stays.
TEST_F(Stop, LongFfmpegRunIsKilled) {
    const fs::path bin = tmp / "bin";
    // Copies its input; on a file named "slow" it first writes part of the
    // output, says so and then waits for 300 s (as the process itself, so
    // that a kill ends the wait).
    qtest::write_text(bin / "ffmpeg",
                      "#!/bin/sh\n"
                      "if [ \"$1\" = -version ]; then exit 0; fi\n"
                      "for last; do :; done\n"
                      "case \"$5\" in *slow*)\n"
                      "  head -c 100 \"$5\" > \"$last\"; : > \"" + (tmp / "started").string() + "\"\n"
                      "  exec sleep 300;;\n"
                      "esac\n"
                      "cp \"$5\" \"$last\"\n");
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

    const std::vector<fs::path> files = {src() / "a.wav", src() / "sub" / "slow.wav", src() / "z.wav"};
    for (const fs::path& f : files) write_wav(f, 44100, 2, 4410, sine(440, -20, 44100));
    // Asks for the stop once the slow run has begun.
    std::thread closer([&] {
        for (int i = 0; i < 12000 && !fs::exists(tmp / "started"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        quillet::request_stop();
    });
    const auto began = std::chrono::steady_clock::now();
    StopAtEvent sink(1000);
    auto r = audio::normalize_loudness_files(src(), files, true, &sink, 1);
    const auto took = std::chrono::steady_clock::now() - began;
    closer.join();
    ::setenv("PATH", old_path.c_str(), 1);

    ASSERT_TRUE(fs::exists(tmp / "started")) << "the slow run never began";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), quillet::stopped_text());
    // Not waited out: the run was killed.
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_EQ(left(), (std::vector<std::string>{"a.wav"}));
    EXPECT_EQ(qtest::read_text(out() / "a.wav"), qtest::read_text(src() / "a.wav"));
}

}  // namespace
