#pragma once
// The page's look before its scripts have run. The markup starts dark with
// the gold accent and the page applies the stored theme only once its
// settings have arrived; until then the window, the web view and the page
// itself are painted in the stored appearance, so a light page never opens
// as a dark window.

#include <string>

#include "app/settings.h"

namespace quillet::shell {

struct FirstPaint {
    std::string appearance;  // "light" or "dark"
    std::string accent;      // an accent id the page offers, else "gold"
    std::string background;  // the page's --bg in that appearance, "#rrggbb"
};

// The appearance and accent as the page applies them from the stored
// settings (anything but "light" is dark; an unknown accent is gold).
FirstPaint first_paint(const app::AppSettings& settings);

// A script for the start of the document that sets the root's appearance
// and accent before anything of the page is drawn.
std::string first_paint_script(const FirstPaint& paint);

}  // namespace quillet::shell
