#include "shelf/version_info.h"

namespace quillet::shelf {

Result<VersionStrings> read_version_info(const std::filesystem::path&) { return fail("no version resource"); }

}  // namespace quillet::shelf
