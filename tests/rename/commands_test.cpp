// The rename commands through the command-line driver: configuration file
// commands, preview and apply.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "json/json.h"
#include "support/invoke.h"

// Declared for posix_spawn, which hands this process's environment on to the shell it starts in
// ApplyKilledMidCopyIsDoneByTheNext.
extern char** environ;

namespace fs = std::filesystem;
using qtest::invoke;
using qtest::last_line;
using qtest::read_text;
using qtest::sh_quote;
using qtest::TempDir;
using qtest::write_text;

namespace {

// Quotes s as a JSON string literal with the project's own writer. Built arguments and expected
// replies then escape paths, quotes and non-ASCII bytes the same way the driver does.
std::string json_string(const std::string& s) {
    quillet::json::Writer w;
    w.string(s);
    return w.take();
}

// These build the whole last line the driver prints: "ok " and a JSON value, or "err " and the
// message as a JSON string. Tests compare them against last_line of the output.
std::string ok(const std::string& json) { return "ok " + json; }
std::string err(const std::string& text) { return "err " + json_string(text); }

// The reply's JSON value (the text after "ok ").
quillet::json::Value reply_value(const qtest::RunResult& r) {
    std::string line = last_line(r.out);
    EXPECT_EQ(line.rfind("ok ", 0), 0u) << line;
    // A line of three bytes or fewer has nothing after the prefix, so "null" is parsed instead of
    // calling substr out of range. A failed parse is recorded by the expectation, and a default
    // Value is returned.
    auto v = quillet::json::parse(line.size() > 3 ? line.substr(3) : "null");
    EXPECT_TRUE(v.ok()) << line;
    return v ? *v : quillet::json::Value{};
}

// Each Env has its own temporary home. The "Quillet" folder below it starts absent, so no test
// sees another's config file.
struct Env {
    TempDir home;
    fs::path config_file() const { return home.path / "Quillet" / "rename_samples_config.json"; }
    // A non-empty cwd becomes a shell prefix "cd <quoted cwd> &&" in invoke's last argument, so
    // the driver runs from that folder. The killed-apply test passes "ulimit -f 64;" in the same
    // slot.
    qtest::RunResult run(const std::string& cmd, const std::string& args = "{}", const std::string& cwd = "") const {
        return invoke(home.path, cmd, args, {}, cwd.empty() ? "" : "cd " + sh_quote(cwd) + " &&");
    }
};

const std::string kWrittenDefaultSha = "821c0ba43357c8cc59b893f9679fbb984cf5a241407d193f294bc29546cf90ba";

TEST(RenameCommands, DefaultTextAndPath) {
    Env env;
    // Fetching the default text neither reads nor writes a file. The text has a CRLF right after
    // its first character, while the file written later has no '\r' and a different size, so the
    // two forms differ.
    auto text = env.run("get_default_rename_config");
    EXPECT_EQ(text.exit_code, 0);
    auto v = reply_value(text);
    ASSERT_TRUE(v.is_string());
    EXPECT_EQ(v.as_string().size(), 1173u);
    EXPECT_EQ(v.as_string().find("\r\n"), 1u);

    // The path command only computes the path; the check below shows the "Quillet" folder was not
    // created.
    auto path = env.run("get_rename_config_path");
    EXPECT_EQ(last_line(path.out), ok(json_string(env.config_file().string())));
    EXPECT_FALSE(fs::exists(env.home.path / "Quillet"));  // nothing created
}

TEST(RenameCommands, EnsureDefaultWritesOnceAndNeverReplaces) {
    Env env;
    // The first call writes the file and replies with its path. The file uses LF line endings and
    // starts with the two boolean keys in this order.
    auto first = env.run("ensure_default_rename_config");
    EXPECT_EQ(last_line(first.out), ok(json_string(env.config_file().string())));
    std::string written = read_text(env.config_file());
    EXPECT_EQ(written.size(), 1099u);
    EXPECT_EQ(written.find('\r'), std::string::npos);
    EXPECT_EQ(written.rfind("{\n  \"auto_rename_on_import\": true,\n  \"debug_auto_rename\": false,\n", 0), 0u);

    // An existing file is left alone even when it is not JSON: ensure writes only when nothing is
    // at the path.
    write_text(env.config_file(), "not json at all");
    auto second = env.run("ensure_default_rename_config");
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(read_text(env.config_file()), "not json at all");

    fs::remove(env.config_file());
    // A folder at the config path makes the write fail with exit code 1 and the OS error text with
    // its number.
    fs::create_directories(env.config_file());
    auto onto_folder = env.run("ensure_default_rename_config");
    EXPECT_EQ(onto_folder.exit_code, 1);
    EXPECT_EQ(last_line(onto_folder.out), err("Could not write config: Is a directory (os error 21)"));
}

TEST(RenameCommands, LoadAndSave) {
    Env env;
    TempDir t;
    // Neither "deep" nor "er" exists yet, and the file name holds a space.
    fs::path file = t / "deep/er/my config.json";

    // A path with spaces around is saved under the trimmed name, folders made.
    auto saved = env.run("save_rename_config_to_path",
                         "{\"path\": " + json_string("  " + file.string() + "\t") + ", \"config\": {}}");
    // An empty object saves a full file the same size as the default one, so keys it lacks take
    // default values.
    EXPECT_EQ(last_line(saved.out), "ok null");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(read_text(file).size(), 1099u);

    // A config may be an array. As the loaded reply shows, its two elements fill the first two
    // fields in record order, and the rest keep their defaults, such as 32 category keywords.
    auto two = env.run("save_rename_config_to_path",
                       "{\"path\": " + json_string(file.string()) + ", \"config\": [true, true]}");
    EXPECT_EQ(last_line(two.out), "ok null");
    // Loading trims the path as well; here a leading space.
    auto loaded = env.run("load_rename_config_from_path", "{\"path\": " + json_string(" " + file.string()) + "}");
    auto v = reply_value(loaded);
    ASSERT_TRUE(v.is_object());
    EXPECT_TRUE(v.find("debug_auto_rename")->as_bool());
    EXPECT_FALSE(v.find("preserve_musical_metadata")->as_bool());
    EXPECT_EQ(v.find("category_keywords")->as_array().size(), 32u);
    EXPECT_EQ(last_line(loaded.out).rfind("ok {\"auto_rename_on_import\":true,\"debug_auto_rename\":true,"
                                          "\"category_keywords\":[\"Sub Bass\",",
                                          0),
              0u);

    // Neither rejected save below may touch the file; this copy is compared after both.
    std::string before = read_text(file);
    // Seven elements are more than the record takes. The error names the argument, the command and
    // the length.
    auto seven = env.run("save_rename_config_to_path", "{\"path\": " + json_string(file.string()) +
                                                           ", \"config\": [true, true, [], [], [], true, 1]}");
    EXPECT_EQ(last_line(seven.out),
              err("invalid args `config` for command `save_rename_config_to_path`: invalid length 7, expected fewer "
                  "elements in array"));
    auto null_config =
        env.run("save_rename_config_to_path", "{\"path\": " + json_string(file.string()) + ", \"config\": null}");
    EXPECT_EQ(last_line(null_config.out),
              err("invalid args `config` for command `save_rename_config_to_path`: invalid type: null, expected "
                  "struct RenameConfig"));
    EXPECT_EQ(read_text(file), before);

    // A missing file gives the path and the OS message, not a default config.
    auto missing = env.run("load_rename_config_from_path", "{\"path\": " + json_string((t / "no.json").string()) + "}");
    EXPECT_EQ(last_line(missing.out),
              err("Could not read config " + (t / "no.json").string() + ": No such file or directory (os error 2)"));
    // A trailing comma makes the JSON invalid; only the prefix of the error is checked.
    write_text(t / "broken.json", "{\"a\": 1,}");
    auto broken = env.run("load_rename_config_from_path", "{\"path\": " + json_string((t / "broken.json").string()) + "}");
    EXPECT_EQ(last_line(broken.out).rfind("err \"Invalid config JSON: ", 0), 0u) << broken.out;
}

// Saving keeps a link at the path, also one to a file not made yet, and
// refuses a pipe; reading a pipe fails at once instead of waiting for a writer.
TEST(RenameCommands, LinksAndPipesAtTheConfigPath) {
    Env env;
    TempDir t;
    fs::create_directories(t / "real");
    fs::create_symlink(t / "real" / "config.json", t / "link.json");
    // The link's target does not exist yet. The save writes through the link, which stays a link,
    // and creates the real file.
    auto saved = env.run("save_rename_config_to_path",
                         "{\"path\": " + json_string((t / "link.json").string()) + ", \"config\": {}}");
    EXPECT_EQ(last_line(saved.out), "ok null");
    EXPECT_TRUE(fs::is_symlink(t / "link.json"));
    EXPECT_EQ(read_text(t / "real" / "config.json").size(), 1099u);

    // A FIFO at the path: saving refuses it and leaves it a FIFO. Loading reports the same kind of
    // error instead of blocking until a writer opens it.
    ASSERT_EQ(::mkfifo((t / "pipe.json").c_str(), 0600), 0);
    const std::string pipe = json_string((t / "pipe.json").string());
    auto onto_pipe = env.run("save_rename_config_to_path", "{\"path\": " + pipe + ", \"config\": {}}");
    EXPECT_EQ(last_line(onto_pipe.out), err("Could not write config: Not a regular file"));
    EXPECT_TRUE(fs::is_fifo(t / "pipe.json"));
    const std::string read_error = err("Could not read config " + (t / "pipe.json").string() + ": Not a regular file");
    EXPECT_EQ(last_line(env.run("load_rename_config_from_path", "{\"path\": " + pipe + "}").out), read_error);
    // A preview with the pipe as configPath fails with the read error, so the config is read
    // before the folder's files are planned.
    write_text(t / "kit" / "Kick.wav", "x");
    EXPECT_EQ(last_line(env.run("preview_renames_folder",
                                "{\"folder\": " + json_string((t / "kit").string()) + ", \"configPath\": " + pipe + "}")
                            .out),
              read_error);
}

// Every entry below a folder, relative, folders with a "/".
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    // A missing root gives an empty list, where the iterator would throw. Sorting makes
    // comparisons independent of directory order, e.g. "Sub/" comes before "Sub/Deeper/".
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

// An apply that is killed while copying (here by the file-size limit, whose
// signal ends the process) leaves no cut-off copy under a final name, and
// the next apply clears its temporary file and copies anew.
TEST(RenameCommands, KilledApplyLeavesNoCutOffCopy) {
    Env env;
    TempDir t;
    write_text(t / "kit" / "Kick.wav", std::string(200000, 'x'));
    const std::string args = "{\"folder\": " + json_string((t / "kit").string()) + ", \"configPath\": null}";
    // The 200000-byte source is far above the file-size limit. The write of the copy raises the
    // limit's signal, and the process dies without printing a reply.
    auto r = invoke(env.home.path, "apply_renames_folder", args, {}, "ulimit -f 64;");
    EXPECT_EQ(last_line(r.out), "");
    EXPECT_FALSE(fs::exists(t / "kit_renamed" / "Kick.wav"));
    // Only the temporary copy remains: a dot, the final name, ".tmp-" and a random part.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(t / "kit_renamed")) left.push_back(e.path().filename().string());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(".Kick.wav.tmp-", 0), 0u) << left[0];

    // The second run has no limit. It removes the leftover and writes the full copy.
    auto again = invoke(env.home.path, "apply_renames_folder", args);
    EXPECT_EQ(last_line(again.out).rfind("ok ", 0), 0u) << again.out;
    EXPECT_EQ(tree(t / "kit_renamed"), std::vector<std::string>{"Kick.wav"});
    // EXPECT_TRUE on the comparison keeps a failure from printing both 200000-byte strings.
    EXPECT_TRUE(read_text(t / "kit_renamed" / "Kick.wav") == std::string(200000, 'x'));
}

// Temporary files that a killed apply left under the names it would give
// them (beside each planned copy, sub-folders too) do not make the
// destination busy: they are removed, and a folder that held nothing else
// goes with them.
TEST(RenameCommands, ApplyClearsTheTemporaryFilesOfAKilledOne) {
    Env env;
    TempDir t;
    write_text(t / "Pack/Dark Kick 01.wav", "kick");
    write_text(t / "Pack/Sub/Deeper/Synth_Pad_Warm.wav", "pad");
    const fs::path dest = t / "Pack_renamed";
    // Two stale names at the top differ only in the random part, one all digits; the third sits
    // beside the planned copy in Sub/Deeper.
    write_text(dest / ".Kick.wav.tmp-Ab12Cd", "cut");
    write_text(dest / ".Kick.wav.tmp-000000", "cut");
    write_text(dest / "Sub/Deeper/.Synth Pad Warm.wav.tmp-x9Y8z7", "cut");
    auto r = env.run("apply_renames_folder", "{\"folder\": " + json_string((t / "Pack").string()) + "}");
    EXPECT_EQ(last_line(r.out).rfind("ok ", 0), 0u) << r.out;
    // Only the copies remain, and Sub/Deeper survives because it now holds one.
    EXPECT_EQ(tree(dest),
              (std::vector<std::string>{"Kick.wav", "Sub/", "Sub/Deeper/", "Sub/Deeper/Synth Pad Warm.wav"}));
    EXPECT_EQ(read_text(dest / "Kick.wav"), "kick");
    EXPECT_EQ(read_text(dest / "Sub/Deeper/Synth Pad Warm.wav"), "pad");
}

// A temporary file that its writer still holds (another process: its lock
// shows it), or anything that is not one of the apply's own temporary names,
// keeps the destination busy as before, and stays.
TEST(RenameCommands, LiveTemporaryFileOrAUsersFileKeepsTheDestinationBusy) {
    Env env;
    TempDir t;
    write_text(t / "Pack/Dark Kick 01.wav", "kick");
    write_text(t / "Pack/Sub/Hard_Snare.wav", "snare");
    const fs::path dest = t / "Pack_renamed";
    // The expected busy reply; each case below must end with it.
    const std::string busy = last_line(err("Destination already exists and is not empty: " + dest.string()));
    struct Case {
        std::string entry;  // below the destination; a closing "/" makes a folder
        bool live = false;  // held locked by this test
    };
    // A random part is six letters or digits ("Ab12Cd"). A name counts as a temporary file only if
    // it is hidden and sits in the folder of the planned copy it is named after.
    const std::vector<Case> cases = {
        {".Kick.wav.tmp-Ab12Cd", true},
        {".Kick.wav.tmp-Ab12"},              // too short a random part
        {".Kick.wav.tmp-Ab-2Cd"},            // not letters and digits
        {".Clap.wav.tmp-Ab12Cd"},            // no planned name
        {"Kick.wav.tmp-Ab12Cd"},             // not hidden
        {".Snare.wav.tmp-Ab12Cd"},           // planned, but in the sub-folder
        {"Sub/.Kick.wav.tmp-Ab12Cd"},        // planned, but at the top
        {".Kick.wav.tmp-Ab12Cd/"},           // a folder
        {"Sub/"},                            // an empty folder of a planned name
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.entry);
        fs::remove_all(dest);
        // Beside it a stale one of ours, which goes in any case.
        write_text(dest / ".Kick.wav.tmp-Zz99Yy", "cut");
        // A trailing "/" makes a folder, otherwise a file with user content.
        if (k.entry.back() == '/') fs::create_directories(dest / k.entry);
        else write_text(dest / k.entry, "user's");
        int held = -1;
        if (k.live) {
            // An open-file-description lock belongs to this open file. l_len 0 covers the whole
            // file, so the driver, a separate process, sees the file as held. F_OFD_SETLK does not
            // wait, and the assertion stops the case if the lock is refused.
            held = ::open((dest / k.entry).c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(held, 0);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0);
        }
        auto r = env.run("apply_renames_folder", "{\"folder\": " + json_string((t / "Pack").string()) + "}");
        // The lock is released only after the run, so it is held for the driver's whole check.
        if (held >= 0) ::close(held);
        EXPECT_EQ(last_line(r.out), busy);
        // Every case keeps the entry and removes the stale temporary file. No copy is made, so the
        // busy check comes before any copying.
        EXPECT_TRUE(fs::exists(dest / k.entry));
        EXPECT_FALSE(fs::exists(dest / ".Kick.wav.tmp-Zz99Yy"));
        EXPECT_FALSE(fs::exists(dest / "Kick.wav"));
    }
}

