#pragma once
// The file dialogs of the desktop shell: GTK's native file chooser (the
// desktop portal's dialog where one is in use), modal over the main window.

#include <gtk/gtk.h>

#include "app/invoke.h"

namespace quillet::shell {

class GtkDialogs : public app::DialogService {
public:
    void set_parent(GtkWindow* parent) { parent_ = parent; }
    // Runs the dialog in a nested main loop and answers once it is closed.
    std::optional<std::string> show(const app::DialogRequest& request) override;

private:
    GtkWindow* parent_ = nullptr;
};

}  // namespace quillet::shell
