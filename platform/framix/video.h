// Decoding and scaling of one port's pictures on libavcodec and libswscale.
// Used by the port's decode thread only (snapshots take the port's picture
// lock), so nothing here locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "plane_scale.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace framix {

// One H.264 or H.265 decoder; reopened when the codec of the frames changes.
class Decoder {
public:
    Decoder();
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // codec: MEDIA_CODEC_* of the frame header. low_delay: output each
    // picture as soon as it is decoded (live). False when the codec is not
    // a video codec this library decodes or the decoder cannot be opened.
    bool Ensure(uint8_t codec, bool low_delay);
    // Sends one access unit (Annex-B); pts travels with it to its picture.
    // False on a decoding error (the stream goes on at the next key frame).
    bool Send(const uint8_t* data, size_t size, int64_t pts);
    // Drains: no more input until Flush; the pictures still held come out.
    void SendEnd();
    // The next picture, or null; valid until the next Receive / Flush.
    AVFrame* Receive();
    // Forgets every held picture and reference (after a seek or reset).
    void Flush();
    void Close();
    bool IsOpen() const { return ctx_ != nullptr; }
    // Skip non-reference pictures (fast playback).
    void SetSkipNonRef(bool skip);

private:
    AVCodecContext* ctx_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    uint8_t codec_ = 0xFF;
    bool low_delay_ = false;
    bool skip_nonref_ = false;
};

// Picture settings that change the scaled result.
struct ScaleSettings {
    bool region = false;                      // crop to the rectangle below first
    int left = 0, top = 0, right = 0, bottom = 0;  // picture pixels, right/bottom exclusive
    int brightness = 64;                      // 0..128, 64 neutral
    int contrast = 64;                        // 0..128, 64 neutral
    bool high_quality = false;                // bicubic, else fast bilinear
};

// A scaled picture: BGRA, BGR24 for snapshots, or 4:2:0 planes laid out
// as FRAMIX_PIXEL_I420 (stride: the Y plane's).
struct Image {
    std::vector<uint8_t> pixels;
    uint8_t* data = nullptr;  // the picture: pixels, or memory lent below
    int width = 0;
    int height = 0;
    int stride = 0;
    bool planar = false;
    bool full_range = false;  // planar: the samples' range
    // Optional lender of the memory a BGRA or planar picture is written
    // into (a sink's picture_memory); when it lends none, pixels hold it.
    uint8_t* (*lend)(void* user, int width, int height, int stride, size_t bytes) = nullptr;
    void* lend_user = nullptr;

    // Memory for a picture of this size and stride, bytes in all; sets data.
    uint8_t* Reserve(size_t bytes, bool may_borrow);
};

// A swscale context and the colour settings it was given; rebuilt only
// when one of them changes.
class SwsConverter {
public:
    SwsConverter() = default;
    ~SwsConverter();
    SwsConverter(const SwsConverter&) = delete;
    SwsConverter& operator=(const SwsConverter&) = delete;

    // Formats are AVPixelFormat values. Null when swscale refuses them.
    SwsContext* Get(int sw, int sh, int src_format, int dw, int dh, int dst_format, int flags, bool full_range,
                    int brightness, int contrast);

private:
    SwsContext* sws_ = nullptr;
    int key_[10] = {};
};

// Converts decoded pictures to packed RGB at a target size; keeps its
// contexts and buffers while sizes and settings stay the same.
class Scaler {
public:
    // width/height 0: the (cropped) picture's own size. bgr24 for
    // snapshots, else BGRA. False when the picture cannot be converted.
    bool Convert(const AVFrame* frame, const ScaleSettings& s, int width, int height, bool bgr24, Image& out);
    // The same picture as 4:2:0 planes at the target size, for a sink that
    // converts them when it paints; false (nothing written) when the
    // picture is not 4:2:0 or high quality scaling is on.
    bool ConvertPlanar(const AVFrame* frame, const ScaleSettings& s, int width, int height, Image& out);

private:
    // The picture's crop (the display region), its planes from there and
    // the target size (0: the crop's); false when it cannot be converted.
    struct Source {
        const uint8_t* planes[4] = {};
        int strides[4] = {};
        int width = 0, height = 0;  // the crop
        int format = 0;             // AVPixelFormat
        bool full_range = false;
    };
    static bool Crop(const AVFrame* frame, const ScaleSettings& s, int* width, int* height, Source& src);

    // 4:2:0 to BGRA at another size: the planes scaled, then converted.
    bool ConvertScaled(const uint8_t* const src[4], const int src_stride[4], int cw, int ch, const ScaleSettings& s,
                       bool full_range, int width, int height, Image& out);

    static constexpr int kBandRows = 16;  // even: the converter takes pairs

    SwsConverter direct_;
    SwsConverter unscaled_;  // the scaled planes to BGRA
    PlaneScaler planes_[3];
    std::vector<uint8_t> yuv_;  // one band of the scaled planes
};

// The Y, U and V planes of a FRAMIX_PIXEL_I420 block (stride: the Y
// plane's; the chroma planes' is half of it).
template <class T>
std::array<T*, 3> I420Planes(T* block, int stride, int height)
{
    const size_t rows = size_t((height + 1) & ~1);
    T* u = block + size_t(stride) * rows;
    return {block, u, u + size_t(stride / 2) * (rows / 2)};
}

// 4:2:0 planes (the layout of FRAMIX_PIXEL_I420) to BGRA at their own
// size, writing exactly width x height pixels, on swscale's unscaled
// converter.
class PlanarToBgra {
public:
    PlanarToBgra() = default;
    PlanarToBgra(const PlanarToBgra&) = delete;
    PlanarToBgra& operator=(const PlanarToBgra&) = delete;

    // stride: the Y plane's (even, at least width rounded up to 16).
    bool Convert(const uint8_t* planes, int stride, int width, int height, bool full_range, int brightness,
                 int contrast, uint8_t* dst, int dst_stride);

private:
    SwsConverter body_, right_, bottom_;
    std::vector<uint8_t> edge_;  // the edges' pixels on their way to dst
};

}  // namespace framix
