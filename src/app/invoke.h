#pragma once
// The command layer: a call's payload, the application handle through which
// commands reach the shell's services (events, dialogs), the argument
// decoders, and replies.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_sink.h"
#include "base/result.h"
#include "json/json.h"

namespace quillet::app {

// What the page sent: a JSON value (normally an object) or raw bytes.
struct Payload {
    bool is_bytes = false;
    json::Value value = json::Object{};
};

// Receives events as the command emits them; the shell hands each to the page
// at once, the driver prints it.
using EventSink = quillet::EventSink;

struct FileFilter {
    std::string name;                     // "JSON manifest"
    std::vector<std::string> extensions;  // without dot; the first is the default extension
};

struct DialogRequest {
    enum class Kind { ChooseFolder, OpenFile, SaveFile };
    Kind kind = Kind::ChooseFolder;
    std::string title;
    std::vector<FileFilter> filters;
};

// Shows a dialog and blocks until it closes; nullopt when nothing was chosen.
class DialogService {
public:
    virtual ~DialogService() = default;
    virtual std::optional<std::string> show(const DialogRequest& request) = 0;
};

// Given by the shell to the commands that take the application handle.
struct AppHandle {
    EventSink* events = nullptr;
    DialogService* dialogs = nullptr;
};

// The reply of one call: a JSON text on success, else the error text.
struct Reply {
    bool ok = true;
    std::string text;
};

// Looks the command up and, when known, decodes, runs and answers it.
// nullopt: unknown name, nothing was done (the caller answers
// "Command {} not found").
std::optional<Reply> invoke_handler(std::string_view command, const Payload& payload, AppHandle& app);

// "Command {} not found"
std::string command_not_found(std::string_view command);

// Event names: letters, digits and "-/:_". The payload goes as compact JSON.
Status emit_event_json(AppHandle& app, std::string_view name, const std::string& payload_json);
template <class T>
Status emit_event(AppHandle& app, std::string_view name, const T& payload) {
    return emit_event_json(app, name, json::to_compact(payload));
}

}  // namespace quillet::app
