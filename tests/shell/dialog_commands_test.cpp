// The five file-dialog commands: the request each hands to the dialog
// service, and the reply made of the service's answer.

#include <gtest/gtest.h>

#include <filesystem>

#include "app/invoke.h"
#include "json/json.h"
#include "shell/dialog_rules.h"
#include "support/invoke.h"

namespace {

using namespace quillet;
using Kind = app::DialogRequest::Kind;

// Records every request and returns whatever answer holds; nullopt is how a cancelled dialog
// answers.
class RecordingDialogs : public app::DialogService {
public:
    std::vector<app::DialogRequest> requests;
    std::optional<std::string> answer;
    std::optional<std::string> show(const app::DialogRequest& request) override {
        requests.push_back(request);
        return answer;
    }
};

struct Expected {
    const char* command;
    Kind kind;
    const char* title;
    std::vector<app::FileFilter> filters;
};

// A function-local static builds the table once and shares it between both tests.
const std::vector<Expected>& expected_requests() {
    static const std::vector<Expected> table = {
        {"pick_folder", Kind::ChooseFolder, "Choose a folder", {}},
        {"pick_config_file", Kind::OpenFile, "Choose rename_samples_config.json", {{"JSON config", {"json"}}}},
        {"pick_save_manifest", Kind::SaveFile, "Save library manifest", {{"JSON manifest", {"json"}}}},
        {"pick_import_manifest", Kind::OpenFile, "Import library manifest", {{"JSON manifest", {"json"}}}},
        {"pick_save_loudness_report", Kind::SaveFile, "Save loudness report", {{"CSV or JSON", {"csv", "json"}}}},
    };
    return table;
}

std::optional<app::Reply> call(const std::string& command, RecordingDialogs& dialogs, bool bytes = false) {
    // The handle's first member is nullptr, so a dialog command must reach only the dialog
    // service.
    app::AppHandle handle{nullptr, &dialogs};
    app::Payload payload;
    // A bytes payload carries no JSON value; otherwise an object the commands ignore is passed.
    // The reply must not depend on which one is sent.
    payload.is_bytes = bytes;
    if (!bytes) payload.value = *json::parse_payload(R"({"unused":1})");
    return app::invoke_handler(command, payload, handle);
}

TEST(DialogCommands, EachDescribesItsOneDialog) {
    for (const Expected& e : expected_requests()) {
        RecordingDialogs dialogs;
        auto reply = call(e.command, dialogs);
        ASSERT_TRUE(reply && reply->ok) << e.command;
        ASSERT_EQ(dialogs.requests.size(), 1u) << e.command;
        const app::DialogRequest& r = dialogs.requests[0];
        EXPECT_EQ(r.kind, e.kind) << e.command;
        EXPECT_EQ(r.title, e.title) << e.command;
        ASSERT_EQ(r.filters.size(), e.filters.size()) << e.command;
        for (std::size_t i = 0; i < e.filters.size(); ++i) {
            EXPECT_EQ(r.filters[i].name, e.filters[i].name) << e.command;
            EXPECT_EQ(r.filters[i].extensions, e.filters[i].extensions) << e.command;
        }
    }
}

TEST(DialogCommands, CancelAnswersNullAndAChoiceItsPath) {
    for (const Expected& e : expected_requests()) {
        // Both payload kinds are tried for every command, cancelled and chosen.
        for (bool bytes : {false, true}) {
            RecordingDialogs dialogs;
            auto cancelled = call(e.command, dialogs, bytes);
            ASSERT_TRUE(cancelled) << e.command;
            EXPECT_TRUE(cancelled->ok) << e.command;
            EXPECT_EQ(cancelled->text, "null") << e.command;

            // Spaces and quotes in the path check that the reply is a JSON string with the quotes
            // escaped.
            dialogs.answer = "/home/me/My \"Kit\"/report";
            auto chosen = call(e.command, dialogs, bytes);
            ASSERT_TRUE(chosen && chosen->ok) << e.command;
            EXPECT_EQ(chosen->text, R"("/home/me/My \"Kit\"/report")") << e.command;
        }
    }
}

// Each kind of dialog starts in the folder its own last choice left it in
// (a folder itself, a file's folder), while that is still a folder; else in
// the home folder, never on no folder at all.
TEST(DialogStarts, EachKindStartsWhereItsLastChoiceWas) {
    namespace fs = std::filesystem;
    using quillet::shell::DialogStarts;
    qtest::TempDir tmp;
    // b's name holds a non-ASCII byte, so names outside ASCII must be kept as chosen.
    const std::string home = (tmp / "home").string(), a = (tmp / "a").string(), b = (tmp / "b \xE9").string(),
                      gone = (tmp / "gone").string();
    for (const std::string& dir : {home, a, b, gone}) fs::create_directories(dir);
    struct Step {
        const char* what;
        Kind kind;
        std::string chosen;  // empty: `gone` is removed instead
        std::array<std::string, 3> starts;  // folder, open, save
    };
    // Each step changes one kind's memory, and the expected starts show the other two kinds
    // unchanged. Example: saving a/report.csv moves the save start to a while open stays in b.
    // Removing gone sends the folder dialog home. "/report.csv" leaves the save start at "/", and
    // a relative answer leaves it there.
    const std::vector<Step> steps = {
        {"a folder chosen", Kind::ChooseFolder, a, {a, home, home}},
        {"a file opened", Kind::OpenFile, b + "/kit.json", {a, b, home}},
        {"a file saved", Kind::SaveFile, a + "/report.csv", {a, b, a}},
        {"another folder chosen", Kind::ChooseFolder, gone, {gone, b, a}},
        {"that folder removed", Kind::ChooseFolder, "", {home, b, a}},
        {"a file saved at the top", Kind::SaveFile, "/report.csv", {home, b, "/"}},
        {"a relative answer is not kept", Kind::OpenFile, "kit.json", {home, b, "/"}},
    };
    DialogStarts starts;
    for (Kind kind : {Kind::ChooseFolder, Kind::OpenFile, Kind::SaveFile})
        EXPECT_EQ(starts.folder_for(kind, home), home) << "before any choice";
    for (const Step& step : steps) {
        // An empty chosen path means no remember call: the folder is deleted instead, so
        // folder_for must notice it is gone.
        if (step.chosen.empty()) fs::remove_all(gone);
        else starts.remember(step.kind, step.chosen);
        EXPECT_EQ(starts.folder_for(Kind::ChooseFolder, home), step.starts[0]) << step.what;
        EXPECT_EQ(starts.folder_for(Kind::OpenFile, home), step.starts[1]) << step.what;
        EXPECT_EQ(starts.folder_for(Kind::SaveFile, home), step.starts[2]) << step.what;
    }
}

}  // namespace
