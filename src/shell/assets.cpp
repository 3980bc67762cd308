/*
 * Answers page requests from the generated asset table. A request path is turned into a key and
 * found by a linear scan, and a path that names no asset falls back to the markup document. The
 * stored Brotli stream is decompressed into a buffer of the recorded size, and the MIME type is
 * chosen from the key's suffix alone.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <cstdint>

namespace quillet::shell {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

const EmbeddedAsset* lookup(std::string_view key) {
    for (const EmbeddedAsset& a : embedded_assets()) {
        if (a.key == key) return &a;
    }
    return nullptr;
}

}  // namespace

const EmbeddedAsset* find_asset(std::string_view request_path) {
    // A path without a leading "/" gets one before the lookup, so "js/app.js" and "/js/app.js"
    // find the same entry; "" and "/" match no key of the table's form and end at "/index.html".
    if (!request_path.empty() && request_path.front() != '/') {
        if (const EmbeddedAsset* a = lookup("/" + std::string(request_path))) return a;
    } else if (const EmbeddedAsset* a = lookup(request_path)) {
        return a;
    }
    return lookup("/index.html");
}

Result<std::string> decompress(const EmbeddedAsset& asset) {
    // The buffer is sized to original_size before decoding, and a stream that decodes to any other
    // length counts as a failure, because decoded must equal that size afterwards.
    std::string out(asset.original_size, '\0');
    std::size_t decoded = out.size();
    const auto rc = BrotliDecoderDecompress(asset.size, asset.data, &decoded,
                                            reinterpret_cast<std::uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.original_size)
        return fail("Could not decompress page asset " + std::string(asset.key));
    return out;
}

std::string_view mime_type_for(std::string_view key) {
    if (ends_with(key, ".html")) return "text/html; charset=utf-8";
    if (ends_with(key, ".css")) return "text/css; charset=utf-8";
    if (ends_with(key, ".js")) return "text/javascript; charset=utf-8";
    if (ends_with(key, ".json")) return "application/json";
    if (ends_with(key, ".svg")) return "image/svg+xml";
    if (ends_with(key, ".png")) return "image/png";
    return "application/octet-stream";
}

}  // namespace quillet::shell
