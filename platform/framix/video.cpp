/*
 * Decodes H.264 and H.265 access units with libavcodec and turns the pictures into BGRA, BGR24 or
 * 4:2:0 planes at a requested size. Ensure opens the decoder, Send feeds it and Receive hands out
 * a frame whose storage is reused, so a picture is converted before the next Receive. Crop settles
 * source rectangle and target size for both Scaler routes, which then use swscale directly or the
 * plane scalers. PlanarToBgra does the colour step for 4:2:0 planes. SwsConverter keeps its
 * swscale context while the parameters stay equal, so steady playback rebuilds nothing.
 */
#include "video.h"

#include <media_frame.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

namespace framix {

Decoder::Decoder() = default;

Decoder::~Decoder() { Close(); }

// May be called repeatedly or on a half-built decoder, since the free functions accept null and
// reset the pointers. skip_nonref_ survives, so Ensure can apply it to the next context.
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
    // An unchanged decoder keeps its reference pictures, so this can be called before every frame.
    if (ctx_ && codec == codec_ && low_delay == low_delay_)
        return true;
    // The old decoder goes before the new codec is examined: an unsupported codec leaves the
    // decoder closed, not running on the previous stream.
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
    // A new context starts with the default, so a setting made earlier, even while closed, is
    // applied again here.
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
    // The packet's size is an int, hence the upper limit. Empty input is refused because a packet
    // with neither data nor size means end of stream to libavcodec.
    if (!ctx_ || size == 0 || size > INT32_MAX)
        return false;
    // The packet borrows the bytes: the decoder copies what it keeps.
    av_packet_unref(packet_);
    packet_->data = const_cast<uint8_t*>(data);
    packet_->size = static_cast<int>(size);
    packet_->pts = pts;
    int r = avcodec_send_packet(ctx_, packet_);
    // The caller's buffer may be gone after the return, so the reused packet must not keep
    // pointing at it.
    packet_->data = nullptr;
    packet_->size = 0;
    // False also covers AVERROR(EAGAIN), where the decoder wants its pictures received before it
    // takes more input.
    return r >= 0;
}

void Decoder::SendEnd()
{
    // A null packet starts draining. Later packets are refused until avcodec_flush_buffers ends
    // that state.
    if (ctx_)
        avcodec_send_packet(ctx_, nullptr);
}

// Every call reuses frame_ and releases the picture returned before. Null stands for "needs more
// input", "fully drained" and a decoding error alike.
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
    // The test of sws_ is needed besides the key: after a failed build key_ still describes an
    // older context, and a null sws_ makes the next call try again.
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
    // Brightness 96 gives 32 * 65536 / 64 = 32768, which is +0.5; contrast 96 gives 98304, which
    // is 1.5. Neutral 64 gives 0 and 65536. Saturation stays at 1.0.
    sws_setColorspaceDetails(sws_, coefs, full_range, coefs, 1, ((brightness - 64) * (1 << 16)) / 64,
                             (contrast * (1 << 16)) / 64, 1 << 16);
    std::copy(key, key + 10, key_);
    return sws_;
}

// Width, height and stride must be set before the call, because the lender is told them. A lender
// that returns null is no error: pixels takes over.
uint8_t* Image::Reserve(size_t bytes, bool may_borrow)
{
    data = may_borrow && lend ? lend(lend_user, width, height, stride, bytes) : nullptr;
    if (!data) {
        pixels.resize(bytes);
        data = pixels.data();
    }
    return data;
}

