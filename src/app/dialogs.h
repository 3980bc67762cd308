#pragma once
// The five file-dialog commands. Each describes one dialog, waits for the
// shell's dialog service and answers the chosen path's text, or nothing.

#include <optional>
#include <string>

#include "app/invoke.h"

namespace quillet::app {

std::optional<std::string> pick_folder(AppHandle& app);
std::optional<std::string> pick_config_file(AppHandle& app);
std::optional<std::string> pick_save_manifest(AppHandle& app);
std::optional<std::string> pick_import_manifest(AppHandle& app);
std::optional<std::string> pick_save_loudness_report(AppHandle& app);

}  // namespace quillet::app
