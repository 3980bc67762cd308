// Decoding: MPEG audio is recognised by its first frame header (after an
// ID3v2 tag) and decoded with libmpg123 directly, so that it stays quiet on
// damaged frames, keeps each frame's own rate and delivers mono frames on
// both sides. Everything else goes to libsndfile, which probes by content and
// decodes WAV, AIFF and FLAC. Only these containers are accepted.
// Samples come out as normalised floats (integer samples scaled by
// 1 / 2^(bits-1), unsigned ones re-centred), are mixed down to stereo one
// chunk at a time and appended, so no second buffer of the whole file is
// ever held.

#include "audio/decode.h"

#include <fcntl.h>
#include <mpg123.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/platform.h"
#include "audio/audio_header.h"
#include "audio/discovery.h"
#include "audio/mpeg_info.h"
#include "audio/regular_file.h"
#include "audio/wav.h"
#include "audio/wav_pcm.h"

namespace quillet::audio {

namespace {

// Source samples converted per library call (all channels together).
constexpr std::size_t kChunkSamples = 64 * 1024;

std::optional<Container> container_of(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX:
            return Container::Wav;
        case SF_FORMAT_AIFF:
            return Container::Aiff;
        case SF_FORMAT_FLAC:
            return Container::Flac;
        case SF_FORMAT_MPEG:
            return Container::Mpeg;
        default:
            return std::nullopt;
    }
}

std::string format_name(int format) {
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_TYPEMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name) return info.name;
    return "unknown";
}

inline float clamp_unit(float v) {
    if (v < -1.0f) return -1.0f;
    if (v > 1.0f) return 1.0f;
    return v;  // NaN passes
}

// A decoder handle holds tens of KiB: each thread keeps the last one it let
// go of for its next MPEG file, so measuring a library's files one after
// another does not allocate and free one per file. Opening a stream resets
// everything a handle learnt of the file before, and every open sets the
// parameters afresh.
struct SpareDecoder {
    mpg123_handle* mh = nullptr;
    ~SpareDecoder() {
        if (mh) mpg123_delete(mh);
    }
};
thread_local SpareDecoder t_spare_decoder;

mpg123_handle* take_decoder(int* err) {
    if (mpg123_handle* mh = std::exchange(t_spare_decoder.mh, nullptr)) return mh;
    return mpg123_new(nullptr, err);
}

void give_back_decoder(mpg123_handle* mh) {
    mpg123_close(mh);
    if (!t_spare_decoder.mh) t_spare_decoder.mh = mh;
    else mpg123_delete(mh);
}

// libsndfile reads a file through these: positioned reads of our own
// descriptor. The library needs no descriptor of its own to make, query and
// close for every file, and never moves ours.
struct SndfileSource {
    int fd = -1;
    sf_count_t size = 0;
    sf_count_t pos = 0;

    static sf_count_t length(void* self) { return static_cast<SndfileSource*>(self)->size; }
    static sf_count_t tell(void* self) { return static_cast<SndfileSource*>(self)->pos; }
    static sf_count_t seek(sf_count_t offset, int whence, void* self) {
        auto& s = *static_cast<SndfileSource*>(self);
        const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s.pos : s.size;
        if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) || base + offset < 0) return -1;
        s.pos = base + offset;
        return s.pos;
    }
    static sf_count_t read(void* dst, sf_count_t count, void* self) {
        auto& s = *static_cast<SndfileSource*>(self);
        auto* out = static_cast<char*>(dst);
        sf_count_t done = 0;
        while (done < count) {
            const ssize_t got = ::pread(s.fd, out + done, static_cast<std::size_t>(count - done),
                                        static_cast<off_t>(s.pos + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += got;
        }
        s.pos += done;
        return done;
    }
};

// libsndfile keeps the reason an open failed in one place for the whole
// process, so a failed open may overwrite another's reason before it is
// read. Handles themselves share nothing: opens run side by side under the
// shared lock, and only reading a reason takes the lock alone (with the open
// that leaves it), so no other open can change it meanwhile. Failed opens
// side by side may each leave their reason at once; nobody reads it then,
// and a reader's own open writes it afresh.
std::shared_mutex g_sndfile_reason;

// Opens the file `source` reads from its start. `why` (when given) gets the
// library's reason for a failed open.
SNDFILE* open_sndfile(SndfileSource& source, SF_INFO& info, std::string* why) {
    auto attempt = [&source, &info] {
        SF_VIRTUAL_IO io{&SndfileSource::length, &SndfileSource::seek, &SndfileSource::read, nullptr,
                         &SndfileSource::tell};
        source.pos = 0;
        info = SF_INFO{};
        return sf_open_virtual(&io, SFM_READ, &info, &source);
    };
    {
        std::shared_lock lock(g_sndfile_reason);
        SNDFILE* sf = attempt();
        if (sf || !why) return sf;
    }
    // The reason is wanted: the same open again, alone, its reason read
    // before any other open can leave its own.
    std::unique_lock lock(g_sndfile_reason);
    SNDFILE* sf = attempt();
    if (!sf) *why = sf_strerror(nullptr);
    return sf;
}

}  // namespace

