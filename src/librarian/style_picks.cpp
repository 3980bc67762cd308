/*
 * Ranks an index's audio entries against one style profile. recommend_style_among finds the
 * profile by case-folded id and lower-cases its keywords and preferred kinds once. For each entry
 * with a picked extension, it builds a lower-cased text from the name, path and relative path, and
 * score_entry scores that text; entries above zero become picks. The same texts are joined into
 * one library text, which is searched for each staple to report gaps. Picks are sorted by score,
 * then by name, and cut to kMaxStylePicks.
 */
#include "librarian/style_picks.h"

#include <algorithm>
#include <array>

#include "base/platform.h"
#include "base/unicode.h"

namespace quillet::librarian {

using json::field;

namespace {

// An extension matches only when its lower-cased form equals one of these exactly, so "FLAC"
// matches but ".flac", with its dot, does not.
constexpr std::array<std::string_view, 6> kPickedExtensions = {"wav", "aif", "aiff", "flac", "mp3", "ogg"};

// Only A–Z are folded, so "LoFi" equals "lofi", but non-ASCII letters must match byte for byte.
bool equals_ascii_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool is_picked_audio(const LibrarianEntry& e) {
    const std::string ext = unicode::to_lower(e.extension);
    return std::find(kPickedExtensions.begin(), kPickedExtensions.end(), ext) != kPickedExtensions.end();
}

std::string search_text(const LibrarianEntry& e) {
    std::string s = unicode::to_lower(e.name);
    s += ' ';
    s += unicode::to_lower(e.path);
    s += ' ';
    s += unicode::to_lower(e.relative);
    return s;
}

// The lower-cased words of a profile, worked out once per call.
struct PreparedProfile {
    std::vector<std::string> keywords;
    std::vector<std::string> prefer_kinds;
};

// Points are 3 per keyword found in the text, 5 when the profile id appears, 3 for a preferred
// kind and 3 for a tempo in range; for example, two keywords plus 90 BPM in [80, 100] give 9. The
// score counts every match, but reasons keeps only the first kMaxPickReasons earned.
std::int32_t score_entry(const StyleProfile& profile, const PreparedProfile& prepared, const LibrarianEntry& e,
                         std::string_view text, std::vector<std::string>& reasons) {
    std::int32_t score = 0;
    auto earn = [&](std::int32_t points, std::string reason) {
        score += points;
        if (reasons.size() < kMaxPickReasons) reasons.push_back(std::move(reason));
    };
    for (std::size_t k = 0; k < prepared.keywords.size(); ++k) {
        if (text.find(prepared.keywords[k]) != std::string_view::npos)
            earn(3, "matches \"" + profile.keywords[k] + "\"");
    }
    // The id is searched as written, not lower-cased, so an id containing capitals never matches
    // the lower-cased text.
    if (text.find(profile.id) != std::string_view::npos) earn(5, "path hints " + profile.label);
    if (!e.audio_kind.empty()) {
        const std::string kind = unicode::to_lower(e.audio_kind);
        if (std::find(prepared.prefer_kinds.begin(), prepared.prefer_kinds.end(), kind) != prepared.prefer_kinds.end())
            earn(3, "likely " + kind);
    }
    // The whole tempo is compared: a stored 65,616 is no 80 BPM.
    if (e.bpm_estimate && profile.bpm_range) {
        const std::uint32_t bpm = *e.bpm_estimate;
        // Both bounds are inclusive; a range stored high-first, such as [120, 90], matches no
        // tempo.
        if ((*profile.bpm_range)[0] <= bpm && bpm <= (*profile.bpm_range)[1])
            earn(3, "~" + std::to_string(bpm) + " BPM");
    }
    return score;
}

}  // namespace

const json::Record<StylePick>& json_record(const StylePick*) {
    static const json::Record<StylePick> rec{"StylePick",
                                             {
                                                 field("path", &StylePick::path),
                                                 field("name", &StylePick::name),
                                                 field("score", &StylePick::score),
                                                 field("reasons", &StylePick::reasons),
                                             }};
    return rec;
}

const json::Record<StyleRecommendation>& json_record(const StyleRecommendation*) {
    static const json::Record<StyleRecommendation> rec{"StyleRecommendation",
                                                       {
                                                           field("style_id", &StyleRecommendation::style_id),
                                                           field("style_label", &StyleRecommendation::style_label),
                                                           field("picks", &StyleRecommendation::picks),
                                                           field("gaps", &StyleRecommendation::gaps),
                                                       }};
    return rec;
}

Result<StyleRecommendation> recommend_style_among(const std::vector<StyleProfile>& profiles,
                                                  const std::vector<LibrarianEntry>& entries,
                                                  std::string_view style_id) {
    const std::string wanted = trim_ws(style_id);
    auto found = std::find_if(profiles.begin(), profiles.end(),
                              [&](const StyleProfile& p) { return equals_ascii_folded(p.id, wanted); });
    if (found == profiles.end()) return fail("Unknown style id: " + wanted);
    const StyleProfile& profile = *found;

    PreparedProfile prepared;
    for (const auto& k : profile.keywords) prepared.keywords.push_back(unicode::to_lower(k));
    for (const auto& k : profile.prefer_kinds) prepared.prefer_kinds.push_back(unicode::to_lower(k));

    StyleRecommendation out{profile.id, profile.label, {}, {}};
    std::string library_text;
    for (const auto& e : entries) {
        if (!is_picked_audio(e)) continue;
        const std::string text = search_text(e);
        // The space between entries keeps the end of one text and the start of the next from
        // forming a staple match together.
        if (!library_text.empty()) library_text += ' ';
        library_text += text;
        std::vector<std::string> reasons;
        const std::int32_t score = score_entry(profile, prepared, e, text, reasons);
        if (score > 0) out.picks.push_back(StylePick{e.path, e.name, score, std::move(reasons)});
    }
    // Equal scores are ordered by name, compared bytewise; stable_sort keeps index order for equal
    // names.
    std::stable_sort(out.picks.begin(), out.picks.end(), [](const StylePick& a, const StylePick& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.name < b.name;
    });
    // The cut comes after sorting, so the highest-scoring picks are kept, not the first found.
    if (out.picks.size() > kMaxStylePicks) out.picks.resize(kMaxStylePicks);

    // A staple counts as present if it appears anywhere in any picked-audio entry's text,
    // including entries that scored 0.
    for (const auto& staple : profile.staples) {
        if (library_text.find(unicode::to_lower(staple)) == std::string::npos)
            out.gaps.push_back("Few \"" + staple + "\" hits in your index for " + profile.label);
    }
    return out;
}

Result<StyleRecommendation> recommend_style(const LibrarianIndex& index, const std::string& style_id) {
    // The profiles file is read afresh on every call, and its errors are returned unchanged.
    auto profiles = list_style_profiles();
    if (!profiles) return profiles.failure();
    return recommend_style_among(*profiles, index.entries, style_id);
}

}  // namespace quillet::librarian
