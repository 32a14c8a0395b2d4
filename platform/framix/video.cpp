#include "video.h"

#include <media_frame.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>

namespace framix {

Decoder::Decoder() = default;

Decoder::~Decoder() { Close(); }

void Decoder::Close()
{
    avcodec_free_context(&ctx_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    codec_ = 0xFF;
}

bool Decoder::Ensure(uint8_t codec, bool low_delay)
{
    if (media_codec_is_h264(codec))
        codec = MEDIA_CODEC_H264;  // 0 and 3 are both H.264: no reopen between them
    if (ctx_ && codec == codec_ && low_delay == low_delay_)
        return true;
    Close();
    AVCodecID id;
    if (codec == MEDIA_CODEC_H264)
        id = AV_CODEC_ID_H264;
    else if (codec == MEDIA_CODEC_H265)
        id = AV_CODEC_ID_HEVC;
    else
        return false;
    const AVCodec* dec = avcodec_find_decoder(id);
    if (!dec)
        return false;
    ctx_ = avcodec_alloc_context3(dec);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!ctx_ || !packet_ || !frame_) {
        Close();
        return false;
    }
    // One thread per port: a process shows many ports at once, and frame
    // threads would hold pictures back by one frame per thread.
    ctx_->thread_count = 1;
    if (low_delay)
        ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->skip_frame = skip_nonref_ ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
    if (avcodec_open2(ctx_, dec, nullptr) < 0) {
        Close();
        return false;
    }
    codec_ = codec;
    low_delay_ = low_delay;
    return true;
}

void Decoder::SetSkipNonRef(bool skip)
{
    skip_nonref_ = skip;
    if (ctx_)
        ctx_->skip_frame = skip ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
}

bool Decoder::Send(const uint8_t* data, size_t size, int64_t pts)
{
    if (!ctx_ || size == 0 || size > INT32_MAX)
        return false;
    // The packet borrows the bytes: the decoder copies what it keeps.
    av_packet_unref(packet_);
    packet_->data = const_cast<uint8_t*>(data);
    packet_->size = static_cast<int>(size);
    packet_->pts = pts;
    int r = avcodec_send_packet(ctx_, packet_);
    packet_->data = nullptr;
    packet_->size = 0;
    return r >= 0;
}

void Decoder::SendEnd()
{
    if (ctx_)
        avcodec_send_packet(ctx_, nullptr);
}

AVFrame* Decoder::Receive()
{
    if (!ctx_)
        return nullptr;
    av_frame_unref(frame_);
    return avcodec_receive_frame(ctx_, frame_) == 0 ? frame_ : nullptr;
}

void Decoder::Flush()
{
    if (ctx_)
        avcodec_flush_buffers(ctx_);
}

Scaler::~Scaler() { sws_freeContext(sws_); }

bool Scaler::Convert(const AVFrame* frame, const ScaleSettings& s, int width, int height, bool bgr24, Image& out)
{
    if (!frame || frame->width <= 0 || frame->height <= 0)
        return false;
    const auto fmt = static_cast<AVPixelFormat>(frame->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(fmt);
    if (!desc)
        return false;
    int left = 0, top = 0, cw = frame->width, ch = frame->height;
    if (s.region) {
        // Chroma planes are subsampled: the crop starts on a chroma sample.
        const int ax = (1 << desc->log2_chroma_w) - 1, ay = (1 << desc->log2_chroma_h) - 1;
        left = std::clamp(s.left, 0, frame->width - 1) & ~ax;
        top = std::clamp(s.top, 0, frame->height - 1) & ~ay;
        const int right = std::clamp(s.right, left + 1, frame->width);
        const int bottom = std::clamp(s.bottom, top + 1, frame->height);
        cw = right - left;
        ch = bottom - top;
    }
    if (width <= 0 || height <= 0) {
        width = cw;
        height = ch;
    }
    if (width > 16384 || height > 16384)
        return false;
    const AVPixelFormat dst_fmt = bgr24 ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_BGRA;
    const int flags = s.high_quality ? SWS_BICUBIC : SWS_FAST_BILINEAR;
    sws_ = sws_getCachedContext(sws_, cw, ch, fmt, width, height, dst_fmt, flags, nullptr, nullptr, nullptr);
    if (!sws_)
        return false;
    // Brightness and contrast as swscale takes them: 16.16 fixed point,
    // brightness -1..1 around 0, contrast 0..2 around 1.
    const int* coefs = sws_getCoefficients(SWS_CS_DEFAULT);
    const int brightness = ((s.brightness - 64) * (1 << 16)) / 64;
    const int contrast = (s.contrast * (1 << 16)) / 64;
    const int full_range = frame->color_range == AVCOL_RANGE_JPEG || fmt == AV_PIX_FMT_YUVJ420P;
    sws_setColorspaceDetails(sws_, coefs, full_range, coefs, 1, brightness, contrast, 1 << 16);

    const uint8_t* src[4] = {};
    int src_stride[4] = {};
    for (int p = 0; p < 4 && frame->data[p]; ++p) {
        const int sx = (p == 1 || p == 2) ? desc->log2_chroma_w : 0;
        const int sy = (p == 1 || p == 2) ? desc->log2_chroma_h : 0;
        const int bytes = (desc->comp[0].depth + 7) / 8;
        src[p] = frame->data[p] + (top >> sy) * frame->linesize[p] + (left >> sx) * bytes;
        src_stride[p] = frame->linesize[p];
    }
    const int bpp = bgr24 ? 3 : 4;
    out.width = width;
    out.height = height;
    out.stride = (width * bpp + 15) & ~15;
    out.pixels.resize(static_cast<size_t>(out.stride) * height);
    uint8_t* dst[4] = {out.pixels.data()};
    int dst_stride[4] = {out.stride};
    return sws_scale(sws_, src, src_stride, 0, ch, dst, dst_stride) == height;
}

}  // namespace framix
