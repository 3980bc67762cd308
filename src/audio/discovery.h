#pragma once
// Finding files in folders: the audio-file and librarian-file tests by
// extension, the recursive walk, the three sorted listings built on them, and
// the command list_folder_audio_flat.
//
// Every listed path is the caller's folder path joined with the names found
// below it, so it begins with the caller's folder text. Listings are sorted
// component by component (see path_less).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillet::audio {

namespace fs = std::filesystem;

// Folders more than this many levels below the start folder are not read.
inline constexpr std::size_t kMaxWalkDepth = 32;

// The extension of a file name: the text after its last ".". A name without
// ".", a name whose only "." is its first character (".wav") and ".." have
// none; "kick." has an empty one.
std::optional<std::string_view> name_extension(std::string_view file_name);
// The name without ".extension"; the whole name when it has no extension.
std::string_view name_stem(std::string_view file_name);

// wav, aif, aiff, flac, mp3, ogg, mid, midi (ASCII case folded).
bool is_audio_file(const fs::path& path);
// The same test on a bare file name.
bool is_audio_name(std::string_view file_name);
// The audio extensions, and nmsv, fxp, fst, zip.
bool is_librarian_file(const fs::path& path);

using PathFilter = bool (*)(const fs::path&);

// Appends every entry below `folder` that is no folder and passes `filter`.
// The kind of each entry comes from the folder listing itself (no metadata
// query per entry); symbolic links are never followed into. Folders whose
// names begin with "." and "$recycle.bin" (any ASCII case) are not entered;
// `depth` is the level of `folder`, 0 for the start folder. Fails with
// "Could not read folder {}: {}" at the first folder that cannot be opened;
// paths already appended stay in `out`.
Status walk_files(const fs::path& folder, std::vector<fs::path>& out, std::size_t depth, PathFilter filter);

// Audio files directly inside the folder (regular files, links followed).
Result<std::vector<fs::path>> list_audio_files_flat(const fs::path& folder);
// Audio files in the whole tree below the folder.
Result<std::vector<fs::path>> list_audio_files_recursive(const fs::path& folder);
// Librarian files in the whole tree below the folder.
Result<std::vector<fs::path>> list_librarian_files(const fs::path& folder);
// The three listings fail with "Not a folder: {}" when the path is no
// existing folder, else with walk_files' error.

// The walk of list_librarian_files, unsorted, for callers that query each
// file they keep: `visit` gets the descriptor of the folder being listed (valid
// only during the call, so a query by name costs no path lookup), the file's
// name and its joined path. Fails like list_librarian_files.
using LibrarianFileVisitor = std::function<void(int folder_fd, std::string_view name, std::string&& path)>;
Status walk_librarian_files(const fs::path& folder, const LibrarianFileVisitor& visit);

// A folder path from text that came from the page. A text holding a NUL
// byte or longer than the system allows names no folder: "Not a folder: {}"
// before the text becomes a path.
Result<fs::path> folder_from_text(std::string_view text);

// Path order: component by component ("/" separates), components by their
// bytes (= code point order for UTF-8); a path that is a leading part of the
// other comes first. So "Kick/01.wav" < "Kick 2.wav" and "B.wav" < "a.wav".
bool path_less(const fs::path& a, const fs::path& b);
void sort_paths(std::vector<fs::path>& paths);  // stable

// Command list_folder_audio_flat: the flat listing of the folder (used as
// given, not trimmed) as text.
Result<std::vector<std::string>> list_folder_audio_flat(const std::string& folder);

}  // namespace quillet::audio
