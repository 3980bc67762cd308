#pragma once
// Copying one file to a new path without ever replacing what is there.

#include <filesystem>

#include "base/result.h"

namespace quillet::rename {

// Copies the contents of `src` to a file `dst` that must not exist yet: the
// copy is written under a temporary name beside `dst` and renamed into place
// without replacing anything, so a clash is an error rather than a lost file
// and a cut-off copy never carries the final name; the temporary file is
// marked as being written until then (see create_temp_beside), so that what
// a killed copy left can be told from a copy under way. Keeps the permission bits
// and the modification time; a partly written copy is removed again. Only regular files are copied (a folder, pipe or device
// source fails). The error is the system's message.
Status copy_file_exclusive(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace quillet::rename
