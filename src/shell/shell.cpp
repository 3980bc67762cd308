#include "shell/shell.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/invoke.h"
#include "base/platform.h"
#include "base/stop_request.h"
#include "json/json.h"
#include "shell/bounded_stream.h"
#include "shell/context.h"
#include "shell/first_paint.h"
#include "shell/gtk_dialogs.h"
#include "shell/local_files.h"
#include "shell/media_access.h"
#include "shell/media_server.h"
#include "shell/page_channel.h"
#include "shell/page_deaths.h"
#include "shell/reveal.h"
#ifdef QUILLET_SMOKE_HOOK
#include "shell/smoke_hook.h"
#endif

namespace quillet::shell {

namespace {

constexpr const char* kMessageHandler = "quillet";

// ------------------------------------------------------------------ replies

std::string ok_envelope(const std::string& json_value) { return "{\"ok\":true,\"value\":" + json_value + "}"; }

std::string error_envelope(const std::string& text) {
    return "{\"ok\":false,\"error\":" + json::to_compact(json::Value(text)) + "}";
}

bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

bool is_page_url(std::string_view url) {
    const std::string origin(kPageOrigin);
    return url == origin || starts_with(url, origin + "/");
}

// A script that runs at the start of the page's documents, in the top frame.
WebKitUserScript* page_start_script(const std::string& source) {
    const std::string allow = std::string(kPageOrigin) + "/*";
    const char* const allow_list[] = {allow.c_str(), nullptr};
    return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
}

// Links that the desktop's default handler may open for the page.
bool opens_externally(const char* url) {
    const char* scheme = g_uri_peek_scheme(url);  // lower case
    if (scheme == nullptr) return false;
    const std::string_view s(scheme);
    return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

// One message of the page, waiting for its turn.
struct PendingCall {
    enum class Kind { Command, Reveal, Media, Invalid } kind = Kind::Invalid;
    std::string command;
    app::Payload payload;
    std::vector<std::string> paths;  // Reveal; Media: the one file
    std::string error;               // Invalid
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js = nullptr;

    PendingCall() = default;
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    PendingCall(PendingCall&& o) noexcept { *this = std::move(o); }
    PendingCall& operator=(PendingCall&& o) noexcept {
        std::swap(kind, o.kind);
        std::swap(command, o.command);
        std::swap(payload, o.payload);
        std::swap(paths, o.paths);
        std::swap(error, o.error);
        std::swap(reply, o.reply);
        std::swap(js, o.js);
        return *this;
    }
    ~PendingCall() {
        if (reply) webkit_script_message_reply_unref(reply);
        if (js) g_object_unref(js);
    }
};

PendingCall parse_message(const std::string& text) {
    PendingCall call;
    auto parsed = json::parse_payload(text);
    if (!parsed || !parsed->is_object()) {
        call.error = "invalid bridge message";
        return call;
    }
    const json::Value& msg = *parsed;
    if (const json::Value* cmd = msg.find("cmd"); cmd && cmd->is_string()) {
        call.kind = PendingCall::Kind::Command;
        call.command = cmd->as_string();
        if (const json::Value* bytes = msg.find("bytes"); bytes && bytes->is_bool() && bytes->as_bool()) {
            call.payload.is_bytes = true;
            call.payload.value = json::Value();
        } else if (const json::Value* args = msg.find("args")) {
            call.payload.value = *args;
        }
        return call;
    }
    if (const json::Value* reveal = msg.find("reveal"); reveal && reveal->is_array()) {
        call.kind = PendingCall::Kind::Reveal;
        for (const json::Value& p : reveal->as_array()) {
            if (!p.is_string()) {
                call.kind = PendingCall::Kind::Invalid;
                call.error = "invalid bridge message";
                return call;
            }
            call.paths.push_back(p.as_string());
        }
        return call;
    }
    if (const json::Value* media = msg.find("media"); media && media->is_string()) {
        call.kind = PendingCall::Kind::Media;
        call.paths.push_back(media->as_string());
        return call;
    }
    call.error = "invalid bridge message";
    return call;
}

// --------------------------------------------------------------- the shell

class Shell;

class PageEvents : public app::EventSink {
public:
    explicit PageEvents(Shell& shell) : shell_(shell) {}
    Status deliver(std::string_view name, const std::string& payload_json) override;

private:
    Shell& shell_;
};

class Shell {
public:
    explicit Shell(std::unique_ptr<AppContext> context) : ctx_(std::move(context)), events_(*this) {}

    bool start(std::string& error);
    Status deliver_event(std::string_view name, const std::string& payload_json);
    // After the main loop: lets the command thread end.
    void shutdown() { commands_.stop(); }

private:
    // Page assets and local files.
    static void on_page_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_file_request(WebKitURISchemeRequest* request, gpointer self);
    void answer_page(WebKitURISchemeRequest* request);
    void answer_file(WebKitURISchemeRequest* request);

    // Calls from the page, one at a time in arrival order, on the command
    // thread; events, replies and dialogs come back through the channel.
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    void schedule();
    void execute(const PendingCall& call);
    void send_reply(const std::string& envelope);
    static gboolean on_wake(gpointer self);
    void drain();
    static void on_events_done(GObject* source, GAsyncResult* result, gpointer self);
    static void on_reply_taken(GObject* source, GAsyncResult* result, gpointer self);

    // Window and navigation.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_gdk_event(GdkEvent* event, gpointer self);
    void close_when_idle();
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    // The page's first frame in the stored appearance.
    void paint_first(const FirstPaint& paint);
    // The page's process died: the page is loaded again, or given up.
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    void give_up_page();

    std::unique_ptr<AppContext> ctx_;
    PageEvents events_;
    GtkDialogs dialogs_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;

    PageChannel channel_{[this] { g_idle_add(on_wake, this); }};
    std::deque<PendingCall> queue_;
    std::optional<PendingCall> running_;
    bool script_in_flight_ = false;
    bool close_requested_ = false;
    // The running call's page died: what the call still sends goes nowhere.
    bool orphaned_ = false;
    PageDeaths deaths_;
    WebKitUserScript* paint_script_ = nullptr;
    WebKitUserScript* notice_script_ = nullptr;
    MediaServer media_;
#ifdef QUILLET_SMOKE_HOOK
    bool smoke_started_ = false;
#endif
    // Last member: its thread is joined before anything it uses goes away.
    CommandThread commands_;
};

Status PageEvents::deliver(std::string_view name, const std::string& payload_json) {
    return shell_.deliver_event(name, payload_json);
}

bool Shell::start(std::string& error) {
    // The stored theme, before anything is drawn (the settings reader never fails).
    const FirstPaint paint = first_paint(app::load_app_settings());
    WebKitWebContext* web = webkit_web_context_new_ephemeral();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    const std::string page_scheme(kPageScheme), file_scheme(kFileScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, file_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, file_scheme.c_str());
    webkit_web_context_register_uri_scheme(web, page_scheme.c_str(), on_page_request, this, nullptr);
    webkit_web_context_register_uri_scheme(web, file_scheme.c_str(), on_file_request, this, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::quillet", G_CALLBACK(on_message), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                                nullptr)) {
        error = "could not register the page bridge";
        return false;
    }
    WebKitUserScript* script = page_start_script(std::string(ctx_->assets.bridge_script));
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    // The page plays samples only when asked to, but only after preparing and
    // fetching them, by which time WebKit no longer counts the click as a
    // user gesture; its default policy would then refuse audio with sound.
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                         "website-policies", policies, nullptr));
    g_object_unref(policies);
    g_object_unref(content);
    g_object_unref(web);
    paint_first(paint);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
#ifdef QUILLET_SMOKE_HOOK
    // The window checks' build only: on a busy machine three page loads can
    // take longer than the minute within which three deaths give up.
    if (const char* seconds = std::getenv("QUILLET_SMOKE_DEATH_WINDOW_S"); seconds && std::atoi(seconds) > 0)
        deaths_.window_ms = static_cast<std::int64_t>(std::atoi(seconds)) * 1000;
#endif
#ifdef QUILLET_SMOKE_HOOK
    g_signal_connect(view_, "load-changed", G_CALLBACK(smoke_on_load_changed), &smoke_started_);
#endif

