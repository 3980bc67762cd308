#include "audio/normalize.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "base/ordered_pool.h"
#include "base/platform.h"
#include "base/stop_request.h"
#include "audio/decode.h"
#include "audio/discovery.h"
#include "audio/loudness.h"
#include "audio/regular_file.h"
#include "audio/wav.h"

extern char** environ;

namespace quillet::audio {

namespace {

constexpr double kTargetLufs = -14.0;
// 10^(-1/20): the linear amplitude of -1 dBFS.
constexpr double kCeilingFactor = 0.8912509381337456;
constexpr double kCeilingDb = -1.0;
constexpr const char* kLoudnormFilter = "loudnorm=I=-14:TP=-1:LRA=11";

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string strip_trailing_separators(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// A path handed to ffmpeg as an argument. A relative path that begins with
// "-" would be taken for an option, and one whose first component holds a
// ":" for a protocol ("http:", "concat:"); "./" in front keeps both plain
// files.
std::string ffmpeg_path_arg(const fs::path& p) {
    const std::string& s = p.native();
    if (s.empty() || s.front() == '/') return s;
    const std::string_view first = std::string_view(s).substr(0, s.find('/'));
    if (s.front() == '-' || first.find(':') != std::string_view::npos) return "./" + s;
    return s;
}

// Waits for the child `pid` to end and gives its status; false when it could
// not be waited for or a stop request ended it. A stop request kills it at
// once: all it writes is a temporary file that the caller then removes, and
// one long run must not hold up a closing window. Its end is watched through
// a pidfd, so a child that ends is seen at once; where the system gives
// none, the wait looks every 20 ms.
bool wait_unless_stopped(pid_t pid, int& status) {
    // Through syscall(): the C library's own wrapper is missing or lacks C
    // linkage in some versions.
#ifdef SYS_pidfd_open
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    const int pidfd = -1;
#endif
    bool ended = false;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            ended = true;
            break;
        }
        if (r < 0 && errno != EINTR) break;
        if (stop_requested()) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        pollfd ready{pidfd, POLLIN, 0};
        if (pidfd >= 0) (void)::poll(&ready, 1, 50);
        else (void)::poll(nullptr, 0, 20);
    }
    if (pidfd >= 0) ::close(pidfd);
    return ended;
}

// The paths to try for a program name, in the order execvp tries them: a
// name holding a "/" as it is, else the name in each folder of PATH (an empty
// entry is the current folder; without PATH the C library's default).
std::vector<std::string> program_paths(const std::string& name) {
    if (name.find('/') != std::string::npos) return {name};
    const char* env = std::getenv("PATH");
    const std::string_view list = env ? env : "/bin:/usr/bin";
    std::vector<std::string> paths;
    for (std::size_t at = 0;;) {
        const std::size_t colon = list.find(':', at);
        const std::string_view dir = list.substr(at, colon == std::string_view::npos ? list.npos : colon - at);
        paths.push_back(dir.empty() ? name : std::string(dir) + "/" + name);
        if (colon == std::string_view::npos) break;
        at = colon + 1;
    }
    return paths;
}

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// What the child needs between fork and exec, all made before the fork: the
// child of a process with other threads may only make async-signal-safe
// calls (no allocation, no locks).
struct ChildPlan {
    std::vector<const char*> paths;  // to try in order
    char* const* argv = nullptr;
    bool quiet = false;
    pid_t parent = 0;
    int report = -1;      // the write end of the start report, close-on-exec
    int last_fd = 0;      // the highest descriptor there can be, for the fallback
};

// Opens /dev/null onto `target`; false when it cannot.
bool null_onto(int target, int flags) {
    const int fd = ::open("/dev/null", flags | O_NOCTTY);
    if (fd < 0) return false;
    if (fd != target) {
        if (::dup2(fd, target) < 0) return false;
        ::close(fd);
    }
    return true;
}

// The child's side, up to exec: only async-signal-safe calls. Reports why it
// could not start (an error number) on the report pipe and ends.
[[noreturn]] void start_child(const ChildPlan& plan) {
    int err = 0;
    // Dies with the thread that started it: the program killed (even with
    // SIGKILL) leaves no ffmpeg running on. The signal comes when the
    // *thread* that forked ends, not the process; every caller waits for its
    // child on the thread that started it (the pool's workers each wait for
    // their own ffmpeg), and that thread is waiting for the start report
    // right now, so only the end of the whole process can come before the
    // request: then the parent is another process already.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent) ::_exit(127);

    // Signals as a new program expects them: none blocked, every caught one
    // and SIGPIPE at its default (ignored ones stay ignored). The handlers go
    // before the mask, so no handler of this program runs in the child.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        if (sig == SIGPIPE || old.sa_handler != SIG_IGN) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            (void)::sigaction(sig, &dfl, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Descriptors 0-2 and nothing more: standard input from /dev/null, the
    // output too when quiet; everything from 3 up is closed at exec (the
    // report pipe only then, which tells the parent that exec went through).
    if (!null_onto(STDIN_FILENO, O_RDONLY) ||
        (plan.quiet && (!null_onto(STDOUT_FILENO, O_WRONLY) || ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0)))
        err = errno;
    if (err == 0) {
#ifdef SYS_close_range
        const bool marked = ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0;
#else
        const bool marked = false;
#endif
        // Systems before Linux 5.11: each descriptor is closed by hand.
        if (!marked)
            for (int fd = 3; fd <= plan.last_fd; ++fd)
                if (fd != plan.report) (void)::close(fd);
    }

    if (err == 0) {
        // As execvp: a path that is missing or not a folder goes on to the
        // next, one that may not be run is remembered, anything else ends
        // the search.
        bool denied = false;
        err = ENOENT;
        for (const char* path : plan.paths) {
            ::execve(path, plan.argv, environ);
            err = errno;
            if (err == EACCES) {
                denied = true;
                continue;
            }
            if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) break;
        }
        if (denied && (err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT))
            err = EACCES;
    }
    while (::write(plan.report, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Starts `args[0]`, found on PATH, with the arguments as they are (no
// shell), standard input from /dev/null, no other descriptor of this program,
// and tied to the life of the calling thread (see start_child); waits for it
// (a stop request ends it) on this thread. `quiet` sends its output to
// /dev/null as well. Gives whether it exited with status 0, or the system's
// message when it could not be started.
Result<bool> run_program(const std::vector<std::string>& args, bool quiet) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> paths = program_paths(args[0]);

    ChildPlan plan;
    for (const std::string& p : paths) plan.paths.push_back(p.c_str());
    plan.argv = argv.data();
    plan.quiet = quiet;
    plan.parent = ::getpid();
    struct rlimit files {};
    plan.last_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
                           files.rlim_cur < static_cast<rlim_t>(INT_MAX)
                       ? static_cast<int>(files.rlim_cur) - 1
                       : 65535;

    // The start report: the child writes an error number when it cannot
    // start; the pipe closes without one when exec went through. Kept above
    // 2, where the child's standard streams go.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    for (int& fd : report) {
        if (fd > 2) continue;
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const int e = errno;
        ::close(fd);
        fd = moved;
        if (moved < 0) {
            for (int other : report)
                if (other >= 0) ::close(other);
            return fail(os_error_text(e));
        }
    }
    plan.report = report[1];

    // Every signal is held back across the fork, so that none is handled by
    // this program's handlers in the child before it resets them.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) start_child(plan);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return fail(os_error_text(fork_error));
    }
    int start_error = 0;
    ssize_t n;
    while ((n = ::read(report[0], &start_error, sizeof start_error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(os_error_text(n == static_cast<ssize_t>(sizeof start_error) ? start_error : EIO));
    }

    int status = 0;
    if (!wait_unless_stopped(pid, status)) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ffmpeg_runs() {
    auto r = run_program({"ffmpeg", "-version"}, true);
    return r && *r;
}

Status normalize_builtin(const fs::path& source, const fs::path& output) {
    auto audio = decode_to_stereo(source);
    if (!audio) return audio.failure();
    auto figures = measure_loudness(*audio);
    if (!figures) return figures.failure();
    auto gain = builtin_normalize_gain(*audio, figures->integrated_lufs);
    if (!gain) return gain.failure();
    return write_stereo_wav(output, *audio, *gain);
}

// What our decoders tell of a source before ffmpeg reads it: its rate, so
// that the copy keeps it, and what its length is checked against. Nothing
// when they cannot open it (ffmpeg may still read what they cannot, such as
// Ogg).
struct SourceFacts {
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint64_t> stated_frames;  // as the decoders deliver them
    bool mpeg = false;
};

SourceFacts source_facts(const fs::path& source) {
    SourceFacts facts;
    auto track = open_audio_track(source);
    if (!track) return facts;
    facts.sample_rate = track->sample_rate();
    facts.stated_frames = track->stated_frames();
    facts.mpeg = track->container() == Container::Mpeg;
    return facts;
}

// How far a copy's length may lie from its source's. ffmpeg keeps every
// frame of a source at the rate it is asked to keep (WAV of any sample kind,
// AIFF, FLAC: not one frame apart in any file tried), so this only covers
// rounding.
constexpr double kLengthToleranceSeconds = 0.005;
// ffmpeg drops the encoder's delay and padding that an MP3's Info/LAME tag
// states (two counts of 12 bits each), while our decoder keeps them (see
// mpeg_info.h): an MP3 copy may be shorter by up to that many samples
// (1504 to 2130 in the files tried, 44 to 214 ms).
constexpr double kMpegTrimmedSamples = 2 * 4095;

// Whether a copy that ffmpeg says it made is whole: its WAV header reads and
// the sizes it states agree with the file's (the RIFF chunk spans the file,
// the data chunk lies within it), and it is as long as the source where the
// source's length is known. Where our decoders cannot tell it (a format only
// ffmpeg reads, an MPEG file past the size up to which frames are counted)
// only the header is checked against the size.
bool copy_is_whole(const fs::path& copy, const fs::path& source, const SourceFacts& facts) {
    auto file = open_regular_file(copy);
    if (!file) return false;
    const ByteReader read = fd_reader(file->handle.get());
    const auto header = read_wav_header(read);
    std::uint8_t riff_size[4];
    if (!header || header->sample_rate == 0 || read(4, riff_size, sizeof riff_size) != sizeof riff_size) return false;
    const std::uint64_t riff_end = 8 + (static_cast<std::uint64_t>(riff_size[0]) | riff_size[1] << 8 |
                                        riff_size[2] << 16 | static_cast<std::uint64_t>(riff_size[3]) << 24);
    if (riff_end != file->size || header->data_offset + header->data_size > file->size) return false;

    std::optional<double> source_seconds;
    if (facts.stated_frames && facts.sample_rate && *facts.sample_rate > 0) {
        source_seconds = static_cast<double>(*facts.stated_frames) / *facts.sample_rate;
    } else if (facts.sample_rate) {
        if (auto ms = audio_duration_ms_by_decoders(source)) source_seconds = static_cast<double>(*ms) / 1000.0;
    }
    if (!source_seconds) return true;
    const double seconds = static_cast<double>(header->frames()) / header->sample_rate;
    double shortest = *source_seconds - kLengthToleranceSeconds;
    if (facts.mpeg && facts.sample_rate && *facts.sample_rate > 0) shortest -= kMpegTrimmedSamples / *facts.sample_rate;
    return seconds >= shortest && seconds <= *source_seconds + kLengthToleranceSeconds;
}

Status normalize_ffmpeg(const fs::path& source, const fs::path& output) {
    const SourceFacts facts = source_facts(source);
    std::vector<std::string> args{"ffmpeg"};
    for (auto& a : ffmpeg_normalize_args(source, output, facts.sample_rate)) args.push_back(std::move(a));
    auto ran = run_program(args, false);
    if (!ran) return fail("Could not run ffmpeg: " + ran.error());
    // The exit status is a claim, not a proof: ffmpeg 5.1 exits with 0 when
    // the disk fills while it writes the trailer, and its copy is then cut
    // off with the header it began with.
    if (!*ran || !copy_is_whole(output, source, facts)) return fail("ffmpeg failed on " + path_text(source));
    return {};
}

// The ending of a copy's temporary name, so ffmpeg picks the format.
constexpr std::string_view kTempSuffix = ".wav";

// One file's copy, made but not yet in place: written under a temporary name
// beside the output (ending in ".wav", so ffmpeg picks the format), renamed
// over the output only when its turn comes. A link at the output name is
// replaced, never written through; a run that is stopped leaves no cut-off
// file under a final name, and a copy that is never put in place (a file
// before it failed) is removed with this record.
class PendingCopy {
public:
    PendingCopy(fs::path output, Status status, fs::path temp = {}, TempLock lock = {})
        : output_(std::move(output)), status_(std::move(status)), temp_(std::move(temp)), lock_(std::move(lock)) {}
    PendingCopy(PendingCopy&& o) noexcept
        : output_(std::move(o.output_)),
          status_(std::move(o.status_)),
          temp_(std::exchange(o.temp_, {})),
          lock_(std::move(o.lock_)) {}
    PendingCopy& operator=(PendingCopy&&) = delete;
    ~PendingCopy() {
        if (!temp_.empty()) ::unlink(temp_.c_str());
    }

    // Puts the copy in place, or gives the failure that made none.
    Status commit() {
        if (!status_) return status_;
        const fs::path temp = std::exchange(temp_, {});
        if (::rename(temp.c_str(), output_.c_str()) != 0) {
            const int err = errno;
            ::unlink(temp.c_str());
            return fail("Could not create WAV: " + os_error_text(err));
        }
        return {};
    }

private:
    fs::path output_;
    Status status_;
    fs::path temp_;
    // Marks the temporary file as being written until it is renamed or
    // removed (released after the destructor's unlink).
    TempLock lock_;
};

// Makes one file's copy (its output's folder first), as far as it can go
// without touching the output name itself.
PendingCopy prepare_copy(const fs::path& source, const fs::path& output, bool use_ffmpeg, unsigned mode) {
    if (output.has_parent_path()) {
        if (auto s = create_folders(output.parent_path()); !s)
            return PendingCopy(output, fail("Could not create folder: " + s.error()));
    }
    auto temp = create_temp_beside(output, kTempSuffix);
    if (!temp) return PendingCopy(output, fail("Could not create WAV: " + temp.error()));
    // The copy is written by name (ffmpeg, or the WAV writer); its lock is
    // held on, so no other run takes the file for a killed one's leftover.
    ::close(temp->fd);
    Status done = use_ffmpeg ? normalize_ffmpeg(source, temp->path) : normalize_builtin(source, temp->path);
    // A copy cut short by a stop request (ffmpeg is killed) failed for that
    // reason only.
    if (!done && stop_requested()) done = fail(stopped_text());
    if (done && ::chmod(temp->path.c_str(), static_cast<mode_t>(mode)) != 0)
        done = fail("Could not create WAV: " + os_error_text(errno));
    if (!done) {
        ::unlink(temp->path.c_str());
        return PendingCopy(output, std::move(done));
    }
    return PendingCopy(output, {}, temp->path, std::move(temp->lock));
}

// Each folder below the output folder that holds `output`, deepest first.
template <class Each>
void folders_of(const fs::path& output_folder, const fs::path& output, Each each) {
    for (fs::path d = output.parent_path(); d.native().size() > output_folder.native().size(); d = d.parent_path())
        each(d.native());
}

// The folders below the output folder that hold outputs and exist now.
std::set<std::string> existing_folders(const fs::path& output_folder, const std::vector<fs::path>& outputs) {
    std::set<std::string> seen, existing;
    for (const fs::path& output : outputs)
        folders_of(output_folder, output, [&](const std::string& d) {
            struct stat st {};
            if (seen.insert(d).second && ::stat(d.c_str(), &st) == 0) existing.insert(d);
        });
    return existing;
}

// After a run that ended before its end: the folders that copies of files
// from `reached` on created (and a plain run that ended there would never
// have made) are removed again, deepest first, if they are empty. `existed`
// holds the folders that were there before the run.
void remove_folders_made_ahead(const fs::path& output_folder, const std::vector<fs::path>& outputs,
                               std::size_t reached, const std::set<std::string>& existed) {
    std::set<std::string> kept = existed;
    auto folders_of = [&](const fs::path& output, auto&& each) { audio::folders_of(output_folder, output, each); };
    for (std::size_t i = 0; i < reached && i < outputs.size(); ++i)
        folders_of(outputs[i], [&](const std::string& d) { kept.insert(d); });
    std::set<std::string, std::greater<>> made;
    for (std::size_t i = reached; i < outputs.size(); ++i)
        folders_of(outputs[i], [&](const std::string& d) {
            if (!kept.count(d)) made.insert(d);
        });
    for (const std::string& d : made) ::rmdir(d.c_str());
}

// The path with every link resolved; a part that does not exist yet is
// appended as written to its deepest existing folder, resolved.
fs::path resolved_form(const fs::path& p) {
    std::error_code ec;
    fs::path existing = fs::absolute(p, ec);
    if (ec) existing = p;
    existing = existing.lexically_normal();
    if (!existing.has_filename() && existing != existing.root_path()) existing = existing.parent_path();
    fs::path rest;
    for (;;) {
        if (char* real = ::realpath(existing.c_str(), nullptr)) {
            fs::path out(real);
            std::free(real);
            return rest.empty() ? out : out / rest;
        }
        if (!existing.has_relative_path()) return p;
        rest = rest.empty() ? existing.filename() : existing.filename() / rest;
        existing = existing.parent_path();
    }
}

// Whether `inner` is `outer` or lies below it (both resolved).
bool lies_within(const std::string& inner, const std::string& outer) {
    if (outer == "/") return true;
    return inner.size() >= outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           (inner.size() == outer.size() || inner[outer.size()] == '/');
}

// Refuses an output folder that, links resolved, is the source folder, lies
// inside it or contains it: copies written there would replace or mix with
// the files being read.
Status check_apart_from_source(const fs::path& folder, const std::string& source_real) {
    const std::string out = resolved_form(folder).native();
    const std::string shown = path_text(folder);
    const std::string resolved = lossy_utf8(out);
    if (out == source_real)
        return fail("Output folder " + shown + " is the source folder (it resolves to " + resolved + ").");
    if (lies_within(out, source_real))
        return fail("Output folder " + shown + " lies inside the source folder (it resolves to " + resolved + ").");
    if (lies_within(source_real, out))
        return fail("Output folder " + shown + " contains the source folder (it resolves to " + resolved + ").");
    return {};
}

}  // namespace

fs::path loudness_output_folder(const fs::path& source_folder) {
    // Trailing separators and "." components name the same folder.
    std::string s = strip_trailing_separators(source_folder.native());
    while (s.size() >= 2 && s.ends_with("/.")) {
        s = s.size() == 2 ? std::string("/") : strip_trailing_separators(s.substr(0, s.size() - 2));
    }

    std::string base;  // the folder the output goes into
    std::string name;  // the source folder's own name
    if (s == "/") {
        base = s;  // a root has no parent and no name
    } else {
        const auto slash = s.rfind('/');
        name = slash == std::string::npos ? s : s.substr(slash + 1);
        if (slash != std::string::npos) base = slash == 0 ? std::string("/") : s.substr(0, slash);
        if (name == "." || name == "..") name.clear();
        if (lossy_utf8(name) != name) name.clear();
    }
    if (name.empty()) name = "folder";
    name += "_loudness";
    return base.empty() ? fs::path(name) : fs::path(base) / name;
}

std::vector<fs::path> plan_normalized_outputs(const fs::path& source_folder, const fs::path& output_folder,
                                              const std::vector<fs::path>& files) {
    const std::string src = strip_trailing_separators(source_folder.native());
    std::vector<fs::path> out(files.size());
    std::vector<bool> converted(files.size(), false);

    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& f = files[i].native();
        std::string rel;
        if (f.size() > src.size() && f.compare(0, src.size(), src) == 0) {
            rel = f.substr(src.size());
            rel.erase(0, rel.find_first_not_of('/'));
        }
        if (rel.empty()) rel = files[i].filename().native();
        fs::path natural = output_folder / rel;
        const std::string file_name = natural.filename().native();
        const auto ext = name_extension(file_name);
        if (!(ext && ascii_iequals(*ext, "wav"))) {
            natural.replace_filename(std::string(name_stem(file_name)) + ".wav");
            converted[i] = true;
        }
        out[i] = std::move(natural);
    }

    // Names that stay as they are and the mirrored sub-folders claim their
    // names first; converted files then take theirs in listing order, and a
    // taken name falls back to the full source name with ".wav" appended.
    std::set<std::string> taken;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!converted[i]) taken.insert(out[i].native());
        for (fs::path dir = out[i].parent_path(); dir.native().size() > output_folder.native().size();
             dir = dir.parent_path())
            taken.insert(dir.native());
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!converted[i]) continue;
        if (taken.insert(out[i].native()).second) continue;
        const std::string source_name = files[i].filename().native();
        fs::path alt = out[i];
        alt.replace_filename(source_name + ".wav");
        for (unsigned k = 2; !taken.insert(alt.native()).second; ++k)
            alt.replace_filename(source_name + " (" + std::to_string(k) + ").wav");
        out[i] = std::move(alt);
    }
    return out;
}

