#include "audio/preview.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/platform.h"
#include "audio/decode.h"
#include "audio/discovery.h"

namespace quillet::audio {

namespace {

bool mtime_after(const struct stat& a, const struct stat& b) {
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
    return a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

// A usable copy: a regular file not older than its source.
bool cached_copy_is_current(const fs::path& source, const fs::path& copy) {
    struct stat cs, ss;
    if (::stat(copy.c_str(), &cs) != 0 || !S_ISREG(cs.st_mode)) return false;
    if (::stat(source.c_str(), &ss) != 0) return true;
    return !mtime_after(ss, cs);
}

}  // namespace

const json::Record<AudioPreview>& json_record(const AudioPreview*) {
    static const json::Record<AudioPreview> rec = [] {
        json::Record<AudioPreview> r{"AudioPreview", {}};
        r.fields.push_back(json::field("path", &AudioPreview::path));
        r.fields.push_back(json::field("mime", &AudioPreview::mime));
        r.fields.push_back(json::field("transcoded", &AudioPreview::transcoded));
        return r;
    }();
    return rec;
}

std::string preview_cache_name(const std::string& path_text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(path_text.data(), path_text.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    name.reserve(len * 2 + 4);
    for (unsigned i = 0; i < len; ++i) {
        name += kHex[digest[i] >> 4];
        name += kHex[digest[i] & 15];
    }
    return name + ".wav";
}

Result<AudioPreview> prepare_audio_preview(const std::string& path, const fs::path& cache_folder) {
    const std::string trimmed = trim_ws(path);
    // Only an existing regular file (links followed) is handed to the player
    // or decoded: a pipe or device would hang or never end. A text that can
    // name no file (a NUL byte, beyond the system's limit) is missing too.
    if (path_text_error(trimmed) != 0) return fail("File not found.");
    const fs::path source = path_from_lossy_text(trimmed);
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("File not found.");
    if (!is_audio_file(source)) return fail("Not a supported audio file for preview.");

    std::string ext(name_extension(source.filename().native()).value_or(""));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const char* direct_mime = ext == "wav"   ? "audio/wav"
                              : ext == "mp3" ? "audio/mpeg"
                              : ext == "ogg" ? "audio/ogg"
                                             : nullptr;
    // The page can name only a path whose bytes are valid text; a file whose
    // name is not gets a copy in the cache, which it can name.
    const std::string source_text = path_text(source);
    if (direct_mime && source_text == source.native()) return AudioPreview{source_text, direct_mime, false};

    if (auto s = create_folders(cache_folder); !s) return fail("Could not create preview cache: " + s.error());
    const fs::path cache_file = cache_folder / preview_cache_name(source.native());

    if (!cached_copy_is_current(source, cache_file)) {
        // A source too long for a WAV copy is refused before decoding.
        auto audio = decode_to_stereo_for_wav(source);
        if (!audio) return audio.failure();
        // Written aside and renamed into place when complete, so a copy that
        // failed half-way is never taken for a finished one; what a killed
        // run left aside for this copy is removed first.
        remove_stale_temp_files(cache_folder, cache_file.filename().native());
        auto temp = create_temp_beside(cache_file);
        if (!temp) return fail("Could not create preview cache: " + temp.error());
        ::close(temp->fd);
        const fs::path& partial = temp->path;
        if (auto s = write_stereo_wav(partial, *audio, 1.0f); !s) {
            ::unlink(partial.c_str());
            return s.failure();
        }
        if (::chmod(partial.c_str(), static_cast<mode_t>(0666u & ~current_umask())) != 0 ||
            ::rename(partial.c_str(), cache_file.c_str()) != 0) {
            const int e = errno;
            ::unlink(partial.c_str());
            return fail("Could not create preview cache: " + os_error_text(e));
        }
    }
    return AudioPreview{path_text(cache_file), "audio/wav", true};
}

}  // namespace quillet::audio
