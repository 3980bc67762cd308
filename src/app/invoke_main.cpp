// quillet-invoke: calls one native command through the same command table as
// the window, for tests, benchmarks and scripting.
//
//   quillet-invoke [--dialog PATH] [--bytes] COMMAND [JSON-ARGS]
//
// Prints one line per event ("event NAME PAYLOAD"), then "ok REPLY" (exit 0)
// or "err TEXT" with the error text as a JSON string (exit 1). Without
// --dialog every file dialog answers cancel.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/invoke.h"
#include "json/json.h"

namespace {

using namespace quillet;

// Events go into stdout's buffer and out in batches: a flush per event
// costs a system call per file on a large library. A reader still sees them
// within a fraction of a second of their sending.
class PrintingSink : public app::EventSink {
public:
    Status deliver(std::string_view name, const std::string& payload_json) override {
        std::fwrite("event ", 1, 6, stdout);
        std::fwrite(name.data(), 1, name.size(), stdout);
        std::fputc(' ', stdout);
        std::fwrite(payload_json.data(), 1, payload_json.size(), stdout);
        std::fputc('\n', stdout);
        const auto now = std::chrono::steady_clock::now();
        if (now - last_flush_ >= kFlushEvery) {
            std::fflush(stdout);
            last_flush_ = now;
        }
        return {};
    }

private:
    static constexpr std::chrono::milliseconds kFlushEvery{50};
    std::chrono::steady_clock::time_point last_flush_ = std::chrono::steady_clock::now();
};

// Writes the reply line without joining it into a second string first: a
// large library's reply is tens of megabytes.
void write_line(std::string_view head, std::string_view text) {
    std::fwrite(head.data(), 1, head.size(), stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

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
    static char out_buffer[1 << 16];
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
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
    int code;
    if (!reply) {
        write_line("err ", json::to_compact(json::Value(app::command_not_found(command))));
        code = 1;
    } else if (reply->ok) {
        write_line("ok ", reply->text);
        code = 0;
    } else {
        write_line("err ", json::to_compact(json::Value(reply->text)));
        code = 1;
    }
    std::fflush(stdout);
    return code;
}
