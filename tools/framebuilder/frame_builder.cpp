/*
 * Reads clips into memory, joins them by index into stamped frames and stores the frames. The two
 * readers feed BuildFrames, whose frames go to Serialize for a byte buffer or to
 * WriteFrameStreamFile for a file. BuildFrames sets each payload_length after any start code
 * rewrite, so the header matches the bytes that follow it.
 */
#include "frame_builder.h"

#include "media/frame_stream_file.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdio>

namespace framebuilder {

bool ReadAnnexB(const std::string& path, const std::string& format, std::vector<AccessUnit>& out, std::string* err)
{
    out.clear();
    const AVInputFormat* fmt = av_find_input_format(format.c_str());
    AVFormatContext* ctx = nullptr;
    // fmt is tested first, because a null format would make libavformat probe the file instead. A
    // failed open frees the context itself, so this return has nothing to close.
    if (!fmt || avformat_open_input(&ctx, path.c_str(), fmt, nullptr) < 0) {
        if (err)
            *err = "cannot open " + path;
        return false;
    }
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) >= 0) {
        AccessUnit au;
        // The bytes are copied because av_packet_unref below gives up the packet's buffer before
        // the next read.
        au.data.assign(pkt->data, pkt->data + pkt->size);
        au.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        out.push_back(std::move(au));
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    if (out.empty() && err)
        *err = "no access units in " + path;
    return !out.empty();
}

std::vector<uint8_t> FourByteStartCodes(std::span<const uint8_t> in)
{
    std::vector<uint8_t> out;
    out.reserve(in.size() + 16);
    size_t i = 0;
    while (i < in.size()) {
        if (i + 3 <= in.size() && in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1) {
            // Tells whether the zero before this start code is already in out. With 00 00 00 01
            // the first zero is copied alone, the match comes at i = 1, and nothing is added; a
            // bare 00 00 01 gets one zero in front.
            const bool four = !out.empty() && out.back() == 0 && i > 0 && in[i - 1] == 0;
            if (!four)
                out.push_back(0);
            out.insert(out.end(), {0, 0, 1});
            i += 3;
            continue;
        }
        out.push_back(in[i++]);
    }
    return out;
}

std::vector<std::vector<uint8_t>> ReadG711Blocks(const std::string& path, size_t block_size)
{
    std::vector<std::vector<uint8_t>> blocks;
    const std::vector<uint8_t> all = DRSA_Media::ReadWholeFile(path);
    // block_size must be above zero or at would not advance. 700 bytes in blocks of 320 give 320,
    // 320 and 60.
    for (size_t at = 0; at < all.size(); at += block_size) {
        const size_t n = std::min(block_size, all.size() - at);
        blocks.emplace_back(all.begin() + long(at), all.begin() + long(at + n));
    }
    return blocks;
}

std::vector<Frame> BuildFrames(const std::vector<AccessUnit>& video, const std::vector<std::vector<uint8_t>>& audio,
                               const BuildOptions& opt)
{
    std::vector<Frame> frames;
    uint32_t seq = 0;
    const size_t n = std::max(video.size(), audio.size());
    for (int loop = 0; loop < opt.loops; ++loop) {
        for (size_t i = 0; i < n; ++i) {
            // index runs on across loops, so stamps and times keep rising when the clips repeat. A
            // loop lasts as long as the longer of the two inputs.
            const uint64_t index = uint64_t(loop) * n + i;
            const uint32_t stamp = uint32_t(opt.start_stamp + index * opt.tick);
            // Multiplying before dividing keeps the fraction: index 26 at 3600 ticks gives 1040000
            // us, so 1 second and 40000 us.
            const uint64_t us = index * uint64_t(opt.tick) * 1000000 / 90000;
            MediaFrameHeader h{};
            h.time_stamp = stamp;
            h.seconds = uint32_t(opt.start_seconds + us / 1000000);
            h.microseconds = uint32_t(us % 1000000);
            if (i < video.size()) {
                Frame f;
                f.header = h;
                // Video and audio share one sequence counter, with video first at equal stamps.
                f.header.sequence = seq++;
                f.header.frame_type = video[i].key ? MEDIA_FRAME_TYPE_KEY : MEDIA_FRAME_TYPE_VIDEO;
                f.header.codec = opt.video_codec;
                f.payload = opt.four_byte_start_codes ? FourByteStartCodes(video[i].data) : video[i].data;
                f.header.payload_length = uint32_t(f.payload.size());
                frames.push_back(std::move(f));
            }
            if (i < audio.size()) {
                Frame f;
                f.header = h;
                f.header.sequence = seq++;
                f.header.frame_type = MEDIA_FRAME_TYPE_AUDIO;
                f.header.codec = opt.audio_codec;
                f.payload = audio[i];
                f.header.payload_length = uint32_t(f.payload.size());
                frames.push_back(std::move(f));
            }
        }
    }
    return frames;
}

std::vector<uint8_t> Serialize(const std::vector<Frame>& frames, bool with_header_block)
{
    std::vector<uint8_t> out;
    if (with_header_block) {
        out.resize(STREAM_HEADER_BLOCK_SIZE);
        stream_header_block_default(out.data());
    }
    for (const Frame& f : frames) {
        uint8_t raw[MEDIA_FRAME_HEADER_SIZE];
        media_frame_header_encode(&f.header, raw);
        out.insert(out.end(), raw, raw + sizeof raw);
        out.insert(out.end(), f.payload.begin(), f.payload.end());
    }
    return out;
}

bool WriteFrameStreamFile(const std::string& path, const std::vector<Frame>& frames)
{
    DRSA_Media::FrameStreamWriter w;
    if (!w.Open(path))
        return false;
    for (const Frame& f : frames)
        if (!w.WriteFrame(f.header, f.payload))
            return false;
    // The result of Close counts too, so a failure reported only there still reaches the caller.
    return w.Close();
}

}  // namespace framebuilder
