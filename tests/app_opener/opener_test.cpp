// Opening folders and revealing files: the programs are replaced by fake
// xdg-open and gdbus scripts on PATH that record their argument vectors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "app/opener.h"
#include "support/invoke.h"

namespace {

namespace fs = std::filesystem;
using quillet::app::open_folder;
using quillet::app::reveal_path_in_explorer;

// Only shell built-ins, /bin/grep and /bin/sleep: PATH holds nothing but the
// fakes. The ".fds" file holds the flags of each descriptor the script has
// (grep, a child of it, reads them), the ".done" file appears once the
// record is complete, the ".pid" file holds the process to end after a test. QUILLET_FAKE_{GDBUS,OPEN}_SLEEP makes
// gdbus or xdg-open sleep first (for ever in effect, when no status is set
// for it), QUILLET_FAKE_{GDBUS,OPEN}_STATUS sets its exit status.
const char* kFakeScript =
    "#!/bin/sh\n"
    "name=${0##*/}\n"
    "out=\"$QUILLET_FAKE_RECORD/$name\"\n"
    ": > \"$out\"\n"
    "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$out\"; done\n"
    "/bin/grep -H '^flags' /proc/$$/fdinfo/* > \"$out.fds\" 2>/dev/null\n"
    "echo $$ > \"$out.pid\"\n"
    ": > \"$out.done\"\n"
    "if [ \"$name\" = gdbus ]; then status=$QUILLET_FAKE_GDBUS_STATUS sleep=$QUILLET_FAKE_GDBUS_SLEEP\n"
    "else status=$QUILLET_FAKE_OPEN_STATUS sleep=$QUILLET_FAKE_OPEN_SLEEP; fi\n"
    "if [ -n \"$sleep\" ]; then\n"
    "  if [ -z \"$status\" ]; then exec /bin/sleep \"$sleep\"; fi\n"
    "  /bin/sleep \"$sleep\"\n"
    "fi\n"
    "exit \"${status:-0}\"\n";

const char* const kFakeSettings[] = {"QUILLET_FAKE_GDBUS_STATUS", "QUILLET_FAKE_GDBUS_SLEEP",
                                     "QUILLET_FAKE_OPEN_STATUS", "QUILLET_FAKE_OPEN_SLEEP"};

class Opener : public ::testing::Test {
protected:
    qtest::TempDir tmp;
    fs::path bin, record, data;
    std::string saved_path;

    void SetUp() override {
        bin = tmp / "bin";
        record = tmp / "record";
        data = fs::canonical(tmp.path) / "data";
        fs::create_directories(bin);
        fs::create_directories(record);
        fs::create_directories(data);
        saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("QUILLET_FAKE_RECORD", record.c_str(), 1);
        ::setenv("PATH", bin.c_str(), 1);
        for (const char* name : kFakeSettings) ::unsetenv(name);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path.c_str(), 1);
        ::unsetenv("QUILLET_FAKE_RECORD");
        for (const char* name : kFakeSettings) ::unsetenv(name);
    }

    void install(const std::string& program) {
        const fs::path p = bin / program;
        qtest::write_text(p, kFakeScript);
        ::chmod(p.c_str(), 0755);
    }

    void clear(const std::string& program) {
        fs::remove(record / program);
        fs::remove(record / (program + ".done"));
        fs::remove(record / (program + ".fds"));
    }

    // Sets (or with nullptr unsets) one of the fakes' settings.
    static void set(const char* name, const char* value) {
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }

