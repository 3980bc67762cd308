// Command name matching, argument decoding errors and reply forms.

#include <gtest/gtest.h>

#include "app/args.h"
#include "app/invoke.h"
#include "app/platform.h"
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
    app::Payload bytes;
    bytes.is_bytes = true;
    EXPECT_EQ(app::decode_optional_bool_arg("cmd_name_x", "a", bytes).error(),
              "invalid args `a` for command `cmd_name_x`: command cmd_name_x expected a value for key a but the IPC "
              "call used a bytes payload");
}

TEST(CommandTable, CommandsWithoutArgumentsIgnoreThePayload) {
    for (bool bytes : {false, true}) {
        auto r = call("get_default_rename_config", R"({"x":1})", bytes);
        ASSERT_TRUE(r && r->ok);
        EXPECT_EQ(r->text, json::to_compact(json::Value(std::string(rename::DEFAULT_RENAME_CONFIG_TEXT))));
        auto d = call("pick_folder", "{}", bytes);
        ASSERT_TRUE(d && d->ok);
        EXPECT_EQ(d->text, "null") << "no dialog service answers cancel";
    }
}

TEST(CommandTable, EventNames) {
    RecordingSink sink;
    app::AppHandle h{&sink, nullptr};
    EXPECT_TRUE(app::emit_event_json(h, "loudness-progress", "{}").ok());
    EXPECT_TRUE(app::emit_event_json(h, "a/b:c_d-9", "{}").ok());
    EXPECT_FALSE(app::emit_event_json(h, "bad name", "{}").ok());
    EXPECT_FALSE(app::emit_event_json(h, "bad\"name", "{}").ok());
    EXPECT_EQ(sink.events.size(), 2u);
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

}  // namespace
