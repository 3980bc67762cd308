#include "librarian/indexing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <unordered_map>

#include "audio/discovery.h"
#include "base/ordered_pool.h"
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

// Most paths are ASCII: those are copied whole, not code point by code point.
std::string lossy_text(std::string_view s) {
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(s);
    return lossy_utf8(s);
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

// The listing's path order for paths below one root (single separators):
// components compared byte by byte, a leading part first. Equal to ordering
// the texts with "/" taken as the lowest byte, which needs no splitting.
bool listing_less(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    if (i == n) return a.size() < b.size();
    auto rank = [](char c) { return c == '/' ? 0u : static_cast<unsigned>(static_cast<unsigned char>(c)) + 1u; };
    return rank(a[i]) < rank(b[i]);
}

// A file's name as the name key and the final order see it: lower-cased, or
// its real bytes when it is not valid text.
std::string key_name(std::string_view path) {
    std::string_view name = last_component(path);
    if (!is_valid_utf8(name)) return std::string(name);
    return lower_name(name);
}

void emit_progress(EventSink* events, std::uint64_t current, std::uint64_t total, const std::string& path,
                   std::string_view phase) {
    if (!events) return;  // nobody listens: skip building the payload
    (void)emit_event_json(events, kLibrarianProgressEvent, librarian_progress_json(current, total, path, phase));
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Which entries share a key: each entry's group number, given in order of
// first appearance, and each group's size. No list per key, so a library of
// mostly unique files costs no allocation per file beyond the table's.
template <class Key, class Hash = std::hash<Key>>
struct Grouping {
    std::unordered_map<Key, std::uint32_t, Hash> ids;
    std::vector<std::uint32_t> group_of;  // per entry; kNone when not filed
    std::vector<std::uint32_t> sizes;     // per group

    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    explicit Grouping(std::size_t n) : group_of(n, kNone) { ids.reserve(n); }

    void add(Key key, std::uint32_t position) {
        auto [it, fresh] = ids.try_emplace(std::move(key), static_cast<std::uint32_t>(sizes.size()));
        if (fresh) sizes.push_back(0);
        ++sizes[it->second];
        group_of[position] = it->second;
    }
    bool shared(std::uint32_t position) const {
        return group_of[position] != kNone && sizes[group_of[position]] >= 2;
    }
};

struct NameKey {
    std::string_view stem;
    std::uint64_t size = 0;
    bool operator==(const NameKey&) const = default;
};
struct NameKeyHash {
    std::size_t operator()(const NameKey& k) const {
        return std::hash<std::string_view>{}(k.stem) ^ (std::hash<std::uint64_t>{}(k.size) * 0x9E3779B97F4A7C15ull);
    }
};

// Pass 1 of the duplicates: name key = (stem, size). `key_names` holds each
// file's lower-cased name (real bytes for names that are not text).
std::vector<std::vector<std::string>> mark_name_duplicates(const std::vector<std::string>& key_names,
                                                           std::vector<LibrarianEntry>& entries) {
    Grouping<NameKey, NameKeyHash> by_name(entries.size());
    for (std::uint32_t i = 0; i < entries.size(); ++i)
        by_name.add(NameKey{audio::name_stem(key_names[i]), entries[i].size_bytes}, i);
    // Groups in order of their first member, members in collection order.
    std::vector<std::vector<std::string>> groups;
    std::vector<std::uint32_t> slot(by_name.sizes.size(), Grouping<NameKey>::kNone);
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        if (!by_name.shared(i)) continue;
        std::uint32_t& g = slot[by_name.group_of[i]];
        if (g == Grouping<NameKey>::kNone) {
            g = static_cast<std::uint32_t>(groups.size());
            groups.emplace_back().reserve(by_name.sizes[by_name.group_of[i]]);
        }
        entries[i].is_duplicate = true;
        groups[g].push_back(entries[i].path);
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& a, const auto& b) { return a.size() < b.size(); });
    return groups;
}

