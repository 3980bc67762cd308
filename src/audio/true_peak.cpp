// The interpolator runs one channel at a time over a block of inputs widened
// to double, one phase at a time, sixteen outputs at once: every output is
// still its own sum taken in tap order, so vectorising across outputs keeps
// each one bit for bit what the library's one-at-a-time loop computes. (This
// file is built without floating-point contraction for the same reason.)

#include "audio/true_peak.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/cpu_clones.h"

namespace quillet::audio {

namespace {

constexpr unsigned kTaps = 49;
// Coefficients at or below this are left out, as the library leaves them out.
constexpr double kAlmostZero = 0.000001;
// Frames widened to double per pass: small enough to stay in cache.
constexpr std::size_t kBlock = 4096;

typedef double v4d __attribute__((vector_size(32)));
typedef float v4f __attribute__((vector_size(16)));

// The largest |output| of one phase over `n` outputs, starting from `peak`.
// `x` points at the first new input; the taps read back from it as far as
// the largest `back`, which the caller keeps in front of it.
QUILLET_CLONES float phase_peak(const double* x, std::size_t n, const double* coeffs, const int* back,
                                std::size_t taps, float peak) {
    constexpr std::size_t kGroup = 16;
    v4f best = {peak, peak, peak, peak};
    std::size_t k = 0;
    for (; k + kGroup <= n; k += kGroup) {
        v4d a0 = {0.0, 0.0, 0.0, 0.0};
        v4d a1 = a0, a2 = a0, a3 = a0;
        for (std::size_t t = 0; t < taps; ++t) {
            const double* p = x + k - back[t];
            const double c = coeffs[t];
            v4d l0, l1, l2, l3;
            std::memcpy(&l0, p, sizeof l0);
            std::memcpy(&l1, p + 4, sizeof l1);
            std::memcpy(&l2, p + 8, sizeof l2);
            std::memcpy(&l3, p + 12, sizeof l3);
            a0 += l0 * c;
            a1 += l1 * c;
            a2 += l2 * c;
            a3 += l3 * c;
        }
        // Rounded to float, then |v| > best keeps the larger; a NaN output
        // compares false and is passed over.
        v4f f0 = __builtin_convertvector(a0, v4f);
        v4f f1 = __builtin_convertvector(a1, v4f);
        v4f f2 = __builtin_convertvector(a2, v4f);
        v4f f3 = __builtin_convertvector(a3, v4f);
        f0 = f0 < 0 ? -f0 : f0;
        f1 = f1 < 0 ? -f1 : f1;
        f2 = f2 < 0 ? -f2 : f2;
        f3 = f3 < 0 ? -f3 : f3;
        best = f0 > best ? f0 : best;
        best = f1 > best ? f1 : best;
        best = f2 > best ? f2 : best;
        best = f3 > best ? f3 : best;
    }
    for (int lane = 0; lane < 4; ++lane) peak = best[lane] > peak ? best[lane] : peak;
    for (; k < n; ++k) {
        double acc = 0.0;
        for (std::size_t t = 0; t < taps; ++t) acc += x[static_cast<std::ptrdiff_t>(k) - back[t]] * coeffs[t];
        const float v = static_cast<float>(acc);
        const float a = v < 0 ? -v : v;
        if (a > peak) peak = a;
    }
    return peak;
}

// The sample peak of interleaved values, four lanes at a time: with one,
// two or four channels each lane always holds the same channel. `best` holds
// the four lane maxima; values past the last whole group of 16 are left to
// the caller.
QUILLET_CLONES std::size_t lane_peaks(const float* in, std::size_t count, float* best) {
    v4f b;
    std::memcpy(&b, best, sizeof b);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        v4f l0, l1, l2, l3;
        std::memcpy(&l0, in + i, sizeof l0);
        std::memcpy(&l1, in + i + 4, sizeof l1);
        std::memcpy(&l2, in + i + 8, sizeof l2);
        std::memcpy(&l3, in + i + 12, sizeof l3);
        l0 = l0 < 0 ? -l0 : l0;
        l1 = l1 < 0 ? -l1 : l1;
        l2 = l2 < 0 ? -l2 : l2;
        l3 = l3 < 0 ? -l3 : l3;
        b = l0 > b ? l0 : b;
        b = l1 > b ? l1 : b;
        b = l2 > b ? l2 : b;
        b = l3 > b ? l3 : b;
    }
    std::memcpy(best, &b, sizeof b);
    return i;
}

// One channel of interleaved floats as doubles.
QUILLET_CLONES void widen(const float* in, std::size_t n, unsigned stride, double* x) {
    if (stride == 2) {
        for (std::size_t k = 0; k < n; ++k) x[k] = in[2 * k];
    } else {
        for (std::size_t k = 0; k < n; ++k) x[k] = in[k * stride];
    }
}

unsigned oversampling(std::uint32_t rate) {
    if (rate < 96000) return 4;
    if (rate < 192000) return 2;
    return 1;
}

}  // namespace

