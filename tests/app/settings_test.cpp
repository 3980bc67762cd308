// The data folder, the settings file and its two commands.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <set>

#include "app/args.h"
#include "app/invoke.h"
#include "app/settings.h"
#include "support/invoke.h"

namespace {

using namespace quillet;
using qtest::TempDir;

// The exact compact reply of load_app_settings_cmd when there is no usable file. Its key order is
// the order of the saved file, and tests compare it as a whole string, so any change to a default
// value or to the field order must be made here as well.
const std::string kDefaults =
    R"({"appearance":"dark","accent":"gold","remember_lib_paths":true,"remember_tool_folders":true,)"
    R"("preserve_musical_metadata":false,"use_ffmpeg_normalize":false,"lib_paths":[],"loudness_folder":"",)"
    R"("rename_folder":""})";

// Points the data folder at a fresh temporary folder for one test.
class SettingsTest : public ::testing::Test {
protected:
    // Each test gets its own temporary folder, and SetUp points XDG_CONFIG_HOME at it. The data
    // folder then resolves to home/Quillet, so no test reads or writes the real user's settings.
    TempDir home;
    void SetUp() override { ::setenv("XDG_CONFIG_HOME", home.path.c_str(), 1); }
    // Built the same way data_folder resolves under the SetUp environment. Tests write this path
    // directly to set up a case and read it back to check what a save wrote.
    std::filesystem::path file() const { return home.path / "Quillet" / "app_settings.json"; }

