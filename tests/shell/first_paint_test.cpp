// The theme the window is painted in before the page's scripts run: the
// stored appearance and accent as the page applies them, and the page's own
// --bg of that appearance.

#include "shell/first_paint.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

using namespace quillet::shell;

std::string source_file(const std::string& relative) {
    std::ifstream in(std::string(QUILLET_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The --bg of the style sheet's block for one appearance.
std::string page_background(const std::string& appearance) {
    const std::string css = source_file("web/styles.css");
    std::smatch m;
    const std::regex block("\\[data-appearance=\"" + appearance + "\"\\] \\{[^}]*--bg: (#[0-9a-f]{6});");
    return std::regex_search(css, m, block) ? m[1].str() : "";
}

TEST(FirstPaint, FollowsTheStoredAppearanceAsThePageDoes) {
    struct Row {
        const char* appearance;
        const char* accent;
        const char* want_appearance;
        const char* want_accent;
    };
    const Row rows[] = {
        {"dark", "gold", "dark", "gold"},      {"light", "purple", "light", "purple"},
        {"light", "aqua", "light", "aqua"},    {"Light", "ember", "dark", "ember"},
        {"", "", "dark", "gold"},              {"light", "teal", "light", "gold"},
        {"light", "\"); alert(1); (\"", "light", "gold"},
    };
    for (const Row& r : rows) {
        quillet::app::AppSettings s;
        s.appearance = r.appearance;
        s.accent = r.accent;
        const FirstPaint p = first_paint(s);
        EXPECT_EQ(p.appearance, r.want_appearance) << r.appearance;
        EXPECT_EQ(p.accent, r.want_accent) << r.accent;
        EXPECT_EQ(p.background, page_background(p.appearance)) << r.appearance;
        const std::string script = first_paint_script(p);
        EXPECT_NE(script.find("\"data-appearance\", \"" + p.appearance + "\""), std::string::npos) << script;
        EXPECT_NE(script.find("\"data-accent\", \"" + p.accent + "\""), std::string::npos) << script;
    }
}

TEST(FirstPaint, BackgroundsAndAccentsAreThePages) {
    EXPECT_EQ(first_paint({}).background, page_background("dark"));
    quillet::app::AppSettings light;
    light.appearance = "light";
    EXPECT_EQ(first_paint(light).background, page_background("light"));
    ASSERT_FALSE(page_background("light").empty());
    // Every accent id the page offers is kept, and no other.
    const std::string presets = source_file("web/js/theme-presets.js");
    const std::regex id("\\{ id: \"([a-z]+)\"");
    int seen = 0;
    for (auto it = std::sregex_iterator(presets.begin(), presets.end(), id); it != std::sregex_iterator(); ++it) {
        light.accent = (*it)[1].str();
        EXPECT_EQ(first_paint(light).accent, light.accent);
        ++seen;
    }
    EXPECT_EQ(seen, 14);
}

}  // namespace
