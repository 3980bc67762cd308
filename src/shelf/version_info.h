#pragma once
// Reads the string values of a Windows file's version resource straight from
// the PE image (32-bit and 64-bit), without loading it: the resource section
// is located through the headers, the version block is found under the
// resource type 16, and its values are looked up the way the system's version
// interface does. Every offset and length in the file is checked against what
// holds it, so a damaged or hostile file gives empty values or an error,
// never a read out of bounds or an endless walk.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillet::shelf {

// The twelve standard values, in this order; each is empty when absent. All
// come from one language and code-page block.
inline constexpr std::array<std::string_view, 12> kVersionValueNames = {
    "Comments",       "CompanyName",     "FileDescription",  "FileVersion",
    "InternalName",   "LegalCopyright",  "LegalTrademarks",  "OriginalFilename",
    "ProductName",    "ProductVersion",  "PrivateBuild",     "SpecialBuild",
};

struct VersionStrings {
    std::array<std::string, 12> values;  // UTF-8, in kVersionValueNames order

    const std::string& comments() const { return values[0]; }
    const std::string& company_name() const { return values[1]; }
    const std::string& file_description() const { return values[2]; }
    const std::string& file_version() const { return values[3]; }
    const std::string& internal_name() const { return values[4]; }
    const std::string& legal_copyright() const { return values[5]; }
    const std::string& legal_trademarks() const { return values[6]; }
    const std::string& original_filename() const { return values[7]; }
    const std::string& product_name() const { return values[8]; }
    const std::string& product_version() const { return values[9]; }
    const std::string& private_build() const { return values[10]; }
    const std::string& special_build() const { return values[11]; }
    bool operator==(const VersionStrings&) const = default;
};

// The values of the file's version resource. Errors: the system's message
// when the file cannot be read, "no version resource" when the file is no PE
// image or has no usable version block. A block without a "FileVersion"
// under any of the keys tried gives twelve empty values, not an error.
Result<VersionStrings> read_version_info(const std::filesystem::path& file);
// The same for an image already in memory.
Result<VersionStrings> read_version_info_bytes(std::span<const std::uint8_t> image);

// The version-information block (the resource's bytes) of an image, or an
// error; for tests and the fuzz target.
Result<std::string> version_block_bytes(std::span<const std::uint8_t> image);
// The twelve values of a version block: the translation table's first key,
// then 040904b0, 040904e4 and 04090000; the first key whose "FileVersion" is
// not empty gives all twelve, and with none all are empty.
VersionStrings version_strings_from_block(std::string_view block);
// Looks a value up in a version block as the system's query does: the
// sub-block path ("\\StringFileInfo\\040904b0\\CompanyName"), names matched
// without regard to ASCII case. Gives the value's bytes (clamped to its
// block) or none.
std::optional<std::string_view> query_version_value(std::string_view block, std::string_view sub_block);

}  // namespace quillet::shelf
