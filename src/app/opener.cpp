#include "app/opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/platform.h"

extern char** environ;

namespace quillet::app {

namespace {

// Starts a program found on PATH with the given arguments (no shell) and does
// not wait for it. A short-lived middle child starts the program and exits at
// once, so the program is re-parented and reaped by init: nothing is left as a
// zombie and no process-wide SIGCHLD setting is needed (other commands wait
// for their own children). Returns 0 or the error number of the start.
int spawn_detached(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const pid_t middle = ::fork();
    if (middle < 0) return errno;
    if (middle == 0) {
        pid_t child;
        const int rc = ::posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ);
        ::_exit(rc > 0 && rc < 256 ? rc : (rc == 0 ? 0 : 255));
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    if (!WIFEXITED(status)) return ECHILD;
    return WEXITSTATUS(status);
}

// Runs a program found on PATH with its output discarded and waits for it.
// Returns true when it started and exited with status 0.
bool run_quiet(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return false;
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The text of a failed start. A program that the PATH search did not find
// reads as such, not as a missing file.
std::string start_error_text(int err) { return err == ENOENT ? "program not found" : os_error_text(err); }

bool is_folder(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The canonical form when it can be had, else the path made absolute, so that
// a program never receives a relative path (which could begin with "-").
fs::path absolute_form(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (!ec) return c;
    c = fs::absolute(p, ec);
    return ec ? p : c;
}

// "foo/bar/" names the same item as "foo/bar"; drop trailing separators so
// that the parent of either is "foo".
fs::path without_trailing_separators(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return path_from_text(text);
}

// A file URI with every byte outside the unreserved set and "/" encoded, so
// that it can also stand inside a quoted GVariant text.
std::string file_uri(const std::string& absolute_path) { return "file://" + percent_encode(absolute_path, "/"); }

// Asks the desktop's file manager to show the item selected in its folder
// (the FileManager1 D-Bus interface). False when no file manager answered.
bool show_item_in_file_manager(const fs::path& item) {
    return run_quiet({"gdbus", "call", "--session", "--timeout", "10", "--dest", "org.freedesktop.FileManager1",
                      "--object-path", "/org/freedesktop/FileManager1", "--method",
                      "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(item.native()) + "']", "''"});
}

}  // namespace

Status open_folder(const std::string& path) {
    const std::string trimmed = trim_ws(path);
    if (trimmed.empty()) return fail("No path given.");
    // A NUL byte would cut the path short and name another folder; a path
    // beyond the system's limit is costly to take apart and opens nothing.
    if (const int e = path_text_error(trimmed)) return fail("Could not open folder: " + os_error_text(e));

    // The page may hold only the lossy text of a name that is not valid UTF-8.
    const std::string real = path_from_lossy_text(trimmed).native();
    fs::path folder = path_from_text(real);
    if (!is_folder(folder)) {
        const fs::path p = without_trailing_separators(real);
        if (p == p.root_path()) return fail("Could not resolve parent folder.");
        folder = path_from_lossy_text(p.parent_path().native());
        if (!is_folder(folder)) return fail("Folder not found: " + path_text(folder));
    }
    folder = absolute_form(folder);

    if (const int err = spawn_detached({"xdg-open", folder.native()}))
        return fail("Could not open folder: " + start_error_text(err));
    return {};
}

Status reveal_path_in_explorer(const std::string& path) {
    const std::string trimmed = trim_ws(path);
    if (trimmed.empty()) return fail("No path given.");
    if (const int e = path_text_error(trimmed)) return fail("Could not open Explorer: " + os_error_text(e));

    const std::string real = path_from_lossy_text(trimmed).native();
    struct stat st;
    if (::stat(real.c_str(), &st) != 0) return fail("Path not found: " + trimmed);
    const fs::path item = absolute_form(without_trailing_separators(real));

    if (show_item_in_file_manager(item)) return {};

    // No file manager speaks FileManager1: open the folder that holds the item.
    fs::path parent = item.parent_path();
    if (parent.empty()) parent = item;
    if (const int err = spawn_detached({"xdg-open", parent.native()}))
        return fail("Could not open Explorer: " + start_error_text(err));
    return {};
}

}  // namespace quillet::app