struct OpenedTrack::Impl {
    FileHandle file;  // closed after the libraries have let go of it
    SndfileSource source;        // how libsndfile reads `file`
    SNDFILE* sf = nullptr;       // WAV, AIFF, FLAC
    std::optional<PcmWavReader> pcm;  // plain WAV samples, read without the library
    mpg123_handle* mh = nullptr;  // MPEG audio, always read as stereo
    SF_INFO info{};
    Container container = Container::Wav;
    std::uint32_t sample_rate = kDefaultSampleRate;
    std::uint64_t file_size = 0;
    std::uint64_t frames_decoded = 0;
    bool ended = false;
    bool xing_read = false;
    std::optional<std::uint64_t> xing_frames;
    std::vector<float> chunk;  // one library read of source frames

    ~Impl() { let_go(); }

    // The libraries let go of the file, which is handed back.
    FileHandle let_go() {
        if (sf) sf_close(sf);
        sf = nullptr;
        if (mh) give_back_decoder(mh);
        mh = nullptr;
        pcm.reset();
        return std::move(file);
    }

    std::size_t channels() const { return static_cast<std::size_t>(info.channels); }
    std::size_t chunk_frames() const { return std::max<std::size_t>(1, kChunkSamples / channels()); }

    // Reads up to `frames` source frames into `dst`; 0 ends the stream for good.
    std::size_t read_source(float* dst, std::size_t frames) {
        if (ended || frames == 0) return 0;
        const std::size_t got = mh ? read_mpeg(dst, frames) : read_sndfile(dst, frames);
        if (got == 0) ended = true;
        frames_decoded += got;
        return got;
    }

    // Frames the direct WAV reader delivered, counted as read_source counts.
    std::uint64_t pcm_frames(std::uint64_t got) {
        if (ended) return 0;
        if (got == 0) ended = true;
        frames_decoded += got;
        return got;
    }

    std::size_t read_sndfile(float* dst, std::size_t frames) {
        const sf_count_t got = sf_readf_float(sf, dst, static_cast<sf_count_t>(frames));
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }

    // Fills up to `frames` stereo float frames. A format change between
    // frames is taken as it comes; the end of the stream or any error ends
    // it (damaged frames are skipped by the decoder's own resync).
    std::size_t read_mpeg(float* dst, std::size_t frames) {
        constexpr std::size_t kFrameBytes = 2 * sizeof(float);
        auto* out = reinterpret_cast<unsigned char*>(dst);
        const std::size_t want = frames * kFrameBytes;
        std::size_t have = 0;
        int idle = 0;  // reads that brought nothing; bounded so nothing can spin
        while (have < want && idle < 64) {
            std::size_t done = 0;
            const int rc = mpg123_read(mh, out + have, want - have, &done);
            have += done;
            idle = done ? 0 : idle + 1;
            if (rc == MPG123_OK || rc == MPG123_NEW_FORMAT) continue;
            break;  // MPG123_DONE or an error
        }
        return have / kFrameBytes;  // float output comes in whole frames
    }

    // Frames left in the stream, read without mixing.
    std::uint64_t count_remaining() {
        if (pcm) return pcm_frames(pcm->skip_rest());
        if (chunk.size() < chunk_frames() * channels()) chunk.resize(chunk_frames() * channels());
        std::uint64_t total = 0;
        while (std::size_t n = read_source(chunk.data(), chunk_frames())) total += n;
        return total;
    }
};

OpenedTrack::OpenedTrack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OpenedTrack::OpenedTrack(OpenedTrack&&) noexcept = default;
OpenedTrack& OpenedTrack::operator=(OpenedTrack&&) noexcept = default;
OpenedTrack::~OpenedTrack() = default;