bool Scaler::Crop(const AVFrame* frame, const ScaleSettings& s, int* width, int* height, Source& src)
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
        // With 4:2:0, ax is 1, so a left of 101 becomes 100 and the crop grows by one column
        // instead of shifting the colours.
        left = std::clamp(s.left, 0, frame->width - 1) & ~ax;
        top = std::clamp(s.top, 0, frame->height - 1) & ~ay;
        // The lower bound left + 1 keeps the crop at least one pixel wide, even for an empty or
        // reversed rectangle.
        const int right = std::clamp(s.right, left + 1, frame->width);
        const int bottom = std::clamp(s.bottom, top + 1, frame->height);
        cw = right - left;
        ch = bottom - top;
    }
    // One missing dimension replaces both with the crop's size.
    if (*width <= 0 || *height <= 0) {
        *width = cw;
        *height = ch;
    }
    if (*width > 16384 || *height > 16384)
        return false;
    src.width = cw;
    src.height = ch;
    src.format = fmt;
    // YUVJ420P means full range by itself, even when color_range is unset.
    src.full_range = frame->color_range == AVCOL_RANGE_JPEG || fmt == AV_PIX_FMT_YUVJ420P;
    for (int p = 0; p < 4 && frame->data[p]; ++p) {
        const int sx = (p == 1 || p == 2) ? desc->log2_chroma_w : 0;
        const int sy = (p == 1 || p == 2) ? desc->log2_chroma_h : 0;
        const int bytes = (desc->comp[0].depth + 7) / 8;
        // For 8-bit planar 4:2:0 cropped at 100,100, luma starts at row 100, column 100 and chroma
        // at row 50, column 50. The sample size rounds up to bytes, so 10-bit samples count as 2.
        src.planes[p] = frame->data[p] + (top >> sy) * frame->linesize[p] + (left >> sx) * bytes;
        src.strides[p] = frame->linesize[p];
    }
    return true;
}

bool Scaler::Convert(const AVFrame* frame, const ScaleSettings& s, int width, int height, bool bgr24, Image& out)
{
    Source src;
    if (!Crop(frame, s, &width, &height, src))
        return false;
    const int fmt = src.format, cw = src.width, ch = src.height;
    out.planar = false;
    // Only fast scaling of 4:2:0 to another size takes the banded route. An unchanged size, other
    // formats, bicubic and BGR24 go through one swscale context.
    if (!bgr24 && !s.high_quality && (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) &&
        (width != cw || height != ch))
        return ConvertScaled(src.planes, src.strides, cw, ch, s, src.full_range, width, height, out);

    const AVPixelFormat dst_fmt = bgr24 ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_BGRA;
    const int flags = s.high_quality ? SWS_BICUBIC : SWS_FAST_BILINEAR;
    SwsContext* sws =
        direct_.Get(cw, ch, fmt, width, height, dst_fmt, flags, src.full_range, s.brightness, s.contrast);
    if (!sws)
        return false;
    // Rows of whole 8-pixel groups for BGRA: the vectorised converter
    // writes those.
    out.width = width;
    out.height = height;
    // Width 100 gives a stride of 304 bytes for BGR24 and 112 * 4 = 448 for BGRA.
    out.stride = bgr24 ? (width * 3 + 15) & ~15 : ((width + 15) & ~15) * 4;
    uint8_t* dst[4] = {out.Reserve(static_cast<size_t>(out.stride) * height, !bgr24)};
    int dst_stride[4] = {out.stride};
    // sws_scale returns the rows it wrote; a short count or an error code is a failure.
    return sws_scale(sws, src.planes, src.strides, 0, ch, dst, dst_stride) == height;
}

