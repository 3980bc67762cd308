/*
 * Builds one dialog description per command and hands it to the shell's dialog service, answering
 * the chosen path's text or nothing. Each public picker fixes the dialog kind, title and at most
 * one filter, then defers to the shared helper.
 */
#include "app/dialogs.h"

namespace quillet::app {

namespace {

std::optional<std::string> ask(AppHandle& app, DialogRequest::Kind kind, std::string title,
                               std::optional<FileFilter> filter) {
    // With no dialog service attached, the call answers as though the user cancelled, so callers
    // need no separate check.
    if (app.dialogs == nullptr) return std::nullopt;
    DialogRequest req;
    req.kind = kind;
    req.title = std::move(title);
    if (filter) req.filters.push_back(std::move(*filter));
    return app.dialogs->show(req);
}

}  // namespace

std::optional<std::string> pick_folder(AppHandle& app) {
    return ask(app, DialogRequest::Kind::ChooseFolder, "Choose a folder", std::nullopt);
}

std::optional<std::string> pick_config_file(AppHandle& app) {
    return ask(app, DialogRequest::Kind::OpenFile, "Choose rename_samples_config.json",
               FileFilter{"JSON config", {"json"}});
}

std::optional<std::string> pick_save_manifest(AppHandle& app) {
    return ask(app, DialogRequest::Kind::SaveFile, "Save library manifest", FileFilter{"JSON manifest", {"json"}});
}

std::optional<std::string> pick_import_manifest(AppHandle& app) {
    return ask(app, DialogRequest::Kind::OpenFile, "Import library manifest", FileFilter{"JSON manifest", {"json"}});
}

std::optional<std::string> pick_save_loudness_report(AppHandle& app) {
    // Since csv is listed first, a bare typed name takes csv as its default extension.
    return ask(app, DialogRequest::Kind::SaveFile, "Save loudness report", FileFilter{"CSV or JSON", {"csv", "json"}});
}

}  // namespace quillet::app
