// The ordered pool: results come back in order whatever order the workers
// finish in, a stop leaves later items undelivered, failures surface at
// their item's turn, and workers never run far ahead.

#include "base/ordered_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using quillet::run_ordered;
using quillet::worker_count;

// Later items finish first.
std::string slow_early(std::size_t i, std::size_t count) {
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (count - i)));
    return "item " + std::to_string(i);
}

TEST(OrderedPool, DeliversInOrderForAnyWorkerCount) {
    const std::size_t count = 40;
    for (std::size_t batch : {1u, 3u, 16u, 40u, 100u}) {
        for (unsigned workers : {1u, 2u, 3u, 8u, 64u}) {
            SCOPED_TRACE("batch " + std::to_string(batch) + ", workers " + std::to_string(workers));
            std::vector<std::string> got;
            run_ordered<std::string>(
                count, workers, [&](std::size_t i) { return slow_early(i, count); },
                [&](std::size_t i, std::string&& s) {
                    EXPECT_EQ(i, got.size());
                    got.push_back(std::move(s));
                    return true;
                },
                batch);
            ASSERT_EQ(got.size(), count);
            for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(got[i], "item " + std::to_string(i));
        }
    }
}

TEST(OrderedPool, StopEndsDeliveryAndStartsNothingFarAhead) {
    for (std::size_t batch : {1u, 4u}) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        std::atomic<std::size_t> started{0};
        std::vector<std::size_t> delivered;
        run_ordered<std::size_t>(
            1000, 4,
            [&](std::size_t i) {
                ++started;
                return i;
            },
            [&](std::size_t i, std::size_t&&) {
                delivered.push_back(i);
                return i < 5;
            },
            batch);
        EXPECT_EQ(delivered, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
        // At most a window of two batches per worker beyond the batch of the
        // last item handed back.
        EXPECT_LE(started.load(), (5 / batch + 1) * batch + 8u * batch);
    }
}

TEST(OrderedPool, AFailureSurfacesAtItsTurn) {
    // Item 7 fails at the start, in the middle and at the end of its batch.
    for (std::size_t batch : {1u, 3u, 7u, 8u}) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        std::vector<std::size_t> delivered;
        EXPECT_THROW(run_ordered<int>(
                         20, 4,
                         [&](std::size_t i) {
                             if (i == 7) throw std::runtime_error("seven");
                             return static_cast<int>(i);
                         },
                         [&](std::size_t i, int&&) {
                             delivered.push_back(i);
                             return true;
                         },
                         batch),
                     std::runtime_error);
        EXPECT_EQ(delivered.size(), 7u);
    }
}

// Items are taken a batch at a time: a worker runs consecutive items, so a
// worker's thread sees whole runs of them.
TEST(OrderedPool, BatchesGoToOneWorkerEach) {
    const std::size_t count = 64, batch = 8;
    std::vector<std::thread::id> ran(count);
    run_ordered<int>(
        count, 4,
        [&](std::size_t i) {
            ran[i] = std::this_thread::get_id();
            return 0;
        },
        [](std::size_t, int&&) { return true; }, batch);
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(ran[i], ran[i - i % batch]) << i;
}

TEST(OrderedPool, WorkerCount) {
    EXPECT_EQ(worker_count(0), 1u);
    EXPECT_EQ(worker_count(1), 1u);
    EXPECT_EQ(worker_count(1000, 3), std::min(3u, quillet::usable_cores()));
    EXPECT_EQ(worker_count(1000), quillet::usable_cores());
    EXPECT_LE(worker_count(2), 2u);
}

}  // namespace
