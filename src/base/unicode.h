#pragma once
// Unicode helpers on UTF-8 text (ICU underneath): decoding one code point,
// the character properties that word and white-space tests need, simple case
// folding, full lower-casing, and splitting at white space.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::unicode {

// Stands for a byte that starts no valid UTF-8 sequence; it has no property
// and folds to itself.
inline constexpr char32_t kInvalid = 0xFFFFFFFFu;

// Decodes the code point at `pos` and moves `pos` past it. An invalid byte
// gives kInvalid and moves one byte. `pos` must be < text.size().
char32_t next_code_point(std::string_view text, std::size_t& pos);

// A word character of the Unicode regular-expression class \w: Alphabetic,
// marks, decimal digits, connector punctuation, and ZWNJ/ZWJ.
bool is_word_char(char32_t c);
// The White_Space property.
bool is_white_space(char32_t c);
// The Uppercase property.
bool is_uppercase(char32_t c);
// Simple (one to one) case folding.
char32_t fold_simple(char32_t c);

// Full Unicode lower-casing, independent of any locale ("İ" gives "i̇").
std::string to_lower(std::string_view text);

// The pieces of the text between runs of White_Space, empty pieces dropped.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace quillet::unicode
