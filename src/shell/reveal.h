#pragma once
// The reveal service of the page bridge: the desktop's file manager shows
// the items selected (org.freedesktop.FileManager1 over the session bus).
// Blocking, up to 10 s; runs on the command thread. When it fails, the page
// falls back to the reveal command.

#include <string>
#include <vector>

#include "base/result.h"

namespace quillet::shell {

// Errors: "No path given.", "Path not found: {}" (a path that is not
// absolute or does not exist), else the bus's own message.
Status reveal_items(const std::vector<std::string>& paths);

}  // namespace quillet::shell
