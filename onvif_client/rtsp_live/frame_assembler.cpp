#include "frame_assembler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace onvif {
namespace {

constexpr size_t kHeader = MEDIA_FRAME_HEADER_SIZE;
constexpr int kVideoH264 = 1;
constexpr int kVideoH265 = 4;

// A unit that belongs to the picture after it: H.264 SEI, parameter sets,
// AUD, end of sequence/stream, filler, SPS extension, prefix, subset SPS
// (types 6-18); H.265 VPS, SPS, PPS, AUD, EOS, EOB, filler, SEI (32-40).
bool GathersForPicture(bool h265, int type)
{
    return h265 ? (type >= 32 && type <= 40) : (type >= 6 && type <= 18);
}

bool IsKeyPicture(bool h265, int type)
{
    return h265 ? (type >= 16 && type <= 23) : type == 5;
}

int64_t TickMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The header copy handed to the callback carries its start code too.
MediaFrameHeader StartedHeader()
{
    MediaFrameHeader h{};
    h.start_code[2] = 1;
    h.start_code[3] = 0xB7;
    return h;
}

}  // namespace

FrameTime LocalFrameTime(const timespec& now)
{
    const time_t t = now.tv_sec;
    tm local{}, utc{};
    localtime_r(&t, &local);
    gmtime_r(&t, &utc);
    int hours = local.tm_hour - utc.tm_hour;
    if (hours > 12)
        hours -= 24;
    else if (hours < -12)
        hours += 24;
    if (local.tm_isdst > 0)
        hours -= 1;
    FrameTime ft;
    ft.seconds = uint32_t(int64_t(t) + int64_t(hours) * 3600);
    ft.microseconds = uint32_t(now.tv_nsec / 1000000) * 1000;
    return ft;
}

FrameTime AddMilliseconds(FrameTime t, int ms)
{
    t.seconds += uint32_t(ms / 1000);
    t.microseconds += uint32_t(ms % 1000) * 1000;
    if (t.microseconds >= 1000000) {
        t.seconds += 1;
        t.microseconds %= 1000000;
    }
    return t;
}

FrameAssembler::FrameAssembler(int stream_number) : stream_number_(stream_number) {}

void FrameAssembler::SetFrameCallback(netclient_frame_cb cb, void* user)
{
    callback_ = cb;
    user_ = user;
}

void FrameAssembler::SetClock(Clock clock, void* context)
{
    clock_ = clock;
    clock_context_ = context;
}

FrameTime FrameAssembler::Now() const
{
    timespec ts{};
    if (clock_)
        ts = clock_(clock_context_);
    else
        clock_gettime(CLOCK_REALTIME, &ts);
    return LocalFrameTime(ts);
}

bool FrameAssembler::EnsureVideoRoom(size_t needed)
{
    if (needed > kVideoMaxBytes)
        return false;
    if (video_.size() < needed) {
        size_t size = std::max(video_.size(), kVideoStartBytes);
        while (size < needed)
            size = std::min(size * 2, kVideoMaxBytes);
        video_.resize(size);
    }
    return true;
}

void FrameAssembler::DropVideo()
{
    video_pos_ = kHeader;
    picture_pending_ = false;
    key_ = false;
}

void FrameAssembler::OnVideoUnit(int video_codec, const uint8_t* unit, size_t length, uint32_t rtp_timestamp,
                                 bool access_unit_end, bool after_loss)
{
    if ((video_codec != kVideoH264 && video_codec != kVideoH265) || length < 5)
        return;
    const bool h265 = video_codec == kVideoH265;
    if (h265 != h265_) {
        DropVideo();  // a frame is never half one codec, half the other
        h265_ = h265;
    }
    const int type = h265 ? (unit[4] >> 1) & 0x3F : unit[4] & 0x1F;
    const bool picture = !GathersForPicture(h265, type);

    // A stream without markers, or one whose marker was lost: the picture
    // ends where the next time stamp begins.
    if (picture_pending_ && rtp_timestamp != picture_ts_)
        EmitVideo();
    // What was lost is lost; the units that came still make their frame,
    // and a decoder conceals the rest (a frozen picture until the next key
    // frame would lose far more than the network did).
    if (after_loss)
        damaged_ = true;
    if (discarding_) {
        if (rtp_timestamp == discard_ts_) {
            if (picture && access_unit_end)
                discarding_ = false;
            return;
        }
        discarding_ = false;
    }
    if (!EnsureVideoRoom(video_pos_ + length)) {
        // Too big for any frame: drop it whole, with the units still to come.
        dropped_video_frames_++;
        if (!cap_told_) {
            cap_told_ = true;
            std::fprintf(stderr, "onvif stream %d: dropped a video frame over %zu MiB (later ones are dropped quietly)\n",
                         stream_number_, kVideoMaxPayload >> 20);
        }
        DropVideo();
        await_key_ = true;
        discarding_ = !(picture && access_unit_end);
        discard_ts_ = rtp_timestamp;
        return;
    }
    std::memcpy(video_.data() + video_pos_, unit, length);
    video_pos_ += length;
    if (!picture)
        return;
    picture_pending_ = true;
    picture_ts_ = rtp_timestamp;
    if (IsKeyPicture(h265, type))
        key_ = true;
    if (access_unit_end)
        EmitVideo();
}

