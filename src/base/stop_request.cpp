#include "base/stop_request.h"

#include <atomic>

namespace quillet {

namespace {
// Set once by the main thread, read by the command thread and its workers;
// nothing else hangs on it, so relaxed order is enough.
std::atomic<bool> g_stop{false};
}  // namespace

void request_stop() { g_stop.store(true, std::memory_order_relaxed); }
bool stop_requested() { return g_stop.load(std::memory_order_relaxed); }
void clear_stop_request() { g_stop.store(false, std::memory_order_relaxed); }

std::string stopped_text() { return "Stopped: the window was closed."; }

}  // namespace quillet
