// Folder listings. The recursive walk takes each entry's kind from the
// listing (d_type) and queries metadata only when the file system does not
// report a kind, so walking a large library costs one readdir stream per
// folder and nothing per file.

#include "audio/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/platform.h"

namespace quillet::audio {

namespace {

constexpr std::array<std::string_view, 8> kAudioExtensions = {"wav", "aif", "aiff", "flac",
                                                              "mp3", "ogg", "mid", "midi"};
constexpr std::array<std::string_view, 4> kLibrarianOnlyExtensions = {"nmsv", "fxp", "fst", "zip"};

bool equals_ascii_folded(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// The final component of a path's text; trailing separators do not count
// ("kick.wav/" names "kick.wav").
std::string_view file_name_of(std::string_view native) {
    while (native.size() > 1 && native.back() == '/') native.remove_suffix(1);
    auto slash = native.rfind('/');
    return slash == std::string_view::npos ? native : native.substr(slash + 1);
}

template <std::size_t N>
bool name_has_extension_in(std::string_view file_name, const std::array<std::string_view, N>& set) {
    auto ext = name_extension(file_name);
    if (!ext) return false;
    // Only ASCII extensions can match; anything else (including bytes that
    // are not valid text) matches nothing.
    for (std::string_view candidate : set)
        if (equals_ascii_folded(*ext, candidate)) return true;
    return false;
}

bool is_skipped_folder_name(std::string_view name) {
    if (!name.empty() && name.front() == '.') return true;
    return equals_ascii_folded(name, "$recycle.bin");
}

Failure read_folder_error(const fs::path& folder, int err) {
    return fail("Could not read folder " + path_text(folder) + ": " + os_error_text(err));
}

// Closes a DIR on every path out of a listing.
struct DirCloser {
    DIR* dir;
    ~DirCloser() {
        if (dir) ::closedir(dir);
    }
};

bool is_existing_folder(const fs::path& folder) {
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The system's usual joining: one "/" between the parts unless the folder
// text is empty or already ends in one.
void join_into(std::string& buf, std::string_view folder, std::string_view name) {
    buf.assign(folder);
    if (!buf.empty() && buf.back() != '/') buf.push_back('/');
    buf.append(name);
}

// The walk behind walk_files, the recursive listings and walk_librarian_files.
// `take` gets each entry that is no folder: the listing's descriptor, its name
// and its joined path (to keep or drop).
// Working on text lets the listings test a name before building a path.
template <class Take>
Status walk_tree(const std::string& folder, std::vector<fs::path>& out, std::size_t depth, const Take& take) {
    if (depth > kMaxWalkDepth) return {};
    DirCloser dir{::opendir(folder.c_str())};
    if (!dir.dir) return read_folder_error(fs::path(folder), errno);
    std::string joined;
    while (const dirent* entry = ::readdir(dir.dir)) {
        // A failed read ends the listing of this folder; what was read stays.
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;

        bool is_folder = false;
        if (entry->d_type == DT_DIR) {
            is_folder = true;
        } else if (entry->d_type == DT_UNKNOWN) {
            // Some file systems do not report kinds in the listing.
            struct stat st {};
            if (::fstatat(::dirfd(dir.dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            is_folder = S_ISDIR(st.st_mode);
        }

        if (!is_folder) {
            join_into(joined, folder, name);
            take(::dirfd(dir.dir), std::string_view(name), std::move(joined), out);
            continue;
        }
        if (is_skipped_folder_name(name)) continue;
        join_into(joined, folder, name);
        if (auto st = walk_tree(joined, out, depth + 1, take); !st) return st;
    }
    return {};
}

template <class NameTest>
Result<std::vector<fs::path>> list_recursive(const fs::path& folder, const NameTest& keep_name) {
    if (!is_existing_folder(folder)) return fail("Not a folder: " + path_text(folder));
    std::vector<fs::path> out;
    auto take = [&keep_name](int, std::string_view name, std::string&& path, std::vector<fs::path>& o) {
        if (keep_name(name)) o.emplace_back(std::move(path));
    };
    if (auto st = walk_tree(folder.native(), out, 0, take); !st) return st.failure();
    sort_paths(out);
    return out;
}

// Splits off the next non-empty component at or after `pos`.
std::string_view next_component(std::string_view s, std::size_t& pos) {
    while (pos < s.size() && s[pos] == '/') ++pos;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] != '/') ++pos;
    return s.substr(start, pos - start);
}

}  // namespace

std::optional<std::string_view> name_extension(std::string_view file_name) {
    if (file_name == "..") return std::nullopt;
    auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return file_name.substr(dot + 1);
}

std::string_view name_stem(std::string_view file_name) {
    if (!name_extension(file_name)) return file_name;
    return file_name.substr(0, file_name.rfind('.'));
}

bool is_audio_file(const fs::path& path) {
    return name_has_extension_in(file_name_of(path.native()), kAudioExtensions);
}

bool is_audio_name(std::string_view file_name) { return name_has_extension_in(file_name, kAudioExtensions); }

bool is_librarian_file(const fs::path& path) {
    return is_audio_file(path) || name_has_extension_in(file_name_of(path.native()), kLibrarianOnlyExtensions);
}

Status walk_files(const fs::path& folder, std::vector<fs::path>& out, std::size_t depth, PathFilter filter) {
    return walk_tree(folder.native(), out, depth, [filter](int, std::string_view, std::string&& path, std::vector<fs::path>& o) {
        fs::path p(std::move(path));
        if (filter(p)) o.push_back(std::move(p));
    });
}

Result<std::vector<fs::path>> list_audio_files_flat(const fs::path& folder) {
    if (!is_existing_folder(folder)) return fail("Not a folder: " + path_text(folder));
    DirCloser dir{::opendir(folder.c_str())};
    if (!dir.dir) return read_folder_error(folder, errno);
    std::vector<fs::path> out;
    while (const dirent* entry = ::readdir(dir.dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        if (entry->d_type == DT_DIR) continue;
        fs::path path = folder / name;
        if (!is_audio_file(path)) continue;
        // Links are followed: a link to a file counts, a broken link or a
        // link to a folder does not. A plain regular entry needs no query.
        if (entry->d_type != DT_REG) {
            struct stat st {};
            if (::fstatat(::dirfd(dir.dir), name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        }
        out.push_back(std::move(path));
    }
    sort_paths(out);
    return out;
}

// The two extension tests look at the file name only, so the listings test
// the entry's name and build a path just for the entries they keep.
Result<std::vector<fs::path>> list_audio_files_recursive(const fs::path& folder) {
    return list_recursive(folder, [](std::string_view name) { return name_has_extension_in(name, kAudioExtensions); });
}

Result<std::vector<fs::path>> list_librarian_files(const fs::path& folder) {
    return list_recursive(folder, [](std::string_view name) {
        return name_has_extension_in(name, kAudioExtensions) || name_has_extension_in(name, kLibrarianOnlyExtensions);
    });
}

Status walk_librarian_files(const fs::path& folder, const LibrarianFileVisitor& visit) {
    if (!is_existing_folder(folder)) return fail("Not a folder: " + path_text(folder));
    std::vector<fs::path> unused;
    auto take = [&visit](int folder_fd, std::string_view name, std::string&& path, std::vector<fs::path>&) {
        if (name_has_extension_in(name, kAudioExtensions) || name_has_extension_in(name, kLibrarianOnlyExtensions))
            visit(folder_fd, name, std::move(path));
    };
    return walk_tree(folder.native(), unused, 0, take);
}

bool path_less(const fs::path& a, const fs::path& b) {
    std::string_view sa = a.native(), sb = b.native();
    // A leading "/" is a component of its own (the root), which sorts
    // before any name (and after an empty path).
    bool ra = !sa.empty() && sa.front() == '/';
    bool rb = !sb.empty() && sb.front() == '/';
    if (ra != rb) return ra ? !sb.empty() : sa.empty();
    // Listed paths share long leading parts: skip the bytes both have in
    // common back to the start of the component where they first differ.
    // The components before it are byte for byte the same.
    const std::size_t common = static_cast<std::size_t>(
        std::mismatch(sa.begin(), sa.begin() + static_cast<std::ptrdiff_t>(std::min(sa.size(), sb.size())), sb.begin())
            .first -
        sa.begin());
    const std::size_t slash = sa.substr(0, common).rfind('/');
    std::size_t pa = slash == std::string_view::npos ? 0 : slash + 1;
    std::size_t pb = pa;
    while (true) {
        std::string_view ca = next_component(sa, pa);
        std::string_view cb = next_component(sb, pb);
        if (ca.empty() || cb.empty()) return ca.empty() && !cb.empty();
        // string_view compares chars as unsigned bytes (char_traits<char>).
        int c = ca.compare(cb);
        if (c != 0) return c < 0;
    }
}

void sort_paths(std::vector<fs::path>& paths) { std::stable_sort(paths.begin(), paths.end(), path_less); }

Result<fs::path> folder_from_text(std::string_view text) {
    if (path_text_error(text) != 0) return fail("Not a folder: " + lossy_utf8(text));
    return path_from_text(text);
}

Result<std::vector<std::string>> list_folder_audio_flat(const std::string& folder) {
    auto dir = folder_from_text(folder);
    if (!dir) return dir.failure();
    auto listed = list_audio_files_flat(*dir);
    if (!listed) return listed.failure();
    std::vector<std::string> out;
    out.reserve(listed->size());
    for (const auto& p : *listed) out.push_back(path_text(p));
    return out;
}

}  // namespace quillet::audio
