// Measuring generated files through the command-line driver: the figures,
// the verdicts, files that cannot be measured, the progress events and the
// report command.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>

#include "audio/loudness.h"
#include "audio/loudness_report.h"
#include "fixtures.h"

namespace {

using quillet::audio::LoudnessResult;
using namespace ltest;
namespace fs = std::filesystem;

// The hint a passing file gets, shared by the pass test and the report rows so both compare
// against the same text.
const std::string kPass = "Pass (Spotify/YouTube-style \u221214 LUFS, peak \u2264 \u22121 dBTP).";

std::string fixed2(double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", x);
    return buf;
}

class Analyze : public ::testing::Test {
protected:
    qtest::TempDir tmp;
    fs::path home() const { return tmp / "config"; }

    // Builds {"paths": [...]} with the JSON writer so every path is escaped, runs the batch
    // command and decodes the reply; a failed call or decode is recorded as a test failure and
    // yields an empty list, so the callers' size checks fail instead of indexing past the end.
    std::vector<LoudnessResult> batch(const std::vector<fs::path>& files) {
        std::vector<std::string> texts;
        for (const auto& f : files) texts.push_back(f.string());
        quillet::json::Writer w;
        w.begin_object();
        w.key("paths");
        quillet::json::write(w, texts);
        w.end_object();
        Call c = call(home(), "analyze_loudness_batch", w.take());
        EXPECT_TRUE(c.ok) << c.reply;
        auto rows = quillet::json::from_text<std::vector<LoudnessResult>>(c.reply);
        EXPECT_TRUE(rows) << c.reply;
        return rows ? *rows : std::vector<LoudnessResult>{};
    }
    // Returns a default result when the batch came back empty, so the checks that follow fail on
    // blank fields rather than read an empty vector.
    LoudnessResult one(const fs::path& f) {
        auto rows = batch({f});
        EXPECT_EQ(rows.size(), 1u);
        return rows.empty() ? LoudnessResult{} : rows[0];
    }
};

TEST_F(Analyze, ReferenceSineMeasuresMinus23) {
    auto f = tmp / "ref.wav";
    // Four seconds of a 997 Hz stereo tone at -23: the meter must give -23 LUFS within 0.05 and a
    // true peak of -23 within 0.1, and as -23 is far from -14 the hint is the loudness fail text
    // with the measured value to two decimals.
    write_wav(f, 48000, 2, 48000 * 4, sine(997, -23, 48000));
    auto r = one(f);
    EXPECT_EQ(r.path, f.string());
    ASSERT_TRUE(r.integrated_lufs);
    EXPECT_NEAR(*r.integrated_lufs, -23.0, 0.05);
    ASSERT_TRUE(r.true_peak_dbtp);
    EXPECT_NEAR(*r.true_peak_dbtp, -23.0, 0.1);
    EXPECT_EQ(r.note, "EBU R128 (built-in).");
    EXPECT_FALSE(r.pass_streaming);
    EXPECT_EQ(r.streaming_hint, "Fail LUFS " + fixed2(*r.integrated_lufs) + " (target -14 \u00b10.5).");
}

TEST_F(Analyze, StreamingTargetPasses) {
    auto f = tmp / "target.wav";
    // At -14 the file is inside the ±0.5 window and its peak is well under -1 dBTP, so it passes
    // with the fixed hint.
    write_wav(f, 44100, 2, 44100 * 3, sine(997, -14, 44100));
    auto r = one(f);
    ASSERT_TRUE(r.integrated_lufs);
    EXPECT_NEAR(*r.integrated_lufs, -14.0, 0.05);
    EXPECT_TRUE(r.pass_streaming);
    EXPECT_EQ(r.streaming_hint, kPass);
}

TEST_F(Analyze, EachFailText) {
    // Loud but clean; on target with sharp clicks; loud and clipping.
    auto loud = tmp / "loud.wav";
    write_wav(loud, 44100, 2, 44100 * 3, sine(997, -6, 44100));
    auto clicks = tmp / "clicks.wav";
    auto base = sine(997, -14, 44100);
    // At frame 100 of every 22050, two per second, the sample jumps to 0.97, about -0.26 dBFS: too
    // brief to move the loudness far from -14 but enough to lift the true peak above -1.
    write_wav(clicks, 44100, 2, 44100 * 3,
              [&](std::size_t i, unsigned c) { return i % 22050 == 100 ? 0.97 : base(i, c); });
    auto both = tmp / "both.wav";
    write_wav(both, 44100, 2, 44100 * 3, sine(997, -0.3, 44100));

    // The three hints differ: loudness alone adds "±0.5" to the target, peak alone has its own
    // text, and both together drop the window and join the peak clause.
    auto rows = batch({loud, clicks, both});
    ASSERT_EQ(rows.size(), 3u);
    ASSERT_TRUE(rows[0].integrated_lufs && rows[1].integrated_lufs && rows[2].integrated_lufs);
    EXPECT_NEAR(*rows[0].integrated_lufs, -6.0, 0.1);
    EXPECT_EQ(rows[0].streaming_hint, "Fail LUFS " + fixed2(*rows[0].integrated_lufs) + " (target -14 \u00b10.5).");
    EXPECT_NEAR(*rows[1].integrated_lufs, -14.0, 0.2);
    EXPECT_GT(*rows[1].true_peak_dbtp, -1.0);
    EXPECT_EQ(rows[1].streaming_hint, "Fail true peak above -1 dBTP.");
    EXPECT_EQ(rows[2].streaming_hint,
              "Fail LUFS " + fixed2(*rows[2].integrated_lufs) + " (target -14) and peak above -1 dBTP.");
    for (const auto& r : rows) {
        EXPECT_FALSE(r.pass_streaming);
        EXPECT_EQ(r.note, "EBU R128 (built-in).");
    }
}

TEST_F(Analyze, SilenceAndAudioShorterThanOneBlock) {
    auto silent = tmp / "silent.wav";
    // Two seconds of zeros: both figures come back null and the hint prints -inf.
    write_wav(silent, 44100, 2, 44100 * 2, [](std::size_t, unsigned) { return 0.0; });
    auto shortf = tmp / "short.wav";
    // 44100 / 5 is 8820 frames, 0.2 s, too short for any integrated loudness, while the true peak
    // is still measured.
    write_wav(shortf, 44100, 2, 44100 / 5, sine(997, -14, 44100));

    Call c = call(home(), "analyze_loudness_batch",
                  "{\"paths\":[" + jstr(silent.string()) + "," + jstr(shortf.string()) + "]}");
    ASSERT_TRUE(c.ok) << c.reply;
    // Compares the raw reply up to the first "},{" to pin the field order and that absent figures
    // are written as null, not left out.
    EXPECT_EQ(c.reply.substr(0, c.reply.find("},{") + 1),
              "[{\"path\":" + jstr(silent.string()) +
                  ",\"integrated_lufs\":null,\"true_peak_dbtp\":null,\"note\":\"EBU R128 (built-in).\","
                  "\"pass_streaming\":false,\"streaming_hint\":\"Fail LUFS -inf (target -14 \u00b10.5).\"}");
    auto rows = *quillet::json::from_text<std::vector<LoudnessResult>>(c.reply);
    EXPECT_FALSE(rows[1].integrated_lufs);
    ASSERT_TRUE(rows[1].true_peak_dbtp);
    EXPECT_NEAR(*rows[1].true_peak_dbtp, -14.0, 0.1);
    EXPECT_EQ(rows[1].streaming_hint, "Fail LUFS -inf (target -14 \u00b10.5).");
    EXPECT_EQ(rows[1].note, "EBU R128 (built-in).");
}

TEST_F(Analyze, MonoAndSixChannelFoldToStereo) {
    // The linear peak of -12 dBFS, about 0.251, used to draw the six-channel tone by hand.
    const double a = std::pow(10.0, -12.0 / 20.0);
    auto mono = tmp / "mono.wav";
    write_wav(mono, 44100, 1, 44100 * 3, sine(997, -12, 44100));
    auto stereo = tmp / "stereo.wav";
    write_wav(stereo, 44100, 2, 44100 * 3, sine(997, -12, 44100));
    // Front left, front right and centre carry the tone: each side gets
    // (front + centre) / 3 = 2/3 of it.
    auto six = tmp / "six.wav";
    write_wav(six, 44100, 6, 44100 * 3,
              [&](std::size_t i, unsigned c) { return c <= 2 ? a * std::sin(2 * M_PI * 997.0 * i / 44100.0) : 0.0; });
    auto two_thirds = tmp / "two_thirds.wav";
    write_wav(two_thirds, 44100, 2, 44100 * 3,
              [&](std::size_t i, unsigned) { return a * 2.0 / 3.0 * std::sin(2 * M_PI * 997.0 * i / 44100.0); });

    auto rows = batch({mono, stereo, six, two_thirds});
    ASSERT_EQ(rows.size(), 4u);
    // Mono must measure exactly as the same tone on two channels, not just near it.
    EXPECT_EQ(rows[0].integrated_lufs, rows[1].integrated_lufs);
    EXPECT_EQ(rows[0].true_peak_dbtp, rows[1].true_peak_dbtp);
    ASSERT_TRUE(rows[2].integrated_lufs && rows[3].integrated_lufs);
    EXPECT_NEAR(*rows[2].integrated_lufs, *rows[3].integrated_lufs, 0.02);
    EXPECT_NEAR(*rows[2].true_peak_dbtp, *rows[3].true_peak_dbtp, 0.02);
    // -12 + 20·log10(2/3) is about -15.52 LUFS.
    EXPECT_NEAR(*rows[2].integrated_lufs, -12.0 + 20 * std::log10(2.0 / 3.0), 0.1);
}

TEST_F(Analyze, CompressedFormatsMeasureLikeTheirSource) {
    auto wav = tmp / "src.wav";
    // Tones well inside the band an MP3 encoder keeps, under a slow swell.
    write_wav(wav, 44100, 2, 44100 * 3, [](std::size_t i, unsigned c) {
        const double t = static_cast<double>(i) / 44100.0;
        return (0.25 + 0.1 * std::sin(2 * M_PI * 0.7 * t)) *
               (std::sin(2 * M_PI * 440.0 * t) + 0.5 * std::sin(2 * M_PI * (2500.0 + 300.0 * c) * t));
    });
    auto flac = tmp / "src.flac";
    auto mp3 = tmp / "src.mp3";
    auto aiff = tmp / "src.aiff";
    // The lossless copies must measure identically to the WAV; the 256k MP3 may differ by up to
    // 0.1.
    ASSERT_TRUE(convert(wav, flac));
    ASSERT_TRUE(convert(wav, mp3, "-b:a 256k"));
    ASSERT_TRUE(convert(wav, aiff));
    auto rows = batch({wav, flac, mp3, aiff});
    ASSERT_EQ(rows.size(), 4u);
    ASSERT_TRUE(rows[0].integrated_lufs);
    EXPECT_EQ(rows[1].integrated_lufs, rows[0].integrated_lufs);
    EXPECT_EQ(rows[1].true_peak_dbtp, rows[0].true_peak_dbtp);
    EXPECT_EQ(rows[3].integrated_lufs, rows[0].integrated_lufs);
    ASSERT_TRUE(rows[2].integrated_lufs) << rows[2].note;
    EXPECT_NEAR(*rows[2].integrated_lufs, *rows[0].integrated_lufs, 0.1);
}

TEST_F(Analyze, FilesThatCannotBeMeasured) {
    auto damaged = tmp / "damaged.wav";
    // Random bytes from a fixed seed make the damaged file the same on every run.
    std::string junk = "RIFF\x10\x00\x00\x00WAVEjunk";
    std::mt19937 rng(3);
    for (int i = 0; i < 4000; ++i) junk += static_cast<char>(rng());
    qtest::write_text(damaged, junk);
    auto midi = tmp / "groove.mid";
    // The length is given because the text holds zero bytes, which would otherwise end the string.
    qtest::write_text(midi, std::string("MThd\0\0\0\x06\0\0\0\x01\0\x60MTrk\0\0\0\x04\0\xff\x2f\0", 26));
    auto wav = tmp / "tone.wav";
    write_wav(wav, 44100, 2, 44100, sine(440, -20, 44100));
    auto ogg = tmp / "tone.ogg";
    ASSERT_TRUE(convert(wav, ogg, "-c:a libvorbis"));
    auto text = tmp / "notes.txt";
    qtest::write_text(text, "hello");
    // A stated rate of 10 Hz: the meter cannot serve it.
    auto slow = tmp / "slow.wav";
    write_wav(slow, 10, 2, 200, [](std::size_t i, unsigned) { return (i % 2) ? 0.5 : -0.5; });

    // One row comes back per path in the order given, including a missing file and the temp folder
    // itself, which both read as not found.
    auto rows = batch({damaged, midi, ogg, text, slow, tmp / "missing.wav", tmp.path});
    ASSERT_EQ(rows.size(), 7u);
    // The damaged WAV, the MIDI file and the Ogg file are refused by the decoder with one note
    // prefix and no figures.
    for (int i : {0, 1, 2}) {
        EXPECT_EQ(rows[i].note.rfind("Unsupported or corrupt audio: ", 0), 0u) << rows[i].note;
        EXPECT_EQ(rows[i].streaming_hint, "Could not analyze.");
        EXPECT_FALSE(rows[i].integrated_lufs);
        EXPECT_FALSE(rows[i].true_peak_dbtp);
        EXPECT_FALSE(rows[i].pass_streaming);
    }
    EXPECT_EQ(rows[3].streaming_hint, "Could not analyze.");
    EXPECT_FALSE(rows[3].note.empty());
    // The 10 Hz file decodes, but the meter's setup fails and its error name is passed through.
    EXPECT_EQ(rows[4].note, "EBU R128 init failed: NoMem");
    EXPECT_EQ(rows[4].streaming_hint, "Could not analyze.");
    for (int i : {5, 6}) {
        EXPECT_EQ(rows[i].note, "File not found.");
        EXPECT_EQ(rows[i].streaming_hint, "Missing file.");
        EXPECT_FALSE(rows[i].integrated_lufs);
        EXPECT_FALSE(rows[i].pass_streaming);
    }
}

TEST_F(Analyze, FolderFileWithNameThatIsNotUtf8IsMeasured) {
    auto dir = tmp / "latin1";
    // Byte 0xE9 alone is not valid UTF-8, so the name is shown with the replacement character in
    // the event and the row path, while the file itself is still read and measured.
    const fs::path f = dir / std::string("caf\xe9.wav");
    write_wav(f, 44100, 2, 44100 * 2, sine(997, -14, 44100));
    const std::string shown = (dir / "caf\xef\xbf\xbd.wav").string();
    Call c = call(home(), "analyze_loudness_folder", "{\"folder\":" + jstr(dir.string()) + "}");
    ASSERT_TRUE(c.ok) << c.reply;
    EXPECT_EQ(c.events, (std::vector<std::string>{progress(1, 1, shown, "analyzing"), progress(1, 1, "", "done")}));
    auto rows = *quillet::json::from_text<std::vector<LoudnessResult>>(c.reply);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].path, shown);
    EXPECT_EQ(rows[0].note, "EBU R128 (built-in).");
    ASSERT_TRUE(rows[0].integrated_lufs);
    EXPECT_NEAR(*rows[0].integrated_lufs, -14.0, 0.05);
}