// A real SIGKILL while the first copy is under way: the driver is held on
// its first read of the source (a fanotify permission event, which needs
// root), its temporary copy exists, and it is killed. The next apply makes
// every copy.
TEST(RenameCommands, ApplyKilledMidCopyIsDoneByTheNext) {
    Env env;
    TempDir t;
    write_text(t / "Pack/Dark Kick 01.wav", std::string(1 << 20, 'k'));
    write_text(t / "Pack/Hard Snare.wav", "snare");
    // A content-class group is needed for permission events. FAN_NONBLOCK keeps the later read
    // from blocking. Without the privilege, init fails and the test is skipped.
    int fan = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
    if (fan < 0) GTEST_SKIP() << "no fanotify permission events here (" << std::strerror(errno) << "): needs root";
    // Only the kick source is marked. Each read of it waits until this test writes a response for
    // its event.
    if (::fanotify_mark(fan, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, (t / "Pack/Dark Kick 01.wav").c_str()) != 0) {
        ::close(fan);
        GTEST_SKIP() << "no fanotify permission events here (" << std::strerror(errno) << ")";
    }

    const std::string args = "{\"folder\": " + json_string((t / "Pack").string()) + "}";
    // exec replaces the shell with the driver, so the pid from posix_spawn is the driver's own and
    // SIGKILL reaches it. The home is passed as XDG_CONFIG_HOME.
    const std::string line = "exec env XDG_CONFIG_HOME=" + sh_quote(env.home.path.string()) + " " +
                             sh_quote(QUILLET_INVOKE) + " apply_renames_folder " + sh_quote(args) + " >/dev/null 2>&1";
    const char* argv[] = {"sh", "-c", line.c_str(), nullptr};
    pid_t run = -1;
    // If spawning fails, run stays -1 and every step down to the assertion on run is skipped.
    if (::posix_spawn(&run, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) run = -1;
    // The driver's first read of the source waits for this test's answer (the
    // bound is only against a hang).
    std::vector<int> waiting;
    pollfd ready{fan, POLLIN, 0};
    // Waits up to 60 s for the first held read. The fd of each event is kept; the driver's read
    // stays blocked until it is answered.
    if (run > 0 && ::poll(&ready, 1, 60000) == 1) {
        alignas(fanotify_event_metadata) char buf[4096];
        ssize_t n = ::read(fan, buf, sizeof buf);
        for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf); n > 0 && FAN_EVENT_OK(m, n);
             m = FAN_EVENT_NEXT(m, n))
            waiting.push_back(m->fd);
    }
    // Taken while the driver is stopped inside its first copy.
    const std::vector<std::string> during = tree(t / "Pack_renamed");
    int status = 0;
    if (run > 0) {
        ::kill(run, SIGKILL);
        for (int fd : waiting) {
            fanotify_response allow{fd, FAN_ALLOW};
            (void)::write(fan, &allow, sizeof allow);
            ::close(fd);
        }
        ::waitpid(run, &status, 0);
    }
    ::close(fan);
    // The assertions come after cleanup, so the child is reaped and fan closed whatever fails.
    ASSERT_GT(run, 0);
    ASSERT_FALSE(waiting.empty()) << "the apply never read its first source";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // Only the kick's temporary file exists at that moment; the snare copy was not made.
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].rfind(".Kick.wav.tmp-", 0), 0u) << during[0];

    auto again = env.run("apply_renames_folder", args);
    EXPECT_EQ(last_line(again.out).rfind("ok ", 0), 0u) << again.out;
    EXPECT_EQ(tree(t / "Pack_renamed"), (std::vector<std::string>{"Kick.wav", "Snare.wav"}));
    EXPECT_TRUE(read_text(t / "Pack_renamed/Kick.wav") == std::string(1 << 20, 'k'));
}

