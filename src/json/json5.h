#pragma once
// The JSON5 mode of the JSON layer: a reader for hand-written files that
// accepts what the JSON5 format adds to JSON (comments, trailing commas,
// identifier keys, single-quoted strings and their escapes, line
// continuations, hex numbers, leading or trailing decimal points, a plus sign,
// Infinity and NaN, and the wider white-space set with the byte-order mark).
// It gives the same Value as the strict reader: objects keep their members in
// text order, repeated keys included. Nesting deeper than kJson5DepthLimit is
// an error, so a hostile file cannot exhaust the stack. Errors read
// "{message} at line L column C".

#include <string_view>

#include "base/result.h"
#include "json/json.h"

namespace quillet::json {

inline constexpr int kJson5DepthLimit = 128;

// One JSON5 value, surrounded only by white space and comments. The text
// must be valid UTF-8.
Result<Value> parse_json5(std::string_view text);

}  // namespace quillet::json
