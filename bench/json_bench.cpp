// Speed of the JSON layer on a library manifest of 100,000 entries:
// parsing (pretty and compact text), reading the records (from text, and from
// an already parsed value), and writing them compact and pretty.
//
//   json_bench                      run the benchmarks
//   json_bench --dump-doc=PATH      write the pretty document to PATH and
//                                   stop (bench/json.sh gives it to Python)

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace json = quillet::json;

namespace bench {

struct Entry {
    std::string path;
    std::string relative;
    std::string name;
    std::string extension;
    std::uint64_t size_bytes = 0;
    std::uint64_t modified_ms = 0;
    bool is_duplicate = false;
    bool is_hash_duplicate = false;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::string> audio_kind;
    std::optional<double> bpm_estimate;
};

// The pointer argument is never read; its type only picks this overload. The record is a
// function-local static, so it is built once on first use and then shared, and its field list
// binds each JSON key to a member of Entry.
const json::Record<Entry>& json_record(const Entry*) {
    static const json::Record<Entry> r{"LibrarianEntry",
                                       {
                                           json::field("path", &Entry::path),
                                           json::field("relative", &Entry::relative),
                                           json::field("name", &Entry::name),
                                           json::field("extension", &Entry::extension),
                                           json::field("size_bytes", &Entry::size_bytes),
                                           json::field("modified_ms", &Entry::modified_ms),
                                           json::field("is_duplicate", &Entry::is_duplicate),
                                           json::field("is_hash_duplicate", &Entry::is_hash_duplicate),
                                           json::field("duration_ms", &Entry::duration_ms, json::Presence::Optional),
                                           json::field("audio_kind", &Entry::audio_kind, json::Presence::Optional),
                                           json::field("bpm_estimate", &Entry::bpm_estimate, json::Presence::Optional),
                                       }};
    return r;
}

// In the generated document, roots holds one folder and duplicate_groups is left empty, so nearly
// all of the document's size comes from entries.
struct Index {
    std::vector<std::string> roots;
    std::vector<Entry> entries;
    std::vector<std::vector<std::string>> duplicate_groups;
};

// Like the Entry record, the pointer only selects the overload. The entries and duplicate_groups
// fields are vectors, so writing an Index writes every Entry through the record above.
const json::Record<Index>& json_record(const Index*) {
    static const json::Record<Index> r{"LibrarianIndex",
                                       {
                                           json::field("roots", &Index::roots),
                                           json::field("entries", &Index::entries),
                                           json::field("duplicate_groups", &Index::duplicate_groups),
                                       }};
    return r;
}

}  // namespace bench

