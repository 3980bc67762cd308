/*
 * Builds small Windows DLLs that hold only the resources of a given script, using the cross
 * windres and linker in a temporary folder. It also builds the text of VERSIONINFO scripts for
 * those DLLs. version_rc wraps blocks made by string_block and an optional translation into one
 * script, and build_dll compiles and links that script. A test calls REQUIRE_MINGW before
 * build_dll, which needs the tools on the PATH.
 */
#pragma once
// PE images with version resources for the shelf tests, made by mingw-w64's
// windres and linker (installed by scripts/install-deps).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/invoke.h"

namespace shelf_fixtures {

using Bytes = std::vector<std::uint8_t>;

// Probes only two tool names, the 64-bit windres and the 32-bit ld.
inline bool have_mingw() {
    return qtest::run_shell("command -v x86_64-w64-mingw32-windres i686-w64-mingw32-ld >/dev/null 2>&1").exit_code == 0;
}

// Skips the test when the tools are absent, but fails it instead when the CI environment variable
// is set.
#define REQUIRE_MINGW()                                                                              \
    do {                                                                                             \
        if (!have_mingw()) {                                                                         \
            if (std::getenv("CI")) FAIL() << "mingw-w64 binutils missing (scripts/install-deps)";    \
            GTEST_SKIP() << "mingw-w64 binutils missing";                                            \
        }                                                                                            \
    } while (0)

// A DLL holding only the resources of the script, linked for 64 or 32 bits.
inline Bytes build_dll(const std::string& rc, bool bits64 = true) {
    qtest::TempDir tmp;
    qtest::write_text(tmp / "v.rc", rc);
    const std::string prefix = bits64 ? "x86_64-w64-mingw32-" : "i686-w64-mingw32-";
    const std::string dir = qtest::sh_quote(tmp.path.string());
    // ld with --dll and entry 0 links a DLL with no code; 2>&1 sends the linker's messages to
    // r.out, which the failed EXPECT prints.
    const auto r = qtest::run_shell("cd " + dir + " && " + prefix + "windres --preprocessor=cpp v.rc -O coff -o v.o && " +
                                    prefix + "ld --dll -e 0 -o v.dll v.o 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const std::string bytes = qtest::read_text(tmp / "v.dll");
    return Bytes(bytes.begin(), bytes.end());
}

inline std::string version_rc(const std::string& string_blocks, const std::string& translation) {
    std::string rc = "1 VERSIONINFO\nFILEVERSION 1,0,0,0\nBEGIN\n BLOCK \"StringFileInfo\"\n BEGIN\n" + string_blocks +
                     " END\n";
    // An empty translation leaves the VarFileInfo block out, so the reader has no translation
    // table to follow.
    if (!translation.empty()) rc += " BLOCK \"VarFileInfo\"\n BEGIN\n  VALUE \"Translation\", " + translation + "\n END\n";
    return rc + "END\n";
}

inline std::string string_block(const std::string& key, const std::vector<std::pair<std::string, std::string>>& values) {
    std::string s = "  BLOCK \"" + key + "\"\n  BEGIN\n";
    for (const auto& [k, v] : values) s += "   VALUE \"" + k + "\", " + v + "\n";
    return s + "  END\n";
}

}  // namespace shelf_fixtures
