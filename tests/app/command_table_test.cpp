// Command name matching, argument decoding errors and reply forms.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <optional>

#include "app/args.h"
#include "app/invoke.h"
#include "base/platform.h"
#include "app/settings.h"
#include "rename/rename_config.h"
#include "support/invoke.h"

namespace {

using namespace quillet;

struct RecordingSink : app::EventSink {
    std::vector<std::pair<std::string, std::string>> events;
    Status deliver(std::string_view name, const std::string& payload) override {
        events.emplace_back(std::string(name), payload);
        return {};
    }
};

std::optional<app::Reply> call(const std::string& command, const std::string& args, bool bytes = false) {
    app::Payload p;
    p.is_bytes = bytes;
    if (!bytes) p.value = *json::parse_payload(args);
    app::AppHandle h;
    return app::invoke_handler(command, p, h);
}

TEST(CommandTable, UnknownNames) {
    for (const char* name : {"Open_folder", "open_folder ", "open_folde", "abcdefghij", "abcdefghijklmnopqrstuvwxyzabc",
                             "", "load_settings", "OPEN_FOLDER"}) {
        EXPECT_FALSE(call(name, "{}").has_value()) << name;
    }
    EXPECT_EQ(app::command_not_found("nope"), "Command nope not found");
}

TEST(CommandTable, ArgumentErrors) {
    struct Case {
        const char* command;
        const char* args;
        bool bytes;
        const char* error;
    } cases[] = {
        {"open_folder", "{}", false,
         "invalid args `path` for command `open_folder`: command open_folder missing required key path"},
        {"open_folder", R"({"path":5})", false,
         "invalid args `path` for command `open_folder`: invalid type: integer `5`, expected a string"},
        {"open_folder", R"({"path":null})", false,
         "invalid args `path` for command `open_folder`: invalid type: null, expected a string"},
        {"open_folder", R"({"path":1.5})", false,
         "invalid args `path` for command `open_folder`: invalid type: floating point `1.5`, expected a string"},
        {"open_folder", R"({"path":true})", false,
         "invalid args `path` for command `open_folder`: invalid type: boolean `true`, expected a string"},
        {"open_folder", R"({"path":[]})", false,
         "invalid args `path` for command `open_folder`: invalid type: sequence, expected a string"},
        {"open_folder", R"({"path":{}})", false,
         "invalid args `path` for command `open_folder`: invalid type: map, expected a string"},
        {"open_folder", R"({"Path":"/"})", false,
         "invalid args `path` for command `open_folder`: command open_folder missing required key path"},
        {"open_folder", R"([ "/" ])", false,
         "invalid args `path` for command `open_folder`: command open_folder missing required key path"},
        {"open_folder", "", true,
         "invalid args `path` for command `open_folder`: command open_folder expected a value for key path but the "
         "IPC call used a bytes payload"},
        {"save_app_settings_cmd", "", true,
         "invalid args `settings` for command `save_app_settings_cmd`: command save_app_settings_cmd expected a value "
         "for key settings but the IPC call used a bytes payload"},
    };
    for (const auto& c : cases) {
        auto r = call(c.command, c.args, c.bytes);
        ASSERT_TRUE(r.has_value()) << c.command;
        EXPECT_FALSE(r->ok) << c.args;
        EXPECT_EQ(r->text, c.error) << c.args;
    }
}

// Each row decodes its keys in order and stops at the first that fails; the
// work function is never reached, so nothing here touches the disk.
TEST(CommandTable, RowsDecodeTheirKeysInOrder) {
    const auto missing = [](const char* cmd, const char* key) {
        return std::string("invalid args `") + key + "` for command `" + cmd + "`: command " + cmd +
               " missing required key " + key;
    };
    const auto wrong = [](const char* cmd, const char* key, const char* found, const char* expected) {
        return std::string("invalid args `") + key + "` for command `" + cmd + "`: invalid type: " + found +
               ", expected " + expected;
    };
    struct Case {
        const char* command;
        const char* args;
        std::string error;
    } cases[] = {
        {"open_folder", "{}", missing("open_folder", "path")},
        {"reveal_path_in_explorer", "{}", missing("reveal_path_in_explorer", "path")},
        {"prepare_audio_preview", "{}", missing("prepare_audio_preview", "path")},
        {"load_rename_config_from_path", "{}", missing("load_rename_config_from_path", "path")},
        {"list_folder_audio_flat", "{}", missing("list_folder_audio_flat", "folder")},
        {"list_folder_audio_flat", R"({"folder":["/"]})",
         wrong("list_folder_audio_flat", "folder", "sequence", "a string")},
        {"apply_renames_folder", R"({"configPath":"/x"})", missing("apply_renames_folder", "folder")},
        {"apply_renames_folder", R"({"folder":"/nowhere","configPath":5})",
         wrong("apply_renames_folder", "configPath", "integer `5`", "a string")},
        {"preview_renames_folder", R"({"configPath":"/x"})", missing("preview_renames_folder", "folder")},
        {"preview_renames_folder", R"({"folder":"/nowhere","configPath":false})",
         wrong("preview_renames_folder", "configPath", "boolean `false`", "a string")},
        {"save_rename_config_to_path", R"({"config":{}})", missing("save_rename_config_to_path", "path")},
        {"save_rename_config_to_path", R"({"path":"/nowhere/c.json"})", missing("save_rename_config_to_path", "config")},
        {"save_rename_config_to_path", R"({"path":"/nowhere/c.json","config":5})",
         wrong("save_rename_config_to_path", "config", "integer `5`", "struct RenameConfig")},
        {"save_rename_config_to_path", R"({"path":"/nowhere/c.json","config":null})",
         wrong("save_rename_config_to_path", "config", "null", "struct RenameConfig")},
        {"analyze_loudness_batch", "{}", missing("analyze_loudness_batch", "paths")},
        {"analyze_loudness_batch", R"({"paths":null})", wrong("analyze_loudness_batch", "paths", "null", "a sequence")},
        {"analyze_loudness_batch", R"({"paths":"/a.wav"})",
         wrong("analyze_loudness_batch", "paths", "string \"/a.wav\"", "a sequence")},
        {"analyze_loudness_batch", R"({"paths":["/a.wav",null]})",
         wrong("analyze_loudness_batch", "paths", "null", "a string")},
        {"analyze_loudness_folder", R"({"recursive":true})", missing("analyze_loudness_folder", "folder")},
        {"analyze_loudness_folder", R"({"folder":"/nowhere","recursive":"yes"})",
         wrong("analyze_loudness_folder", "recursive", "string \"yes\"", "a boolean")},
        {"analyze_loudness_folder", R"({"folder":"/nowhere","recursive":0})",
         wrong("analyze_loudness_folder", "recursive", "integer `0`", "a boolean")},
        {"normalize_loudness_folder", R"({"recursive":true})", missing("normalize_loudness_folder", "folder")},
        {"normalize_loudness_folder", R"({"folder":"/nowhere","recursive":[]})",
         wrong("normalize_loudness_folder", "recursive", "sequence", "a boolean")},
        {"export_loudness_report", R"({"rows":[],"format":"csv"})", missing("export_loudness_report", "path")},
        {"export_loudness_report", R"({"path":"/nowhere/r.csv","format":"csv"})",
         missing("export_loudness_report", "rows")},
        // A wrong `rows` is reported although `format` is missing too.
        {"export_loudness_report", R"({"path":"/nowhere/r.csv","rows":{}})",
         wrong("export_loudness_report", "rows", "map", "a sequence")},
        {"export_loudness_report", R"({"path":"/nowhere/r.csv","rows":[5]})",
         wrong("export_loudness_report", "rows", "integer `5`", "struct LoudnessResult")},
        {"export_loudness_report", R"({"path":"/nowhere/r.csv","rows":[]})",
         missing("export_loudness_report", "format")},
        {"export_loudness_report", R"({"path":"/nowhere/r.csv","rows":[],"format":null})",
         wrong("export_loudness_report", "format", "null", "a string")},
        {"save_app_settings_cmd", R"({"settings":1.5})",
         wrong("save_app_settings_cmd", "settings", "floating point `1.5`", "struct AppSettings")},
    };
    for (const auto& c : cases) {
        auto r = call(c.command, c.args);
        ASSERT_TRUE(r.has_value()) << c.command;
        EXPECT_FALSE(r->ok) << c.command << " " << c.args;
        EXPECT_EQ(r->text, c.error) << c.command << " " << c.args;
    }
    // A bytes payload fails on the first keyed argument, after the handle.
    for (const char* command : {"analyze_loudness_folder", "normalize_loudness_folder", "list_folder_audio_flat",
                                "apply_renames_folder", "preview_renames_folder"}) {
        auto r = call(command, "", true);
        ASSERT_TRUE(r.has_value()) << command;
        EXPECT_EQ(r->text, std::string("invalid args `folder` for command `") + command + "`: command " + command +
                               " expected a value for key folder but the IPC call used a bytes payload");
    }
}

TEST(CommandTable, OptionalDecoders) {
    app::Payload p;
    p.value = *json::parse_payload(R"({"a":null,"b":true,"c":"x","d":"str","e":["x",1]})");
    auto a = app::decode_optional_bool_arg("cmd_name_x", "a", p);
    ASSERT_TRUE(a.ok());
    EXPECT_FALSE(a->has_value());
    EXPECT_TRUE(**app::decode_optional_bool_arg("cmd_name_x", "b", p));
    EXPECT_FALSE(app::decode_optional_bool_arg("cmd_name_x", "missing", p)->has_value());
    EXPECT_EQ(app::decode_optional_bool_arg("cmd_name_x", "c", p).error(),
              "invalid args `c` for command `cmd_name_x`: invalid type: string \"x\", expected a boolean");
    EXPECT_EQ(**app::decode_optional_string_arg("cmd_name_x", "c", p), "x");
    EXPECT_FALSE(app::decode_optional_string_arg("cmd_name_x", "a", p)->has_value());
    EXPECT_EQ(app::decode_optional_string_arg("cmd_name_x", "b", p).error(),
              "invalid args `b` for command `cmd_name_x`: invalid type: boolean `true`, expected a string");
    EXPECT_EQ(app::decode_string_list_arg("cmd_name_x", "d", p).error(),
              "invalid args `d` for command `cmd_name_x`: invalid type: string \"str\", expected a sequence");
    EXPECT_EQ(app::decode_string_list_arg("cmd_name_x", "e", p).error(),
              "invalid args `e` for command `cmd_name_x`: invalid type: integer `1`, expected a string");
    // Keys are case-sensitive: another case or snake case leaves an optional
    // argument out; a required one is missing.
    app::Payload cased;
    cased.value = *json::parse_payload(R"({"config_path":"x","ConfigPath":"y","Recursive":false,"Folder":"/"})");
    EXPECT_FALSE(app::decode_optional_string_arg("cmd_name_x", "configPath", cased)->has_value());
    EXPECT_FALSE(app::decode_optional_bool_arg("cmd_name_x", "recursive", cased)->has_value());
    EXPECT_EQ(app::decode_string_arg("cmd_name_x", "folder", cased).error(),
              "invalid args `folder` for command `cmd_name_x`: command cmd_name_x missing required key folder");
    // An empty string is a string.
    app::Payload empty;
    empty.value = *json::parse_payload(R"({"path":"","configPath":""})");
    EXPECT_EQ(*app::decode_string_arg("cmd_name_x", "path", empty), "");
    EXPECT_EQ(**app::decode_optional_string_arg("cmd_name_x", "configPath", empty), "");

    app::Payload bytes;
    bytes.is_bytes = true;
    EXPECT_EQ(app::decode_optional_bool_arg("cmd_name_x", "a", bytes).error(),
              "invalid args `a` for command `cmd_name_x`: command cmd_name_x expected a value for key a but the IPC "
              "call used a bytes payload");
}

// Sets an environment variable for one test and puts the old value back.
class EnvGuard {
public:
    EnvGuard(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvGuard() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(CommandTable, CommandsWithoutArgumentsIgnoreThePayload) {
    qtest::TempDir home;
    EnvGuard xdg("XDG_CONFIG_HOME", home.path.c_str());
    for (const char* command : {"pick_folder", "pick_config_file", "pick_save_manifest", "pick_import_manifest",
                                "pick_save_loudness_report", "load_app_settings_cmd", "get_rename_config_path",
                                "get_default_rename_config", "ensure_default_rename_config"}) {
        auto first = call(command, "{}");
        ASSERT_TRUE(first.has_value()) << command;
        EXPECT_TRUE(first->ok) << command << ": " << first->text;
        for (const char* args : {R"({"path":5,"settings":null,"x":[1]})", "[1,2]", "null", "\"text\""}) {
            auto r = call(command, args);
            ASSERT_TRUE(r.has_value()) << command;
            EXPECT_TRUE(r->ok) << command << " " << args;
            EXPECT_EQ(r->text, first->text) << command << " " << args;
        }
        auto b = call(command, "", true);
        ASSERT_TRUE(b.has_value()) << command;
        EXPECT_TRUE(b->ok) << command;
        EXPECT_EQ(b->text, first->text) << command;
    }
    EXPECT_EQ(call("pick_folder", "{}")->text, "null") << "no dialog service answers cancel";
}

TEST(CommandTable, DefaultRenameConfigReadsNothingFromDisk) {
    qtest::TempDir home;
    EnvGuard xdg("XDG_CONFIG_HOME", home.path.c_str());
    qtest::write_text(home.path / "Quillet" / "rename_samples_config.json", R"({"category_keywords":["Zzz"]})");
    for (int i = 0; i < 2; ++i) {
        auto r = call("get_default_rename_config", "{}");
        ASSERT_TRUE(r && r->ok);
        EXPECT_EQ(r->text, json::to_compact(json::Value(std::string(rename::DEFAULT_RENAME_CONFIG_TEXT))));
        auto text = json::parse(r->text);
        ASSERT_TRUE(text && text->is_string());
        EXPECT_EQ(text->as_string().size(), 1173u);
        EXPECT_NE(text->as_string().find("\r\n"), std::string::npos) << "CR LF line ends are kept";
        EXPECT_EQ(text->as_string().find("Zzz"), std::string::npos);
    }
}

TEST(CommandTable, EventNames) {
    RecordingSink sink;
    app::AppHandle h{&sink, nullptr};
    EXPECT_TRUE(app::emit_event_json(h, "loudness-progress", "{}").ok());
    EXPECT_TRUE(app::emit_event_json(h, "a/b:c_d-9", "{}").ok());
    EXPECT_FALSE(app::emit_event_json(h, "bad name", "{}").ok());
    EXPECT_FALSE(app::emit_event_json(h, "bad\"name", "{}").ok());
    EXPECT_FALSE(app::emit_event_json(h, "", "{}").ok());
    EXPECT_FALSE(app::emit_event_json(h, "a\nb", "{}").ok());
    ASSERT_EQ(sink.events.size(), 2u);

    // A record payload goes as compact JSON, keys in declaration order.
    const auto settings = app::AppSettings{};
    ASSERT_TRUE(app::emit_event(h, "settings-shown", settings).ok());
    ASSERT_EQ(sink.events.size(), 3u);
    EXPECT_EQ(sink.events[2].second, app::serialize_app_settings(settings));
    EXPECT_EQ(sink.events[2].second.find(' '), std::string::npos);

    // Without a listener the emission fails; the caller may ignore it.
    app::AppHandle none;
    EXPECT_FALSE(app::emit_event(none, "loudness-progress", settings).ok());
}

TEST(Driver, PrintsRepliesAndErrors) {
    qtest::TempDir home;
    auto r = qtest::invoke(home.path, "no_such_command_here");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "err \"Command no_such_command_here not found\"\n");
    r = qtest::invoke(home.path, "open_folder", R"({"path":5})");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out,
              "err \"invalid args `path` for command `open_folder`: invalid type: integer `5`, expected a string\"\n");
    r = qtest::invoke(home.path, "pick_save_manifest", "{}", {"--dialog", "/tmp/x y.json"});
    EXPECT_EQ(r.out, "ok \"/tmp/x y.json\"\n");
    r = qtest::invoke(home.path, "pick_folder");
    EXPECT_EQ(r.out, "ok null\n");
    // An empty path is a valid argument; the work function refuses it.
    r = qtest::invoke(home.path, "open_folder", R"({"path":""})");
    EXPECT_EQ(r.out, "err \"No path given.\"\n");
    // An error text that looks like JSON still arrives as one plain string.
    const std::string odd = (home.path / "{\"a\":[1]}" / "x").string();
    r = qtest::invoke(home.path, "open_folder", json::to_compact(json::Value(json::Object{{"path", odd}})));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "err " + json::to_compact(json::Value(
                                  "Folder not found: " + (home.path / "{\"a\":[1]}").string())) + "\n");
    r = qtest::invoke(home.path, "open_folder", "", {"--bytes"});
    EXPECT_EQ(r.out,
              "err \"invalid args `path` for command `open_folder`: command open_folder expected a value for key path "
              "but the IPC call used a bytes payload\"\n");
}

