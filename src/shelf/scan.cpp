#include "shelf/scan.h"

#include <dirent.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/platform.h"
#include "base/stop_request.h"
#include "base/unicode.h"
#include "shelf/moduleinfo.h"
#include "shelf/version_info.h"

namespace quillet::shelf {

namespace {

namespace fs = std::filesystem;

// The final component of a path as the scan sees it: trailing slashes do not
// count, and "." / ".." name nothing.
std::string_view final_component(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    const std::size_t slash = p.rfind('/');
    std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name == "." || name == ".." || name == "/") return {};
    return name;
}

// The text after the last dot; none when there is no dot or the only dot is
// the first character.
std::optional<std::string_view> extension_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::optional<std::string_view> stem_of(std::string_view name) {
    if (name.empty()) return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// Fixed words compare with ASCII case folding only; bytes outside ASCII never
// match a fixed word.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool has_extension(std::string_view name, std::string_view ext) {
    const auto e = extension_of(name);
    return e && ascii_iequals(*e, ext);
}

bool valid_utf8(std::string_view s) { return lossy_utf8(s) == s; }

struct Kind {
    bool exists = false;
    bool folder = false;
    bool regular = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

// What a path is, links followed; a link that cannot be followed is nothing.
Kind kind_of(const fs::path& p) {
    Kind k;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return k;
    k.exists = true;
    k.folder = S_ISDIR(st.st_mode);
    k.regular = S_ISREG(st.st_mode);
    k.dev = st.st_dev;
    k.ino = st.st_ino;
    return k;
}

// A folder listing in the file system's order; entries come with the type
// the listing knows (DT_UNKNOWN and links are looked up when it matters).
class Listing {
public:
    explicit Listing(const fs::path& folder) : dir_(::opendir(folder.c_str())) {}
    ~Listing() {
        if (dir_) ::closedir(dir_);
    }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    bool ok() const { return dir_ != nullptr; }

