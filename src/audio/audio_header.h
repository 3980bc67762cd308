#pragma once
// The length an audio file states in its first bytes, for the headers that
// state it plainly: a ".wav" file's fmt and data chunks, AIFF/AIFC COMM with
// a whole SSND chunk, FLAC STREAMINFO and an MPEG audio Xing/Info frame.
// Each answer is the one the general decoders give for the same file (see
// audio_duration_ms); an odd, damaged or other header gives no answer, and
// then the decoders decide. Answers come from one read of the file's head,
// so a library of thousands of files is measured without a decoder per file.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "audio/regular_file.h"  // ByteReader

namespace quillet::audio {

// How much of a file the first read takes: the headers read here nearly
// always end well within it, and copying more would cost a library of small
// files more than the rare second read. Headers that reach further (large
// tags or chunks before the samples) are read on where they go.
inline constexpr std::size_t kHeadReadBytes = 16 * 1024;

// Milliseconds of `frames` at `rate`, truncated (0 for a rate of 0).
std::uint64_t frames_to_ms(std::uint64_t frames, std::uint32_t rate);

// The length in milliseconds the header settles, or none when the decoders
// must decide. `wav_name`: the file's name ends in ".wav" (any case), which
// makes a WAV header's stated data size the length even when the data is
// cut short.
std::optional<std::uint64_t> header_duration_ms(const ByteReader& read, std::uint64_t file_size, bool wav_name);

// The same for an open file of `file_size` bytes: one positioned read of its
// first kHeadReadBytes (16 KiB), more only where a header reaches past them.
std::optional<std::uint64_t> header_duration_ms(int fd, std::uint64_t file_size, bool wav_name);

}  // namespace quillet::audio
