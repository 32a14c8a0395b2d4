// Turns elementary clips into the system's frame format: each access unit
// of an Annex-B H.264/H.265 clip becomes one video frame, each 320-byte
// block of raw G.711 one audio frame, stamped 3600 ticks (40 ms) apart.
#pragma once

#include <media_frame.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace framebuilder {

struct AccessUnit {
    std::vector<uint8_t> data;  // Annex-B NAL units of one picture
    bool key = false;           // IDR / IRAP picture
};

// Reads an Annex-B clip ("h264" or "hevc") into access units. False with
// a message in err when the clip cannot be read.
bool ReadAnnexB(const std::string& path, const std::string& format, std::vector<AccessUnit>& out,
                std::string* err = nullptr);
// Rewrites 3-byte start codes as 4-byte ones.
std::vector<uint8_t> FourByteStartCodes(std::span<const uint8_t> annexb);
// Splits a raw G.711 file into blocks of block_size bytes (the last may be short).
std::vector<std::vector<uint8_t>> ReadG711Blocks(const std::string& path, size_t block_size = 320);

struct Frame {
    MediaFrameHeader header{};
    std::vector<uint8_t> payload;
};

struct BuildOptions {
    uint8_t video_codec = MEDIA_CODEC_H264;
    uint8_t audio_codec = MEDIA_CODEC_G711A;
    uint32_t start_seconds = 1700000000;  // wall clock of the first frame
    uint32_t start_stamp = 0;
    uint32_t tick = 3600;                  // 90 kHz ticks per frame (25 fps)
    bool four_byte_start_codes = true;
    int loops = 1;                         // play the clips this many times
};

// Video frame i and audio block i share stamp start + i * tick; audio stops
// when its blocks run out, video when its access units do.
std::vector<Frame> BuildFrames(const std::vector<AccessUnit>& video,
                               const std::vector<std::vector<uint8_t>>& audio, const BuildOptions& opt);
// Header and payload of each frame, back to back.
std::vector<uint8_t> Serialize(const std::vector<Frame>& frames, bool with_header_block = true);
bool WriteFrameStreamFile(const std::string& path, const std::vector<Frame>& frames);

}  // namespace framebuilder
