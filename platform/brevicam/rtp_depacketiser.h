// RTP packets (RFC 3550) and the depacketisers of H.264 (RFC 6184) and
// H.265 (RFC 7798) in non-interleaved mode: single NAL unit packets,
// aggregation packets (STAP-A, AP) and fragmentation units (FU-A, FU) come
// out as one NAL unit per call, with a 4-byte start code in front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brevicam {

struct RtpPacket {
    uint8_t payload_type = 0;
    bool marker = false;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    const uint8_t* payload = nullptr;
    size_t payload_size = 0;
};

// False for a version other than 2 or a header (CSRCs, extension, padding)
// longer than the packet.
bool ParseRtpPacket(const uint8_t* data, size_t size, RtpPacket* out);

// True when a compound RTCP packet (RFC 3550 6.1) holds a BYE.
bool RtcpHasBye(const uint8_t* data, size_t size);

struct NalUnit {
    const uint8_t* data = nullptr;  // 00 00 00 01, then the NAL unit
    size_t size = 0;
    uint32_t timestamp = 0;         // 90 kHz
    uint16_t sequence = 0;          // of the packet that completed the unit
    bool access_unit_end = false;   // the RTP marker: the last unit of its access unit
    bool after_loss = false;        // packets or units were lost since the unit before
};

enum class VideoCodec { kH264, kH265 };

// True for a key picture's unit: an IDR slice (H.264 type 5) or an IRAP
// picture (H.265 types 16 to 23).
bool IsKeyPictureUnit(VideoCodec codec, uint8_t nal_header_byte);
// The NAL type from the first header byte.
inline int NalType(VideoCodec codec, uint8_t b) { return codec == VideoCodec::kH264 ? (b & 0x1F) : ((b >> 1) & 0x3F); }

class NalDepacketiser {
public:
    using Sink = void (*)(const NalUnit& unit, void* user);

    // parameter_sets: out-of-band sets (from the SDP), NAL units without
    // start codes; they are delivered in front of a key picture when no
    // set came in band since the previous key picture. donl: H.265 streams
    // whose sprop-max-don-diff is above 0 carry decoding order numbers.
    NalDepacketiser(VideoCodec codec, bool donl, std::vector<std::vector<uint8_t>> parameter_sets = {});

    // Takes one packet of the stream, in sequence order. A gap in the
    // sequence numbers cuts the fragmented unit in progress: what came of
    // it, from its start, is delivered as a unit (a decoder conceals the
    // rest). The next unit delivered is marked after_loss.
    void Push(const RtpPacket& packet, Sink sink, void* user);

    struct Stats {
        uint64_t units = 0;            // delivered, parameter sets from the SDP included
        uint64_t dropped_units = 0;    // fragmented units lost to a gap or a bad fragment
        uint64_t cut_units = 0;        // fragmented units delivered without their end
        uint64_t dropped_packets = 0;  // malformed, or a type this mode does not carry
    };
    const Stats& stats() const { return stats_; }

    // The largest unit that is reassembled; bigger ones are dropped.
    static constexpr size_t kMaxUnit = size_t(16) << 20;

private:
    void Single(const uint8_t* nal, size_t size, const RtpPacket& p, bool end, Sink sink, void* user);
    void Deliver(const uint8_t* unit, size_t size, const RtpPacket& p, bool end, Sink sink, void* user);
    // One fragment; h0 (and h1 for H.265) is the header of the unit it belongs to.
    void Fragment(bool start, bool end, uint8_t h0, uint8_t h1, size_t header_size, const uint8_t* data, size_t size,
                  const RtpPacket& p, Sink sink, void* user);
    void FuStart(uint8_t h0, uint8_t h1, size_t header_size);
    void FuAppend(const uint8_t* data, size_t size);
    void FuEnd(const RtpPacket& p, Sink sink, void* user);
    void FuCut(Sink sink, void* user);
    void FuDrop();
    void DropPacket();  // its content is lost to the stream

    VideoCodec codec_;
    bool donl_;
    std::vector<std::vector<uint8_t>> sets_;  // with start codes
    std::vector<uint8_t> scratch_;            // a single unit with its start code
    std::vector<uint8_t> fu_;                 // the fragmented unit being put together
    bool fu_active_ = false;
    size_t fu_header_end_ = 0;    // where the fragments begin in fu_
    uint32_t fu_timestamp_ = 0;
    uint16_t fu_sequence_ = 0;    // of its last fragment
    bool have_sequence_ = false;
    uint16_t next_sequence_ = 0;
    bool loss_ = false;  // not yet told with a unit
    bool params_since_key_ = false;
    bool have_key_ts_ = false;
    uint32_t key_ts_ = 0;
    Stats stats_;
};

}  // namespace brevicam

namespace brevicam {

// RTP over UDP may arrive out of order (Wi-Fi, VPNs). The window holds
// packets that come early, copied, and hands them on in sequence order. A
// missing packet is waited for until kHold packets are held or the oldest
// held one has waited kWaitMs; then it counts as lost and the held packets
// go on from the earliest. Packets in order pass without a copy; one that
// comes after its turn (late, a copy, however far behind) is dropped.
// Packets behind the window's start or far ahead of it only start the
// sequence over when they run on from each other: kRestartRun in a row
// far ahead or more than kStaleSpan behind, kRestartRunBehind in a row up
// to kStaleSpan behind (a burst of stale copies after a path change runs
// on too, but never long without the live stream coming between). So a
// sender that restarts anywhere is taken within kRestartRunBehind packets.
class RtpReorder {
public:
    static constexpr int kHold = 32;
    static constexpr int64_t kWaitMs = 100;
    static constexpr int kRestartRun = 2;
    static constexpr int kRestartRunBehind = 8;
    static constexpr int kStaleSpan = 4096;
    using Release = void (*)(const uint8_t* data, size_t size, void* user);

    // A packet with its sequence number, received at now_ms.
    void Push(const uint8_t* data, size_t size, uint16_t sequence, int64_t now_ms, Release release, void* user);
    // Gives up the missing packets whose wait is over.
    void Expire(int64_t now_ms, Release release, void* user);
    // When Expire has work: the oldest held packet's time plus kWaitMs;
    // -1 while nothing is held.
    int64_t Deadline() const;

    struct Stats {
        uint64_t reordered = 0;  // held until their turn came
        uint64_t lost = 0;       // sequence numbers given up
        uint64_t late = 0;       // came after their turn, twice, or far off without a run
        uint64_t restarts = 0;   // the sender started over
    };
    const Stats& stats() const { return stats_; }

private:
    struct Slot {
        bool used = false;
        uint16_t sequence = 0;
        int64_t arrived_ms = 0;
        std::vector<uint8_t> data;
    };
    static constexpr int kSlots = 64;  // more than kHold: the ring never wraps onto itself
    Slot& SlotOf(uint16_t sequence) { return slots_[sequence % kSlots]; }
    void Drain(Release release, void* user);
    // Skips the missing sequence numbers up to the earliest held packet.
    void SkipToHeld();
    // A packet far from the window: kept while it runs on from the last
    // one; a long enough run starts the sequence over.
    void Stray(const uint8_t* data, size_t size, uint16_t sequence, int ahead, Release release, void* user);
    void DropRun();

    bool started_ = false;
    uint16_t next_ = 0;
    int held_ = 0;
    Slot slots_[kSlots];
    std::vector<std::vector<uint8_t>> run_;  // far packets, each one after the last
    uint16_t run_first_ = 0;
    Stats stats_;
};

}  // namespace brevicam
