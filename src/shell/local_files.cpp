/*
 * Turns audio file paths into local-file URLs and back, decides which requested paths may be
 * served, opens them for reading and answers Range headers. A requested path goes through
 * path_from_file_url, then allowed_local_file, which resolves links and checks the audio name and
 * the file type. open_local_file repeats those checks and checks the open descriptor again.
 * parse_range then picks the bytes to send from the file's size. No state is kept between calls.
 */
#include "shell/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>

#include "base/platform.h"
#include "audio/discovery.h"
#include "shell/context.h"

namespace quillet::shell {

namespace {

// Gives the value of one hex digit in either case, so 'B' gives 11. A return of -1 marks a
// character that is not a digit, which percent_decode treats as a bad escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Built from the scheme and host constants on each call. Both file_url_for_path and
// path_from_file_url use it, so the two forms stay in step.
std::string url_prefix() { return std::string(kFileScheme) + "://" + std::string(kFileHost) + "/"; }

// Compares ASCII byte by byte, ignoring case. The cast to unsigned char keeps bytes above 127 out
// of tolower's undefined negative range.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Parses the whole string as a decimal number. Empty text, a sign, trailing characters or a value
// above 2^64-1 give nullopt; "12x" stops at 'x' and is refused.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Only spaces and tabs count as blanks here.
std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string file_url_for_path(std::string_view path) {
    // The set encodeURIComponent leaves as it is.
    return url_prefix() + percent_encode(path, "!*'()");
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // An escape needs two characters after the '%'. For "%4" at the end of the text, i + 2
            // equals the size and the text is refused.
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        // Checked after decoding, so both a raw NUL and "%00" are refused, and a decoded path
        // never holds a byte that would cut a C string short.
        if (c == '\0') return std::nullopt;
        out += c;
    }
    return out;
}

std::optional<std::string> path_from_file_url(std::string_view url) {
    const std::string prefix = url_prefix();
    // The scheme and host compare without regard to case, and the whole prefix, including its
    // final slash, must be present.
    if (url.size() < prefix.size() || !ascii_iequal(url.substr(0, prefix.size()), prefix)) return std::nullopt;
    url.remove_prefix(prefix.size());
    // Query and fragment are cut before decoding, so an encoded "%3F" stays part of the name.
    if (auto cut = url.find_first_of("?#"); cut != std::string_view::npos) url = url.substr(0, cut);
    return percent_decode(url);
}

std::string not_allowed_text(std::string_view path) {
    return "asset protocol not configured to allow the path: " + std::string(path);
}

Result<std::filesystem::path> allowed_local_file(std::string_view path) {
    namespace fs = std::filesystem;
    const fs::path requested = path_from_text(path);
    // This first check works on the text alone. An empty or relative path, or one whose own name
    // fails the audio test, is refused without touching the file system.
    if (path.empty() || path.front() != '/' || !audio::is_audio_file(requested)) return fail(not_allowed_text(path));
    std::error_code ec;
    // canonical follows every link and fails for a missing file. The audio test is repeated on the
    // resolved name, so a link named like audio cannot lead to another kind of file.
    const fs::path resolved = fs::canonical(requested, ec);
    if (ec || !audio::is_audio_file(resolved)) return fail(not_allowed_text(path));
    struct stat st;
    // Only a regular file passes the stat on the resolved path, so directories, pipes and devices
    // are refused.
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(not_allowed_text(path));
    return resolved;
}

OpenLocalFile::~OpenLocalFile() {
    if (fd >= 0) ::close(fd);
}

Result<OpenLocalFile> open_local_file(const std::filesystem::path& file) {
    const std::string text = path_text(file);
    const auto allowed = allowed_local_file(text);
    if (!allowed) return fail(allowed.error());
    // The path must already be the resolved form that allowed_local_file returns. A path that
    // still goes through a link resolves elsewhere and is refused.
    if (*allowed != file) return fail(not_allowed_text(text));
    // Not following a link and not waiting on a pipe, and checked again on
    // the open descriptor, so that a swap after the checks above cannot make
    // the page read a pipe, a device or a link.
    OpenLocalFile out;
    out.fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (out.fd < 0) {
        const int err = errno;
        // O_NOFOLLOW gives ELOOP when the last component is a link, so that case is reported as a
        // refusal; other errors carry the system's text.
        return fail(err == ELOOP ? not_allowed_text(text) : os_error_text(err));
    }
    struct stat st;
    if (::fstat(out.fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(not_allowed_text(text));
    // The size is taken from the open descriptor, so it belongs to the file that is actually read.
    out.size = static_cast<std::uint64_t>(st.st_size);
    return out;
}

std::string_view audio_mime_type(std::string_view path) {
    const auto slash = path.rfind('/');
    // Only the last path segment gives the extension, so a dot in a folder name does not count.
    const auto ext = audio::name_extension(slash == std::string_view::npos ? path : path.substr(slash + 1));
    if (!ext) return "application/octet-stream";
    if (ascii_iequal(*ext, "wav")) return "audio/wav";
    if (ascii_iequal(*ext, "aif") || ascii_iequal(*ext, "aiff")) return "audio/aiff";
    if (ascii_iequal(*ext, "flac")) return "audio/flac";
    if (ascii_iequal(*ext, "mp3")) return "audio/mpeg";
    if (ascii_iequal(*ext, "ogg")) return "audio/ogg";
    if (ascii_iequal(*ext, "mid") || ascii_iequal(*ext, "midi")) return "audio/midi";
    return "application/octet-stream";
}

RangeAnswer parse_range(std::optional<std::string_view> header, std::uint64_t size) {
    RangeAnswer whole;
    if (!header) return whole;
    std::string_view h = trim_spaces(*header);
    const auto eq = h.find('=');
    if (eq == std::string_view::npos || !ascii_iequal(trim_spaces(h.substr(0, eq)), "bytes")) return whole;
    const std::string_view spec = trim_spaces(h.substr(eq + 1));
    // A list such as "0-1,5-9" is not split; the whole file is sent instead.
    if (spec.find(',') != std::string_view::npos) return whole;
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view a = trim_spaces(spec.substr(0, dash)), b = trim_spaces(spec.substr(dash + 1));

    RangeAnswer out;
    out.kind = RangeAnswer::Kind::Partial;
    if (a.empty()) {
        // The last n bytes.
        const auto n = parse_u64(b);
        if (!n) return whole;
        // A suffix of zero bytes, or any suffix of an empty file, leaves nothing to send.
        if (*n == 0 || size == 0) return RangeAnswer{RangeAnswer::Kind::Unsatisfiable, {}};
        // With size 1000, "-300" gives 700..999, and "-5000" asks for more than the file has and
        // gives 0..999.
        out.range.first = *n >= size ? 0 : size - *n;
        out.range.last = size - 1;
        return out;
    }
    const auto first = parse_u64(a);
    if (!first) return whole;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
        const auto l = parse_u64(b);
        // An end before the start, as in "5-3", is malformed and falls back to the whole file.
        if (!l || *l < *first) return whole;
        // An end past the file is cut to its last byte: with size 1000, "0-5000" gives 0..999.
        if (*l < last) last = *l;
    }
    // This is checked after the end. A start at or past the size, such as "1000-" on 1000 bytes or
    // any start on an empty file, is unsatisfiable.
    if (*first >= size) return RangeAnswer{RangeAnswer::Kind::Unsatisfiable, {}};
    out.range.first = *first;
    out.range.last = last;
    return out;
}

}  // namespace quillet::shell
