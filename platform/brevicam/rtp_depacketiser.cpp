#include "rtp_depacketiser.h"

#include <cstring>

namespace brevicam {
namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

uint16_t Be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

bool IsParameterSet(VideoCodec codec, int type)
{
    if (codec == VideoCodec::kH264)
        return type == 7 || type == 8;  // SPS, PPS
    return type >= 32 && type <= 34;    // VPS, SPS, PPS
}

}  // namespace

bool ParseRtpPacket(const uint8_t* data, size_t size, RtpPacket* out)
{
    // RFC 3550 5.1: V P X CC | M PT | sequence | timestamp | SSRC | CSRC...
    if (size < 12 || (data[0] >> 6) != 2)
        return false;
    size_t offset = 12 + size_t(data[0] & 0x0F) * 4;
    if (offset > size)
        return false;
    if (data[0] & 0x10) {
        // 5.3.1: a 4-byte extension header, then length 32-bit words.
        if (offset + 4 > size)
            return false;
        offset += 4 + size_t(Be16(data + offset + 2)) * 4;
        if (offset > size)
            return false;
    }
    size_t end = size;
    if (data[0] & 0x20) {
        const size_t pad = data[size - 1];
        if (pad == 0 || offset + pad > size)
            return false;
        end -= pad;
    }
    RtpPacket p;
    p.marker = (data[1] & 0x80) != 0;
    p.payload_type = data[1] & 0x7F;
    p.sequence = Be16(data + 2);
    p.timestamp = Be32(data + 4);
    p.ssrc = Be32(data + 8);
    p.payload = data + offset;
    p.payload_size = end - offset;
    *out = p;
    return true;
}

bool RtcpHasBye(const uint8_t* data, size_t size)
{
    // Compound packet: each header V=2, PT, length in 32-bit words less one.
    size_t offset = 0;
    for (int n = 0; n < 64 && offset + 4 <= size; n++) {
        const uint8_t* h = data + offset;
        if ((h[0] >> 6) != 2)
            return false;
        if (h[1] == 203)
            return true;
        offset += (size_t(Be16(h + 2)) + 1) * 4;
    }
    return false;
}

bool IsKeyPictureUnit(VideoCodec codec, uint8_t b)
{
    const int type = NalType(codec, b);
    return codec == VideoCodec::kH264 ? type == 5 : (type >= 16 && type <= 23);
}

NalDepacketiser::NalDepacketiser(VideoCodec codec, bool donl, std::vector<std::vector<uint8_t>> parameter_sets)
    : codec_(codec), donl_(donl && codec == VideoCodec::kH265)
{
    for (const auto& set : parameter_sets) {
        if (set.empty())
            continue;
        std::vector<uint8_t> s(kStartCode, kStartCode + 4);
        s.insert(s.end(), set.begin(), set.end());
        sets_.push_back(std::move(s));
    }
}

void NalDepacketiser::Deliver(const uint8_t* unit, size_t size, const RtpPacket& p, bool end, Sink sink, void* user)
{
    const uint8_t header = unit[4];
    const int type = NalType(codec_, header);
    if (IsParameterSet(codec_, type)) {
        params_since_key_ = true;
    } else if (IsKeyPictureUnit(codec_, header)) {
        // The first unit of a key picture without sets in band since the
        // last key picture gets the SDP's sets in front: a decoder that
        // joins here needs them, and recordings cut at key frames too.
        const bool same_picture = have_key_ts_ && key_ts_ == p.timestamp;
        if (!same_picture && !params_since_key_) {
            for (const auto& set : sets_) {
                NalUnit u{set.data(), set.size(), p.timestamp, p.sequence, false, loss_};
                loss_ = false;
                stats_.units++;
                sink(u, user);
            }
        }
        params_since_key_ = false;
        have_key_ts_ = true;
        key_ts_ = p.timestamp;
    }
    NalUnit u{unit, size, p.timestamp, p.sequence, end, loss_};
    loss_ = false;
    stats_.units++;
    sink(u, user);
}

void NalDepacketiser::Single(const uint8_t* nal, size_t size, const RtpPacket& p, bool end, Sink sink, void* user)
{
    scratch_.resize(4 + size);
    std::memcpy(scratch_.data(), kStartCode, 4);
    std::memcpy(scratch_.data() + 4, nal, size);
    Deliver(scratch_.data(), scratch_.size(), p, end, sink, user);
}

void NalDepacketiser::DropPacket()
{
    stats_.dropped_packets++;
    loss_ = true;
}