// ------------------------------------------------------------------ events

TEST_F(Analyze, FolderEventsRecursiveAndFlat) {
    // Files are written out of order and one sits in a subfolder; readme.txt is not audio and is
    // never counted.
    auto dir = tmp / "kit";
    write_wav(dir / "b.wav", 44100, 2, 4410, sine(440, -20, 44100));
    write_wav(dir / "a.wav", 44100, 2, 4410, sine(440, -20, 44100));
    write_wav(dir / "sub" / "c.wav", 44100, 2, 4410, sine(440, -20, 44100));
    qtest::write_text(dir / "readme.txt", "x");
    const std::string a = (dir / "a.wav").string(), b = (dir / "b.wav").string(), c = (dir / "sub/c.wav").string();

    // Leaving recursive out, null or true all descend into sub; the folder text is trimmed, files
    // come in path order, each event carries its position and the total, and the done event
    // repeats the total with an empty path.
    for (const char* rec : {"", ",\"recursive\":null", ",\"recursive\":true"}) {
        Call r = call(home(), "analyze_loudness_folder", "{\"folder\":" + jstr("  " + dir.string() + " ") + rec + "}");
        ASSERT_TRUE(r.ok) << r.reply;
        EXPECT_EQ(r.events, (std::vector<std::string>{progress(1, 3, a, "analyzing"), progress(2, 3, b, "analyzing"),
                                                      progress(3, 3, c, "analyzing"), progress(3, 3, "", "done")}));
        auto rows = *quillet::json::from_text<std::vector<LoudnessResult>>(r.reply);
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0].path, a);
        EXPECT_EQ(rows[2].path, c);
    }
    // With recursive false only a.wav and b.wav count, so the total drops to 2.
    Call flat = call(home(), "analyze_loudness_folder", "{\"folder\":" + jstr(dir.string()) + ",\"recursive\":false}");
    ASSERT_TRUE(flat.ok) << flat.reply;
    EXPECT_EQ(flat.events, (std::vector<std::string>{progress(1, 2, a, "analyzing"), progress(2, 2, b, "analyzing"),
                                                     progress(2, 2, "", "done")}));
}

