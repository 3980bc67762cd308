#pragma once
// Opening a folder in the desktop's file manager and revealing a file in its
// folder. The program is started as an argument vector and watched for a few
// seconds: one that ends with a failure within them fails the command ("no
// application could open the folder"), one still running counts as started.
// The programs get standard input, output and error and no other descriptor
// of this process.

#include <string>

#include "base/result.h"

namespace quillet::app {

Status open_folder(const std::string& path);
Status reveal_path_in_explorer(const std::string& path);

}  // namespace quillet::app
