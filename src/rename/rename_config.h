#pragma once
// The rename configuration: the built-in default text, the record, its readers
// and writer, and the configuration commands.

#include <string_view>

namespace quillet::rename {

// The built-in default configuration, byte for byte (CR LF line ends).
extern const std::string_view DEFAULT_RENAME_CONFIG_TEXT;

}  // namespace quillet::rename
