#include "shell/first_paint.h"

#include <array>
#include <string_view>

namespace quillet::shell {

namespace {

// The page's --bg of each appearance (web/styles.css) and the accent ids
// both appearances offer (web/js/theme-presets.js); a test keeps them equal.
constexpr std::string_view kDarkBackground = "#141c16";
constexpr std::string_view kLightBackground = "#f4f0e8";
constexpr std::array<std::string_view, 7> kAccents = {"gold", "forest", "ember", "slate", "purple", "coral", "aqua"};

}  // namespace

FirstPaint first_paint(const app::AppSettings& settings) {
    FirstPaint p;
    const bool light = settings.appearance == "light";
    p.appearance = light ? "light" : "dark";
    p.accent = "gold";
    for (std::string_view id : kAccents) {
        if (settings.accent == id) p.accent = std::string(id);
    }
    p.background = std::string(light ? kLightBackground : kDarkBackground);
    return p;
}

std::string first_paint_script(const FirstPaint& paint) {
    // Both values are among the fixed ids above, so they need no quoting.
    return "(() => { const root = document.documentElement; if (!root) return;"
           " root.setAttribute(\"data-appearance\", \"" + paint.appearance + "\");"
           " root.setAttribute(\"data-accent\", \"" + paint.accent + "\"); })();";
}

}  // namespace quillet::shell
