// The conversion loops are written plainly so the compiler vectorises them
// (this file is built with the full vectoriser) and are cloned for AVX2,
// picked at run time; each value is computed exactly as libsndfile computes
// it, whichever path runs.

#include "audio/wav_pcm.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "audio/regular_file.h"
#include "audio/wav.h"
#include "base/cpu_clones.h"

namespace quillet::audio {

namespace {

// 2^-15 and 2^-31, the library's scale for 16-bit and for wider integers
// (24-bit samples are placed in the top of 32 bits first).
constexpr float kScale16 = 1.0f / 32768.0f;
constexpr float kScale32 = 1.0f / 2147483648.0f;

QUILLET_CLONES void from_s16(const std::uint8_t* raw, std::size_t n, float* out) {
    for (std::size_t i = 0; i < n; ++i) {
        std::int16_t v;
        std::memcpy(&v, raw + 2 * i, 2);
        out[i] = static_cast<float>(v) * kScale16;
    }
}

QUILLET_CLONES void from_s24(const std::uint8_t* raw, std::size_t n, float* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t u = (static_cast<std::uint32_t>(raw[3 * i]) << 8) |
                                (static_cast<std::uint32_t>(raw[3 * i + 1]) << 16) |
                                (static_cast<std::uint32_t>(raw[3 * i + 2]) << 24);
        out[i] = static_cast<float>(static_cast<std::int32_t>(u)) * kScale32;
    }
}

QUILLET_CLONES void from_s32(const std::uint8_t* raw, std::size_t n, float* out) {
    for (std::size_t i = 0; i < n; ++i) {
        std::int32_t v;
        std::memcpy(&v, raw + 4 * i, 4);
        out[i] = static_cast<float>(v) * kScale32;
    }
}

// Floats keep their value (and may lie outside -1..1 until mixed).
void from_f32(const std::uint8_t* raw, std::size_t n, float* out) { std::memcpy(out, raw, n * 4); }

// Each value clamped to -1..1; NaN passes.
QUILLET_CLONES void clamp_all(float* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        float x = v[i] < -1.0f ? -1.0f : v[i];
        v[i] = x > 1.0f ? 1.0f : x;
    }
}

// Mono onto both sides, clamped.
QUILLET_CLONES void spread(const float* in, std::size_t n, float* out) {
    for (std::size_t i = 0; i < n; ++i) {
        float x = in[i] < -1.0f ? -1.0f : in[i];
        x = x > 1.0f ? 1.0f : x;
        out[2 * i] = x;
        out[2 * i + 1] = x;
    }
}

inline float clamp_unit(float v) {
    if (v < -1.0f) return -1.0f;
    if (v > 1.0f) return 1.0f;
    return v;  // NaN passes
}

// Every channel after the first two goes into both sides, in channel order.
void mix_down(const float* in, std::size_t frames, unsigned channels, float* out) {
    const float d = static_cast<float>(channels - 2) * 0.5f + 1.0f;
    for (std::size_t f = 0; f < frames; ++f) {
        const float* c = in + f * channels;
        float left = c[0];
        float right = c[1];
        for (unsigned k = 2; k < channels; ++k) left += c[k];
        for (unsigned k = 2; k < channels; ++k) right += c[k];
        out[2 * f] = clamp_unit(left / d);
        out[2 * f + 1] = clamp_unit(right / d);
    }
}

}  // namespace

PcmWavReader::PcmWavReader(int fd, const PcmWavFacts& facts, unsigned block)
    : fd_(fd), facts_(facts), block_(block) {}

std::optional<PcmWavReader> PcmWavReader::take_over(int fd, std::uint64_t file_size, const PcmWavFacts& facts) {
    if (facts.channels == 0 || facts.frames == 0) return std::nullopt;
    if (facts.is_float ? facts.bits != 32 : (facts.bits != 16 && facts.bits != 24 && facts.bits != 32))
        return std::nullopt;
    auto h = read_wav_header(fd_reader(fd));
    if (!h) return std::nullopt;
    const unsigned block = facts.channels * (facts.bits / 8);
    if (h->format_tag != (facts.is_float ? 3 : 1) || h->channels != facts.channels ||
        h->sample_rate != facts.sample_rate || h->bits_per_sample != facts.bits || h->block_align != block ||
        h->data_offset != facts.data_offset)
        return std::nullopt;
    if (facts.frames > (file_size - std::min(file_size, h->data_offset)) / block) return std::nullopt;
    return PcmWavReader(fd, facts, block);
}

std::size_t PcmWavReader::read_stereo(float* out, std::size_t frames) {
    const std::uint64_t left = facts_.frames - next_;
    if (frames > left) frames = static_cast<std::size_t>(left);
    if (frames == 0) return 0;

    raw_.resize(frames * block_);
    std::size_t have = 0;
    const std::uint64_t at = facts_.data_offset + next_ * block_;
    while (have < raw_.size()) {
        const ssize_t r = ::pread(fd_, raw_.data() + have, raw_.size() - have, static_cast<off_t>(at + have));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        have += static_cast<std::size_t>(r);
    }
    // A file cut short since it was opened gives its whole frames, then ends.
    frames = have / block_;
    if (frames == 0) {
        next_ = facts_.frames;
        return 0;
    }
    next_ += frames;

    const unsigned ch = facts_.channels;
    const std::size_t values = frames * ch;
    float* wide = out;  // stereo converts in place
    if (ch != 2) {
        wide_.resize(values);
        wide = wide_.data();
    }
    if (facts_.is_float)
        from_f32(raw_.data(), values, wide);
    else if (facts_.bits == 16)
        from_s16(raw_.data(), values, wide);
    else if (facts_.bits == 24)
        from_s24(raw_.data(), values, wide);
    else
        from_s32(raw_.data(), values, wide);
    if (ch == 2 && facts_.is_float) clamp_all(out, values);
    if (ch == 1) spread(wide, frames, out);
    if (ch > 2) mix_down(wide, frames, ch, out);
    return frames;
}

std::uint64_t PcmWavReader::skip_rest() {
    const std::uint64_t rest = facts_.frames - next_;
    next_ = facts_.frames;
    return rest;
}

}  // namespace quillet::audio
