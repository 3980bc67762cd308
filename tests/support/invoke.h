#pragma once
// Test helpers: a temporary folder that is removed afterwards, running the
// command-line driver, and writing small files.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qtest {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed on destruction.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "quillet-test-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
    fs::path operator/(const std::string& rel) const { return path / rel; }
};

inline void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << text;
}

inline std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Quotes one word for /bin/sh.
inline std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

struct RunResult {
    int exit_code = -1;
    std::string out;  // standard output
};

// Runs a shell command line and collects its standard output.
inline RunResult run_shell(const std::string& cmdline) {
    RunResult r;
    FILE* f = popen(cmdline.c_str(), "r");
    if (!f) return r;
    std::array<char, 65536> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) r.out.append(buf.data(), n);
    int st = pclose(f);
    r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Runs the driver with the data folder under `config_home`:
//   quillet-invoke [extra...] COMMAND ARGS
// and gives its exit code and standard output ("event …" lines, then
// "ok …" or "err …").
inline RunResult invoke(const fs::path& config_home, const std::string& command, const std::string& args_json = "{}",
                        const std::vector<std::string>& extra = {}, const std::string& env = "") {
    std::string cmd = env + " XDG_CONFIG_HOME=" + sh_quote(config_home.string()) + " " + sh_quote(QUILLET_INVOKE);
    for (const auto& e : extra) cmd += " " + sh_quote(e);
    cmd += " " + sh_quote(command) + " " + sh_quote(args_json);
    return run_shell(cmd);
}

// The last line of the driver's output ("ok …" / "err …").
inline std::string last_line(const std::string& out) {
    std::string s = out;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    auto pos = s.rfind('\n');
    return pos == std::string::npos ? s : s.substr(pos + 1);
}

}  // namespace qtest
