#pragma once
// Style picks: the audio samples of an index ranked against one style
// profile (keywords, the style's id, preferred kinds, tempo range), best
// first with short reasons, and the style's staples that the library lacks.
// Everything scored comes from the index; only the profiles file is read.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "librarian/librarian_records.h"
#include "librarian/style_profiles.h"

namespace quillet::librarian {

inline constexpr std::size_t kMaxStylePicks = 50;
inline constexpr std::size_t kMaxPickReasons = 4;

struct StylePick {
    std::string path;
    std::string name;
    std::int32_t score = 0;            // at least 1
    std::vector<std::string> reasons;  // at most four, in the order earned

    bool operator==(const StylePick&) const = default;
};
const json::Record<StylePick>& json_record(const StylePick*);

struct StyleRecommendation {
    std::string style_id;  // as written in the profiles file
    std::string style_label;
    std::vector<StylePick> picks;   // at most 50, best first
    std::vector<std::string> gaps;  // one per staple found nowhere

    bool operator==(const StyleRecommendation&) const = default;
};
const json::Record<StyleRecommendation>& json_record(const StyleRecommendation*);

// The ranking against the given profiles: the style is the first profile
// whose id equals the trimmed `style_id` with ASCII case folded; none gives
// "Unknown style id: {}".
Result<StyleRecommendation> recommend_style_among(const std::vector<StyleProfile>& profiles,
                                                  const std::vector<LibrarianEntry>& entries,
                                                  std::string_view style_id);

// Command recommend_style: loads the profiles (their errors pass unchanged),
// then ranks the index's entries.
Result<StyleRecommendation> recommend_style(const LibrarianIndex& index, const std::string& style_id);

}  // namespace quillet::librarian
