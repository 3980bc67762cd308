#include "librarian/indexing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <unordered_map>

#include "audio/discovery.h"
#include "base/ordered_pool.h"
#include "base/platform.h"
#include "base/stop_request.h"
#include "base/unicode.h"
#include "librarian/audio_meta.h"
#include "librarian/compact_index.h"
#include "librarian/library_walk.h"

namespace quillet::librarian {

namespace {

constexpr std::size_t kHashChunk = 65536;
// Files of one size are told apart by this much of their start first; most
// differ there, and a file this small is hashed whole by that one read.
constexpr std::uint64_t kHeadBytes = 4096;

std::string_view last_component(std::string_view native) {
    auto slash = native.rfind('/');
    return slash == std::string_view::npos ? native : native.substr(slash + 1);
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (unicode::next_code_point(s, i) == unicode::kInvalid) return false;
    }
    return true;
}

// Most names are ASCII; they need no trip through ICU.
void append_lower(std::string& out, std::string_view name) {
    if (!is_ascii(name)) {
        out += unicode::to_lower(name);
        return;
    }
    const std::size_t at = out.size();
    out.append(name);
    for (std::size_t k = at; k < out.size(); ++k)
        if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] - 'A' + 'a');
}

std::string lower_name(std::string_view name) {
    std::string out;
    append_lower(out, name);
    return out;
}

// A file's name as the name key sees it: lower-cased, or its real bytes when
// it is not valid text (the final order then takes its lossy text instead).
std::string key_name(std::string_view path) {
    std::string_view name = last_component(path);
    if (!is_valid_utf8(name)) return std::string(name);
    return lower_name(name);
}

void emit_progress(EventSink* events, std::uint64_t current, std::uint64_t total, std::string_view path,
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

// Pass 1 of the duplicates: name key = (stem, size), the stem taken of the
// lower-cased name, or of the real bytes of a name that is not text.
void mark_name_duplicates(CompactIndex& index) {
    const std::vector<FoundFile>& files = index.listing.files;
    auto key_name_of = [&index, &files](std::uint32_t i) {
        if (index.entries[i].is_lossy) {
            const std::string_view native = index.listing.name(files[i]);
            if (!is_valid_utf8(native)) return native;
        }
        return index.lower_name(i);
    };
    Grouping<NameKey, NameKeyHash> by_name(files.size());
    for (std::uint32_t i = 0; i < files.size(); ++i)
        by_name.add(NameKey{audio::name_stem(key_name_of(i)), files[i].size_bytes}, i);
    // Groups in order of their first member, members in collection order.
    std::vector<std::vector<std::uint32_t>> groups;
    std::vector<std::uint32_t> slot(by_name.sizes.size(), Grouping<NameKey>::kNone);
    for (std::uint32_t i = 0; i < files.size(); ++i) {
        if (!by_name.shared(i)) continue;
        std::uint32_t& g = slot[by_name.group_of[i]];
        if (g == Grouping<NameKey>::kNone) {
            g = static_cast<std::uint32_t>(groups.size());
            groups.emplace_back().reserve(by_name.sizes[by_name.group_of[i]]);
        }
        index.entries[i].is_duplicate = true;
        groups[g].push_back(i);
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& a, const auto& b) { return a.size() < b.size(); });
    index.groups = std::move(groups);
}

struct SizedHead {
    std::uint64_t size = 0;
    Sha256 head{};
    bool operator==(const SizedHead&) const = default;
};
// A digest's own bytes are as good a hash as any.
std::uint64_t digest_word(const Sha256& d) {
    std::uint64_t w = 0;
    for (int k = 0; k < 8; ++k) w = (w << 8) | d[static_cast<std::size_t>(k)];
    return w;
}
struct SizedHeadHash {
    std::size_t operator()(const SizedHead& k) const { return digest_word(k.head) ^ (k.size * 0x9E3779B97F4A7C15ull); }
};
struct DigestHash {
    std::size_t operator()(const Sha256& d) const { return digest_word(d); }
};

// What hashing learnt of one file that shares its size with another.
struct Hashed {
    std::optional<std::string> error;  // the file's hashing error
    bool present = false;              // a regular file when read
    bool whole = false;                // `digest` is the whole content's
    Sha256 digest{};                   // of the head, or of everything
};

void take_result(Result<std::optional<ContentHasher::Head>>&& r, Hashed& out) {
    if (!r) {
        out.error = std::move(r).error();
        return;
    }
    out.present = r->has_value();
    if (out.present) {
        out.digest = (*r)->digest;
        out.whole = (*r)->whole;
    }
}

