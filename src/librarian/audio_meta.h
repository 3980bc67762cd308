#pragma once
// Guesses for one library entry: its length, whether it is a one-shot or a
// loop (from words in its name, else from its length), and its tempo from
// the file name.

#include <cstdint>
#include <optional>
#include <string_view>

#include "librarian/librarian_records.h"

namespace quillet::librarian {

// "oneshot", "loop" or "unknown" for a name and an optional length.
std::string_view guess_audio_kind(std::string_view name, std::optional<std::uint64_t> duration_ms);

// A tempo of 40..220 taken from a "120bpm" / "bpm_120" style file stem;
// none also when the pattern engine gives up on the stem (no guess beats a
// guess that skipped the pattern that comes first).
std::optional<std::uint32_t> guess_bpm(std::string_view stem);

// All three guesses for the file at `native_path` (the path's own bytes)
// shown as `name`; nullopt when it is no audio file. Never fails; safe to
// call side by side.
struct AudioGuess {
    std::optional<std::uint64_t> duration_ms;
    std::string_view audio_kind;  // one of guess_audio_kind's texts
    std::optional<std::uint32_t> bpm_estimate;
};
std::optional<AudioGuess> guess_audio(std::string_view name, std::string_view native_path);
// The same for a path whose bytes end in a NUL (a listing's own text): a
// file whose header states its length costs no allocation.
std::optional<AudioGuess> guess_audio(std::string_view name, const char* native_path);

// For an audio file, replaces duration_ms, audio_kind and bpm_estimate from
// the file at `native_path` (the path's own bytes, which need not be UTF-8)
// and the entry's name; any other entry is left exactly as it is. Never
// fails. Safe to call for different entries side by side.
void fill_audio_meta(LibrarianEntry& entry, std::string_view native_path);
// The same for the file the entry's path text names.
void fill_audio_meta(LibrarianEntry& entry);

}  // namespace quillet::librarian
