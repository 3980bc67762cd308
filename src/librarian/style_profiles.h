#pragma once
// Style profiles: the styles that picks rank samples against, read from
// style-profiles.json in the assets folder fixed at build time. The file is
// read afresh on every call, so an edited file counts at the next call.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/json.h"

namespace quillet::librarian {

struct StyleProfile {
    std::string id;     // matched against a style id without regard to ASCII case
    std::string label;  // shown, and quoted in reasons and gaps
    std::vector<std::string> keywords;
    std::vector<std::string> staples;
    std::optional<std::array<std::uint16_t, 2>> bpm_range;  // low, high
    std::vector<std::string> prefer_kinds;

    bool operator==(const StyleProfile&) const = default;
};
// id, label, keywords, staples required; bpm_range null, prefer_kinds empty
// when absent (also at the end of the array form).
const json::Record<StyleProfile>& json_record(const StyleProfile*);

// The file "style-profiles.json": in the installed data folder beside the
// program when there is one (PREFIX/share/quillet for PREFIX/bin), else in
// the assets folder set at build time.
std::filesystem::path style_profiles_path();

// The profiles of a file, in file order. Errors:
// "Could not read style profiles: {}" (the system's message, or the note on
// invalid UTF-8), "Invalid style profiles JSON: {}" (the reader's message
// with line and column).
Result<std::vector<StyleProfile>> read_style_profiles(const std::filesystem::path& file);

// The profiles of style_profiles_path(); command list_style_profiles_cmd.
Result<std::vector<StyleProfile>> list_style_profiles();

}  // namespace quillet::librarian
