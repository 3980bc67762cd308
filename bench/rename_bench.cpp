// Rename planning speed over 100,000 generated sample names.
//
//   BM_SuggestStem      the new-name rewrite alone, names in memory
//   BM_ListOnly         the recursive listing of the tree (the floor: what any
//                       tool walking the folder pays)
//   BM_PlanFolder       a whole preview: rules, listing, rewrite, numbering
//
// items_per_second is names per second.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/discovery.h"
#include "rename/rename_engine.h"

namespace fs = std::filesystem;
namespace rn = quillet::rename;

namespace {

constexpr std::size_t kNames = 100000;
constexpr std::size_t kFolders = 100;

// A small fixed generator, so every run plans the same names.
struct Rng {
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    template <std::size_t N>
    const char* pick(const char* const (&items)[N]) {
        return items[next() % N];
    }
    bool chance(int percent) { return static_cast<int>(next() % 100) < percent; }
};

// Names as sample packs ship them: vendor prefixes, descriptors, categories,
// keys and scales, tempos, running numbers, mixed separators and extensions.
std::vector<std::string> generate_names(std::size_t n) {
    static const char* const vendors[] = {"CRS", "OS", "BFX", "SM", "KSHMR", "VEN", "DJ", "LP"};
    static const char* const descriptors[] = {"Dark", "Hard", "Warm", "Bright", "Deep", "Dusty", "Punchy", "Wide",
                                              "Lo-Fi", "Analog", "Gritty", "Soft", "Big", "Tight", "Airy"};
    static const char* const categories[] = {"Kick", "Snare", "Clap", "Hi Hat", "Hihat", "Perc", "Sub Bass",
                                             "Bass", "Synth Lead", "Lead", "Pad", "Pluck", "Arp", "Vocal Chop",
                                             "Vox", "FX", "Riser", "Impact", "Chord", "Stab", "Bell", "808",
                                             "Texture", "Atmosphere", "Guitar Riff", "Piano Chord", "Strings",
                                             "Brass Hit", "Fill", "Top Loop", "Groove", "Shaker", "Tom", "Ride"};
    static const char* const keys[] = {"Am", "C#m", "F Minor", "Eb Major", "D Dorian", "keyC#m", "keyAmin", "Gm",
                                       "Bbmaj", "E Phrygian", "F# Harmonic Minor", "Cmin"};
    static const char* const tails[] = {"Wet", "Dry", "Layer", "Long", "Short", "Alt", "V2", "Reverse", "One Shot"};
    static const char* const exts[] = {".wav", ".wav", ".wav", ".WAV", ".aif", ".flac", ".mp3"};
    static const char* const seps[] = {" ", " ", "_", " - "};
    Rng rng;
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string sep = rng.pick(seps);
        std::string name;
        auto add = [&](const std::string& part) {
            if (!name.empty()) name += sep;
            name += part;
        };
        if (rng.chance(25)) add(rng.pick(vendors));
        if (rng.chance(50)) add(rng.pick(descriptors));
        add(rng.pick(categories));
        if (rng.chance(30)) add(std::to_string(60 + rng.next() % 120) + (rng.chance(50) ? "bpm" : " BPM"));
        if (rng.chance(35)) add(rng.pick(keys));
        if (rng.chance(20)) add(rng.pick(tails));
        if (rng.chance(60)) {
            unsigned num = static_cast<unsigned>(rng.next() % 100);
            add((num < 10 ? "0" : "") + std::to_string(num));
        }
        if (rng.chance(3)) add(std::to_string(10000 + rng.next() % 90000000));
        name += rng.pick(exts);
        out.push_back(std::move(name));
    }
    return out;
}

const std::vector<std::string>& names() {
    static const std::vector<std::string> n = generate_names(kNames);
    return n;
}

// The generated names as empty files in kFolders sub-folders of a temporary
// folder, made once per process and removed at exit.
const fs::path& tree() {
    // Held on the heap and never destroyed, so the clean-up at exit can still
    // read it.
    static const fs::path* root = [] {
        std::string tmpl = (fs::temp_directory_path() / "quillet-rename-bench-XXXXXX").string();
        auto* src = new fs::path(fs::path(::mkdtemp(tmpl.data())) / "Samples");
        const auto& all = names();
        for (std::size_t i = 0; i < all.size(); ++i) {
            fs::path folder = *src / ("Pack " + std::to_string(i % kFolders));
            if (i < kFolders) fs::create_directories(folder);
            fs::path file = folder / all[i];
            if (fs::exists(file)) file = folder / (std::to_string(i) + " " + all[i]);
            std::ofstream(file).put('\0');
        }
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(root->parent_path(), ec);
        });
        return src;
    }();
    return *root;
}

// The rewrite of every generated name under the rules of one configuration.
void suggest_all_stems(benchmark::State& state, const rn::RenameConfig& config) {
    auto rules = rn::build_rename_rules(config);
    const auto& all = names();
    std::size_t done = 0;
    for (auto _ : state) {
        for (const auto& n : all) benchmark::DoNotOptimize(rn::suggest_new_stem(*rules, n));
        done += all.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(done));
}

void BM_SuggestStem(benchmark::State& state) { suggest_all_stems(state, rn::RenameConfig{}); }

void BM_SuggestStemPreserve(benchmark::State& state) {
    rn::RenameConfig c;
    c.preserve_musical_metadata = true;
    suggest_all_stems(state, c);
}

void BM_ListOnly(benchmark::State& state) {
    const fs::path& src = tree();
    std::size_t done = 0;
    for (auto _ : state) {
        auto listed = quillet::audio::list_audio_files_recursive(src);
        if (!listed) state.SkipWithError(listed.error().c_str());
        else done += listed->size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(done));
}

void BM_PlanFolder(benchmark::State& state) {
    const fs::path& src = tree();
    std::size_t done = 0;
    for (auto _ : state) {
        auto plan = rn::plan_renames(src, rn::RenameConfig{});
        if (!plan) {
            state.SkipWithError(plan.error().c_str());
            break;
        }
        done += plan->outcome.rows.size();
        benchmark::DoNotOptimize(plan->outcome.renamed_count);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(done));
}

}  // namespace

BENCHMARK(BM_SuggestStem)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SuggestStemPreserve)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ListOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlanFolder)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
