// Path arguments that can name no file: a NUL byte (the system would read
// the path only up to it, which names another file) and a text beyond the
// system's limit (a path of millions of components). Every command that
// takes a path refuses both before any work, in its own error form.

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

#include "app/invoke.h"
#include "json/json.h"
#include "support/invoke.h"

namespace {

using namespace quillet;
using qtest::TempDir;
namespace fs = std::filesystem;

class PathArguments : public ::testing::Test {
protected:
    TempDir tmp;
    void SetUp() override { ::setenv("XDG_CONFIG_HOME", (tmp.path / "config").c_str(), 1); }

    // Calls a command in-process; `args` maps each key to a JSON value text.
    app::Reply call(const std::string& command, const std::string& args) {
        app::Payload p;
        auto parsed = json::parse_payload(args);
        EXPECT_TRUE(parsed.ok()) << args.substr(0, 200);
        p.value = std::move(*parsed);
        app::AppHandle h;
        auto r = app::invoke_handler(command, p, h);
        return r ? *r : app::Reply{false, "unknown"};
    }
    static std::string js(const std::string& s) { return json::to_compact(json::Value(s)); }
};

struct Case {
    std::string command;
    std::string args;  // with @ standing for the path
    std::string want;  // with @ standing for the path as text
};

std::string fill(std::string text, const std::string& with) {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + with.size()))
        text.replace(at, 1, with);
    return text;
}

const Case kCases[] = {
    {"open_folder", R"({"path":@})", "Could not open folder: {E}"},
    {"reveal_path_in_explorer", R"({"path":@})", "Could not open Explorer: {E}"},
    {"load_rename_config_from_path", R"({"path":@})", "Could not read config @: {E}"},
    {"save_rename_config_to_path", R"({"path":@,"config":{}})", "Could not write config: {E}"},
    {"preview_renames_folder", R"({"folder":@,"configPath":null})", "Not a folder: @"},
    {"apply_renames_folder", R"({"folder":@,"configPath":null})", "Not a folder: @"},
    {"preview_renames_folder", R"({"folder":"/","configPath":@})", "Could not read config @: {E}"},
    {"apply_renames_folder", R"({"folder":"/","configPath":@})", "Could not read config @: {E}"},
    {"prepare_audio_preview", R"({"path":@})", "File not found."},
    {"export_loudness_report", R"({"path":@,"rows":[],"format":"csv"})", "Could not write report: {E}"},
    {"analyze_loudness_folder", R"({"folder":@})", "Not a folder: @"},
    {"normalize_loudness_folder", R"({"folder":@})", "Not a folder: @"},
    {"list_folder_audio_flat", R"({"folder":@})", "Not a folder: @"},
};

std::string expected(const Case& k, const std::string& path, const std::string& system_text) {
    std::string want = fill(k.want, path);
    if (auto at = want.find("{E}"); at != std::string::npos) want.replace(at, 3, system_text);
    return want;
}

TEST_F(PathArguments, NulByteIsRefusedEverywhere) {
    // Each path would name an existing file or folder when cut at the NUL.
    qtest::write_text(tmp / "notes.txt", "mine");
    qtest::write_text(tmp / "kit" / "a.wav", "not really audio");
    const std::string file = (tmp / "notes.txt").string() + std::string(1, '\0') + ".csv";
    const std::string folder = (tmp / "kit").string() + std::string(1, '\0') + "x";
    for (const Case& k : kCases) {
        const bool wants_folder = k.args.find("\"folder\":@") != std::string::npos;
        const std::string& path = wants_folder ? folder : file;
        app::Reply r = call(k.command, fill(k.args, js(path)));
        EXPECT_FALSE(r.ok) << k.command;
        EXPECT_EQ(r.text, expected(k, path, "Invalid argument (os error 22)")) << k.command;
    }
    EXPECT_EQ(qtest::read_text(tmp / "notes.txt"), "mine");
    EXPECT_FALSE(fs::exists(tmp / "kit_loudness"));
    EXPECT_FALSE(fs::exists(tmp / "kit_renamed"));

    // The batch analysis reports such a path as a missing file.
    app::Reply batch = call("analyze_loudness_batch", R"({"paths":[)" + js(file) + "]}");
    ASSERT_TRUE(batch.ok);
    EXPECT_NE(batch.text.find(R"("note":"File not found.")"), std::string::npos) << batch.text;
}

TEST_F(PathArguments, PathBeyondTheSystemLimitIsRefusedEverywhere) {
    // A megabyte of "/a": half a million components.
    std::string path;
    path.reserve(1 << 20);
    while (path.size() < (1u << 20)) path += "/a";
    for (const Case& k : kCases) {
        app::Reply r = call(k.command, fill(k.args, js(path)));
        EXPECT_FALSE(r.ok) << k.command;
        EXPECT_TRUE(r.text == expected(k, path, "File name too long (os error 36)"))
            << k.command << ": " << r.text.substr(0, 200);
    }
    app::Reply batch = call("analyze_loudness_batch", R"({"paths":[)" + js(path) + "]}");
    ASSERT_TRUE(batch.ok);
    EXPECT_NE(batch.text.find(R"("note":"File not found.")"), std::string::npos);

    // The limit itself: one byte short of PATH_MAX is still judged by the
    // system ("File name too long" for a component over NAME_MAX here).
    std::string longest(PATH_MAX - 1, 'a');
    app::Reply near = call("prepare_audio_preview", R"({"path":)" + js(longest) + "}");
    EXPECT_EQ(near.text, "File not found.");
}

}  // namespace
