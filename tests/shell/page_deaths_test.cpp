// When the page's process dies the window reloads the page, unless it keeps
// dying: the third death within a minute gives up for good.

#include "shell/page_deaths.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using namespace quillet::shell;

// Each row starts from a fresh PageDeaths and feeds its times in order. A death gives up when it
// is the third inside the window counted from the first of the three: 0, 30000, 59999 span 59999
// ms and give up, but 0, 30000, 60000 span a full 60000 ms and reload.
TEST(PageDeaths, TheThirdDeathWithinAMinuteGivesUp) {
    struct Row {
        const char* name;
        std::vector<std::int64_t> deaths_ms;  // in order
        std::vector<AfterDeath> want;
    };
    constexpr auto R = AfterDeath::Reload;
    constexpr auto G = AfterDeath::GiveUp;
    const Row rows[] = {
        {"one death", {5'000}, {R}},
        {"two at once", {5'000, 5'000}, {R, R}},
        {"three at once", {5'000, 5'001, 5'002}, {R, R, G}},
        {"three within a minute", {0, 30'000, 59'999}, {R, R, G}},
        {"the first a whole minute before the third", {0, 30'000, 60'000}, {R, R, R}},
        {"then the third within the minute", {0, 30'000, 60'000, 60'001}, {R, R, R, G}},
        {"spread out", {0, 40'000, 80'000, 120'000, 160'000}, {R, R, R, R, R}},
        {"a burst after a quiet hour", {0, 3'600'000, 3'600'500, 3'601'000}, {R, R, R, G}},
        {"once given up, always", {0, 1, 2, 10'000'000}, {R, R, G, G}},
        {"a clock that starts below zero", {-59'000, -30'000, -1}, {R, R, G}},
    };
    // A new PageDeaths for each row keeps one row's deaths from counting toward the next.
    for (const Row& row : rows) {
        PageDeaths deaths;
        std::vector<AfterDeath> got;
        for (std::int64_t t : row.deaths_ms) got.push_back(after_page_death(deaths, t));
        EXPECT_EQ(got, row.want) << row.name;
    }
}

TEST(PageDeaths, KeepsOnlyTheDeathsOfTheLastMinute) {
    PageDeaths deaths;
    // With a step of half the window plus one, any three deaths in a row span more than the
    // window, so none gives up. About 200 deaths are fed, and at most two kept shows that old ones
    // are dropped.
    for (std::int64_t t = 0; t < 100 * kDeathWindowMs; t += kDeathWindowMs / 2 + 1) (void)after_page_death(deaths, t);
    EXPECT_FALSE(deaths.given_up);
    EXPECT_LE(deaths.recent_ms.size(), 2u);
}

}  // namespace
