// Benchmark driver for the librarian (run by bench/librarian.sh):
//   librarian_driver generate FOLDER N   writes a library of N small files
//                                        with name twins, content twins and
//                                        files that are both
//   librarian_driver samples FOLDER N F [small]
//                                        writes a library of N files in F
//                                        folders, 2-400 KB (or 64-2047 bytes
//                                        with "small"), sizes in steps of
//                                        2 KB so most sizes are shared: 5% exact
//                                        copies, 10% names repeated in other
//                                        folders (half of them also copies),
//                                        2% with the first 16 KB of another
//                                        file of their size and another tail
//   librarian_driver samples FOLDER N F noaudio
//                                        the same with audio names only (wav,
//                                        aif, aiff, flac, mp3, ogg) over bytes
//                                        that hold no audio
//   librarian_driver audio FOLDER N      writes N distinct short sounds (0.1 to
//                                        1.5 s, each its own tone and noise) in
//                                        40 folders: 16-bit WAV at 44.1 kHz,
//                                        24-bit WAV at 48 kHz and AIFF, and the
//                                        16-bit WAVs that the caller turns into
//                                        FLAC and MP3 files (printed one per
//                                        line as "flac PATH" or "mp3 PATH")
//   librarian_driver index FOLDER [--hash] [--meta] [--dups]
//                                        index_librarian_folders with every
//                                        event built and discarded; --dups
//                                        prints the content-duplicate paths;
//                                        --warm runs it three times in one
//                                        process and reports the best (the
//                                        window is a long-lived process whose
//                                        heap pages are already mapped)
//   librarian_driver picks FOLDER        indexes (with metadata), then times
//                                        recommend_style for each shipped style
//                                        from the index's JSON text, as the
//                                        page sends it, to the reply's text
// QUILLET_WORKERS=N caps the indexing's workers, as for the driver.
// Prints the work's own wall time on standard error.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "librarian/indexing.h"
#include "librarian/style_picks.h"

