#include "audio/normalize.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Starts `argv[0]`, found on PATH, with the arguments as they are (no
// shell), standard input from /dev/null, and waits for it (a stop request
// ends it). `quiet` sends its output to /dev/null as well. Gives whether it
// exited with status 0, or the system's message when it could not be
// started.
Result<bool> run_program(const std::vector<std::string>& args, bool quiet) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (int e = posix_spawn_file_actions_init(&actions); e != 0) return fail(os_error_text(e));
    posix_spawnattr_t attr;
    if (int e = posix_spawnattr_init(&attr); e != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return fail(os_error_text(e));
    }
    int err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (err == 0 && quiet) {
        err = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (err == 0) err = posix_spawnattr_setsigmask(&attr, &none);
    if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (err == 0) err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    if (err == 0) err = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return fail(os_error_text(err));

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

// The rate our decoder reports for the source, or none when it cannot open
// the file (ffmpeg may still read what it cannot, such as Ogg).
std::optional<std::uint32_t> source_sample_rate(const fs::path& source) {
    auto track = open_audio_track(source);
    if (!track) return std::nullopt;
    return track->sample_rate();
}

Status normalize_ffmpeg(const fs::path& source, const fs::path& output) {
    std::vector<std::string> args{"ffmpeg"};
    for (auto& a : ffmpeg_normalize_args(source, output, source_sample_rate(source))) args.push_back(std::move(a));
    auto ran = run_program(args, false);
    if (!ran) return fail("Could not run ffmpeg: " + ran.error());
    if (!*ran) return fail("ffmpeg failed on " + path_text(source));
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
    PendingCopy(fs::path output, Status status, fs::path temp = {})
        : output_(std::move(output)), status_(std::move(status)), temp_(std::move(temp)) {}
    PendingCopy(PendingCopy&& o) noexcept
        : output_(std::move(o.output_)), status_(std::move(o.status_)), temp_(std::exchange(o.temp_, {})) {}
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
    return PendingCopy(output, {}, temp->path);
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