Result<float> builtin_normalize_gain(const DecodedAudio& audio, double lufs) {
    const double d = kTargetLufs - lufs;
    if (!std::isfinite(d)) return fail("Could not compute gain for normalization.");
    float gain = static_cast<float>(std::pow(10.0, d / 20.0));
    if (!audio.samples.empty()) {
        // Rounding is monotonic, so the largest product |s| * gain comes from
        // the largest |s|: no scaled copy of the samples is needed.
        float largest = 0.0f;
        for (float s : audio.samples)
            if (!std::isnan(s)) largest = std::max(largest, std::fabs(s));
        const float p = largest * gain;
        if (p > 0.0f && 20.0 * std::log10(static_cast<double>(p)) > kCeilingDb)
            gain = static_cast<float>(static_cast<double>(gain) * (kCeilingFactor / static_cast<double>(p)));
    }
    return gain;
}

std::vector<std::string> ffmpeg_normalize_args(const fs::path& source, const fs::path& output,
                                               std::optional<std::uint32_t> sample_rate) {
    std::vector<std::string> args{"-hide_banner", "-y", "-nostdin", "-i", ffmpeg_path_arg(source), "-af",
                                  kLoudnormFilter};
    // loudnorm works at 192 kHz inside and ffmpeg keeps that rate unless told
    // otherwise: the copy would be four times the size at a rate the source
    // never had.
    if (sample_rate) {
        args.emplace_back("-ar");
        args.push_back(std::to_string(*sample_rate));
    }
    args.push_back(ffmpeg_path_arg(output));
    return args;
}

