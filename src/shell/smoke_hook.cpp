#include "shell/smoke_hook.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "json/json.h"

namespace quillet::shell {

namespace {

void on_smoke_done(GObject* source, GAsyncResult* result, gpointer) {
    GError* err = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
    if (value == nullptr) {
        std::fprintf(stderr, "quillet-smoke-error: %s\n", err ? err->message : "no result");
        if (err) g_error_free(err);
        return;
    }
    gchar* json_text = jsc_value_to_json(value, 0);
    std::fprintf(stderr, "quillet-smoke: %s\n", json_text ? json_text : "undefined");
    std::fflush(stderr);
    g_free(json_text);
    g_object_unref(value);
}

// The main loop's responsiveness while the meter runs: a 1 ms timeout on the
// main context records the longest gap between its ticks.
struct StallMeter {
    std::mutex mutex;
    bool running = false, ticking = false;  // ticking: the timeout is still attached
    gint64 last_tick = 0, longest_gap = 0;
    std::uint64_t ticks = 0;
};

StallMeter& stall_meter() {
    static StallMeter meter;
    return meter;
}

gboolean on_stall_tick(gpointer) {
    StallMeter& m = stall_meter();
    std::lock_guard lock(m.mutex);
    if (!m.running) {
        m.ticking = false;
        return G_SOURCE_REMOVE;
    }
    const gint64 now = g_get_monotonic_time();
    if (m.last_tick != 0) m.longest_gap = std::max(m.longest_gap, now - m.last_tick);
    m.last_tick = now;
    ++m.ticks;
    return G_SOURCE_CONTINUE;
}

// {"start": true} starts the meter anew; {} stops it and replies
// {"longest_gap_ms", "ticks"}.
app::Reply stall_meter_command(const app::Payload& payload) {
    const json::Value* start = payload.value.is_object() ? payload.value.find("start") : nullptr;
    StallMeter& m = stall_meter();
    std::lock_guard lock(m.mutex);
    if (start && start->is_bool() && start->as_bool()) {
        if (!m.ticking) g_timeout_add(1, on_stall_tick, nullptr);
        m.ticking = true;
        m.running = true;
        m.last_tick = m.longest_gap = 0;
        m.ticks = 0;
        return app::Reply{true, "null"};
    }
    m.running = false;
    return app::Reply{true, "{\"longest_gap_ms\":" + std::to_string(static_cast<double>(m.longest_gap) / 1000.0) +
                                ",\"ticks\":" + std::to_string(m.ticks) + "}"};
}

// Item i of the large reply; the page builds the same text to compare. Mostly
// characters of two, three and four bytes, with quotes, a backslash and an
// escaped line break, so that piece boundaries fall inside all of them.
std::string big_reply_item(std::uint64_t i) {
    return "#" + std::to_string(i) + " \u00e9\u20ac\U0001F600 \u00e9\u00e9\u20ac 'q' \"dq\" \\ \n ";
}
// The same in ASCII, like most paths of a library index.
std::string ascii_reply_item(std::uint64_t i) {
    return "#" + std::to_string(i) + " /home/producer/Samples/Drums/Pack 12/Kick 'q' \"dq\" \\ .wav";
}

std::uint64_t uint_arg(const app::Payload& payload, const char* key) {
    const json::Value* v = payload.value.is_object() ? payload.value.find(key) : nullptr;
    if (v && v->kind() == json::Kind::UInt) return v->as_uint();
    if (v && v->kind() == json::Kind::Int && v->as_int() > 0) return static_cast<std::uint64_t>(v->as_int());
    return 0;
}

// {"bytes": N, "events": K, "ascii": A, "wait_for": F}: first, with F
// given, waits until the file F exists (a stop request does not end the
// wait); then K "smoke-before-reply" events {"i": i}, then a reply of at
// least N bytes: a JSON array of big_reply_item(0), (1), ...
// (ascii_reply_item with A true).
app::Reply big_reply_command(const app::Payload& payload, app::AppHandle& app) {
    const json::Value* wait_for = payload.value.is_object() ? payload.value.find("wait_for") : nullptr;
    if (wait_for && wait_for->is_string()) {
        struct stat st;
        while (::stat(wait_for->as_string().c_str(), &st) != 0) g_usleep(20000);
    }
    const std::uint64_t bytes = uint_arg(payload, "bytes"), events = uint_arg(payload, "events");
    const json::Value* ascii = payload.value.is_object() ? payload.value.find("ascii") : nullptr;
    const auto item = ascii && ascii->is_bool() && ascii->as_bool() ? ascii_reply_item : big_reply_item;
    for (std::uint64_t i = 0; i < events; ++i)
        (void)app::emit_event_json(app, "smoke-before-reply", "{\"i\":" + std::to_string(i) + "}");
    std::string text = "[";
    text.reserve(bytes + 64);
    for (std::uint64_t i = 0; text.size() < bytes; ++i) {
        if (i > 0) text += ',';
        text += json::to_compact(json::Value(item(i)));
    }
    text += ']';
    return app::Reply{true, std::move(text)};
}

}  // namespace

// Test hook, compiled only into the smoke-test build of the program (the
// program itself reads no environment variable of its own): with
// QUILLET_SMOKE set to a file of script text, that text runs once in the
// page after it has loaded (and again, read anew, in a page loaded again
// after its process died), as the body of an async function, and its
// result is written as one line to standard error:
// "quillet-smoke: <JSON>" or "quillet-smoke-error: <message>".
void smoke_on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer started_flag) {
    bool& started = *static_cast<bool*>(started_flag);
    if (event != WEBKIT_LOAD_FINISHED || started) return;
    const char* file = std::getenv("QUILLET_SMOKE");
    if (file == nullptr || *file == '\0') return;
    started = true;
    gchar* body = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(file, &body, &length, nullptr)) {
        std::fprintf(stderr, "quillet-smoke-error: cannot read %s\n", file);
        return;
    }
    webkit_web_view_call_async_javascript_function(view, body, static_cast<gssize>(length), nullptr, nullptr,
                                                   nullptr, nullptr, on_smoke_done, nullptr);
    g_free(body);
}

