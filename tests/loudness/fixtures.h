#pragma once
// Small generated audio files for the loudness tests: 16-bit PCM WAV written
// directly (exact control over level and channels), other formats converted
// from them with the usual command-line tools.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/invoke.h"

namespace ltest {

namespace fs = std::filesystem;

inline double db_to_amp(double db) { return std::pow(10.0, db / 20.0); }

// Sample generator: (frame index, channel) -> value in -1..1.
using Gen = std::function<double(std::size_t frame, unsigned channel)>;

inline Gen sine(double freq, double amp_dbfs, std::uint32_t rate) {
    const double a = db_to_amp(amp_dbfs);
    return [=](std::size_t i, unsigned) { return a * std::sin(2.0 * M_PI * freq * static_cast<double>(i) / rate); };
}

inline void put16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
inline void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(s, static_cast<std::uint16_t>(v >> 16));
}

// A 16-bit PCM WAV; more than two channels use the extensible header with
// the usual speaker order (FL, FR, C, LFE, BL, BR, ...).
inline void write_wav(const fs::path& p, std::uint32_t rate, unsigned channels, std::size_t frames, const Gen& gen) {
    std::string data;
    data.reserve(frames * channels * 2);
    for (std::size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c) {
            double v = gen(i, c) * 32767.0;
            v = std::round(std::fmax(-32768.0, std::fmin(32767.0, v)));
            put16(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
        }
    const bool ext = channels > 2;
    std::string fmt;
    put16(fmt, ext ? 0xFFFE : 1);
    put16(fmt, static_cast<std::uint16_t>(channels));
    put32(fmt, rate);
    put32(fmt, rate * channels * 2);
    put16(fmt, static_cast<std::uint16_t>(channels * 2));
    put16(fmt, 16);
    if (ext) {
        put16(fmt, 22);
        put16(fmt, 16);
        put32(fmt, (1u << channels) - 1);
        static const unsigned char guid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                               0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        fmt.append(reinterpret_cast<const char*>(guid), 16);
    }
    std::string out = "RIFF";
    put32(out, static_cast<std::uint32_t>(4 + 8 + fmt.size() + 8 + data.size()));
    out += "WAVEfmt ";
    put32(out, static_cast<std::uint32_t>(fmt.size()));
    out += fmt;
    out += "data";
    put32(out, static_cast<std::uint32_t>(data.size()));
    out += data;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << out;
}

// Converts with ffmpeg (any format it writes); true on success.
inline bool convert(const fs::path& from, const fs::path& to, const std::string& opts = "") {
    fs::create_directories(to.parent_path());
    auto r = qtest::run_shell("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + qtest::sh_quote(from.string()) +
                              " " + opts + " " + qtest::sh_quote(to.string()) + " 2>&1");
    return r.exit_code == 0 && fs::exists(to);
}

// The 16-bit samples of a PCM WAV written by the program (plain 44-byte
// header and a "data" chunk found by walking the chunks).
struct WavInfo {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    std::vector<std::int16_t> samples;
};
inline WavInfo read_wav16(const fs::path& p) {
    WavInfo w;
    std::string s = qtest::read_text(p);
    auto u16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1])
                                                                                  << 8);
    };
    auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | std::uint32_t(u16(at + 2)) << 16); };
    if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) return w;
    std::size_t at = 12;
    while (at + 8 <= s.size()) {
        std::string id = s.substr(at, 4);
        std::uint32_t len = u32(at + 4);
        std::size_t body = at + 8;
        if (id == "fmt ") {
            w.channels = u16(body + 2);
            w.rate = u32(body + 4);
            w.bits = u16(body + 14);
        } else if (id == "data") {
            std::size_t n = std::min<std::size_t>(len, s.size() - body) / 2;
            w.samples.resize(n);
            for (std::size_t i = 0; i < n; ++i) w.samples[i] = static_cast<std::int16_t>(u16(body + 2 * i));
            break;
        }
        at = body + len + (len & 1);
    }
    return w;
}

}  // namespace ltest

#include "json/json.h"

namespace ltest {

// One driver call, split into its event payloads and its answer.
struct Call {
    std::vector<std::string> events;  // "NAME PAYLOAD"
    bool ok = false;
    std::string reply;  // the JSON reply, or the error text
};

inline Call call(const fs::path& config_home, const std::string& command, const std::string& args,
                 const std::string& env = "") {
    auto r = qtest::invoke(config_home, command, args, {}, env);
    Call c;
    std::size_t at = 0;
    while (at < r.out.size()) {
        std::size_t nl = r.out.find('\n', at);
        if (nl == std::string::npos) nl = r.out.size();
        std::string line = r.out.substr(at, nl - at);
        at = nl + 1;
        if (line.rfind("event ", 0) == 0) {
            c.events.push_back(line.substr(6));
        } else if (line.rfind("ok ", 0) == 0) {
            c.ok = true;
            c.reply = line.substr(3);
        } else if (line.rfind("err ", 0) == 0) {
            auto v = quillet::json::parse(line.substr(4));
            c.reply = v && v->is_string() ? v->as_string() : line;
        }
    }
    return c;
}

// JSON string literal of a text.
inline std::string jstr(const std::string& s) { return quillet::json::to_compact(quillet::json::Value(s)); }

inline std::string progress(std::uint64_t current, std::uint64_t total, const std::string& path,
                            const std::string& phase) {
    return "loudness-progress {\"current\":" + std::to_string(current) + ",\"total\":" + std::to_string(total) +
           ",\"path\":" + jstr(path) + ",\"phase\":" + jstr(phase) + "}";
}

}  // namespace ltest
