#pragma once
// Finds VST3 plug-ins without loading them: the usual system folders, and the
// scan of chosen folders and files that builds one Vst3Entry per plug-in
// (vendor and version from the bundle's moduleinfo.json, gaps filled from the
// version resource of its Windows module), sorts them by lower-cased name,
// drops repeated neighbours and stores the scan in the shelf cache.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shelf/shelf_records.h"

namespace quillet::shelf {

// The usual VST folders of a Linux machine, most preferred first: the VST3
// folders, then the VST2 ones. "~/" stands for the user's home folder.
inline constexpr std::string_view kDefaultVstFolders[] = {
    "~/.vst3", "/usr/local/lib/vst3", "/usr/lib/vst3", "~/.vst", "/usr/local/lib/vst", "/usr/lib/vst",
};

// Those of the usual folders that exist (file or folder, links followed), in
// table order, as full paths; the home folders are left out when the user
// has no home folder. Never fails.
std::vector<std::string> default_vst_paths();

// Walk limits: a folder walk lists folders down to this level below a scanned
// folder (level 0); the search for moduleinfo.json inside a bundle down to
// kModuleInfoSearchLevel below the bundle.
inline constexpr int kWalkLevelLimit = 12;
inline constexpr int kModuleInfoSearchLevel = 5;

// The plug-ins of the paths: a path whose extension is "vst3" (any ASCII
// case) is one plug-in, another folder is walked for plug-ins, anything else
// is skipped. Folders are listed in the file system's order and links are
// followed, but each real folder (device and inode) is walked at most once
// per scan and each plug-in listed once, under the route met first; folders
// of pseudo file systems (proc, sysfs, cgroup, debugfs, …) below the chosen
// paths are not entered. The result is sorted stably by the Unicode lower-case form of the
// name (compared as UTF-8 bytes), and an entry whose path equals that of the
// entry kept just before it is dropped. The scan is then saved in the shelf
// cache in `data_folder`; a failed save is not reported. A stop request
// (stop_request.h) ends the walk before the next plug-in or folder entry and
// fails with the stopped text; nothing is saved.
Result<std::vector<Vst3Entry>> scan_vst3_paths(const std::vector<std::string>& paths,
                                               const std::filesystem::path& data_folder);
// The same without the cache save; after a stop request, what was found so far.
std::vector<Vst3Entry> find_vst3_plugins(const std::vector<std::string>& paths);

// One plug-in file or bundle as the scan reads it.
Vst3Entry read_vst3_entry(const std::filesystem::path& path);

}  // namespace quillet::shelf