TEST(Platform, Helpers) {
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
    struct {
        const char* in;
        const char* out;
    } trims[] = {
        {"  a b  ", "a b"},
        {"\t\n\r\va\f", "a"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},            // no-break space, ideographic space
        {"\xE2\x80\xA8x\xC2\x85", "x"},            // line separator, next line
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},        // zero width space is no white space
        {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},        // U+180E is not White_Space
        {"   ", ""},
        {"", ""},
        {" \xFF ", "\xFF"},
    };
    for (const auto& t : trims) EXPECT_EQ(trim_ws(t.in), t.out) << t.in;

    struct {
        std::string in;
        std::string out;
    } lossy[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                       // truncated sequence: one replacement
        {"\xF0\x9F\x8E", "\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three parts
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& l : lossy) EXPECT_EQ(lossy_utf8(l.in), l.out);

    using namespace std::chrono;
    const auto base = system_clock::time_point(seconds(1700000000));
    EXPECT_EQ(rfc3339_utc(base), "2023-11-14T22:13:20+00:00");
    EXPECT_EQ(rfc3339_utc(base + milliseconds(120)), "2023-11-14T22:13:20.120+00:00");
    EXPECT_EQ(rfc3339_utc(base + microseconds(5)), "2023-11-14T22:13:20.000005+00:00");
    EXPECT_EQ(rfc3339_utc(base + nanoseconds(7)), "2023-11-14T22:13:20.000000007+00:00");

    qtest::TempDir d;
    EXPECT_FALSE(is_file(d.path));
    EXPECT_FALSE(is_file(d.path / "missing"));
    qtest::write_text(d.path / "f", "x");
    EXPECT_TRUE(is_file(d.path / "f"));
    EXPECT_EQ(read_file(d.path / "missing").error(), "No such file or directory (os error 2)");
    ASSERT_TRUE(write_file_replace(d.path / "f", "new").ok());
    EXPECT_EQ(*read_file(d.path / "f"), "new");
}

