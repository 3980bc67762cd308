#pragma once
// The fuzz targets that go through files write their inputs into one
// temporary folder of their own, removed when the fuzzer exits.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace fuzz {

// Plain storage, so it is still there when the exit handler runs.
inline char g_work_dir[4096];

inline const char* work_dir() {
    if (g_work_dir[0] == '\0') {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quillet-fuzz-XXXXXX").string();
        if (!mkdtemp(tmpl.data()) || tmpl.size() >= sizeof g_work_dir) std::abort();
        std::memcpy(g_work_dir, tmpl.c_str(), tmpl.size() + 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(g_work_dir, ec);
        });
    }
    return g_work_dir;
}

}  // namespace fuzz
