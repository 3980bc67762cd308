/*
 * Shows GTK's native file chooser for a request made on another thread and waits for its answer.
 * GtkDialogs::show hands the work to the main loop, picks the start folder, and blocks on a
 * promise that the session's callback fulfils. Each open dialog is a heap DialogSession that owns
 * the chooser and deletes itself when it answers. A save dialog may add the first filter's
 * extension after the chooser closes, and then asks the replace question itself, going back to the
 * chooser when the user refuses.
 */
#include "shell/gtk_dialogs.h"

#include <sys/stat.h>

#include <future>

#include "base/platform.h"
#include "shell/dialog_rules.h"

namespace quillet::shell {

namespace {

bool exists(const std::string& path) {
    struct stat st;
    // lstat counts a dangling symbolic link as existing, so such a name still brings up the
    // replace question.
    return ::lstat(path.c_str(), &st) == 0;
}

std::string base_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One open dialog: the chooser, the default extension of a save dialog, and
// where the answer goes. Lives until the answer is given.
struct DialogSession {
    GtkWindow* parent = nullptr;
    GtkFileChooserNative* native = nullptr;
    std::string default_extension;
    std::string pending;  // the completed name waiting for the replace question
    DialogAnswer done;

    // The callback is moved out before delete this because it runs after the session is gone and
    // must not reach back into it.
    void answer(std::optional<std::string> path) {
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
        g_object_unref(native);
        DialogAnswer give = std::move(done);
        delete this;
        give(std::move(path));
    }
};

// The question GTK's own chooser asks before replacing a file, for a name to
// which the default extension was added after the chooser had closed.
void ask_replace(DialogSession* session) {
    const std::string name = lossy_utf8(base_name(session->pending));
    GtkWidget* dialog = gtk_message_dialog_new(
        session->parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "A file named “%s” already exists.  Do you want to replace it?",
        name.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                             "The file already exists. Replacing it will overwrite its contents.");
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Replace", GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                         auto* s = static_cast<DialogSession*>(data);
                         gtk_widget_destroy(GTK_WIDGET(d));
                         if (response == GTK_RESPONSE_ACCEPT) {
                             // The optional is built from a copy of pending before answer runs, so
                             // the deletion inside answer leaves the argument intact.
                             s->answer(s->pending);
                             return;
                         }
                         // Back to the chooser, at the name that was refused.
                         GtkFileChooser* chooser = GTK_FILE_CHOOSER(s->native);
                         // The trailing "/" is kept: "/home/u/x.csv" gives the folder "/home/u/"
                         // and the name "x.csv".
                         const std::string folder = s->pending.substr(0, s->pending.rfind('/') + 1);
                         gtk_file_chooser_set_current_folder(chooser, folder.c_str());
                         gtk_file_chooser_set_current_name(chooser, lossy_utf8(base_name(s->pending)).c_str());
                         // The session stays alive, so the chooser's response handler runs again
                         // for the next answer.
                         gtk_native_dialog_show(GTK_NATIVE_DIALOG(s->native));
                     }),
                     session);
    gtk_widget_show(dialog);
}

void on_chooser_response(GtkNativeDialog*, int response, gpointer data) {
    auto* session = static_cast<DialogSession*>(data);
    // Cancel, a closed window or any other response gives no path.
    if (response != GTK_RESPONSE_ACCEPT) {
        session->answer(std::nullopt);
        return;
    }
    gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(session->native));
    if (chosen == nullptr) {
        session->answer(std::nullopt);
        return;
    }
    const std::string path = chosen;
    g_free(chosen);
    // A name typed without an extension gets the filter's first one; the
    // chooser only asked about the name as typed, so ask again when the
    // completed name is taken.
    const std::string completed = with_default_extension(path, session->default_extension);
    // Only a completed name is checked here; a name as typed was already confirmed by the
    // chooser's own overwrite question.
    if (completed != path && exists(completed)) {
        session->pending = completed;
        ask_replace(session);
        return;
    }
    session->answer(completed);
}

}  // namespace

void show_file_dialog(GtkWindow* parent, const app::DialogRequest& request, const std::string& start_folder,
                      DialogAnswer done) {
    using Kind = app::DialogRequest::Kind;
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    if (request.kind == Kind::ChooseFolder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    if (request.kind == Kind::SaveFile) action = GTK_FILE_CHOOSER_ACTION_SAVE;

    auto* session = new DialogSession;
    session->parent = parent;
    session->done = std::move(done);
    session->native = gtk_file_chooser_native_new(request.title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(session->native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(session->native), TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    if (request.kind == Kind::SaveFile) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!start_folder.empty()) gtk_file_chooser_set_current_folder(chooser, start_folder.c_str());
    for (const app::FileFilter& f : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const std::string& ext : f.extensions) {
            gtk_file_filter_add_pattern(filter, case_insensitive_pattern(ext).c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    // Only the first extension of the first filter serves as the default, and only for saving.
    if (request.kind == Kind::SaveFile && !request.filters.empty() && !request.filters.front().extensions.empty())
        session->default_extension = request.filters.front().extensions.front();
    g_signal_connect(session->native, "response", G_CALLBACK(on_chooser_response), session);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(session->native));
}

std::optional<std::string> GtkDialogs::show(const app::DialogRequest& request) {
    std::promise<std::optional<std::string>> answer;
    std::future<std::optional<std::string>> chosen = answer.get_future();
    // The dialog is built on the main loop; request and answer are captured by reference, which
    // holds because this thread stays blocked in chosen.get() until set_value has run.
    to_main_([this, &request, &answer] {
        const char* home = g_get_home_dir();
        const std::string start = starts_.folder_for(request.kind, home ? home : "");
        show_file_dialog(parent_, request, start, [this, kind = request.kind, &answer](std::optional<std::string> path) {
            if (path) starts_.remember(kind, *path);
            answer.set_value(std::move(path));
        });
    });
    std::optional<std::string> path = chosen.get();
    // remember has already stored the file system's bytes, which stat needs; only the value
    // returned to the caller is converted to UTF-8.
    if (path) path = lossy_utf8(*path);
    return path;
}

}  // namespace quillet::shell