    const WindowConfig& w = ctx_->window;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The window too, for the moment before the view first draws.
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string window_css = "window { background-color: " + paint.background + "; }";
    gtk_css_provider_load_from_data(css, window_css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window_), w.decorations);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    dialogs_.set_parent(GTK_WINDOW(window_));
    dialogs_.set_to_main([this](std::function<void()> show) { channel_.post_task(std::move(show)); });
    gdk_event_handler_set(on_gdk_event, this, nullptr);

    webkit_web_view_load_uri(view_, ctx_->start_url().c_str());
    if (w.visible) gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return true;
}

// The page's first frame is in the stored appearance: a script at document
// start sets it before anything is drawn, and until the page draws, the view
// shows the page's own background (the --bg of that appearance) rather than
// white.
void Shell::paint_first(const FirstPaint& paint) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
    if (paint_script_) {
        webkit_user_content_manager_remove_script(content, paint_script_);
        webkit_user_script_unref(paint_script_);
    }
    paint_script_ = page_start_script(first_paint_script(paint));
    webkit_user_content_manager_add_script(content, paint_script_);
    GdkRGBA background;
    gdk_rgba_parse(&background, paint.background.c_str());
    webkit_web_view_set_background_color(view_, &background);
}

// ------------------------------------------------------------ page assets

