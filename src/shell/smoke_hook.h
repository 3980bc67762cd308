#pragma once
// Hooks of the test build of the program (quillet_smoke_app), never compiled
// into the program as shipped: a page script run after load, and commands
// for the event benchmark and the window checks (events in bulk, a large
// reply, a meter of the main loop's stalls).

#include <webkit2/webkit2.h>

#include <optional>
#include <string_view>

#include "app/invoke.h"

namespace quillet::shell {

// "load-changed" handler; `started_flag` points to a bool that keeps the
// script to one run (the shell clears it when it loads the page again).
void smoke_on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer started_flag);

// The test build's own command; nullopt for any other name.
std::optional<app::Reply> smoke_command(std::string_view command, const app::Payload& payload, app::AppHandle& app);

}  // namespace quillet::shell
