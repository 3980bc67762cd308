#pragma once
// What the file dialogs make of a request, apart from the dialog itself: the
// filter patterns and the default extension of a saved file.

#include <string>
#include <string_view>

namespace quillet::shell {

// "*.[jJ][sS][oO][nN]": a pattern that matches the extension in any case.
std::string case_insensitive_pattern(std::string_view extension);

// The path with "." + extension appended when its file name has no
// extension ("report" -> "report.csv"); otherwise the path unchanged.
std::string with_default_extension(std::string_view path, std::string_view extension);

}  // namespace quillet::shell