Container OpenedTrack::container() const { return impl_->container; }
std::uint32_t OpenedTrack::sample_rate() const { return impl_->sample_rate; }
std::uint64_t OpenedTrack::frames_decoded() const { return impl_->frames_decoded; }
std::uint64_t OpenedTrack::file_size() const { return impl_->file_size; }
std::uint64_t OpenedTrack::count_remaining_frames() { return impl_->count_remaining(); }

std::optional<std::uint64_t> OpenedTrack::stated_frames() const {
    Impl& t = *impl_;
    if (t.container == Container::Mpeg) {
        // The library's count for MPEG audio is an estimate from the file
        // size unless a Xing/Info header states it; read that header here
        // (positioned reads leave the decoder's file position alone).
        if (!t.xing_read) {
            t.xing_read = true;
            if (auto x = sniff_xing(fd_reader(t.file.get()))) t.xing_frames = x->sample_frames();
        }
        return t.xing_frames;
    }
    const sf_count_t frames = t.info.frames;
    if (frames < 0 || frames == std::numeric_limits<sf_count_t>::max()) return std::nullopt;
    return static_cast<std::uint64_t>(frames);
}

std::size_t OpenedTrack::read_stereo(std::span<float> out) {
    Impl& t = *impl_;
    const std::size_t n_ch = t.channels();
    std::size_t want = std::min(out.size() / 2, t.chunk_frames());
    if (want == 0) return 0;
    if (t.pcm) return static_cast<std::size_t>(t.pcm_frames(t.ended ? 0 : t.pcm->read_stereo(out.data(), want)));

    if (n_ch == 2) {
        // Already stereo: the library writes straight into the caller's buffer.
        std::size_t got = t.read_source(out.data(), want);
        for (std::size_t i = 0; i < got * 2; ++i) out[i] = clamp_unit(out[i]);
        return got;
    }
    if (n_ch == 1) {
        // Read mono into the upper half, then spread from the front so no
        // value is overwritten before it is used.
        std::size_t got = t.read_source(out.data() + want, want);
        for (std::size_t i = 0; i < got; ++i) {
            float v = clamp_unit(out[want + i]);
            out[2 * i] = v;
            out[2 * i + 1] = v;
        }
        return got;
    }

    if (t.chunk.size() < want * n_ch) t.chunk.resize(t.chunk_frames() * n_ch);
    std::size_t got = t.read_source(t.chunk.data(), want);
    // Every channel after the first two goes into both sides.
    const float d = static_cast<float>(n_ch - 2) * 0.5f + 1.0f;
    for (std::size_t f = 0; f < got; ++f) {
        const float* c = t.chunk.data() + f * n_ch;
        float left = c[0];
        float right = c[1];
        for (std::size_t k = 2; k < n_ch; ++k) left += c[k];
        for (std::size_t k = 2; k < n_ch; ++k) right += c[k];
        out[2 * f] = clamp_unit(left / d);
        out[2 * f + 1] = clamp_unit(right / d);
    }
    return got;
}

