// Guessing a library's files one after another (the index's metadata step)
// allocates nothing per file whose header states its length: the workers
// that guess side by side keep their buffers from file to file, so a run
// neither grows nor trims their heaps per file. Allocations are counted
// through operator new on the guessing thread.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "fixtures.h"
#include "librarian/audio_meta.h"

namespace {
// Allocations seen on this thread while counting (-1: not counting).
thread_local long t_allocations = -1;
}  // namespace

// The replacements take their memory from malloc (aligned_alloc for the
// aligned forms) and give it back to free, which the compiler cannot tell
// from its own pairing. Every form is replaced, so that no allocation made
// by a form of the run-time (or of a sanitizer's run-time, which has its own)
// reaches one of these deletes, nor the other way round.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
void* counted_alloc(std::size_t n) noexcept {
    if (t_allocations >= 0) ++t_allocations;
    return std::malloc(n ? n : 1);
}
void* counted_alloc(std::size_t n, std::align_val_t al) noexcept {
    if (t_allocations >= 0) ++t_allocations;
    // aligned_alloc wants a size that is a whole multiple of the alignment.
    const auto a = static_cast<std::size_t>(al);
    return std::aligned_alloc(a, n == 0 ? a : (n + a - 1) / a * a);
}
}  // namespace

void* operator new(std::size_t n) {
    if (void* p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t al) {
    if (void* p = counted_alloc(n, al)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t al) {
    if (void* p = counted_alloc(n, al)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept { return counted_alloc(n, al); }
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
    return counted_alloc(n, al);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace quillet::librarian;

TEST(PerFileAllocation, HeaderLengthsAndNameGuessesAllocateNothing) {
    auto set = qtest::shared_tool_fixtures("per-file-allocation", {
        "sox -D -n -r 44100 -c 2 -b 16 '{d}/Snare Hit.wav' synth 0.4 sine 440 vol 0.5",
        "sox -D -n -r 48000 -c 2 -b 24 '{d}/Pad Long.wav' synth 0.6 sine 330 vol 0.5",
        "sox -D '{d}/Snare Hit.wav' '{d}/Vocal Phrase.aiff'",
        "flac -s -f -o '{d}/Brass Stab.flac' '{d}/Snare Hit.wav'",
        "lame --quiet '{d}/Pad Long.wav' '{d}/Drum Fill.mp3'",
    });
    ASSERT_TRUE(set.failed.empty()) << "fixture tools failed:" << set.failed;
    const std::vector<std::string> names = {"Snare Hit.wav", "Pad Long.wav", "Vocal Phrase.aiff", "Brass Stab.flac",
                                            "Drum Fill.mp3"};
    std::vector<std::string> paths;
    for (const auto& n : names) paths.push_back((set.dir / n).string());

    // The first round makes the thread's buffers; every later file reuses them.
    std::vector<std::optional<AudioGuess>> first;
    for (std::size_t k = 0; k < names.size(); ++k) first.push_back(guess_audio(names[k], paths[k].c_str()));
    for (std::size_t k = 0; k < names.size(); ++k) {
        ASSERT_TRUE(first[k]) << names[k];
        ASSERT_TRUE(first[k]->duration_ms) << names[k];
    }

    for (int round = 0; round < 3; ++round) {
        for (std::size_t k = 0; k < names.size(); ++k) {
            t_allocations = 0;
            const auto g = guess_audio(names[k], paths[k].c_str());
            const long allocations = t_allocations;
            t_allocations = -1;
            EXPECT_EQ(allocations, 0) << names[k];
            ASSERT_TRUE(g) << names[k];
            EXPECT_EQ(g->duration_ms, first[k]->duration_ms) << names[k];
            EXPECT_EQ(g->audio_kind, first[k]->audio_kind) << names[k];
        }
    }
}

}  // namespace
