#include "shelf/moduleinfo.h"

namespace quillet::shelf {

std::optional<ModuleInfoDoc> moduleinfo_from_text(std::string_view) { return std::nullopt; }
std::optional<ModuleInfoDoc> read_moduleinfo(const std::filesystem::path&) { return std::nullopt; }

}  // namespace quillet::shelf