TEST_F(Analyze, EmptyFolderAndListingErrors) {
    fs::create_directories(tmp / "empty");
    // An empty folder still sends a done event with zero counts and replies [].
    Call e = call(home(), "analyze_loudness_folder", "{\"folder\":" + jstr((tmp / "empty").string()) + "}");
    ASSERT_TRUE(e.ok) << e.reply;
    EXPECT_EQ(e.reply, "[]");
    EXPECT_EQ(e.events, (std::vector<std::string>{progress(0, 0, "", "done")}));

    const std::string missing = (tmp / "nope").string();
    // A folder that does not exist fails before any event is sent.
    Call m = call(home(), "analyze_loudness_folder", "{\"folder\":" + jstr(missing) + "}");
    EXPECT_FALSE(m.ok);
    EXPECT_EQ(m.reply, "Not a folder: " + missing);
    EXPECT_TRUE(m.events.empty());

    // A folder of the wrong JSON type is refused while the arguments are decoded, naming both the
    // argument and the command.
    Call bad = call(home(), "analyze_loudness_folder", "{\"folder\":7}");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.reply.rfind("invalid args `folder` for command `analyze_loudness_folder`: ", 0), 0u) << bad.reply;
    EXPECT_TRUE(bad.events.empty());
}

TEST_F(Analyze, BatchKeepsPathsAsGiven) {
    auto f = tmp / "x.wav";
    write_wav(f, 44100, 2, 44100, sine(440, -20, 44100));
    const std::string missing = (tmp / "gone.wav").string();
    // The same path twice yields two equal rows and two events; the missing path still gets its
    // analyzing event before its not-found row.
    Call c = call(home(), "analyze_loudness_batch",
                  "{\"paths\":[" + jstr(f.string()) + "," + jstr(f.string()) + "," + jstr(missing) + "]}");
    ASSERT_TRUE(c.ok) << c.reply;
    EXPECT_EQ(c.events, (std::vector<std::string>{progress(1, 3, f.string(), "analyzing"),
                                                  progress(2, 3, f.string(), "analyzing"),
                                                  progress(3, 3, missing, "analyzing"), progress(3, 3, "", "done")}));
    auto rows = *quillet::json::from_text<std::vector<LoudnessResult>>(c.reply);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], rows[1]);
    EXPECT_EQ(rows[2].note, "File not found.");

    // An empty list replies [] with only the done event.
    Call empty = call(home(), "analyze_loudness_batch", "{\"paths\":[]}");
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.reply, "[]");
    EXPECT_EQ(empty.events, (std::vector<std::string>{progress(0, 0, "", "done")}));
}

