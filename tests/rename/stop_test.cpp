// A stop request (the window closing) ends applying renames between files:
// no copy is started after it, the command fails with the stopped text, and
// the copies already in place stay, each whole.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/stop_request.h"
#include "rename/rename_engine.h"
#include "support/invoke.h"

namespace rn = quillet::rename;
namespace fs = std::filesystem;
using qtest::read_text;
using qtest::TempDir;
using qtest::write_text;

namespace {

class RenameStop : public ::testing::Test {
protected:
    void SetUp() override { quillet::clear_stop_request(); }
    void TearDown() override { quillet::clear_stop_request(); }
    TempDir t;
};

TEST_F(RenameStop, StopBeforeTheFirstCopyWritesNothing) {
    write_text(t / "Drums" / "a Kick.wav", "kick");
    quillet::request_stop();
    auto applied = rn::apply_rename_plan(t / "Drums", rn::RenameConfig{});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "Stopped: the window was closed.");
    EXPECT_FALSE(fs::exists(t / "Drums_renamed"));
}

// The stop comes from another thread once the tenth copy is in place, as the
// window's would; whatever number of copies were made by then, each is the
// whole of its source and no temporary file is left.
TEST_F(RenameStop, StopDuringTheRunKeepsWholeCopiesOnly) {
    const fs::path src = t / "Drums";
    constexpr int kFiles = 2000;
    for (int i = 0; i < kFiles; ++i)
        write_text(src / ("hit " + std::to_string(i) + " Kick.wav"), std::string(8192, static_cast<char>('a' + i % 26)) +
                                                                       std::to_string(i));
    auto plan = rn::plan_renames(src, rn::RenameConfig{});
    ASSERT_TRUE(plan);
    // An empty destination may exist beforehand; it is watched for copies
    // arriving under their final names.
    fs::create_directories(plan->destination_root);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, plan->destination_root.c_str(), IN_MOVED_TO), 0);
    std::atomic<bool> done{false};
    std::thread closer([&] {
        int arrived = 0;
        alignas(inotify_event) char buf[8192];
        while (!done && arrived < 10) {
            pollfd p{watch, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::read(watch, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->mask & IN_MOVED_TO) ++arrived;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        if (arrived >= 10) quillet::request_stop();
    });
    auto applied = rn::apply_rename_plan(src, rn::RenameConfig{});
    done = true;
    closer.join();
    ::close(watch);

    ASSERT_FALSE(applied) << "the run ended before the stop";
    EXPECT_EQ(applied.error(), quillet::stopped_text());
    std::size_t copies = 0;
    for (const auto& e : fs::directory_iterator(plan->destination_root)) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
        ++copies;
    }
    EXPECT_GE(copies, 10u);
    EXPECT_LT(copies, static_cast<std::size_t>(kFiles));
    // The copies are those of the first files of the plan, each whole.
    for (std::size_t i = 0; i < copies; ++i) {
        ASSERT_TRUE(fs::exists(plan->destinations[i])) << plan->destinations[i];
        EXPECT_EQ(read_text(plan->destinations[i]), read_text(plan->sources[i]));
    }
}

}  // namespace
