// quillet-invoke: calls one native command through the same command table as
// the window, for tests, benchmarks and scripting.
//
//   quillet-invoke [--dialog PATH] [--bytes] COMMAND [JSON-ARGS]
//
// Prints one line per event ("event NAME PAYLOAD"), then "ok REPLY" (exit 0)
// or "err TEXT" with the error text as a JSON string (exit 1). Without
// --dialog every file dialog answers cancel.

#include <cstdio>
#include <cstring>
#include <string>

#include "app/invoke.h"
#include "json/json.h"

namespace {

using namespace quillet;

class PrintingSink : public app::EventSink {
public:
    Status deliver(std::string_view name, const std::string& payload_json) override {
        std::string line = "event ";
        line.append(name).append(" ").append(payload_json).append("\n");
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        return {};
    }
};

class FixedDialogs : public app::DialogService {
public:
    std::optional<std::string> answer;
    std::optional<std::string> show(const app::DialogRequest&) override { return answer; }
};

int usage() {
    std::fputs("usage: quillet-invoke [--dialog PATH] [--bytes] COMMAND [JSON-ARGS]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    FixedDialogs dialogs;
    bool bytes = false;
    int i = 1;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dialog") == 0 && i + 1 < argc) {
            dialogs.answer = argv[++i];
        } else if (std::strcmp(argv[i], "--bytes") == 0) {
            bytes = true;
        } else {
            break;
        }
    }
    if (i >= argc) return usage();
    const std::string command = argv[i++];

    app::Payload payload;
    if (bytes) {
        payload.is_bytes = true;
        payload.value = json::Value();
    } else if (i < argc) {
        auto parsed = json::parse_payload(argv[i]);
        if (!parsed) {
            std::fprintf(stderr, "quillet-invoke: arguments are not JSON: %s\n", parsed.error().c_str());
            return 2;
        }
        payload.value = std::move(*parsed);
    }

    PrintingSink sink;
    app::AppHandle handle{&sink, &dialogs};
    auto reply = app::invoke_handler(command, payload, handle);
    std::string line;
    int code;
    if (!reply) {
        line = "err " + json::to_compact(json::Value(app::command_not_found(command)));
        code = 1;
    } else if (reply->ok) {
        line = "ok " + reply->text;
        code = 0;
    } else {
        line = "err " + json::to_compact(json::Value(reply->text));
        code = 1;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return code;
}