bool Scaler::ConvertPlanar(const AVFrame* frame, const ScaleSettings& s, int width, int height, Image& out)
{
    Source src;
    // These refusals come before out is touched, so the caller can fall back to Convert with the
    // same Image.
    if (!Crop(frame, s, &width, &height, src) || s.high_quality ||
        (src.format != AV_PIX_FMT_YUV420P && src.format != AV_PIX_FMT_YUVJ420P))
        return false;
    // Scaled to an even height, as the BGRA path does (its converter takes
    // pairs of rows), so that both give the same picture.
    const int rows = (height + 1) & ~1;
    const int cwidth = (width + 1) / 2, crows = rows / 2;
    // A 101x75 target has 76 rows, a Y stride of 128, chroma strides of 64 and 38 chroma rows:
    // 9728 + 2 * 2432 = 14592 bytes, the same as 128 * 76 * 3 / 2.
    const int stride = (width + 31) & ~31, cstride = stride / 2;
    out.planar = true;
    out.full_range = src.full_range;
    out.width = width;
    out.height = height;
    out.stride = stride;
    uint8_t* y = out.Reserve(size_t(stride) * size_t(rows) * 3 / 2, true);
    const std::array<uint8_t*, 3> planes = I420Planes(y, stride, height);
    const int strides[3] = {stride, cstride, cstride};
    if (width == src.width && height == src.height) {
        // The picture's own size: its planes as they are, the last row
        // repeated where the height is odd.
        for (int p = 0; p < 3; ++p) {
            // h counts real source rows and n the rows to fill. At height 75, luma row 75 repeats
            // row 74, while the 38 chroma rows all exist.
            const int w = p ? cwidth : width, h = p ? (height + 1) / 2 : height, n = p ? crows : rows;
            for (int r = 0; r < n; ++r)
                std::memcpy(planes[p] + size_t(r) * size_t(strides[p]),
                            src.planes[p] + size_t(std::min(r, h - 1)) * size_t(src.strides[p]), size_t(w));
        }
        return true;
    }
    // Each plane has a scaler of its own. The target is rows, not height, and out.height still
    // states the size asked for.
    planes_[0].Scale(src.planes[0], src.strides[0], src.width, src.height, planes[0], stride, width, rows);
    for (int p = 1; p < 3; ++p)
        planes_[p].Scale(src.planes[p], src.strides[p], (src.width + 1) / 2, (src.height + 1) / 2, planes[p], cstride,
                         cwidth, crows);
    return true;
}

bool Scaler::ConvertScaled(const uint8_t* const src[4], const int src_stride[4], int cw, int ch,
                           const ScaleSettings& s, bool full_range, int width, int height, Image& out)
{
    // swscale's unscaled 4:2:0 converter takes pairs of rows: an odd
    // height is converted one row taller and the last row left out.
    const int rows = (height + 1) & ~1;
    const int cwidth = (width + 1) / 2, crows = rows / 2;
    // Source and target size are equal here, so swscale only converts colours; the resizing is
    // done by planes_.
    SwsContext* sws = unscaled_.Get(width, rows, AV_PIX_FMT_YUV420P, width, rows, AV_PIX_FMT_BGRA, SWS_FAST_BILINEAR,
                                    full_range, s.brightness, s.contrast);
    if (!sws)
        return false;
    out.width = width;
    out.height = height;
    out.stride = ((width + 15) & ~15) * 4;
    // Reserved for rows, not height, because an odd height still has its extra row written.
    uint8_t* dst[4] = {out.Reserve(static_cast<size_t>(out.stride) * rows, true)};
    int dst_stride[4] = {out.stride};

    // In bands of rows: a band's scaled planes are still in the cache when
    // they are turned into BGRA, and the whole picture's never exist.
    const int ystride = ((width + 31) & ~31) + 32, cstride = ((cwidth + 31) & ~31) + 32;
    const size_t yband = size_t(ystride) * kBandRows, cband = size_t(cstride) * (kBandRows / 2);
    // The band's size depends on the width alone, so a change of height reuses the buffer.
    if (yuv_.size() != yband + 2 * cband)
        yuv_.assign(yband + 2 * cband, 0);
    const uint8_t* planes[4] = {yuv_.data(), yuv_.data() + yband, yuv_.data() + yband + cband, nullptr};
    const int strides[4] = {ystride, cstride, cstride, 0};
    // With 76 rows the bands start at 0, 16, 32, 48 and 64, and the last has 12 rows. y and n are
    // both even, so y / 2 and n / 2 lose no chroma row.
    for (int y = 0; y < rows; y += kBandRows) {
        const int n = std::min(kBandRows, rows - y);
        planes_[0].Scale(src[0], src_stride[0], cw, ch, yuv_.data(), ystride, width, rows, y, n);
        // The const_cast is allowed because planes points into yuv_, which this object owns and
        // may write.
        for (int p = 1; p < 3; ++p)
            planes_[p].Scale(src[p], src_stride[p], (cw + 1) / 2, (ch + 1) / 2, const_cast<uint8_t*>(planes[p]),
                             cstride, cwidth, crows, y / 2, n / 2);
        // The plane pointers address the band's first row, while y tells swscale where the band
        // lies in the picture. dst stays at the picture's top, and the bands must follow each
        // other downwards.
        if (sws_scale(sws, planes, strides, y, n, dst, dst_stride) != n)
            return false;
    }
    return true;
}