    // The next entry other than "." and "..", or nullptr at the end. An entry
    // the system cannot read ends the listing, as readdir gives no way past it.
    const dirent* next() {
        for (;;) {
            const dirent* e = ::readdir(dir_);
            if (e == nullptr) return nullptr;
            const char* n = e->d_name;
            if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
            return e;
        }
    }

private:
    DIR* dir_;
};

bool entry_is_regular(const dirent* e, const fs::path& p) {
    if (e->d_type == DT_REG) return true;
    if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) return false;
    return kind_of(p).regular;
}

// ------------------------------------------------------------ module info

// Files of a folder come before anything in its sub-folders, which are
// searched depth-first in listing order. The folder is listed once and both
// passes run over that listing.
std::optional<fs::path> find_moduleinfo(const fs::path& folder, int level) {
    if (level > kModuleInfoSearchLevel) return std::nullopt;
    std::vector<std::pair<std::string, unsigned char>> entries;
    {
        Listing list(folder);
        if (!list.ok()) return std::nullopt;
        while (const dirent* e = list.next()) {
            if (std::string_view(e->d_name) == "moduleinfo.json") {
                fs::path p = folder / e->d_name;
                if (entry_is_regular(e, p)) return p;
                continue;
            }
            entries.emplace_back(e->d_name, e->d_type);
        }
    }
    for (const auto& [name, type] : entries) {
        if (type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN) continue;
        fs::path p = folder / name;
        if (type != DT_DIR && !kind_of(p).folder) continue;
        if (auto found = find_moduleinfo(p, level + 1)) return found;
    }
    return std::nullopt;
}

std::optional<fs::path> locate_moduleinfo(const fs::path& bundle) {
    for (const char* rel : {"Contents/Resources/moduleinfo.json", "Contents/moduleinfo.json", "moduleinfo.json"}) {
        fs::path p = bundle / rel;
        if (kind_of(p).regular) return p;
    }
    return find_moduleinfo(bundle, 0);
}

std::string trimmed(const std::optional<std::string>& s) { return s ? trim_ws(*s) : std::string(); }

// Vendor: top level, else the factory's, else the first audio-module class's.
// Version: top level, else that class's.
void apply_moduleinfo(const ModuleInfoDoc& doc, std::string& vendor, std::string& version) {
    version = trimmed(doc.version);
    vendor = trimmed(doc.vendor);
    if (vendor.empty() && doc.factory_info && doc.factory_info->vendor) vendor = trim_ws(*doc.factory_info->vendor);
    if (!vendor.empty() && !version.empty()) return;
    for (const ClassInfoDoc& c : doc.classes) {
        if (!c.category || !ascii_iequals(*c.category, "Audio Module Class")) continue;
        if (vendor.empty() && c.vendor) vendor = trim_ws(*c.vendor);
        if (version.empty() && c.version) version = trim_ws(*c.version);
        break;
    }
}

// ------------------------------------------------------- version resource

std::optional<fs::path> find_module_file(const fs::path& bundle, std::string_view bundle_stem) {
    const fs::path folder = bundle / "Contents" / "x86_64-win";
    if (!kind_of(folder).folder) return std::nullopt;
    const std::string key = unicode::to_lower(bundle_stem);
    Listing list(folder);
    if (!list.ok()) return std::nullopt;
    std::optional<fs::path> first;
    while (const dirent* e = list.next()) {
        const std::string_view name = e->d_name;
        if (!has_extension(name, "dll") && !has_extension(name, "vst3")) continue;
        fs::path p = folder / e->d_name;
        if (!entry_is_regular(e, p)) continue;
        const auto stem = stem_of(name);
        if (stem && valid_utf8(*stem) && unicode::to_lower(*stem) == key) return p;
        if (!first) first = std::move(p);
    }
    return first;
}

void apply_version_resource(const fs::path& bundle, std::string_view bundle_stem, std::string& vendor,
                            std::string& version) {
    const auto module = find_module_file(bundle, bundle_stem);
    if (!module) return;
    const auto info = read_version_info(*module);
    if (!info) return;
    std::string res_vendor = trim_ws(info->company_name());
    if (res_vendor.empty()) res_vendor = trim_ws(info->legal_copyright());
    std::string res_version = trim_ws(info->product_version());
    if (res_version.empty()) res_version = trim_ws(info->file_version());
    if (vendor.empty()) vendor = std::move(res_vendor);
    if (version.empty()) version = std::move(res_version);
}

// ------------------------------------------------------------------- walk

// File systems that show the kernel's state as folders: no plug-in lives
// there, and their links and sheer size (every process, every device) make a
// walk through them endless in practice.
bool is_pseudo_file_system(const fs::path& folder) {
    struct statfs sf;
    if (::statfs(folder.c_str(), &sf) != 0) return false;
    switch (static_cast<unsigned long>(sf.f_type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case PSTOREFS_MAGIC:
        case BPF_FS_MAGIC:
        case DEVPTS_SUPER_MAGIC:
        case SELINUX_MAGIC:
        case SMACK_MAGIC:
        case EFIVARFS_MAGIC:
        case BINFMTFS_MAGIC:
        case NSFS_MAGIC:
        case 0x62656570UL:  // configfs
        case 0x65735543UL:  // fusectl
        case 0x19800202UL:  // mqueue
            return true;
        default:
            return false;
    }
}

using FileId = std::pair<dev_t, ino_t>;

// One scan's memory: every real folder is walked once and every plug-in
// listed once, however many link routes lead to it, so links that fan out
// cost no more than the folders they name.
class Walk {
public:
    explicit Walk(std::vector<Vst3Entry>& out) : out_(out) {}

    // A plug-in met by the scan; one reached before under another route is
    // not listed again. A path that names nothing (a dangling link) has no
    // identity and is always listed.
    void plugin(const fs::path& p) {
        if (stop_requested()) return;
        const Kind k = kind_of(p);
        if (k.exists && !plugins_.insert({k.dev, k.ino}).second) return;
        out_.push_back(read_vst3_entry(p));
    }

    void folder(const fs::path& p, const Kind& k) {
        if (folders_.insert({k.dev, k.ino}).second) walk_vst3_folder(p, 0);
    }

private:
    void walk_vst3_folder(const fs::path& folder, int level) {
        if (level > kWalkLevelLimit) return;
        Listing list(folder);
        if (!list.ok()) return;
        // A stop request ends the walk; the scan then saves nothing.
        while (const dirent* e = stop_requested() ? nullptr : list.next()) {
            fs::path p = folder / e->d_name;
            if (has_extension(e->d_name, "vst3")) {
                plugin(p);
                continue;
            }
            if (e->d_type != DT_DIR && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
            const Kind k = kind_of(p);
            if (!k.folder || level + 1 > kWalkLevelLimit) continue;
            if (pseudo(p, k.dev)) continue;
            if (!folders_.insert({k.dev, k.ino}).second) continue;
            walk_vst3_folder(p, level + 1);
        }
    }

    // Asked once per file system met (a device number names one).
    bool pseudo(const fs::path& p, dev_t dev) {
        auto [it, fresh] = pseudo_.try_emplace(dev, false);
        if (fresh) it->second = is_pseudo_file_system(p);
        return it->second;
    }

    std::vector<Vst3Entry>& out_;
    std::set<FileId> folders_;
    std::set<FileId> plugins_;
    std::unordered_map<dev_t, bool> pseudo_;
};

}  // namespace

std::vector<std::string> default_vst_paths() {
    std::vector<std::string> out;
    const auto home = home_folder();
    for (std::string_view folder : kDefaultVstFolders) {
        fs::path p;
        if (folder.starts_with("~/")) {
            if (!home) continue;
            p = *home / folder.substr(2);
        } else {
            p = path_from_text(folder);
        }
        if (kind_of(p).exists) out.push_back(path_text(p));
    }
    return out;
}

Vst3Entry read_vst3_entry(const fs::path& path) {
    Vst3Entry entry;
    const std::string_view name = final_component(path.native());
    const auto stem = stem_of(name);
    const bool stem_ok = stem && valid_utf8(*stem);
    entry.name = stem_ok ? std::string(*stem) : std::string("unknown");
    entry.is_bundle = kind_of(path).folder;
    if (entry.is_bundle) {
        if (const auto info_file = locate_moduleinfo(path)) {
            if (const auto doc = read_moduleinfo(*info_file)) apply_moduleinfo(*doc, entry.vendor, entry.version);
        }
        if ((entry.vendor.empty() || entry.version.empty()) && stem_ok)
            apply_version_resource(path, *stem, entry.vendor, entry.version);
    }
    entry.path = path_text(path);
    return entry;
}

std::vector<Vst3Entry> find_vst3_plugins(const std::vector<std::string>& paths) {
    std::vector<Vst3Entry> found;
    Walk walk(found);
    for (const std::string& text : paths) {
        const fs::path p = path_from_text(text);
        const Kind k = kind_of(p);
        if (!k.exists) continue;
        if (has_extension(final_component(p.native()), "vst3")) {
            walk.plugin(p);
        } else if (k.folder) {
            walk.folder(p, k);
        }
    }

    // Sort by the lower-cased name compared as UTF-8 bytes, stable for equal
    // keys; the keys are made once.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) keys.emplace_back(unicode::to_lower(found[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Vst3Entry> sorted;
    sorted.reserve(found.size());
    for (const auto& k : keys) {
        Vst3Entry& e = found[k.second];
        if (!sorted.empty() && sorted.back().path == e.path) continue;
        sorted.push_back(std::move(e));
    }
    return sorted;
}

Result<std::vector<Vst3Entry>> scan_vst3_paths(const std::vector<std::string>& paths, const fs::path& data_folder) {
    std::vector<Vst3Entry> plugins = find_vst3_plugins(paths);
    // A scan cut short must not replace the cache of a whole one.
    if (stop_requested()) return fail(stopped_text());
    ShelfCache cache;
    cache.scanned_at_rfc3339 = rfc3339_utc_now();
    cache.scan_paths = paths;
    cache.plugins = plugins;
    (void)save_shelf_cache(data_folder, cache);  // a failed save does not fail the scan
    return plugins;
}

}  // namespace quillet::shelf
