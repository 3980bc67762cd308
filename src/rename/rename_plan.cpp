// Planning the new names of a folder tree and applying the plan by copying.

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/platform.h"
#include "base/stop_request.h"
#include "base/unicode.h"
#include "audio/discovery.h"
#include "rename/file_copy.h"
#include "rename/rename_engine.h"

namespace quillet::rename {

const json::Record<RenameRow>& json_record(const RenameRow*) {
    static const json::Record<RenameRow> rec{"RenameRow",
                                             {json::field("from", &RenameRow::from), json::field("to", &RenameRow::to),
                                              json::field("skipped", &RenameRow::skipped)}};
    return rec;
}

const json::Record<RenameOutcome>& json_record(const RenameOutcome*) {
    static const json::Record<RenameOutcome> rec{
        "RenameOutcome",
        {json::field("rows", &RenameOutcome::rows), json::field("renamed_count", &RenameOutcome::renamed_count),
         json::field("skipped_count", &RenameOutcome::skipped_count),
         json::field("unchanged_count", &RenameOutcome::unchanged_count),
         json::field("destination_root", &RenameOutcome::destination_root)}};
    return rec;
}

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        if (static_cast<unsigned char>(s[pos]) < 0x80) {
            ++pos;
        } else if (unicode::next_code_point(s, pos) == unicode::kInvalid) {
            return false;
        }
    }
    return true;
}

// The folder as an absolute, lexically normal path without a trailing
// separator. Planning from this form keeps the "_renamed" sibling outside the
// source tree whatever the caller wrote ("." or "Drums/.." would otherwise
// have no usable last name and plan into the current folder).
Result<fs::path> normal_source_folder(const fs::path& folder) {
    // Judged by the path as the caller wrote it ("missing/.." is no folder
    // even though its lexical form is), and reported in that form too. A NUL
    // byte would cut the path short for the system and name another folder.
    struct stat st {};
    const bool cut_short = folder.native().find('\0') != std::string::npos;
    if (cut_short || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail("Not a folder: " + path_text(folder));
    std::error_code ec;
    fs::path abs = fs::absolute(folder, ec);
    if (ec) return fail("Could not read folder " + path_text(folder) + ": " + os_error_text(ec));
    fs::path normal = abs.lexically_normal();
    if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
    if (normal == normal.root_path())
        return fail("A root folder has no sibling folder for the renamed copies: " + path_text(normal));
    return normal;
}

// One listed file on its way through the plan.
struct Planned {
    fs::path source;
    std::string rel_folder;  // native form, "" directly in the folder
    std::string file_name;   // native bytes
    std::optional<std::string> stem;
};

using NameSets = std::unordered_map<std::string, std::unordered_set<std::string>>;

bool has_entries(const fs::path& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return false;
    bool any = false;
    while (const dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") {
            any = true;
            break;
        }
    }
    ::closedir(d);
    return any;
}

