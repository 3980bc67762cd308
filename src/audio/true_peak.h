#pragma once
// True peak of interleaved float audio, fed as it is decoded. The figure is
// libebur128's, bit for bit: the same 49-tap windowed-sinc interpolator
// (4x oversampling below 96 kHz, 2x below 192 kHz, none above), its sums in
// double in the same order and each output rounded to float, and the larger
// of the interpolated and the sample peak. Only the schedule differs: many
// outputs are computed at once, with an AVX2 path picked at run time, which
// makes this the cheap part of a loudness measurement instead of the dear one.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillet::audio {

class TruePeakMeter {
public:
    // `channels` >= 1; any rate (the oversampling follows from it).
    TruePeakMeter(unsigned channels, std::uint32_t sample_rate);

    // `frames` interleaved frames of `channels` values each.
    void add(const float* samples, std::size_t frames);

    // The channel's true peak as a linear amplitude (0 before any audio;
    // NaN samples are passed over as the library passes them over).
    double peak(unsigned channel) const;

    // The oversampling factor in use (1, 2 or 4).
    unsigned factor() const { return factor_; }

private:
    struct Phase {
        std::vector<double> coeffs;  // in tap order
        std::vector<int> back;       // how many frames before the newest each tap reads
    };
    unsigned channels_;
    unsigned factor_;
    std::vector<Phase> phases_;         // only the phases that are not plain copies of the input
    std::vector<std::vector<double>> history_;  // per channel: the last kHistory inputs
    std::vector<float> peaks_;          // per channel: interpolated and sample peak together
    std::vector<double> work_;          // one channel's history and block, as doubles
};

}  // namespace quillet::audio
