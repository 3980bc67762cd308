/*
 * Turns events and large replies into single-quoted script text and queues them, with main-thread
 * tasks, in one mutex-guarded deque that the main thread empties through take. post_event checks
 * the event, then appends its entry to the back Script while that still fits under
 * max_script_bytes_, or starts a new one; post_reply cuts an oversized envelope into Piece scripts
 * with piece_length and piece_literal. Scripts and pieces count toward backlog_bytes_: posting
 * waits on it, and take lowers it and wakes the waiting poster, while tasks do not count. woken_
 * makes only the first post after take found the deque empty call wake_. CommandThread runs posted
 * jobs on its own thread, one at a time, in order.
 */
#include "shell/page_channel.h"

#include <algorithm>
#include <utility>

#include "json/json.h"

namespace quillet::shell {

namespace {

// append_entry writes the name unescaped, so only characters that need no escaping in a JSON
// string or in a single-quoted script string pass; an empty name fails.
bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Appends `["name",payload],` to `out`, escaped for a single-quoted script
// string: the JSON's backslashes and any quote get a backslash; JSON text
// holds no raw line break. Runs of plain bytes are copied whole.
void append_entry(std::string& out, std::string_view name, std::string_view payload_json) {
    out.append("[\"").append(name).append("\",");
    std::size_t start = 0;
    for (std::size_t i = 0; i < payload_json.size(); ++i) {
        const char c = payload_json[i];
        if (c != '\\' && c != '\'') continue;
        // start marks the first byte not yet copied; on a backslash or quote the run before it is
        // copied and a backslash added, and start stays on that byte so it goes out with the next
        // run, e.g. "it's" becomes "it\'s".
        out.append(payload_json.substr(start, i - start)).push_back('\\');
        start = i;
    }
    out.append(payload_json.substr(start)).append("],");
}

std::size_t entry_size(std::string_view name, std::string_view payload_json) {
    // 6 counts the fixed bytes [" and ", and ], around name and payload, plus one per escaped
    // byte, so this is exactly what append_entry writes; that keeps backlog_bytes_ in step with
    // the text sizes take subtracts.
    std::size_t n = name.size() + payload_json.size() + 6;
    for (char c : payload_json) n += (c == '\\' || c == '\'');
    return n;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the character at the start of `text`: its lead byte and the
// continuation bytes that follow, as many as the lead asks for.
std::size_t char_length(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    // A lead from 0xF0 asks for four bytes, from 0xE0 three, from 0xC0 two; ASCII and stray
    // continuation bytes stand alone. The count stops early at a non-continuation byte or the end,
    // so a cut-short sequence comes out shorter. text must not be empty.
    const std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    std::size_t n = 1;
    while (n < want && n < text.size() && is_continuation(static_cast<unsigned char>(text[n]))) ++n;
    return n;
}

// The code point of a character as char_length cuts it; U+FFFD for bytes
// that are no valid character (cut short, overlong, a surrogate, too large).
char32_t code_point(std::string_view ch) {
    const auto lead = static_cast<unsigned char>(ch[0]);
    // A single byte is a character only below 0x80; a lone lead or continuation byte becomes
    // U+FFFD.
    if (ch.size() == 1) return lead < 0x80 ? lead : 0xFFFD;
    // Leads from 0xF8 get a want of 0, which no cut length of at least 2 equals, so they become
    // U+FFFD.
    const std::size_t want = lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (ch.size() != want) return 0xFFFD;
    // The mask keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // Example: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = lead & (0x7Fu >> want);
    for (std::size_t k = 1; k < want; ++k) cp = (cp << 6) | (static_cast<unsigned char>(ch[k]) & 0x3Fu);
    // kLeast holds the smallest code point each length may encode; below it is overlong, e.g. C0
    // 80 decodes to 0, under 0x80, so U+FFFD.
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[want] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    return cp;
}

std::size_t literal_size(std::string_view ch) {
    if (ch.size() == 1 && static_cast<unsigned char>(ch[0]) < 0x80) {
        const auto c = static_cast<unsigned char>(ch[0]);
        if (c == '\\' || c == '\'' || c == '\n' || c == '\r') return 2;
        return c < 0x20 ? 4 : 1;
    }
    return code_point(ch) >= 0x10000 ? 12 : 6;
}

void append_u_escape(std::string& out, char32_t unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.append("\\u");
    // Four lower-case hex digits, high nibble first; callers pass only values up to 0xFFFF.
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 15]);
}

}  // namespace

