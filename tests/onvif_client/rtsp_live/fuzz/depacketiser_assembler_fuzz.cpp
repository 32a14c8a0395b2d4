// Any RTP packets and audio chunks through the reorder window, the
// depacketiser and the frame assembly: every frame handed out is a
// well-formed header with its payload, within the buffers' limits.
//
// Input: one flags byte (bit 0 H.265, bit 1 DONL), then records of
// kind (bit 0: audio; bits 1-3: the audio codec), a 16-bit big-endian
// length and that many bytes (an RTP packet, or an audio chunk).
#include "frame_assembler.h"
#include "rtp_depacketiser.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Target {
    onvif::FrameAssembler assembly{1};
    int codec = 1;
    brevicam::NalDepacketiser* depacketiser = nullptr;
};

int OnFrame(FrameInfo* info, const MediaFrameHeader* h, uint8_t* frame, int length, void* user)
{
    auto& t = *static_cast<Target*>(user);
    if (length < MEDIA_FRAME_HEADER_SIZE || info->data != frame ||
        h->payload_length != uint32_t(length - MEDIA_FRAME_HEADER_SIZE) ||
        info->data_length != length - MEDIA_FRAME_HEADER_SIZE || !media_is_frame_start(frame, size_t(length)))
        std::abort();
    if (h->frame_type == MEDIA_FRAME_TYPE_AUDIO) {
        if (size_t(length) > onvif::FrameAssembler::kAudioBufferBytes || length == MEDIA_FRAME_HEADER_SIZE)
            std::abort();
    } else {
        if (size_t(length) > onvif::FrameAssembler::kVideoMaxBytes || length < MEDIA_FRAME_HEADER_SIZE + 5 ||
            std::memcmp(frame + MEDIA_FRAME_HEADER_SIZE, "\0\0\0\1", 4) != 0)
            std::abort();
    }
    return 0;
}

void OnUnit(const brevicam::NalUnit& u, void* user)
{
    auto& t = *static_cast<Target*>(user);
    if (u.size < 5 || std::memcmp(u.data, "\0\0\0\1", 4) != 0)
        std::abort();
    t.assembly.OnVideoUnit(t.codec, u.data, u.size, u.timestamp, u.access_unit_end, u.after_loss);
}

void OnPacket(const uint8_t* data, size_t size, void* user)
{
    auto& t = *static_cast<Target*>(user);
    brevicam::RtpPacket p;
    if (brevicam::ParseRtpPacket(data, size, &p))
        t.depacketiser->Push(p, &OnUnit, &t);
}

timespec Clock(void*) { return timespec{1700000000, 0}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool h265 = data[0] & 1;
    Target t;
    t.codec = h265 ? 4 : 1;
    t.assembly.SetFrameCallback(&OnFrame, &t);
    t.assembly.SetClock(&Clock, nullptr);
    t.assembly.SetAudioBitRate(data[0] >> 2 << 8);
    brevicam::NalDepacketiser d(h265 ? brevicam::VideoCodec::kH265 : brevicam::VideoCodec::kH264, data[0] & 2,
                                {{uint8_t(h265 ? 0x40 : 0x67), 1, 2}});
    t.depacketiser = &d;
    brevicam::RtpReorder reorder;
    size_t at = 1;
    while (at + 3 <= size) {
        const uint8_t kind = data[at];
        const size_t len = (size_t(data[at + 1]) << 8) | data[at + 2];
        at += 3;
        if (len > size - at)
            break;
        if (kind & 1) {
            t.assembly.OnAudioChunk((kind >> 1) & 7, data + at, len);
        } else {
            // Packets arrive 10 ms apart; a record's kind bits 1-7 ask for
            // the held ones to be given up first.
            const int64_t now = int64_t(at) * 10;
            if (kind & 0xFE)
                reorder.Expire(now + brevicam::RtpReorder::kWaitMs, &OnPacket, &t);
            brevicam::RtpPacket p;
            if (brevicam::ParseRtpPacket(data + at, len, &p))
                reorder.Push(data + at, len, p.sequence, now, &OnPacket, &t);
        }
        at += len;
    }
    reorder.Expire(INT64_MAX, &OnPacket, &t);
    return 0;
}