TruePeakMeter::TruePeakMeter(unsigned channels, std::uint32_t sample_rate)
    : channels_(channels), factor_(oversampling(sample_rate)), peaks_(channels, 0.0f) {
    if (factor_ > 1) {
        // Windowed sinc, split into one sub-filter per phase; each tap reads
        // the input j / factor frames back.
        std::vector<Phase> phases(factor_);
        for (unsigned j = 0; j < kTaps; ++j) {
            const double m = static_cast<double>(j) - static_cast<double>(kTaps - 1) / 2.0;
            double c = 1.0;
            if (std::fabs(m) > kAlmostZero) c = std::sin(m * M_PI / factor_) / (m * M_PI / factor_);
            c *= 0.5 * (1 - std::cos(2 * M_PI * j / (kTaps - 1)));
            if (std::fabs(c) > kAlmostZero) {
                phases[j % factor_].coeffs.push_back(c);
                phases[j % factor_].back.push_back(static_cast<int>(j / factor_));
            }
        }
        // A phase of one tap of weight 1 hands out its input unchanged: the
        // sample peak already covers it.
        for (Phase& p : phases) {
            if (p.coeffs.empty()) continue;
            if (p.coeffs.size() == 1 && p.coeffs[0] == 1.0) continue;
            phases_.push_back(std::move(p));
        }
    }
    int reach = 0;
    for (const Phase& p : phases_)
        for (int b : p.back) reach = std::max(reach, b);
    history_.assign(channels_, std::vector<double>(static_cast<std::size_t>(reach), 0.0));
}

void TruePeakMeter::add(const float* samples, std::size_t frames) {
    if (channels_ == 0) return;
    const std::size_t reach = history_[0].size();
    for (std::size_t start = 0; start < frames; start += kBlock) {
        const std::size_t n = std::min(kBlock, frames - start);
        const float* in = samples + start * channels_;
        const std::size_t values = n * channels_;
        std::size_t scanned = 0;
        if (4 % channels_ == 0) {
            float lanes[4];
            for (unsigned l = 0; l < 4; ++l) lanes[l] = peaks_[l % channels_];
            scanned = lane_peaks(in, values, lanes);
            for (unsigned l = 0; l < 4; ++l)
                if (lanes[l] > peaks_[l % channels_]) peaks_[l % channels_] = lanes[l];
        }
        for (std::size_t i = scanned; i < values; ++i) {
            const float a = in[i] < 0 ? -in[i] : in[i];
            if (a > peaks_[i % channels_]) peaks_[i % channels_] = a;
        }
        work_.resize(reach + n);
        for (unsigned c = 0; c < channels_; ++c) {
            float peak = peaks_[c];
            std::copy(history_[c].begin(), history_[c].end(), work_.begin());
            double* x = work_.data() + reach;
            widen(in + c, n, channels_, x);
            for (const Phase& p : phases_)
                peak = phase_peak(x, n, p.coeffs.data(), p.back.data(), p.coeffs.size(), peak);
            peaks_[c] = peak;
            // The newest `reach` inputs (history and block together).
            std::copy(work_.begin() + static_cast<std::ptrdiff_t>(n), work_.begin() + static_cast<std::ptrdiff_t>(n + reach),
                      history_[c].begin());
        }
    }
}

double TruePeakMeter::peak(unsigned channel) const { return channel < channels_ ? peaks_[channel] : 0.0; }

}  // namespace quillet::audio
