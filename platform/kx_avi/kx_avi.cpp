// AVI writing on libavformat. The AVI header names every stream up front,
// but the frames do not say whether audio will follow, so the writer holds
// back the first frames after the first key frame until it has seen audio
// or enough video to decide, then writes the header and the held frames.
#include "kx_avi.h"

#include <media_frame.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace {

// Frames held back while waiting for audio before the header is written.
constexpr size_t kProbeFrames = 12;

struct Held {
    MediaFrameHeader header;
    std::vector<uint8_t> payload;
};

}  // namespace

struct KxAviWriter {
    std::string path;
    AVIOContext* pb = nullptr;
    AVFormatContext* oc = nullptr;
    bool header_written = false;
    bool failed = false;
    bool seen_key = false;
    uint8_t video_codec = 0;
    int audio_codec = -1;  // MEDIA_CODEC_G711A / U once seen
    int width = 0;
    int height = 0;
    uint32_t first_stamp = 0;
    int fps = 0;
    int video_index = -1;
    int audio_index = -1;
    int64_t video_frames = 0;
    int64_t audio_samples = 0;
    std::vector<Held> held;
    AVPacket* pkt = nullptr;
};

namespace {

AVCodecID VideoCodecId(uint8_t codec) { return codec == MEDIA_CODEC_H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264; }

bool IsG711(uint8_t codec) { return codec == MEDIA_CODEC_G711A || codec == MEDIA_CODEC_G711U; }

// Picture size from the key frame's parameter sets, through libavcodec's parser.
void ReadPictureSize(KxAviWriter* w, const std::vector<uint8_t>& payload)
{
    const AVCodecID id = VideoCodecId(w->video_codec);
    const AVCodec* codec = avcodec_find_decoder(id);
    AVCodecParserContext* parser = av_parser_init(id);
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (parser && ctx) {
        uint8_t* out = nullptr;
        int out_size = 0;
        // Parsing needs zeroed padding behind the input.
        std::vector<uint8_t> buf(payload);
        buf.resize(payload.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        av_parser_parse2(parser, ctx, &out, &out_size, buf.data(), int(payload.size()), AV_NOPTS_VALUE,
                         AV_NOPTS_VALUE, 0);
        // The parser reads a picture once it is complete; an empty call ends it.
        av_parser_parse2(parser, ctx, &out, &out_size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        w->width = parser->width > 0 ? parser->width : ctx->width;
        w->height = parser->height > 0 ? parser->height : ctx->height;
    }
    if (parser)
        av_parser_close(parser);
    avcodec_free_context(&ctx);
}

int FrameRateFrom(uint32_t first, uint32_t second)
{
    const uint32_t diff = second - first;
    if (diff == 0)
        return 25;
    const int fps = int((90000u + diff / 2) / diff);
    return fps < 1 ? 1 : (fps > 120 ? 120 : fps);
}

bool WriteHeader(KxAviWriter* w)
{
    if (avformat_alloc_output_context2(&w->oc, nullptr, "avi", w->path.c_str()) < 0 || !w->oc)
        return false;
    w->oc->pb = w->pb;
    AVStream* vs = avformat_new_stream(w->oc, nullptr);
    if (!vs)
        return false;
    w->video_index = vs->index;
    vs->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    vs->codecpar->codec_id = VideoCodecId(w->video_codec);
    // The avi muxer's default tag for HEVC is not read back as HEVC; name it.
    vs->codecpar->codec_tag = w->video_codec == MEDIA_CODEC_H265 ? MKTAG('H', 'E', 'V', 'C') : MKTAG('H', '2', '6', '4');
    vs->codecpar->width = w->width;
    vs->codecpar->height = w->height;
    vs->time_base = AVRational{1, w->fps ? w->fps : 25};
    vs->avg_frame_rate = AVRational{w->fps ? w->fps : 25, 1};
    if (w->audio_codec >= 0) {
        AVStream* as = avformat_new_stream(w->oc, nullptr);
        if (!as)
            return false;
        w->audio_index = as->index;
        as->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        as->codecpar->codec_id = w->audio_codec == MEDIA_CODEC_G711U ? AV_CODEC_ID_PCM_MULAW : AV_CODEC_ID_PCM_ALAW;
        as->codecpar->sample_rate = 8000;
        av_channel_layout_default(&as->codecpar->ch_layout, 1);
        as->codecpar->bits_per_coded_sample = 8;
        as->codecpar->block_align = 1;
        as->time_base = AVRational{1, 8000};
    }
    if (avformat_write_header(w->oc, nullptr) < 0)
        return false;
    w->header_written = true;
    return true;
}

bool WritePacket(KxAviWriter* w, const MediaFrameHeader& h, const uint8_t* payload, size_t size)
{
    const bool video = media_frame_type_is_video(h.frame_type);
    if (!video && (w->audio_index < 0 || int(h.codec) != w->audio_codec))
        return true;  // audio the header has no stream for
    if (video && h.codec != w->video_codec && !(media_codec_is_h264(h.codec) && media_codec_is_h264(w->video_codec)))
        return true;  // a codec change mid-file cannot be expressed in AVI
    AVStream* st = w->oc->streams[video ? w->video_index : w->audio_index];
    AVPacket* pkt = w->pkt;
    av_packet_unref(pkt);
    pkt->data = const_cast<uint8_t*>(payload);
    pkt->size = int(size);
    pkt->stream_index = st->index;
    if (video) {
        pkt->pts = av_rescale_q(w->video_frames++, AVRational{1, w->fps}, st->time_base);
        if (h.frame_type == MEDIA_FRAME_TYPE_KEY)
            pkt->flags |= AV_PKT_FLAG_KEY;
    } else {
        pkt->pts = av_rescale_q(w->audio_samples, AVRational{1, 8000}, st->time_base);
        w->audio_samples += int64_t(size);  // one byte per G.711 sample
        pkt->flags |= AV_PKT_FLAG_KEY;
    }
    pkt->dts = pkt->pts;
    const int rc = av_interleaved_write_frame(w->oc, pkt);
    pkt->data = nullptr;
    pkt->size = 0;
    return rc >= 0;
}

bool FlushHeld(KxAviWriter* w)
{
    if (!w->header_written && !WriteHeader(w))
        return false;
    bool ok = true;
    for (const Held& f : w->held)
        ok = WritePacket(w, f.header, f.payload.data(), f.payload.size()) && ok;
    w->held.clear();
    w->held.shrink_to_fit();
    return ok;
}

}  // namespace

extern "C" KX_AVI_HANDLE AVI_API_Open(const char* path, int, int, int)
{
    if (!path || !*path)
        return nullptr;
    auto* w = new (std::nothrow) KxAviWriter;
    if (!w)
        return nullptr;
    w->path = path;
    w->pkt = av_packet_alloc();
    // Open now so the caller learns at once when the file cannot be made.
    if (!w->pkt || avio_open(&w->pb, path, AVIO_FLAG_WRITE) < 0) {
        av_packet_free(&w->pkt);
        delete w;
        return nullptr;
    }
    return w;
}

extern "C" int AVI_API_Write(KX_AVI_HANDLE w, const unsigned char* data, int length)
{
    if (!w || !data || length < MEDIA_FRAME_HEADER_SIZE)
        return -1;
    MediaFrameHeader h;
    if (media_frame_header_decode(data, size_t(length), &h) != 0 || media_frame_header_is_malformed(&h) ||
        uint64_t(MEDIA_FRAME_HEADER_SIZE) + h.payload_length > uint64_t(length))
        return -1;
    if (w->failed)
        return -1;
    const uint8_t* payload = data + MEDIA_FRAME_HEADER_SIZE;
    const bool video = media_frame_type_is_video(h.frame_type);
    if (!video && !IsG711(h.codec))
        return 0;
    if (video && !media_codec_is_h264(h.codec) && h.codec != MEDIA_CODEC_H265)
        return 0;
    if (w->header_written) {
        if (!WritePacket(w, h, payload, h.payload_length)) {
            w->failed = true;
            return -1;
        }
        return 0;
    }
    if (!w->seen_key) {
        if (!video || h.frame_type != MEDIA_FRAME_TYPE_KEY)
            return 0;  // a file starts at a key frame
        w->seen_key = true;
        w->video_codec = h.codec;
        w->first_stamp = h.time_stamp;
        std::vector<uint8_t> key(payload, payload + h.payload_length);
        ReadPictureSize(w, key);
    } else if (video && w->fps == 0) {
        w->fps = FrameRateFrom(w->first_stamp, h.time_stamp);
    }
    if (!video && w->audio_codec < 0)
        w->audio_codec = h.codec;
    w->held.push_back(Held{h, std::vector<uint8_t>(payload, payload + h.payload_length)});
    if ((w->audio_codec >= 0 && w->fps) || w->held.size() >= kProbeFrames) {
        if (!w->fps)
            w->fps = 25;
        if (!FlushHeld(w)) {
            w->failed = true;
            return -1;
        }
    }
    return 0;
}

extern "C" int AVI_API_Close(KX_AVI_HANDLE w)
{
    if (!w)
        return -1;
    bool ok = !w->failed;
    if (!w->header_written && !w->held.empty()) {
        if (!w->fps)
            w->fps = 25;
        ok = FlushHeld(w) && ok;
    }
    if (w->header_written)
        ok = av_write_trailer(w->oc) >= 0 && ok;
    if (w->oc) {
        w->oc->pb = nullptr;
        avformat_free_context(w->oc);
    }
    ok = avio_closep(&w->pb) >= 0 && ok;
    av_packet_free(&w->pkt);
    delete w;
    return ok ? 0 : -1;
}
