#pragma once
// What an MPEG audio file says about its own length, read without decoding:
// the frame count of a Xing/Info header in its first frame, and a walk over
// every frame header for files that state nothing. Lengths count every
// sample the frames hold: the encoder's delay and padding are not trimmed,
// neither here nor when decoding, so a stated length and a decoded one agree.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "audio/regular_file.h"  // ByteReader

struct mpg123_handle_struct;

namespace quillet::audio {

struct MpegFrameHeader {
    int version = 1;  // 1 = MPEG-1, 2 = MPEG-2, 25 = MPEG-2.5
    int layer = 3;
    bool has_crc = false;
    std::uint32_t bitrate = 0;  // bits per second
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 2;
    std::uint32_t frame_bytes = 0;
    std::uint32_t samples_per_frame = 0;
};

// Decodes a 4-byte frame header; none for anything that is not a valid one
// (free-format frames included).
std::optional<MpegFrameHeader> parse_mpeg_frame_header(const std::uint8_t* p);

struct XingLength {
    std::uint32_t mpeg_frames = 0;      // as stated, not counting the Info frame
    std::uint32_t samples_per_frame = 0;
    std::uint32_t sample_rate = 0;
    std::uint64_t frame_offset = 0;     // where the frame that carries it starts
    // Sample frames the decoder yields: the stated frames times the frame
    // length.
    std::uint64_t sample_frames() const;
};

// Where MPEG audio content starts: a frame header (by libsndfile's own test
// of the sync, version, layer, bitrate and rate fields) at the start or
// right after one ID3v2 tag. None for any other content. libsndfile would
// find the same, but before its MPEG test it looks for a Mac resource fork,
// and for a descriptor it looks in the current folder ("._", ".AppleDouble"):
// what it finds there must not decide how a file decodes.
std::optional<std::uint64_t> mpeg_stream_start(const ByteReader& read);

// Skips ID3v2 tags, finds the first frame and reads its Xing/Info header.
// None when there is no such header or it states no frame count.
std::optional<XingLength> sniff_xing(const ByteReader& read);
std::optional<XingLength> sniff_xing(std::span<const std::uint8_t> bytes);
std::optional<XingLength> sniff_xing_file(const std::filesystem::path& path);

// Opens a libmpg123 handle on a file descriptor through a 64 KiB read
// buffer (the library itself reads frame by frame). The descriptor stays the
// caller's and must outlive the open stream. Gives the library's result code.
int open_mpg123_buffered(mpg123_handle_struct* mh, int fd, std::uint64_t size);

// Counts the sample frames of an MPEG audio file by walking its frame
// headers (no decoding). None when the file cannot be read as MPEG audio.
std::optional<std::uint64_t> scan_mpeg_frames(const std::filesystem::path& path);
// The same over an open descriptor of `size` bytes (positioned reads only).
std::optional<std::uint64_t> scan_mpeg_frames(int fd, std::uint64_t size);

}  // namespace quillet::audio
