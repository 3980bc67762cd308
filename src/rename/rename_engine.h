#pragma once
// The rename engine: category keyword matching, the new-name rewrite of one
// file name, and planning and applying the renames of a folder tree (copies
// with new names in the sibling folder "{folder}_renamed"; sources are never
// touched).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "rename/rename_config.h"
#include "rename/rename_rules.h"

namespace quillet::rename {

namespace fs = std::filesystem;

// ------------------------------------------------------ keyword matching

// All keywords found, in text order, joined with one space (keywords as
// written in the list). Where occurrences overlap, the one that starts first
// wins, and of those starting together the longest, then the earlier keyword.
std::optional<std::string> find_category_keywords(const std::vector<KeywordMatcher>& keywords, std::string_view text);
// The first keyword of the list that occurs in the text.
std::optional<std::string> first_category_keyword(const std::vector<KeywordMatcher>& keywords, std::string_view text);
// "Hard Kick" -> "Kick": drops the first of two or more words when all later
// words are keywords and the first is no keep prefix.
std::vector<std::string> drop_leading_modifier(const RenameRules& rules, std::vector<std::string> words);
// Decides between a descriptor made of the name's words and the keywords found.
std::optional<std::string> choose_descriptor(const RenameRules& rules, const std::optional<std::string>& descriptor,
                                             const std::optional<std::string>& keywords);

// ------------------------------------------------------------- rewrite

// The rewrite fails only when the regular-expression engine gives up on a
// pattern (Regex's error text): a scale pattern built from a very long
// qualifier list can exhaust its match limit.

// Trimmed, then without a final audio extension.
Result<std::string> strip_audio_extension(const RenameRules& rules, std::string_view text);
// Drops leading two- or three-capital words, then one four-or-more-capital one.
Result<std::vector<std::string>> drop_vendor_prefix(const RenameRules& rules, std::vector<std::string> words);
Result<std::optional<std::string>> stem_from_words(const RenameRules& rules, std::string_view text,
                                                   std::size_t limit);
// The new stem for a file name (extension included), or none when the file
// keeps its name.
Result<std::optional<std::string>> suggest_new_stem(const RenameRules& rules, std::string_view name);

// < > : " / \ | ? * each become "_".
std::string sanitize_file_stem(std::string_view stem);

// ------------------------------------------------------------ planning

struct RenameRow {
    std::string from;
    std::string to;
    bool skipped = false;
};
const json::Record<RenameRow>& json_record(const RenameRow*);

struct RenameOutcome {
    std::vector<RenameRow> rows;
    std::uint64_t renamed_count = 0;
    std::uint64_t skipped_count = 0;
    std::uint64_t unchanged_count = 0;
    std::string destination_root;
};
const json::Record<RenameOutcome>& json_record(const RenameOutcome*);

// A plan with the exact paths behind its rows (the rows carry text, which
// cannot name a file whose name is not valid UTF-8).
struct RenamePlan {
    RenameOutcome outcome;
    fs::path destination_root;
    std::vector<fs::path> sources;       // per row
    std::vector<fs::path> destinations;  // per row
};

// The folder must be an existing folder as written ("Not a folder: {}");
// it is then made absolute and lexically normal, so "." or "x/.." plan into a
// real sibling folder; a root folder, which has no sibling, is refused.
Result<RenamePlan> plan_renames(const fs::path& folder, const RenameConfig& config);
// Plans, then copies every file (skipped ones under their own names) into the
// destination root, which must be missing or empty. The temporary files that
// a killed apply left under the plan's names (see copy_file_exclusive) are
// removed first, with each folder of the plan that held nothing else, and do
// not count; a temporary file still being written does. A copy never
// replaces an existing file. A stop request (stop_request.h) starts no further copy and
// fails with the stopped text; the copies made before it stay.
Result<RenameOutcome> apply_rename_plan(const fs::path& folder, const RenameConfig& config);

// Commands: the folder text is trimmed; the configuration is resolved from
// configPath (see resolve_rename_config).
Result<RenameOutcome> preview_renames_folder(const std::string& folder, const std::optional<std::string>& config_path,
                                             const std::filesystem::path& default_config);
Result<RenameOutcome> apply_renames_folder(const std::string& folder, const std::optional<std::string>& config_path,
                                           const std::filesystem::path& default_config);

}  // namespace quillet::rename