bool PlanarToBgra::Convert(const uint8_t* planes, int stride, int width, int height, bool full_range, int brightness,
                           int contrast, uint8_t* dst, int dst_stride)
{
    // swscale's x86 converter writes whole groups of 16 pixels and takes
    // pairs of rows: the body goes straight to dst, the right columns past
    // the last group and an odd last row through edge_, so that nothing
    // beyond the picture is touched (dst may be a window's buffer).
    constexpr int kGroup = 16;
    const int wide = (width + kGroup - 1) & ~(kGroup - 1);
    // An even stride makes the chroma stride exactly half. It must reach wide because the last
    // group is read in full, past the picture's right edge.
    if (!planes || !dst || width <= 0 || height <= 0 || width > 16384 || height > 16384 || (stride & 1) ||
        stride < wide || dst_stride < width * 4)
        return false;
    const std::array<const uint8_t*, 3> src = I420Planes(planes, stride, height);
    const int strides[4] = {stride, stride / 2, stride / 2, 0};
    // Width 100 and height 75 give a 96x74 body, 4 columns on the right and one row below.
    const int body_w = width & ~(kGroup - 1), body_h = height & ~1;
    // Converts one rectangle of the source. x and y are even in every call, so halving them lands
    // exactly on a chroma sample. Body, right edge and bottom row have a converter each; sharing
    // one would rebuild the context on every pass, as their sizes differ.
    const auto run = [&](SwsConverter& conv, int x, int y, int w, int h, uint8_t* out, int out_stride) {
        SwsContext* sws = conv.Get(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGRA, SWS_FAST_BILINEAR, full_range,
                                   brightness, contrast);
        if (!sws)
            return false;
        const uint8_t* const from[4] = {src[0] + size_t(y) * size_t(stride) + size_t(x),
                                        src[1] + size_t(y / 2) * size_t(strides[1]) + size_t(x / 2),
                                        src[2] + size_t(y / 2) * size_t(strides[2]) + size_t(x / 2), nullptr};
        uint8_t* const to[4] = {out, nullptr, nullptr, nullptr};
        const int to_stride[4] = {out_stride, 0, 0, 0};
        return sws_scale(sws, from, strides, 0, h, to, to_stride) == h;
    };
    if (body_w > 0 && body_h > 0 && !run(body_, 0, 0, body_w, body_h, dst, dst_stride))
        return false;
    if (body_w < width && body_h > 0) {
        const int edge_stride = kGroup * 4;
        edge_.resize(size_t(edge_stride) * size_t(body_h));
        // A full group of 16 is converted into edge_ and just the columns still missing are copied
        // on: 4 pixels, 16 bytes a row, at width 100.
        if (!run(right_, body_w, 0, kGroup, body_h, edge_.data(), edge_stride))
            return false;
        for (int y = 0; y < body_h; ++y)
            std::memcpy(dst + size_t(y) * size_t(dst_stride) + size_t(body_w) * 4,
                        edge_.data() + size_t(y) * size_t(edge_stride), size_t(width - body_w) * 4);
    }
    // The second row of the pair is the padding row that the planar layout holds for odd heights;
    // its result is discarded. This pass spans the whole width and so covers the corner. edge_ can
    // be reused, as the right columns are already copied.
    if (body_h < height) {
        edge_.resize(size_t(wide) * 4 * 2);
        if (!run(bottom_, 0, body_h, wide, 2, edge_.data(), wide * 4))
            return false;
        std::memcpy(dst + size_t(body_h) * size_t(dst_stride), edge_.data(), size_t(width) * 4);
    }
    return true;
}

}  // namespace framix
