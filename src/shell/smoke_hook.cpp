#include "shell/smoke_hook.h"

#include <sys/stat.h>

#include <cstdio>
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

}  // namespace

// Test hook, compiled only into the smoke-test build of the program (the
// program itself reads no environment variable of its own): with
// QUILLET_SMOKE set to a file of script text, that text runs once in the
// page after it has loaded, as the body of an async function, and its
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

// Test hook for the event benchmark, smoke-test build only:
// "smoke_event_stream" emits "librarian-progress" events and replies the
// number emitted.
//   {"count": N}                     N events and no other work;
//   {"folder": F, "deliver": B}      for every file below F an lstat and two
//                                    events, as a library scan would; with B
//                                    false the events go to no listener.
std::optional<app::Reply> smoke_command(std::string_view command, const app::Payload& payload,
                                               app::AppHandle& app) {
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