// Source path -> planned destination, relative to the test folder; "!" marks
// skipped rows.
std::vector<std::string> rows_of(const quillet::json::Value& outcome, const fs::path& base) {
    // A skipped row gets "!" before its destination, e.g. "Pack/00123.wav ->
    // !Pack_renamed/00123.wav".
    std::vector<std::string> out;
    for (const auto& row : outcome.find("rows")->as_array()) {
        std::string from = fs::path(row.find("from")->as_string()).lexically_relative(base).string();
        std::string to = fs::path(row.find("to")->as_string()).lexically_relative(base).string();
        out.push_back(from + " -> " + (row.find("skipped")->as_bool() ? "!" : "") + to);
    }
    return out;
}

TEST(RenameCommands, PreviewAndApplyATree) {
    Env env;
    TempDir t;
    fs::path src = t / "Pack";
    // Each file's content is its own relative path, so every copy can be traced to its source.
    for (std::string rel : {"Dark Kick 01.wav", "Hard_Kick_01.wav", "kick.wav", "Sub/Deeper/Synth_Pad_Warm.wav",
                            "Sub/Vox_Chop_C#m.wav", "00123.wav", "0123.wav", "Am 0123.wav", "Sub/Kick.flac",
                            "bank.fxp"})
        write_text(src / rel, rel);

    // The surrounding spaces and the trailing "/" are trimmed, and the folder still names Pack.
    auto preview = env.run("preview_renames_folder", "{\"folder\": " + json_string(" " + src.string() + "/ ") + "}");
    auto plan = reply_value(preview);
    // Clashing names are numbered in sorted source order: Kick, Kick (1), Kick (2). Skipped rows
    // still take their own name, so "Am 0123" becomes "0123 (1)". bank.fxp gets no row. Count: 6
    // renamed + 2 skipped + 1 unchanged = 9 rows.
    const std::vector<std::string> expected = {
        "Pack/00123.wav -> !Pack_renamed/00123.wav",
        "Pack/0123.wav -> !Pack_renamed/0123.wav",
        "Pack/Am 0123.wav -> Pack_renamed/0123 (1).wav",
        "Pack/Dark Kick 01.wav -> Pack_renamed/Kick.wav",
        "Pack/Hard_Kick_01.wav -> Pack_renamed/Kick (1).wav",
        "Pack/Sub/Deeper/Synth_Pad_Warm.wav -> Pack_renamed/Sub/Deeper/Synth Pad Warm.wav",
        "Pack/Sub/Kick.flac -> Pack_renamed/Sub/Kick.flac",
        "Pack/Sub/Vox_Chop_C#m.wav -> Pack_renamed/Sub/Vox Chop.wav",
        "Pack/kick.wav -> Pack_renamed/Kick (2).wav",
    };
    EXPECT_EQ(rows_of(plan, t.path), expected);
    EXPECT_EQ(plan.find("renamed_count")->as_uint(), 6u);
    EXPECT_EQ(plan.find("skipped_count")->as_uint(), 2u);
    EXPECT_EQ(plan.find("unchanged_count")->as_uint(), 1u);
    EXPECT_EQ(plan.find("destination_root")->as_string(), (t / "Pack_renamed").string());
    // A preview creates nothing.
    EXPECT_FALSE(fs::exists(t / "Pack_renamed"));

    // The reply's keys come in record order.
    std::string line = last_line(preview.out);
    EXPECT_EQ(line.rfind("ok {\"rows\":[{\"from\":", 0), 0u);
    EXPECT_NE(line.find("],\"renamed_count\":6,\"skipped_count\":2,\"unchanged_count\":1,\"destination_root\":"),
              std::string::npos);

    // A null configPath acts like an absent one and gives the same plan.
    auto applied = env.run("apply_renames_folder", "{\"folder\": " + json_string(src.string()) + ", \"configPath\": null}");
    EXPECT_EQ(rows_of(reply_value(applied), t.path), expected);
    // A skipped file is copied under its own name.
    EXPECT_EQ(read_text(t / "Pack_renamed/0123.wav"), "0123.wav");
    EXPECT_EQ(read_text(t / "Pack_renamed/0123 (1).wav"), "Am 0123.wav");
    EXPECT_EQ(read_text(t / "Pack_renamed/Kick (2).wav"), "kick.wav");
    EXPECT_EQ(read_text(t / "Pack_renamed/Sub/Deeper/Synth Pad Warm.wav"), "Sub/Deeper/Synth_Pad_Warm.wav");
    EXPECT_FALSE(fs::exists(t / "Pack_renamed/bank.fxp"));
    EXPECT_EQ(read_text(src / "kick.wav"), "kick.wav");

    // A second apply refuses the destination left by the first.
    auto again = env.run("apply_renames_folder", "{\"folder\": " + json_string(src.string()) + "}");
    EXPECT_EQ(last_line(again.out),
              err("Destination already exists and is not empty: " + (t / "Pack_renamed").string()));
}

