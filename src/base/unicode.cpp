/*
 * Decodes UTF-8 one code point at a time through ICU's U8_NEXT and answers the Unicode property
 * tests, simple case folding, lower-casing and white-space splitting on top of it.
 * split_white_space walks the text with next_code_point and is_white_space, so bytes decoded as
 * kInvalid count as part of a piece, not as separators. ASCII takes its own path in is_word_char,
 * fold_simple and to_lower without calling ICU.
 */
#include "base/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quillet::unicode {

char32_t next_code_point(std::string_view text, std::size_t& pos) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = static_cast<int32_t>(pos);
    const int32_t length = static_cast<int32_t>(text.size());
    UChar32 c;
    // U8_NEXT advances i past the sequence and sets c negative when it is ill-formed, which
    // becomes kInvalid.
    U8_NEXT(s, i, length, c);
    pos = static_cast<std::size_t>(i);
    return c < 0 ? kInvalid : static_cast<char32_t>(c);
}

bool is_word_char(char32_t c) {
    if (c == kInvalid) return false;
    // For ASCII the word set is just letters, digits and underscore, answered directly.
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    const auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL)) return true;
    const int32_t mask = U_GET_GC_MASK(u);
    return (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

bool is_white_space(char32_t c) {
    return c != kInvalid && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_uppercase(char32_t c) {
    return c != kInvalid && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

char32_t fold_simple(char32_t c) {
    if (c == kInvalid) return c;
    // ASCII folds by adding 32: 'A' (0x41) becomes 'a' (0x61).
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

std::string to_lower(std::string_view text) {
    bool ascii = true;
    for (char ch : text) {
        if (static_cast<unsigned char>(ch) >= 0x80) {
            ascii = false;
            break;
        }
    }
    std::string out;
    // Pure ASCII is lowered byte by byte; any byte at or above 0x80 sends the whole text through
    // ICU's root-locale lowering, whose output may be longer than the input.
    if (ascii) {
        out.assign(text);
        for (char& ch : out)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
    return out;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    // npos means no piece is open; for " ab  c" the pieces are "ab" and "c".
    std::size_t start = std::string_view::npos;
    while (pos < text.size()) {
        std::size_t here = pos;
        char32_t c = next_code_point(text, pos);
        if (is_white_space(c)) {
            if (start != std::string_view::npos) out.push_back(text.substr(start, here - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = here;
        }
    }
    // Closes a piece that runs to the end of the text.
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

}  // namespace quillet::unicode