void Shell::on_page_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<Shell*>(self)->answer_page(request);
}

void respond(WebKitURISchemeRequest* request, guint status, std::string_view content_type, GInputStream* body,
             gint64 length, SoupMessageHeaders* headers) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    // The response's MIME type is the bare type; the full value, with its
    // charset, goes into the Content-Type header.
    const std::string full(content_type);
    webkit_uri_scheme_response_set_content_type(response, full.substr(0, full.find(';')).c_str());
    soup_message_headers_replace(headers, "Content-Type", full.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void respond_bytes(WebKitURISchemeRequest* request, guint status, std::string_view content_type, std::string body,
                   SoupMessageHeaders* headers) {
    const gint64 length = static_cast<gint64>(body.size());
    auto* copy = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(copy->data(), copy->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    respond(request, status, content_type, stream, length, headers);
    g_object_unref(stream);
}

void Shell::answer_page(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const EmbeddedAsset* asset = find_asset(path ? path : "");
    auto body = asset ? decompress(*asset) : Result<std::string>(fail("no page"));
    if (!body) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, body.error().c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (asset->key.ends_with(".html"))
        soup_message_headers_append(headers, "Content-Security-Policy", ctx_->html_policy().c_str());
    respond_bytes(request, 200, mime_type_for(asset->key), std::move(*body), headers);
}

// ------------------------------------------------------------- local files

void Shell::on_file_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<Shell*>(self)->answer_file(request);
}

void Shell::answer_file(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kPageOrigin).c_str());
    soup_message_headers_append(headers, "Access-Control-Expose-Headers",
                                "Accept-Ranges, Content-Length, Content-Range");
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    const auto plain = [&](guint status, std::string text) {
        respond_bytes(request, status, "text/plain; charset=utf-8", std::move(text), headers);
    };

    const char* method_c = webkit_uri_scheme_request_get_http_method(request);
    const std::string method = method_c ? method_c : "GET";
    if (method == "OPTIONS") {
        soup_message_headers_append(headers, "Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
        soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Range");
        plain(204, "");
        return;
    }
    if (method != "GET" && method != "HEAD") {
        plain(405, "method not allowed");
        return;
    }

    const char* url_c = webkit_uri_scheme_request_get_uri(request);
    const std::string url = url_c ? url_c : "";
    const auto path = path_from_file_url(url);
    if (!path) {
        plain(403, not_allowed_text(url));
        return;
    }
    const auto file = allowed_local_file(*path);
    if (!file) {
        plain(403, file.error());
        return;
    }

    auto opened = open_local_file(*file);
    if (!opened) {
        plain(403, not_allowed_text(*path));
        return;
    }
    const char* range_header = nullptr;
    if (SoupMessageHeaders* req = webkit_uri_scheme_request_get_http_headers(request))
        range_header = soup_message_headers_get_one(req, "Range");
    const MediaReply reply =
        media_reply(method, range_header ? std::optional<std::string_view>(range_header) : std::nullopt,
                    opened->size, *path);
    std::string mime = "text/plain; charset=utf-8";
    for (const auto& [name, value] : reply.headers) {
        if (name == "Content-Type") mime = value;
        else if (name != "Content-Length" && name != "Accept-Ranges" && name != "Cache-Control")
            soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    if (reply.length == 0) {
        respond_bytes(request, reply.status, mime, "", headers);
        return;
    }
    if (reply.first > 0 && ::lseek(opened->fd, static_cast<off_t>(reply.first), SEEK_SET) < 0) {
        plain(500, os_error_text(errno));
        return;
    }
    // Declared, so that the page can refuse a file too large for it to hold
    // before reading the body.
    soup_message_headers_set_content_length(headers, static_cast<goffset>(reply.length));
    GInputStream* in = g_unix_input_stream_new(opened->release(), TRUE);  // owns fd
    GInputStream* body = bounded_stream_new(in, reply.length);
    g_object_unref(in);
    respond(request, reply.status, mime, body, static_cast<gint64>(reply.length), headers);
    g_object_unref(body);
}

// ------------------------------------------------------------ page calls

gboolean Shell::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    PendingCall call;
    if (jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        call = parse_message(text ? text : "");
        g_free(text);
    } else {
        call.error = "invalid bridge message";
    }
    call.reply = webkit_script_message_reply_ref(reply);
    call.js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    shell->queue_.push_back(std::move(call));
    shell->schedule();
    return TRUE;
}