namespace {

// Hands an MPEG audio file (already recognised) to libmpg123: float output,
// every rate it knows allowed (so nothing is resampled), mono spread to
// both sides, no messages. Every frame is delivered whole: the encoder's
// delay and padding are not trimmed (gapless off), so the decoded length is
// the one a Xing/Info header states (frames times frame length).
Status open_mpeg(OpenedTrack::Impl& t, const fs::path* shown) {
    if (::lseek(t.file.get(), 0, SEEK_SET) != 0)
        return fail(shown ? "Could not open " + path_text(*shown) + ": " + os_error_text(errno) : std::string());
    int err = MPG123_OK;
    t.mh = take_decoder(&err);
    if (!t.mh) return fail("Could not create decoder: " + std::string(mpg123_plain_strerror(err)));
    mpg123_param(t.mh, MPG123_FLAGS, MPG123_QUIET | MPG123_FORCE_STEREO | MPG123_FORCE_FLOAT, 0.0);
    mpg123_format_none(t.mh);
    const long* rates = nullptr;
    std::size_t n_rates = 0;
    mpg123_rates(&rates, &n_rates);
    for (std::size_t i = 0; i < n_rates; ++i) mpg123_format(t.mh, rates[i], MPG123_STEREO, MPG123_ENC_FLOAT_32);
    if (open_mpg123_buffered(t.mh, t.file.get(), t.file_size) != MPG123_OK)
        return fail(shown ? "Unsupported or corrupt audio: " + std::string(mpg123_strerror(t.mh)) : std::string());
    long rate = 0;
    int channels = 0, encoding = 0;
    if (mpg123_getformat(t.mh, &rate, &channels, &encoding) != MPG123_OK)
        return fail(shown ? "Unsupported or corrupt audio: " + std::string(mpg123_strerror(t.mh)) : std::string());
    t.sample_rate = rate > 0 ? static_cast<std::uint32_t>(rate) : kDefaultSampleRate;
    t.info.channels = 2;
    return {};
}

// Plain WAV samples are read and converted by our own reader once the
// library has opened the file and stands at its samples; the library lets go.
void take_over_plain_wav(OpenedTrack::Impl& t) {
    PcmWavFacts facts;
    switch (t.info.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_16: facts.bits = 16; break;
        case SF_FORMAT_PCM_24: facts.bits = 24; break;
        case SF_FORMAT_PCM_32: facts.bits = 32; break;
        case SF_FORMAT_FLOAT: facts.bits = 32; facts.is_float = true; break;
        default: return;
    }
    if ((t.info.format & SF_FORMAT_ENDMASK) == SF_ENDIAN_BIG || t.info.frames <= 0) return;
    const sf_count_t at = t.source.pos;
    if (at < 0) return;
    facts.channels = static_cast<unsigned>(t.info.channels);
    facts.sample_rate = static_cast<std::uint32_t>(t.info.samplerate);
    facts.frames = static_cast<std::uint64_t>(t.info.frames);
    facts.data_offset = static_cast<std::uint64_t>(at);
    t.pcm = PcmWavReader::take_over(t.file.get(), t.file_size, facts);
    if (t.pcm) {
        sf_close(t.sf);
        t.sf = nullptr;
    }
}

}  // namespace

Result<OpenedTrack> open_audio_track(const fs::path& path) { return OpenedTrack::open(path, true); }

Result<OpenedTrack> OpenedTrack::open(const fs::path& path, bool with_decoder) {
    auto file = open_regular_file(path);
    if (!file) return fail("Could not open " + path_text(path) + ": " + file.error());
    return open(std::move(*file), &path, with_decoder);
}

