#pragma once
// The application context: who the program is, its one window, the
// content-security policy of the page and the page's embedded assets. Built
// once at start-up on a thread of its own with an 8 MiB stack, read-only
// afterwards.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.h"

namespace quillet::shell {

// The page is served from kPageScheme://kPageHost/, local audio files from
// kFileScheme://kFileHost/<percent-encoded absolute path>.
inline constexpr std::string_view kPageScheme = "quillet";
inline constexpr std::string_view kPageHost = "app";
inline constexpr std::string_view kPageOrigin = "quillet://app";
inline constexpr std::string_view kFileScheme = "quillet-file";
inline constexpr std::string_view kFileHost = "localhost";
// The audio element plays from the loopback media server (media_server.h).
inline constexpr std::string_view kMediaOrigins = "http://127.0.0.1:*";

// What start-up hands over: the generated asset tables.
struct EmbeddedAssetRecord {
    std::span<const EmbeddedAsset> assets;
    std::span<const std::string_view> script_hashes;
    std::string_view bridge_script;
};
EmbeddedAssetRecord embedded_asset_record();

struct WindowConfig {
    std::string label = "main";
    std::string page = "index.html";
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    WindowConfig window;
    // The policy of the page, without script-src.
    std::string content_security_policy;
    EmbeddedAssetRecord assets;
    // The window's icon: a name of the icon theme, looked up also in these
    // folders (the installed icons beside the program, then the build
    // folder's copy) for a program that is not installed under /usr.
    std::string icon_name;
    std::vector<std::string> icon_folders;

    // The URL the window loads.
    std::string start_url() const;
    // The policy of an HTML answer: the configured one completed with
    // "script-src 'self'" and the script hashes.
    std::string html_policy() const;
};

AppContext build_app_context(EmbeddedAssetRecord record);

// Runs `build` (build_app_context) on a new thread with an 8 MiB stack and
// joins it at once. On failure writes one line to standard error and gives
// nullptr; the caller then ends the process with exit code 101.
using ContextBuilder = AppContext (*)(EmbeddedAssetRecord);
std::unique_ptr<AppContext> build_app_context_on_thread(EmbeddedAssetRecord record,
                                                        ContextBuilder build = build_app_context);

}  // namespace quillet::shell
