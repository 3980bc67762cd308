/*
 * Works out the parts of a file dialog that need no GTK: glob patterns that ignore letter case, a
 * default extension for saved names, and the last folder used by each dialog kind, kept in a
 * three-slot array indexed by kind_index.
 */
#include "shell/dialog_rules.h"

#include <sys/stat.h>

#include <cctype>

#include "audio/discovery.h"

namespace quillet::shell {

std::string case_insensitive_pattern(std::string_view extension) {
    std::string p = "*.";
    for (unsigned char c : extension) {
        // Only ASCII letters become a two-case bracket, and every other byte but the glob
        // metacharacters passes through as it is, so "mp3" gives "*.[mM][pP]3".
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
    // A name that already has an extension, or a path that ends in "/", is returned unchanged.
    if (name.empty() || audio::name_extension(name)) return out;
    out.append(".").append(extension);
    return out;
}

namespace {

std::size_t kind_index(DialogStarts::Kind kind) {
    switch (kind) {
        case DialogStarts::Kind::ChooseFolder: return 0;
        case DialogStarts::Kind::OpenFile: return 1;
        case DialogStarts::Kind::SaveFile: return 2;
    }
    return 0;
}

}  // namespace

std::string DialogStarts::folder_for(Kind kind, const std::string& home) const {
    const std::string& last = last_[kind_index(kind)];
    struct stat st;
    // Falls back to home once the remembered path has been removed or is no longer a folder.
    if (!last.empty() && ::stat(last.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return last;
    return home;
}

void DialogStarts::remember(Kind kind, const std::string& chosen) {
    if (chosen.empty() || chosen.front() != '/') return;
    // A file's folder: the path up to its last "/", which stays for a file
    // at the top.
    const std::size_t slash = chosen.rfind('/');
    // "/music/a.flac" gives "/music", and "/a.flac" gives "/", because there slash is 0.
    last_[kind_index(kind)] = kind == Kind::ChooseFolder ? chosen : chosen.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace quillet::shell
