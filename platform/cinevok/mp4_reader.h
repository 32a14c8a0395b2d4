// Reads an MP4 (or any file libavformat opens) as frames of the system's
// frame format: video as Annex-B access units with parameter sets in front
// of key frames (the mp4toannexb bitstream filters), G.711 sound as is;
// other tracks and codecs are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVBSFContext;
struct AVPacket;

namespace cinevok {

struct Frame {
    std::vector<uint8_t> bytes;  // MediaFrameHeader + payload
    uint8_t frame_type = 0;      // MEDIA_FRAME_TYPE_*
    uint8_t codec = 0;           // MEDIA_CODEC_*
    int64_t time_ms = 0;         // from the file's beginning
    const uint8_t* Payload() const;
    size_t PayloadSize() const;
};

class Mp4Reader {
public:
    Mp4Reader() = default;
    ~Mp4Reader();
    Mp4Reader(const Mp4Reader&) = delete;
    Mp4Reader& operator=(const Mp4Reader&) = delete;

    // 0 or a CINEVOK_ERR_ code (file, format, unsupported, memory).
    int Open(const std::string& path);
    void Close();
    int64_t DurationMs() const { return duration_ms_; }
    uint8_t VideoCodec() const { return video_codec_; }
    // The next frame: 1, 0 at the file's end, <0 on a read error.
    int Read(Frame& out);
    // Goes to the key frame at or before ms; reading goes on from there.
    bool Seek(int64_t ms);

private:
    int Filter(AVPacket* packet, Frame& out);
    void Fill(Frame& out, uint8_t type, uint8_t codec, int64_t time_ms, const uint8_t* data, size_t size);

    AVFormatContext* fmt_ = nullptr;
    AVBSFContext* bsf_ = nullptr;
    AVPacket* packet_ = nullptr;
    int video_ = -1, audio_ = -1;
    uint8_t video_codec_ = 0, audio_codec_ = 0;
    int64_t start_pts_video_ = 0, start_pts_audio_ = 0;
    int64_t duration_ms_ = 0;
    uint32_t sequence_ = 0;
    bool eof_ = false;
};

// The length of a file in milliseconds; 0 or a CINEVOK_ERR_ code.
int FileDurationMs(const std::string& path, int64_t* out);

}  // namespace cinevok
