#pragma once
// The rules of the loopback media server through which the page's audio
// element plays prepared files: which files were handed out and under which
// unguessable URL path, which request may read which file, and the status
// and headers of an answer. GUI-free, so that they can be tested on their
// own; the server itself only applies them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quillet::shell {

// 32 lower-case hexadecimal digits: 128 bits from the system's random source.
std::string new_media_token();

// The files handed out to the page, each under "/<token>/<name>". Files are
// kept by the path they resolved to when handed out (links followed), so a
// later change of what a path leads to is not served.
class MediaLinks {
public:
    // Hands out a resolved file under `token` (a fresh one from
    // new_media_token) and gives its URL path; a file handed out before keeps
    // its first URL path.
    std::string hand_out(const std::filesystem::path& file, std::string_view token);
    // The URL path of a resolved file handed out before.
    std::optional<std::string> url_path_of(const std::filesystem::path& file) const;
    // The file of a URL path "/<token>/<name>" as sent: the token is one
    // handed out and the name, percent-decoded once, that file's name.
    // nullptr otherwise.
    const std::filesystem::path* find(std::string_view url_path) const;

private:
    std::map<std::string, std::filesystem::path, std::less<>> files_;  // token -> file
    std::map<std::filesystem::path, std::string> paths_;               // file -> URL path
};

struct MediaRequest {
    std::string_view method;
    std::optional<std::string_view> host;
    std::string_view path;  // as sent, still percent-encoded, without the query
    // The Content-Length and Transfer-Encoding headers, each occurrence
    // joined, if sent.
    std::optional<std::string_view> content_length = std::nullopt;
    std::optional<std::string_view> transfer_encoding = std::nullopt;
};

// Whether a request says a body follows: any Transfer-Encoding, or a
// Content-Length other than exactly "0". Such a request is refused before
// its body is read; none of the page's requests has one.
bool carries_body(const MediaRequest& request);

// The file a request may read: GET or HEAD without a body, the Host header
// exactly "127.0.0.1:<port>", and a path that MediaLinks::find knows.
// nullptr for everything else, which is answered 404.
const std::filesystem::path* requested_media_file(const MediaLinks& links, std::uint16_t port,
                                                  const MediaRequest& request);

// Status, headers and the bytes to send for a readable file of `size`
// bytes: 200 with the whole file, 206 with the one range asked for, or 416
// with "Content-Range: bytes */size" for a range that starts at or past the
// end. HEAD gets the headers of GET and no body.
struct MediaReply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t first = 0;   // first byte of the body
    std::uint64_t length = 0;  // body bytes to send; 0 for HEAD and 416
};
MediaReply media_reply(std::string_view method, std::optional<std::string_view> range, std::uint64_t size,
                       std::string_view file_name);

// The headers of every refusal.
std::vector<std::pair<std::string, std::string>> media_refusal_headers();

// The `path` of a prepare_audio_preview reply (its JSON text), if any.
std::optional<std::string> preview_reply_path(std::string_view reply_json);

}  // namespace quillet::shell
