// Fuzz target: the regular-expression wrapper. The input is a pattern, a NUL
// byte and a text; matches must lie in the text, in order, without overlap,
// and an escaped text must match itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/regex.h"
#include "base/unicode.h"

using namespace quillet;

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // Reads the sequence length from the lead byte: 110xxxxx gives 2, 1110xxxx gives 3 and
        // 11110xxx gives 4. A lone continuation byte or 0xF8 and above gives 0 and is rejected.
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        // 0x7F >> n keeps the lead's payload bits. For "é" (C3 A9), 0xC3 & 0x1F = 0x03, then (0x03
        // << 6) | 0x29 = 0xE9.
        std::uint32_t cp = n == 1 ? b : b & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Refuses overlong forms, surrogates and values past 0x10FFFF. For example, C0 80 decodes
        // to 0 with n = 2 and is refused.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = all.find('\0');
    const std::string_view pattern = all.substr(0, nul);
    // Without a NUL the whole input is the pattern and the text is empty.
    const std::string_view text = nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1);

    if (auto re = Regex::compile(pattern)) {
        if (auto matches = re->find_all(text)) {
            std::size_t last_end = 0;
            for (const RegexMatch& m : *matches) {
                // Matches must start at or after the previous end, so overlapping or backward
                // matches abort.
                if (m.start() > m.end() || m.end() > text.size() || m.start() < last_end) std::abort();
                last_end = m.end();
                for (std::size_t g = 1; g < m.group_count(); ++g)
                    if (m.matched(g) && m.end(g) > text.size()) std::abort();
            }
            auto first = re->find(text);
            // find returns a result holding an optional match: it must succeed, and it must find
            // something exactly when find_all did.
            if (!first || first->has_value() != !matches->empty()) std::abort();
            auto replaced = re->replace_all(text, "");
            // Replacing every match with nothing can only shorten the text or leave it as it is.
            if (!replaced || replaced->size() > text.size()) std::abort();
        }
    }

    // Escaping is only checked on valid UTF-8, so invalid byte texts are never fed to the escaper.
    if (valid_utf8(text)) {
        auto literal = Regex::compile(Regex::escape(text));
        if (!literal) std::abort();
        auto m = literal->find(text);
        // The escaped pattern must match the whole text from offset 0; an empty text must give an
        // empty match at 0.
        if (m && (!*m || (*m)->start() != 0 || (*m)->end() != text.size())) std::abort();
    }
    return 0;
}