// Pass 2, with the hash flag: content key = SHA-256. A file whose size no
// other entry has cannot have a content twin, so it is not read.
Status mark_content_duplicates(EventSink* events, const std::vector<FoundFile>& files,
                               std::vector<LibrarianEntry>& entries, std::uint64_t run_size, unsigned workers) {
    std::unordered_map<std::uint64_t, std::uint32_t> size_count;
    size_count.reserve(files.size());
    for (const auto& e : entries) ++size_count[e.size_bytes];

    // Each worker hashes with a hasher of its own (its own buffer and digest
    // state); the calling thread files the digests in order, so the groups,
    // the events and the first error are those of one worker.
    std::vector<std::uint32_t> to_hash;
    for (std::uint32_t i = 0; i < files.size(); ++i)
        if (size_count[entries[i].size_bytes] >= 2) to_hash.push_back(i);
    size_count = {};

    Grouping<std::string> by_content(files.size());
    Status failed;
    std::uint32_t reported = 0;  // files whose "hashing" event has gone out
    auto report_up_to = [&](std::uint32_t end) {
        for (; reported < end; ++reported) emit_progress(events, reported + 1, run_size, entries[reported].path, "hashing");
    };
    auto hash_one = [&files, &entries, &to_hash](std::size_t k) {
        thread_local ContentHasher hasher;
        const std::uint32_t i = to_hash[k];
        return hasher.hash_file(files[i].path, entries[i].path);
    };
    run_ordered<Result<std::optional<Sha256>>>(
        to_hash.size(), worker_count(to_hash.size(), workers), hash_one,
        [&](std::size_t k, Result<std::optional<Sha256>>&& digest) {
            const std::uint32_t i = to_hash[k];
            report_up_to(i + 1);
            if (!digest) {
                failed = digest.failure();
                return false;
            }
            if (*digest)
                by_content.add(std::string(reinterpret_cast<const char*>((*digest)->data()), (*digest)->size()), i);
            return true;
        });
    if (!failed) return failed;
    report_up_to(static_cast<std::uint32_t>(files.size()));
    for (std::uint32_t i = 0; i < files.size(); ++i) {
        if (!by_content.shared(i)) continue;
        entries[i].is_duplicate = true;
        entries[i].is_hash_duplicate = true;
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
    // Put each entry in its place by following the permutation's cycles:
    // no second list of entries.
    for (std::uint32_t start = 0; start < order.size(); ++start) {
        if (order[start] == start) continue;
        LibrarianEntry held = std::move(entries[start]);
        std::uint32_t at = start;
        while (order[at] != start) {
            const std::uint32_t from = order[at];
            entries[at] = std::move(entries[from]);
            order[at] = at;
            at = from;
        }
        entries[at] = std::move(held);
        order[at] = at;
    }
}

}  // namespace

Result<std::vector<FoundFile>> collect_librarian_files(const std::vector<std::string>& folders) {
    std::vector<FoundFile> files;
    for (std::size_t r = 0; r < folders.size(); ++r) {
        // A text with a NUL byte would name another folder: it names none.
        auto named = audio::folder_from_text(folders[r]);
        if (!named || !is_existing_folder(*named)) continue;
        const fs::path& folder = *named;
        const std::size_t first = files.size();
        auto visit = [&files, r](int folder_fd, std::string_view name, std::string&& path) {
            FoundFile f;
            f.path = std::move(path);
            f.root = r;
            struct stat st {};
            // The name is the tail of the joined path, so it ends in a NUL.
            const char* c_name = f.path.c_str() + (f.path.size() - name.size());
            if (::fstatat(folder_fd, c_name, &st, 0) == 0) {
                f.size_bytes = static_cast<std::uint64_t>(st.st_size);
                f.modified_ms = modified_ms_of(st);
            }
            files.push_back(std::move(f));
        };
        if (auto st = audio::walk_librarian_files(folder, visit); !st) return st.failure();
        std::stable_sort(files.begin() + static_cast<std::ptrdiff_t>(first), files.end(),
                         [](const FoundFile& a, const FoundFile& b) { return listing_less(a.path, b.path); });
    }
    return files;
}