// The page holds the lossy text of names that are not valid UTF-8; a path
// text that names nothing finds the one real path that reads the same.
TEST(Platform, LossyPathTextFindsTheOneRealPath) {
    namespace fs = std::filesystem;
    qtest::TempDir d;
    const std::string root = fs::canonical(d.path).string();
    const std::string bad = "\xE9", bad2 = "\xE8", fffd = "\xEF\xBF\xBD";
    for (const std::string& dir : {"dir" + bad, "one" + bad, "one" + bad2, "two" + bad, "two" + bad2, std::string("ok")})
        fs::create_directories(root + "/" + dir);
    for (const std::string& file : {"dir" + bad + "/Caf" + bad + " Snare.wav", "one" + bad + "/a.wav",
                                    "one" + bad2 + "/b.wav", "two" + bad + "/c.wav", "two" + bad2 + "/c.wav",
                                    "ok/real " + fffd + ".wav", "ok/x" + bad + "y" + bad + ".wav"})
        qtest::write_text(root + "/" + file, "x");
    const std::pair<std::string, std::string> cases[] = {
        {"/dir" + fffd + "/Caf" + fffd + " Snare.wav", "/dir" + bad + "/Caf" + bad + " Snare.wav"},
        {"/dir" + fffd, "/dir" + bad},
        {"/dir" + fffd + "/", "/dir" + bad + "/"},                   // still asks for a folder
        {"//dir" + fffd + "//Caf" + fffd + " Snare.wav", "/dir" + bad + "/Caf" + bad + " Snare.wav"},
        {"/one" + fffd + "/b.wav", "/one" + bad2 + "/b.wav"},        // two folders read the same, one holds it
        {"/ok/x" + fffd + "y" + fffd + ".wav", "/ok/x" + bad + "y" + bad + ".wav"},
        {"/ok/real " + fffd + ".wav", "/ok/real " + fffd + ".wav"},  // a name that holds U+FFFD itself
        {"/two" + fffd + "/c.wav", "/two" + fffd + "/c.wav"},        // two paths read the same: as it is
        {"/one" + fffd + "/gone.wav", "/one" + fffd + "/gone.wav"},  // none: as it is
        {"/dir" + fffd + "/Caf" + fffd + " Snare.wav/x", "/dir" + fffd + "/Caf" + fffd + " Snare.wav/x"},
        {"/ok/missing.wav", "/ok/missing.wav"},
    };
    for (const auto& [text, real] : cases)
        EXPECT_EQ(path_from_lossy_text(root + text).native(), root + real) << text;

    // Relative to the working folder, as the system reads it.
    const fs::path cwd = fs::current_path();
    fs::current_path(root);
    EXPECT_EQ(path_from_lossy_text("dir" + fffd + "/Caf" + fffd + " Snare.wav").native(),
              "dir" + bad + "/Caf" + bad + " Snare.wav");
    fs::current_path(cwd);
}

