// Fuzz target: the MPEG frame-header parser and the Xing/Info sniffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "audio/mpeg_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The frame-header parser reads four bytes, so shorter inputs only reach the Xing sniffer.
    if (size >= 4) {
        if (auto h = quillet::audio::parse_mpeg_frame_header(data)) {
            if (h->frame_bytes == 0 || h->frame_bytes > 4096 || h->sample_rate == 0) std::abort();
        }
    }
    auto x = quillet::audio::sniff_xing(std::span<const std::uint8_t>(data, size));
    if (x) {
        // Widened before multiplying, so the product cannot wrap at the narrower width.
        const std::uint64_t whole = static_cast<std::uint64_t>(x->mpeg_frames) * x->samples_per_frame;
        // The reported sample-frame count must be exactly frames times samples per frame, and not
        // zero.
        if (x->mpeg_frames == 0 || x->sample_frames() != whole || x->sample_frames() == 0) std::abort();
    }
    return 0;
}
