#pragma once
// EBU R128 measurement (integrated loudness and true peak) and the streaming
// verdict against -14 LUFS / -1 dBTP; the per-file result record, the
// progress event payload, and the two analysis commands that measure many
// files while they report progress.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_sink.h"
#include "base/result.h"
#include "json/json.h"

namespace quillet::audio {

struct DecodedAudio;
class TruePeakMeter;

// One analysed file, as the page keeps it and sends it back for a report.
struct LoudnessResult {
    std::string path;
    std::optional<double> integrated_lufs;  // LUFS, two decimals; absent when not measured
    std::optional<double> true_peak_dbtp;   // dBTP, two decimals; absent when not measured
    std::string note;
    bool pass_streaming = false;
    std::string streaming_hint;

    bool operator==(const LoudnessResult&) const = default;
};
const json::Record<LoudnessResult>& json_record(const LoudnessResult*);

// Payload of "loudness-progress".
struct LoudnessProgress {
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::string path;
    std::string phase;
};
const json::Record<LoudnessProgress>& json_record(const LoudnessProgress*);

inline constexpr std::string_view kLoudnessProgressEvent = "loudness-progress";

// Integrated loudness (LUFS, -inf when no block passes the gates) and the
// larger true peak of the two channels as a linear amplitude.
struct LoudnessFigures {
    double integrated_lufs = 0;
    double true_peak = 0;
};

// An EBU R128 meter for interleaved stereo that is fed as audio is decoded,
// so a file never has to be held whole just to be measured. libebur128 gives
// the gated loudness; the true peak is our own (true_peak.h), the library's
// figure computed many times faster.
class StereoLoudnessMeter {
public:
    // Fails with "EBU R128 init failed: {reason}".
    static Result<StereoLoudnessMeter> create(std::uint32_t sample_rate);
    StereoLoudnessMeter(StereoLoudnessMeter&& other) noexcept;
    StereoLoudnessMeter& operator=(StereoLoudnessMeter&& other) noexcept;
    StereoLoudnessMeter(const StereoLoudnessMeter&) = delete;
    StereoLoudnessMeter& operator=(const StereoLoudnessMeter&) = delete;
    ~StereoLoudnessMeter();

    // `count` interleaved values (left, right, ...). Fails with
    // "EBU R128 add frames failed: {reason}".
    Status add(const float* samples, std::size_t count);
    // Fails with "Could not compute integrated LUFS: {reason}".
    Result<LoudnessFigures> finish() const;

private:
    StereoLoudnessMeter(void* state, std::uint32_t sample_rate);
    void* state_ = nullptr;  // ebur128_state, gated loudness only
    std::unique_ptr<TruePeakMeter> peak_;
};

// Measures decoded stereo audio.
Result<LoudnessFigures> measure_loudness(const DecodedAudio& audio);

// Two decimals, halves away from zero; non-finite values pass unchanged.
double round_two_decimals(double x);
// Fixed-point with exactly two decimals and every integer digit ("-9.00",
// "1234567.89"); non-finite values as "-inf", "inf" and "NaN".
std::string fixed_two_decimals(double x);
// The verdict of rounded figures: pass flag and hint text.
struct StreamingVerdict {
    bool pass = false;
    std::string hint;
};
StreamingVerdict judge_streaming(double lufs, double peak_dbtp);

// Measures one file; never fails (a missing or undecodable file gives a
// result that says so; a stop request ends a file half-way with a result
// whose note is the stopped text).
LoudnessResult analyze_file_loudness(const std::filesystem::path& path);

// The shared loop: one "analyzing" event before each file, one "done" event
// at the end; one result per path, in order. Files are measured on up to
// `workers` threads (0: one per core); events and results are the same for
// any number. Fails only on a stop request (stop_request.h): no further file
// is started, no "done" event goes out, and the error is the stopped text.
Result<std::vector<LoudnessResult>> analyze_loudness_files(const std::vector<std::string>& paths, EventSink* events,
                                                           unsigned workers = 0);

// Command `analyze_loudness_folder`: trims the folder, lists it (recursively
// unless `recursive` is false) and analyses every audio file.
Result<std::vector<LoudnessResult>> analyze_loudness_folder(EventSink* events, const std::string& folder,
                                                            std::optional<bool> recursive, unsigned workers = 0);

// Command `analyze_loudness_batch`: the paths exactly as given.
Result<std::vector<LoudnessResult>> analyze_loudness_batch(EventSink* events, const std::vector<std::string>& paths,
                                                           unsigned workers = 0);

}  // namespace quillet::audio