std::size_t piece_length(std::string_view text, std::size_t max_bytes) {
    std::size_t length = 0, size = 0;
    while (length < text.size()) {
        const std::string_view ch = text.substr(length, char_length(text.substr(length)));
        size += literal_size(ch);
        // The break needs length > 0, so a first character whose literal alone exceeds max_bytes
        // still forms a piece and the caller always advances. Example: max_bytes 7 and a, b, é, c:
        // 1 + 1 + 6 = 8 > 7, so the length is 2.
        if (size > max_bytes && length > 0) break;
        length += ch.size();
    }
    return length;
}

std::string piece_literal(std::string_view piece) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // An eighth extra is a guess for escapes; the string grows past it when needed.
    out.reserve(piece.size() + piece.size() / 8);
    std::size_t plain = 0;  // start of the run of bytes copied as they are
    for (std::size_t i = 0; i < piece.size();) {
        const std::string_view ch = piece.substr(i, char_length(piece.substr(i)));
        // Characters whose literal is one byte stay in the run from plain and are copied together
        // once an escaped character or the end comes.
        if (literal_size(ch) != 1) {
            out.append(piece.substr(plain, i - plain));
            const auto c = static_cast<unsigned char>(ch[0]);
            if (ch.size() > 1 || c >= 0x80) {
                const char32_t cp = code_point(ch);
                if (cp < 0x10000) {
                    append_u_escape(out, cp);
                } else {
                    append_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
                    append_u_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
                }
            } else if (c == '\n') {
                out.append("\\n");
            } else if (c == '\r') {
                out.append("\\r");
            } else if (c == '\\' || c == '\'') {
                out.push_back('\\');
                out.push_back(static_cast<char>(c));
            } else {
                // The remaining controls below 0x20, as \xHH, the 4 bytes literal_size counts.
                out.append("\\x").push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
            }
            plain = i + ch.size();
        }
        i += ch.size();
    }
    out.append(piece.substr(plain));
    return out;
}

std::string reply_piece_script(std::string_view piece) {
    return "window.__QUILLET__.__replyPiece('" + piece_literal(piece) + "');";
}

std::string event_entry(std::string_view name, std::string_view payload_json) {
    std::string s;
    s.reserve(entry_size(name, payload_json));
    append_entry(s, name, payload_json);
    return s;
}

std::string batch_script(std::string_view entries) {
    // Each entry ends in a comma; dropping the last leaves a JSON array inside the brackets, and
    // no entries give '[]'.
    if (!entries.empty() && entries.back() == ',') entries.remove_suffix(1);
    std::string s;
    // 48 covers the fixed text around the entries.
    s.reserve(entries.size() + 48);
    s.append("window.__QUILLET__.__emitBatch('[").append(entries).append("]');");
    return s;
}

PageChannel::PageChannel(std::function<void()> wake, std::size_t max_script_bytes, std::size_t max_backlog_bytes)
    : wake_(std::move(wake)), max_script_bytes_(max_script_bytes), max_backlog_bytes_(max_backlog_bytes) {}

