#include "audio/loudness_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "base/platform.h"

namespace quillet::audio {

namespace {

// Two decimals for the number cells; nothing for an absent value.
std::string number_cell(const std::optional<double>& v) {
    if (!v) return {};
    return fixed_two_decimals(*v);
}

void quoted_cell(std::string& out, const std::string& text) {
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// Only "json" selects JSON; no character outside ASCII lower-cases to one of
// its letters, so folding ASCII letters decides exactly as full lower-casing.
bool is_json_format(const std::string& format) {
    if (format.size() != 4) return false;
    static constexpr char kJson[] = "json";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = format[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kJson[i]) return false;
    }
    return true;
}

// Writes the text into a pipe, device or other file that is no regular file,
// which cannot be replaced by renaming.
Status write_in_place(const std::filesystem::path& path, const std::string& text) {
    // Opened without blocking so that a named pipe without a reader fails
    // at once instead of holding the command forever; writes then block as
    // usual.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(os_error_text(errno));
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (const int e = write_all(fd, text.data(), text.size())) {
        ::close(fd);
        return fail(os_error_text(e));
    }
    if (::close(fd) != 0 && errno != EINTR) return fail(os_error_text(errno));
    return {};
}

// A report replaces a regular file (or takes a free name) through a
// temporary file renamed over it, so a write that fails half-way, on a full
// disk say, leaves the old report whole. A folder fails as it would when
// opened for writing.
Status write_report_file(const std::filesystem::path& path, const std::string& text) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
        if (!S_ISREG(st.st_mode)) return write_in_place(path, text);
    }
    return write_file_replace(path, text);
}

}  // namespace

std::string loudness_report_csv(const std::vector<LoudnessResult>& rows) {
    std::string out = "path,integrated_lufs,true_peak_dbtp,pass_streaming,streaming_hint,note\n";
    for (const LoudnessResult& r : rows) {
        quoted_cell(out, r.path);
        out += ',';
        out += number_cell(r.integrated_lufs);
        out += ',';
        out += number_cell(r.true_peak_dbtp);
        out += ',';
        out += r.pass_streaming ? "true" : "false";
        out += ',';
        quoted_cell(out, r.streaming_hint);
        out += ',';
        quoted_cell(out, r.note);
        out += '\n';
    }
    return out;
}

Result<std::string> loudness_report_json(const std::vector<LoudnessResult>& rows) {
    // The writer cannot fail on these records (non-finite numbers become null).
    return json::to_pretty(rows);
}

Status write_loudness_report(const std::filesystem::path& path, const std::vector<LoudnessResult>& rows,
                             const std::string& format) {
    if (path.has_parent_path()) {
        if (auto s = create_folders(path.parent_path()); !s) return fail("Could not create folder: " + s.error());
    }
    std::string text;
    if (is_json_format(format)) {
        auto j = loudness_report_json(rows);
        if (!j) return fail("Could not serialize JSON: " + j.error());
        text = std::move(*j);
    } else {
        text = loudness_report_csv(rows);
    }
    if (auto s = write_report_file(path, text); !s) return fail("Could not write report: " + s.error());
    return {};
}

Status export_loudness_report(const std::string& path, const std::vector<LoudnessResult>& rows,
                              const std::string& format) {
    // Judged as text first: the system would write a path holding a NUL byte
    // only up to it, that is into another file.
    const std::string trimmed = trim_ws(path);
    if (const int e = path_text_error(trimmed)) return fail("Could not write report: " + os_error_text(e));
    return write_loudness_report(path_from_text(trimmed), rows, trim_ws(format));
}

}  // namespace quillet::audio