namespace {

using namespace quillet;
using Clock = std::chrono::steady_clock;

// Builds every payload the page would get, then drops it.
struct DiscardingSink : EventSink {
    std::uint64_t bytes = 0;
    Status deliver(std::string_view, const std::string& payload) override {
        bytes += payload.size();
        return {};
    }
};

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A small deterministic generator, so every run makes the same library.
std::uint64_t next(std::uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

std::string content_of(std::uint64_t seed) {
    std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    std::string out(64 + next(s) % 1985, '\0');
    for (char& c : out) c = static_cast<char>(next(s));
    return out;
}

int generate(const std::filesystem::path& root, long n) {
    static const char* kWords[] = {"Kick", "Snare", "Hat", "Clap", "Bass", "Pad", "Lead", "Vox", "Perc", "Ride"};
    static const char* kExts[] = {"wav", "wav", "wav", "wav", "mp3", "flac", "aif", "fxp", "zip", "ogg"};
    constexpr long kPerPack = 1000;
    for (long i = 0; i < n; ++i) {
        const long pack = i / kPerPack;
        const auto folder = root / ("Pack " + std::to_string(pack)) / kWords[i % 7];
        if (i % kPerPack == 0 || i % kPerPack < 7) std::filesystem::create_directories(folder);
        std::string name = std::string(kWords[i % 10]) + " " + std::to_string(80 + i % 100) + "bpm " +
                           std::to_string(i) + "." + kExts[(i / 10) % 10];
        std::uint64_t seed = static_cast<std::uint64_t>(i);
        if (i % 50 == 49) seed = static_cast<std::uint64_t>(i - 1);  // content twin of the previous file
        if (i % 97 == 96 && pack > 0) {
            // Name twin of a file in the previous pack: same name, same size.
            const long j = i - kPerPack;
            name = std::string(kWords[j % 10]) + " " + std::to_string(80 + j % 100) + "bpm " + std::to_string(j) +
                   "." + kExts[(j / 10) % 10];
            seed = static_cast<std::uint64_t>(j);
            if (i % 2 == 0) {
                // Same size, other bytes: a name twin only.
                std::string c = content_of(seed);
                c[0] = static_cast<char>(c[0] ^ 0x55);
                std::ofstream(folder / name, std::ios::binary) << c;
                continue;
            }
        }
        std::ofstream(folder / name, std::ios::binary) << content_of(seed);
    }
    return 0;
}

// Sizes of sample files: mostly small, a few up to 400 KB, in 2 KB steps.
std::size_t sample_size(std::uint64_t seed, bool small) {
    std::uint64_t s = seed * 0xD1B54A32D192ED03ull + 7;
    const double u = static_cast<double>(next(s) % 1000000) / 1e6;
    if (small) return 64 + static_cast<std::size_t>(u * 1984);
    double p = u;
    for (int k = 0; k < 11; ++k) p *= u;  // u^12: the mean is about 33 KB
    return 2048 * (1 + static_cast<std::size_t>(p * 199));
}

std::string sample_content(std::uint64_t seed, std::size_t size) {
    std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    std::string out(size, '\0');
    for (std::size_t k = 0; k + 8 <= size; k += 8) {
        const std::uint64_t v = next(s);
        std::memcpy(out.data() + k, &v, 8);
    }
    for (std::size_t k = size & ~std::size_t{7}; k < size; ++k) out[k] = static_cast<char>(next(s));
    return out;
}

int generate_samples(const std::filesystem::path& root, long n, long folders, bool small, bool no_audio) {
    static const char* kWords[] = {"Kick", "Snare", "Hat", "Clap", "Bass", "Pad", "Lead", "Vox", "Perc", "Ride"};
    static const char* kMixed[] = {"wav", "wav", "wav", "wav", "mp3", "flac", "aif", "fxp", "zip", "ogg"};
    static const char* kAudio[] = {"wav", "wav", "wav", "wav", "mp3", "flac", "aif", "aiff", "mp3", "ogg"};
    const char* const* kExts = no_audio ? kAudio : kMixed;
    if (folders < 1) folders = 1;
    auto folder_of = [&](long i) {
        const long f = i % folders;
        return root / ("Pack " + std::to_string(f / 7)) / kWords[f % 7];
    };
    auto name_of = [&](long i) {
        return std::string(kWords[i % 10]) + " " + std::to_string(80 + i % 100) + "bpm " + std::to_string(i) + "." +
               kExts[(i / 10) % 10];
    };
    for (long f = 0; f < std::min(n, folders); ++f) std::filesystem::create_directories(folder_of(f));
    for (long i = 0; i < n; ++i) {
        // Each file is its own seed unless it repeats an earlier one, which
        // lies in another folder.
        std::uint64_t seed = static_cast<std::uint64_t>(i);
        std::string name = name_of(i);
        bool other_tail = false;
        if (i > 0 && i % 20 == 19) seed = static_cast<std::uint64_t>(i - 1);  // exact copy
        if (i > 0 && i % 10 == 3) {                                          // the name again
            name = name_of(i - 1);
            seed = static_cast<std::uint64_t>(i - 1);
            other_tail = i % 20 == 13;  // half of them: same size, other bytes
        }
        if (i > 0 && i % 50 == 27) {  // the first 16 KB of another file of that size
            seed = static_cast<std::uint64_t>(i - 1);
            other_tail = true;
        }
        const std::size_t size = sample_size(seed, small);
        std::string c = sample_content(seed, size);
        if (other_tail) c[size > 16385 ? 16385 + (size - 16385) / 2 : size - 1] ^= 0x55;
        std::ofstream(folder_of(i) / name, std::ios::binary) << c;
    }
    return 0;
}

void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}
void put_be(std::string& out, std::uint64_t v, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

// Stereo samples of one sound: a tone of its own with some noise, faded out.
std::vector<std::int32_t> sound(long i, std::uint32_t rate, std::size_t frames) {
    std::uint64_t s = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull + 3;
    const double freq = 60.0 + static_cast<double>(i % 900);
    std::vector<std::int32_t> out(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        const double fade = 1.0 - static_cast<double>(f) / static_cast<double>(frames);
        const double tone = std::sin(2 * 3.141592653589793 * freq * static_cast<double>(f) / rate);
        const double noise = static_cast<double>(next(s) % 2001) / 1000.0 - 1.0;
        const double v = fade * (0.4 * tone + 0.05 * noise);
        out[2 * f] = static_cast<std::int32_t>(v * 8388607.0);
        out[2 * f + 1] = static_cast<std::int32_t>(-v * 8388607.0);
    }
    return out;
}

std::string wav_file(const std::vector<std::int32_t>& samples, std::uint32_t rate, int bits) {
    const std::uint32_t bytes = static_cast<std::uint32_t>(samples.size()) * static_cast<std::uint32_t>(bits / 8);
    std::string out = "RIFF";
    put_le(out, 36 + bytes, 4);
    out += "WAVEfmt ";
    put_le(out, 16, 4);
    put_le(out, 1, 2);
    put_le(out, 2, 2);
    put_le(out, rate, 4);
    put_le(out, rate * 2 * static_cast<std::uint32_t>(bits / 8), 4);
    put_le(out, 2 * static_cast<std::uint32_t>(bits / 8), 2);
    put_le(out, static_cast<std::uint64_t>(bits), 2);
    out += "data";
    put_le(out, bytes, 4);
    for (std::int32_t v : samples) put_le(out, static_cast<std::uint32_t>(bits == 16 ? v >> 8 : v), bits / 8);
    return out;
}

// 16-bit AIFF at 44.1 kHz.
std::string aiff_file(const std::vector<std::int32_t>& samples) {
    const std::uint32_t bytes = static_cast<std::uint32_t>(samples.size()) * 2;
    std::string out = "FORM";
    put_be(out, 4 + 26 + 16 + bytes, 4);
    out += "AIFFCOMM";
    put_be(out, 18, 4);
    put_be(out, 2, 2);
    put_be(out, samples.size() / 2, 4);
    put_be(out, 16, 2);
    out += std::string("\x40\x0E\xAC\x44\0\0\0\0\0\0", 10);  // 44100 as an 80-bit extended number
    out += "SSND";
    put_be(out, 8 + bytes, 4);
    put_be(out, 0, 8);
    for (std::int32_t v : samples) put_be(out, static_cast<std::uint32_t>(v >> 8), 2);
    return out;
}

int generate_audio(const std::filesystem::path& root, long n) {
    static const char* kWords[] = {"Kick", "Snare", "Hat", "Clap", "Bass", "Pad", "Lead", "Vox", "Perc", "Ride"};
    for (long i = 0; i < n; ++i) {
        const auto folder = root / ("pack " + std::to_string(i % 40));
        if (i < 40) std::filesystem::create_directories(folder);
        const std::string stem = std::string(kWords[i % 10]) + " " + std::to_string(80 + i % 100) + "bpm " +
                                 std::to_string(i);
        const double seconds = 0.1 + static_cast<double>(i * 37 % 140) / 100.0;
        const int kind = static_cast<int>(i % 5);
        const std::uint32_t rate = kind == 1 ? 48000 : 44100;
        const auto samples = sound(i, rate, static_cast<std::size_t>(seconds * rate));
        std::ofstream file(folder / (stem + (kind == 2 ? ".aif" : ".wav")), std::ios::binary);
        file << (kind == 2 ? aiff_file(samples) : wav_file(samples, rate, kind == 1 ? 24 : 16));
        if (kind == 3) std::printf("flac %s\n", (folder / (stem + ".wav")).c_str());
        if (kind == 4) std::printf("mp3 %s\n", (folder / (stem + ".wav")).c_str());
    }
    return 0;
}

// As the command table does: QUILLET_WORKERS caps the workers (1 = one).
unsigned workers() {
    const char* text = std::getenv("QUILLET_WORKERS");
    return text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s generate FOLDER N | samples FOLDER N F [small|noaudio] | audio FOLDER N | "
                     "index FOLDER [--hash] [--meta] [--dups] | picks FOLDER\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const std::string folder = argv[2];
    if (mode == "generate") return generate(folder, argc > 3 ? std::atol(argv[3]) : 100000);
    if (mode == "samples" && argc > 4)
        return generate_samples(folder, std::atol(argv[3]), std::atol(argv[4]),
                                argc > 5 && std::strcmp(argv[5], "small") == 0,
                                argc > 5 && std::strcmp(argv[5], "noaudio") == 0);
    if (mode == "audio" && argc > 3) return generate_audio(folder, std::atol(argv[3]));

    bool hash = false, meta = false, dups = false, warm = false;
    for (int i = 3; i < argc; ++i) {
        hash |= std::strcmp(argv[i], "--hash") == 0;
        meta |= std::strcmp(argv[i], "--meta") == 0;
        dups |= std::strcmp(argv[i], "--dups") == 0;
        warm |= std::strcmp(argv[i], "--warm") == 0;
    }
    if (mode == "index" && warm) {
        double best = 1e9;
        for (int run = 0; run < 3; ++run) {
            DiscardingSink sink;
            const auto t0 = Clock::now();
            auto idx = librarian::index_librarian_folders(&sink, {folder}, hash, meta, workers());
            const std::string reply = idx ? json::to_compact(*idx) : "";
            best = std::min(best, seconds_since(t0));
        }
        std::printf("%.3f\n", best);
        return 0;
    }
    if (mode == "index") {
        DiscardingSink sink;
        const auto t0 = Clock::now();
        auto idx = librarian::index_librarian_folders(&sink, {folder}, hash, meta, workers());
        const double work = seconds_since(t0);
        const std::string reply = idx ? json::to_compact(*idx) : "";
        const double s = seconds_since(t0);
        if (!idx) {
            std::fprintf(stderr, "%s\n", idx.error().c_str());
            return 1;
        }
        if (dups)
            for (const auto& e : idx->entries)
                if (e.is_hash_duplicate) std::printf("%s\n", e.path.c_str());
        std::fprintf(stderr, "entries %zu, groups %zu, reply %zu bytes, events %llu bytes, %.3f s (%.3f s before the reply)\n",
                     idx->entries.size(), idx->duplicate_groups.size(), reply.size(),
                     static_cast<unsigned long long>(sink.bytes), s, work);
        return 0;
    }
    if (mode == "picks") {
        auto idx = librarian::index_librarian_folders(nullptr, {folder}, false, true);
        auto profiles = librarian::list_style_profiles();
        if (!idx || !profiles) return 1;
        const std::string index_text = json::to_compact(*idx);
        const std::string args_text = "{\"index\":" + index_text + ",\"styleId\":\"x\"}";
        for (const auto& p : *profiles) {
            const auto t0 = Clock::now();
            auto args = json::parse_payload(args_text);
            if (!args) return 1;
            auto index = json::from_value<librarian::LibrarianIndex>(*args->find("index"));
            if (!index) return 1;
            const double decoded = seconds_since(t0);
            auto rec = librarian::recommend_style(*index, p.id);
            const std::string reply = rec ? json::to_compact(*rec) : rec.error();
            std::printf("%-10s %.3f s (decode %.3f s, index %zu bytes), %zu picks, %zu gaps\n", p.id.c_str(),
                        seconds_since(t0), decoded, index_text.size(), rec ? rec->picks.size() : 0,
                        rec ? rec->gaps.size() : 0);
        }
        return 0;
    }
    return 2;
}