Status PageChannel::post_event(std::string_view name, const std::string& payload_json) {
    if (!valid_event_name(name)) return fail("invalid event name");
    // The payload becomes script text: only a JSON value may go there. Only
    // its validity matters here, so the reader keeps no places.
    if (!json::parse_payload(payload_json)) return fail("invalid event payload");
    const std::size_t size = entry_size(name, payload_json);

    // Most events join the script at the back of the outbox in place.
    std::unique_lock lock(mutex_);
    // The wait comes before the add, so this entry can take backlog_bytes_ past the limit; later
    // posts then wait until take lowers it.
    wait_for_backlog(lock);
    backlog_bytes_ += size;
    if (!items_.empty()) {
        // Only a Script at the back is joined, so an event never moves ahead of a task or piece
        // posted before it; the size check keeps a joined script within max_script_bytes_.
        if (auto* last = std::get_if<Script>(&items_.back()); last && last->text.size() + size <= max_script_bytes_) {
            append_entry(last->text, name, payload_json);
            ++last->events;
            // No wake here: woken_ stays true while items are queued, and this item is still
            // queued.
            return {};
        }
    }
    Script script;
    // A new script reserves at least its own entry, and up to 64 KiB (or max_script_bytes_ if
    // smaller) so later events can join without regrowing.
    script.text.reserve(std::max(size, std::min<std::size_t>(max_script_bytes_, 64 << 10)));
    append_entry(script.text, name, payload_json);
    script.events = 1;
    post_locked(lock, std::move(script));
    return {};
}

void PageChannel::post_task(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    // Tasks skip the backlog wait and do not count toward it.
    post_locked(lock, Task(std::move(task)));
}

std::string PageChannel::post_reply(std::string envelope) {
    // An envelope that fits posts nothing and is the answer itself.
    if (envelope.size() <= max_script_bytes_) return envelope;
    std::string_view rest(envelope);
    std::size_t pieces = 0;
    while (!rest.empty()) {
        // piece_length measures the escaped literal, so each script is that plus the fixed
        // wrapper, more when a single character exceeds the limit.
        const std::size_t n = piece_length(rest, max_script_bytes_);
        Piece piece{reply_piece_script(rest.substr(0, n))};
        rest.remove_prefix(n);
        // A lock per piece lets the main thread take pieces, lowering the backlog, while later
        // ones are cut. Example: a 1 MiB limit and 2.5 MiB of one-byte-literal characters make
        // three pieces and {"pieces":3}.
        std::unique_lock lock(mutex_);
        wait_for_backlog(lock);
        backlog_bytes_ += piece.script.size();
        post_locked(lock, std::move(piece));
        ++pieces;
    }
    return "{\"pieces\":" + std::to_string(pieces) + "}";
}

void PageChannel::wait_for_backlog(std::unique_lock<std::mutex>& lock) {
    // The mutex is released while waiting, so take can run; the predicate is checked again on each
    // wake.
    drained_.wait(lock, [&] { return backlog_bytes_ < max_backlog_bytes_; });
}

void PageChannel::post_locked(std::unique_lock<std::mutex>& lock, Item item) {
    items_.push_back(std::move(item));
    // Only the first post after take found the outbox empty calls wake_.
    if (woken_) return;
    woken_ = true;
    // wake_ runs with the mutex released.
    lock.unlock();
    wake_();
}

PageChannel::Item PageChannel::take() {
    std::lock_guard lock(mutex_);
    // woken_ is reset only here, on an empty outbox: a caller that stops before taking the empty
    // variant gets no further wake.
    if (items_.empty()) {
        woken_ = false;
        return {};
    }
    Item item = std::move(items_.front());
    items_.pop_front();
    // Scripts and pieces were counted when posted; subtracting their size and notifying lets a
    // waiting poster go on.
    if (auto* script = std::get_if<Script>(&item)) {
        backlog_bytes_ -= script->text.size();
        drained_.notify_all();
    } else if (auto* piece = std::get_if<Piece>(&item)) {
        backlog_bytes_ -= piece->script.size();
        drained_.notify_all();
    }
    return item;
}

// thread_ is declared after the mutex, condition and queue, so they exist before loop starts.
CommandThread::CommandThread() : thread_([this] { loop(); }) {}

CommandThread::~CommandThread() { stop(); }

void CommandThread::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
}

void CommandThread::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Jobs not yet started are dropped; a running one finishes before join returns.
        jobs_.clear();
    }
    ready_.notify_one();
    // joinable guards a second stop, as when the destructor follows an explicit stop.
    if (thread_.joinable()) thread_.join();
}

void CommandThread::loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // stopping_ wins over queued jobs.
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs outside the lock, so post and stop proceed during a job.
        job();
    }
}

}  // namespace quillet::shell
