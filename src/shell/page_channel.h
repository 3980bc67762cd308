#pragma once
// How the command thread talks to the main thread: the command thread posts
// events and main-thread tasks (a reply, a dialog) into one ordered outbox;
// the main thread takes them out in that order. Events that follow each
// other are joined into one script for the web view, so a burst of progress
// costs the page one evaluation instead of one per event, and the page still
// sees every event in emission order and before anything posted after it.
// A large reply goes the same way, as pieces of script text behind the
// command's events, so that the main thread never hands the page tens of
// megabytes in one go (which would freeze the window while WebKit copies it).
// Also the command thread itself: one thread that runs one job at a time.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "base/result.h"

namespace quillet::shell {

class PageChannel {
public:
    // `wake` is called, on the posting thread, when the main thread has
    // something to take and has not been told yet; it must only schedule
    // the main thread's drain, never run it.
    explicit PageChannel(std::function<void()> wake, std::size_t max_script_bytes = 1 << 20,
                         std::size_t max_backlog_bytes = 16 << 20);

    // Command thread. An event with a name outside letters, digits and
    // "-/:_" fails with "invalid event name", a payload that is not JSON
    // with "invalid event payload"; nothing is posted then. Waits while the
    // events not yet taken by the main thread exceed the backlog limit, so
    // that a command that emits faster than the page runs its listeners
    // cannot fill the memory.
    Status post_event(std::string_view name, const std::string& payload_json);
    // Command thread: a task that the main thread runs once every event
    // posted before it has been taken.
    void post_task(std::function<void()> task);
    // Command thread: what the answer to the page's message carries for a
    // reply envelope (JSON text). An envelope of at most max_script_bytes
    // goes as it is. A larger one is posted as pieces (each a script of
    // about max_script_bytes that hands the page the next part of its text,
    // cut between characters) and the answer is {"pieces":N}: the page joins
    // its N pieces and reads them as the envelope. Waits on the backlog as
    // events do.
    std::string post_reply(std::string envelope);

    // Main thread: the next item, in posting order. A Script holds one or
    // more events as batch entries (at most about max_script_bytes unless one
    // event is larger; batch_script makes the script); an empty variant
    // means the outbox is empty, after which the next post wakes again.
    struct Script {
        std::string text;
        std::size_t events = 0;
    };
    using Task = std::function<void()>;
    // One piece of a large reply: the whole script, made by reply_piece_script.
    struct Piece {
        std::string script;
    };
    using Item = std::variant<std::monostate, Script, Task, Piece>;
    Item take();

private:
    void post_locked(std::unique_lock<std::mutex>& lock, Item item);
    void wait_for_backlog(std::unique_lock<std::mutex>& lock);

    std::function<void()> wake_;
    const std::size_t max_script_bytes_, max_backlog_bytes_;
    std::mutex mutex_;
    std::condition_variable drained_;
    std::deque<Item> items_;
    std::size_t backlog_bytes_ = 0;
    bool woken_ = false;
};

// One event as an entry of the batch text: `["name",payload],`, escaped for
// a single-quoted script string.
std::string event_entry(std::string_view name, std::string_view payload_json);
// The script that hands a batch of entries to the page's bridge, which parses
// it as one JSON array (much cheaper for the page than as many statements
// with object literals) and emits its events in order.
std::string batch_script(std::string_view entries);

// The length of the next piece of a large reply's `text`: the longest start
// of it whose script-string form (piece_literal) has at most `max_bytes`, and
// that does not end inside a UTF-8 character; at least one character. A byte
// that belongs to no valid character counts as one of its own.
std::size_t piece_length(std::string_view text, std::size_t max_bytes);
// `piece` as the body of a single-quoted script string, in ASCII:
// backslashes, quotes and control characters escaped, every other character
// as \uXXXX (U+FFFD for bytes that are no character). WebKit keeps ASCII
// script text as it is, while text with other characters is converted to
// UTF-16 on the window's main thread first, several times slower.
std::string piece_literal(std::string_view piece);
// The script that hands the page's bridge one piece of a large reply.
std::string reply_piece_script(std::string_view piece);

// One thread that runs the jobs given to it one at a time, in the order
// given. The destructor (or stop) lets the running job finish, drops the
// jobs not yet started and joins.
class CommandThread {
public:
    CommandThread();
    ~CommandThread();
    CommandThread(const CommandThread&) = delete;
    CommandThread& operator=(const CommandThread&) = delete;

    void post(std::function<void()> job);
    void stop();

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quillet::shell
