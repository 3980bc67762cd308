#pragma once
// Argument decoders and reply builders used by the command table. Each
// decoder takes the command name, the key and the payload and gives the typed
// value or the full argument error text
// ("invalid args `{key}` for command `{command}`: {cause}").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/invoke.h"
#include "json/json.h"

namespace quillet::app {

// The value under the key, nullptr when missing, or the cause text for a
// bytes payload. Missing-key handling is the decoder's.
Result<const json::Value*> lookup_argument(std::string_view command, std::string_view key, const Payload& p);

std::string argument_error(std::string_view key, std::string_view command, std::string_view cause);

Result<std::string> decode_string_arg(std::string_view command, std::string_view key, const Payload& p);
Result<std::optional<std::string>> decode_optional_string_arg(std::string_view command, std::string_view key,
                                                              const Payload& p);
Result<std::optional<bool>> decode_optional_bool_arg(std::string_view command, std::string_view key,
                                                     const Payload& p);
Result<std::vector<std::string>> decode_string_list_arg(std::string_view command, std::string_view key,
                                                        const Payload& p);

// A required argument read by json::read for T: records give
// "invalid type: …, expected struct {Name}", lists "… expected a sequence".
template <class T>
Result<T> decode_arg(std::string_view command, std::string_view key, const Payload& p) {
    auto found = lookup_argument(command, key, p);
    if (!found) return fail(argument_error(key, command, found.error()));
    if (*found == nullptr)
        return fail(argument_error(key, command,
                                   "command " + std::string(command) + " missing required key " + std::string(key)));
    T out{};
    if (auto err = json::read(**found, json::Origin{}, out)) return fail(argument_error(key, command, *err));
    return out;
}

// Replies.
inline Reply reply_json(std::string json_text) { return Reply{true, std::move(json_text)}; }
inline Reply reply_error(std::string text) { return Reply{false, std::move(text)}; }
inline Reply reply_null() { return Reply{true, "null"}; }
inline Reply reply_status(const Status& s) { return s ? reply_null() : reply_error(s.error()); }
template <class T>
Reply reply_value(const T& v) {
    return reply_json(json::to_compact(v));
}
template <class T>
Reply reply_result(const Result<T>& r) {
    return r ? reply_value(*r) : reply_error(r.error());
}
template <class T>
Reply reply_optional(const std::optional<T>& v) {
    return v ? reply_value(*v) : reply_null();
}

}  // namespace quillet::app
