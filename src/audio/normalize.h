#pragma once
// Folder normalisation: loudness-normalised WAV copies of a folder's audio
// files in the sibling folder "{name}_loudness", made by ffmpeg's loudnorm
// filter when the settings ask for it and ffmpeg runs, else by one built-in
// gain per file (target -14 LUFS, highest sample held at -1 dBFS).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/event_sink.h"
#include "base/result.h"

namespace quillet::audio {

struct DecodedAudio;

// "{parent}/{name}_loudness"; "folder" stands in for a path without a usable
// last component. Trailing separators are ignored.
std::filesystem::path loudness_output_folder(const std::filesystem::path& source_folder);

// The output path of every listed file, in listing order: the file's path
// below the source folder, mirrored below `output_folder`, with the
// extension "wav" (a name already ending in ".wav" in any case is kept).
// Two sources never share an output, and no output takes the name of a
// mirrored sub-folder: a name that stays as it is keeps it,
// and a converted file whose name is taken gets its full source name with
// ".wav" appended ("loop.mp3.wav"), then " (2)", " (3)", ... before ".wav".
std::vector<std::filesystem::path> plan_normalized_outputs(const std::filesystem::path& source_folder,
                                                           const std::filesystem::path& output_folder,
                                                           const std::vector<std::filesystem::path>& files);

// The built-in gain for decoded audio of integrated loudness `lufs`
// (unrounded): towards -14 LUFS, lowered so the highest sample after the
// gain lies at -1 dBFS when it would lie above. Fails with
// "Could not compute gain for normalization." when no finite gain exists.
Result<float> builtin_normalize_gain(const DecodedAudio& audio, double lufs);

// The arguments given to ffmpeg for one file (without the program name):
// "-hide_banner -y -nostdin -i SOURCE -af loudnorm=I=-14:TP=-1:LRA=11
// [-ar RATE] OUTPUT", with "-ar RATE" when the source's rate is known, so
// the copy keeps it.
std::vector<std::string> ffmpeg_normalize_args(const std::filesystem::path& source,
                                               const std::filesystem::path& output,
                                               std::optional<std::uint32_t> sample_rate);

// Normalises the listed files of `source_folder`; replies the output folder
// as text. An output folder that, links resolved, is the source folder, lies
// inside it or contains it is refused before anything is written ("Output
// folder {} is the source folder / lies inside the source folder / contains
// the source folder (it resolves to {})."). Each copy is written under a
// temporary name and renamed over its output; temporary files of these
// outputs that a killed run left are removed first. `use_ffmpeg` is the
// user's setting: ffmpeg is used only when it is on and ffmpeg runs. Each
// ffmpeg run gets descriptors 0-2 only and dies with the program ("Could not
// run ffmpeg: {}" when it cannot be started); its copy is put in place only
// when its WAV header agrees with its size and it is as long as the source
// (where the decoders can tell), else the run fails with "ffmpeg failed on
// {}" as for a non-zero exit. Copies are made on up to `workers` threads (0: one
// per core); events, copies and the first failure are the same for any
// number, and a failure leaves nothing of the files after it. A stop request
// (stop_request.h) starts no further file and fails with the stopped text;
// the copies put in place before it stay, nothing else is left.
Result<std::string> normalize_loudness_files(const std::filesystem::path& source_folder,
                                             const std::vector<std::filesystem::path>& files, bool use_ffmpeg,
                                             EventSink* events, unsigned workers = 0);

// Command `normalize_loudness_folder`: trims the folder, lists it
// (recursively unless `recursive` is false), normalises.
Result<std::string> normalize_loudness_folder(EventSink* events, const std::string& folder,
                                              std::optional<bool> recursive, bool use_ffmpeg, unsigned workers = 0);

}  // namespace quillet::audio
