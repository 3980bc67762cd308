#pragma once
// Playable previews for the sample player: WAV, MP3 and Ogg files are played
// as they are; AIFF, FLAC and MIDI files get a 16-bit stereo WAV copy in
// `cache_folder` ("preview_cache" in the data folder), named by the SHA-256 of the path text.

#include <filesystem>
#include <string>

#include "base/result.h"
#include "json/json.h"

namespace quillet::audio {

struct AudioPreview {
    std::string path;  // the file to load: the source itself or its cached copy
    std::string mime;  // "audio/wav", "audio/mpeg" or "audio/ogg"
    bool transcoded = false;

    bool operator==(const AudioPreview&) const = default;
};
const json::Record<AudioPreview>& json_record(const AudioPreview*);

// The cache file name for a path text: 64 lower-case hex digits of its
// SHA-256, then ".wav".
std::string preview_cache_name(const std::string& path_text);

// Command `prepare_audio_preview`. A cached copy is made again when the
// source has changed since; copies are written under a temporary name and
// renamed into place only when complete.
Result<AudioPreview> prepare_audio_preview(const std::string& path, const std::filesystem::path& cache_folder);

}  // namespace quillet::audio
