#include "shell/gtk_dialogs.h"

#include <sys/stat.h>

#include "base/platform.h"
#include "shell/dialog_rules.h"

namespace quillet::shell {

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string base_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The question GTK's own chooser asks before replacing a file, for a name to
// which the default extension was added after the chooser had closed.
bool confirm_replace(GtkWindow* parent, const std::string& path) {
    const std::string name = lossy_utf8(base_name(path));
    GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                               "A file named “%s” already exists.  Do you want to replace it?",
                                               name.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                             "The file already exists. Replacing it will overwrite its contents.");
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Replace", GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response == GTK_RESPONSE_ACCEPT;
}

}  // namespace

std::optional<std::string> GtkDialogs::show(const app::DialogRequest& request) {
    using Kind = app::DialogRequest::Kind;
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    if (request.kind == Kind::ChooseFolder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    if (request.kind == Kind::SaveFile) action = GTK_FILE_CHOOSER_ACTION_SAVE;

    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(request.title.c_str(), parent_, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    if (request.kind == Kind::SaveFile) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const app::FileFilter& f : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const std::string& ext : f.extensions) {
            gtk_file_filter_add_pattern(filter, case_insensitive_pattern(ext).c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    const std::string default_extension =
        request.kind == Kind::SaveFile && !request.filters.empty() && !request.filters.front().extensions.empty()
            ? request.filters.front().extensions.front()
            : std::string();

    std::optional<std::string> answer;
    for (;;) {
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) != GTK_RESPONSE_ACCEPT) break;
        gchar* chosen = gtk_file_chooser_get_filename(chooser);
        if (chosen == nullptr) break;
        std::string path = chosen;
        g_free(chosen);

        // A name typed without an extension gets the filter's first one; the
        // chooser only asked about the name as typed, so ask again when the
        // completed name is taken.
        const std::string completed = with_default_extension(path, default_extension);
        if (completed != path) {
            path = completed;
            if (exists(path) && !confirm_replace(parent_, path)) {
                const std::string folder = path.substr(0, path.rfind('/') + 1);
                gtk_file_chooser_set_current_folder(chooser, folder.c_str());
                gtk_file_chooser_set_current_name(chooser, lossy_utf8(base_name(path)).c_str());
                continue;
            }
        }
        answer = lossy_utf8(path);
        break;
    }
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
    g_object_unref(native);
    return answer;
}

}  // namespace quillet::shell