TEST(RenameCommands, ConfigurationOfARun) {
    Env env;
    TempDir t;
    write_text(t / "S/Lead+ Line.wav", "x");
    write_text(t / "S/Pad_keyAmin_90.wav", "x");
    const std::string folder = "\"folder\": " + json_string((t / "S").string());

    // Built-in defaults without any file.
    auto builtin = env.run("preview_renames_folder", "{" + folder + "}");
    // The built-in defaults drop "+", the second word and the key and tempo parts.
    EXPECT_EQ(rows_of(reply_value(builtin), t.path),
              (std::vector<std::string>{"S/Lead+ Line.wav -> S_renamed/Lead.wav", "S/Pad_keyAmin_90.wav -> S_renamed/Pad.wav"}));

    // The default file, also for a configPath of spaces.
    write_text(env.config_file(), "{\"preserve_musical_metadata\": true}");
    // A configPath of spaces counts as none, so the default file is read; its
    // preserve_musical_metadata keeps "Amin".
    auto from_default = env.run("preview_renames_folder", "{" + folder + ", \"configPath\": \"   \"}");
    EXPECT_EQ(rows_of(reply_value(from_default), t.path),
              (std::vector<std::string>{"S/Lead+ Line.wav -> S_renamed/Lead.wav",
                                        "S/Pad_keyAmin_90.wav -> S_renamed/Pad Amin.wav"}));

    // A given file wins.
    write_text(t / "custom.json", "{\"category_keywords\": [\"Lead+\"]}");
    auto custom = env.run("preview_renames_folder",
                          "{" + folder + ", \"configPath\": " + json_string((t / "custom.json").string()) + "}");
    // The given file replaces the default file, not only its keys. "Pad" loses "Amin" again, and
    // the "Lead+" keyword keeps its "+".
    EXPECT_EQ(rows_of(reply_value(custom), t.path),
              (std::vector<std::string>{"S/Lead+ Line.wav -> S_renamed/Lead+.wav",
                                        "S/Pad_keyAmin_90.wav -> S_renamed/Pad.wav"}));

    // A missing given file fails before anything is listed or copied.
    auto missing = env.run("apply_renames_folder",
                           "{" + folder + ", \"configPath\": " + json_string((t / "nope.json").string()) + "}");
    EXPECT_EQ(last_line(missing.out),
              err("Could not read config " + (t / "nope.json").string() + ": No such file or directory (os error 2)"));
    EXPECT_FALSE(fs::exists(t / "S_renamed"));

    // Without "folder" the command fails with exit code 1 and names the missing key.
    auto no_folder = env.run("preview_renames_folder", "{}");
    EXPECT_EQ(no_folder.exit_code, 1);
    EXPECT_EQ(last_line(no_folder.out),
              err("invalid args `folder` for command `preview_renames_folder`: command preview_renames_folder "
                  "missing required key folder"));
}