// ------------------------------------------------------------------ report

TEST_F(Analyze, ExportReportCommand) {
    // The second row is in array form with a quote in its path, so both row forms and CSV quoting
    // are tested together.
    const std::string rows =
        "[{\"path\":\"/a/b.wav\",\"integrated_lufs\":-14,\"true_peak_dbtp\":-1.5,\"note\":\"EBU R128 (built-in).\","
        "\"pass_streaming\":true,\"streaming_hint\":" +
        jstr(kPass) +
        "},"
        "[\"/m \\\"q\\\".wav\",null,null,\"File not found.\",false,\"Missing file.\"]]";
    // Every text field is quoted with inner quotes doubled, figures have two decimals, and null
    // figures leave empty fields.
    const std::string csv =
        "path,integrated_lufs,true_peak_dbtp,pass_streaming,streaming_hint,note\n"
        "\"/a/b.wav\",-14.00,-1.50,true,\"" +
        kPass +
        "\",\"EBU R128 (built-in).\"\n"
        "\"/m \"\"q\"\".wav\",,,false,\"Missing file.\",\"File not found.\"\n";

    auto out = tmp / "new" / "deeper" / "report.csv";
    // The path is trimmed and its missing folders are created; success replies null.
    Call c = call(home(), "export_loudness_report",
                  "{\"path\":" + jstr(" " + out.string() + "\t") + ",\"rows\":" + rows + ",\"format\":\"csv\"}");
    ASSERT_TRUE(c.ok) << c.reply;
    EXPECT_EQ(c.reply, "null");
    EXPECT_EQ(qtest::read_text(out), csv);

    // Any format but "json" writes CSV; "json" in any case with spaces
    // writes JSON, replacing what was there.
    for (const char* fmt : {"xml", "", "CSV"}) {
        // The old text is longer than the report, so any of it left behind would show in the
        // comparison.
        qtest::write_text(out, "old old old old old old old old old old old old old old old old old old old old");
        Call x = call(home(), "export_loudness_report",
                      "{\"path\":" + jstr(out.string()) + ",\"rows\":" + rows + ",\"format\":" + jstr(fmt) + "}");
        ASSERT_TRUE(x.ok) << x.reply;
        EXPECT_EQ(qtest::read_text(out), csv) << fmt;
    }
    // " JSON " is trimmed and matched without case; the file is indented by two spaces and reads
    // back into the same rows.
    Call j = call(home(), "export_loudness_report",
                  "{\"path\":" + jstr(out.string()) + ",\"rows\":" + rows + ",\"format\":\" JSON \"}");
    ASSERT_TRUE(j.ok) << j.reply;
    const std::string text = qtest::read_text(out);
    EXPECT_EQ(text.substr(0, 40), "[\n  {\n    \"path\": \"/a/b.wav\",\n    \"integ");
    EXPECT_EQ(text.back(), ']');
    auto back = quillet::json::from_text<std::vector<LoudnessResult>>(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ((*back)[0].integrated_lufs, -14.0);
    EXPECT_EQ((*back)[1].path, "/m \"q\".wav");

    auto empty_json = tmp / "empty.json";
    ASSERT_TRUE(call(home(), "export_loudness_report",
                     "{\"path\":" + jstr(empty_json.string()) + ",\"rows\":[],\"format\":\"json\"}")
                    .ok);
    EXPECT_EQ(qtest::read_text(empty_json), "[]");
}

TEST_F(Analyze, ExportReportErrors) {
    auto out = tmp / "r.csv";
    // Rows are decoded before the format: a bad row is reported although
    // the format is missing, and nothing is written.
    Call bad = call(home(), "export_loudness_report",
                    "{\"path\":" + jstr(out.string()) + ",\"rows\":[[\"p\",null,null,\"n\",false]]}");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.reply,
              "invalid args `rows` for command `export_loudness_report`: invalid length 5, expected struct "
              "LoudnessResult with 6 elements");
    EXPECT_FALSE(fs::exists(out));
    // Rows may leave out the figures but not note, and the error names the missing field.
    Call no_note = call(home(), "export_loudness_report",
                        "{\"path\":" + jstr(out.string()) +
                            ",\"rows\":[{\"path\":\"p\",\"pass_streaming\":false,\"streaming_hint\":\"h\"}],"
                            "\"format\":\"csv\"}");
    EXPECT_EQ(no_note.reply, "invalid args `rows` for command `export_loudness_report`: missing field `note`");

    // A file where the folder should be.
    qtest::write_text(tmp / "file", "x");
    // The target's parent is a plain file, so creating its folders fails.
    Call folder = call(home(), "export_loudness_report",
                       "{\"path\":" + jstr((tmp / "file" / "r.csv").string()) + ",\"rows\":[],\"format\":\"csv\"}");
    EXPECT_FALSE(folder.ok);
    EXPECT_EQ(folder.reply.rfind("Could not create folder: ", 0), 0u) << folder.reply;
    // A folder where the file should be.
    Call write = call(home(), "export_loudness_report",
                      "{\"path\":" + jstr(tmp.path.string()) + ",\"rows\":[],\"format\":\"csv\"}");
    EXPECT_FALSE(write.ok);
    EXPECT_EQ(write.reply, "Could not write report: Is a directory (os error 21)");
    // A named pipe that nobody reads fails at once instead of waiting.
    const fs::path fifo = tmp / "pipe.csv";
    // With no reader on the pipe the expected error is os error 6, reported at once; the command
    // runs under timeout 60 so a hang ends the call instead of the test run.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = qtest::invoke(home(), "export_loudness_report",
                           "{\"path\":" + jstr(fifo.string()) + ",\"rows\":[],\"format\":\"csv\"}", {},
                           "timeout 60 env");
    EXPECT_EQ(qtest::last_line(r.out), "err \"Could not write report: No such device or address (os error 6)\"");
}


