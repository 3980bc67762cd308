// An ffmpeg run is the child of the command that started it and nothing
// more: it gets standard input, output and error and no other descriptor of
// the program, it ends when the program is killed, and what a killed run
// left is cleared by the next. A program that cannot be started is reported
// with the system's reason.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fixtures.h"

extern char** environ;

namespace {

using namespace ltest;
namespace fs = std::filesystem;
using qtest::sh_quote;

// Whether a process runs (a zombie, which waits only to be reaped, does not).
bool runs(pid_t pid) {
    const std::string stat = qtest::read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(") ");
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

// Waits up to `bound` for `done`; a bound far above the usual time, so that
// only a hang runs into it.
template <class Done>
bool wait_for(Done done, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Every entry below a folder, relative.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

class FfmpegChild : public ::testing::Test {
protected:
    qtest::TempDir tmp;
    fs::path home() const { return tmp / "config"; }
    fs::path bin() const { return tmp / "bin"; }
    fs::path kit() const { return tmp / "kit"; }
    fs::path out() const { return tmp / "kit_loudness"; }
    // A whole copy as long as the sources (a tenth of a second).
    fs::path copy() const { return tmp / "copy.wav"; }

    void SetUp() override {
        qtest::write_text(home() / "Quillet" / "app_settings.json", "{\"use_ffmpeg_normalize\": true}");
        write_wav(copy(), 44100, 2, 4410, sine(440, -14, 44100));
    }
    void stand_in(const std::string& body) {
        qtest::write_text(bin() / "ffmpeg", "#!/bin/sh\n" + body);
        fs::permissions(bin() / "ffmpeg", fs::perms::owner_all);
    }
    std::string env() const {
        return "FAKE_COPY=" + sh_quote(copy().string()) + " PATH=" + sh_quote(bin().string()) + ":\"$PATH\"";
    }
    std::string args() const { return "{\"folder\":" + jstr(kit().string()) + "}"; }

    // Starts normalisation as a child of this test, with the driver's output
    // in a file; gives its process id.
    pid_t start(const std::string& more_env = "") {
        const std::string line = "exec env " + env() + " " + more_env + " XDG_CONFIG_HOME=" +
                                 sh_quote(home().string()) + " " + sh_quote(QUILLET_INVOKE) +
                                 " normalize_loudness_folder " + sh_quote(args()) + " >" +
                                 sh_quote((tmp / "run.out").string()) + " 2>&1";
        const char* argv[] = {"sh", "-c", line.c_str(), nullptr};
        pid_t pid = -1;
        if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
        return pid;
    }

    // Runs normalisation of one file with a stand-in that never ends, and
    // kills the driver with SIGKILL once the stand-in has begun. Gives the
    // stand-in's process id.
    pid_t kill_during_a_run() {
        write_wav(kit() / "a.wav", 44100, 2, 4410, sine(440, -20, 44100));
        const fs::path pid_file = tmp / "ffmpeg.pid";
        stand_in("if [ \"$1\" = -version ]; then exit 0; fi\n"
                 "for last; do :; done\n"
                 "head -c 100 \"$FAKE_COPY\" > \"$last\"\n"
                 "echo $$ > " + sh_quote(pid_file.string() + ".part") + "\n"
                 "mv " + sh_quote(pid_file.string() + ".part") + " " + sh_quote(pid_file.string()) + "\n"
                 "exec sleep 300\n");
        const pid_t run = start();
        EXPECT_GT(run, 0);
        if (run <= 0) return -1;
        const bool began = wait_for([&] { return fs::exists(pid_file); }, std::chrono::seconds(60));
        ::kill(run, SIGKILL);
        int status = 0;
        ::waitpid(run, &status, 0);
        EXPECT_TRUE(began) << "the stand-in never began: " << qtest::read_text(tmp / "run.out");
        if (!began) return -1;
        return static_cast<pid_t>(std::stol(qtest::read_text(pid_file)));
    }
};

TEST_F(FfmpegChild, EndsWhenTheProgramIsKilled) {
    const pid_t ffmpeg = kill_during_a_run();
    ASSERT_GT(ffmpeg, 0);
    const bool ended = wait_for([&] { return !runs(ffmpeg); }, std::chrono::seconds(30));
    // Nothing of the test may outlive it.
    if (!ended) ::kill(ffmpeg, SIGKILL);
    EXPECT_TRUE(ended) << "the ffmpeg run still ran 30 s after the program was killed";
}

TEST_F(FfmpegChild, NextRunClearsWhatAKilledRunLeft) {
    const pid_t ffmpeg = kill_during_a_run();
    ASSERT_GT(ffmpeg, 0);
    // A killed run leaves its temporary copy (and nothing under a final name).
    const std::vector<std::string> left = tree(out());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(".a.wav.tmp-", 0), 0u) << left[0];
    if (runs(ffmpeg)) ::kill(ffmpeg, SIGKILL);

    stand_in("if [ \"$1\" = -version ]; then exit 0; fi\n"
             "for last; do :; done\n"
             "cat \"$FAKE_COPY\" > \"$last\"\n");
    Call again = call(home(), "normalize_loudness_folder", args(), env());
    ASSERT_TRUE(again.ok) << again.reply;
    EXPECT_EQ(tree(out()), std::vector<std::string>{"a.wav"});
}

// The stand-in lists its open descriptors with ls, whose own descriptor for
// the folder it reads is the 3: anything more came from the program. The
// driver is given descriptors 7 and 8 of its own (as a careless launcher
// might), and runs three workers.
TEST_F(FfmpegChild, SeesOnlyTheStandardDescriptors) {
    for (int i = 0; i < 6; ++i)
        write_wav(kit() / ("a" + std::to_string(i) + ".wav"), 44100, 2, 4410, sine(440, -20, 44100));
    const fs::path log = tmp / "fds.log";
    // One line per call, written at once (the calls run side by side).
    stand_in("fds=$(ls /proc/self/fd | tr '\\n' ' ')\n"
             "echo \"$fds\" >> " + sh_quote(log.string()) + "\n"
             "if [ \"$1\" = -version ]; then exit 0; fi\n"
             "for last; do :; done\n"
             "cat \"$FAKE_COPY\" > \"$last\"\n");
    Call c = call(home(), "normalize_loudness_folder", args(),
                  "exec 7</dev/null 8>>" + sh_quote((tmp / "other").string()) + "; QUILLET_WORKERS=3 " + env());
    ASSERT_TRUE(c.ok) << c.reply;
    const std::string text = qtest::read_text(log);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t nl = text.find('\n', at);
        lines.push_back(text.substr(at, nl - at));
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    // The probe and six files.
    ASSERT_EQ(lines.size(), 7u) << text;
    for (const std::string& l : lines) EXPECT_EQ(l, "0 1 2 3 ");
}

// A program that ran for the probe and then cannot be started is reported
// with the system's reason, as before.
TEST_F(FfmpegChild, ProgramThatCannotBeStartedIsReported) {
    write_wav(kit() / "a.wav", 44100, 2, 4410, sine(440, -20, 44100));
    struct Case {
        std::string after_probe;  // what the stand-in does to itself once the probe ran
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"/bin/rm -f -- \"$0\"", "Could not run ffmpeg: No such file or directory (os error 2)"},
        {"/bin/chmod a-x -- \"$0\"", "Could not run ffmpeg: Permission denied (os error 13)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.after_probe);
        fs::remove_all(out());
        stand_in("if [ \"$1\" = -version ]; then " + k.after_probe + "; exit 0; fi\nexit 0\n");
        // Only the stand-in's folder on the search path: the real ffmpeg is
        // not found instead.
        Call c = call(home(), "normalize_loudness_folder", args(), "PATH=" + sh_quote(bin().string()));
        EXPECT_FALSE(c.ok);
        EXPECT_EQ(c.reply, k.reply);
        EXPECT_EQ(c.events.size(), 1u);
        EXPECT_EQ(tree(out()), std::vector<std::string>{});
    }
}

}  // namespace
