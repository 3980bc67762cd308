/*
 * Checks each path, collects file URIs, and asks the desktop's file manager over the session bus
 * to show them.
 */
#include "shell/reveal.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include "base/platform.h"

namespace quillet::shell {

Status reveal_items(const std::vector<std::string>& paths) {
    if (paths.empty()) return fail("No path given.");
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const std::string& text : paths) {
        // The page may hold only the lossy text of a name that is not valid UTF-8.
        const std::string p = path_from_lossy_text(text).native();
        struct stat st;
        gchar* uri = nullptr;
        // A path must be absolute, exist and convert to a URI; the first that fails ends the call,
        // naming it as the page sent it, and nothing is shown.
        if (p.empty() || p.front() != '/' || ::stat(p.c_str(), &st) != 0 ||
            (uri = g_filename_to_uri(p.c_str(), nullptr, nullptr)) == nullptr) {
            // Clearing frees the URIs gathered so far.
            g_variant_builder_clear(&uris);
            return fail("Path not found: " + text);
        }
        g_variant_builder_add(&uris, "s", uri);
        g_free(uri);
    }
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (bus == nullptr) {
        g_variant_builder_clear(&uris);
        const std::string text = err ? err->message : "no session bus";
        if (err) g_error_free(err);
        return fail(text);
    }
    // g_variant_new ends the builder; the call blocks up to 10000 ms.
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    g_object_unref(bus);
    if (answer) {
        g_variant_unref(answer);
        return {};
    }
    // Strips the remote error name so only its message reaches the page.
    g_dbus_error_strip_remote_error(err);
    const std::string text = err->message;
    g_error_free(err);
    return fail(text);
}

}  // namespace quillet::shell
