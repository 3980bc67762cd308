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

// For an audio file, replaces duration_ms, audio_kind and bpm_estimate from
// its path and name; any other entry is left exactly as it is. Never fails.
void fill_audio_meta(LibrarianEntry& entry);
// The same with the header read through the file's real path bytes: the
// entry's path is their text form, which names no file when they are not
// valid text.
void fill_audio_meta(LibrarianEntry& entry, std::string_view native_path);

}  // namespace quillet::librarian