// "." and "x/.." name the folder by its place, not by a last name: the copies
// still go into a sibling folder, never into the source tree or the current
// folder.
TEST(RenameCommands, RelativeFolderFormsStayOutsideTheSource) {
    Env env;
    TempDir t;
    write_text(t / "Drums/Dark Kick.wav", "k");
    fs::create_directories(t / "Drums/Sub");

    // From inside Drums, "." names Drums, so the copies go to its sibling "Drums_renamed", not to
    // a folder inside the source.
    auto dot = env.run("apply_renames_folder", "{\"folder\": \".\"}", (t / "Drums").string());
    EXPECT_EQ(reply_value(dot).find("destination_root")->as_string(), (t / "Drums_renamed").string());
    EXPECT_EQ(read_text(t / "Drums_renamed/Kick.wav"), "k");
    EXPECT_FALSE(fs::exists(t / "Drums/folder_renamed"));
    fs::remove_all(t / "Drums_renamed");

    auto up = env.run("apply_renames_folder", "{\"folder\": \"Sub/..\"}", (t / "Drums").string());
    EXPECT_EQ(reply_value(up).find("destination_root")->as_string(), (t / "Drums_renamed").string());
    EXPECT_TRUE(fs::exists(t / "Drums_renamed/Kick.wav"));
    // Drums still holds only "Dark Kick.wav" and "Sub".
    EXPECT_EQ(std::distance(fs::directory_iterator(t / "Drums"), fs::directory_iterator()), 2);

    // "/" has no parent, so the command fails instead of choosing a destination.
    auto root = env.run("preview_renames_folder", "{\"folder\": \"/\"}");
    EXPECT_EQ(last_line(root.out), err("A root folder has no sibling folder for the renamed copies: /"));
}

}  // namespace
