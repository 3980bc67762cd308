#pragma once
// The walk of a library: every librarian file below the given folders, with
// its size and time, in listing order. Sub-folders are read in parallel from
// a shared stack, each through a descriptor of its own opened relative to its
// parent's (kept open until the parent's whole subtree is read), each file
// queried relative to its folder. Each folder keeps its names in one buffer
// and sorts its own children; joining the folders depth first gives the
// listing order (components compared byte by byte, a leading part first)
// without sorting whole paths.
//
// The folders read and the files listed are those of the recursive walk of
// the folder listings: folders named ".*" or "$recycle.bin" are not entered,
// links are not followed into, folders more than kMaxWalkDepth levels down
// are not read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillet::librarian {

// One file of the listing as the walk found it.
struct FoundFile {
    std::size_t path_at = 0;        // where its path starts in Listing::text
    std::uint32_t path_size = 0;    // the real bytes, as listed
    std::uint32_t name_size = 0;    // its last component, the tail of the path
    std::uint32_t root = 0;         // position of its folder in the folder list
    std::uint64_t size_bytes = 0;   // 0 when the query failed
    std::uint64_t modified_ms = 0;  // 0 when the query failed or before 1970
};

// All listed paths in one text, each followed by a NUL (so each can be
// handed to the system as it is), and the files in listing order.
struct Listing {
    std::string text;
    std::vector<FoundFile> files;

    std::string_view path(const FoundFile& f) const { return {text.data() + f.path_at, f.path_size}; }
    const char* c_path(const FoundFile& f) const { return text.data() + f.path_at; }
    std::string_view name(const FoundFile& f) const {
        return {text.data() + f.path_at + f.path_size - f.name_size, f.name_size};
    }
};

// Called with a sub-folder's path just before it is opened (tests use it to
// make a folder vanish at that moment).
using BeforeOpen = std::function<void(const std::string& folder)>;

// Per folder in the given order (folders that are no folder are skipped),
// that folder's librarian files in listing order. A sub-folder that no longer
// exists when it is opened, or has become a link or a file, is skipped, as a
// file that vanished is (a link is never followed into). Fails with
// "Could not read folder {}: {}" for a folder that cannot be opened (the
// first such folder in listing order). `workers` as for worker_count.
Result<Listing> walk_library(const std::vector<std::string>& folders, unsigned workers,
                             const BeforeOpen& before_open = {});

}  // namespace quillet::librarian