Result<std::string> normalize_loudness_files(const fs::path& source_folder, const std::vector<fs::path>& files,
                                             bool use_ffmpeg_setting, EventSink* events, unsigned worker_limit) {
    const bool use_ffmpeg = use_ffmpeg_setting && ffmpeg_runs();

    // The output folder must stay apart from the source folder, links
    // resolved, before anything is created or written.
    const fs::path output_folder = loudness_output_folder(source_folder);
    const std::string source_real = resolved_form(source_folder).native();
    if (auto s = check_apart_from_source(output_folder, source_real); !s) return s.failure();
    struct stat st {};
    const bool output_existed = ::stat(output_folder.c_str(), &st) == 0;
    if (auto s = create_folders(output_folder); !s) return fail("Could not create output folder: " + s.error());

    const std::vector<fs::path> outputs = plan_normalized_outputs(source_folder, output_folder, files);
    if (output_existed) {
        // An earlier output folder may hold sub-folders that are links into
        // the source, and temporary files of a run that was stopped.
        // Temporary names hold the output name shortened to fit.
        std::map<std::string, std::set<std::string, std::less<>>> names_by_folder;
        for (const fs::path& output : outputs)
            names_by_folder[output.parent_path().native()].insert(
                temp_name_part(output.filename().native(), kTempSuffix.size()));
        for (const auto& folder_names : names_by_folder) {
            const std::string& dir = folder_names.first;
            const auto& names = folder_names.second;
            if (dir != output_folder.native()) {
                if (auto s = check_apart_from_source(dir, source_real); !s) return s.failure();
            }
            remove_stale_temp_files(dir, [&names](std::string_view n) { return names.find(n) != names.end(); });
        }
    }
    const unsigned mode = 0666u & ~current_umask();
    const std::uint64_t total = std::max<std::uint64_t>(files.size(), 1);
    // Copies are made side by side; in listing order each is then put in
    // place and the next file announced, so the events, the copies and the
    // first failure are those of a plain loop over the files.
    const std::size_t count = files.size();
    const unsigned workers = worker_count(count, worker_limit);
    // Known for one worker too: a stop can cut its file short.
    const std::set<std::string> existed = existing_folders(output_folder, outputs);
    auto announce = [&](std::size_t i) {
        (void)emit_event_json(events, kLoudnessProgressEvent,
                              json::to_compact(LoudnessProgress{i + 1, total, path_text(files[i]), "normalizing"}));
    };
    std::optional<Failure> failed;
    std::size_t last = 0;
    if (count > 0) announce(0);
    // After a stop request no file is started; the copies in progress are
    // finished or cut short (ffmpeg is killed), and those complete in
    // listing order up to the first that is not are still put in place.
    run_ordered<PendingCopy>(
        count, workers,
        [&](std::size_t i) {
            if (stop_requested()) return PendingCopy(outputs[i], fail(stopped_text()));
            return prepare_copy(files[i], outputs[i], use_ffmpeg, mode);
        },
        [&](std::size_t i, PendingCopy&& copy) {
            if (Status done = copy.commit(); !done) {
                failed = done.failure();
                last = i;
                return false;
            }
            if (i + 1 < count) announce(i + 1);
            return true;
        });
    if (failed && stop_requested()) {
        // The stopped file and those after it leave nothing, not even a
        // folder of their own.
        remove_folders_made_ahead(output_folder, outputs, last, existed);
        return fail(stopped_text());
    }
    if (failed) {
        if (workers > 1) remove_folders_made_ahead(output_folder, outputs, last + 1, existed);
        return *failed;
    }
    (void)emit_event_json(events, kLoudnessProgressEvent, json::to_compact(LoudnessProgress{total, total, "", "done"}));
    return path_text(output_folder);
}

Result<std::string> normalize_loudness_folder(EventSink* events, const std::string& folder,
                                              std::optional<bool> recursive, bool use_ffmpeg, unsigned workers) {
    auto source_r = folder_from_text(trim_ws(folder));
    if (!source_r) return source_r.failure();
    const fs::path& source = *source_r;
    auto listed = recursive.value_or(true) ? list_audio_files_recursive(source) : list_audio_files_flat(source);
    if (!listed) return listed.failure();
    return normalize_loudness_files(source, *listed, use_ffmpeg, events, workers);
}

}  // namespace quillet::audio
