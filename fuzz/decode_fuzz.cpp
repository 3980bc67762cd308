// Fuzz target: the whole decoding path (probe, down-mix, lengths) on an
// arbitrary file. Each input is written to a temporary file under every
// name the decoder treats differently.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio/decode.h"

namespace {

// A temporary folder for the inputs, removed when the fuzzer exits. Plain
// storage, so it is still there when the exit handler runs.
char g_work_dir[4096];

const char* work_dir() {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (const char* name : {"in.wav", "in.mp3"}) {
        const auto path = std::filesystem::path(work_dir()) / name;
        {
            std::ofstream f(path, std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        }
        auto decoded = quillet::audio::decode_to_stereo(path);
        if (decoded) {
            if (decoded->samples.size() % 2 != 0 || decoded->samples.empty()) std::abort();
            for (float s : decoded->samples)
                if (!std::isnan(s) && (s < -1.0f || s > 1.0f)) std::abort();
        }
        (void)quillet::audio::audio_duration_ms(path);
    }
    return 0;
}
