#pragma once
// The loopback media server from which the page's audio element plays
// prepared files over HTTP (WebKit's media backend loads nothing from the
// shell's own schemes). It listens on 127.0.0.1 at a port the system picks,
// from the first URL asked for until the window goes, and serves only the
// files handed out to the page, each under an unguessable URL; the rules are
// those of media_access. Runs on the main loop's thread.

#include <libsoup/soup.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/media_access.h"


namespace quillet::shell {

class MediaServer {
public:
    MediaServer() = default;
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
    Status start();
    static void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self);

    // What a request is checked against; the port is 0 until listening.
    struct Served {
        MediaLinks links;
        std::uint16_t port = 0;
    };
    Served served_;
    SoupServer* server_ = nullptr;
};

}  // namespace quillet::shell
