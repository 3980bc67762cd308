#pragma once
// The desktop program: builds the application context, then runs one GTK
// window whose web view shows the embedded page and carries its command calls
// to the command table.

namespace quillet::shell {

// Exit code 0 once the last window has closed; 101 when start-up fails (with
// one line on standard error).
int run();

}  // namespace quillet::shell
