#include "librarian/audio_meta.h"
#include "audio/discovery.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

using namespace quillet::audio;
using namespace quillet::librarian;
using quillet::librarian::LibrarianEntry;
using qtest::TempDir;

TEST(AudioMeta, KindAndTempoGuesses) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> duration_ms;
        const char* kind;
        std::optional<std::uint32_t> bpm;
    };
    const Case cases[] = {
        // Words: one-shot words first, as plain substrings of the lower-cased name.
        {"Big White Pad.wav", 5000, "oneshot", {}},  // wHITe
        {"Laptop Stop.wav", 5000, "loop", {}},       // lapTOP
        {"Loop_Hit_01.wav", 20000, "oneshot", {}},
        {"ONE-SHOT Bass.wav", 9000, "oneshot", {}},
        {"one_shot.wav", {}, "oneshot", {}},
        {"Brass Stab.aif", 9000, "oneshot", {}},
        {"Drum FILL.wav", 100, "loop", {}},
        {"Vocal Phrase.flac", 100, "loop", {}},
        {"ΣLOOP.wav", 100, "loop", {}},  // full Unicode lower-casing
        // Lengths when no word matches.
        {"Pad.wav", 2999, "oneshot", {}},
        {"Pad.wav", 3000, "unknown", {}},
        {"Pad.wav", 8000, "unknown", {}},
        {"Pad.wav", 8001, "loop", {}},
        {"Pad.wav", {}, "unknown", {}},
        // Tempo.
        {"Kick 120bpm.wav", {}, "unknown", 120},
        {"Groove 90 BPM.wav", {}, "unknown", 90},
        {"Loop_bpm-128.wav", {}, "loop", 128},
        {"Loop BPM_95 Am.wav", {}, "loop", 95},
        {"Pad 300bpm.wav", {}, "unknown", {}},
        {"Beat 999 bpm 100.wav", {}, "unknown", 100},
        {"Tempo 20bpm.wav", {}, "unknown", {}},
        {"Beat 1280bpm.wav", {}, "unknown", {}},
        {"120bpm.loop.wav", {}, "loop", 120},
        {"Edge 40bpm.wav", {}, "unknown", 40},
        {"Edge 220bpm.wav", {}, "unknown", 220},
        {"Edge 39bpm.wav", {}, "unknown", {}},
        {"Edge 221bpm.wav", {}, "unknown", {}},
        {"Pad 120\tbpm.wav", {}, "unknown", 120},
        {"Pad 120\xE2\x80\x83" "bpm.wav", {}, "unknown", 120},  // em space is white space
        {"Pad bpm 1\xD9\xA2" "0.wav", {}, "unknown", {}},        // Arabic-Indic digit matches \d but is no ASCII digit
        {"Pad \xD9\xA1\xD9\xA2\xD9\xA0 bpm 100.wav", {}, "unknown", 100},
        {"bpm.wav", {}, "unknown", {}},
        {"Kick 120bpm", {}, "unknown", 120},  // no extension: the whole name
    };
    for (const auto& c : cases) {
        EXPECT_EQ(guess_audio_kind(c.name, c.duration_ms), c.kind) << c.name << " " << c.duration_ms.value_or(0);
        EXPECT_EQ(guess_bpm(name_stem(c.name)), c.bpm) << c.name;
    }
}

TEST(AudioMeta, FillEntry) {
    TempDir t;
    // 2 s of 16-bit stereo: a one-shot by length (below 3000 ms), 128 from the name.
    const auto wav = qtest::write_wav(t / "Groove 128bpm.wav", qtest::WavSpec(), qtest::ramp16(88200, 2));
    LibrarianEntry e;
    e.path = wav.string();
    e.name = "Groove 128bpm.wav";
    e.audio_kind = "";
    e.size_bytes = 7;
    fill_audio_meta(e);
    EXPECT_EQ(e.duration_ms, std::optional<std::uint64_t>(2000));
    EXPECT_EQ(e.audio_kind, "oneshot");
    EXPECT_EQ(e.bpm_estimate, std::optional<std::uint32_t>(128));
    EXPECT_EQ(e.size_bytes, 7u);

    // Not an audio file: untouched.
    LibrarianEntry preset;
    preset.path = (t / "Lead 120bpm.fxp").string();
    preset.name = "Lead 120bpm.fxp";
    preset.audio_kind = "kept";
    preset.duration_ms = 5;
    LibrarianEntry before = preset;
    fill_audio_meta(preset);
    EXPECT_EQ(preset, before);

    // An audio name that cannot be read: no length, kind from the name.
    LibrarianEntry missing;
    missing.path = (t / "gone loop 90bpm.ogg").string();
    missing.name = "gone loop 90bpm.ogg";
    missing.duration_ms = 123;
    fill_audio_meta(missing);
    EXPECT_EQ(missing.duration_ms, std::nullopt);
    EXPECT_EQ(missing.audio_kind, "loop");
    EXPECT_EQ(missing.bpm_estimate, std::optional<std::uint32_t>(90));
}


// A name that is not valid UTF-8 is read through its own bytes; the entry's
// texts hold only the lossy form (U+FFFD for the bad byte).
TEST(AudioMeta, FillEntryThroughTheRealPathBytes) {
    TempDir t;
    const std::string real = (t / "Caf\xE9 Snare.wav").native();
    qtest::write_wav(real, qtest::WavSpec(), qtest::ramp16(22050, 2));
    LibrarianEntry e;
    e.path = (t / "Caf\xEF\xBF\xBD Snare.wav").string();
    e.name = "Caf\xEF\xBF\xBD Snare.wav";
    fill_audio_meta(e, real);
    EXPECT_EQ(e.duration_ms, std::optional<std::uint64_t>(500));
    EXPECT_EQ(e.audio_kind, "oneshot");
    // The lossy text names no file.
    LibrarianEntry lossy = e;
    fill_audio_meta(lossy);
    EXPECT_EQ(lossy.duration_ms, std::nullopt);
    EXPECT_EQ(lossy.audio_kind, "unknown");
}

}  // namespace

namespace {

// A stem on which the tempo pattern engine gives up has no tempo guess.
TEST(AudioMeta, TempoUnknownWhenThePatternEngineGivesUp) {
    const std::string stem = "bpm" + std::string(2'000'000, ' ') + "x";
    EXPECT_EQ(quillet::librarian::guess_bpm(stem), std::nullopt);
    EXPECT_EQ(quillet::librarian::guess_bpm("Kick 120bpm"), std::optional<std::uint32_t>(120));
}

}  // namespace
