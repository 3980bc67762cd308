#pragma once
// The loudness report: analysis results saved as CSV or pretty JSON where the
// user chose.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "audio/loudness.h"

namespace quillet::audio {

// The report texts. CSV: header line, one line per row, every line ended by
// a line feed. JSON: a pretty array without a final line feed.
std::string loudness_report_csv(const std::vector<LoudnessResult>& rows);
Result<std::string> loudness_report_json(const std::vector<LoudnessResult>& rows);

// Writes the report (creating the parent folders) through a temporary file
// in the same folder renamed over the old one, so a failed write leaves the
// old report whole; `format` "json" in any case selects JSON, anything else
// CSV.
Status write_loudness_report(const std::filesystem::path& path, const std::vector<LoudnessResult>& rows,
                             const std::string& format);

// Command `export_loudness_report`: trims path and format, then writes.
Status export_loudness_report(const std::string& path, const std::vector<LoudnessResult>& rows,
                              const std::string& format);

}  // namespace quillet::audio
