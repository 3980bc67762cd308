#pragma once
// The page's files as they are built into the program: each stored
// Brotli-compressed under its key ("/index.html", "/js/app.js", ...), with
// the content-security hash sources of the four script modules. The table is
// generated at build time by embed_assets.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillet::shell {

struct EmbeddedAsset {
    std::string_view key;             // "/" + the path below the page folder
    const unsigned char* data;        // Brotli stream
    std::size_t size;                 // stored bytes
    std::size_t original_size;        // bytes once decompressed
};

// The generated tables.
std::span<const EmbeddedAsset> embedded_assets();
// "'sha256-…'" for "/js/api.js", "/js/theme-presets.js", "/js/lib-player.js"
// and "/js/app.js", in this order.
std::span<const std::string_view> script_hash_sources();
// The bridge script the shell puts into the page (plain text).
std::string_view bridge_script();

// The asset that answers a request path below the page origin: "" and "/"
// give "/index.html", a path is looked up with a leading "/", and a path that
// names no asset is answered with the markup document too. Never null while
// the table holds "/index.html".
const EmbeddedAsset* find_asset(std::string_view request_path);

// The asset's original bytes; decompressed anew on every call.
Result<std::string> decompress(const EmbeddedAsset& asset);

// The MIME type (with charset for text) that a key is served with.
std::string_view mime_type_for(std::string_view key);

}  // namespace quillet::shell
