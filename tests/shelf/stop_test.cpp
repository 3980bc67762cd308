// A stop request (the window closing) ends the plug-in scan before its next
// plug-in or folder entry: the scan fails with the stopped text and leaves
// the cache of the last whole scan as it was.

#include <gtest/gtest.h>

#include "base/stop_request.h"
#include "shelf/scan.h"
#include "support/invoke.h"

namespace {

using namespace quillet::shelf;
namespace fs = std::filesystem;

TEST(ScanStop, StoppedScanReadsNothingAndKeepsTheCache) {
    quillet::clear_stop_request();
    qtest::TempDir tmp;
    qtest::write_text(tmp / "lib/A.vst3/Contents/Resources/moduleinfo.json", "{\"Name\": \"A\", \"Version\": \"1\"}");
    qtest::write_text(tmp / "lib/sub/B.vst3", "");
    qtest::write_text(tmp / "C.vst3", "");
    const std::vector<std::string> paths = {(tmp / "lib").string(), (tmp / "C.vst3").string()};
    auto whole = scan_vst3_paths(paths, tmp / "data");
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->size(), 3u);
    const std::string cache = qtest::read_text(tmp / "data/shelf_cache.json");

    quillet::request_stop();
    // Neither a folder nor a plug-in named directly is read.
    EXPECT_TRUE(find_vst3_plugins(paths).empty());
    EXPECT_TRUE(find_vst3_plugins({paths[1]}).empty());
    auto stopped = scan_vst3_paths(paths, tmp / "data");
    quillet::clear_stop_request();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Stopped: the window was closed.");
    EXPECT_EQ(qtest::read_text(tmp / "data/shelf_cache.json"), cache);
}

}  // namespace