void NalDepacketiser::FuStart(uint8_t h0, uint8_t h1, size_t header_size)
{
    fu_.resize(4 + header_size);
    std::memcpy(fu_.data(), kStartCode, 4);
    fu_[4] = h0;
    if (header_size == 2)
        fu_[5] = h1;
    fu_active_ = true;
    fu_header_end_ = fu_.size();
}

void NalDepacketiser::FuAppend(const uint8_t* data, size_t size)
{
    if (fu_.size() + size > kMaxUnit) {
        FuDrop();
        return;
    }
    fu_.insert(fu_.end(), data, data + size);
}

void NalDepacketiser::FuEnd(const RtpPacket& p, Sink sink, void* user)
{
    fu_active_ = false;
    Deliver(fu_.data(), fu_.size(), p, p.marker, sink, user);
}

void NalDepacketiser::FuCut(Sink sink, void* user)
{
    if (!fu_active_)
        return;
    fu_active_ = false;
    if (fu_.size() <= fu_header_end_) {
        stats_.dropped_units++;
        loss_ = true;
        return;
    }
    stats_.cut_units++;
    RtpPacket p;
    p.timestamp = fu_timestamp_;
    p.sequence = fu_sequence_;
    Deliver(fu_.data(), fu_.size(), p, false, sink, user);
}

void NalDepacketiser::FuDrop()
{
    if (fu_active_) {
        stats_.dropped_units++;
        loss_ = true;
    }
    fu_active_ = false;
}

void NalDepacketiser::Fragment(bool start, bool end, uint8_t h0, uint8_t h1, size_t header_size, const uint8_t* data,
                               size_t size, const RtpPacket& p, Sink sink, void* user)
{
    if (start) {
        FuDrop();
        FuStart(h0, h1, header_size);
    } else if (!fu_active_) {
        DropPacket();  // its start was lost
        return;
    }
    FuAppend(data, size);
    fu_timestamp_ = p.timestamp;
    fu_sequence_ = p.sequence;
    // Start and end in one header breaks RFC 6184 5.8, but the fragment is whole.
    if (end && fu_active_)
        FuEnd(p, sink, user);
}

void NalDepacketiser::Push(const RtpPacket& p, Sink sink, void* user)
{
    if (have_sequence_ && p.sequence != next_sequence_) {
        // The unit in progress goes on as far as it came: its start is
        // sound, and a decoder conceals the rest of its picture.
        FuCut(sink, user);
        loss_ = true;
    }
    have_sequence_ = true;
    next_sequence_ = uint16_t(p.sequence + 1);

    const uint8_t* d = p.payload;
    size_t n = p.payload_size;
    if (codec_ == VideoCodec::kH264) {
        if (n < 1 || (d[0] & 0x80)) {  // forbidden_zero_bit
            DropPacket();
            return;
        }
        const int type = d[0] & 0x1F;
        if (type >= 1 && type <= 23) {
            FuDrop();
            Single(d, n, p, p.marker, sink, user);
        } else if (type == 24) {
            // STAP-A (RFC 6184 5.7.1): 16-bit size, then the unit, repeated.
            FuDrop();
            size_t off = 1;
            while (off + 2 <= n) {
                const size_t len = Be16(d + off);
                off += 2;
                if (len == 0 || off + len > n) {
                    DropPacket();
                    return;
                }
                Single(d + off, len, p, p.marker && off + len == n, sink, user);
                off += len;
            }
        } else if (type == 28) {
            // FU-A (5.8): indicator, header S E R type, fragment.
            if (n < 2) {
                DropPacket();
                return;
            }
            const uint8_t fu = d[1];
            Fragment(fu & 0x80, fu & 0x40, uint8_t((d[0] & 0xE0) | (fu & 0x1F)), 0, 1, d + 2, n - 2, p, sink, user);
        } else {
            // STAP-B, MTAP and FU-B belong to the interleaved mode; 0, 30 and
            // 31 are not defined.
            DropPacket();
        }
        return;
    }

    // H.265 (RFC 7798): a 2-byte payload header in the form of a NAL header.
    if (n < 2 || (d[0] & 0x80)) {
        DropPacket();
        return;
    }
    const int type = (d[0] >> 1) & 0x3F;
    if (type <= 47) {
        FuDrop();
        if (!donl_) {
            Single(d, n, p, p.marker, sink, user);
            return;
        }
        // 4.4.1: the DONL field sits between the header and the payload.
        if (n < 4) {
            DropPacket();
            return;
        }
        scratch_.resize(4 + n - 2);
        std::memcpy(scratch_.data(), kStartCode, 4);
        scratch_[4] = d[0];
        scratch_[5] = d[1];
        std::memcpy(scratch_.data() + 6, d + 4, n - 4);
        Deliver(scratch_.data(), scratch_.size(), p, p.marker, sink, user);
    } else if (type == 48) {
        // AP (4.4.2): [DONL] size unit, then [DOND] size unit, ...
        FuDrop();
        size_t off = 2;
        bool first = true;
        while (off < n) {
            if (donl_)
                off += first ? 2 : 1;
            first = false;
            if (off + 2 > n) {
                DropPacket();
                return;
            }
            const size_t len = Be16(d + off);
            off += 2;
            if (len < 2 || off + len > n) {
                DropPacket();
                return;
            }
            Single(d + off, len, p, p.marker && off + len == n, sink, user);
            off += len;
        }
    } else if (type == 49) {
        // FU (4.4.3): payload header, FU header S E type, [DONL], fragment.
        if (n < 3) {
            DropPacket();
            return;
        }
        const uint8_t fu = d[2];
        const bool start = fu & 0x80;
        const size_t off = (start && donl_) ? 5 : 3;  // DONL only in the first fragment
        if (off > n) {
            DropPacket();
            return;
        }
        Fragment(start, fu & 0x40, uint8_t((d[0] & 0x81) | ((fu & 0x3F) << 1)), d[1], 2, d + off, n - off, p, sink,
                 user);
    } else {
        // PACI (50) and the undefined types.
        DropPacket();
    }
}

}  // namespace brevicam

