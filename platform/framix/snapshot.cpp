/*
 * Turns one decoded picture into the bytes of a BMP or JPEG file held in memory. The BMP route
 * lets Scaler crop, scale and convert to BGR24, then BmpFromPixels adds the headers and flips the
 * rows. The JPEG route scales with swscale into a temporary 4:2:0 frame and runs a one-shot MJPEG
 * encoder over it, with no crop or colour settings. The contexts and frames live for a single
 * call, so nothing is shared between snapshots.
 */
#include "snapshot.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <cstring>

namespace framix {

namespace {

void PutLe16(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}

void PutLe32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    PutLe16(v, at, x & 0xFFFF);
    PutLe16(v, at + 2, x >> 16);
}

}  // namespace

void BmpFromPixels(const uint8_t* pixels, int stride, int bytes_per_pixel, int width, int height,
                   std::vector<uint8_t>& out)
{
    // BITMAPFILEHEADER (14 bytes) and BITMAPINFOHEADER (40 bytes); rows of
    // B G R, each padded to 4 bytes, bottom row first.
    const size_t row = (static_cast<size_t>(width) * 3 + 3) & ~size_t(3);
    // Width 5 needs 15 bytes of pixels, and (15 + 3) & ~3 makes the row 16.
    const size_t image = row * static_cast<size_t>(height);
    out.assign(54 + image, 0);
    out[0] = 'B';
    out[1] = 'M';
    PutLe32(out, 2, static_cast<uint32_t>(out.size()));
    PutLe32(out, 10, 54);
    PutLe32(out, 14, 40);
    PutLe32(out, 18, static_cast<uint32_t>(width));
    // A positive height is what marks the rows as bottom-up. Fields not written here, such as the
    // compression, keep the zero from assign.
    PutLe32(out, 22, static_cast<uint32_t>(height));
    PutLe16(out, 26, 1);
    PutLe16(out, 28, 24);
    PutLe32(out, 34, static_cast<uint32_t>(image));
    PutLe32(out, 38, 2835);  // 72 dpi in pixels per metre
    PutLe32(out, 42, 2835);
    for (int y = 0; y < height; ++y) {
        // File row 0 takes source row height - 1.
        const uint8_t* src = pixels + static_cast<size_t>(height - 1 - y) * static_cast<size_t>(stride);
        uint8_t* dst = out.data() + 54 + row * static_cast<size_t>(y);
        for (int x = 0; x < width; ++x) {
            // Three bytes are copied whatever the source pixel size, which drops the A of B G R A.
            std::memcpy(dst + x * 3, src + x * bytes_per_pixel, 3);
        }
    }
}

bool EncodeBmp(const AVFrame* picture, const ScaleSettings& settings, int width, int height, std::vector<uint8_t>& out)
{
    Scaler scaler;
    Image image;
    if (!scaler.Convert(picture, settings, width, height, true, image))
        return false;
    // Scaler does not borrow memory for BGR24, so the picture is in image.pixels. The sizes come
    // from image because Convert resolves a requested 0.
    BmpFromPixels(image.pixels.data(), image.stride, 3, image.width, image.height, out);
    return true;
}

bool EncodeJpeg(const AVFrame* picture, int width, int height, std::vector<uint8_t>& out)
{
    // One missing dimension replaces both, so a lone width is not kept.
    if (width <= 0 || height <= 0) {
        width = picture->width;
        height = picture->height;
    }
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec)
        return false;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVFrame* yuv = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    SwsContext* sws = nullptr;
    bool ok = false;
    if (ctx && yuv && packet) {
        ctx->width = width;
        ctx->height = height;
        // Full-range 4:2:0 as JPEG (JFIF) has it, without the deprecated
        // "J" pixel formats.
        ctx->pix_fmt = AV_PIX_FMT_YUV420P;
        ctx->color_range = AVCOL_RANGE_JPEG;
        ctx->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
        ctx->time_base = AVRational{1, 25};
        ctx->flags |= AV_CODEC_FLAG_QSCALE;
        ctx->global_quality = FF_QP2LAMBDA * 3;  // high quality, fixed
        yuv->format = AV_PIX_FMT_YUV420P;
        yuv->color_range = AVCOL_RANGE_JPEG;
        yuv->width = width;
        yuv->height = height;
        yuv->quality = ctx->global_quality;
        sws = sws_getContext(picture->width, picture->height, static_cast<AVPixelFormat>(picture->format), width,
                             height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (sws) {
            const int* coefs = sws_getCoefficients(SWS_CS_DEFAULT);
            // The input range follows the picture while the output is full range, so limited-range
            // video is stretched for JPEG.
            const int in_full = picture->color_range == AVCOL_RANGE_JPEG;
            sws_setColorspaceDetails(sws, coefs, in_full, coefs, 1, 0, 1 << 16, 1 << 16);
        }
        // The null frame ends the stream, which makes the encoder release its packet. A failure at
        // any step skips the rest and leaves out as it was.
        if (sws && avcodec_open2(ctx, codec, nullptr) == 0 && av_frame_get_buffer(yuv, 0) == 0 &&
            sws_scale(sws, picture->data, picture->linesize, 0, picture->height, yuv->data, yuv->linesize) == height &&
            avcodec_send_frame(ctx, yuv) == 0 && avcodec_send_frame(ctx, nullptr) == 0 &&
            avcodec_receive_packet(ctx, packet) == 0) {
            out.assign(packet->data, packet->data + packet->size);
            ok = true;
        }
    }
    // Reached on success and failure alike; these calls accept null pointers.
    sws_freeContext(sws);
    av_packet_free(&packet);
    av_frame_free(&yuv);
    avcodec_free_context(&ctx);
    return ok;
}

}  // namespace framix
