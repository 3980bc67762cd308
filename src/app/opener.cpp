#include "app/opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "base/platform.h"

extern char** environ;

namespace quillet::app {

namespace {

// The text of a failed start. A program that the PATH search did not find
// reads as such, not as a missing file.
std::string start_error_text(int err) { return err == ENOENT ? "program not found" : os_error_text(err); }

// How long an opener is watched: xdg-open and its helpers hand the folder to
// the desktop and exit at once, with a non-zero status when nothing could
// open it; one still running after this has started something that works.
constexpr int kOpenerWatchMs = 3000;

// What became of an opener within the watch.
struct Opened {
    int start_error = 0;  // the error number of a failed start, else 0
    bool failed = false;  // it ended within the watch, not with status 0
};

// The started programs get standard input, output and error and no other
// descriptor: libraries in this process open files without close-on-exec
// (the window holds /dev/urandom so), and a program that lives on (a file
// manager) would keep them open.
int close_all_but_standard(posix_spawn_file_actions_t& actions) {
    return ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
}

// Starts a program found on PATH with the given arguments (no shell) and
// watches it for up to `watch_ms`. A short-lived middle child starts the
// program, waits for it within the watch and reports through a pipe; when
// the program outlives the watch the middle child exits and the program is
// re-parented and reaped by init: nothing is left as a zombie and no
// process-wide SIGCHLD setting is needed (other commands wait for their own
// children).
Opened run_watched(const std::vector<std::string>& argv, int watch_ms) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // Made before the fork: the middle child only starts and waits.
    posix_spawn_file_actions_t actions;
    if (const int e = ::posix_spawn_file_actions_init(&actions); e != 0) return {e, false};
    if (const int e = close_all_but_standard(actions); e != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return {e, false};
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int err = errno;
        ::posix_spawn_file_actions_destroy(&actions);
        return {err, false};
    }
    const pid_t middle = ::fork();
    if (middle < 0) {
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        ::posix_spawn_file_actions_destroy(&actions);
        return {err, false};
    }
    if (middle == 0) {
        ::close(report[0]);
        Opened out;
        pid_t child;
        out.start_error = ::posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
        if (out.start_error == 0) {
            struct timespec now, end;
            ::clock_gettime(CLOCK_MONOTONIC, &end);
            end.tv_sec += watch_ms / 1000;
            end.tv_nsec += static_cast<long>(watch_ms % 1000) * 1000000L;
            if (end.tv_nsec >= 1000000000L) {
                end.tv_sec += 1;
                end.tv_nsec -= 1000000000L;
            }
            const struct timespec step = {0, 5 * 1000000L};
            while (true) {
                int status = 0;
                const pid_t got = ::waitpid(child, &status, WNOHANG);
                if (got == child) {
                    out.failed = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                    break;
                }
                if (got < 0 && errno != EINTR) break;
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                if (now.tv_sec > end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec)) break;
                ::nanosleep(&step, nullptr);
            }
        }
        ssize_t put;
        do put = ::write(report[1], &out, sizeof out);
        while (put < 0 && errno == EINTR);
        ::_exit(0);
    }
    ::close(report[1]);
    ::posix_spawn_file_actions_destroy(&actions);
    Opened out;
    ssize_t got;
    do got = ::read(report[0], &out, sizeof out);
    while (got < 0 && errno == EINTR);
    const int read_error = got < 0 ? errno : 0;
    ::close(report[0]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0) {
        if (errno != EINTR) return {errno, false};
    }
    if (got != static_cast<ssize_t>(sizeof out)) return {read_error != 0 ? read_error : ECHILD, false};
    return out;
}

// The outcome of an opener as the command's reply, under the command's own
// prefix ("Could not open folder: ").
Status opener_status(const Opened& opened, const std::string& prefix) {
    if (opened.start_error != 0) return fail(prefix + start_error_text(opened.start_error));
    if (opened.failed) return fail(prefix + "no application could open the folder");
    return {};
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
    if (close_all_but_standard(actions) != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return false;
    }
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

    return opener_status(run_watched({"xdg-open", folder.native()}, kOpenerWatchMs), "Could not open folder: ");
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
    return opener_status(run_watched({"xdg-open", parent.native()}, kOpenerWatchMs), "Could not open Explorer: ");
}

}  // namespace quillet::app
