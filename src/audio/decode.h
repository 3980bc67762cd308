#pragma once
// Audio files into samples and samples into files.
//  - open_audio_track(): opens a WAV, AIFF, FLAC or MPEG audio file and reads
//    it as interleaved stereo float frames, chunk by chunk, in bounded memory.
//  - decode_stereo_chunks(): the same as a callback per chunk (for meters).
//  - decode_to_stereo(): the whole file as one DecodedAudio;
//    decode_to_stereo_for_wav() refuses what a WAV copy could not hold.
//  - audio_duration_ms(): the length from a header where one states it;
//    decodes only when none does (and then only files up to 80 MiB).
//  - write_stereo_wav(): 16-bit PCM stereo WAV with a gain.
//
// Down-mix of N source channels c0..c(N-1) (front left, front right, others):
//   N = 1: left = right = c0;  N = 2: c0, c1;
//   N >= 3: left = (c0 + c2 + … + c(N-1)) / d, right = (c1 + c2 + …) / d with
//   d = (N - 2) * 0.5 + 1; each side then clamped to -1..1 (NaN passes).
// Integer samples are scaled by 1 / 2^(bits-1).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/regular_file.h"
#include "base/result.h"

namespace quillet::audio {

namespace fs = std::filesystem;

inline constexpr std::uint32_t kDefaultSampleRate = 44100;
// Files longer than this get no length when no header states one.
inline constexpr std::uint64_t kCountingSizeLimit = 83'886'080;

struct DecodedAudio {
    std::vector<float> samples;  // interleaved stereo, left first, each in -1..1
    std::uint32_t sample_rate = kDefaultSampleRate;
    std::uint16_t channels = 2;
};

enum class Container : std::uint8_t { Wav, Aiff, Flac, Mpeg };

// An open audio file and its track, owning the file until destroyed.
class OpenedTrack {
public:
    OpenedTrack(OpenedTrack&&) noexcept;
    OpenedTrack& operator=(OpenedTrack&&) noexcept;
    ~OpenedTrack();

    Container container() const;
    // The track's stated rate, or 44100 when it states none.
    std::uint32_t sample_rate() const;
    // The file's size in bytes when it was opened.
    std::uint64_t file_size() const;
    // The number of sample frames the file states for itself: the WAV or
    // AIFF header's count, FLAC's total when it is recorded, and for MPEG
    // audio only a Xing/Info header's count of frames times the frame length
    // (encoder delay and padding included, as decoding delivers them). None
    // when nothing states it.
    std::optional<std::uint64_t> stated_frames() const;

    // Decodes the next frames into `out` as interleaved stereo (at most
    // out.size() / 2 frames) and gives the number of frames written; 0 once
    // the stream has ended or a read error stopped it.
    std::size_t read_stereo(std::span<float> out);
    // Decodes the rest of the stream without mixing and gives its frame
    // count (for lengths that no header states).
    std::uint64_t count_remaining_frames();
    // Frames decoded so far.
    std::uint64_t frames_decoded() const;

    struct Impl;

private:
    friend Result<OpenedTrack> open_audio_track(const fs::path& path);
    friend std::optional<std::uint64_t> audio_duration_ms(const char* native_path);
    friend std::optional<std::uint64_t> audio_duration_ms_by_decoders(const fs::path& path);
    explicit OpenedTrack(std::unique_ptr<Impl> impl);
    // Without a decoder the track can only tell its figures (for lengths).
    static Result<OpenedTrack> open(const fs::path& path, bool with_decoder);
    // The same over a file already open. `shown` names the file in errors;
    // without it (lengths, whose callers drop the errors) a failure carries
    // no text, which spares building one and lets failed opens run side by
    // side.
    static Result<OpenedTrack> open(OpenedFile file, const fs::path* shown, bool with_decoder);
    // audio_duration_ms_by_decoders over a file already open whose name is
    // `file_name`.
    static std::optional<std::uint64_t> length_by_decoders(OpenedFile file, std::string_view file_name);
    std::unique_ptr<Impl> impl_;
};

// Errors: "Could not open {path}: {system message}" (also for anything that
// is not a regular file, so a named pipe never blocks), "Unsupported or
// corrupt audio: {decoder message}" (Ogg, MIDI, CAF, … and damaged files),
// "No audio track found.".
Result<OpenedTrack> open_audio_track(const fs::path& path);

// Called with each decoded run of interleaved stereo frames (already mixed
// and clamped) and the track's rate; a failure it returns stops decoding.
using StereoChunkFn = std::function<Status(std::span<const float> stereo, std::uint32_t sample_rate)>;

// Streams the whole file through `on_chunk` and gives the frame count.
// Fails as open_audio_track does, with "No audio samples decoded." when the
// file gave no frames, or with the callback's failure. A file cut short gives
// the frames before the cut.
Result<std::uint64_t> decode_stereo_chunks(const fs::path& path, const StereoChunkFn& on_chunk);

// The whole file as stereo samples; errors as decode_stereo_chunks.
Result<DecodedAudio> decode_to_stereo(const fs::path& path);

// decode_to_stereo for a 16-bit stereo WAV copy (the preview cache): audio
// whose header states more frames than such a file holds is refused before
// anything is decoded, and audio that turns out longer while decoding is
// counted to its end without being kept; both fail with write_stereo_wav's
// text, too_long_for_wav_text().
Result<DecodedAudio> decode_to_stereo_for_wav(const fs::path& path);

// "Could not create WAV: the audio is too long for a WAV file ({} bytes of
// samples, at most {})".
std::string too_long_for_wav_text(std::uint64_t data_bytes);

// Length in milliseconds (truncated), or none. Never fails with a message.
// The file is opened once; where its head states the length plainly (see
// audio_header.h) nothing else is read, and otherwise the decoders go on
// with the same descriptor, as audio_duration_ms_by_decoders.
std::optional<std::uint64_t> audio_duration_ms(const fs::path& path);
// The same for a path given as its own NUL-terminated bytes, for callers that
// hold many paths as text (a library's listing): nothing is allocated on the
// way unless the decoders must decide.
std::optional<std::uint64_t> audio_duration_ms(const char* native_path);

// The length as the decoders find it, which audio_duration_ms always equals:
//  1. ".wav": the data chunk's stated size from the WAV header;
//  2. the container's stated frame count (MPEG: a Xing/Info header, else a
//     walk over the frame headers for files up to 80 MiB);
//  3. decoding and counting, for files up to 80 MiB.
std::optional<std::uint64_t> audio_duration_ms_by_decoders(const fs::path& path);

// Writes the samples times `gain` as a 2-channel 16-bit PCM WAV at the
// audio's rate, replacing any file there and creating missing parent folders.
// Each value: clamp(s * gain, -1, 1) * 32767, truncated (NaN -> 0).
// Errors: "Could not create folder: {}", "Could not create WAV: {}" (also
// when the data would not fit the format's 32-bit sizes), "Could not write
// WAV samples: {}" (the partial file stays, its header matching what was
// written), "Could not finalize WAV: {}".
Status write_stereo_wav(const fs::path& path, const DecodedAudio& audio, float gain);

}  // namespace quillet::audio
