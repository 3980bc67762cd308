#pragma once
// Byte-level helpers shared by the reader, the writer and the error texts of
// the JSON layer: UTF-8 checks and the float forms. Internal to src/json.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillet::json::detail {

// Length of the well-formed UTF-8 sequence starting at p (p < end, *p >= 0x80),
// or 0 when the bytes there are no well-formed sequence. Overlong forms,
// surrogates and code points above U+10FFFF are not well-formed.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char b0 = p[0];
    const std::size_t left = static_cast<std::size_t>(end - p);
    auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(p[1]) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3) return 0;
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4) return 0;
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
    }
    return 0;
}

// How many bytes from p form the longest prefix of a well-formed sequence
// (at least 1): the bytes that one U+FFFD stands for when the sequence is
// broken, as lossy UTF-8 decoders do it.
std::size_t utf8_broken_prefix(const unsigned char* p, const unsigned char* end);

// Appends the text with every broken UTF-8 sequence replaced by U+FFFD.
void append_lossy_utf8(std::string& out, const char* p, std::size_t n);

// Appends a finite double in the shortest form that reads back to the same
// value: "1.0", "-0.0", "0.001", "1e300", "1.5e-7".
void append_float(std::string& out, double d);

// Appends the code point as UTF-8 (cp <= 0x10FFFF, no surrogate).
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace quillet::json::detail