namespace {

// This count sets the document size for every benchmark, and main prints it next to the text
// sizes.
constexpr int kEntries = 100000;

// The index is the same on every run because each field comes only from i. For example, i = 3
// gives f = 3, so the name is "Riser 3 124bpm.wav" under "FX/Risers", the size is 20000 + 111 =
// 20111, the duration is 121 ms, the kind is "loop" and the bpm is 124.
bench::Index make_index() {
    static const char* folders[] = {"Drums/Kicks", "Drums/Snares", "Loops/Breaks", "FX/Risers", "Vocals/Chops"};
    static const char* kinds[] = {"Kick", "Snare", "Break", "Riser", "Vox"};
    bench::Index index;
    index.roots.push_back("/home/u/Samples");
    index.entries.reserve(kEntries);
    for (int i = 0; i < kEntries; ++i) {
        bench::Entry e;
        const int f = i % 5;
        e.name = std::string(kinds[f]) + " " + std::to_string(i) + (i % 3 == 0 ? " 124bpm.wav" : ".wav");
        e.relative = std::string(folders[f]) + "/" + e.name;
        e.path = "/home/u/Samples/" + e.relative;
        e.extension = "wav";
        // The % binds before the +, so the size runs from 20000 up to 5019999 bytes.
        e.size_bytes = 20000 + static_cast<std::uint64_t>(i) * 37 % 5000000;
        e.modified_ms = 1700000000000ull + static_cast<std::uint64_t>(i) * 1000;
        // Every 50th entry is flagged, while is_hash_duplicate stays false for all of them.
        e.is_duplicate = i % 50 == 0;
        e.duration_ms = 100 + static_cast<std::uint64_t>(i) * 7 % 20000;
        e.audio_kind = i % 3 == 0 ? "loop" : "oneshot";
        // Only every third entry (the loops) gets a bpm_estimate. The other two of every three
        // leave it empty, so the optional path is exercised both ways.
        if (i % 3 == 0) e.bpm_estimate = 124.0;
        index.entries.push_back(std::move(e));
    }
    return index;
}

// The index is built on the first call, outside any timed loop. Every benchmark then reads this
// one instance.
const bench::Index& shared_index() {
    static const bench::Index index = make_index();
    return index;
}

// The pretty text is serialized once. The parse and read benchmarks reuse it, and --dump-doc
// writes it out.
const std::string& pretty_text() {
    static const std::string text = json::to_pretty(shared_index());
    return text;
}

const std::string& compact_text() {
    static const std::string text = json::to_compact(shared_index());
    return text;
}

void BM_ParsePretty(benchmark::State& state) {
    const std::string& text = pretty_text();
    for (auto _ : state) {
        auto v = json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    // Throughput is measured against the input text length.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParsePretty)->Unit(benchmark::kMillisecond);

void BM_ParseCompact(benchmark::State& state) {
    const std::string& text = compact_text();
    for (auto _ : state) {
        auto v = json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseCompact)->Unit(benchmark::kMillisecond);

// This benchmark uses the same compact text as BM_ParseCompact, so the two differ only in the
// parse call.
void BM_ParsePayload(benchmark::State& state) {
    const std::string& text = compact_text();
    for (auto _ : state) {
        auto v = json::parse_payload(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParsePayload)->Unit(benchmark::kMillisecond);

// Text to records: parse and read, as a manifest import does.
void BM_ReadRecordsFromText(benchmark::State& state) {
    const std::string& text = pretty_text();
    for (auto _ : state) {
        auto r = json::from_text<bench::Index>(text);
        // On a read failure the run is reported as an error with the reader's message, not as a
        // timing.
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRecordsFromText)->Unit(benchmark::kMillisecond);

// Records from a parsed value only, as the argument decoders do.
void BM_ReadRecordsFromValue(benchmark::State& state) {
    const std::string& text = pretty_text();
    // The text is parsed once before the loop, so only from_value is timed. The byte count still
    // uses the pretty text length, so the rate is comparable to BM_ReadRecordsFromText.
    const json::Value v = json::parse_payload(text).value();
    for (auto _ : state) {
        auto r = json::from_value<bench::Index>(v);
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRecordsFromValue)->Unit(benchmark::kMillisecond);

void BM_WriteCompact(benchmark::State& state) {
    const bench::Index& index = shared_index();
    // Each pass writes the same index, so the size from the last iteration stands for all of them.
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = json::to_compact(index);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);

void BM_WritePretty(benchmark::State& state) {
    const bench::Index& index = shared_index();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = json::to_pretty(index);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WritePretty)->Unit(benchmark::kMillisecond);

// A parsed value written back (the reply path for values built by hand).
void BM_WriteValueCompact(benchmark::State& state) {
    // The value comes from the compact text and is written back compact, so it can be compared
    // with BM_WriteCompact on records.
    const json::Value v = json::parse_payload(compact_text()).value();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = json::to_compact(v);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteValueCompact)->Unit(benchmark::kMillisecond);

}  // namespace

// A --dump-doc= argument anywhere on the command line makes the program write the file and return
// before the benchmark library sees the arguments.
int main(int argc, char** argv) {
    const char* flag = "--dump-doc=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) {
            const char* path = argv[i] + std::strlen(flag);
            std::FILE* f = std::fopen(path, "wb");
            if (f == nullptr) {
                std::perror(path);
                return 1;
            }
            const std::string& text = pretty_text();
            // The write counts as good only if every byte was written.
            const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
            // fclose is evaluated first, so the file is closed even after a short write. The
            // result is 1 if either the write or the close failed.
            return std::fclose(f) == 0 && ok ? 0 : 1;
        }
    }
    // Printing the sizes forces both texts to be built here, so their one-time cost falls before
    // any benchmark starts.
    std::printf("document: %d entries, pretty %zu bytes, compact %zu bytes, sizeof(Value) %zu, sizeof(Member) %zu\n",
                kEntries, pretty_text().size(), compact_text().size(), sizeof(json::Value), sizeof(json::Member));
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it recognizes. Anything left over ends the run with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