void FrameAssembler::EmitVideo()
{
    last_video_tick_ms_.store(TickMs(), std::memory_order_relaxed);
    if (await_key_ && key_)
        await_key_ = false;
    if (await_key_) {
        skipped_video_frames_++;
    } else if (callback_) {
        if (damaged_)
            damaged_video_frames_++;
        const FrameTime t = Now();
        video_sequence_++;
        const uint8_t type = key_ ? MEDIA_FRAME_TYPE_KEY : MEDIA_FRAME_TYPE_VIDEO;
        video_info_ = FrameInfo{};
        video_info_.frame_type = type;
        video_info_.stream_index = stream_number_;
        video_info_.h265 = h265_ ? 1 : 0;
        video_info_.sequence = video_sequence_;
        video_info_.seconds = t.seconds;
        video_info_.microseconds = t.microseconds;
        video_info_.data = video_.data();
        video_info_.data_length = int32_t(video_pos_ - kHeader);
        first_frame_pending_.store(false, std::memory_order_release);

        MediaFrameHeader h = StartedHeader();
        h.sequence = video_sequence_;
        h.frame_type = type;
        h.codec = h265_ ? MEDIA_CODEC_H265 : MEDIA_CODEC_H264;
        // The unit's RTP time stamp: players need a moving stamp, and the
        // device access library copies the header as it comes.
        h.time_stamp = picture_ts_;
        h.seconds = t.seconds;
        h.microseconds = t.microseconds;
        h.payload_length = uint32_t(video_pos_ - kHeader);
        media_frame_header_encode(&h, video_.data());
        callback_(&video_info_, &h, video_.data(), int(video_pos_), user_);
        last_video_rtp_ = picture_ts_;
    }
    damaged_ = false;
    if (!video_.empty())
        std::memset(video_.data(), 0, kHeader);
    DropVideo();
}

void FrameAssembler::OnAudioChunk(int audio_codec, const uint8_t* data, size_t length)
{
    if (audio_bit_rate_ == 0 || audio_bit_rate_ == 8000)
        audio_bit_rate_ = 64000;
    uint8_t codec;
    switch (audio_codec) {
    case 1:
        codec = MEDIA_CODEC_G711A;
        audio_bit_rate_ = 64000;
        break;
    case 2:
        codec = MEDIA_CODEC_G711U;
        audio_bit_rate_ = 64000;
        break;
    case 3:
        codec = 0;
        break;
    default:
        return;
    }
    if (audio_pos_ + length > kAudioBufferBytes) {
        audio_pos_ = kHeader;
        return;
    }
    std::memcpy(audio_ + audio_pos_, data, length);
    audio_pos_ += length;
    if (!callback_)
        return;
    if (first_audio_) {
        first_audio_ = false;
        audio_ts_ = 0;
    }
    const FrameTime base = Now();
    // 40 ms of audio. Kept within the buffer: a rate under 200 bit/s would
    // cut frames of 0 bytes for ever, one over 1,280,000 frames that never fit.
    const size_t d = size_t(std::clamp(audio_bit_rate_ / 200, 1, 6400));
    if (FirstFramePending())
        return;  // audio waits for the first video frame
    if (audio_ts_ == 0)
        audio_ts_ = last_video_rtp_;
    size_t off = 0;
    int k = 0;
    while (audio_pos_ - kHeader - off >= d) {
        uint8_t* frame = audio_ + off;  // header here, payload behind it
        const FrameTime t = AddMilliseconds(base, 40 * k);
        MediaFrameHeader h = StartedHeader();
        h.sequence = audio_sequence_++;
        h.frame_type = MEDIA_FRAME_TYPE_AUDIO;
        h.codec = codec;
        h.time_stamp = audio_ts_ + 3600;
        h.seconds = t.seconds;
        h.microseconds = t.microseconds;
        h.payload_length = uint32_t(d);
        const uint32_t next = audio_ts_ + 3600;
        const int32_t drift = int32_t(next - last_video_rtp_);
        audio_ts_ = (drift > 36000 || drift < -36000) ? last_video_rtp_ : next;

        audio_info_ = FrameInfo{};
        audio_info_.frame_type = MEDIA_FRAME_TYPE_AUDIO;
        audio_info_.stream_index = stream_number_;
        audio_info_.sequence = audio_sequence_;
        audio_info_.seconds = t.seconds;
        audio_info_.microseconds = t.microseconds;
        audio_info_.data = frame;
        audio_info_.data_length = int32_t(d);
        media_frame_header_encode(&h, frame);
        callback_(&audio_info_, &h, frame, int(d + kHeader), user_);
        off += d;
        k++;
    }
    // The uncut rest and the 28 bytes before it go to the start.
    const size_t rest = audio_pos_ - kHeader - off;
    std::memmove(audio_, audio_ + off, kHeader + rest);
    audio_pos_ = kHeader + rest;
}

}  // namespace onvif