Result<OpenedTrack> OpenedTrack::open(OpenedFile file, const fs::path* shown, bool with_decoder) {
    auto impl = std::make_unique<OpenedTrack::Impl>();
    impl->file = std::move(file.handle);
    impl->file_size = file.size;
    if (mpeg_stream_start(fd_reader(impl->file.get()))) {
        impl->container = Container::Mpeg;
        // Opening reads the first frame, which gives the rate a length needs.
        if (auto st = open_mpeg(*impl, shown); !st) return st.failure();
        if (!with_decoder) impl->ended = true;
        return OpenedTrack(std::move(impl));
    }
    // The library probes by content.
    {
        impl->source.fd = impl->file.get();
        impl->source.size = static_cast<sf_count_t>(impl->file_size);
        std::string why;
        impl->sf = open_sndfile(impl->source, impl->info, shown ? &why : nullptr);
        if (!impl->sf) return fail(shown ? "Unsupported or corrupt audio: " + why : std::string());
    }

    auto container = container_of(impl->info.format);
    if (!container)
        return fail(shown ? "Unsupported or corrupt audio: unsupported container " + format_name(impl->info.format)
                          : std::string());
    impl->container = *container;
    if (impl->info.channels <= 0) return fail("No audio track found.");
    impl->sample_rate = impl->info.samplerate > 0 ? static_cast<std::uint32_t>(impl->info.samplerate)
                                                  : kDefaultSampleRate;
    // MPEG audio that the content test above did not take (the library finds
    // it behind other tags too) is still decoded by libmpg123.
    if (impl->container == Container::Mpeg) {
        sf_close(impl->sf);
        impl->sf = nullptr;
        if (auto st = open_mpeg(*impl, shown); !st) return st.failure();
        if (!with_decoder) impl->ended = true;
        return OpenedTrack(std::move(impl));
    }
    // Integer samples as floats in -1..1; float data is left as it is.
    sf_command(impl->sf, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    if (with_decoder && impl->container == Container::Wav) take_over_plain_wav(*impl);
    return OpenedTrack(std::move(impl));
}

Result<std::uint64_t> decode_stereo_chunks(const fs::path& path, const StereoChunkFn& on_chunk) {
    auto track = open_audio_track(path);
    if (!track) return track.failure();
    std::vector<float> buf(kChunkSamples);
    while (std::size_t n = track->read_stereo(buf)) {
        if (auto st = on_chunk(std::span<const float>(buf.data(), n * 2), track->sample_rate()); !st)
            return st.failure();
    }
    if (track->frames_decoded() == 0) return fail("No audio samples decoded.");
    return track->frames_decoded();
}

namespace {

// What write_stereo_wav refuses: more 16-bit stereo frames than a WAV's
// 32-bit data size holds.
Status wav_capacity(std::uint64_t frames) {
    const std::uint64_t max_frames = kMaxWavDataBytes / 4;
    if (frames <= max_frames) return {};
    const std::uint64_t bytes = frames > std::numeric_limits<std::uint64_t>::max() / 4
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : frames * 4;
    return fail(too_long_for_wav_text(bytes));
}

Result<DecodedAudio> decode_all(const fs::path& path, bool for_wav) {
    auto track = open_audio_track(path);
    if (!track) return track.failure();
    const std::optional<std::uint64_t> stated = track->stated_frames();
    // A header that states more than a WAV copy could hold is refused before
    // anything is decoded.
    if (for_wav && stated) {
        if (auto st = wav_capacity(*stated); !st) return st.failure();
    }
    DecodedAudio audio;
    audio.sample_rate = track->sample_rate();

    // Reserve what the container states, bounded by what the file could
    // plausibly hold, so a lying header cannot demand a huge allocation.
    std::vector<float>& out = audio.samples;
    if (stated && *stated > 0) {
        const std::uint64_t bound = std::min<std::uint64_t>(*stated, track->file_size() * 4);
        // One chunk of room beyond it: the last read asks for a full chunk.
        out.reserve(static_cast<std::size_t>(bound * 2) + kChunkSamples);
    }
    const std::uint64_t max_samples = (kMaxWavDataBytes / 4) * 2;
    std::size_t used = 0;
    while (true) {
        if (out.size() < used + kChunkSamples) out.resize(used + kChunkSamples);
        std::size_t n = track->read_stereo(std::span<float>(out.data() + used, kChunkSamples));
        if (n == 0) break;
        used += n * 2;
        if (for_wav && used > max_samples) {
            // Longer than its header said: count the rest without keeping
            // it, so the refusal names the real length.
            out = {};
            return wav_capacity(track->frames_decoded() + track->count_remaining_frames()).failure();
        }
    }
    out.resize(used);
    if (track->frames_decoded() == 0) return fail("No audio samples decoded.");
    return audio;
}

}  // namespace

Result<DecodedAudio> decode_to_stereo(const fs::path& path) { return decode_all(path, false); }

Result<DecodedAudio> decode_to_stereo_for_wav(const fs::path& path) { return decode_all(path, true); }

std::string too_long_for_wav_text(std::uint64_t data_bytes) {
    return "Could not create WAV: the audio is too long for a WAV file (" + std::to_string(data_bytes) +
           " bytes of samples, at most " + std::to_string(kMaxWavDataBytes) + ")";
}

namespace {

bool is_wav_name(std::string_view file_name) {
    auto ext = name_extension(file_name);
    if (!ext || ext->size() != 3) return false;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower((*ext)[0]) == 'w' && lower((*ext)[1]) == 'a' && lower((*ext)[2]) == 'v';
}

// The last component of a path's bytes, as fs::path::filename gives it.
std::string_view last_component(std::string_view native) {
    const auto slash = native.rfind('/');
    return slash == std::string_view::npos ? native : native.substr(slash + 1);
}

}  // namespace

std::optional<std::uint64_t> OpenedTrack::length_by_decoders(OpenedFile file, std::string_view file_name) {
    const int fd = file.handle.get();
    // 1. The WAV header's data chunk, as stated.
    if (is_wav_name(file_name)) {
        if (auto h = read_wav_header(fd_reader(fd)); h && h->sample_rate != 0)
            return h->frames() * 1000 / h->sample_rate;
    }

    // 2. The count the container states. A file that does not open here
    // would not open for counting either.
    const std::uint64_t size = file.size;
    auto track = open(std::move(file), nullptr, false);
    if (!track) return std::nullopt;
    const std::uint32_t rate = track->sample_rate();
    if (auto frames = track->stated_frames()) return frames_to_ms(*frames, rate);
    if (track->container() == Container::Mpeg) {
        // Walking the frame headers reads the whole file but decodes
        // nothing; it keeps the size limit of counting by decoding.
        if (size > kCountingSizeLimit) return std::nullopt;
        if (auto frames = scan_mpeg_frames(fd, size); frames && *frames > 0) return frames_to_ms(*frames, rate);
    }

    // 3. Decode and count, from the start of the file again, the libraries
    // opened anew on the same descriptor.
    if (size > kCountingSizeLimit) return std::nullopt;
    FileHandle again = track->impl_->let_go();
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    auto counting = open(OpenedFile{std::move(again), size}, nullptr, true);
    if (!counting) return std::nullopt;
    const std::uint64_t total = counting->count_remaining_frames();
    if (total == 0) return std::nullopt;
    return frames_to_ms(total, counting->sample_rate());
}

std::optional<std::uint64_t> audio_duration_ms_by_decoders(const fs::path& path) {
    auto file = open_regular_file(path);
    if (!file) return std::nullopt;
    return OpenedTrack::length_by_decoders(std::move(*file), last_component(path.native()));
}

std::optional<std::uint64_t> audio_duration_ms(const fs::path& path) { return audio_duration_ms(path.c_str()); }

std::optional<std::uint64_t> audio_duration_ms(const char* native_path) {
    // Reads need no blocking mode on a regular file: it stays as opened.
    auto file = open_regular_file(native_path, false);
    if (!file) return std::nullopt;
    const std::string_view name = last_component(native_path);
    if (auto ms = header_duration_ms(file->handle.get(), file->size, is_wav_name(name))) return ms;
    return OpenedTrack::length_by_decoders(std::move(*file), name);
}

Status write_stereo_wav(const fs::path& path, const DecodedAudio& audio, float gain) {
    if (path.has_parent_path()) {
        if (auto st = create_folders(path.parent_path()); !st) return fail("Could not create folder: " + st.error());
    }
    const std::uint64_t data_bytes = static_cast<std::uint64_t>(audio.samples.size()) * 2;
    if (data_bytes > kMaxWavDataBytes) return fail(too_long_for_wav_text(data_bytes));

    // Non-blocking, so an existing named pipe at the path cannot hang us.
    FileHandle out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
    if (out.get() < 0) return fail("Could not create WAV: " + os_error_text(errno));
    {
        struct stat st {};
        if (::fstat(out.get(), &st) != 0) return fail("Could not create WAV: " + os_error_text(errno));
        if (!S_ISREG(st.st_mode))
            return fail("Could not create WAV: " + os_error_text(not_regular_error(st.st_mode)));
        int flags = ::fcntl(out.get(), F_GETFL);
        if (flags >= 0) ::fcntl(out.get(), F_SETFL, flags & ~O_NONBLOCK);
    }

    const auto header = wav_header_16bit(2, audio.sample_rate, static_cast<std::uint32_t>(data_bytes));
    if (int err = write_all(out.get(), header.data(), header.size())) return fail("Could not create WAV: " + os_error_text(err));

    constexpr std::size_t kBlock = 32 * 1024;
    std::vector<std::uint8_t> block(kBlock * 2);
    std::uint64_t written = 0;  // bytes of samples on disk
    for (std::size_t i = 0; i < audio.samples.size(); i += kBlock) {
        const std::size_t n = std::min(kBlock, audio.samples.size() - i);
        for (std::size_t k = 0; k < n; ++k) {
            float v = audio.samples[i + k] * gain;
            v = clamp_unit(v) * 32767.0f;
            std::int16_t s = 0;
            if (!std::isnan(v)) s = static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
            const auto u = static_cast<std::uint16_t>(s);
            block[2 * k] = static_cast<std::uint8_t>(u & 0xFF);
            block[2 * k + 1] = static_cast<std::uint8_t>(u >> 8);
        }
        if (int err = write_all(out.get(), block.data(), n * 2)) {
            // Leave a header that describes the samples that did arrive.
            const std::uint64_t on_disk = written;
            const auto fixed = wav_header_16bit(2, audio.sample_rate, static_cast<std::uint32_t>(on_disk));
            (void)!::ftruncate(out.get(), static_cast<off_t>(kWavHeaderSize + on_disk));
            (void)!::pwrite(out.get(), fixed.data(), fixed.size(), 0);
            return fail("Could not write WAV samples: " + os_error_text(err));
        }
        written += n * 2;
    }
    if (::close(out.release()) != 0) return fail("Could not finalize WAV: " + os_error_text(errno));
    return {};
}

}  // namespace quillet::audio