    // The recorded argument vector of a program; xdg-open is not waited for,
    // so its record may take a moment to appear.
    std::optional<std::vector<std::string>> recorded(const std::string& program, int wait_ms = 60000) {
        const fs::path p = record / program;
        for (int waited = 0; !fs::exists(record / (program + ".done")); waited += 10) {
            if (waited >= wait_ms) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string text = qtest::read_text(p);
        std::vector<std::string> args;
        std::string cur;
        for (char c : text) {
            if (c == '\0') {
                args.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        return args;
    }

    // The descriptors a program recorded that it would hand on to programs
    // of its own: those without close-on-exec. The shell keeps the script it
    // reads open with close-on-exec, so only what the program was given
    // counts.
    std::set<int> handed_on(const std::string& program) {
        std::set<int> out;
        std::istringstream lines(qtest::read_text(record / (program + ".fds")));
        std::string line;
        while (std::getline(lines, line)) {
            // "/proc/PID/fdinfo/N:flags:\tOCTAL"
            const auto slash = line.rfind('/', line.find(':'));
            const auto colon = line.find(':');
            const auto tab = line.find('\t');
            if (slash == std::string::npos || colon == std::string::npos || tab == std::string::npos) continue;
            const int fd = std::stoi(line.substr(slash + 1, colon - slash - 1));
            const unsigned long flags = std::stoul(line.substr(tab + 1), nullptr, 8);
            if ((flags & O_CLOEXEC) == 0) out.insert(fd);
        }
        return out;
    }

    static std::vector<std::string> gdbus_args(const std::string& uri) {
        return {"call",
                "--session",
                "--timeout",
                "10",
                "--dest",
                "org.freedesktop.FileManager1",
                "--object-path",
                "/org/freedesktop/FileManager1",
                "--method",
                "org.freedesktop.FileManager1.ShowItems",
                "['" + uri + "']",
                "''"};
    }
};

TEST_F(Opener, InputErrorsNeedNoProgram) {
    qtest::write_text(data / "a.wav", "x");
    struct Case {
        bool reveal;
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {false, "", "No path given."},
        {false, " \t\n\u3000 ", "No path given."},
        {true, "  ", "No path given."},
        {false, (data / "missing" / "x.wav").string(), "Folder not found: " + (data / "missing").string()},
        {false, "no-such-file-here.wav", "Folder not found: "},
        {true, (data / "nope.wav").string(), "Path not found: " + (data / "nope.wav").string()},
        {true, "  " + (data / "nope.wav").string() + " ", "Path not found: " + (data / "nope.wav").string()},
    };
    for (const auto& c : cases) {
        auto st = c.reveal ? reveal_path_in_explorer(c.path) : open_folder(c.path);
        ASSERT_FALSE(st) << c.path;
        EXPECT_EQ(st.error(), c.error) << c.path;
    }
    EXPECT_FALSE(recorded("xdg-open", 100));
}

TEST_F(Opener, OpenFolderPassesTheCanonicalFolder) {
    install("xdg-open");
    fs::create_directories(data / "Kit one");
    qtest::write_text(data / "Kit one" / "kick.wav", "x");
    fs::create_directory_symlink(data / "Kit one", data / "link");
    struct Case {
        std::string arg;
        std::string opened;
    };
    const std::vector<Case> cases = {
        {(data / "Kit one").string(), (data / "Kit one").string()},                // a folder: itself
        {"  " + (data / "Kit one").string() + "/ ", (data / "Kit one").string()},  // trimmed
        {(data / "Kit one" / "kick.wav").string(), (data / "Kit one").string()},   // a file: its folder
        {(data / "Kit one" / "gone.wav").string(), (data / "Kit one").string()},   // missing, parent exists
        {(data / "link" / "kick.wav").string(), (data / "Kit one").string()},      // links resolved
        {(data / "link" / "..").string() + "/Kit one", (data / "Kit one").string()},
    };
    for (const auto& c : cases) {
        clear("xdg-open");
        auto st = open_folder(c.arg);
        ASSERT_TRUE(st) << c.arg << ": " << st.error();
        auto args = recorded("xdg-open");
        ASSERT_TRUE(args) << c.arg;
        EXPECT_EQ(*args, std::vector<std::string>{c.opened}) << c.arg;
    }
}

TEST_F(Opener, RelativePathsReachTheProgramAbsolute) {
    install("xdg-open");
    fs::create_directories(data / "-rf");
    qtest::write_text(data / "-rf" / "x.wav", "x");
    const fs::path cwd = fs::current_path();
    fs::current_path(data);
    auto st = open_folder("-rf/x.wav");
    fs::current_path(cwd);
    ASSERT_TRUE(st) << st.error();
    auto args = recorded("xdg-open");
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, std::vector<std::string>{(data / "-rf").string()});
}

TEST_F(Opener, LeavesNoChildProcessBehind) {
    install("xdg-open");
    ASSERT_TRUE(open_folder(data.string()));
    ASSERT_TRUE(recorded("xdg-open"));
    install("gdbus");
    qtest::write_text(data / "a.wav", "x");
    ASSERT_TRUE(reveal_path_in_explorer((data / "a.wav").string()));
    int status;
    errno = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Libraries open files without close-on-exec (the window holds /dev/urandom
// so): the programs started here get standard input, output and error and
// nothing more.
TEST_F(Opener, ProgramsGetOnlyTheStandardDescriptors) {
    install("xdg-open");
    install("gdbus");
    qtest::write_text(data / "a.wav", "x");
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const int opened[] = {::open("/dev/urandom", O_RDONLY), ::open("/proc/meminfo", O_RDONLY),
                          ::open((data / "a.wav").c_str(), O_RDWR), pipe_ends[0], pipe_ends[1]};
    for (int fd : opened) ASSERT_GE(fd, 0);
    // The reveal asks the file manager (gdbus), or opens the folder
    // (xdg-open) when that fails.
    struct Case {
        const char* what;
        bool reveal;
        const char* gdbus_status;
        std::vector<std::string> programs;
    };
    const std::vector<Case> cases = {
        {"open folder", false, "0", {"xdg-open"}},
        {"reveal", true, "0", {"gdbus"}},
        {"reveal, no file manager", true, "1", {"gdbus", "xdg-open"}},
    };
    const std::set<int> standard = {0, 1, 2};
    for (const Case& c : cases) {
        clear("xdg-open");
        clear("gdbus");
        ::setenv("QUILLET_FAKE_GDBUS_STATUS", c.gdbus_status, 1);
        const auto st = c.reveal ? reveal_path_in_explorer((data / "a.wav").string()) : open_folder(data.string());
        EXPECT_TRUE(st) << c.what << ": " << st.error();
        for (const std::string& program : c.programs) {
            ASSERT_TRUE(recorded(program)) << c.what << ": " << program;
            EXPECT_EQ(handed_on(program), standard)
                << c.what << ": " << program << " got\n" << qtest::read_text(record / (program + ".fds"));
        }
    }
    for (int fd : opened) ::close(fd);
}

TEST_F(Opener, MissingProgramIsReported) {
    qtest::write_text(data / "a.wav", "x");
    auto st = open_folder(data.string());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Could not open folder: program not found");
    st = reveal_path_in_explorer((data / "a.wav").string());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Could not open Explorer: program not found");

    // A program that is there but cannot be started gives the system's text.
    install("xdg-open");
    ::chmod((bin / "xdg-open").c_str(), 0644);
    st = open_folder(data.string());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Could not open folder: Permission denied (os error 13)");
}

TEST_F(Opener, RevealAsksTheFileManagerWithAFileUri) {
    install("gdbus");
    install("xdg-open");
    fs::create_directories(data / "My Kit");
    qtest::write_text(data / "My Kit" / "it's 100% [x].wav", "x");
    auto st = reveal_path_in_explorer(" " + (data / "My Kit" / "it's 100% [x].wav").string() + "\t");
    ASSERT_TRUE(st) << st.error();
    auto args = recorded("gdbus");
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, gdbus_args("file://" + data.string() + "/My%20Kit/it%27s%20100%25%20%5Bx%5D.wav"));
    EXPECT_FALSE(recorded("xdg-open", 200));

    // A folder is shown selected in the folder that holds it.
    clear("gdbus");
    ASSERT_TRUE(reveal_path_in_explorer((data / "My Kit").string() + "/"));
    args = recorded("gdbus");
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, gdbus_args("file://" + data.string() + "/My%20Kit"));
}

// xdg-open exits with a non-zero status when no application could open the
// folder ("no method available"): a failure within the watch of about 3 s
// fails the command under its own prefix, and an opener still running at
// its end counts as started. Nothing is left as a child of this process.
TEST_F(Opener, OpenerThatFailsWithinTheWatchFailsTheCommand) {
    install("xdg-open");
    qtest::write_text(data / "a.wav", "x");
    // The reveal opens the folder once the file manager's call has failed:
    // gdbus exits 3, or (`no_gdbus`) is not there.
    struct Case {
        const char* what;
        const char* open_status;
        const char* open_sleep;
        bool no_gdbus;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"exits 0", "0", nullptr, false, true},
        {"exits 3", "3", nullptr, false, false},
        {"exits 3, no gdbus", "3", nullptr, true, false},
        {"exits 1 after a moment", "1", "0.4", false, false},
        {"still running after the watch", nullptr, "600", false, true},
    };
    for (const Case& c : cases) {
        for (bool reveal : {false, true}) {
            if (c.no_gdbus) fs::remove(bin / "gdbus");
            else install("gdbus");
            ::setenv("QUILLET_FAKE_GDBUS_STATUS", "3", 1);
            set("QUILLET_FAKE_OPEN_STATUS", c.open_status);
            set("QUILLET_FAKE_OPEN_SLEEP", c.open_sleep);
            clear("xdg-open");
            const auto started = std::chrono::steady_clock::now();
            const auto st = reveal ? reveal_path_in_explorer((data / "a.wav").string()) : open_folder(data.string());
            const auto took = std::chrono::steady_clock::now() - started;
            const std::string what = std::string(c.what) + (reveal ? " (reveal)" : " (open folder)");
            ASSERT_TRUE(recorded("xdg-open")) << what;
            if (c.ok) {
                EXPECT_TRUE(st) << what << ": " << st.error();
            } else {
                ASSERT_FALSE(st) << what;
                EXPECT_EQ(st.error(), reveal ? "Could not open Explorer: no application could open the folder"
                                             : "Could not open folder: no application could open the folder")
                    << what;
            }
            int status;
            errno = 0;
            EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << what;
            EXPECT_EQ(errno, ECHILD) << what;
            if (c.open_sleep && !c.open_status) {
                // Not waited for to its end, and still running.
                EXPECT_LT(took, std::chrono::seconds(60)) << what;
                const pid_t sleeper = std::atoi(qtest::read_text(record / "xdg-open.pid").c_str());
                EXPECT_EQ(::kill(sleeper, 0), 0) << what;
                ::kill(sleeper, SIGTERM);
            }
        }
    }
}

// The file manager's answer is waited for; when it shows the item, no
// folder is opened.
TEST_F(Opener, RevealWaitsForTheFileManager) {
    install("gdbus");
    install("xdg-open");
    ::setenv("QUILLET_FAKE_OPEN_STATUS", "3", 1);
    qtest::write_text(data / "a.wav", "x");
    ::setenv("QUILLET_FAKE_GDBUS_SLEEP", "0.4", 1);
    ::setenv("QUILLET_FAKE_GDBUS_STATUS", "0", 1);
    const auto st = reveal_path_in_explorer((data / "a.wav").string());
    EXPECT_TRUE(st) << st.error();
    EXPECT_FALSE(recorded("xdg-open", 300));
}

TEST_F(Opener, RevealFallsBackToOpeningTheFolder) {
    install("xdg-open");
    qtest::write_text(data / "a.wav", "x");
    for (bool with_gdbus : {true, false}) {
        clear("xdg-open");
        if (with_gdbus) {
            install("gdbus");
            ::setenv("QUILLET_FAKE_GDBUS_STATUS", "1", 1);
        } else {
            fs::remove(bin / "gdbus");
        }
        auto st = reveal_path_in_explorer((data / "a.wav").string());
        ASSERT_TRUE(st) << st.error();
        auto args = recorded("xdg-open");
        ASSERT_TRUE(args);
        EXPECT_EQ(*args, std::vector<std::string>{data.string()});
    }
}

// Names that are not valid UTF-8 reach the page only as lossy text (U+FFFD
// for the bad bytes): the programs are given the real path when exactly one
// entry reads so, and the error of a missing path otherwise.
TEST_F(Opener, LossyTextOfNamesThatAreNotUtf8FindsTheRealPath) {
    install("gdbus");
    install("xdg-open");
    const fs::path real_dir = data / "dir\xE9";
    const fs::path real_file = real_dir / "Caf\xE9 Snare.wav";
    fs::create_directories(real_dir);
    qtest::write_text(real_file, "x");
    const std::string lossy_dir = (data / "dir\uFFFD").string();
    const std::string lossy_file = lossy_dir + "/Caf\uFFFD Snare.wav";

    ASSERT_TRUE(reveal_path_in_explorer(lossy_file));
    auto args = recorded("gdbus");
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, gdbus_args("file://" + data.string() + "/dir%E9/Caf%E9%20Snare.wav"));

    for (const std::string& arg : {lossy_dir, lossy_dir + "/", lossy_file, lossy_dir + "/gone.wav"}) {
        clear("xdg-open");
        auto st = open_folder(arg);
        ASSERT_TRUE(st) << arg << ": " << st.error();
        args = recorded("xdg-open");
        ASSERT_TRUE(args) << arg;
        EXPECT_EQ(*args, std::vector<std::string>{real_dir.string()}) << arg;
    }

    // Two names that read the same: neither is chosen.
    fs::create_directories(data / "dir\xE8");
    qtest::write_text(real_dir / "Caf\xE8 Snare.wav", "x");
    clear("gdbus");
    clear("xdg-open");
    auto st = reveal_path_in_explorer(lossy_file);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Path not found: " + lossy_file);
    st = open_folder(lossy_file);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Folder not found: " + data.string() + "/dir\uFFFD");
    EXPECT_FALSE(recorded("gdbus", 100));
    EXPECT_FALSE(recorded("xdg-open", 100));
}

}  // namespace