// Whether `dir`, a folder of the plan below `root`, is reached from the root
// through real folders only (no link leads out of the destination).
bool real_folder_below(const fs::path& root, const fs::path& dir) {
    fs::path at = root;
    for (const fs::path& part : dir.lexically_relative(root)) {
        if (part == ".") break;
        at /= part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

// A killed apply leaves the temporary files of its copies (see
// copy_file_exclusive) in the destination, named after the planned names:
// those whose writer is gone are removed before the destination is judged,
// and so is each folder of the plan that held nothing else, so that a
// destination that holds only them counts as empty. The destination is new
// per plan, so the plan's own names say what is ours; nothing else is
// touched.
void remove_stale_copies(const RenamePlan& plan) {
    // Deepest folders first: a folder's path sorts after its parent's.
    std::map<std::string, std::set<std::string, std::less<>>, std::greater<>> names;
    for (const fs::path& dest : plan.destinations)
        names[dest.parent_path().native()].insert(temp_name_part(dest.filename().native()));
    std::set<std::string, std::greater<>> emptied;
    for (const auto& [dir, ours] : names) {
        if (!real_folder_below(plan.destination_root, dir)) continue;
        const auto is_ours = [&ours](std::string_view n) { return ours.find(n) != ours.end(); };
        if (remove_stale_temp_files(dir, is_ours) > 0) emptied.insert(dir);
    }
    const std::size_t root_size = plan.destination_root.native().size();
    // A parent comes later in this order, once its folder is gone.
    for (const std::string& dir : emptied)
        if (dir.size() > root_size && ::rmdir(dir.c_str()) == 0) emptied.insert(fs::path(dir).parent_path().native());
}

}  // namespace

Result<RenamePlan> plan_renames(const fs::path& folder_in, const RenameConfig& config) {
    auto rules = build_rename_rules(config);
    if (!rules) return rules.failure();

    auto folder_r = normal_source_folder(folder_in);
    if (!folder_r) return folder_r.failure();
    const fs::path folder = std::move(*folder_r);

    auto listed = audio::list_audio_files_recursive(folder);
    if (!listed) return listed.failure();

    RenamePlan plan;
    std::string last = folder.filename().native();
    std::string root_name = (last.empty() || !valid_utf8(last)) ? std::string("folder") : last;
    plan.destination_root = folder.has_parent_path() ? folder.parent_path() / (root_name + "_renamed")
                                                     : fs::path(root_name + "_renamed");

    // First pass: where each file sits and what the rewrite makes of its name.
    const std::string prefix = folder.native() + "/";
    std::vector<Planned> files;
    files.reserve(listed->size());
    for (fs::path& source : *listed) {
        const std::string& native = source.native();
        if (native.size() <= prefix.size() || native.compare(0, prefix.size(), prefix) != 0)
            return fail("Internal path error while planning renames.");
        Planned p;
        std::string_view rel = std::string_view(native).substr(prefix.size());
        std::size_t slash = rel.rfind('/');
        if (slash != std::string_view::npos) p.rel_folder = rel.substr(0, slash);
        p.file_name = rel.substr(slash == std::string_view::npos ? 0 : slash + 1);
        // A name that is not valid UTF-8 cannot be rewritten; the file keeps
        // its exact name.
        if (valid_utf8(p.file_name)) {
            auto suggested = suggest_new_stem(*rules, p.file_name);
            if (!suggested)
                return fail("Could not plan a new name for " + path_text(source) + ": " + suggested.error());
            if (auto& stem = *suggested) {
                std::string clean = trim_ws(sanitize_file_stem(*stem));
                // A name made of the extension alone would be a hidden file
                // that no longer says what it holds; keep the old name.
                if (!clean.empty()) p.stem = std::move(clean);
            }
        }
        p.source = std::move(source);
        files.push_back(std::move(p));
    }

    // Names that renamed files must not take: skipped files keep theirs, and
    // every sub-folder of the destination needs its own.
    NameSets reserved;
    std::unordered_set<std::string> folders_seen;
    for (const Planned& p : files) {
        if (!p.stem) reserved[p.rel_folder].insert(p.file_name);
        if (p.rel_folder.empty() || !folders_seen.insert(p.rel_folder).second) continue;
        for (fs::path sub(p.rel_folder); !sub.empty(); sub = sub.parent_path())
            reserved[sub.parent_path().native()].insert(sub.filename().native());
    }

    NameSets registry;
    std::unordered_map<std::string, std::uint64_t> next_number;
    auto numbered = [](const std::string& stem, std::uint64_t n) { return stem + " (" + std::to_string(n) + ")"; };
    RenameOutcome& out = plan.outcome;
    out.rows.reserve(files.size());
    plan.sources.reserve(files.size());
    plan.destinations.reserve(files.size());
    for (Planned& p : files) {
        fs::path dest_folder = p.rel_folder.empty() ? plan.destination_root : plan.destination_root / p.rel_folder;
        std::string new_name;
        if (!p.stem) {
            new_name = p.file_name;
            ++out.skipped_count;
        } else {
            auto ext = audio::name_extension(p.file_name);
            std::string ext_text = ext ? "." + std::string(*ext) : std::string();
            auto& used = registry[p.rel_folder];
            const auto& blocked = reserved[p.rel_folder];
            auto taken = [&](const std::string& c) { return used.count(c) || blocked.count(c + ext_text); };
            std::string candidate = *p.stem;
            if (taken(candidate)) {
                // The smallest free number only grows as names are given, so
                // the search resumes where it last stopped for this stem
                // instead of counting from 1 again (a folder of a thousand
                // "Kick"s would otherwise cost half a million tries). The
                // extension is part of the key: a name kept by a skipped file
                // blocks a number for that extension only.
                std::uint64_t& n = next_number[p.rel_folder + '\0' + *p.stem + '\0' + ext_text];
                if (n == 0) n = 1;
                for (candidate = numbered(*p.stem, n); taken(candidate); candidate = numbered(*p.stem, n)) ++n;
            }
            used.insert(candidate);
            new_name = candidate + ext_text;
            if (new_name == p.file_name) ++out.unchanged_count;
            else ++out.renamed_count;
        }
        fs::path dest = dest_folder / new_name;
        out.rows.push_back(RenameRow{path_text(p.source), path_text(dest), !p.stem.has_value()});
        plan.sources.push_back(std::move(p.source));
        plan.destinations.push_back(std::move(dest));
    }
    out.destination_root = path_text(plan.destination_root);
    return plan;
}

Result<RenameOutcome> apply_rename_plan(const fs::path& folder, const RenameConfig& config) {
    auto plan = plan_renames(folder, config);
    if (!plan) return plan.failure();
    RenameOutcome& out = plan->outcome;
    remove_stale_copies(*plan);
    if (has_entries(plan->destination_root))
        return fail("Destination already exists and is not empty: " + out.destination_root);

    fs::path made;
    for (std::size_t i = 0; i < out.rows.size(); ++i) {
        // The copies made so far stay; each is whole (see copy_file_exclusive).
        if (stop_requested()) return fail(stopped_text());
        fs::path parent = plan->destinations[i].parent_path();
        if (parent != made) {
            if (auto s = create_folders(parent); !s)
                return fail("Could not create folder " + path_text(parent) + ": " + s.error());
            made = parent;
        }
        if (auto s = copy_file_exclusive(plan->sources[i], plan->destinations[i]); !s)
            return fail("Could not copy " + out.rows[i].from + " \u2192 " + out.rows[i].to + ": " + s.error());
    }
    return std::move(out);
}

Result<RenameOutcome> preview_renames_folder(const std::string& folder, const std::optional<std::string>& config_path,
                                             const fs::path& default_config) {
    auto config = resolve_rename_config(config_path, default_config);
    if (!config) return config.failure();
    auto dir = audio::folder_from_text(trim_ws(folder));
    if (!dir) return dir.failure();
    auto plan = plan_renames(*dir, *config);
    if (!plan) return plan.failure();
    return std::move(plan->outcome);
}

Result<RenameOutcome> apply_renames_folder(const std::string& folder, const std::optional<std::string>& config_path,
                                           const fs::path& default_config) {
    auto config = resolve_rename_config(config_path, default_config);
    if (!config) return config.failure();
    auto dir = audio::folder_from_text(trim_ws(folder));
    if (!dir) return dir.failure();
    return apply_rename_plan(*dir, *config);
}

}  // namespace quillet::rename
