/*
 * Turns the named arguments of a command payload into typed values, or into one error text per
 * failure. Every decoder starts with lookup_argument, which refuses a bytes payload before any key
 * is searched and otherwise hands back the value under the key or nullptr. Each failure is then
 * wrapped by argument_error, so its cause always follows the key and the command. The required
 * decoders treat nullptr as a missing key. The optional ones treat a missing key and a JSON null
 * alike as an empty optional. emit_event_json only forwards to the shared event function with the
 * handle's events.
 */
#include "app/args.h"

namespace quillet::app {

// Takes the key before the command, while every decoder takes the command first, so call sites
// swap them: key "path", command "open_folder", cause "x" gives "invalid args `path` for command
// `open_folder`: x".
std::string argument_error(std::string_view key, std::string_view command, std::string_view cause) {
    std::string out = "invalid args `";
    out.append(key).append("` for command `").append(command).append("`: ").append(cause);
    return out;
}

// A missing key is not an error here: it comes back as success holding nullptr, so each decoder
// decides whether absence is allowed.
Result<const json::Value*> lookup_argument(std::string_view command, std::string_view key, const Payload& p) {
    if (p.is_bytes) {
        return fail("command " + std::string(command) + " expected a value for key " + std::string(key) +
                    " but the IPC call used a bytes payload");
    }
    return p.value.find(key);
}

namespace {

// Gives the same text that decode_arg builds inline, so a missing required key reads the same
// whichever decoder reports it.
std::string missing_key(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

}  // namespace

Result<std::string> decode_string_arg(std::string_view command, std::string_view key, const Payload& p) {
    auto found = lookup_argument(command, key, p);
    if (!found) return fail(argument_error(key, command, found.error()));
    // The bytes-payload cause and the missing-key cause are both wrapped, so the message keeps the
    // "invalid args" prefix.
    if (*found == nullptr) return fail(argument_error(key, command, missing_key(command, key)));
    const json::Value& v = **found;
    // A JSON null under a required key fails here as a wrong type, not as a missing key.
    if (!v.is_string()) return fail(argument_error(key, command, json::invalid_type(v, {}, "a string")));
    return v.as_string();
}

Result<std::optional<std::string>> decode_optional_string_arg(std::string_view command, std::string_view key,
                                                              const Payload& p) {
    auto found = lookup_argument(command, key, p);
    if (!found) return fail(argument_error(key, command, found.error()));
    // Missing and null both mean "not given", but a present non-string such as 3 still fails
    // below.
    if (*found == nullptr || (*found)->is_null()) return std::optional<std::string>{};
    const json::Value& v = **found;
    if (!v.is_string()) return fail(argument_error(key, command, json::invalid_type(v, {}, "a string")));
    return std::optional<std::string>{v.as_string()};
}

Result<std::optional<bool>> decode_optional_bool_arg(std::string_view command, std::string_view key,
                                                     const Payload& p) {
    auto found = lookup_argument(command, key, p);
    if (!found) return fail(argument_error(key, command, found.error()));
    // Only true and false pass the check below; a string "true" or a number 1 is a type error.
    if (*found == nullptr || (*found)->is_null()) return std::optional<bool>{};
    const json::Value& v = **found;
    if (!v.is_bool()) return fail(argument_error(key, command, json::invalid_type(v, {}, "a boolean")));
    return std::optional<bool>{v.as_bool()};
}

Result<std::vector<std::string>> decode_string_list_arg(std::string_view command, std::string_view key,
                                                        const Payload& p) {
    // Goes through json::read for a list of strings, so a bare string or a list holding a number
    // fails with json::read's cause.
    return decode_arg<std::vector<std::string>>(command, key, p);
}

Status emit_event_json(AppHandle& app, std::string_view name, const std::string& payload_json) {
    // Passes only the handle's events on, so nothing else in AppHandle is touched.
    return quillet::emit_event_json(app.events, name, payload_json);
}

}  // namespace quillet::app