// Test hooks for the event benchmark and the window checks, smoke-test build
// only: "smoke_stall_meter" and "smoke_big_reply" (above), and
// "smoke_event_stream", which emits "librarian-progress" events and replies the
// number emitted.
//   {"count": N}                     N events and no other work;
//   {"folder": F, "deliver": B}      for every file below F an lstat and two
//                                    events, as a library scan would; with B
//                                    false the events go to no listener.
std::optional<app::Reply> smoke_command(std::string_view command, const app::Payload& payload,
                                               app::AppHandle& app) {
    if (command == "smoke_stall_meter") return stall_meter_command(payload);
    if (command == "smoke_big_reply") return big_reply_command(payload, app);
    if (command != "smoke_event_stream") return std::nullopt;
    const json::Value* count = payload.value.is_object() ? payload.value.find("count") : nullptr;
    const json::Value* folder = payload.value.is_object() ? payload.value.find("folder") : nullptr;
    const json::Value* deliver = payload.value.is_object() ? payload.value.find("deliver") : nullptr;
    const json::Value* name = payload.value.is_object() ? payload.value.find("event") : nullptr;
    const std::string event = name && name->is_string() ? name->as_string() : "librarian-progress";
    app::AppHandle target = app;
    if (deliver && deliver->is_bool() && !deliver->as_bool()) target.events = nullptr;
    auto progress = [&](std::uint64_t current, std::uint64_t total, const std::string& path, const char* phase) {
        const std::string json = "{\"current\":" + std::to_string(current) + ",\"total\":" + std::to_string(total) +
                                 ",\"path\":" + json::to_compact(json::Value(path)) + ",\"phase\":\"" + phase + "\"}";
        (void)app::emit_event_json(target, event, json);
    };
    std::uint64_t emitted = 0;
    if (folder && folder->is_string()) {
        std::vector<std::string> files;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(folder->as_string(), ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file(ec)) files.push_back(it->path().string());
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            struct stat st;
            (void)::lstat(files[i].c_str(), &st);
            progress(i, files.size(), files[i], "indexing");
            progress(i + 1, files.size(), files[i], "metadata");
            emitted += 2;
        }
    } else {
        const std::uint64_t n = count && count->kind() == json::Kind::UInt ? count->as_uint()
                               : count && count->kind() == json::Kind::Int ? static_cast<std::uint64_t>(count->as_int())
                                                                           : 0;
        for (std::uint64_t i = 0; i < n; ++i) progress(i, n, "/samples/kit/loop " + std::to_string(i) + ".wav", "indexing");
        emitted = n;
    }
    return app::Reply{true, std::to_string(emitted)};
}

}  // namespace quillet::shell