// Pass 2, with the hash flag: content key = SHA-256. Only files whose size
// another file shares are opened; of those, only files whose size and first
// 4 KiB both match another's are read whole. The flags are those of hashing
// every such file whole: equal contents mean equal sizes and equal heads.
// The work runs spread over workers; the "hashing" events and the first
// error (in file order) follow from the results, as one worker gives them.
Status mark_content_duplicates(EventSink* events, CompactIndex& index, std::uint64_t run_size, unsigned workers) {
    const Listing& listing = index.listing;
    const std::vector<FoundFile>& files = listing.files;
    std::unordered_map<std::uint64_t, std::uint32_t> size_count;
    size_count.reserve(files.size());
    for (const auto& f : files) ++size_count[f.size_bytes];
    std::vector<std::uint32_t> to_hash;
    for (std::uint32_t i = 0; i < files.size(); ++i)
        if (size_count[files[i].size_bytes] >= 2) to_hash.push_back(i);
    size_count = {};

    std::vector<Hashed> hashed(to_hash.size());
    // A stop request starts no further file; the run then fails as stopped.
    std::atomic<bool> stopped{false};
    auto skip = [&stopped] {
        if (!stop_requested()) return false;
        stopped.store(true, std::memory_order_relaxed);
        return true;
    };
    const unsigned pool = worker_count(to_hash.size(), workers);
    for_each_index(to_hash.size(), pool, [&](std::size_t k) {
        if (skip()) return;
        thread_local ContentHasher hasher;
        const std::uint32_t i = to_hash[k];
        take_result(hasher.hash_head(listing.c_path(files[i]), index.path(i), kHeadBytes), hashed[k]);
    });
    if (stopped) return fail(stopped_text());

    // Heads that another file of the same size shares: those files are read whole.
    std::unordered_map<SizedHead, std::uint32_t, SizedHeadHash> head_count;
    for (std::size_t k = 0; k < to_hash.size(); ++k)
        if (hashed[k].present && !hashed[k].whole) ++head_count[{files[to_hash[k]].size_bytes, hashed[k].digest}];
    std::vector<std::uint32_t> to_read;
    for (std::uint32_t k = 0; k < to_hash.size(); ++k)
        if (hashed[k].present && !hashed[k].whole &&
            head_count[{files[to_hash[k]].size_bytes, hashed[k].digest}] >= 2)
            to_read.push_back(k);
    head_count = {};
    for_each_index(to_read.size(), worker_count(to_read.size(), workers), [&](std::size_t j) {
        if (skip()) return;
        thread_local ContentHasher hasher;
        Hashed& h = hashed[to_read[j]];
        const std::uint32_t i = to_hash[to_read[j]];
        take_result(hasher.hash_head(listing.c_path(files[i]), index.path(i), ~std::uint64_t{0}), h);
    });
    if (stopped) return fail(stopped_text());

    Grouping<Sha256, DigestHash> by_content(files.size());
    std::uint32_t next = 0;  // the next file whose "hashing" event goes out
    for (std::size_t k = 0; k < to_hash.size(); ++k) {
        const std::uint32_t i = to_hash[k];
        for (; next <= i; ++next) emit_progress(events, next + 1, run_size, index.path(next), "hashing");
        if (hashed[k].error) return fail(std::move(*hashed[k].error));
        if (hashed[k].present && hashed[k].whole) by_content.add(hashed[k].digest, i);
    }
    for (; next < files.size(); ++next) emit_progress(events, next + 1, run_size, index.path(next), "hashing");
    for (std::uint32_t i = 0; i < files.size(); ++i) {
        if (!by_content.shared(i)) continue;
        index.entries[i].is_duplicate = true;
        index.entries[i].is_hash_duplicate = true;
    }
    return {};
}

// The positions of `n` items in stable (lower-cased name, path) order, given
// both texts by position. Most comparisons are settled by the names' first
// eight bytes, so those go beside each position as one number: the sort
// mostly touches only that array.
template <class Lower, class Path>
std::vector<std::uint32_t> sorted_order(std::size_t n, const Lower& lower, const Path& path) {
    struct Item {
        std::uint64_t prefix;
        std::uint32_t index;
    };
    std::vector<Item> items(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint64_t p = 0;
        const std::string_view k = lower(i);
        for (std::size_t b = 0; b < 8; ++b)
            p = (p << 8) | (b < k.size() ? static_cast<unsigned char>(k[b]) : 0u);
        items[i] = {p, i};
    }
    std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        if (int c = lower(a.index).compare(lower(b.index)); c != 0) return c < 0;
        if (int c = path(a.index).compare(path(b.index)); c != 0) return c < 0;
        return a.index < b.index;
    });
    std::vector<std::uint32_t> order(n);
    for (std::uint32_t k = 0; k < n; ++k) order[k] = items[k].index;
    return order;
}