// A small file system of its own, mounted for the test (root only).
class SmallDisk {
public:
    // Mounts a 64 KiB tmpfs at the given folder; this needs root, and on failure the errno text is
    // kept so the test can skip with it.
    explicit SmallDisk(const fs::path& at) : at_(at) {
        fs::create_directories(at_);
        if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=64k") == 0) mounted_ = true;
        else error_ = std::strerror(errno);
    }
    ~SmallDisk() {
        // MNT_DETACH unmounts lazily, so the folder is released even if something still holds a
        // file open in it.
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    // Fills what space is left with one file.
    void fill(const fs::path& file) const {
        FILE* f = std::fopen(file.c_str(), "wb");
        // ASSERT_NE in a void function returns from fill on failure, leaving the disk unfilled.
        ASSERT_NE(f, nullptr);
        const std::string block(4096, 'x');
        // Writes 4 KiB blocks, flushing each one, until a write or flush comes up short, which on
        // this small disk means it is full.
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
        }
        std::fclose(f);
    }

private:
    fs::path at_;
    bool mounted_ = false;
    std::string error_;
};

TEST_F(Analyze, AFailedExportLeavesTheOldReportWhole) {
    SmallDisk disk(tmp / "disk");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();

    // Rows enough for a report of several pages.
    std::vector<LoudnessResult> rows;
    // 200 identical-looking rows make the CSV longer than 8192 bytes, as the check below confirms.
    for (int i = 0; i < 200; ++i)
        rows.push_back({"/kit/snare " + std::to_string(i) + ".wav", -14.0, -1.5, "EBU R128 (built-in).", true, kPass});
    const std::string rows_json = quillet::json::to_compact(rows);
    const std::string csv = quillet::audio::loudness_report_csv(rows);
    const std::string json = *quillet::audio::loudness_report_json(rows);
    ASSERT_GT(csv.size(), 8192u);

    // For each format: write an old report, fill the disk and expect the export to fail with os
    // error 28 while the old report stays byte for byte; then free the space and expect exactly
    // what the library's CSV or JSON builder gives, with no other file left in the folder.
    for (const auto& [format, bytes] : {std::pair{std::string("csv"), csv}, std::pair{std::string("json"), json}}) {
        const fs::path report = tmp / "disk" / ("rep." + format);
        const std::string old = "path,integrated_lufs\n\"/old.wav\",-20.00\n";
        qtest::write_text(report, old);
        // The filler takes whatever space the old report left.
        disk.fill(tmp / "disk" / "filler");
        const std::string args =
            "{\"path\":" + jstr(report.string()) + ",\"rows\":" + rows_json + ",\"format\":" + jstr(format) + "}";
        Call full = call(home(), "export_loudness_report", args);
        EXPECT_FALSE(full.ok) << format;
        EXPECT_EQ(full.reply, "Could not write report: No space left on device (os error 28)") << format;
        EXPECT_EQ(qtest::read_text(report), old) << format;

        fs::remove(tmp / "disk" / "filler");
        Call done = call(home(), "export_loudness_report", args);
        ASSERT_TRUE(done.ok) << done.reply;
        EXPECT_EQ(done.reply, "null");
        EXPECT_EQ(qtest::read_text(report), bytes) << format;
        // Nothing is left beside it.
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(tmp / "disk")) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{report.filename().string()}) << format;
        fs::remove(report);
    }
}

}  // namespace
