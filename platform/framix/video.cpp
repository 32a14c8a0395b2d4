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

SwsConverter::~SwsConverter() { sws_freeContext(sws_); }

SwsContext* SwsConverter::Get(int sw, int sh, int src_format, int dw, int dh, int dst_format, int flags,
                              bool full_range, int brightness, int contrast)
{
    const int key[10] = {sw, sh, src_format, dw, dh, dst_format, flags, full_range, brightness, contrast};
    if (sws_ && std::equal(key, key + 10, key_))
        return sws_;
    sws_freeContext(sws_);
    sws_ = sws_getContext(sw, sh, static_cast<AVPixelFormat>(src_format), dw, dh,
                          static_cast<AVPixelFormat>(dst_format), flags, nullptr, nullptr, nullptr);
    if (!sws_)
        return nullptr;
    // Brightness and contrast as swscale takes them: 16.16 fixed point,
    // brightness -1..1 around 0, contrast 0..2 around 1.
    const int* coefs = sws_getCoefficients(SWS_CS_DEFAULT);
    sws_setColorspaceDetails(sws_, coefs, full_range, coefs, 1, ((brightness - 64) * (1 << 16)) / 64,
                             (contrast * (1 << 16)) / 64, 1 << 16);
    std::copy(key, key + 10, key_);
    return sws_;
}

uint8_t* Image::Reserve(size_t bytes, bool may_borrow)
{
    data = may_borrow && lend ? lend(lend_user, width, height, stride, bytes) : nullptr;
    if (!data) {
        pixels.resize(bytes);
        data = pixels.data();
    }
    return data;
}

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
    const bool full_range = frame->color_range == AVCOL_RANGE_JPEG || fmt == AV_PIX_FMT_YUVJ420P;

    const uint8_t* src[4] = {};
    int src_stride[4] = {};
    for (int p = 0; p < 4 && frame->data[p]; ++p) {
        const int sx = (p == 1 || p == 2) ? desc->log2_chroma_w : 0;
        const int sy = (p == 1 || p == 2) ? desc->log2_chroma_h : 0;
        const int bytes = (desc->comp[0].depth + 7) / 8;
        src[p] = frame->data[p] + (top >> sy) * frame->linesize[p] + (left >> sx) * bytes;
        src_stride[p] = frame->linesize[p];
    }
    if (!bgr24 && !s.high_quality && (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) &&
        (width != cw || height != ch))
        return ConvertScaled(src, src_stride, cw, ch, s, full_range, width, height, out);

    const AVPixelFormat dst_fmt = bgr24 ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_BGRA;
    const int flags = s.high_quality ? SWS_BICUBIC : SWS_FAST_BILINEAR;
    SwsContext* sws = direct_.Get(cw, ch, fmt, width, height, dst_fmt, flags, full_range, s.brightness, s.contrast);
    if (!sws)
        return false;
    // Rows of whole 8-pixel groups for BGRA: the vectorised converter
    // writes those.
    out.width = width;
    out.height = height;
    out.stride = bgr24 ? (width * 3 + 15) & ~15 : ((width + 15) & ~15) * 4;
    uint8_t* dst[4] = {out.Reserve(static_cast<size_t>(out.stride) * height, !bgr24)};
    int dst_stride[4] = {out.stride};
    return sws_scale(sws, src, src_stride, 0, ch, dst, dst_stride) == height;
}

bool Scaler::ConvertScaled(const uint8_t* const src[4], const int src_stride[4], int cw, int ch,
                           const ScaleSettings& s, bool full_range, int width, int height, Image& out)
{
    // swscale's unscaled 4:2:0 converter takes pairs of rows: an odd
    // height is converted one row taller and the last row left out.
    const int rows = (height + 1) & ~1;
    const int cwidth = (width + 1) / 2, crows = rows / 2;
    SwsContext* sws = unscaled_.Get(width, rows, AV_PIX_FMT_YUV420P, width, rows, AV_PIX_FMT_BGRA, SWS_FAST_BILINEAR,
                                    full_range, s.brightness, s.contrast);
    if (!sws)
        return false;
    out.width = width;
    out.height = height;
    out.stride = ((width + 15) & ~15) * 4;
    uint8_t* dst[4] = {out.Reserve(static_cast<size_t>(out.stride) * rows, true)};
    int dst_stride[4] = {out.stride};

    // In bands of rows: a band's scaled planes are still in the cache when
    // they are turned into BGRA, and the whole picture's never exist.
    const int ystride = ((width + 31) & ~31) + 32, cstride = ((cwidth + 31) & ~31) + 32;
    const size_t yband = size_t(ystride) * kBandRows, cband = size_t(cstride) * (kBandRows / 2);
    if (yuv_.size() != yband + 2 * cband)
        yuv_.assign(yband + 2 * cband, 0);
    const uint8_t* planes[4] = {yuv_.data(), yuv_.data() + yband, yuv_.data() + yband + cband, nullptr};
    const int strides[4] = {ystride, cstride, cstride, 0};
    for (int y = 0; y < rows; y += kBandRows) {
        const int n = std::min(kBandRows, rows - y);
        planes_[0].Scale(src[0], src_stride[0], cw, ch, yuv_.data(), ystride, width, rows, y, n);
        for (int p = 1; p < 3; ++p)
            planes_[p].Scale(src[p], src_stride[p], (cw + 1) / 2, (ch + 1) / 2, const_cast<uint8_t*>(planes[p]),
                             cstride, cwidth, crows, y / 2, n / 2);
        if (sws_scale(sws, planes, strides, y, n, dst, dst_stride) != n)
            return false;
    }
    return true;
}

}  // namespace framix
