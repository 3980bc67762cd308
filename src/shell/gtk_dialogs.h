#pragma once
// The file dialogs of the desktop shell: GTK's native file chooser (the
// desktop portal's dialog where one is in use), modal over the main window.
// A command asks from the command thread and waits; the dialog itself is
// shown by the main thread, whose loop keeps running meanwhile.

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "app/invoke.h"
#include "shell/dialog_rules.h"

namespace quillet::shell {

// Main thread: shows the dialog in `start_folder` (when not empty) with no
// proposed name, and calls `done` with the chosen path as the file system
// names it (or nothing) once the user has closed it. Returns at once.
using DialogAnswer = std::function<void(std::optional<std::string>)>;
void show_file_dialog(GtkWindow* parent, const app::DialogRequest& request, const std::string& start_folder,
                      DialogAnswer done);

// The dialog service of the commands: `show` hands the request to the main
// thread through `to_main` and blocks the calling (command) thread until the
// answer is back. Each dialog starts where the last one of its kind ended
// (see DialogStarts), else in the home folder.
class GtkDialogs : public app::DialogService {
public:
    using ToMain = std::function<void(std::function<void()>)>;
    void set_parent(GtkWindow* parent) { parent_ = parent; }
    void set_to_main(ToMain to_main) { to_main_ = std::move(to_main); }
    std::optional<std::string> show(const app::DialogRequest& request) override;

private:
    GtkWindow* parent_ = nullptr;
    ToMain to_main_;
    DialogStarts starts_;  // used on the main thread only
};

}  // namespace quillet::shell