// A search that runs out of checks has no answer: with two paths that read
// the same, whatever budget ends it (also one spent between the first full
// match and the check of the second) the text comes back as it is. One path
// alone is found once the budget suffices, and never is a wrong one given.
TEST(Platform, LossyPathSearchOutOfBudgetGivesNoAnswer) {
    namespace fs = std::filesystem;
    qtest::TempDir d;
    const std::string root = fs::canonical(d.path).string();
    const std::string fffd = "\xEF\xBF\xBD";
    for (const char* dir : {"twin\xE9", "twin\xE8", "solo\xE9"}) fs::create_directories(root + "/" + dir);
    for (const char* file : {"twin\xE9/x.wav", "twin\xE8/x.wav", "solo\xE9/x.wav"})
        qtest::write_text(root + "/" + file, "x");
    const std::string twins = root + "/twin" + fffd + "/x.wav";
    const std::string solo = root + "/solo" + fffd + "/x.wav";
    int found_from = 0;
    for (int budget = 0; budget <= 200; ++budget) {
        EXPECT_EQ(path_from_lossy_text(twins, budget).native(), twins) << "budget " << budget;
        const std::string got = path_from_lossy_text(solo, budget).native();
        if (got != solo) {
            EXPECT_EQ(got, root + "/solo\xE9/x.wav") << "budget " << budget;
            if (found_from == 0) found_from = budget;
        } else {
            EXPECT_EQ(found_from, 0) << "found with budget " << found_from << " but not with " << budget;
        }
    }
    EXPECT_GT(found_from, 0);
    EXPECT_EQ(path_from_lossy_text(solo).native(), root + "/solo\xE9/x.wav");
}

