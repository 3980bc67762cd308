#pragma once
// What the file dialogs make of a request, apart from the dialog itself: the
// filter patterns, the default extension of a saved file and the folder a
// dialog starts in.

#include <array>
#include <string>
#include <string_view>

#include "app/invoke.h"

namespace quillet::shell {

// "*.[jJ][sS][oO][nN]": a pattern that matches the extension in any case.
std::string case_insensitive_pattern(std::string_view extension);

// The path with "." + extension appended when its file name has no
// extension ("report" -> "report.csv"); otherwise the path unchanged.
std::string with_default_extension(std::string_view path, std::string_view extension);

// Where the dialogs start, for one run of the program: in the folder chosen
// last by a dialog of the same kind (a chosen folder itself, the folder that
// holds a chosen file), else in the home folder. Left to itself, GTK's
// chooser opens on its "Recent" view, where a folder cannot be chosen and a
// typed path is not taken. Paths are the file system's bytes.
class DialogStarts {
public:
    using Kind = app::DialogRequest::Kind;
    // The folder a dialog of this kind starts in: the one remembered for it
    // while it is still a folder, else `home`.
    std::string folder_for(Kind kind, const std::string& home) const;
    // Notes the path a dialog of this kind answered with.
    void remember(Kind kind, const std::string& chosen);

private:
    std::array<std::string, 3> last_;
};

}  // namespace quillet::shell
