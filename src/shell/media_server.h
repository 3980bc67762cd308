#pragma once
// The loopback media server from which the page's audio element plays
// prepared files over HTTP (WebKit's media backend loads nothing from the
// shell's own schemes). It listens on 127.0.0.1 at a port the system picks,
// from the first URL asked for until the window goes, and serves only the
// files handed out to the page, each under an unguessable URL; the rules are
// those of media_access. Runs on the thread whose main context is the
// thread-default one when the first URL is asked for.
//
// Any local process can reach the port, so every client is taken as hostile:
// a request that carries a body is refused before the body is read, each
// connection answers one request and is then closed, a connection that has
// not sent its request within the idle timeout is closed, at most
// `max_connections` are held at once (a new one pushes out the one that has
// waited longest without a request), and accepting goes on after a failed
// accept (such as running out of descriptors).

#include <libsoup/soup.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/media_access.h"

namespace quillet::shell {

struct MediaServerLimits {
    // How long a connection may stay open without having sent a whole
    // request head. WebKit sends its request as soon as it has connected.
    std::chrono::milliseconds idle_timeout{5000};
    // Connections held at once; WebKit's media backend uses a handful.
    std::size_t max_connections = 32;
};

class MediaServer {
public:
    explicit MediaServer(MediaServerLimits limits = {}) : limits_(limits) {}
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;
    ~MediaServer();

    // Notes a file the preview preparation answered with; paths that are
    // not allowed local files are ignored.
    void hand_out(std::string_view path);
    // The URL of a file handed out before, starting the server when it is
    // not running yet.
    Result<std::string> url_for(std::string_view path);

private:
    // One accepted connection, handed to libsoup, which closes it when done.
    struct Connection {
        GSocketConnection* stream = nullptr;  // a reference of ours
        GSocketAddress* remote = nullptr;     // a reference of ours; libsoup hands it back with each request
        std::int64_t waiting_since = 0;       // monotonic µs: since when a request head is awaited
        bool answering = false;               // a whole request head has come
        bool closing = false;                 // shut down by us; libsoup closes it on reading the end
    };

    Status start();
    void watch_listener();
    void accept_pending();
    void resume_accepting_later();
    void take(GSocket* socket);
    // Drops the connections libsoup has closed and shuts down those that
    // waited too long; false once none is left.
    bool sweep();
    void arm_sweep();
    Connection* connection_of(SoupServerMessage* msg);
    std::size_t held() const;

    static void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self);
    static void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer self);
    static void on_got_headers(SoupServerMessage* msg, gpointer self);

    // What a request is checked against; the port is 0 until listening.
    struct Served {
        MediaLinks links;
        std::uint16_t port = 0;
    };
    Served served_;
    MediaServerLimits limits_;
    SoupServer* server_ = nullptr;
    GMainContext* context_ = nullptr;
    GSocket* listener_ = nullptr;
    GSource* accept_source_ = nullptr;  // watches the listener, or waits to watch it again
    GSource* sweep_source_ = nullptr;
    std::vector<Connection> connections_;
};

}  // namespace quillet::shell
