/*
 * Counts page deaths in a sliding window and builds the reload notice script.
 */
#include "shell/page_deaths.h"

#include <algorithm>

#include "json/json.h"

namespace quillet::shell {

AfterDeath after_page_death(PageDeaths& deaths, std::int64_t now_ms) {
    // With 60 s, deaths at 0, 20 s and 50 s give up; at 0, 20 s and 70 s the first drops out and
    // the page reloads.
    std::erase_if(deaths.recent_ms, [&](std::int64_t t) { return now_ms - t >= deaths.window_ms; });
    deaths.recent_ms.push_back(now_ms);
    // given_up is never cleared.
    if (deaths.recent_ms.size() >= kDeathsToGiveUp) deaths.given_up = true;
    return deaths.given_up ? AfterDeath::GiveUp : AfterDeath::Reload;
}

std::string reload_notice_script() {
    const std::string name = json::to_compact(json::Value(std::string(kNoticeEvent)));
    const std::string text = json::to_compact(json::Value(std::string(kReloadedText)));
    return "window.addEventListener(\"load\", () => { const b = window.__QUILLET__; if (b) b.__emit(" + name +
           ", " + text + "); }, { once: true });";
}

}  // namespace quillet::shell
