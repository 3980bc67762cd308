#pragma once
// Closing the window asks the long commands (analysis, normalisation, the
// library index, applying renames, the plug-in scan) to stop between files,
// so the window goes within about a second instead of when the run ends.
// Work checks `stop_requested()` before it starts a file; files already in
// progress finish or are discarded through their temporary files (a long
// ffmpeg run is killed), and the command returns `stopped_text()`, which
// nobody sees (the window is gone). The death of the page's process asks
// the same of the command running for it (that page is gone); the request
// is withdrawn once the command has replied, before the reloaded page's
// commands run.
// Only the shell asks; a command run from the driver is never stopped.

#include <string>

namespace quillet {

void request_stop();
bool stop_requested();
// Withdraws the request. Tests run many commands in one process: each
// starts with no request.
void clear_stop_request();

// The error a stopped command returns: "Stopped: the window was closed."
std::string stopped_text();

}  // namespace quillet