// Calls run on the command thread, one at a time: the next is handed over
// only once the page has the reply of the one before, and none after the
// window was asked to close.
void Shell::schedule() {
    if (running_ || script_in_flight_ || queue_.empty() || close_requested_) return;
    running_.emplace(std::move(queue_.front()));
    queue_.pop_front();
    commands_.post([this, call = &*running_] { execute(*call); });
}

// Command thread. The reply goes through the page channel behind the
// command's events, so the page sees them first.
void Shell::execute(const PendingCall& call) {
    std::string envelope;
    switch (call.kind) {
        case PendingCall::Kind::Invalid:
            envelope = error_envelope(call.error);
            break;
        case PendingCall::Kind::Reveal: {
            const Status shown = reveal_items(call.paths);
            envelope = shown ? ok_envelope("null") : error_envelope(shown.error());
            break;
        }
        case PendingCall::Kind::Media:
            // Answered on the main thread, which owns the media server.
            channel_.post_task([this, path = call.paths.front()] {
                auto url = media_.url_for(path);
                send_reply(url ? ok_envelope(json::to_compact(json::Value(*url))) : error_envelope(url.error()));
            });
            return;
        case PendingCall::Kind::Command: {
            app::AppHandle app{&events_, &dialogs_};
            std::optional<app::Reply> reply;
#ifdef QUILLET_SMOKE_HOOK
            reply = smoke_command(call.command, call.payload, app);
            if (!reply)
#endif
                reply = app::invoke_handler(call.command, call.payload, app);
            if (!reply) {
                envelope = error_envelope(app::command_not_found(call.command));
            } else {
                envelope = reply->ok ? ok_envelope(reply->text) : error_envelope(reply->text);
            }
            // The file the page may now play gets its URL on the media server.
            if (reply && reply->ok && call.command == "prepare_audio_preview") {
                if (auto path = preview_reply_path(reply->text)) {
                    channel_.post_task([this, path = std::move(*path), envelope = std::move(envelope)] {
                        media_.hand_out(path);
                        send_reply(envelope);
                    });
                    return;
                }
            }
            break;
        }
    }
    // A large reply goes ahead in pieces; the message's answer tells the page
    // to join them.
    std::string answer = channel_.post_reply(std::move(envelope));
    channel_.post_task([this, answer = std::move(answer)] { send_reply(answer); });
}

