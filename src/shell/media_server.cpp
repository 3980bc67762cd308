/*
 * Serves handed-out audio files over HTTP on an IPv4 loopback port with libsoup, while tracking
 * the connections itself. start binds the listener, and url_for runs it on first use. The
 * listener's readable source calls accept_pending, which passes each socket through take into the
 * libsoup server and records it in connections_. libsoup's request-started and got-headers signals
 * update that record, so sweep can shut connections idle too long and take can evict one when the
 * limit is reached. on_request applies the rules from media_access and streams the file in pieces,
 * each queued once the previous one has been written.
 */
#include "shell/media_server.h"

#include <libsoup/soup.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "base/platform.h"
#include "shell/local_files.h"

namespace quillet::shell {

namespace {

// Bytes read and queued at a time: the body goes out one such piece after
// another as the socket takes them, so a file of any size costs one piece.
constexpr std::size_t kChunkBytes = 256 * 1024;

// Holds the state of one streamed body: the open file, the next byte to read and how many bytes
// are still owed. The wrote-chunk handler owns it, and the handler's destroy notifier deletes it.
struct Stream {
    OpenLocalFile file;
    std::uint64_t offset = 0;
    std::uint64_t remaining = 0;
};

// Queues the next piece of the body, or ends the body after the last. A
// read that fails ends it early; the client then sees the connection close
// short of the declared length.
void queue_next(SoupServerMessage* msg, Stream& s) {
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    if (s.remaining == 0) {
        soup_message_body_complete(body);
        return;
    }
    // Sending 600 KiB goes out as 256, 256 and 88 KiB. The call after the last piece sees
    // remaining at 0 and completes the body.
    const std::size_t want = s.remaining < kChunkBytes ? static_cast<std::size_t>(s.remaining) : kChunkBytes;
    auto* buf = static_cast<char*>(g_malloc(want));
    ssize_t n;
    do {
        // pread reads at an explicit offset and leaves the descriptor's own position alone.
        n = ::pread(s.file.fd, buf, want, static_cast<off_t>(s.offset));
    } while (n < 0 && errno == EINTR);
    // End of file, as with a file that shrank, or a read error: nothing more is sent.
    if (n <= 0) {
        g_free(buf);
        s.remaining = 0;
        soup_message_body_complete(body);
        return;
    }
    s.offset += static_cast<std::uint64_t>(n);
    s.remaining -= static_cast<std::uint64_t>(n);
    // append_take hands the buffer to libsoup, which frees it, so the buffer must come from
    // g_malloc.
    soup_message_body_append_take(body, reinterpret_cast<guchar*>(buf), static_cast<gsize>(n));
}

// Fires each time a queued piece has been written, so only one piece at a time is queued.
void on_wrote_chunk(SoupServerMessage* msg, gpointer stream) { queue_next(msg, *static_cast<Stream*>(stream)); }

// Each connection answers one request: WebKit opens another for the next
// range, and nothing waits idle on a connection a client may have left.
void close_after_reply(SoupServerMessage* msg) {
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
}

void refuse(SoupServerMessage* msg) {
    soup_server_message_set_status(msg, 404, nullptr);
    SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
    for (const auto& [name, value] : media_refusal_headers()) {
        // Only the other refusal headers are copied here; the body is set empty below.
        if (name != "Content-Length") soup_message_headers_replace(out, name.c_str(), value.c_str());
    }
    close_after_reply(msg);
    soup_server_message_set_response(msg, nullptr, SOUP_MEMORY_STATIC, nullptr, 0);
}

// The refusal as it goes out on a connection closed before libsoup answers.
std::string refusal_text() {
    // This text is written straight to the socket, so the status line, the headers and the blank
    // line that ends them are all spelled out here.
    std::string out = "HTTP/1.1 404 Not Found\r\n";
    for (const auto& [name, value] : media_refusal_headers()) out += name + ": " + value + "\r\n";
    return out + "Connection: close\r\n\r\n";
}

std::optional<std::string_view> text_or_none(const char* s) {
    return s ? std::optional<std::string_view>(s) : std::nullopt;
}

// The request as the rules see it. The server keeps the path as sent
// ("raw-paths"), so that the name is percent-decoded once, by the rules.
MediaRequest request_of(SoupServerMessage* msg) {
    GUri* uri = soup_server_message_get_uri(msg);
    SoupMessageHeaders* in = soup_server_message_get_request_headers(msg);
    const char* method = soup_server_message_get_method(msg);
    const char* path = uri ? g_uri_get_path(uri) : nullptr;
    // The brace order follows MediaRequest's fields: method, host, path, content length, transfer
    // encoding. A missing method or path becomes empty text and then fails the rules.
    return {method ? method : "", text_or_none(soup_message_headers_get_one(in, "Host")), path ? path : "",
            text_or_none(soup_message_headers_get_list(in, "Content-Length")),
            text_or_none(soup_message_headers_get_list(in, "Transfer-Encoding"))};
}

// Further accepts wait this long after a failed one: the failure (no
// descriptor left, say) lasts a while, and the listener stays readable.
constexpr guint kAcceptRetryMs = 100;
// Connections taken per wake-up, so that a flood does not hold the loop.
constexpr int kAcceptBatch = 32;
// The length of the queue of connections the system holds before they are accepted; it is set on
// the listener before it listens.
constexpr int kListenBacklog = 128;

void shut(GSocketConnection* stream) {
    // Not closed under libsoup's feet: it reads the end and closes.
    g_socket_shutdown(g_socket_connection_get_socket(stream), TRUE, TRUE, nullptr);
}

}  // namespace

void MediaServer::on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self) {
    const Served& served = static_cast<MediaServer*>(self)->served_;
    const MediaRequest request = request_of(msg);
    const std::filesystem::path* file = requested_media_file(served.links, served.port, request);
    // Anything the rules do not map to a handed-out file is answered 404, as is a file that no
    // longer passes the open checks.
    if (!file) return refuse(msg);
    auto opened = open_local_file(*file);
    if (!opened) return refuse(msg);

    SoupMessageHeaders* in = soup_server_message_get_request_headers(msg);
    const char* range = soup_message_headers_get_one(in, "Range");
    // The type comes from the served file's own name and the size from the open descriptor.
    const MediaReply reply = media_reply(request.method, text_or_none(range), opened->size, path_text(file->filename()));
    soup_server_message_set_status(msg, reply.status, nullptr);
    SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
    for (const auto& [name, value] : reply.headers) {
        // Content-Length goes through libsoup's own setter, which also sets how the body is
        // framed; the value is the decimal text that media_reply wrote.
        if (name == "Content-Length")
            soup_message_headers_set_content_length(out, static_cast<goffset>(std::stoull(value)));
        else
            soup_message_headers_replace(out, name.c_str(), value.c_str());
    }
    close_after_reply(msg);
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    // HEAD and 416 answers end here with an empty body.
    if (reply.length == 0) {
        soup_message_body_complete(body);
        return;
    }
    // Pieces already sent are dropped, not kept for the whole answer.
    soup_message_body_set_accumulate(body, FALSE);
    // The descriptor moves into the Stream, and the moved-from OpenLocalFile no longer closes it.
    // The Stream lives until the signal handler is released, when the lambda deletes it.
    auto* stream = new Stream{std::move(*opened), reply.first, reply.length};
    g_signal_connect_data(msg, "wrote-chunk", G_CALLBACK(on_wrote_chunk), stream,
                          [](gpointer p, GClosure*) { delete static_cast<Stream*>(p); }, GConnectFlags(0));
    // The first piece is queued here; the rest follow from wrote-chunk.
    queue_next(msg, *stream);
}

