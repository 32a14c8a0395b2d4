/*
 * Collects codec and picture size from passing frames and copies them out on request. Each codec
 * is taken once and then kept until Reset, with -1 meaning not seen yet. The size stays 0 until a
 * key frame yields a readable SPS, which is parsed according to the video codec stored earlier.
 * The fields are atomics because CopyTo can run while OnFrame is storing.
 */
#include "stream_info.h"

#include "analysis.h"
#include "debug_log.h"

#include <cstring>

namespace Parse {

void CStreamInfo::Reset()
{
    width_ = 0;
    height_ = 0;
    video_codec_ = -1;
    audio_codec_ = -1;
}

void CStreamInfo::OnFrame(const MediaFrameHeader& h, const uint8_t* frame, uint32_t length)
{
    // Comes before the size check, so a stream that opens with a key frame gets its codec and its
    // size from that same frame.
    if (video_codec_ == -1 && media_frame_type_is_video(h.frame_type))
        video_codec_ = h.codec;
    if ((width_ == 0 || height_ == 0) && video_codec_ != -1 && h.frame_type == MEDIA_FRAME_TYPE_KEY)
        DoResolution(frame, length);
    if (audio_codec_ == -1 && h.frame_type == MEDIA_FRAME_TYPE_AUDIO)
        audio_codec_ = h.codec;
}

// The size of the first key frame whose SPS reads; a key frame without one
// leaves it 0 and the next key frame tries again.
void CStreamInfo::DoResolution(const uint8_t* frame, uint32_t length)
{
    // The frame starts with its media header; one with nothing behind it has no payload to search,
    // and the subtraction below would give 0 or wrap around.
    if (length <= MEDIA_FRAME_HEADER_SIZE)
        return;
    const uint8_t* payload = frame + MEDIA_FRAME_HEADER_SIZE;
    const size_t size = length - MEDIA_FRAME_HEADER_SIZE;
    const int codec = video_codec_;
    Nalscope::NalUnit sps;
    int w = 0, h = 0;
    if (media_codec_is_h264(uint8_t(codec))) {
        // A key frame without an SPS is passed over silently, while one whose SPS cannot be read
        // is logged. Both leave the stored size as it was.
        if (!Nalscope::FindFirstNalUnit(Nalscope::Codec::H264, payload, size, Nalscope::kH264Sps, &sps))
            return;
        if (!Nalscope::CAnalysisH264::GetSPSInfo(sps.data, sps.size, &w, &h)) {
            MEDIA_LOG_FAILED();
            return;
        }
    } else if (codec == MEDIA_CODEC_H265) {
        if (!Nalscope::FindFirstNalUnit(Nalscope::Codec::H265, payload, size, Nalscope::kH265Sps, &sps))
            return;
        if (!Nalscope::CAnalysisH265::GetDisplaySize(sps.data, sps.size, &w, &h)) {
            MEDIA_LOG_FAILED();
            return;
        }
    } else {
        return;
    }
    width_ = w;
    height_ = h;
}

void CStreamInfo::CopyTo(StreamInformation* out, int frame_rate) const
{
    // Clears the whole record first, so a field not assigned below reads 0 and not the caller's
    // old memory.
    std::memset(out, 0, sizeof *out);
    out->width = width_;
    out->height = height_;
    out->frame_rate = frame_rate;
    out->video_codec = video_codec_;
    out->audio_codec = audio_codec_;
}

}  // namespace Parse
