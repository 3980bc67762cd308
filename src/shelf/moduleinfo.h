#pragma once
// Reads a VST3 bundle's moduleinfo.json into the little that the scan uses:
// the top-level vendor and version, the factory's vendor, and each class's
// category, vendor and version. The text is read as strict JSON first and,
// when that fails, as JSON5 (comments, trailing commas, a byte-order mark,
// …). Any failure means the file gives no values; nothing is reported.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::shelf {

struct ClassInfoDoc {
    std::optional<std::string> category;  // "Category"
    std::optional<std::string> vendor;    // "Vendor"
    std::optional<std::string> version;   // "Version"
    bool operator==(const ClassInfoDoc&) const = default;
};

struct FactoryInfoDoc {
    std::optional<std::string> vendor;  // "Vendor"
    bool operator==(const FactoryInfoDoc&) const = default;
};

struct ModuleInfoDoc {
    std::optional<std::string> version;           // "Version"
    std::optional<std::string> vendor;            // "Vendor"
    std::optional<FactoryInfoDoc> factory_info;   // "Factory Info"; null is none
    std::vector<ClassInfoDoc> classes;            // "Classes", in document order
    bool operator==(const ModuleInfoDoc&) const = default;
};

// Files larger than this give no values: a module description is a few
// kilobytes, and the cap keeps a hostile file from costing much memory.
inline constexpr std::size_t kModuleInfoMaxBytes = 8u << 20;

// The document of the file, or none when it is missing, unreadable, larger
// than the cap, not UTF-8, or rejected by both readings.
std::optional<ModuleInfoDoc> read_moduleinfo(const std::filesystem::path& file);
// The same for text already in memory.
std::optional<ModuleInfoDoc> moduleinfo_from_text(std::string_view text);

}  // namespace quillet::shelf