namespace brevicam {

void RtpReorder::Push(const uint8_t* data, size_t size, uint16_t sequence, int64_t now_ms, Release release,
                      void* user)
{
    if (!started_) {
        started_ = true;
        next_ = sequence;
    }
    const int ahead = int16_t(uint16_t(sequence - next_));
    // Behind, however little, is late or a sender that started over: only
    // a run tells them apart.
    if (ahead < 0 || ahead >= kSlots) {
        Stray(data, size, sequence, ahead, release, user);
        return;
    }
    DropRun();  // the stream goes on where it was
    if (sequence == next_ && held_ == 0) {
        next_++;
        release(data, size, user);
        return;
    }
    Slot& s = SlotOf(sequence);
    if (s.used) {
        stats_.late++;  // a duplicate
        return;
    }
    s.used = true;
    s.sequence = sequence;
    s.arrived_ms = now_ms;
    s.data.assign(data, data + size);
    held_++;
    if (sequence != next_)
        stats_.reordered++;
    Drain(release, user);
    while (held_ >= kHold) {
        SkipToHeld();
        Drain(release, user);
    }
}

void RtpReorder::DropRun()
{
    stats_.late += run_.size();
    run_.clear();
}

void RtpReorder::Stray(const uint8_t* data, size_t size, uint16_t sequence, int ahead, Release release, void* user)
{
    if (run_.empty() || sequence != uint16_t(run_first_ + run_.size())) {
        DropRun();
        run_first_ = sequence;
    }
    run_.emplace_back(data, data + size);
    const bool maybe_stale = ahead < 0 && ahead >= -kStaleSpan;
    if (int(run_.size()) < (maybe_stale ? kRestartRunBehind : kRestartRun))
        return;
    // The sender started over: what is held goes first, then the run.
    while (held_ > 0) {
        SkipToHeld();
        Drain(release, user);
    }
    stats_.restarts++;
    std::vector<std::vector<uint8_t>> run;
    run.swap(run_);
    next_ = uint16_t(run_first_ + run.size());
    for (const auto& packet : run)
        release(packet.data(), packet.size(), user);
}

void RtpReorder::Drain(Release release, void* user)
{
    while (held_ > 0) {
        Slot& s = SlotOf(next_);
        if (!s.used || s.sequence != next_)
            return;
        s.used = false;
        held_--;
        next_++;
        release(s.data.data(), s.data.size(), user);
    }
}

void RtpReorder::SkipToHeld()
{
    for (int i = 0; i < kSlots && held_ > 0; i++) {
        const Slot& s = SlotOf(next_);
        if (s.used && s.sequence == next_)
            return;
        next_++;
        stats_.lost++;
    }
}

int64_t RtpReorder::Deadline() const
{
    int64_t oldest = -1;
    for (const Slot& s : slots_)
        if (s.used && (oldest < 0 || s.arrived_ms < oldest))
            oldest = s.arrived_ms;
    return oldest < 0 ? -1 : oldest + kWaitMs;
}

void RtpReorder::Expire(int64_t now_ms, Release release, void* user)
{
    while (held_ > 0 && now_ms >= Deadline()) {
        SkipToHeld();
        Drain(release, user);
    }
}

}  // namespace brevicam
