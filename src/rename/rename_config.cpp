#include "rename/rename_config.h"

namespace quillet::rename {

const std::string_view DEFAULT_RENAME_CONFIG_TEXT = "";

}  // namespace quillet::rename