// WebKit runs the page's reactions to a reply (its promise jobs) only when
// script next runs in the page; an empty script makes that happen now, and
// the next call starts once it has run, so that the page has taken the reply
// before anything of the next call reaches it.
void Shell::send_reply(const std::string& envelope) {
    if (!running_) return;
    if (!orphaned_) {
        JSCValue* value = jsc_value_new_string(running_->js, envelope.c_str());
        webkit_script_message_reply_return_value(running_->reply, value);
        g_object_unref(value);
    }
#ifdef QUILLET_SMOKE_HOOK
    std::fprintf(stderr, "quillet-smoke-reply: %s\n", running_->command.c_str());
#endif
    running_.reset();
    if (close_requested_) {
        gtk_widget_destroy(window_);
        return;
    }
    if (orphaned_) {
        // The call of a dead page is over: the new page's calls run, and are
        // not stopped.
        orphaned_ = false;
        clear_stop_request();
        schedule();
        return;
    }
    script_in_flight_ = true;
    webkit_web_view_evaluate_javascript(view_, "void 0", -1, nullptr, nullptr, nullptr, on_reply_taken, this);
}

void Shell::on_reply_taken(GObject* source, GAsyncResult* result, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    GError* err = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
    if (value) g_object_unref(value);
    if (err) g_error_free(err);
    shell->script_in_flight_ = false;
    shell->schedule();
    shell->drain();
}

// Command thread: the event joins the outbox; the main thread hands it to
// the page when it next drains.
Status Shell::deliver_event(std::string_view name, const std::string& payload_json) {
    return channel_.post_event(name, payload_json);
}

gboolean Shell::on_wake(gpointer self) {
    static_cast<Shell*>(self)->drain();
    return G_SOURCE_REMOVE;
}

// Main thread: hands the page what the command thread posted, in order. At
// most one script (of events, or a piece of a large reply) is with the web
// view at a time; whatever piles
// up meanwhile goes over as the next single script once it has run. A task
// (a reply, a dialog) waits until the events before it have run in the page.
// Scripts for a page that died are dropped; tasks still run.
void Shell::drain() {
    while (!script_in_flight_) {
        PageChannel::Item item = channel_.take();
        if (auto* events = std::get_if<PageChannel::Script>(&item)) {
            if (orphaned_) continue;  // for a page that is gone
            const std::string script = batch_script(events->text);
            script_in_flight_ = true;
            webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, on_events_done, this);
        } else if (auto* piece = std::get_if<PageChannel::Piece>(&item)) {
            if (orphaned_) continue;
            script_in_flight_ = true;
            webkit_web_view_evaluate_javascript(view_, piece->script.data(), static_cast<gssize>(piece->script.size()),
                                                nullptr, nullptr, nullptr, on_events_done, this);
        } else if (auto* task = std::get_if<PageChannel::Task>(&item)) {
            (*task)();
        } else {
            return;
        }
    }
}

void Shell::on_events_done(GObject* source, GAsyncResult* result, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    GError* err = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
    if (value) g_object_unref(value);
    if (err) g_error_free(err);
    shell->script_in_flight_ = false;
    shell->drain();
}

// ------------------------------------------------------ window, navigation

// A close waits for the running call's reply; the window goes right after.
// The long commands are asked to stop between files, so that reply comes
// within about a second (it goes to a page that is about to go; nobody sees
// it), and no call waiting behind it runs. GTK drops a close request for a
// window while a modal dialog is open, so the request is caught before GTK
// sees it.
void Shell::close_when_idle() {
    close_requested_ = true;
    request_stop();
}

