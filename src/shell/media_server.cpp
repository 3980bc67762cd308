#include "shell/media_server.h"

#include <libsoup/soup.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/platform.h"
#include "shell/local_files.h"

namespace quillet::shell {

namespace {

// Bytes read and queued at a time: the body goes out one such piece after
// another as the socket takes them, so a file of any size costs one piece.
constexpr std::size_t kChunkBytes = 256 * 1024;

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
    const std::size_t want = s.remaining < kChunkBytes ? static_cast<std::size_t>(s.remaining) : kChunkBytes;
    auto* buf = static_cast<char*>(g_malloc(want));
    ssize_t n;
    do {
        n = ::pread(s.file.fd, buf, want, static_cast<off_t>(s.offset));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        g_free(buf);
        s.remaining = 0;
        soup_message_body_complete(body);
        return;
    }
    s.offset += static_cast<std::uint64_t>(n);
    s.remaining -= static_cast<std::uint64_t>(n);
    soup_message_body_append_take(body, reinterpret_cast<guchar*>(buf), static_cast<gsize>(n));
}

void on_wrote_chunk(SoupServerMessage* msg, gpointer stream) { queue_next(msg, *static_cast<Stream*>(stream)); }

void refuse(SoupServerMessage* msg) {
    soup_server_message_set_status(msg, 404, nullptr);
    SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
    for (const auto& [name, value] : media_refusal_headers()) {
        if (name != "Content-Length") soup_message_headers_replace(out, name.c_str(), value.c_str());
    }
    soup_server_message_set_response(msg, nullptr, SOUP_MEMORY_STATIC, nullptr, 0);
}

}  // namespace

void MediaServer::on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self) {
    const Served& served = static_cast<MediaServer*>(self)->served_;
    GUri* uri = soup_server_message_get_uri(msg);
    SoupMessageHeaders* in = soup_server_message_get_request_headers(msg);
    const char* method = soup_server_message_get_method(msg);
    const char* host = soup_message_headers_get_one(in, "Host");
    const char* path = uri ? g_uri_get_path(uri) : nullptr;
    const MediaRequest request{method ? method : "", host ? std::optional<std::string_view>(host) : std::nullopt,
                               path ? path : ""};
    const std::filesystem::path* file = requested_media_file(served.links, served.port, request);
    if (!file) return refuse(msg);
    auto opened = open_local_file(*file);
    if (!opened) return refuse(msg);

    const char* range = soup_message_headers_get_one(in, "Range");
    const MediaReply reply =
        media_reply(request.method, range ? std::optional<std::string_view>(range) : std::nullopt, opened->size,
                    path_text(file->filename()));
    soup_server_message_set_status(msg, reply.status, nullptr);
    SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
    for (const auto& [name, value] : reply.headers) {
        if (name == "Content-Length")
            soup_message_headers_set_content_length(out, static_cast<goffset>(std::stoull(value)));
        else
            soup_message_headers_replace(out, name.c_str(), value.c_str());
    }
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    if (reply.length == 0) {
        soup_message_body_complete(body);
        return;
    }
    // Pieces already sent are dropped, not kept for the whole answer.
    soup_message_body_set_accumulate(body, FALSE);
    auto* stream = new Stream{std::move(*opened), reply.first, reply.length};
    g_signal_connect_data(msg, "wrote-chunk", G_CALLBACK(on_wrote_chunk), stream,
                          [](gpointer p, GClosure*) { delete static_cast<Stream*>(p); }, GConnectFlags(0));
    queue_next(msg, *stream);
}

MediaServer::~MediaServer() {
    if (server_) {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
}

void MediaServer::hand_out(std::string_view path) {
    const auto file = allowed_local_file(path);
    if (file) served_.links.hand_out(*file, new_media_token());
}

Result<std::string> MediaServer::url_for(std::string_view path) {
    const auto file = allowed_local_file(path);
    const auto url_path = file ? served_.links.url_path_of(*file) : std::nullopt;
    if (!url_path) return fail(not_allowed_text(path));
    if (!server_) {
        if (Status started = start(); !started) return fail(started.error());
    }
    return "http://127.0.0.1:" + std::to_string(served_.port) + *url_path;
}

Status MediaServer::start() {
    SoupServer* server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server, nullptr, on_request, this, nullptr);
    GError* err = nullptr;
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    g_object_unref(loopback);
    const gboolean ok = soup_server_listen(server, address, static_cast<SoupServerListenOptions>(0), &err);
    g_object_unref(address);
    GSList* uris = ok ? soup_server_get_uris(server) : nullptr;
    if (!uris) {
        const std::string text = "Could not start the media server: " + std::string(err ? err->message : "no port");
        if (err) g_error_free(err);
        g_object_unref(server);
        return fail(text);
    }
    served_.port = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    server_ = server;
    return {};
}

}  // namespace quillet::shell
