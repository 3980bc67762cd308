#include "shell/dialog_rules.h"

#include <cctype>

#include "audio/discovery.h"

namespace quillet::shell {

std::string case_insensitive_pattern(std::string_view extension) {
    std::string p = "*.";
    for (unsigned char c : extension) {
        if (c < 0x80 && std::isalpha(c)) {
            p += '[';
            p += static_cast<char>(std::tolower(c));
            p += static_cast<char>(std::toupper(c));
            p += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            p += '[';
            p += static_cast<char>(c);
            p += ']';
        } else {
            p += static_cast<char>(c);
        }
    }
    return p;
}

std::string with_default_extension(std::string_view path, std::string_view extension) {
    std::string out(path);
    if (extension.empty()) return out;
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || audio::name_extension(name)) return out;
    out.append(".").append(extension);
    return out;
}

}  // namespace quillet::shell