// Writing through a temporary file must behave like writing in place for
// links, modes and protected files, and leave no temporary file behind.
TEST(Platform, ReplacingAFileKeepsLinksAndModes) {
    namespace fs = std::filesystem;
    qtest::TempDir d;
    const auto count = [](const fs::path& dir) {
        int n = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
        return n;
    };
    fs::create_directories(d.path / "real");
    fs::create_directories(d.path / "links");
    qtest::write_text(d.path / "real" / "settings.json", "old");
    fs::create_symlink(d.path / "real" / "settings.json", d.path / "links" / "settings.json");
    ASSERT_TRUE(write_file_replace(d.path / "links" / "settings.json", "new").ok());
    EXPECT_TRUE(fs::is_symlink(d.path / "links" / "settings.json"));
    EXPECT_EQ(qtest::read_text(d.path / "real" / "settings.json"), "new");
    EXPECT_EQ(count(d.path / "real"), 1);
    EXPECT_EQ(count(d.path / "links"), 1);

    // A private file stays private.
    fs::permissions(d.path / "real" / "settings.json", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(write_file_replace(d.path / "real" / "settings.json", "newer").ok());
    EXPECT_EQ(fs::status(d.path / "real" / "settings.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(qtest::read_text(d.path / "real" / "settings.json"), "newer");

    // A new file gets the mode the umask allows.
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(write_file_replace(d.path / "fresh.json", "x").ok());
    ::umask(mask);
    EXPECT_EQ(fs::status(d.path / "fresh.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    // A dangling link is replaced by the file.
    fs::create_symlink(d.path / "nowhere" / "x.json", d.path / "dangling.json");
    ASSERT_TRUE(write_file_replace(d.path / "dangling.json", "y").ok());
    EXPECT_EQ(qtest::read_text(d.path / "dangling.json"), "y");

    // A read-only file is not replaced (root may write anything).
    if (::geteuid() != 0) {
        fs::permissions(d.path / "real" / "settings.json", fs::perms::owner_read);
        EXPECT_EQ(write_file_replace(d.path / "real" / "settings.json", "no").error(),
                  "Permission denied (os error 13)");
        EXPECT_EQ(qtest::read_text(d.path / "real" / "settings.json"), "newer");
    }
}

// Data files are read whole, so only a regular file of bounded size is read:
// a pipe would block, a device or a huge sparse file would exhaust memory.
TEST(Platform, ReadingRefusesWhatIsNoSmallRegularFile) {
    namespace fs = std::filesystem;
    qtest::TempDir d;
    ASSERT_EQ(::mkfifo((d.path / "pipe").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", d.path / "zero");
    fs::create_symlink(d.path / "pipe", d.path / "to-pipe");
    for (const char* name : {"pipe", "zero", "to-pipe"})
        EXPECT_EQ(read_file(d.path / name).error(), "Not a regular file") << name;
    EXPECT_EQ(read_file(d.path).error(), "Is a directory (os error 21)");

    // A 1 TiB sparse file costs nothing on disk.
    {
        std::ofstream(d.path / "huge") << "x";
        fs::resize_file(d.path / "huge", std::uintmax_t{1} << 40);
    }
    EXPECT_EQ(read_file(d.path / "huge").error(), "File too large (os error 27)");
    qtest::write_text(d.path / "four", "abcd");
    EXPECT_EQ(read_file(d.path / "four", 3).error(), "File too large (os error 27)");
    EXPECT_EQ(*read_file(d.path / "four", 4), "abcd");
}

// Replacing follows links whose folder exists, refuses pipes and devices,
// and clears temporary files that a killed write left for the same name.
TEST(Platform, ReplacingRefusesPipesAndClearsLeftovers) {
    namespace fs = std::filesystem;
    qtest::TempDir d;
    ASSERT_EQ(::mkfifo((d.path / "pipe.json").c_str(), 0600), 0);
    EXPECT_EQ(write_file_replace(d.path / "pipe.json", "x").error(), "Not a regular file");
    EXPECT_TRUE(fs::is_fifo(d.path / "pipe.json"));
    // (A link to a pipe, not to a system device: a regression must not be
    // able to replace anything outside the test folder.)
    fs::create_symlink(d.path / "pipe.json", d.path / "to-pipe.json");
    EXPECT_EQ(write_file_replace(d.path / "to-pipe.json", "x").error(), "Not a regular file");
    EXPECT_TRUE(fs::is_symlink(d.path / "to-pipe.json"));
    EXPECT_TRUE(fs::is_fifo(d.path / "pipe.json"));

    // A link to a file not made yet, in a folder that exists: the file is
    // made there and the link stays.
    fs::create_directories(d.path / "real");
    fs::create_symlink("real/new.json", d.path / "pending.json");
    ASSERT_TRUE(write_file_replace(d.path / "pending.json", "made").ok());
    EXPECT_TRUE(fs::is_symlink(d.path / "pending.json"));
    EXPECT_EQ(qtest::read_text(d.path / "real" / "new.json"), "made");

    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(2);
    const char* leftovers[] = {".s.json.tmp-AbC123", ".s.json.tmp-fresh1", ".s.json.tmp-live22",
                               ".s.json.tmp-notours", ".t.json.tmp-XyZ789"};
    for (const char* name : leftovers) qtest::write_text(d.path / name, "left");
    for (const char* name : {".s.json.tmp-AbC123", ".s.json.tmp-notours", ".t.json.tmp-XyZ789"})
        fs::last_write_time(d.path / name, old);
    // Still being written: its writer holds its lock.
    const int writer = ::open((d.path / ".s.json.tmp-live22").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(writer, F_OFD_SETLK, &lock), 0);
    ASSERT_TRUE(write_file_replace(d.path / "s.json", "new").ok());
    ::close(writer);
    EXPECT_FALSE(fs::exists(d.path / ".s.json.tmp-AbC123"));     // ours, left by a killed writer
    EXPECT_FALSE(fs::exists(d.path / ".s.json.tmp-fresh1"));     // the same, however new
    EXPECT_TRUE(fs::exists(d.path / ".s.json.tmp-live22"));      // being written
    EXPECT_TRUE(fs::exists(d.path / ".s.json.tmp-notours"));     // not our naming
    EXPECT_TRUE(fs::exists(d.path / ".t.json.tmp-XyZ789"));      // another file's
}

// A temporary file is marked as being written (a lock on it, which any other
// open of it sees) for as long as its writer keeps it; then, or once the
// writer is gone, it counts as left over however new it is.
TEST(Platform, TemporaryFileIsLiveWhileItsWriterKeepsIt) {
    namespace fs = std::filesystem;
    qtest::TempDir d;
    fs::path path;
    {
        auto temp = create_temp_beside(d.path / "x.wav", ".wav");
        ASSERT_TRUE(temp.ok()) << temp.error();
        path = temp->path;
        const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        ASSERT_EQ(::fcntl(other, F_OFD_GETLK, &probe), 0);
        EXPECT_EQ(probe.l_type, F_WRLCK);
        ::close(other);
        remove_stale_temp_files(d.path, "x.wav");
        EXPECT_TRUE(fs::exists(path));
        ::close(temp->fd);
    }
    remove_stale_temp_files(d.path, "x.wav");
    EXPECT_FALSE(fs::exists(path));
}

// A writer and a cleaner side by side: every temporary file the writer was
// given is still there when it looks, never removed under it.
TEST(Platform, CleanerNeverTakesAFileBeingWritten) {
    namespace fs = std::filesystem;
    qtest::TempDir d;
    std::atomic<bool> done{false};
    std::thread cleaner([&] {
        while (!done) remove_stale_temp_files(d.path, "x.json");
    });
    int lost = 0;
    for (int i = 0; i < 3000; ++i) {
        auto temp = create_temp_beside(d.path / "x.json");
        ASSERT_TRUE(temp.ok()) << temp.error();
        struct stat st {};
        if (::stat(temp->path.c_str(), &st) != 0) ++lost;
        ::unlink(temp->path.c_str());
        ::close(temp->fd);
    }
    done = true;
    cleaner.join();
    EXPECT_EQ(lost, 0);
}

}  // namespace
