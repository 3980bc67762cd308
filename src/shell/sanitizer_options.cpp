// Built into the window programs only in sanitizer builds (make asan).
// LeakSanitizer tells the leaks that GTK and GLib make on purpose or by their
// own faults (scripts/sanitizers/lsan.supp names them by their functions) from
// ours by the whole stack of each allocation. Those libraries are built
// without frame pointers, so the fast unwinder stops at their first frame:
// the window programs take the slower, whole unwinding by default.

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