void Shell::on_gdk_event(GdkEvent* event, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    if (event->type == GDK_DELETE && shell->running_ && shell->window_ &&
        event->any.window == gtk_widget_get_window(shell->window_)) {
        shell->close_when_idle();
        return;
    }
    gtk_main_do_event(event);
}

gboolean Shell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    if (shell->running_) {
        shell->close_when_idle();
        return TRUE;
    }
    return FALSE;
}

// The main frame shows only the page. A link that asks for a new window, or
// is clicked with Ctrl or Shift, goes to the desktop's default handler when
// it is a web, mail or telephone address; every other navigation (dropped
// files included) is refused.
gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (url == nullptr) url = "";
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    const bool with_modifier = (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;

    if (!new_window && !with_modifier && is_page_url(url)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if ((new_window || with_modifier) && link && webkit_navigation_action_is_user_gesture(action) &&
        opens_externally(url)) {
        GError* err = nullptr;
        if (!g_app_info_launch_default_for_uri(url, nullptr, &err) && err) g_error_free(err);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// ------------------------------------------------------------ page deaths

// The page's process died (killed for memory, a crash in the graphics
// driver), which leaves the view with its last picture and deaf to clicks.
// The page is loaded again, its first frame in the appearance stored now;
// the rest of what it shows at start (settings, remembered folders) comes
// from its start-up calls. The calls the dead page had queued never run. A
// call still running for it is asked to stop, as on close: the long
// commands stop between files, leaving only whole results, so the new
// page's start-up calls behind it do not wait for a long run whose reply
// nobody can read; whatever it still sends goes nowhere, and once it has
// replied the stop is withdrawn. A page that keeps dying is given up.
void Shell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || shell->close_requested_) return;
    shell->queue_.clear();
    if (shell->running_ && !shell->orphaned_) {
        shell->orphaned_ = true;
        request_stop();
    }
    if (after_page_death(shell->deaths_, g_get_monotonic_time() / 1000) == AfterDeath::GiveUp) {
        shell->give_up_page();
        return;
    }
    shell->paint_first(first_paint(app::load_app_settings()));
    // The page says why it came back. Every later load is a reload after a
    // death, so the script stays.
    if (!shell->notice_script_) {
        shell->notice_script_ = page_start_script(reload_notice_script());
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(shell->view_),
                                               shell->notice_script_);
    }
#ifdef QUILLET_SMOKE_HOOK
    shell->smoke_started_ = false;  // the page script runs in the new page too
#endif
    webkit_web_view_load_uri(shell->view_, shell->ctx_->start_url().c_str());
}

// Not modal: GTK would drop the window's close while it is open.
void Shell::give_up_page() {
    const std::string text(kGiveUpText), detail(kGiveUpDetail), title(kGiveUpTitle);
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT,
                                               GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", text.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    g_signal_connect_swapped(dialog, "response", G_CALLBACK(gtk_widget_destroy), dialog);
    gtk_widget_show_all(dialog);
}

}  // namespace

int run() {
    std::unique_ptr<AppContext> context = build_app_context_on_thread(embedded_asset_record());
    if (!context) return 101;

    g_set_prgname("quillet");
    g_set_application_name(context->product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "error while running the application: cannot open the display\n");
        return 101;
    }
    // The window's icon, for the task bar and the window switcher.
    GtkIconTheme* icons = gtk_icon_theme_get_default();
    for (const std::string& folder : context->icon_folders) gtk_icon_theme_append_search_path(icons, folder.c_str());
    gtk_window_set_default_icon_name(context->icon_name.c_str());
    // Lives until the process ends: callbacks of the web view refer to it.
    auto* shell = new Shell(std::move(context));
    std::string error;
    if (!shell->start(error)) {
        std::fprintf(stderr, "error while running the application: %s\n", error.c_str());
        return 101;
    }
    gtk_main();
    shell->shutdown();
    return 0;
}

}  // namespace quillet::shell
