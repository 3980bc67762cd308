#pragma once
// What the test process has read so far, to check that work stops early or
// refuses before reading, by bytes instead of by time.

#include <cstdint>
#include <fstream>
#include <string>

namespace qtest {

// Bytes this process has read so far (every read and pread counts).
inline std::uint64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

}  // namespace qtest
