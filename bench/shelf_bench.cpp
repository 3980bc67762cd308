// VST3 scan speed over 2,000 generated bundles in 40 vendor folders: half
// describe themselves in Contents/Resources/moduleinfo.json, half only carry
// a Windows module with a version resource (the PE image named by
// QUILLET_BENCH_DLL, built by bench/shelf.sh with mingw-w64's windres).
// The page cache is warm after the first iteration.
//
//   BM_ScanModuleInfo    the 1,000 bundles with module info
//   BM_ScanVersionOnly   the 1,000 bundles read through the version resource
//   BM_ScanAll           all 2,000 (the reply list, sorted)
//   BM_ScanAndSave       all 2,000 and the cache file, as scan_vst3_paths does
//
// items_per_second is bundles per second of wall time.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shelf/scan.h"

namespace fs = std::filesystem;
namespace sh = quillet::shelf;

namespace {

constexpr int kBundles = 2000;
// Even i only meets even vendor numbers, so each tree gets 20 vendor folders of 50 bundles. For
// example i = 41 goes to version/Vendor 1/Plugin 41.vst3.
constexpr int kVendors = 40;

// Builds a moduleinfo.json with one audio class and one controller class. The version is
// "1.(i%10).(i%7)", so i = 23 gives "1.3.2". Every bundle uses the same two CIDs.
std::string moduleinfo_text(int i) {
    std::ostringstream s;
    s << "{\n  \"Name\": \"Plugin " << i << "\",\n  \"Version\": \"1." << i % 10 << "." << i % 7 << "\",\n"
      << "  \"Factory Info\": {\n    \"Vendor\": \"Vendor " << i % kVendors
      << "\",\n    \"URL\": \"https://example.invalid\",\n    \"E-Mail\": \"\",\n    \"Flags\": {\n"
      << "      \"Unicode\": true,\n      \"Classes Discardable\": false\n    }\n  },\n"
      << "  \"Compatibility\": [],\n  \"Classes\": [\n    {\n      \"CID\": \"" << std::string(32, 'A')
      << "\",\n      \"Category\": \"Audio Module Class\",\n      \"Name\": \"Plugin " << i
      << "\",\n      \"Vendor\": \"Vendor " << i % kVendors << "\",\n      \"Version\": \"1.0\",\n"
      << "      \"SDKVersion\": \"VST 3.7.7\",\n      \"Sub Categories\": [\"Fx\", \"Delay\"],\n"
      << "      \"Class Flags\": 0,\n      \"Cardinality\": 2147483647,\n      \"Snapshots\": []\n    },\n"
      << "    {\n      \"CID\": \"" << std::string(32, 'B')
      << "\",\n      \"Category\": \"Component Controller Class\",\n      \"Name\": \"Plugin " << i
      << "Controller\",\n      \"Vendor\": \"Vendor " << i % kVendors << "\",\n      \"Version\": \"1.0\",\n"
      << "      \"SDKVersion\": \"VST 3.7.7\",\n      \"Sub Categories\": [],\n      \"Class Flags\": 0,\n"
      << "      \"Cardinality\": 2147483647,\n      \"Snapshots\": []\n    }\n  ]\n}\n";
    return s.str();
}

struct Tree {
    fs::path root;
    // Writes all 2,000 bundles into a fresh temporary folder, which is removed again when the
    // object is destroyed.
    Tree() {
        const char* dll_env = std::getenv("QUILLET_BENCH_DLL");
        if (dll_env == nullptr) {
            std::fprintf(stderr, "shelf_bench: set QUILLET_BENCH_DLL to a PE image with a version resource\n");
            // With no image there would be nothing to read through the version resource, so the
            // run stops before any benchmark starts.
            std::exit(1);
        }
        std::ifstream in(dll_env, std::ios::binary);
        // Reads the whole image into memory once and copies it into each of the 1,000 version-only
        // bundles.
        const std::string dll((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string tmpl = (fs::temp_directory_path() / "quillet-bench-shelf-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so the buffer itself becomes the new folder's
        // name.
        root = mkdtemp(tmpl.data());
        for (int i = 0; i < kBundles; ++i) {
            const bool info = i % 2 == 0;
            const fs::path bundle = root / (info ? "info" : "version") / ("Vendor " + std::to_string(i % kVendors)) /
                                    ("Plugin " + std::to_string(i) + ".vst3");
            // Creates the bundle folders along with every missing parent folder, including the
            // vendor and tree folders.
            fs::create_directories(bundle / "Contents/x86_64-win");
            if (info) {
                fs::create_directories(bundle / "Contents/Resources");
                std::ofstream(bundle / "Contents/Resources/moduleinfo.json") << moduleinfo_text(i);
                // The module is there too, as in real bundles, but not needed.
                std::ofstream(bundle / "Contents/x86_64-win" / ("Plugin " + std::to_string(i) + ".vst3")) << "MZ";
            } else {
                // Names the module like its bundle, inside Contents/x86_64-win, and writes it
                // binary so the image bytes are kept as they are.
                std::ofstream(bundle / "Contents/x86_64-win" / ("Plugin " + std::to_string(i) + ".vst3"),
                              std::ios::binary)
                    << dll;
            }
        }
    }
    ~Tree() {
        std::error_code ec;
        // Uses the error_code overload so that clearing up at exit cannot throw.
        fs::remove_all(root, ec);
    }
};

Tree& tree() {
    // Built once, at the first call. Each benchmark calls this while building its path list,
    // before the timed loop starts, so building the tree is never timed.
    static Tree t;
    return t;
}

void run(benchmark::State& state, const std::vector<std::string>& paths, int bundles, bool save) {
    // The cache goes under the temporary root, so it is removed along with the tree.
    const fs::path data = tree().root / "data";
    for (auto _ : state) {
        // With save set, the run also goes through the call that takes a data folder; otherwise it
        // goes through find_vst3_plugins alone.
        auto found = save ? *sh::scan_vst3_paths(paths, data) : sh::find_vst3_plugins(paths);
        // A scan that drops or adds a bundle marks the run as failed instead of reporting a
        // misleading speed.
        if (static_cast<int>(found.size()) != bundles) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(found.data());
    }
    // For example, 40 iterations of BM_ScanAll count as 80,000 bundles.
    state.SetItemsProcessed(state.iterations() * bundles);
}

void BM_ScanModuleInfo(benchmark::State& state) { run(state, {(tree().root / "info").string()}, kBundles / 2, false); }
void BM_ScanVersionOnly(benchmark::State& state) {
    run(state, {(tree().root / "version").string()}, kBundles / 2, false);
}
void BM_ScanAll(benchmark::State& state) {
    run(state, {(tree().root / "info").string(), (tree().root / "version").string()}, kBundles, false);
}
void BM_ScanAndSave(benchmark::State& state) {
    run(state, {(tree().root / "info").string(), (tree().root / "version").string()}, kBundles, true);
}

}  // namespace

// Each benchmark runs for at least 2 seconds, times by wall clock and reports in milliseconds.
BENCHMARK(BM_ScanModuleInfo)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ScanVersionOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ScanAll)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ScanAndSave)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