    // Runs a command in-process with a fresh AppHandle each time. The parse result is dereferenced
    // unchecked, so args must be valid JSON. A null result from invoke_handler becomes a failed
    // reply with the text "unknown", so the test fails on the text instead of crashing.
    app::Reply call(const std::string& command, const std::string& args = "{}") {
        app::Payload p;
        p.value = *json::parse_payload(args);
        app::AppHandle h;
        auto r = app::invoke_handler(command, p, h);
        return r ? *r : app::Reply{false, "unknown"};
    }
};

// Sets or clears an environment variable and puts the old value back.
class EnvGuard {
public:
    // The old value is copied into a string before set runs, because a later setenv or unsetenv
    // may invalidate the pointer getenv returned.
    EnvGuard(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    // A variable that was unset at construction is unset again, not set to an empty string,
    // because old_ then stays empty.
    ~EnvGuard() { set(old_ ? old_->c_str() : nullptr); }
    // A null value unsets the variable; any other value, "" included, is set with overwrite. The
    // tests use both forms to tell "unset" apart from "empty".
    void set(const char* value) {
        if (value) {
            ::setenv(name_, value, 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Stored as a pointer, not copied; every caller passes a string literal, which outlives the
    // guard.
    const char* name_;
    // Empty when the variable was unset at construction; the destructor uses this to choose
    // between restoring and unsetting.
    std::optional<std::string> old_;
};

// The order checked here is: an absolute XDG_CONFIG_HOME, then HOME/.config, then the home folder
// from the password database, each followed by "Quillet".
TEST_F(SettingsTest, DataFolderFollowsConfigHome) {
    // Both guards restore their variables after the test, so SetUp's value of XDG_CONFIG_HOME
    // comes back for any code that runs later in the process.
    EnvGuard xdg("XDG_CONFIG_HOME", home.path.c_str());
    EnvGuard home_var("HOME", "/home/someone");
    EXPECT_EQ(app::data_folder(), home.path / "Quillet");
    // A relative or empty config home is no config home.
    for (const char* v : {"relative/path", "", "./x"}) {
        xdg.set(v);
        // For example "./x" is rejected like "relative/path" and "", so the result falls back to
        // HOME and gives /home/someone/.config/Quillet.
        EXPECT_EQ(app::data_folder(), std::filesystem::path("/home/someone/.config/Quillet")) << v;
    }
    // An unset XDG_CONFIG_HOME falls back the same way as a relative or empty one. It stays unset
    // for the HOME checks that follow.
    xdg.set(nullptr);
    EXPECT_EQ(app::data_folder(), std::filesystem::path("/home/someone/.config/Quillet"));
    // Without a usable HOME the password database names the home folder.
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    const auto from_db = std::filesystem::path(pw->pw_dir) / ".config" / "Quillet";
    // An unset, empty or relative HOME each skips to the database entry, because XDG_CONFIG_HOME
    // is still unset from the step above.
    for (const char* v : {static_cast<const char*>(nullptr), "", "relative"}) {
        home_var.set(v);
        EXPECT_EQ(app::data_folder(), from_db) << (v ? v : "(unset)");
    }
    // Finding the folder creates nothing.
    xdg.set((home.path / "deep" / "er").c_str());
    // The folder "deep" does not exist, yet it is still accepted as config home. The check on the
    // next line shows data_folder only computes the path and creates nothing.
    EXPECT_EQ(app::data_folder(), home.path / "deep" / "er" / "Quillet");
    EXPECT_FALSE(std::filesystem::exists(home.path / "deep"));
}

// With no config home, no HOME and a user the password database does not
// know, the settings live in "Quillet" under the current folder.
TEST_F(SettingsTest, WithoutAnyHomeTheCurrentFolderHoldsTheData) {
    // This uid is meant to have no password entry; the checks below confirm it and skip the test
    // otherwise.
    constexpr int kStranger = 54321;
    // Only root can switch to another uid with setpriv, so without root the test is skipped rather
    // than failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without a password entry";
    if (::getpwuid(kStranger) != nullptr) GTEST_SKIP() << "uid " << kStranger << " has a password entry";
    if (::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv is missing";
    // Opens the temporary folder to every user, so uid 54321 can enter it and create the Quillet
    // folder there.
    std::filesystem::permissions(home.path, std::filesystem::perms::all);
    // A copy of the driver, so that the build folder need not be open to
    // other users.
    const auto driver = home.path / "bin" / "quillet-invoke";
    std::filesystem::create_directories(driver.parent_path());
    // QUILLET_INVOKE is used as the driver binary's path. It is copied into the opened folder so
    // the other user can run it.
    std::filesystem::copy_file(QUILLET_INVOKE, driver);
    std::filesystem::permissions(driver.parent_path(), std::filesystem::perms::all);
    std::filesystem::permissions(driver, std::filesystem::perms::all);
    // The command does three things: cd makes the temporary folder the current folder, setpriv
    // switches uid and gid and drops supplementary groups, and env -u removes both HOME and
    // XDG_CONFIG_HOME. The trailing space lets a command name be appended.
    const std::string as_stranger = "cd " + qtest::sh_quote(home.path.string()) +
                                    " && setpriv --reuid=54321 --regid=54321 --clear-groups"
                                    " env -u HOME -u XDG_CONFIG_HOME " +
                                    qtest::sh_quote(driver.string()) + " ";
    auto r = qtest::run_shell(as_stranger + "save_app_settings_cmd " +
                              qtest::sh_quote(R"({"settings":{"accent":"rose"}})"));
    // The driver prints "ok " followed by the reply text; a save replies null.
    EXPECT_EQ(r.out, "ok null\n");
    // The saved file is pretty-printed with ": " between key and value, while the load reply
    // checked next is compact, with ":" only.
    EXPECT_NE(qtest::read_text(home.path / "Quillet" / "app_settings.json").find("\"accent\": \"rose\""),
              std::string::npos);
    r = qtest::run_shell(as_stranger + "load_app_settings_cmd");
    EXPECT_NE(r.out.find("\"accent\":\"rose\""), std::string::npos) << r.out;
}

// With no settings file at all, load succeeds and replies with the defaults.
TEST_F(SettingsTest, NoFileGivesDefaults) {
    auto r = call("load_app_settings_cmd");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, kDefaults);
    // Loading must not create the data folder; only a save does.
    EXPECT_FALSE(std::filesystem::exists(home.path / "Quillet")) << "loading must create nothing";
}

// A case holds a file's content and the appearance, accent and ffmpeg switch expected after
// loading it.
struct FileCase {
    const char* name;
    const char* file;
    const char* appearance;
    const char* accent;
    bool ffmpeg;
};

// Most rows load as defaults because one fault rejects the whole file. The theme and vorn rows
// show the mapping: "pine" gives "forest", and a known theme also resets appearance to "dark".
// "cozy" keeps the stored values but fills empty ones, and " pine" with a space is not recognised.
// vorn is trimmed and only replaces a "gold" accent, and theme takes precedence over vorn.
TEST_F(SettingsTest, LoadingFilesTable) {
    const FileCase cases[] = {
        {"empty object", "{}", "dark", "gold", false},
        {"one switch", R"({"use_ffmpeg_normalize": true})", "dark", "gold", true},
        {"byte-order mark", "\xEF\xBB\xBF{\"accent\":\"aqua\"}", "dark", "gold", false},
        {"null switch spoils all", R"({"accent":"aqua","remember_lib_paths":null})", "dark", "gold", false},
        {"string for list spoils all", R"({"accent":"aqua","lib_paths":"x"})", "dark", "gold", false},
        {"key twice", R"({"accent":"aqua","accent":"rose"})", "dark", "gold", false},
        {"unknown capitalised key", R"({"Accent":"aqua"})", "dark", "gold", false},
        {"trailing text", R"({"accent":"aqua"} x)", "dark", "gold", false},
        {"not json", "hello", "dark", "gold", false},
        {"theme pine", R"({"theme":"pine","appearance":"light","accent":"aqua"})", "dark", "forest", false},
        {"theme ember", R"({"theme":"ember","appearance":"light","accent":"aqua"})", "dark", "ember", false},
        {"theme slate", R"({"theme":"slate","appearance":"light","accent":"aqua"})", "dark", "slate", false},
        {"theme cozy keeps", R"({"theme":"cozy","appearance":"light","accent":"aqua"})", "light", "aqua", false},
        {"theme cozy fills empty", R"({"theme":"cozy","appearance":"","accent":""})", "dark", "gold", false},
        {"theme with space", R"({"theme":" pine","appearance":"light","accent":"aqua"})", "light", "aqua", false},
        {"vorn trimmed", R"({"vorn":"  slate ","accent":"gold"})", "dark", "slate", false},
        {"vorn only over gold", R"({"vorn":"slate","accent":"aqua"})", "dark", "aqua", false},
        {"empty theme then vorn", R"({"theme":"","accent":"","vorn":"pine"})", "dark", "forest", false},
        {"theme beats vorn", R"({"theme":"ember","vorn":"pine"})", "dark", "ember", false},
        {"vorn cozy", R"({"vorn":"cozy","accent":"gold"})", "dark", "gold", false},
        {"array form", R"(["light","aqua"])", "light", "aqua", false},
    };
    // Every case overwrites the same file path, so no earlier case can leak into a later one.
    for (const auto& c : cases) {
        qtest::write_text(file(), c.file);
        app::AppSettings s = app::load_app_settings();
        EXPECT_EQ(s.appearance, c.appearance) << c.name;
        EXPECT_EQ(s.accent, c.accent) << c.name;
        EXPECT_EQ(s.use_ffmpeg_normalize, c.ffmpeg) << c.name;
        // After loading, the record never keeps vorn or theme, and the command's reply never names
        // them.
        EXPECT_TRUE(s.vorn.empty() && s.theme.empty()) << c.name;
        auto r = call("load_app_settings_cmd");
        EXPECT_EQ(r.text.find("vorn"), std::string::npos) << c.name;
        EXPECT_EQ(r.text.find("theme"), std::string::npos) << c.name;
    }
}

// One bad value anywhere spoils the whole file: even the valid keys before
// and after it are dropped.
TEST_F(SettingsTest, ABadFileGivesTheWholeDefaultRecord) {
    // All nine keys are set to non-default values, so any fall back to the defaults shows up in
    // the comparisons.
    const std::string good =
        R"("appearance":"light","accent":"aqua","remember_lib_paths":false,"remember_tool_folders":false,)"
        R"("preserve_musical_metadata":true,"use_ffmpeg_normalize":true,"lib_paths":["/a"],)"
        R"("loudness_folder":"/l","rename_folder":"/r")";
    // Baseline: the good keys alone load as written. The result is kept as `all` for later
    // comparisons.
    qtest::write_text(file(), "{" + good + "}");
    app::AppSettings all = app::load_app_settings();
    EXPECT_EQ(all.lib_paths, std::vector<std::string>{"/a"});
    EXPECT_EQ(all.rename_folder, "/r");
    EXPECT_FALSE(all.remember_tool_folders);
    // Each spoiler is a null, a wrong type, a list with a non-string element, or a duplicate key;
    // "accent" already appears in good.
    const char* spoilers[] = {
        R"("remember_lib_paths":null)", R"("lib_paths":"x")",  R"("lib_paths":["x",1])", R"("accent":"twice")",
        R"("vorn":5)",                  R"("theme":null)",     R"("rename_folder":[])",  R"("appearance":{})",
    };
    // Each spoiler is placed both after and before the good keys, so rejection does not depend on
    // position. For example, the duplicate accent is seen second in one write and first in the
    // other.
    for (const char* bad : spoilers) {
        qtest::write_text(file(), "{" + good + "," + bad + "}");
        EXPECT_EQ(app::load_app_settings(), app::AppSettings{}) << bad;
        qtest::write_text(file(), std::string("{") + bad + "," + good + "}");
        EXPECT_EQ(app::load_app_settings(), app::AppSettings{}) << bad;
    }
    // Unknown keys of any kind, even nested or null, are passed over.
    qtest::write_text(file(), "{" + good + R"(,"Accent":null,"extra":{"deep":[1,{"x":null}]}})");
    // Unknown keys are ignored even when their values are invalid for any field, and so is
    // "Accent", which differs from a known key only by case.
    EXPECT_EQ(app::load_app_settings(), all);
    // Arrays too: a wrong type at any position, or a twelfth element.
    qtest::write_text(file(), R"(["light","aqua","","",false,false,true,true,["/a"],"/l","/r"])");
    EXPECT_EQ(app::load_app_settings(), all);
    qtest::write_text(file(), R"(["light","aqua","","",false,false,true,true,["/a"],"/l","/r",1])");
    EXPECT_EQ(app::load_app_settings(), app::AppSettings{});
    qtest::write_text(file(), R"(["light",5])");
    EXPECT_EQ(app::load_app_settings(), app::AppSettings{});
    // A file that is a folder, or no file at all, gives the defaults too.
    std::filesystem::remove(file());
    // A folder at the settings path is handled like an unreadable file: load returns the defaults
    // rather than an error.
    std::filesystem::create_directories(file());
    EXPECT_EQ(app::load_app_settings(), app::AppSettings{});
}

// The settings argument may be an object or a positional array. Both forms must give
// byte-identical files and equal records.
TEST_F(SettingsTest, RecordArgumentAsArrayMatchesTheObject) {
    const char* object =
        R"({"settings":{"appearance":"light","accent":"aqua","remember_lib_paths":false,)"
        R"("remember_tool_folders":true,"preserve_musical_metadata":true,"use_ffmpeg_normalize":false,)"
        R"("lib_paths":["/x","/y"],"loudness_folder":"/l","rename_folder":"/r"}})";
    const char* array = R"({"settings":["light","aqua","","",false,true,true,false,["/x","/y"],"/l","/r"]})";
    ASSERT_TRUE(call("save_app_settings_cmd", object).ok);
    const std::string from_object = qtest::read_text(file());
    // The file is removed between the two saves, so the second save writes fresh and the
    // comparison sees only its own output.
    std::filesystem::remove(file());
    ASSERT_TRUE(call("save_app_settings_cmd", array).ok);
    EXPECT_EQ(qtest::read_text(file()), from_object);

    app::Payload p;
    p.value = *json::parse_payload(object);
    // Each parser is called directly on the "settings" value of the parsed payload. Both must
    // succeed before their records are compared.
    auto a = app::app_settings_from_json_object(*p.value.find("settings"));
    p.value = *json::parse_payload(array);
    auto b = app::app_settings_from_json_array(*p.value.find("settings"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    // An empty array is the default record.
    auto d = app::app_settings_from_json_array(json::Value(json::Array{}));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, app::AppSettings{});
}

// The existing file, which holds only legacy keys, loads without error. The save writes exactly
// the nine current keys with two-space indentation and a final newline; keys missing from the
// argument take their defaults, e.g. remember_lib_paths true and rename_folder "".
TEST_F(SettingsTest, SaveWritesPrettyFileWithoutLegacyKeys) {
    qtest::write_text(file(), R"({"theme":"pine","vorn":"slate"})");
    auto r = call("save_app_settings_cmd",
                  R"({"settings":{"appearance":"light","accent":"rose","vorn":"pine","theme":"ember",)"
                  R"("lib_paths":["/a","/b"],"use_ffmpeg_normalize":true,"loudness_folder":"/l"}})");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "null");
    EXPECT_EQ(qtest::read_text(file()),
              "{\n"
              "  \"appearance\": \"light\",\n"
              "  \"accent\": \"rose\",\n"
              "  \"remember_lib_paths\": true,\n"
              "  \"remember_tool_folders\": true,\n"
              "  \"preserve_musical_metadata\": false,\n"
              "  \"use_ffmpeg_normalize\": true,\n"
              "  \"lib_paths\": [\n"
              "    \"/a\",\n"
              "    \"/b\"\n"
              "  ],\n"
              "  \"loudness_folder\": \"/l\",\n"
              "  \"rename_folder\": \"\"\n"
              "}\n");
    // No temporary file is left beside it.
    int n = 0;
    // Counting entries shows that neither a temporary file nor a kept copy of the old file is left
    // in the folder.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(home.path / "Quillet")) ++n;
    EXPECT_EQ(n, 1);
}

// An empty list is written as "[]" on one line, unlike the multi-line layout of a non-empty list.
// A reload then gives exactly kDefaults.
TEST_F(SettingsTest, SaveEmptyListLayout) {
    ASSERT_TRUE(call("save_app_settings_cmd", R"({"settings":{}})").ok);
    EXPECT_NE(qtest::read_text(file()).find("  \"lib_paths\": [],\n"), std::string::npos);
    EXPECT_EQ(call("load_app_settings_cmd").text, kDefaults);
}

// An empty expected reply means the save must succeed; otherwise the reply text must match the
// full argument error exactly.
TEST_F(SettingsTest, SaveArgumentForms) {
    struct Case {
        const char* args;
        const char* reply;  // exact error, or "" for success
    } cases[] = {
        {R"({"settings":["light","aqua"]})", ""},
        {R"({"settings":["a","b","","",true,true,false,false,[],"","",1]})",
         "invalid args `settings` for command `save_app_settings_cmd`: invalid length 12, expected fewer elements "
         "in array"},
        {R"({"settings":null})",
         "invalid args `settings` for command `save_app_settings_cmd`: invalid type: null, expected struct "
         "AppSettings"},
        {R"({"settings":"dark"})",
         "invalid args `settings` for command `save_app_settings_cmd`: invalid type: string \"dark\", expected "
         "struct AppSettings"},
        {R"({"settings":{"remember_lib_paths":null}})",
         "invalid args `settings` for command `save_app_settings_cmd`: invalid type: null, expected a boolean"},
        {R"({"settings":{"lib_paths":"x"}})",
         "invalid args `settings` for command `save_app_settings_cmd`: invalid type: string \"x\", expected a "
         "sequence"},
        {R"({"settings":{"accent":5}})",
         "invalid args `settings` for command `save_app_settings_cmd`: invalid type: integer `5`, expected a string"},
        {R"({})",
         "invalid args `settings` for command `save_app_settings_cmd`: command save_app_settings_cmd missing "
         "required key settings"},
    };
    for (const auto& c : cases) {
        // Clearing the folder before each case lets the check below prove that an argument error
        // writes nothing.
        std::filesystem::remove_all(home.path / "Quillet");
        auto r = call("save_app_settings_cmd", c.args);
        if (std::string(c.reply).empty()) {
            EXPECT_TRUE(r.ok) << c.args << " -> " << r.text;
        } else {
            EXPECT_FALSE(r.ok) << c.args;
            EXPECT_EQ(r.text, c.reply) << c.args;
            EXPECT_FALSE(std::filesystem::exists(file())) << "nothing may be written on an argument error";
        }
    }
    // A two-element array sets only appearance and accent; every later position takes its default,
    // so remember_lib_paths is true.
    std::filesystem::remove_all(home.path / "Quillet");
    ASSERT_TRUE(call("save_app_settings_cmd", R"({"settings":["light","aqua"]})").ok);
    auto s = app::load_app_settings();
    EXPECT_EQ(s.appearance, "light");
    EXPECT_EQ(s.accent, "aqua");
    EXPECT_TRUE(s.remember_lib_paths);
}

TEST_F(SettingsTest, SaveFailsWhenAFileBlocksTheFolder) {
    // A regular file named Quillet blocks creating the data folder, and the save reports the
    // system's "File exists" error.
    qtest::write_text(home.path / "Quillet", "not a folder");
    auto r = call("save_app_settings_cmd", R"({"settings":{}})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "Could not create Quillet folder: File exists (os error 17)");
}

TEST_F(SettingsTest, SaveFailsWhenTheFileIsAFolder) {
    // A folder at the settings path makes the write fail with "Is a directory".
    std::filesystem::create_directories(file());
    auto r = call("save_app_settings_cmd", R"({"settings":{}})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "Could not write app settings: Is a directory (os error 21)");
}

// Runs the separate driver process. It prints "ok " + reply + newline on success and exits with 0.
TEST_F(SettingsTest, ThroughTheDriver) {
    auto r = qtest::invoke(home.path, "load_app_settings_cmd");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "ok " + kDefaults + "\n");
    r = qtest::invoke(home.path, "save_app_settings_cmd", R"({"settings":{"accent":"rose"}})");
    EXPECT_EQ(r.out, "ok null\n");
    // Passes the extra "--bytes" option; only the presence of the saved accent is checked in its
    // output.
    r = qtest::invoke(home.path, "load_app_settings_cmd", "{}", {"--bytes"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("\"accent\":\"rose\""), std::string::npos);
}

// The names in the data folder.
std::set<std::string> names_in(const std::filesystem::path& folder) {
    // Collects bare file names into a sorted set, so a test can compare a folder's exact contents
    // regardless of listing order.
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// A settings file the loader cannot use loads as the defaults; the save that
// replaces it first keeps it beside the new file as
// "app_settings.json.unreadable", byte for byte. A file that loads (a missing
// key only takes its default) is replaced as before, and so is the file the
// first save wrote: the next save keeps nothing more.
TEST_F(SettingsTest, SaveKeepsAFileThatCouldNotBeRead) {
    // An empty file means none is written before the save. kept tells whether the save must leave
    // an ".unreadable" copy.
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file
        bool kept;
    };
    // The byte-order mark, empty-file, bare-value and wrong-type rows count as unreadable and are
    // kept. Files that load, even with missing keys, and a missing file are replaced without a
    // copy.
    const std::vector<Case> cases = {
        {"missing comma", "{\n  \"appearance\": \"light\"\n  \"lib_paths\": [\"/samples\"]\n}\n", true},
        {"byte-order mark", "\xEF\xBB\xBF{\"appearance\": \"light\", \"lib_paths\": [\"/samples\"]}", true},
        {"empty file", "", true},
        {"not an object", "\"light\"", true},
        {"a number", "12", true},
        {"a wrong type spoils the file", R"({"appearance":"light","lib_paths":"/samples"})", true},
        {"valid file", R"({"appearance":"light","lib_paths":["/samples"]})", false},
        {"valid, keys missing", R"({"lib_paths":["/samples"]})", false},
        {"valid array form", R"(["light","aqua"])", false},
        {"missing file", std::nullopt, false},
    };
    const auto folder = home.path / "Quillet";
    const auto kept = folder / "app_settings.json.unreadable";
    for (const auto& c : cases) {
        // Each case starts from a freshly created, empty data folder.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        if (c.file) qtest::write_text(file(), *c.file);
        auto r = call("save_app_settings_cmd", R"({"settings":{"accent":"rose"}})");
        ASSERT_TRUE(r.ok) << c.name << ": " << r.text;
        // The first save must succeed whether or not the old file could be read.
        EXPECT_EQ(app::load_app_settings().accent, "rose") << c.name;
        if (c.kept) {
            ASSERT_TRUE(std::filesystem::is_regular_file(kept)) << c.name;
            // The kept copy must hold the old file byte for byte.
            EXPECT_EQ(qtest::read_text(kept), *c.file) << c.name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(kept)) << c.name;
        }
        // The second save replaces a file that loads: nothing more is kept,
        // and the kept file stays as it was.
        r = call("save_app_settings_cmd", R"({"settings":{"accent":"aqua"}})");
        ASSERT_TRUE(r.ok) << c.name << ": " << r.text;
        EXPECT_EQ(app::load_app_settings().accent, "aqua") << c.name;
        const std::set<std::string> expected =
            c.kept ? std::set<std::string>{"app_settings.json", "app_settings.json.unreadable"}
                   : std::set<std::string>{"app_settings.json"};
        EXPECT_EQ(names_in(folder), expected) << c.name;
        if (c.kept) {
            EXPECT_EQ(qtest::read_text(kept), *c.file) << c.name;
        }
    }
}

// A kept file is never replaced: a later unreadable file is kept under the
// next free number.
TEST_F(SettingsTest, AKeptFileIsNeverReplaced) {
    // ".unreadable" and ".unreadable.3" already exist. The non-JSON content "second" takes ".2",
    // the first free number; "fourth" skips the taken ".3" and goes to ".4", and "fifth" goes to
    // ".5".
    const auto folder = home.path / "Quillet";
    qtest::write_text(folder / "app_settings.json.unreadable", "first");
    qtest::write_text(folder / "app_settings.json.unreadable.3", "third");
    const char* broken[] = {"second", "fourth", "fifth"};
    for (const char* b : broken) {
        qtest::write_text(file(), b);
        ASSERT_TRUE(call("save_app_settings_cmd", R"({"settings":{}})").ok) << b;
    }
    EXPECT_EQ(qtest::read_text(folder / "app_settings.json.unreadable"), "first");
    EXPECT_EQ(qtest::read_text(folder / "app_settings.json.unreadable.2"), "second");
    EXPECT_EQ(qtest::read_text(folder / "app_settings.json.unreadable.3"), "third");
    EXPECT_EQ(qtest::read_text(folder / "app_settings.json.unreadable.4"), "fourth");
    EXPECT_EQ(qtest::read_text(folder / "app_settings.json.unreadable.5"), "fifth");
    // Six names: the settings file, the base ".unreadable" and the numbered ".2" to ".5".
    EXPECT_EQ(names_in(folder).size(), 6u);
}

// A settings file that is a link is written through, as before; the file it
// names is the one kept, beside itself, and the link stays a link. The kept
// file keeps its mode, and so does the new one.
TEST_F(SettingsTest, AnUnreadableFileBehindALinkIsKeptBesideItself) {
    const auto folder = home.path / "Quillet";
    const auto real = home.path / "dotfiles" / "quillet.json";
    // The trailing comma makes the content invalid JSON. Mode 0600 is set so the mode checks below
    // can see whether it was kept.
    qtest::write_text(real, "{\"accent\": \"aqua\",}");
    ::chmod(real.c_str(), 0600);
    std::filesystem::create_directories(folder);
    // The settings path in the data folder is a link to a file elsewhere.
    std::filesystem::create_symlink(real, file());
    ASSERT_TRUE(call("save_app_settings_cmd", R"({"settings":{"accent":"rose"}})").ok);
    EXPECT_TRUE(std::filesystem::is_symlink(file()));
    EXPECT_EQ(std::filesystem::read_symlink(file()), real);
    EXPECT_EQ(app::load_app_settings().accent, "rose");
    // The copy sits next to the link's target, not in the data folder, which still holds only the
    // link.
    EXPECT_EQ(qtest::read_text(home.path / "dotfiles" / "quillet.json.unreadable"), "{\"accent\": \"aqua\",}");
    EXPECT_EQ(names_in(folder), std::set<std::string>{"app_settings.json"});
    struct stat st;
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    // The rewritten target keeps 0600, and so does the kept copy.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((home.path / "dotfiles" / "quillet.json.unreadable").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A save that fails to write leaves the unreadable file where it was and
// keeps no second name of it: the next save keeps it once.
TEST_F(SettingsTest, AFailedSaveLeavesTheUnreadableFileAlone) {
    const auto folder = home.path / "Quillet";
    qtest::write_text(file(), "{broken");
    // The soft file-size limit is lowered to 16 bytes, which the defaults record surely exceeds.
    // SIGXFSZ is ignored, so an oversized write fails with EFBIG instead of ending the test
    // process.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = call("save_app_settings_cmd", R"({"settings":{}})");
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "Could not write app settings: File too large (os error 27)");
    // The failed save leaves only the original file: no kept copy and no temporary file.
    EXPECT_EQ(names_in(folder), std::set<std::string>{"app_settings.json"});
    EXPECT_EQ(qtest::read_text(file()), "{broken");

    // With the limit lifted, the next save keeps the broken file once under the base name.
    ASSERT_TRUE(call("save_app_settings_cmd", R"({"settings":{}})").ok);
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"app_settings.json", "app_settings.json.unreadable"}));
    EXPECT_EQ(qtest::read_text(folder / "app_settings.json.unreadable"), "{broken");
}

// Files the user may not read or write, seen by an ordinary user (the driver
// runs as one when the tests run as root, who may read and write anything).
// What a file that may not be read holds is unknown, and one that may not be
// written is protected: either is left as it is and the save fails with the
// system's text. A broken file the user may read and write is kept aside
// with its mode.
TEST_F(SettingsTest, FilesWithoutReadOrWriteAccess) {
    // Root bypasses permission checks, so under root the driver is copied to an opened folder and
    // run as uid 54321. Otherwise it runs as the current user, with as_user left empty.
    std::string driver = QUILLET_INVOKE;
    std::string as_user;
    constexpr int kUser = 54321;
    if (::geteuid() == 0) {
        if (::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv is missing";
        std::filesystem::permissions(home.path, std::filesystem::perms::all);
        const auto bin = home.path / "bin";
        std::filesystem::create_directories(bin);
        std::filesystem::copy_file(QUILLET_INVOKE, bin / "quillet-invoke");
        std::filesystem::permissions(bin, std::filesystem::perms::all);
        std::filesystem::permissions(bin / "quillet-invoke", std::filesystem::perms::all);
        driver = (bin / "quillet-invoke").string();
        as_user = "setpriv --reuid=54321 --regid=54321 --clear-groups ";
    }
    // How the driver prints a failed reply: "err " followed by the quoted error text.
    const char* denied = "err \"Could not write app settings: Permission denied (os error 13)\"";
    struct Case {
        const char* name;
        mode_t mode;
        const char* file;
        const char* reply;
        bool kept;
    };
    // Only the file the user may both read and write is kept aside, with its mode 0640. In every
    // other case the save fails with "Permission denied", including the write-only file whose
    // content is valid.
    const Case cases[] = {
        {"write only, valid", 0200, "{\"accent\": \"aqua\"}", denied, false},
        {"write only, broken", 0200, "{broken", denied, false},
        {"read only, broken", 0400, "{broken", denied, false},
        {"no access, broken", 0000, "{broken", denied, false},
        {"read and write, broken", 0640, "{broken", "ok null", true},
    };
    const auto folder = home.path / "Quillet";
    const auto kept = folder / "app_settings.json.unreadable";
    for (const Case& c : cases) {
        std::filesystem::remove_all(folder);
        qtest::write_text(file(), c.file);
        ::chmod(file().c_str(), c.mode);
        if (::geteuid() == 0) {
            // Under root, folder and file are handed to uid 54321 so that the mode bits apply to
            // the user the driver runs as.
            ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
            ASSERT_EQ(::chown(file().c_str(), kUser, kUser), 0);
        }
        // The config home is passed in the shell command because the driver is a separate process.
        // as_user is empty when not root.
        auto r = qtest::run_shell("XDG_CONFIG_HOME=" + qtest::sh_quote(home.path.string()) + " " + as_user +
                                  qtest::sh_quote(driver) + " save_app_settings_cmd " +
                                  qtest::sh_quote(R"({"settings":{"accent":"rose"}})"));
        // Only the last output line is compared with the expected reply.
        EXPECT_EQ(qtest::last_line(r.out), c.reply) << c.name;
        if (c.kept) {
            struct stat st;
            ASSERT_EQ(::stat(kept.c_str(), &st), 0) << c.name;
            // The kept copy keeps the case's mode, and the settings file now holds the new accent.
            EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
            EXPECT_EQ(qtest::read_text(kept), c.file) << c.name;
            EXPECT_NE(qtest::read_text(file()).find("\"accent\": \"rose\""), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(names_in(folder), std::set<std::string>{"app_settings.json"}) << c.name;
            struct stat st;
            ASSERT_EQ(::stat(file().c_str(), &st), 0) << c.name;
            // The file must be left untouched, mode included. It is then made readable (0600) so
            // the test can read its content back.
            EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
            ::chmod(file().c_str(), 0600);
            EXPECT_EQ(qtest::read_text(file()), c.file) << c.name;
        }
    }
}

// A pipe or a huge file at the settings file must neither hang nor crash the
// commands that read it: it reads as the defaults, and is not replaced.
TEST_F(SettingsTest, PipeOrHugeFileReadsAsDefaults) {
    std::filesystem::create_directories(file().parent_path());
    // A named pipe at the settings path: load must not block on it and gives the defaults. The
    // save refuses it as "Not a regular file" and leaves the pipe in place.
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    EXPECT_EQ(call("load_app_settings_cmd").text, kDefaults);
    auto saved = call("save_app_settings_cmd", R"({"settings":{"accent":"aqua"}})");
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(saved.text, "Could not write app settings: Not a regular file");
    EXPECT_TRUE(std::filesystem::is_fifo(file()));
    std::filesystem::create_directories(home.path / "empty");
    // normalize_loudness_folder is run on an empty folder while the pipe is still in place and
    // must still succeed.
    auto normalized = call("normalize_loudness_folder", R"({"folder":)" +
                                                            json::to_compact(json::Value((home.path / "empty").string())) + "}");
    EXPECT_TRUE(normalized.ok) << normalized.text;

    std::filesystem::remove(file());
    qtest::write_text(file(), "{}");
    // A sparse file of 2^40 bytes: "{}" followed by zero bytes. Load gives the defaults, and a
    // save then replaces it with a file under 1000 bytes.
    std::filesystem::resize_file(file(), std::uintmax_t{1} << 40);
    EXPECT_EQ(call("load_app_settings_cmd").text, kDefaults);
    EXPECT_TRUE(call("save_app_settings_cmd", R"({"settings":{"accent":"aqua"}})").ok);
    EXPECT_LT(std::filesystem::file_size(file()), 1000u);
}

}  // namespace