// Fills the entry of one listed file, before metadata and duplicate passes:
// its path's text (the real bytes, or their lossy text in `lossy` when they
// are not valid text), the sizes of its tails, and its lower-cased name
// (appended to `lower`).
void fill_entry(CompactIndex& index, std::size_t i, std::string_view root, std::string& lower, std::string& lossy) {
    const Listing& listing = index.listing;
    const FoundFile& file = listing.files[i];
    CompactEntry& e = index.entries[i];
    const std::string_view native = listing.path(file);
    // Listed paths are the root's text, one "/" unless it ends in one, then
    // the rest: dropping that prefix drops exactly the root's components.
    std::string_view rel = native;
    if (!root.empty() && rel.size() > root.size() && rel.substr(0, root.size()) == root) {
        rel.remove_prefix(root.size());
        if (root.back() != '/' && !rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    }
    const std::string_view native_name = listing.name(file);
    if (is_ascii(native) || is_valid_utf8(native)) {
        e.path_size = static_cast<std::uint32_t>(native.size());
        e.relative_size = static_cast<std::uint32_t>(rel.size());
        e.name_size = static_cast<std::uint32_t>(native_name.size());
    } else {
        // The root is text and "/" is ASCII, so the lossy texts of the
        // relative path and of the name are tails of the path's.
        e.is_lossy = true;
        e.lossy_at = static_cast<std::uint32_t>(lossy.size());
        lossy += lossy_utf8(native);
        e.path_size = static_cast<std::uint32_t>(lossy.size() - e.lossy_at);
        e.relative_size = static_cast<std::uint32_t>(lossy_utf8(rel).size());
        e.name_size = static_cast<std::uint32_t>(lossy_utf8(native_name).size());
    }
    const std::string_view name =
        e.is_lossy ? std::string_view(lossy).substr(e.lossy_at + e.path_size - e.name_size, e.name_size)
                   : native_name;
    if (auto ext = audio::name_extension(name)) e.extension_size = static_cast<std::uint32_t>(ext->size());
    e.lower_at = static_cast<std::uint32_t>(lower.size());
    append_lower(lower, name);
    e.lower_size = static_cast<std::uint32_t>(lower.size() - e.lower_at);
}

// What the metadata step found for one file.
struct Guessed {
    bool audio = false;    // an audio name: its "metadata" event goes out
    bool stopped = false;  // not looked at: a stop was requested first
    std::optional<AudioGuess> guess;
};

// Starting a worker costs about as much as reading a few dozen headers, so
// each worker of the metadata step gets at least this many files: a small
// library is read by few workers, or by the calling thread alone.
constexpr std::size_t kMinFilesPerWorker = 64;

// Files per batch of the metadata step: enough that taking and handing back
// a batch costs little beside reading the headers, few enough that every
// worker gets several batches and a slow file holds up few others.
std::size_t metadata_batch(std::size_t files, unsigned workers) {
    return std::clamp<std::size_t>(files / (std::size_t{workers} * 8), 1, 64);
}

// The whole run, its result kept compact.
Result<CompactIndex> build_index(EventSink* events, const std::vector<std::string>& folders, bool hash,
                                 bool metadata, unsigned workers) {
    static const std::string kNoPath;
    emit_progress(events, 0, 1, kNoPath, "collecting");
    auto walked = walk_library(folders, workers);
    // A stop request leaves the folders not read yet unread.
    if (stop_requested()) return fail(stopped_text());
    if (!walked) return walked.failure();
    CompactIndex index;
    index.listing = std::move(*walked);
    const std::vector<FoundFile>& files = index.listing.files;
    const std::size_t n = files.size();
    const std::uint64_t run_size = std::max<std::uint64_t>(n, 1);

    // Entries are made in blocks on the workers, each block's texts its own.
    index.entries.resize(n);
    const std::size_t blocks = (n + CompactIndex::kBlock - 1) / CompactIndex::kBlock;
    index.lower.resize(blocks);
    index.lossy.resize(blocks);
    for_each_index(blocks, worker_count(blocks, workers), [&](std::size_t b) {
        const std::size_t end = std::min(n, (b + 1) * CompactIndex::kBlock);
        for (std::size_t i = b * CompactIndex::kBlock; i < end; ++i)
            fill_entry(index, i, folders[files[i].root], index.lower[b], index.lossy[b]);
    });
    if (metadata) {
        // Metadata guesses read file headers, so they are made on the
        // workers, a batch of files at a time; each file's events go out
        // from here when its turn comes.
        const unsigned pool = worker_count((n + kMinFilesPerWorker - 1) / kMinFilesPerWorker, workers);
        bool stopped = false;
        run_ordered<Guessed>(
            n, pool,
            [&index, &files](std::size_t i) {
                Guessed g;
                // A stop request starts no further file.
                if (stop_requested()) {
                    g.stopped = true;
                    return g;
                }
                g.audio = audio::is_audio_name(index.listing.name(files[i]));
                // The header is read through the real bytes of the path: its
                // text form names another file when those are not valid text.
                if (g.audio) g.guess = guess_audio(index.name(i), index.listing.c_path(files[i]));
                return g;
            },
            [&](std::size_t i, Guessed&& g) {
                // Files guessed ahead of a stop request are not reported.
                if (g.stopped || stop_requested()) {
                    stopped = true;
                    return false;
                }
                emit_progress(events, i + 1, run_size, index.path(i), "indexing");
                if (g.audio) emit_progress(events, i + 1, run_size, index.path(i), "metadata");
                if (g.guess) {
                    CompactEntry& e = index.entries[i];
                    e.has_duration = g.guess->duration_ms.has_value();
                    e.duration_ms = g.guess->duration_ms.value_or(0);
                    e.audio_kind = audio_kind_code(g.guess->audio_kind);
                    e.has_bpm = g.guess->bpm_estimate.has_value();
                    e.bpm_estimate = g.guess->bpm_estimate.value_or(0);
                }
                return true;
            },
            metadata_batch(n, pool));
        if (stopped) return fail(stopped_text());
    } else {
        for (std::size_t i = 0; i < n; ++i) emit_progress(events, i + 1, run_size, index.path(i), "indexing");
    }

    mark_name_duplicates(index);
    if (hash) {
        if (auto st = mark_content_duplicates(events, index, run_size, workers); !st) return st.failure();
    }
    // A name that is not valid text sorts by the text it is shown as.
    index.order = sorted_order(
        n, [&index](std::uint32_t i) { return index.lower_name(i); },
        [&index](std::uint32_t i) { return index.path(i); });
    emit_progress(events, run_size, run_size, kNoPath, "done");
    index.roots = folders;
    return index;
}

}  // namespace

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
    auto r = hash_head(path.c_str(), shown, ~std::uint64_t{0});
    if (!r) return r.failure();
    if (!*r) return std::optional<Sha256>{};
    return std::optional<Sha256>{(*r)->digest};
}