LibrarianEntry make_entry(const FoundFile& file, std::string_view root) {
    LibrarianEntry e;
    const std::string& native = file.path;
    e.path = lossy_text(native);
    // Listed paths are the root's text, one "/" unless it ends in one, then
    // the rest: dropping that prefix drops exactly the root's components.
    std::string_view rel = native;
    if (!root.empty() && rel.size() > root.size() && rel.substr(0, root.size()) == root) {
        rel.remove_prefix(root.size());
        if (root.back() != '/' && !rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    }
    e.relative = lossy_text(rel);
    std::string_view name = last_component(native);
    if (is_valid_utf8(name)) {
        e.name = std::string(name);
        if (auto ext = audio::name_extension(name)) e.extension = std::string(*ext);
    }
    e.size_bytes = file.size_bytes;
    e.modified_ms = file.modified_ms;
    return e;
}

std::string name_key_stem(std::string_view path) { return std::string(audio::name_stem(key_name(path))); }

// The algorithm is looked up once: an implicit lookup on every
// initialisation costs more than hashing a small file.
struct ContentHasher::Digest {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Digest() {
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
    }
};

ContentHasher::ContentHasher() : buffer_(kHashChunk), digest_(new Digest) {}
ContentHasher::~ContentHasher() { delete digest_; }

Result<std::optional<Sha256>> ContentHasher::hash_file(const std::string& path, std::string_view shown) {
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

    if (!digest_->md || !digest_->ctx || EVP_DigestInit_ex(digest_->ctx, digest_->md, nullptr) != 1)
        return fail("Could not hash " + std::string(shown) + ": " + os_error_text(ENOMEM));
    // An empty file needs no reading.
    if (st.st_size > 0) {
        while (true) {
            ssize_t n = ::read(file.fd, buffer_.data(), buffer_.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail("Could not hash " + std::string(shown) + ": " + os_error_text(errno));
            }
            if (n == 0) break;
            EVP_DigestUpdate(digest_->ctx, buffer_.data(), static_cast<std::size_t>(n));
        }
    }
    Sha256 out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(digest_->ctx, out.data(), &len);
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
                                               std::optional<bool> analyze_audio_metadata, unsigned workers) {
    const bool hash = hash_duplicates.value_or(false);
    const bool metadata = analyze_audio_metadata.value_or(true);
    static const std::string kNoPath;

    emit_progress(events, 0, 1, kNoPath, "collecting");
    auto collected = collect_librarian_files(folders);
    if (!collected) return collected.failure();
    const std::vector<FoundFile>& files = *collected;
    const std::uint64_t run_size = std::max<std::uint64_t>(files.size(), 1);

    std::vector<LibrarianEntry> entries;
    std::vector<std::string> key_names;
    entries.reserve(files.size());
    key_names.reserve(files.size());
    // Metadata guesses read file headers, so the entries are made on the
    // workers; each one's events go out from here when its turn comes.
    struct Made {
        LibrarianEntry entry;
        bool audio = false;
    };
    auto make_one = [&files, &folders, metadata](std::size_t i) {
        Made m{make_entry(files[i], folders[files[i].root])};
        m.audio = metadata && audio::is_audio_name(last_component(files[i].path));
        if (m.audio) fill_audio_meta(m.entry);
        return m;
    };
    // Without metadata there is nothing slow to spread.
    const unsigned entry_workers = metadata ? worker_count(files.size(), workers) : 1;
    run_ordered<Made>(files.size(), entry_workers, make_one, [&](std::size_t i, Made&& m) {
        emit_progress(events, i + 1, run_size, m.entry.path, "indexing");
        if (m.audio) emit_progress(events, i + 1, run_size, m.entry.path, "metadata");
        entries.push_back(std::move(m.entry));
        key_names.push_back(key_name(files[i].path));
        return true;
    });

    LibrarianIndex index;
    index.duplicate_groups = mark_name_duplicates(key_names, entries);
    if (hash) {
        if (auto st = mark_content_duplicates(events, files, entries, run_size, workers); !st) return st.failure();
    }
    // An entry whose name is not text sorts by its empty name.
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].name.empty()) key_names[i].clear();
    sort_with_keys(entries, key_names);
    emit_progress(events, run_size, run_size, kNoPath, "done");

    index.roots = folders;
    index.entries = std::move(entries);
    return index;
}

}  // namespace quillet::librarian