void MediaServer::on_request_started(SoupServer*, SoupServerMessage* msg, gpointer self) {
    auto* me = static_cast<MediaServer*>(self);
    if (Connection* c = me->connection_of(msg)) {
        // Each new request restarts the idle clock and clears answering, so a connection waiting
        // for its request head can again be swept or evicted.
        c->waiting_since = g_get_monotonic_time();
        c->answering = false;
    }
    g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), self);
}

// Runs once the request head is in and before any of a body is read.
void MediaServer::on_got_headers(SoupServerMessage* msg, gpointer self) {
    auto* me = static_cast<MediaServer*>(self);
    Connection* c = me->connection_of(msg);
    // From here on, the connection is exempt from idle closing and from eviction in take.
    if (c) c->answering = true;
    if (!carries_body(request_of(msg))) return;
    // libsoup would read the whole body before answering, and keep it: keep
    // nothing, send the refusal and close, so the rest is never read.
    soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
    soup_server_message_set_status(msg, 404, nullptr);
    // Without a record of the connection, only the status is set.
    if (!c) return;
    GSocket* socket = g_socket_connection_get_socket(c->stream);
    static const std::string text = refusal_text();
    // The refusal goes out in one non-blocking call just before the socket is closed. Closing
    // here, rather than through libsoup, leaves the body unread.
    g_socket_send_with_blocking(socket, text.data(), text.size(), FALSE, nullptr, nullptr);
    g_socket_close(socket, nullptr);
    // closing keeps this record out of held(), out of eviction and out of the idle checks.
    c->closing = true;
}