Result<std::optional<ContentHasher::Head>> ContentHasher::hash_head(const char* path, std::string_view shown,
                                                                    std::uint64_t limit) {
    // Without O_NONBLOCK opening a named pipe would wait for a writer.
    FdCloser file{::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) {
        const int err = errno;
        struct stat st {};
        if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<Head>{};
        return fail("Could not read " + std::string(shown) + ": " + os_error_text(err));
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<Head>{};

    if (!digest_->md || !digest_->ctx || EVP_DigestInit_ex(digest_->ctx, digest_->md, nullptr) != 1)
        return fail("Could not hash " + std::string(shown) + ": " + os_error_text(ENOMEM));
    Head out;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // A file that fits is read to its end, whatever it has become since.
    if (size <= limit) limit = ~std::uint64_t{0};
    // Only the start is wanted: reading ahead would fetch what is never used.
    else ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_RANDOM);
    std::uint64_t left = limit;
    out.whole = true;
    // An empty file needs no reading.
    while (size > 0) {
        if (left == 0) {
            out.whole = false;
            break;
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
        ssize_t n = ::read(file.fd, buffer_.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("Could not hash " + std::string(shown) + ": " + os_error_text(errno));
        }
        if (n == 0) break;
        left -= static_cast<std::uint64_t>(n);
        EVP_DigestUpdate(digest_->ctx, buffer_.data(), static_cast<std::size_t>(n));
    }
    unsigned int len = 0;
    EVP_DigestFinal_ex(digest_->ctx, out.digest.data(), &len);
    return std::optional<Head>{out};
}

void sort_entries(std::vector<LibrarianEntry>& entries) {
    std::vector<std::string> lower;
    lower.reserve(entries.size());
    for (const auto& e : entries) lower.push_back(lower_name(e.name));
    std::vector<std::uint32_t> order = sorted_order(
        entries.size(), [&lower](std::uint32_t i) { return std::string_view(lower[i]); },
        [&entries](std::uint32_t i) { return std::string_view(entries[i].path); });
    lower = {};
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

Result<LibrarianIndex> index_librarian_folders(EventSink* events, const std::vector<std::string>& folders,
                                               std::optional<bool> hash_duplicates,
                                               std::optional<bool> analyze_audio_metadata, unsigned workers) {
    auto index = build_index(events, folders, hash_duplicates.value_or(false), analyze_audio_metadata.value_or(true),
                             workers);
    if (!index) return index.failure();
    return to_index(*index);
}

Result<std::string> index_librarian_folders_json(EventSink* events, const std::vector<std::string>& folders,
                                                 std::optional<bool> hash_duplicates,
                                                 std::optional<bool> analyze_audio_metadata, unsigned workers) {
    auto index = build_index(events, folders, hash_duplicates.value_or(false), analyze_audio_metadata.value_or(true),
                             workers);
    if (!index) return index.failure();
    return index_json_text(*index);
}

}  // namespace quillet::librarian
