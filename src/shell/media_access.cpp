/*
 * Keeps the record of files handed to the page's audio element and applies the rules that map an
 * incoming loopback request to one of them. The same rules give the status, headers and body span
 * of the answer. A file first gets a random token from new_media_token and is registered through
 * MediaLinks::hand_out. A request is then checked by requested_media_file, whose path lookup is
 * MediaLinks::find, and answered with media_reply. MediaLinks keeps two maps that hand_out fills
 * together: one from token to file and one from file to URL path.
 */
#include "shell/media_access.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "base/platform.h"
#include "json/json.h"
#include "shell/local_files.h"

namespace quillet::shell {

namespace {

// Accepts exactly the form that new_media_token produces: 32 characters, each a digit or a
// lower-case letter from a to f. Upper case is refused.
bool is_token(std::string_view s) {
    if (s.size() != 32) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string file_name_of(const std::filesystem::path& file) { return path_text(file.filename()); }

}  // namespace

std::string new_media_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked, so the loop keeps filling from where it
    // stopped, and an interrupted call is repeated.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Without the system's random source no URL could be unguessable.
            std::abort();
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Each byte gives two digits, high half first: 0xa7 becomes "a7", so 16 bytes make 32
    // characters.
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::string MediaLinks::hand_out(const std::filesystem::path& file, std::string_view token) {
    // A file handed out before keeps its first URL path, and the new token goes unused. Repeated
    // hand-outs of one file therefore add no entries.
    if (auto known = url_path_of(file)) return *known;
    // The name makes the URL readable and gives the media backend an
    // extension; it must match, but the token decides. Encoded as one path
    // segment.
    std::string url_path = "/" + std::string(token) + "/" + percent_encode(file_name_of(file), "");
    // Both maps are filled together: find reads files_ and url_path_of reads paths_.
    files_.emplace(std::string(token), file);
    paths_.emplace(file, url_path);
    return url_path;
}

std::optional<std::string> MediaLinks::url_path_of(const std::filesystem::path& file) const {
    const auto it = paths_.find(file);
    if (it == paths_.end()) return std::nullopt;
    return it->second;
}

// "/<token>/<name>", the name in any percent-encoding of the file's name.
const std::filesystem::path* MediaLinks::find(std::string_view url_path) const {
    // 35 is the shortest form: one slash, 32 token digits, one slash and at least one name
    // character. Index 33 must be the second slash.
    if (url_path.size() < 35 || url_path[0] != '/' || url_path[33] != '/') return nullptr;
    const std::string_view token = url_path.substr(1, 32);
    if (!is_token(token)) return nullptr;
    const auto it = files_.find(token);
    if (it == files_.end()) return nullptr;
    // The name is decoded once and compared with the stored file's name, so "a%20b.wav" matches a
    // file named "a b.wav". A name that decodes to anything else is not found.
    const auto name = percent_decode(url_path.substr(34));
    if (!name || *name != file_name_of(it->second)) return nullptr;
    return &it->second;
}

bool carries_body(const MediaRequest& request) {
    // A Content-Length of "00" also counts as a body, since only the exact text "0" is exempt.
    return request.transfer_encoding || (request.content_length && *request.content_length != "0");
}

const std::filesystem::path* requested_media_file(const MediaLinks& links, std::uint16_t port,
                                                  const MediaRequest& request) {
    if (request.method != "GET" && request.method != "HEAD") return nullptr;
    if (carries_body(request)) return nullptr;
    // Exactly the address the page was handed: a page elsewhere that made a
    // name resolve to this machine sends its own name.
    if (!request.host || *request.host != "127.0.0.1:" + std::to_string(port)) return nullptr;
    return links.find(request.path);
}

std::vector<std::pair<std::string, std::string>> media_refusal_headers() {
    return {{"Cache-Control", "no-store"}, {"Content-Length", "0"}};
}

MediaReply media_reply(std::string_view method, std::optional<std::string_view> range, std::uint64_t size,
                       std::string_view file_name) {
    MediaReply out;
    const RangeAnswer answer = parse_range(range, size);
    // A 416 answer carries no type and no body; its Content-Range gives the total size.
    if (answer.kind == RangeAnswer::Kind::Unsatisfiable) {
        out.status = 416;
        out.headers = {{"Accept-Ranges", "bytes"},
                       {"Cache-Control", "no-store"},
                       {"Content-Range", "bytes */" + std::to_string(size)},
                       {"Content-Length", "0"}};
        return out;
    }
    out.headers = {{"Content-Type", std::string(audio_mime_type(file_name))},
                   {"Accept-Ranges", "bytes"},
                   {"Cache-Control", "no-store"}};
    out.length = size;
    // For range 200-499 of 1000 bytes, this gives status 206, first 200, length 300 and
    // "Content-Range: bytes 200-499/1000".
    if (answer.kind == RangeAnswer::Kind::Partial) {
        out.status = 206;
        out.first = answer.range.first;
        out.length = answer.range.length();
        out.headers.emplace_back("Content-Range", "bytes " + std::to_string(answer.range.first) + "-" +
                                                      std::to_string(answer.range.last) + "/" +
                                                      std::to_string(size));
    }
    out.headers.emplace_back("Content-Length", std::to_string(out.length));
    // Content-Length was already written from the full length, so HEAD reports the size that GET
    // would send while sending nothing.
    if (method == "HEAD") out.length = 0;
    return out;
}

std::optional<std::string> preview_reply_path(std::string_view reply_json) {
    auto value = json::parse_payload(reply_json);
    // A reply that does not parse, is not an object, or lacks a string "path" gives nullopt.
    if (!value || !value->is_object()) return std::nullopt;
    const json::Value* path = value->find("path");
    if (!path || !path->is_string()) return std::nullopt;
    return path->as_string();
}

}  // namespace quillet::shell
