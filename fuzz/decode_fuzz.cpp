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
#include "work_dir.h"

using fuzz::work_dir;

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