MediaServer::Connection* MediaServer::connection_of(SoupServerMessage* msg) {
    // Matched by pointer identity with the remote address object that take recorded and passed to
    // soup_server_accept_iostream; gives nullptr when there is no record.
    GSocketAddress* remote = soup_server_message_get_remote_address(msg);
    for (Connection& c : connections_) {
        if (c.remote == remote) return &c;
    }
    return nullptr;
}

std::size_t MediaServer::held() const {
    std::size_t n = 0;
    // Connections already being closed do not count toward the limit.
    for (const Connection& c : connections_) n += c.closing ? 0 : 1;
    return n;
}

void MediaServer::accept_pending() {
    // At most kAcceptBatch sockets are taken per wake-up; the source stays armed and fires again
    // while more are waiting.
    for (int i = 0; i < kAcceptBatch; ++i) {
        GError* err = nullptr;
        GSocket* socket = g_socket_accept(listener_, nullptr, &err);
        if (!socket) {
            // The listener is non-blocking, so WOULD_BLOCK only means the queue is empty; any
            // other failure pauses accepting.
            const bool none_waiting = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
            g_error_free(err);
            if (!none_waiting) resume_accepting_later();
            return;
        }
        take(socket);
    }
}

void MediaServer::resume_accepting_later() {
    // This runs inside the accept source's own callback. Destroying the source stops it firing
    // even though that callback returns CONTINUE.
    g_source_destroy(accept_source_);
    g_source_unref(accept_source_);
    accept_source_ = g_timeout_source_new(kAcceptRetryMs);
    g_source_set_callback(
        accept_source_,
        [](gpointer self) -> gboolean {
            auto* me = static_cast<MediaServer*>(self);
            // The timeout's reference is dropped before watch_listener overwrites accept_source_
            // with a new socket source.
            g_source_unref(me->accept_source_);
            me->watch_listener();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(accept_source_, context_);
}

void MediaServer::take(GSocket* socket) {
    // Sweeping first keeps closed and idle connections from counting against the limit.
    sweep();
    if (held() >= limits_.max_connections) {
        // Make room by the connection that has waited longest for a request;
        // when all are answering, the newcomer goes.
        Connection* oldest = nullptr;
        // With a limit of 2, one connection answering and one waiting for a request, the waiting
        // one is shut and the newcomer kept. With both answering, the newcomer is closed.
        for (Connection& c : connections_) {
            if (!c.closing && !c.answering && (!oldest || c.waiting_since < oldest->waiting_since)) oldest = &c;
        }
        if (!oldest) {
            g_socket_close(socket, nullptr);
            g_object_unref(socket);
            return;
        }
        shut(oldest->stream);
        oldest->closing = true;
    }
    GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
    GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
    GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
    // The connection holds the socket from here on, so this reference is dropped.
    g_object_unref(socket);
    bool taken = false;
    if (local && remote) {
        // Noted first: libsoup starts the first request before it returns.
        connections_.push_back({stream, remote, g_get_monotonic_time(), false, false});
        taken = soup_server_accept_iostream(server_, G_IO_STREAM(stream), local, remote, nullptr);
        // The record of a refused stream is removed at once; the remote reference is released
        // below.
        if (!taken) connections_.pop_back();
    }
    // local was needed only for the accept call. remote stays referenced by the record until sweep
    // or the destructor releases it.
    if (local) g_object_unref(local);
    if (!taken) {
        g_io_stream_close(G_IO_STREAM(stream), nullptr, nullptr);
        g_object_unref(stream);
        if (remote) g_object_unref(remote);
        return;
    }
    arm_sweep();
}

bool MediaServer::sweep() {
    std::erase_if(connections_, [](const Connection& c) {
        // Only records whose stream has closed are erased, along with the two references they
        // held.
        if (!g_io_stream_is_closed(G_IO_STREAM(c.stream))) return false;
        g_object_unref(c.stream);
        g_object_unref(c.remote);
        return true;
    });
    const std::int64_t now = g_get_monotonic_time();
    const std::int64_t limit = std::chrono::duration_cast<std::chrono::microseconds>(limits_.idle_timeout).count();
    for (Connection& c : connections_) {
        // Connections that have waited for a request head longer than the idle timeout are shut;
        // those with a request in hand are left alone.
        if (!c.closing && !c.answering && now - c.waiting_since >= limit) {
            shut(c.stream);
            c.closing = true;
        }
    }
    // Returning true keeps the sweep timer running.
    return !connections_.empty();
}

void MediaServer::arm_sweep() {
    // Only one sweep timer runs at a time; take calls this for every accepted connection.
    if (sweep_source_) return;
    // The interval is a quarter of the idle timeout, kept between 10 ms and 1 s: 30 s gives 1 s,
    // and 20 ms gives 10 ms.
    const auto every = std::clamp(limits_.idle_timeout / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    sweep_source_ = g_timeout_source_new(static_cast<guint>(every.count()));
    g_source_set_callback(
        sweep_source_,
        [](gpointer self) -> gboolean {
            auto* me = static_cast<MediaServer*>(self);
            // The timer removes itself once no connection is left, and the next take arms it
            // again.
            if (me->sweep()) return G_SOURCE_CONTINUE;
            g_source_unref(me->sweep_source_);
            me->sweep_source_ = nullptr;
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(sweep_source_, context_);
}

MediaServer::~MediaServer() {
    // The sources go first, so no callback runs on a server that is partly torn down.
    for (GSource* source : {accept_source_, sweep_source_}) {
        if (!source) continue;
        g_source_destroy(source);
        g_source_unref(source);
    }
    if (server_) {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
    // The remaining connections are closed and their references released.
    for (const Connection& c : connections_) {
        g_io_stream_close(G_IO_STREAM(c.stream), nullptr, nullptr);
        g_object_unref(c.stream);
        g_object_unref(c.remote);
    }
    if (listener_) {
        g_socket_close(listener_, nullptr);
        g_object_unref(listener_);
    }
    if (context_) g_main_context_unref(context_);
}

void MediaServer::hand_out(std::string_view path) {
    // A path that fails allowed_local_file is dropped without notice. A fresh token is drawn even
    // for a file handed out before, in which case MediaLinks keeps the first URL path.
    const auto file = allowed_local_file(path);
    if (file) served_.links.hand_out(*file, new_media_token());
}

Result<std::string> MediaServer::url_for(std::string_view path) {
    const auto file = allowed_local_file(path);
    // Only a file handed out earlier gets a URL. The path is resolved again, so a link leads to
    // the same record.
    const auto url_path = file ? served_.links.url_path_of(*file) : std::nullopt;
    if (!url_path) return fail(not_allowed_text(path));
    // The server starts on the first URL asked for; a failed start is returned and tried again on
    // the next call.
    if (!server_) {
        if (Status started = start(); !started) return fail(started.error());
    }
    return "http://127.0.0.1:" + std::to_string(served_.port) + *url_path;
}

Status MediaServer::start() {
    GError* err = nullptr;
    GSocket* listener = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &err);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    // Port 0 lets the system pick a free port; the chosen port is read back from the bound
    // address.
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    g_object_unref(loopback);
    GSocketAddress* bound = nullptr;
    if (listener) {
        g_socket_set_listen_backlog(listener, kListenBacklog);
        // The listener is non-blocking, so the accepts in accept_pending return WOULD_BLOCK
        // instead of waiting.
        g_socket_set_blocking(listener, FALSE);
        if (g_socket_bind(listener, address, FALSE, &err) && g_socket_listen(listener, &err))
            bound = g_socket_get_local_address(listener, &err);
    }
    g_object_unref(address);
    if (!bound) {
        // err is set by whichever step failed; "no port" covers a failure that left no error.
        const std::string text = "Could not start the media server: " + std::string(err ? err->message : "no port");
        if (err) g_error_free(err);
        if (listener) g_object_unref(listener);
        return fail(text);
    }
    served_.port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    listener_ = listener;
    // The context is captured once, and every source made later is attached to it, so the
    // callbacks run on this thread's loop.
    context_ = g_main_context_ref_thread_default();
    // raw-paths keeps the request path undecoded for MediaLinks::find.
    server_ = soup_server_new("raw-paths", TRUE, nullptr);
    // A null path registers the handler for every request.
    soup_server_add_handler(server_, nullptr, on_request, this, nullptr);
    g_signal_connect(server_, "request-started", G_CALLBACK(on_request_started), this);
    watch_listener();
    return {};
}

void MediaServer::watch_listener() {
    // The callback never removes itself; only resume_accepting_later and the destructor take this
    // source down.
    accept_source_ = g_socket_create_source(listener_, G_IO_IN, nullptr);
    g_source_set_callback(accept_source_, G_SOURCE_FUNC(+[](GSocket*, GIOCondition, gpointer self) -> gboolean {
                              static_cast<MediaServer*>(self)->accept_pending();
                              return G_SOURCE_CONTINUE;
                          }),
                          this, nullptr);
    g_source_attach(accept_source_, context_);
}

}  // namespace quillet::shell
