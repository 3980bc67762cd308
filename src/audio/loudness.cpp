#include "audio/loudness.h"

#include <ebur128.h>

#include <cmath>
#include <cstdio>

#include "base/ordered_pool.h"
#include "base/platform.h"
#include "base/stop_request.h"
#include "audio/decode.h"
#include "audio/discovery.h"
#include "audio/true_peak.h"

namespace quillet::audio {

namespace {

// The figures of the verdict.
constexpr double kTargetLufs = -14.0;
constexpr double kTolerance = 0.5;
constexpr double kPeakCeiling = -1.0;

// libebur128 accepts rates from 16 Hz, but at 16 and 17 Hz feeding it frames
// writes past the end of its own buffers, so those rates are refused the way
// a rate it cannot serve at all is.
constexpr unsigned long kMinMeterRate = 18;
constexpr unsigned long kMaxMeterRate = 2822400;

std::string reason(int err) {
    switch (err) {
        case EBUR128_ERROR_NOMEM:
            return "NoMem";
        case EBUR128_ERROR_INVALID_MODE:
            return "Invalid Mode";
        case EBUR128_ERROR_INVALID_CHANNEL_INDEX:
            return "Invalid Channel Index";
        case EBUR128_ERROR_NO_CHANGE:
            return "No Change";
        default:
            return "Unknown error " + std::to_string(err);
    }
}

ebur128_state* st(void* p) { return static_cast<ebur128_state*>(p); }

LoudnessResult failed_result(std::string path, std::string note) {
    LoudnessResult r;
    r.path = std::move(path);
    r.note = std::move(note);
    r.pass_streaming = false;
    r.streaming_hint = "Could not analyze.";
    return r;
}

}  // namespace

// ------------------------------------------------------------------ records

const json::Record<LoudnessResult>& json_record(const LoudnessResult*) {
    using json::Presence;
    static const json::Record<LoudnessResult> rec = [] {
        json::Record<LoudnessResult> r{"LoudnessResult", {}};
        r.fields.push_back(json::field("path", &LoudnessResult::path));
        r.fields.push_back(json::field("integrated_lufs", &LoudnessResult::integrated_lufs, Presence::Optional));
        r.fields.push_back(json::field("true_peak_dbtp", &LoudnessResult::true_peak_dbtp, Presence::Optional));
        r.fields.push_back(json::field("note", &LoudnessResult::note));
        r.fields.push_back(json::field("pass_streaming", &LoudnessResult::pass_streaming));
        r.fields.push_back(json::field("streaming_hint", &LoudnessResult::streaming_hint));
        return r;
    }();
    return rec;
}

const json::Record<LoudnessProgress>& json_record(const LoudnessProgress*) {
    static const json::Record<LoudnessProgress> rec = [] {
        json::Record<LoudnessProgress> r{"LoudnessProgress", {}};
        r.fields.push_back(json::field("current", &LoudnessProgress::current));
        r.fields.push_back(json::field("total", &LoudnessProgress::total));
        r.fields.push_back(json::field("path", &LoudnessProgress::path));
        r.fields.push_back(json::field("phase", &LoudnessProgress::phase));
        return r;
    }();
    return rec;
}

// -------------------------------------------------------------------- meter

Result<StereoLoudnessMeter> StereoLoudnessMeter::create(std::uint32_t sample_rate) {
    if (sample_rate < kMinMeterRate || sample_rate > kMaxMeterRate)
        return fail("EBU R128 init failed: " + reason(EBUR128_ERROR_NOMEM));
    ebur128_state* s = ebur128_init(2, sample_rate, EBUR128_MODE_I);
    if (s == nullptr) return fail("EBU R128 init failed: " + reason(EBUR128_ERROR_NOMEM));
    return StereoLoudnessMeter(s, sample_rate);
}

StereoLoudnessMeter::StereoLoudnessMeter(void* state, std::uint32_t sample_rate)
    : state_(state), peak_(std::make_unique<TruePeakMeter>(2, sample_rate)) {}

StereoLoudnessMeter::StereoLoudnessMeter(StereoLoudnessMeter&& other) noexcept
    : state_(other.state_), peak_(std::move(other.peak_)) {
    other.state_ = nullptr;
}

StereoLoudnessMeter& StereoLoudnessMeter::operator=(StereoLoudnessMeter&& other) noexcept {
    if (this != &other) {
        if (state_) {
            ebur128_state* s = st(state_);
            ebur128_destroy(&s);
        }
        state_ = other.state_;
        other.state_ = nullptr;
        peak_ = std::move(other.peak_);
    }
    return *this;
}

StereoLoudnessMeter::~StereoLoudnessMeter() {
    if (state_) {
        ebur128_state* s = st(state_);
        ebur128_destroy(&s);
    }
}

Status StereoLoudnessMeter::add(const float* samples, std::size_t count) {
    if (count % 2 != 0) return fail("EBU R128 add frames failed: " + reason(EBUR128_ERROR_NOMEM));
    if (count == 0) return {};
    int err = ebur128_add_frames_float(st(state_), samples, count / 2);
    if (err != EBUR128_SUCCESS) return fail("EBU R128 add frames failed: " + reason(err));
    peak_->add(samples, count / 2);
    return {};
}

Result<LoudnessFigures> StereoLoudnessMeter::finish() const {
    LoudnessFigures f;
    int err = ebur128_loudness_global(st(state_), &f.integrated_lufs);
    if (err != EBUR128_SUCCESS) return fail("Could not compute integrated LUFS: " + reason(err));
    const double peaks[2] = {peak_->peak(0), peak_->peak(1)};
    if (std::isnan(peaks[0]))
        f.true_peak = peaks[1];
    else if (std::isnan(peaks[1]))
        f.true_peak = peaks[0];
    else
        f.true_peak = peaks[0] >= peaks[1] ? peaks[0] : peaks[1];
    return f;
}

Result<LoudnessFigures> measure_loudness(const DecodedAudio& audio) {
    auto meter = StereoLoudnessMeter::create(audio.sample_rate);
    if (!meter) return meter.failure();
    // Fed in slices so the meter's own working buffers stay small.
    constexpr std::size_t kSlice = 1 << 16;
    const float* data = audio.samples.data();
    const std::size_t n = audio.samples.size();
    if (n % 2 != 0) return fail("EBU R128 add frames failed: " + reason(EBUR128_ERROR_NOMEM));
    for (std::size_t at = 0; at < n; at += kSlice) {
        std::size_t count = n - at < kSlice ? n - at : kSlice;
        if (auto s = meter->add(data + at, count); !s) return s.failure();
    }
    return meter->finish();
}

// ------------------------------------------------------------------ verdict

double round_two_decimals(double x) {
    if (!std::isfinite(x)) return x;
    return std::round(x * 100.0) / 100.0;
}

std::string fixed_two_decimals(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    // Large magnitudes have hundreds of integer digits; size the text first.
    const int len = std::snprintf(nullptr, 0, "%.2f", x);
    std::string out(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
    std::snprintf(out.data(), out.size() + 1, "%.2f", x);
    return out;
}

StreamingVerdict judge_streaming(double lufs, double peak_dbtp) {
    const bool loud_ok = std::isfinite(lufs) && std::fabs(lufs - kTargetLufs) <= kTolerance;
    const bool peak_ok = !std::isnan(peak_dbtp) && peak_dbtp <= kPeakCeiling;
    StreamingVerdict v;
    v.pass = loud_ok && peak_ok;
    if (loud_ok && peak_ok) {
        v.hint = "Pass (Spotify/YouTube-style \u221214 LUFS, peak \u2264 \u22121 dBTP).";
    } else if (loud_ok) {
        v.hint = "Fail true peak above -1 dBTP.";
    } else if (peak_ok) {
        v.hint = "Fail LUFS " + fixed_two_decimals(lufs) + " (target -14 \u00b10.5).";
    } else {
        v.hint = "Fail LUFS " + fixed_two_decimals(lufs) + " (target -14) and peak above -1 dBTP.";
    }
    return v;
}

// ----------------------------------------------------------------- analysis

namespace {

LoudnessResult missing_file_result(std::string text) {
    LoudnessResult r;
    r.path = std::move(text);
    r.note = "File not found.";
    r.pass_streaming = false;
    r.streaming_hint = "Missing file.";
    return r;
}

}  // namespace

LoudnessResult analyze_file_loudness(const std::filesystem::path& path) {
    std::string text = path_text(path);
    if (path_text_error(path.native()) != 0 || !is_file(path)) return missing_file_result(std::move(text));

    // The meter is made when the first decoded run arrives, so a file that
    // yields no audio reports its decoding error rather than a meter error;
    // the audio is measured as it is decoded and never held whole.
    std::optional<StereoLoudnessMeter> meter;
    auto decoded = decode_stereo_chunks(path, [&](std::span<const float> stereo, std::uint32_t sample_rate) -> Status {
        // A stop request gives up a long file half-way; its result is
        // dropped with the stopped command's.
        if (stop_requested()) return fail(stopped_text());
        if (!meter) {
            auto m = StereoLoudnessMeter::create(sample_rate);
            if (!m) return m.failure();
            meter.emplace(std::move(*m));
        }
        return meter->add(stereo.data(), stereo.size());
    });
    if (!decoded) return failed_result(std::move(text), decoded.error());
    if (!meter) return failed_result(std::move(text), "No audio samples decoded.");

    auto figures = meter->finish();
    meter.reset();
    if (!figures) return failed_result(std::move(text), figures.error());

    const double lufs = round_two_decimals(figures->integrated_lufs);
    const double peak = round_two_decimals(20.0 * std::log10(figures->true_peak));
    StreamingVerdict v = judge_streaming(lufs, peak);

    LoudnessResult r;
    r.path = std::move(text);
    r.integrated_lufs = lufs;
    r.true_peak_dbtp = peak;
    r.note = "EBU R128 (built-in).";
    r.pass_streaming = v.pass;
    r.streaming_hint = std::move(v.hint);
    return r;
}

namespace {

// The analysis loop over n files: `text_of(i)` is what the events show,
// `measure(i)` the result of the i-th file. Files are measured side by side,
// but each file's "analyzing" event goes out when its turn comes, after the
// results before it, so the stream is a plain loop's. After a stop request
// no file is started and the loop fails with the stopped text.
template <class TextOf, class Measure>
Result<std::vector<LoudnessResult>> analysis_loop(std::size_t count, EventSink* events, unsigned workers,
                                                  TextOf text_of, Measure measure) {
    std::vector<LoudnessResult> results;
    results.reserve(count);
    const std::uint64_t n = count;
    auto announce = [&](std::size_t i) {
        (void)emit_event_json(events, kLoudnessProgressEvent,
                              json::to_compact(LoudnessProgress{i + 1, n, text_of(i), "analyzing"}));
    };
    bool stopped = false;
    if (count > 0) announce(0);
    run_ordered<LoudnessResult>(
        count, worker_count(count, workers),
        [&](std::size_t i) { return stop_requested() ? LoudnessResult{} : measure(i); },
        [&](std::size_t i, LoudnessResult&& r) {
            if (stop_requested()) {
                stopped = true;
                return false;
            }
            results.push_back(std::move(r));
            if (i + 1 < count) announce(i + 1);
            return true;
        });
    if (stopped) return fail(stopped_text());
    (void)emit_event_json(events, kLoudnessProgressEvent, json::to_compact(LoudnessProgress{n, n, "", "done"}));
    return results;
}

}  // namespace

Result<std::vector<LoudnessResult>> analyze_loudness_files(const std::vector<std::string>& paths, EventSink* events,
                                                           unsigned workers) {
    return analysis_loop(
        paths.size(), events, workers, [&](std::size_t i) { return paths[i]; },
        [&](std::size_t i) {
            // A text that can name no file (a NUL byte, beyond the system's
            // limit) is a missing file; it never becomes a path.
            if (path_text_error(paths[i]) != 0) return missing_file_result(lossy_utf8(paths[i]));
            return analyze_file_loudness(path_from_text(paths[i]));
        });
}

Result<std::vector<LoudnessResult>> analyze_loudness_folder(EventSink* events, const std::string& folder,
                                                            std::optional<bool> recursive, unsigned workers) {
    auto dir_r = folder_from_text(trim_ws(folder));
    if (!dir_r) return dir_r.failure();
    const std::filesystem::path& dir = *dir_r;
    auto listed = recursive.value_or(true) ? list_audio_files_recursive(dir) : list_audio_files_flat(dir);
    if (!listed) return listed.failure();
    // The listed files themselves are measured: a name that is not valid
    // UTF-8 is shown with U+FFFD, and that text would name no file.
    const std::vector<std::filesystem::path>& files = *listed;
    return analysis_loop(
        files.size(), events, workers, [&](std::size_t i) { return path_text(files[i]); },
        [&](std::size_t i) { return analyze_file_loudness(files[i]); });
}

Result<std::vector<LoudnessResult>> analyze_loudness_batch(EventSink* events, const std::vector<std::string>& paths,
                                                           unsigned workers) {
    return analyze_loudness_files(paths, events, workers);
}

}  // namespace quillet::audio
