#pragma once
// What the window does when its page's process dies (killed for memory, a
// crash in the graphics driver): it loads the page again, and the page says
// so. A page that dies again at once would only loop, so the third death
// within a minute is not reloaded; a dialog says so instead.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::shell {

inline constexpr std::size_t kDeathsToGiveUp = 3;
inline constexpr std::int64_t kDeathWindowMs = 60'000;

struct PageDeaths {
    std::vector<std::int64_t> recent_ms;  // the deaths within the window, oldest first
    bool given_up = false;
    // How far back a death counts. Only the window checks' build of the
    // program widens it, so that a slow machine still sees three deaths
    // within it.
    std::int64_t window_ms = kDeathWindowMs;
};

enum class AfterDeath { Reload, GiveUp };

// Records a death at `now_ms` (a monotonic clock, in milliseconds) and says
// what to do. A death `window_ms` (a minute) or more before `now_ms` no
// longer counts; the third that does gives up, and after that every death
// does.
AfterDeath after_page_death(PageDeaths& deaths, std::int64_t now_ms);

// The page's notice after a reload: an event of this name, its payload the
// text.
inline constexpr std::string_view kNoticeEvent = "shell-notice";
inline constexpr std::string_view kReloadedText = "The page stopped unexpectedly and was reloaded.";
// A script for the start of the reloaded page's document that hands the page
// its notice through the bridge once the window's load event comes, that is
// after the page's own start-up (on DOMContentLoaded) has put its listeners
// in place.
std::string reload_notice_script();

// The dialog after giving up.
inline constexpr std::string_view kGiveUpTitle = "The page keeps stopping";
inline constexpr std::string_view kGiveUpText = "The page keeps stopping unexpectedly.";
inline constexpr std::string_view kGiveUpDetail =
    "It stopped three times within a minute, so it is not reloaded again. Close the window and start "
    "Quillet again.";

}  // namespace quillet::shell
