#include "app/opener.h"

namespace quillet::app {

Status open_folder(const std::string&) { return fail("Could not open folder: not built yet"); }
Status reveal_path_in_explorer(const std::string&) { return fail("Could not open Explorer: not built yet"); }

}  // namespace quillet::app
