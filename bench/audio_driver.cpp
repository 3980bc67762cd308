// Benchmark driver for the audio layer (run by bench/audio_durations.sh):
//   audio_driver durations FILE...   length of each file, one line each
//   audio_driver decode FILE...      decodes each file whole; prints frames
//   audio_driver walk FOLDER         recursive audio listing; prints count
// Prints the work's own wall time on standard error.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "audio/decode.h"
#include "audio/discovery.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s durations|decode|walk PATH...\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t total = 0, failed = 0;
    if (mode == "durations") {
        for (int i = 2; i < argc; ++i) {
            auto ms = quillet::audio::audio_duration_ms(argv[i]);
            if (ms) {
                total += *ms;
                std::printf("%.3f\n", static_cast<double>(*ms) / 1000.0);
            } else {
                ++failed;
                std::printf("none\n");
            }
        }
    } else if (mode == "decode") {
        for (int i = 2; i < argc; ++i) {
            auto r = quillet::audio::decode_to_stereo(argv[i]);
            if (r) total += r->samples.size() / 2;
            else ++failed;
        }
        std::printf("frames %llu\n", static_cast<unsigned long long>(total));
    } else if (mode == "walk") {
        auto r = quillet::audio::list_audio_files_recursive(argv[2]);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().c_str());
            return 1;
        }
        total = r->size();
        std::printf("files %llu\n", static_cast<unsigned long long>(total));
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "%s: %.4f s, %llu failed\n", mode.c_str(), secs, static_cast<unsigned long long>(failed));
    return failed ? 1 : 0;
}
