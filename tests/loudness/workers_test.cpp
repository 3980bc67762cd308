// Files measured side by side give what one worker gives: the same driver
// output byte for byte (events, their order and payloads, the reply), on a
// folder with damaged, vanishing and oddly named files.

#include <gtest/gtest.h>
#include <algorithm>

#include "fixtures.h"

namespace {

using namespace ltest;
namespace fs = std::filesystem;

std::string run(const fs::path& home, const std::string& command, const std::string& args, const std::string& workers) {
    auto r = qtest::invoke(home, command, args, {}, workers.empty() ? "" : "QUILLET_WORKERS=" + workers);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return r.out;
}

class Workers : public ::testing::Test {
protected:
    qtest::TempDir tmp;
    fs::path home() const { return tmp / "config"; }
    fs::path folder() const { return tmp / "music"; }

    // Sixteen files of different lengths, rates and layouts, so the workers
    // finish out of order; among them a damaged file, a name that is not
    // UTF-8 and a link whose target is gone.
    void make_folder() {
        for (int i = 0; i < 12; ++i) {
            const std::uint32_t rate = i % 3 == 0 ? 48000 : 44100;
            const unsigned channels = i % 4 == 3 ? 6 : (i % 4 == 1 ? 1 : 2);
            const std::size_t frames = rate / 4 * static_cast<std::size_t>(1 + (11 - i) % 5);
            write_wav(folder() / ("take " + std::to_string(i) + ".wav"), rate, channels, frames,
                      sine(200.0 + 90 * i, -6.0 - i, rate));
        }
        qtest::write_text(folder() / "damaged.wav", "RIFF\x10\x00\x00\x00WAVEjunkjunk");
        write_wav(folder() / "caf\xE9.wav", 44100, 2, 44100, sine(997, -14, 44100));
        fs::create_symlink(folder() / "gone.wav", folder() / "vanished.wav");
        ASSERT_TRUE(convert(folder() / "take 0.wav", folder() / "sub" / "take 0.flac"));
        ASSERT_TRUE(convert(folder() / "take 2.wav", folder() / "sub" / "take 2.mp3"));
    }
};

TEST_F(Workers, FolderAnalysisIsTheSameForAnyNumberOfWorkers) {
    make_folder();
    const std::string args = "{\"folder\":" + jstr(folder().string()) + "}";
    const std::string one = run(home(), "analyze_loudness_folder", args, "1");
    EXPECT_NE(one.find("\"phase\":\"done\""), std::string::npos) << one;
    EXPECT_NE(one.find("caf\xEF\xBF\xBD.wav\",\"integrated_lufs\":-14"), std::string::npos) << one;
    EXPECT_NE(one.find("Unsupported or corrupt audio"), std::string::npos) << one;
    for (const std::string workers : {"2", "5", ""}) {
        SCOPED_TRACE("workers " + (workers.empty() ? std::string("one per core") : workers));
        EXPECT_EQ(run(home(), "analyze_loudness_folder", args, workers), one);
    }
}

TEST_F(Workers, BatchAnalysisIsTheSameForAnyNumberOfWorkers) {
    make_folder();
    std::vector<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(folder())) paths.push_back(e.path().string());
    std::sort(paths.begin(), paths.end());
    paths.push_back((tmp / "never there.wav").string());
    paths.push_back(paths.front());  // a path given twice
    paths.push_back("");
    quillet::json::Writer w;
    w.begin_object();
    w.key("paths");
    quillet::json::write(w, paths);
    w.end_object();
    const std::string args = w.take();
    const std::string one = run(home(), "analyze_loudness_batch", args, "1");
    EXPECT_NE(one.find("File not found."), std::string::npos) << one;
    for (const std::string workers : {"3", ""}) EXPECT_EQ(run(home(), "analyze_loudness_batch", args, workers), one);
}

TEST_F(Workers, EmptyAndSingleFileFolders) {
    fs::create_directories(folder());
    const std::string args = "{\"folder\":" + jstr(folder().string()) + "}";
    EXPECT_EQ(run(home(), "analyze_loudness_folder", args, ""), run(home(), "analyze_loudness_folder", args, "1"));
    write_wav(folder() / "one.wav", 44100, 2, 44100, sine(997, -14, 44100));
    EXPECT_EQ(run(home(), "analyze_loudness_folder", args, ""), run(home(), "analyze_loudness_folder", args, "1"));
}

}  // namespace
