#include "librarian/library_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "audio/discovery.h"
#include "base/ordered_pool.h"
#include "base/platform.h"
#include "base/stop_request.h"

namespace quillet::librarian {

namespace {

// The flags opendir opens a folder with. A sub-folder is opened without
// following a link: a link swapped in for it since its parent was listed
// would lead the walk out of the chosen folders.
constexpr int kOpenFolder = O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC;
constexpr int kOpenSubFolder = kOpenFolder | O_NOFOLLOW;

std::uint64_t modified_ms_of(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

// The folders the listings never enter: hidden ones and the recycle bin
// (its name in any ASCII case).
bool is_skipped_folder_name(std::string_view name) {
    if (!name.empty() && name.front() == '.') return true;
    constexpr std::string_view kRecycleBin = "$recycle.bin";
    return name.size() == kRecycleBin.size() &&
           std::equal(name.begin(), name.end(), kRecycleBin.begin(), [](char c, char lower) {
               return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == lower;
           });
}

// Most library files are audio; the full test builds a path, so it is left
// for the rest.
bool is_librarian_name(std::string_view name) {
    return audio::is_audio_name(name) || audio::is_librarian_file(std::filesystem::path(std::string(name)));
}

bool is_existing_folder(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// One entry a folder keeps: a librarian file with its size and time, or a
// sub-folder to read. Names live in the folder's buffer.
struct Child {
    std::uint32_t name_at = 0;
    std::uint32_t name_size = 0;
    bool is_folder = false;
    struct Folder* folder = nullptr;  // the sub-folder's own record, once made
    std::uint64_t size_bytes = 0;
    std::uint64_t modified_ms = 0;
};

struct Folder {
    std::string path;  // the joined path text, as the listing gives it
    Folder* parent = nullptr;
    std::uint32_t name_size = 0;  // its name, the tail of `path`
    std::uint32_t depth = 0;
    int fd = -1;
    int error = 0;         // errno of a failed open
    bool vanished = false; // gone, or no longer a folder, when it was opened
    // Its own reading plus each sub-folder whose subtree is not read yet;
    // the descriptor closes at zero, so children open relative to it.
    std::atomic<std::uint32_t> pending{1};
    std::string names;
    std::vector<Child> children;
    std::uint32_t files = 0;
    std::size_t file_name_bytes = 0;
};

// The system's usual joining: one "/" between the parts unless the folder
// text is empty or already ends in one.
void join_into(std::string& out, std::string_view folder, std::string_view name) {
    out.append(folder);
    if (!folder.empty() && folder.back() != '/') out.push_back('/');
    out.append(name);
}

class Walk {
public:
    explicit Walk(const BeforeOpen& before_open) : before_open_(before_open) {}

    Folder* add_root(std::string path) {
        Folder& f = folders_.emplace_back();
        f.path = std::move(path);
        return &f;
    }

    void run(const std::vector<Folder*>& roots, unsigned workers) {
        outstanding_ = roots.size();
        for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack_.push_back(*it);
        run_on_workers(workers, [this](unsigned) { work(); });
    }

private:
    void work() {
        std::vector<char> buffer(1 << 15);
        std::vector<Child> scratch;  // a folder's children while it is read
        std::unique_lock lock(m_);
        while (true) {
            changed_.wait(lock, [this] { return !stack_.empty() || outstanding_ == 0; });
            if (stack_.empty()) return;
            Folder* f = stack_.back();
            stack_.pop_back();
            lock.unlock();
            // After a stop request no folder is read: the caller fails the run.
            std::vector<Folder*> subs;
            if (stop_requested()) finish(f);
            else subs = read(*f, buffer, scratch);
            lock.lock();
            // Pushed last first, so the first in listing order is read next.
            for (auto it = subs.rbegin(); it != subs.rend(); ++it) stack_.push_back(*it);
            outstanding_ += subs.size();
            if (--outstanding_ == 0) changed_.notify_all();
            else if (!subs.empty()) changed_.notify_all();
        }
    }

    // Reads one folder: its kept names, its files' sizes and times, and its
    // sub-folders (returned, to be read next).
    std::vector<Folder*> read(Folder& f, std::vector<char>& buffer, std::vector<Child>& children) {
        std::vector<Folder*> subs;
        if (f.parent) {
            if (before_open_) before_open_(f.path);
            f.fd = ::openat(f.parent->fd, f.path.c_str() + (f.path.size() - f.name_size), kOpenSubFolder);
        } else {
            f.fd = ::open(f.path.c_str(), kOpenFolder);
        }
        if (f.fd < 0) {
            // A sub-folder that has turned into a link (ELOOP, or ENOTDIR
            // where O_DIRECTORY is checked first) or into a file since its
            // parent was listed is no folder of the library any more: it is
            // skipped as one that vanished.
            const bool replaced = f.parent && (errno == ELOOP || errno == ENOTDIR);
            if (errno == ENOENT || replaced) f.vanished = true;
            else f.error = errno;
            finish(&f);
            return subs;
        }
        std::uint32_t sub_count = 0;
        children.clear();
        while (true) {
            // A failed read ends the listing of this folder; what was read stays.
            const ssize_t n = ::getdents64(f.fd, buffer.data(), buffer.size());
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
                at += entry->d_reclen;
                const char* name = entry->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
                bool is_folder = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN) {
                    // Some file systems do not report kinds in the listing.
                    struct stat st {};
                    if (::fstatat(f.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                    is_folder = S_ISDIR(st.st_mode);
                }
                const std::string_view view(name);
                Child c;
                if (is_folder) {
                    if (is_skipped_folder_name(view) || f.depth + 1 > audio::kMaxWalkDepth) continue;
                    ++sub_count;
                    c.is_folder = true;  // its record is made below, once the order is known
                } else {
                    if (!is_librarian_name(view)) continue;
                    struct stat st {};
                    if (::fstatat(f.fd, name, &st, 0) == 0) {
                        c.size_bytes = static_cast<std::uint64_t>(st.st_size);
                        c.modified_ms = modified_ms_of(st);
                    }
                    ++f.files;
                    f.file_name_bytes += view.size();
                }
                c.name_at = static_cast<std::uint32_t>(f.names.size());
                c.name_size = static_cast<std::uint32_t>(view.size());
                f.names.append(view);
                children.push_back(c);
            }
        }
        const std::string& names = f.names;
        std::sort(children.begin(), children.end(), [&names](const Child& a, const Child& b) {
            return std::string_view(names).substr(a.name_at, a.name_size) <
                   std::string_view(names).substr(b.name_at, b.name_size);
        });
        f.children.assign(children.begin(), children.end());
        if (sub_count > 0) {
            f.pending.fetch_add(sub_count, std::memory_order_relaxed);
            subs.reserve(sub_count);
            std::lock_guard lock(folders_m_);
            for (Child& c : f.children) {
                if (!c.is_folder) continue;
                Folder& sub = folders_.emplace_back();
                join_into(sub.path, f.path, std::string_view(names).substr(c.name_at, c.name_size));
                sub.parent = &f;
                sub.name_size = c.name_size;
                sub.depth = f.depth + 1;
                c.folder = &sub;
                subs.push_back(&sub);
            }
        }
        finish(&f);
        return subs;
    }

    // One unit of a folder's pending work is done; a folder whose subtree is
    // all read closes its descriptor and counts as done for its parent.
    static void finish(Folder* f) {
        while (f && f->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            if (f->fd >= 0) ::close(f->fd);
            f->fd = -1;
            f = f->parent;
        }
    }

    const BeforeOpen& before_open_;
    std::mutex folders_m_;
    std::deque<Folder> folders_;  // never moves a folder once made
    std::mutex m_;
    std::condition_variable changed_;
    std::vector<Folder*> stack_;
    std::size_t outstanding_ = 0;  // folders pushed and not read yet
};

// The files of one root in listing order: each folder's sorted children,
// sub-folders joined in depth first. The first folder that failed fails it.
Status join_listing(Folder* root, std::uint32_t root_index, Listing& out) {
    struct Step {
        Folder* folder;
        std::size_t next;
    };
    std::vector<Step> path{{root, 0}};
    while (!path.empty()) {
        Step& step = path.back();
        Folder& f = *step.folder;
        if (step.next == 0 && f.error != 0)
            return fail("Could not read folder " + lossy_utf8(f.path) + ": " + os_error_text(f.error));
        if (step.next == f.children.size()) {
            path.pop_back();
            continue;
        }
        const Child& c = f.children[step.next++];
        if (c.is_folder) {
            if (!c.folder->vanished) path.push_back({c.folder, 0});
            continue;
        }
        FoundFile file;
        file.path_at = out.text.size();
        join_into(out.text, f.path, std::string_view(f.names).substr(c.name_at, c.name_size));
        file.path_size = static_cast<std::uint32_t>(out.text.size() - file.path_at);
        out.text.push_back('\0');
        file.name_size = c.name_size;
        file.root = root_index;
        file.size_bytes = c.size_bytes;
        file.modified_ms = c.modified_ms;
        out.files.push_back(file);
    }
    return {};
}

}  // namespace

Result<Listing> walk_library(const std::vector<std::string>& folders, unsigned workers, const BeforeOpen& before_open) {
    Walk walk(before_open);
    std::vector<Folder*> roots;
    std::vector<std::uint32_t> root_index;
    for (std::size_t r = 0; r < folders.size(); ++r) {
        // A text with a NUL byte would name another folder: it names none.
        auto named = audio::folder_from_text(folders[r]);
        if (!named || !is_existing_folder(named->c_str())) continue;
        roots.push_back(walk.add_root(named->native()));
        root_index.push_back(static_cast<std::uint32_t>(r));
    }
    walk.run(roots, worker_count(1u << 20, workers));

    // The exact room the listing needs, so its text is built in place once.
    Listing out;
    std::size_t files = 0, bytes = 0;
    for (Folder* root : roots) {
        std::vector<Folder*> todo{root};
        while (!todo.empty()) {
            Folder* f = todo.back();
            todo.pop_back();
            files += f->files;
            bytes += f->file_name_bytes + f->files * (f->path.size() + 2);
            for (const Child& c : f->children)
                if (c.folder) todo.push_back(c.folder);
        }
    }
    out.text.reserve(bytes);
    out.files.reserve(files);
    for (std::size_t k = 0; k < roots.size(); ++k)
        if (auto st = join_listing(roots[k], root_index[k], out); !st) return st.failure();
    return out;
}

}  // namespace quillet::librarian
