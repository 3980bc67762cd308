#pragma once
// Small audio fixtures for the audio tests: WAV files written byte by byte
// (so sample values are known exactly) and files made by the usual tools.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/invoke.h"

namespace qtest {

inline void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

struct WavSpec {
    WavSpec(std::uint16_t format_ = 1, std::uint16_t channels_ = 2, std::uint32_t rate_ = 44100,
            std::uint16_t bits_ = 16, std::int64_t stated_data_size_ = -1)
        : format(format_), channels(channels_), rate(rate_), bits(bits_), stated_data_size(stated_data_size_) {}
    std::uint16_t format = 1;  // 1 PCM, 3 float, 0xFFFE extensible (PCM sub-format)
    std::uint16_t channels = 2;
    std::uint32_t rate = 44100;
    std::uint16_t bits = 16;
    // When set, the data chunk states this size instead of the bytes given.
    std::int64_t stated_data_size = -1;
    // A chunk placed between "fmt " and "data".
    std::string extra_chunk;
};

// A WAV file from raw little-endian sample bytes.
inline std::string wav_bytes(const WavSpec& s, const std::string& data) {
    const std::uint16_t block = static_cast<std::uint16_t>(s.channels * (s.bits / 8));
    std::string fmt;
    put_le(fmt, s.format, 2);
    put_le(fmt, s.channels, 2);
    put_le(fmt, s.rate, 4);
    put_le(fmt, static_cast<std::uint64_t>(s.rate) * block, 4);
    put_le(fmt, block, 2);
    put_le(fmt, s.bits, 2);
    if (s.format == 0xFFFE) {
        put_le(fmt, 22, 2);
        put_le(fmt, s.bits, 2);
        put_le(fmt, 0, 4);  // channel mask
        put_le(fmt, 1, 2);  // PCM
        fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    std::string body = "WAVEfmt ";
    put_le(body, fmt.size(), 4);
    body += fmt;
    body += s.extra_chunk;
    body += "data";
    put_le(body, s.stated_data_size >= 0 ? static_cast<std::uint64_t>(s.stated_data_size) : data.size(), 4);
    body += data;
    if (data.size() % 2) body.push_back('\0');
    std::string out = "RIFF";
    put_le(out, body.size(), 4);
    return out + body;
}

inline std::string pcm16(const std::vector<int>& v) {
    std::string d;
    for (int x : v) put_le(d, static_cast<std::uint16_t>(static_cast<std::int16_t>(x)), 2);
    return d;
}
inline std::string pcm24(const std::vector<int>& v) {
    std::string d;
    for (int x : v) put_le(d, static_cast<std::uint32_t>(x) & 0xFFFFFF, 3);
    return d;
}
inline std::string pcm32(const std::vector<std::int64_t>& v) {
    std::string d;
    for (auto x : v) put_le(d, static_cast<std::uint32_t>(static_cast<std::int32_t>(x)), 4);
    return d;
}
inline std::string f32(const std::vector<float>& v) {
    std::string d;
    for (float x : v) {
        std::uint32_t u;
        std::memcpy(&u, &x, 4);
        put_le(d, u, 4);
    }
    return d;
}
inline std::string f64(const std::vector<double>& v) {
    std::string d;
    for (double x : v) {
        std::uint64_t u;
        std::memcpy(&u, &x, 8);
        put_le(d, u, 8);
    }
    return d;
}

// `frames` frames of 16-bit silence-free ramp data for `channels` channels.
inline std::string ramp16(std::size_t frames, int channels) {
    std::string d;
    d.reserve(frames * channels * 2);
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) put_le(d, static_cast<std::uint16_t>((i * 7 + c * 1000) % 20000), 2);
    return d;
}

inline fs::path write_wav(const fs::path& p, const WavSpec& s, const std::string& data) {
    write_text(p, wav_bytes(s, data));
    return p;
}

// Runs a tool; fails the calling test when it does not succeed.
inline bool tool(const std::string& cmdline) {
    return run_shell("( " + cmdline + " ) >/dev/null 2>&1; echo $?").out == "0\n";
}

// Files made by external tools, shared by every process of one build: ctest
// runs each test case in a process of its own, and making the files costs
// seconds, so they are made once into a folder beside the test program and
// reused. The folder's name carries a digest of the steps, so changed steps
// make a new set. Each step is a shell command line in which {d} stands for
// the (quoted) folder. A set is made in a private folder and renamed into
// place only when every step succeeded, so parallel test processes either
// find a complete set or make their own and keep the first one in place.
struct ToolFixtureSet {
    fs::path dir;        // empty when the set could not be made
    std::string failed;  // the steps that failed, one per line
};

inline ToolFixtureSet shared_tool_fixtures(const std::string& set, const std::vector<std::string>& steps) {
    std::uint64_t digest = 1469598103934665603ull;  // FNV-1a over the steps
    for (const auto& step : steps)
        for (char c : step + "\n") digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));

    std::error_code ec;
    fs::path base = fs::read_symlink("/proc/self/exe", ec).parent_path() / "test-fixtures";
    if (!ec) fs::create_directories(base, ec);
    if (ec) {  // no writable build folder: the system's temporary folder
        base = fs::temp_directory_path() / "quillet-test-fixtures";
        fs::create_directories(base, ec);
    }
    const fs::path dir = base / (set + "-" + hex);
    if (fs::exists(dir / ".complete")) return {dir, ""};

    std::string tmpl = (base / (set + ".making-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) return {{}, "could not make a folder in " + base.string()};
    const fs::path work = tmpl;
    ToolFixtureSet out;
    for (const auto& step : steps) {
        std::string cmd = step;
        for (auto at = cmd.find("{d}"); at != std::string::npos; at = cmd.find("{d}"))
            cmd.replace(at, 3, sh_quote(work.string()));
        if (!tool(cmd)) out.failed += "\n  " + step;
    }
    if (out.failed.empty()) {
        write_text(work / ".complete", "");
        if (::rename(work.c_str(), dir.c_str()) == 0) return {dir, ""};
    }
    fs::remove_all(work, ec);
    if (out.failed.empty() && fs::exists(dir / ".complete")) return {dir, ""};  // another process was first
    if (out.failed.empty()) out.failed = "\n  could not move the set to " + dir.string();
    return out;
}

}  // namespace qtest
