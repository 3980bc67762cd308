#include "librarian/audio_meta.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/platform.h"
#include "base/regex.h"
#include "audio/decode.h"
#include "audio/discovery.h"

namespace quillet::librarian {

using audio::audio_duration_ms;
using audio::is_audio_name;
using audio::name_stem;

namespace {

constexpr std::array<std::string_view, 5> kOneShotWords = {"oneshot", "one_shot", "one-shot", "hit", "stab"};
constexpr std::array<std::string_view, 4> kLoopWords = {"loop", "fill", "phrase", "top"};
constexpr std::uint64_t kOneShotBelowMs = 3000;
constexpr std::uint64_t kLoopAboveMs = 8000;
constexpr std::uint32_t kMinBpm = 40;
constexpr std::uint32_t kMaxBpm = 220;

// Compiled on first use and kept for the life of the process. The patterns
// are fixed, so a failure to compile is a build fault: stop with the label.
Regex compile_fixed(std::string_view pattern, const char* label) {
    auto re = Regex::compile(pattern);
    if (!re) {
        std::fprintf(stderr, "%s\n", label);
        std::abort();
    }
    return std::move(*re);
}

const Regex& bpm_number_first() {
    static const Regex re = compile_fixed("(?i)(\\d{2,3})\\s*bpm", "bpm num");
    return re;
}

const Regex& bpm_word_first() {
    static const Regex re = compile_fixed("(?i)bpm\\s*[_-]?\\s*(\\d{2,3})", "bpm word");
    return re;
}

std::string to_lower_full(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// The name a path's bytes end in, as the audio-name test reads it.
std::string_view last_component(std::string_view native) {
    while (native.size() > 1 && native.back() == '/') native.remove_suffix(1);
    const auto slash = native.rfind('/');
    return slash == std::string_view::npos ? native : native.substr(slash + 1);
}

// An unsigned 32-bit decimal number of ASCII digits only.
std::optional<std::uint32_t> parse_ascii_u32(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

}  // namespace

namespace {

std::string_view kind_of_lower(std::string_view lower, std::optional<std::uint64_t> duration_ms) {
    for (std::string_view w : kOneShotWords)
        if (lower.find(w) != std::string_view::npos) return "oneshot";
    for (std::string_view w : kLoopWords)
        if (lower.find(w) != std::string_view::npos) return "loop";
    if (duration_ms && *duration_ms < kOneShotBelowMs) return "oneshot";
    if (duration_ms && *duration_ms > kLoopAboveMs) return "loop";
    return "unknown";
}

}  // namespace

std::string_view guess_audio_kind(std::string_view name, std::optional<std::uint64_t> duration_ms) {
    // Most names are short ASCII, whose lower case needs neither ICU nor a
    // string: a library's files are guessed without an allocation each.
    char ascii[256];
    if (name.size() <= sizeof ascii &&
        std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (std::size_t k = 0; k < name.size(); ++k)
            ascii[k] = name[k] >= 'A' && name[k] <= 'Z' ? static_cast<char>(name[k] - 'A' + 'a') : name[k];
        return kind_of_lower(std::string_view(ascii, name.size()), duration_ms);
    }
    return kind_of_lower(to_lower_full(name), duration_ms);
}

std::optional<std::uint32_t> guess_bpm(std::string_view stem) {
    // Only each pattern's leftmost match counts. A pattern the engine gives
    // up on leaves the tempo unknown: what it would have found comes first.
    for (const Regex* re : {&bpm_number_first(), &bpm_word_first()}) {
        auto found = re->find(stem);
        if (!found) return std::nullopt;
        const std::optional<RegexMatch>& m = *found;
        if (!m) continue;
        auto value = parse_ascii_u32(m->str(1));
        if (value && *value >= kMinBpm && *value <= kMaxBpm) return value;
    }
    return std::nullopt;
}

void fill_audio_meta(LibrarianEntry& entry) { fill_audio_meta(entry, path_from_text(entry.path).native()); }

std::optional<AudioGuess> guess_audio(std::string_view name, std::string_view native_path) {
    if (!is_audio_name(last_component(native_path))) return std::nullopt;
    return guess_audio(name, std::string(native_path).c_str());
}

std::optional<AudioGuess> guess_audio(std::string_view name, const char* native_path) {
    if (!is_audio_name(last_component(native_path))) return std::nullopt;
    AudioGuess g;
    g.duration_ms = audio_duration_ms(native_path);
    g.audio_kind = guess_audio_kind(name, g.duration_ms);
    g.bpm_estimate = guess_bpm(name_stem(name));
    return g;
}

void fill_audio_meta(LibrarianEntry& entry, std::string_view native_path) {
    auto g = guess_audio(entry.name, native_path);
    if (!g) return;
    entry.duration_ms = g->duration_ms;
    entry.audio_kind = std::string(g->audio_kind);
    entry.bpm_estimate = g->bpm_estimate;
}

}  // namespace quillet::librarian
