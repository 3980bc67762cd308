#include "librarian/indexing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <numeric>
#include <unordered_map>

#include "audio/discovery.h"
#include "base/platform.h"
#include "base/unicode.h"
#include "librarian/audio_meta.h"

namespace quillet::librarian {

namespace {

constexpr std::size_t kHashChunk = 65536;

bool is_existing_folder(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::uint64_t modified_ms_of(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

std::string_view last_component(std::string_view native) {
    auto slash = native.rfind('/');
    return slash == std::string_view::npos ? native : native.substr(slash + 1);
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (unicode::next_code_point(s, i) == unicode::kInvalid) return false;
    }
    return true;
}

// Most names are ASCII; they need no trip through ICU.
std::string lower_name(std::string_view name) {
    bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) return unicode::to_lower(name);
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void emit_progress(EventSink* events, std::uint64_t current, std::uint64_t total, const std::string& path,
                   std::string_view phase) {
    if (!events) return;  // nobody listens: skip building the payload
    LibrarianProgress p{current, total, path, std::string(phase)};
    (void)emit_event_json(events, kLibrarianProgressEvent, json::to_compact(p));
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Positions of the entries sharing each key, groups in order of their first
// member, members in collection order.
template <class Key>
struct Grouping {
    std::unordered_map<Key, std::uint32_t> ids;
    std::vector<std::vector<std::uint32_t>> members;

    void add(Key key, std::uint32_t position) {
        auto [it, fresh] = ids.try_emplace(std::move(key), static_cast<std::uint32_t>(members.size()));
        if (fresh) members.emplace_back();
        members[it->second].push_back(position);
    }
};

// Pass 1 of the duplicates: name key = (stem, size).
std::vector<std::vector<std::string>> mark_name_duplicates(const std::vector<FoundFile>& files,
                                                           std::vector<LibrarianEntry>& entries) {
    Grouping<std::string> by_name;
    by_name.ids.reserve(files.size());
    for (std::uint32_t i = 0; i < files.size(); ++i) {
        std::string key = name_key_stem(files[i].path);
        // File names hold no NUL, so the size after one cannot run into the stem.
        key.push_back('\0');
        key.append(std::to_string(entries[i].size_bytes));
        by_name.add(std::move(key), i);
    }
    std::vector<std::vector<std::string>> groups;
    for (const auto& m : by_name.members) {
        if (m.size() < 2) continue;
        std::vector<std::string> paths;
        paths.reserve(m.size());
        for (std::uint32_t i : m) {
            entries[i].is_duplicate = true;
            paths.push_back(entries[i].path);
        }
        groups.push_back(std::move(paths));
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& a, const auto& b) { return a.size() < b.size(); });
    return groups;
}

// Pass 2, with the hash flag: content key = SHA-256. A file whose size no
// other entry has cannot have a content twin, so it is not read.
Status mark_content_duplicates(EventSink* events, const std::vector<FoundFile>& files,
                               std::vector<LibrarianEntry>& entries, std::uint64_t run_size) {
    std::unordered_map<std::uint64_t, std::uint32_t> size_count;
    size_count.reserve(files.size());
    for (const auto& e : entries) ++size_count[e.size_bytes];

    std::vector<unsigned char> buffer(kHashChunk);
    Grouping<std::string> by_content;
    for (std::uint32_t i = 0; i < files.size(); ++i) {
        emit_progress(events, i + 1, run_size, entries[i].path, "hashing");
        if (size_count[entries[i].size_bytes] < 2) continue;
        auto digest = hash_file(files[i].path, entries[i].path, buffer);
        if (!digest) return digest.failure();
        if (!*digest) continue;
        by_content.add(std::string(reinterpret_cast<const char*>((*digest)->data()), (*digest)->size()), i);
    }
    for (const auto& m : by_content.members) {
        if (m.size() < 2) continue;
        for (std::uint32_t i : m) {
            entries[i].is_duplicate = true;
            entries[i].is_hash_duplicate = true;
        }
    }
    return {};
}

// Stable sort by (lower-cased name, path) with the lower-cased names given.
void sort_with_keys(std::vector<LibrarianEntry>& entries, const std::vector<std::string>& lower) {
    std::vector<std::uint32_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (int c = lower[a].compare(lower[b]); c != 0) return c < 0;
        return entries[a].path < entries[b].path;
    });
    std::vector<LibrarianEntry> sorted;
    sorted.reserve(entries.size());
    for (std::uint32_t i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

}  // namespace

Result<std::vector<FoundFile>> collect_librarian_files(const std::vector<std::string>& folders) {
    std::vector<FoundFile> files;
    for (std::size_t r = 0; r < folders.size(); ++r) {
        const fs::path folder = path_from_text(folders[r]);
        if (!is_existing_folder(folder)) continue;
        const std::size_t first = files.size();
        auto visit = [&files, r](int folder_fd, std::string_view name, std::string&& path) {
            FoundFile f;
            f.path = fs::path(std::move(path));
            f.root = r;
            struct stat st {};
            if (::fstatat(folder_fd, std::string(name).c_str(), &st, 0) == 0) {
                f.size_bytes = static_cast<std::uint64_t>(st.st_size);
                f.modified_ms = modified_ms_of(st);
            }
            files.push_back(std::move(f));
        };
        if (auto st = audio::walk_librarian_files(folder, visit); !st) return st.failure();
        std::stable_sort(files.begin() + static_cast<std::ptrdiff_t>(first), files.end(),
                         [](const FoundFile& a, const FoundFile& b) { return audio::path_less(a.path, b.path); });
    }
    return files;
}

LibrarianEntry make_entry(const FoundFile& file, std::string_view root) {
    LibrarianEntry e;
    const std::string& native = file.path.native();
    e.path = lossy_utf8(native);
    // Listed paths are the root's text, one "/" unless it ends in one, then
    // the rest: dropping that prefix drops exactly the root's components.
    std::string_view rel = native;
    if (!root.empty() && rel.size() > root.size() && rel.substr(0, root.size()) == root) {
        rel.remove_prefix(root.size());
        if (root.back() != '/' && !rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    }
    e.relative = lossy_utf8(rel);
    std::string_view name = last_component(native);
    if (is_valid_utf8(name)) {
        e.name = std::string(name);
        if (auto ext = audio::name_extension(name)) e.extension = std::string(*ext);
    }
    e.size_bytes = file.size_bytes;
    e.modified_ms = file.modified_ms;
    return e;
}

std::string name_key_stem(const fs::path& path) {
    std::string_view name = last_component(path.native());
    std::string_view stem = audio::name_stem(name);
    if (!is_valid_utf8(name)) return std::string(stem);
    return lower_name(stem);
}

Result<std::optional<Sha256>> hash_file(const fs::path& path, std::string_view shown,
                                        std::vector<unsigned char>& buffer) {
    // Without O_NONBLOCK opening a named pipe would wait for a writer.
    FdCloser file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) {
        const int err = errno;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<Sha256>{};
        return fail("Could not read " + std::string(shown) + ": " + os_error_text(err));
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<Sha256>{};

    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return fail("Could not hash " + std::string(shown) + ": " + os_error_text(ENOMEM));
    // An empty file needs no reading.
    if (st.st_size > 0) {
        while (true) {
            ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail("Could not hash " + std::string(shown) + ": " + os_error_text(errno));
            }
            if (n == 0) break;
            EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
        }
    }
    Sha256 out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
    return std::optional<Sha256>{out};
}

void sort_entries(std::vector<LibrarianEntry>& entries) {
    std::vector<std::string> lower;
    lower.reserve(entries.size());
    for (const auto& e : entries) lower.push_back(lower_name(e.name));
    sort_with_keys(entries, lower);
}

Result<LibrarianIndex> index_librarian_folders(EventSink* events, const std::vector<std::string>& folders,
                                               std::optional<bool> hash_duplicates,
                                               std::optional<bool> analyze_audio_metadata) {
    const bool hash = hash_duplicates.value_or(false);
    const bool metadata = analyze_audio_metadata.value_or(true);
    static const std::string kNoPath;

    emit_progress(events, 0, 1, kNoPath, "collecting");
    auto collected = collect_librarian_files(folders);
    if (!collected) return collected.failure();
    const std::vector<FoundFile>& files = *collected;
    const std::uint64_t run_size = std::max<std::uint64_t>(files.size(), 1);

    std::vector<LibrarianEntry> entries;
    entries.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        LibrarianEntry e = make_entry(files[i], folders[files[i].root]);
        emit_progress(events, i + 1, run_size, e.path, "indexing");
        if (metadata && audio::is_audio_file(files[i].path)) {
            emit_progress(events, i + 1, run_size, e.path, "metadata");
            fill_audio_meta(e);
        }
        entries.push_back(std::move(e));
    }

    LibrarianIndex index;
    index.duplicate_groups = mark_name_duplicates(files, entries);
    if (hash) {
        if (auto st = mark_content_duplicates(events, files, entries, run_size); !st) return st.failure();
    }
    sort_entries(entries);
    emit_progress(events, run_size, run_size, kNoPath, "done");

    index.roots = folders;
    index.entries = std::move(entries);
    return index;
}

}  // namespace quillet::librarian
