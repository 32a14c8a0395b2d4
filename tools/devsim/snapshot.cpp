/*
 * Turns a moment in a looping clip into a JPEG. ClipJpeg reduces the time to a stamp within one
 * pass, picks the last video frame stamped at or before it and the nearest key frame up to that
 * one, decodes that stretch and hands the final picture to EncodeJpeg. ChannelPictures wraps this
 * in a callable that works out the elapsed time on each call. A snapshot opens and frees its own
 * decoder and encoder, so no codec state carries over to the next one.
 */
#include "snapshot.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cstring>

namespace devsim {

namespace {

// The libav free functions take the address of a pointer so they can null it. Here that is the
// deleter's own parameter, not the pointer held by the unique_ptr.
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// Returns false at all times, so a caller can store the message and leave in one return statement.
bool Fail(std::string* error, const std::string& what)
{
    *error = what;
    return false;
}

// Decodes the video frames [from, to] of the clip; the last picture lands
// in *out.
bool DecodeUpTo(const Clip& clip, size_t from, size_t to, FramePtr* out, std::string* error)
{
    // One decoder serves the whole stretch, chosen by its first frame. Whatever is not H.264 is
    // decoded as HEVC.
    const bool h264 = media_codec_is_h264(clip.frames[from].header.codec);
    const AVCodec* codec = avcodec_find_decoder(h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    CodecPtr ctx(codec ? avcodec_alloc_context3(codec) : nullptr);
    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!ctx || !packet || !frame || avcodec_open2(ctx.get(), codec, nullptr) < 0)
        return Fail(error, "no video decoder");
    // Takes out the pictures that are ready until the decoder has no more. Each one replaces *out,
    // so the last in output order remains. The clone holds its own reference to the picture data,
    // which lets frame be reused.
    auto drain = [&]() {
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            FramePtr copy(av_frame_clone(frame.get()));
            if (copy)
                *out = std::move(copy);
            av_frame_unref(frame.get());
        }
    };
    for (size_t i = from; i <= to; ++i) {
        const framebuilder::Frame& f = clip.frames[i];
        if (!media_frame_type_is_video(f.header.frame_type))
            continue;
        // av_new_packet adds the padding behind the data that libav's bitstream readers may run
        // into, so the payload is copied instead of pointed at.
        if (av_new_packet(packet.get(), int(f.payload.size())) < 0)
            return Fail(error, "out of memory");
        std::memcpy(packet->data, f.payload.data(), f.payload.size());
        const int sent = avcodec_send_packet(ctx.get(), packet.get());
        av_packet_unref(packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN))
            return Fail(error, "the clip does not decode");
        drain();
    }
    // A null packet starts the flush. A decoder may hold pictures back for reordering, and without
    // this step the one asked for could still be inside it.
    avcodec_send_packet(ctx.get(), nullptr);
    drain();
    return *out != nullptr || Fail(error, "no picture decoded");
}

std::string EncodeJpeg(const AVFrame& picture, std::string* error)
{
    if (picture.format != AV_PIX_FMT_YUV420P && picture.format != AV_PIX_FMT_YUVJ420P) {
        *error = "pictures other than 8-bit 4:2:0 are not encoded";
        return "";
    }
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    CodecPtr ctx(codec ? avcodec_alloc_context3(codec) : nullptr);
    FramePtr frame(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    if (!ctx || !frame || !packet) {
        *error = "no JPEG encoder";
        return "";
    }
    ctx->width = picture.width;
    ctx->height = picture.height;
    ctx->pix_fmt = AV_PIX_FMT_YUVJ420P;  // JPEG's full-range 4:2:0
    ctx->time_base = {1, 25};
    // With this flag the encoder works at a fixed quantiser instead of a bit rate. The value 2 is
    // given in libav's lambda units, hence the factor.
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    ctx->global_quality = FF_QP2LAMBDA * 2;
    // av_frame_get_buffer sizes the planes from these three fields, so they must be set before it
    // runs.
    frame->format = ctx->pix_fmt;
    frame->width = picture.width;
    frame->height = picture.height;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0 || av_frame_get_buffer(frame.get(), 0) < 0) {
        *error = "the JPEG encoder does not open";
        return "";
    }
    // The decoder's pictures are limited range (16-235), JPEG's are full
    // range: swscale stretches them (YUVJ formats are full range to it).
    SwsContext* sws = sws_getContext(picture.width, picture.height, AVPixelFormat(picture.format), picture.width,
                                     picture.height, ctx->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws) {
        *error = "no range conversion";
        return "";
    }
    sws_scale(sws, picture.data, picture.linesize, 0, picture.height, frame->data, frame->linesize);
    sws_freeContext(sws);
    frame->quality = ctx->global_quality;
    // MJPEG codes each picture by itself, so one frame in gives one packet out without a flush.
    if (avcodec_send_frame(ctx.get(), frame.get()) < 0 || avcodec_receive_packet(ctx.get(), packet.get()) < 0) {
        *error = "the picture does not encode";
        return "";
    }
    return std::string(reinterpret_cast<const char*>(packet->data), size_t(packet->size));
}

}  // namespace

std::string ClipJpeg(const Clip& clip, int64_t at_us, std::string* error)
{
    if (clip.frames.empty() || clip.keys.empty() || clip.pass_us <= 0) {
        *error = "an empty clip";
        return "";
    }
    // 90 kHz stamps from 0 within one pass.
    const int64_t at = (at_us % clip.pass_us) * 9 / 100;
    // Example: at_us 2,500,000 in a pass of 2,000,000 leaves 500,000, so at is 45,000. With stamps
    // 3,600 apart the frame at 43,200 is shown. Starting from the first key covers a moment before
    // the first stamp.
    size_t shown = clip.keys.front();
    for (size_t i = 0; i < clip.frames.size(); ++i)
        if (media_frame_type_is_video(clip.frames[i].header.frame_type) && int64_t(clip.frames[i].header.time_stamp) <= at)
            shown = i;
    size_t key = clip.keys.front();
    for (size_t k : clip.keys)
        if (k <= shown)
            key = k;
    FramePtr picture;
    if (!DecodeUpTo(clip, key, shown, &picture, error))
        return "";
    return EncodeJpeg(*picture, error);
}

std::function<std::string(const std::string&, size_t)> ChannelPictures(std::shared_ptr<const Clip> main,
                                                                        std::shared_ptr<const Clip> sub,
                                                                        std::chrono::steady_clock::time_point start)
{
    // The callable owns shares of both clips, so they live as long as it does. The message in
    // error is dropped: its caller sees just an empty string.
    return [main = std::move(main), sub = std::move(sub), start](const std::string&, size_t index) {
        const std::shared_ptr<const Clip>& clip = index == 0 || !sub ? main : sub;
        if (!clip)
            return std::string();
        const int64_t at_us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        std::string error;
        return ClipJpeg(*clip, at_us, &error);
    };
}

}  // namespace devsim
