// RTP packets and the H.264 / H.265 depacketisers: what comes out of each
// packetisation mode, losses, malformed packets, DONL, and the SDP's
// parameter sets in front of key pictures.
#include "rtp_depacketiser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brevicam;

namespace {

using Bytes = std::vector<uint8_t>;

// One RTP packet as a test table writes it. Rtp() puts the fixed header in front, so the payload
// begins with the NAL, aggregation or fragment header, and the marker is what the tests expect
// back as the end of an access unit.
struct Packet {
    uint16_t seq;
    uint32_t ts;
    bool marker;
    Bytes payload;
};

Bytes Rtp(const Packet& p, uint8_t pt = 96)
{
    // 0x80 is version 2 with no padding, extension or CSRCs. The marker sits above the 7-bit
    // payload type, so a marked packet of type 96 gives 0xE0. Sequence number and timestamp go out
    // high byte first, and the SSRC stays fixed so that all packets seem to come from one sender.
    Bytes b = {0x80, uint8_t((p.marker ? 0x80 : 0) | pt), uint8_t(p.seq >> 8), uint8_t(p.seq),
               uint8_t(p.ts >> 24), uint8_t(p.ts >> 16), uint8_t(p.ts >> 8), uint8_t(p.ts), 1, 2, 3, 4};
    b.insert(b.end(), p.payload.begin(), p.payload.end());
    return b;
}

// A NAL unit: header byte(s) then n bytes counting up.
Bytes Nal(Bytes header, size_t n)
{
    // The count wraps after 255, so long units repeat every 256 bytes and hold zeros too. The
    // header is not part of n: Nal({0x65}, 3000) is 3001 bytes long.
    for (size_t i = 0; i < n; i++)
        header.push_back(uint8_t(i + 1));
    return header;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The length field in front of each unit in an aggregation packet, high byte first: 500 becomes
// 0x01 0xF4. Tests can pass a size that does not match the data to build malformed packets.
Bytes Size16(size_t n) { return {uint8_t(n >> 8), uint8_t(n)}; }

// One delivered NAL unit in a form that can be listed and compared. It owns a copy of the bytes,
// so it stays valid after the callback has returned.
struct Unit {
    Bytes nal;  // without the start code
    uint32_t ts;
    bool end;
    bool operator==(const Unit& o) const { return nal == o.nal && ts == o.ts && end == o.end; }
};

// GoogleTest finds this by argument-dependent lookup and uses it when a comparison fails. It
// prints size and first header byte rather than thousands of payload bytes, and -1 stands for an
// empty unit, which has no first byte to read.
std::ostream& operator<<(std::ostream& os, const Unit& u)
{
    return os << "{" << u.nal.size() << " bytes, header " << int(u.nal.empty() ? -1 : u.nal[0]) << ", ts " << u.ts
              << (u.end ? ", end}" : "}");
}

// Sends the packets through ParseRtpPacket and Push in the given order and collects the units that
// come out. The caller owns the depacketiser, so its counters can be read afterwards and its state
// carries over between calls.
std::vector<Unit> Depacketise(NalDepacketiser& d, const std::vector<Packet>& packets)
{
    std::vector<Unit> out;
    for (const Packet& p : packets) {
        // The parsed packet points into this buffer, so it has to live until Push returns. It is
        // gone at the next packet, which means a unit joined from fragments cannot refer back to
        // earlier buffers.
        const Bytes wire = Rtp(p);
        RtpPacket rtp;
        EXPECT_TRUE(ParseRtpPacket(wire.data(), wire.size(), &rtp));
        d.Push(
            rtp,
            [](const NalUnit& u, void* user) {
                // The start code is checked once here and then cut off, so the tables can list
                // bare NAL units. The capture-free lambda gets the output vector through the user
                // pointer.
                EXPECT_EQ(Bytes(u.data, u.data + 4), (Bytes{0, 0, 0, 1})) << "4-byte start code";
                static_cast<std::vector<Unit>*>(user)->push_back({Bytes(u.data + 4, u.data + u.size), u.timestamp,
                                                                  u.access_unit_end});
            },
            &out);
    }
    return out;
}

// Each row is a raw packet with the place where its payload must be found, or a refusal. The
// offsets and sizes leave out everything that is header, extension or padding.
TEST(RtpPacket, HeaderTable)
{
    struct Case {
        const char* name;
        Bytes wire;
        bool ok;
        size_t payload_offset, payload_size;
    };
    // 0xE0 is the marker bit plus type 96; then come sequence number 1, timestamp 9 and SSRC 7,
    // the values checked field by field after the table.
    const Bytes base = {0x80, 0xE0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7};
    // Two CSRCs add 2 * 4 bytes, giving offset 20; an extension adds its 4-byte head and one
    // 4-byte word, also 20. The last padding byte counts itself, so 3 of 4 bytes go and one
    // remains. The refused rows claim more than is there: 15 CSRCs behind a bare header, 9
    // extension words, or 9 bytes of padding in a 2-byte payload.
    const std::vector<Case> cases = {
        {"plain, marker and type 96", Cat({base, {9, 9}}), true, 12, 2},
        {"two CSRCs", Cat({{0x82, 0x60, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7}, Bytes(8, 0), {5}}), true, 20, 1},
        {"extension of one word", Cat({{0x90, 0x60, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7}, {0xBE, 0xDE, 0, 1}, Bytes(4, 0), {5}}),
         true, 20, 1},
        {"three bytes of padding", Cat({{0xA0, 0x60, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7}, {5, 0, 0, 3}}), true, 12, 1},
        {"version 1", Cat({{0x40, 0x60, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7}, {5}}), false, 0, 0},
        {"CSRCs beyond the packet", {0x8F, 0x60, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7}, false, 0, 0},
        {"extension beyond the packet", Cat({{0x90, 0x60, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7}, {0xBE, 0xDE, 0, 9}}), false, 0,
         0},
        {"padding longer than the payload", Cat({{0xA0, 0x60, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7}, {5, 9}}), false, 0, 0},
        {"short header", {0x80, 0x60, 0}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtpPacket p;
        ASSERT_EQ(ParseRtpPacket(c.wire.data(), c.wire.size(), &p), c.ok);
        if (!c.ok)
            continue;
        // The parser copies nothing: the payload pointer must lie inside the input, so its
        // distance from the start is the header length.
        EXPECT_EQ(p.payload - c.wire.data(), ptrdiff_t(c.payload_offset));
        EXPECT_EQ(p.payload_size, c.payload_size);
    }
    RtpPacket p;
    const Bytes b = Cat({base, {1}});
    ASSERT_TRUE(ParseRtpPacket(b.data(), b.size(), &p));
    EXPECT_TRUE(p.marker);
    EXPECT_EQ(p.payload_type, 96);
    EXPECT_EQ(p.sequence, 1);
    EXPECT_EQ(p.timestamp, 9u);
    EXPECT_EQ(p.ssrc, 7u);

    // Packet type 201 is a receiver report and 203 a BYE. The length field 1 counts 32-bit words
    // minus one, so each packet is 8 bytes, and the search has to step over the first to find the
    // BYE at offset 8 of 16.
    const Bytes rr = {0x80, 201, 0, 1, 0, 0, 0, 1};
    const Bytes bye = {0x81, 203, 0, 1, 0, 0, 0, 1};
    EXPECT_TRUE(RtcpHasBye(Cat({rr, bye}).data(), 16)) << "BYE behind a receiver report";
    EXPECT_FALSE(RtcpHasBye(rr.data(), rr.size()));
    EXPECT_FALSE(RtcpHasBye(bye.data(), 3)) << "too short";
}

// Runs each H.264 packetisation through a depacketiser of its own and compares the units, their
// access unit ends and both loss counters. Packet counts and unit counts are kept apart because a
// lost fragment and a replaced unit are different events.
TEST(H264Depacketiser, ModesTable)
{
    // The low five bits of the header byte are the type: 0x67 is 7 (SPS), 0x68 is 8 (PPS), 0x65 is
    // 5 (IDR slice) and 0x41 is 1 (other slice).
    const Bytes sps = Nal({0x67}, 20), pps = Nal({0x68}, 4), idr = Nal({0x65}, 3000), p1 = Nal({0x41}, 900),
                p2 = Nal({0x41}, 40);
    // idr split in three FU-A fragments: indicator keeps F and NRI, header S/E and the type.
    const Bytes fu1 = Cat({{0x7C, 0x85}, Bytes(idr.begin() + 1, idr.begin() + 1001)});
    // The unit's own header byte is never sent in an FU-A, which is why the first fragment starts
    // at byte 1 of idr. It is rebuilt from the indicator's upper bits and the type: 0x7C gives
    // 0x60, and with type 5 that is 0x65. The FU header is 0x85 at the start, 0x05 in the middle
    // and 0x45 at the end.
    const Bytes fu2 = Cat({{0x7C, 0x05}, Bytes(idr.begin() + 1001, idr.begin() + 2001)});
    const Bytes fu3 = Cat({{0x7C, 0x45}, Bytes(idr.begin() + 2001, idr.end())});
    // 0x78 is type 24, STAP-A, with the NRI bits of the units inside; each unit follows behind its
    // own 16-bit size.
    const Bytes stap = Cat({{0x78}, Size16(sps.size()), sps, Size16(pps.size()), pps});

    struct Case {
        const char* name;
        std::vector<Packet> packets;
        std::vector<Unit> units;
        uint64_t dropped_units, dropped_packets;
    };
    // When sequence 2 is missing, the first fragment is delivered as 1 + 1000 bytes without an
    // access unit end, and the end fragment counts as one dropped packet. A repeated start instead
    // discards the unfinished unit and counts a dropped unit. A broken STAP-A does not pass its
    // marker to the last good unit, since more was to follow. In the row of unusable types, the
    // last packet has the forbidden bit set (0x80).
    const std::vector<Case> cases = {
        {"single NAL unit packets",
         {{1, 100, false, sps}, {2, 100, false, pps}, {3, 100, true, idr}},
         {{sps, 100, false}, {pps, 100, false}, {idr, 100, true}},
         0,
         0},
        {"STAP-A, then FU-A",
         {{1, 100, false, stap}, {2, 100, false, fu1}, {3, 100, false, fu2}, {4, 100, true, fu3}},
         {{sps, 100, false}, {pps, 100, false}, {idr, 100, true}},
         0,
         0},
        {"STAP-A with the marker: only its last unit ends the access unit",
         {{1, 100, true, Cat({{0x78}, Size16(p1.size()), p1, Size16(p2.size()), p2})}},
         {{p1, 100, false}, {p2, 100, true}},
         0,
         0},
        {"lost middle fragment: the unit goes as far as it came, the next one is whole",
         {{1, 100, false, fu1}, {3, 100, true, fu3}, {4, 3700, true, p1}},
         {{Bytes(idr.begin(), idr.begin() + 1001), 100, false}, {p1, 3700, true}},
         0,
         1},
        {"fragment without its start",
         {{1, 100, false, fu2}, {2, 100, true, fu3}, {3, 3700, true, p2}},
         {{p2, 3700, true}},
         0,
         2},
        {"new start before the end drops the unfinished unit",
         {{1, 100, false, fu1}, {2, 100, false, fu1}, {3, 100, false, fu2}, {4, 100, true, fu3}},
         {{idr, 100, true}},
         1,
         0},
        {"FU-A whose header marks both start and end",
         {{1, 100, true, Cat({{0x5C, 0xC1}, Bytes(p2.begin() + 1, p2.end())})}},
         {{p2, 100, true}},
         0,
         0},
        {"STAP-A whose size runs past the packet keeps the units before it",
         {{1, 100, true, Cat({{0x78}, Size16(p2.size()), p2, Size16(500), {1, 2, 3}})}},
         {{p2, 100, false}},
         0,
         1},
        {"interleaved-mode types and undefined ones are dropped",
         {{1, 1, false, {25, 1}}, {2, 1, false, {26, 1}}, {3, 1, false, {27, 1}}, {4, 1, false, {29, 1}},
          {5, 1, false, {0, 1}}, {6, 1, false, {30, 1}}, {7, 1, true, {0x80 | 1, 1}}},
         {},
         0,
         7},
        {"sequence numbers wrap without a gap",
         {{65535, 100, false, fu1}, {0, 100, false, fu2}, {1, 100, true, fu3}},
         {{idr, 100, true}},
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object per row starts the counters at zero and forgets the previous row's
        // sequence numbers, which would otherwise look like a gap. The second argument says that
        // the stream carries no DONL fields.
        NalDepacketiser d(VideoCodec::kH264, false);
        EXPECT_EQ(Depacketise(d, c.packets), c.units);
        EXPECT_EQ(d.stats().dropped_units, c.dropped_units);
        EXPECT_EQ(d.stats().dropped_packets, c.dropped_packets);
    }
}

TEST(H265Depacketiser, ModesTable)
{
    // H.265 headers take two bytes, with the type in bits 1 to 6 of the first: 0x40 is 32 (VPS),
    // 0x42 is 33, 0x44 is 34, 0x26 is 19 (IDR) and 0x02 is 1. The second byte 0x01 is layer 0 with
    // the lowest temporal ID.
    const Bytes vps = Nal({0x40, 0x01}, 20), sps = Nal({0x42, 0x01}, 30), pps = Nal({0x44, 0x01}, 5),
                idr = Nal({0x26, 0x01}, 2500), trail = Nal({0x02, 0x01}, 60);
    // FU: payload header type 49 with the unit's layer and TID, FU header S E type (19).
    auto fu = [&](size_t from, size_t to, uint8_t se, Bytes donl = {}) {
        // The offsets count from the start of idr including its two header bytes, so a first
        // fragment starts at 2, not 0. With type 19 the FU header is 0x93 at the start, 0x13 in
        // the middle and 0x53 at the end.
        return Cat({{0x62, 0x01, uint8_t(se | 19)}, donl, Bytes(idr.begin() + from, idr.begin() + to)});
    };
    struct Case {
        const char* name;
        bool donl;
        std::vector<Packet> packets;
        std::vector<Unit> units;
        uint64_t dropped_packets;
    };
    // With DONL on, an aggregation packet has a 2-byte number before its first size and a 1-byte
    // difference before each later one. A single unit has the number behind its payload header,
    // and a fragmented unit has it only in its start fragment. In the row with the lost fragment,
    // bytes 2 to 999 arrived, so 1000 bytes come out with the rebuilt header. 0x64 is type 50
    // (PACI), 0x66 type 51, and 0x82 has the forbidden bit set.
    const std::vector<Case> cases = {
        {"single units",
         false,
         {{1, 9, false, vps}, {2, 9, false, sps}, {3, 9, false, pps}, {4, 9, true, idr}},
         {{vps, 9, false}, {sps, 9, false}, {pps, 9, false}, {idr, 9, true}},
         0},
        {"AP, then FU",
         false,
         {{1, 9, false, Cat({{0x60, 0x01}, Size16(vps.size()), vps, Size16(sps.size()), sps, Size16(pps.size()), pps})},
          {2, 9, false, fu(2, 1000, 0x80)},
          {3, 9, false, fu(1000, 2000, 0)},
          {4, 9, true, fu(2000, idr.size(), 0x40)}},
         {{vps, 9, false}, {sps, 9, false}, {pps, 9, false}, {idr, 9, true}},
         0},
        {"DONL and DOND are taken out",
         true,
         {{1, 9, false, Cat({{0x60, 0x01}, {0, 7}, Size16(vps.size()), vps, {1}, Size16(sps.size()), sps})},
          {2, 9, false, Cat({{pps[0], pps[1]}, {0, 9}, Bytes(pps.begin() + 2, pps.end())})},
          {3, 9, false, fu(2, 1000, 0x80, {0, 10})},
          {4, 9, true, fu(1000, idr.size(), 0x40)}},
         {{vps, 9, false}, {sps, 9, false}, {pps, 9, false}, {idr, 9, true}},
         0},
        {"FU with DONL cut by a lost fragment: the unit as far as it came",
         true,
         {{2, 9, false, fu(2, 1000, 0x80, {0, 10})}, {4, 9, true, fu(2000, idr.size(), 0x40)}},
         {{Bytes(idr.begin(), idr.begin() + 1000), 9, false}},
         1},
        {"PACI and undefined types are dropped",
         false,
         {{1, 9, false, {0x64, 0x01, 0, 0}}, {2, 9, false, {0x66, 0x01, 0}}, {3, 9, true, trail}},
         {{trail, 9, true}},
         2},
        {"payload header with the forbidden bit", false, {{1, 9, true, {0x82, 0x01, 5}}}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing in a packet tells whether DONL fields are present, so the depacketiser has to be
        // told. With the wrong setting these two bytes would be taken for unit data, or data for
        // them.
        NalDepacketiser d(VideoCodec::kH265, c.donl);
        EXPECT_EQ(Depacketise(d, c.packets), c.units);
        EXPECT_EQ(d.stats().dropped_packets, c.dropped_packets);
    }
}

TEST(NalDepacketiser, SdpParameterSetsGoInFrontOfKeyPicturesWithoutThem)
{
    const Bytes sps = Nal({0x67}, 10), pps = Nal({0x68}, 3);
    // The SDP's sets differ in length from the ones sent in band (12 and 2 bytes against 10 and
    // 3), so the comparison shows which of them were delivered.
    const Bytes sdp_sps = Nal({0x67}, 12), sdp_pps = Nal({0x68}, 2);
    const Bytes slice_a = Nal({0x65}, 50), slice_b = Nal({0x65}, 51), p = Nal({0x41}, 20);
    NalDepacketiser d(VideoCodec::kH264, false, {sdp_sps, sdp_pps});
    const std::vector<Unit> got = Depacketise(d, {
                                             {1, 100, false, slice_a},  // key picture, no sets yet
                                             {2, 100, true, slice_b},   // its second slice
                                             {3, 200, true, p},
                                             {4, 300, false, sps},      // in band this time
                                             {5, 300, false, pps},
                                             {6, 300, true, slice_a},
                                             {7, 400, true, slice_a},   // next key picture, none in band
                                         });
    // Inserted sets take the key picture's timestamp and never end the access unit. They come once
    // per picture: slice_b at 100 gets none, and neither does the plain slice at 200. At 300 the
    // in-band sets keep them out, but that holds for this picture only, so at 400 they are
    // inserted again.
    const std::vector<Unit> want = {
        {sdp_sps, 100, false}, {sdp_pps, 100, false}, {slice_a, 100, false}, {slice_b, 100, true},
        {p, 200, true},        {sps, 300, false},     {pps, 300, false},     {slice_a, 300, true},
        {sdp_sps, 400, false}, {sdp_pps, 400, false}, {slice_a, 400, true},
    };
    EXPECT_EQ(got, want);

    // H.265 has three sets to insert, and any random access picture calls for them, not just an
    // IDR. One CRA packet therefore yields four units, with the marker's end on the last.
    const Bytes vps5 = Nal({0x40, 0x01}, 4), sps5 = Nal({0x42, 0x01}, 4), pps5 = Nal({0x44, 0x01}, 4);
    const Bytes cra = Nal({0x2A, 0x01}, 30);  // type 21, an IRAP picture
    NalDepacketiser h265(VideoCodec::kH265, false, {vps5, sps5, pps5});
    EXPECT_EQ(Depacketise(h265, {{1, 5, true, cra}}),
              (std::vector<Unit>{{vps5, 5, false}, {sps5, 5, false}, {pps5, 5, false}, {cra, 5, true}}));
}

}  // namespace

namespace {

// Which units say that something was lost before them: exactly the first
// unit after a gap, a dropped fragment or a packet that could not be used.
TEST(NalDepacketiser, TheFirstUnitAfterALossSaysSo)
{
    const Bytes idr = Nal({0x65}, 2000), p1 = Nal({0x41}, 300), p2 = Nal({0x41}, 40);
    const Bytes fu1 = Cat({{0x7C, 0x85}, Bytes(idr.begin() + 1, idr.begin() + 1001)});
    // The second fragment is also the end, so this idr needs two packets and a sequence gap
    // between them can only mean the start was cut off from its end.
    const Bytes fu2 = Cat({{0x7C, 0x45}, Bytes(idr.begin() + 1001, idr.end())});
    struct Case {
        const char* name;
        std::vector<Packet> packets;
        std::vector<bool> after_loss;  // per unit delivered
    };
    // The flag belongs to what follows the gap: the cut unit itself reports no loss, the next one
    // does, and the one after is normal again. A malformed packet sets it although no sequence
    // number is missing. Packets that deliver nothing add no flag, so a row can have fewer flags
    // than packets.
    const std::vector<Case> cases = {
        {"in order: none", {{1, 100, true, p1}, {2, 200, true, p2}, {3, 300, false, fu1}, {4, 300, true, fu2}},
         {false, false, false}},
        {"a whole packet missing", {{1, 100, true, p1}, {3, 300, true, p2}, {4, 400, true, p1}}, {false, true, false}},
        {"a fragment missing: the cut unit, then the loss",
         {{1, 100, false, fu1}, {3, 200, true, p1}, {4, 300, true, p2}},
         {false, true, false}},
        {"a fragment without its start", {{1, 100, true, fu2}, {2, 200, true, p1}}, {true}},
        {"a malformed packet", {{1, 100, true, p1}, {2, 200, true, {0x80 | 1, 1}}, {3, 300, true, p2}},
         {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NalDepacketiser d(VideoCodec::kH264, false);
        std::vector<bool> flags;
        for (const Packet& p : c.packets) {
            const Bytes wire = Rtp(p);
            RtpPacket rtp;
            ASSERT_TRUE(ParseRtpPacket(wire.data(), wire.size(), &rtp));
            // Push is called directly because Unit does not keep after_loss, the one field of
            // interest here.
            d.Push(rtp, [](const NalUnit& u, void* user) { static_cast<std::vector<bool>*>(user)->push_back(u.after_loss); },
                   &flags);
        }
        EXPECT_EQ(flags, c.after_loss);
    }
}

// The reorder window: arrival orders (sequence number, arrival ms; -1 for
// a wait until that time) and the order in which packets go on.
TEST(RtpReorder, HandsPacketsOnInSequenceOrder)
{
    // One event in the table. The time is handed in with each call, so waits of 100 ms are tested
    // without sleeping.
    struct Step {
        int seq;  // -1: Expire at ms
        int64_t ms;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<int> released;
        uint64_t lost, late;
    };
    // All packets after the gap arrive in the same millisecond, so only their number can force the
    // window open, not the waiting time. Using kHold keeps the row right if the window size
    // changes.
    std::vector<Step> burst;  // 2 missing, then more than the window holds
    for (int s : {0, 1})
        burst.push_back({s, 0});
    for (int s = 3; s < 3 + RtpReorder::kHold; s++)
        burst.push_back({s, 1});
    std::vector<int> burst_out = {0, 1};
    for (int s = 3; s < 3 + RtpReorder::kHold; s++)
        burst_out.push_back(s);
    // Packet 3 arrives at 10, and by 110 the missing 2 is given up: it counts as lost, and if it
    // comes at 111 it also counts as late. Duplicates and lone stray packets are counted as late
    // too. Far from the current sequence, a second consecutive packet confirms a restart, as with
    // 40000 and 40001. About 100 behind, four in a row still pass for stale copies, while nine in
    // a row 900 behind are a new sender and all of them are handed on.
    const std::vector<Case> cases = {
        {"in order", {{10, 0}, {11, 1}, {12, 2}}, {10, 11, 12}, 0, 0},
        {"two swapped", {{10, 0}, {12, 1}, {11, 2}, {13, 3}}, {10, 11, 12, 13}, 0, 0},
        {"one comes four places late", {{1, 0}, {3, 1}, {4, 2}, {5, 3}, {2, 4}, {6, 5}}, {1, 2, 3, 4, 5, 6}, 0, 0},
        {"across the wrap", {{65534, 0}, {0, 1}, {65535, 2}, {1, 3}}, {65534, 65535, 0, 1}, 0, 0},
        {"a lost packet is given up after the wait", {{1, 0}, {3, 10}, {4, 20}, {-1, 109}, {-1, 110}, {5, 111}},
         {1, 3, 4, 5}, 1, 0},
        {"one after its turn was given up is dropped", {{1, 0}, {3, 10}, {-1, 110}, {2, 111}, {4, 112}},
         {1, 3, 4}, 1, 1},
        {"a duplicate is dropped", {{1, 0}, {3, 1}, {3, 2}, {2, 3}}, {1, 2, 3}, 0, 1},
        {"a full window gives up the missing packet at once", burst, burst_out, 1, 0},
        {"the sender starts over far away", {{100, 0}, {102, 1}, {40000, 2}, {40001, 3}}, {100, 102, 40000, 40001}, 1,
         0},
        {"one packet far off alone is dropped", {{100, 0}, {40000, 1}, {101, 2}}, {100, 101}, 0, 1},
        {"copies 65 and 100 behind are dropped", {{200, 0}, {201, 1}, {136, 2}, {202, 3}, {102, 4}, {203, 5}},
         {200, 201, 202, 203}, 0, 2},
        {"a burst of stale copies in a row is dropped",
         {{300, 0}, {301, 1}, {200, 2}, {201, 3}, {202, 4}, {203, 5}, {302, 6}},
         {300, 301, 302}, 0, 4},
        {"a restart behind the window takes a longer run",
         {{1000, 0}, {1001, 1}, {100, 2}, {101, 3}, {102, 4}, {103, 5}, {104, 6}, {105, 7}, {106, 8}, {107, 9},
          {108, 10}},
         {1000, 1001, 100, 101, 102, 103, 104, 105, 106, 107, 108}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtpReorder r;
        std::vector<int> out;
        // Each packet's content is its own sequence number, so the order is read from the bytes
        // released and a mix-up of buffers would show. A failed size check only leaves the lambda,
        // before the bytes are read.
        const auto release = [](const uint8_t* data, size_t size, void* user) {
            ASSERT_EQ(size, 2u);
            static_cast<std::vector<int>*>(user)->push_back((data[0] << 8) | data[1]);
        };
        for (const Step& s : c.steps) {
            if (s.seq < 0) {
                r.Expire(s.ms, release, &out);
                continue;
            }
            const uint8_t bytes[2] = {uint8_t(s.seq >> 8), uint8_t(s.seq)};
            r.Push(bytes, 2, uint16_t(s.seq), s.ms, release, &out);
        }
        EXPECT_EQ(out, c.released);
        EXPECT_EQ(r.stats().lost, c.lost);
        EXPECT_EQ(r.stats().late, c.late);
    }
}

// A sender that starts over (a camera's reboot) with its new sequence
// any distance behind the old one: within 16 packets its stream goes on in
// order, to the last packet, and nothing of it is held back for good.
TEST(RtpReorder, ARestartAnyDistanceBehindIsTakenWithin16Packets)
{
    // Keeps the two senders apart by the tag in the first byte. Sequence numbers alone could not
    // do it, since a restart a short way behind uses numbers the old sender has just used.
    struct Out {
        std::vector<int> fresh;  // sequence numbers of the new sender's packets handed on
        int old = 0;
    };
    const auto release = [](const uint8_t* data, size_t size, void* user) {
        ASSERT_EQ(size, 3u);
        auto* out = static_cast<Out*>(user);
        if (data[0] == 1)
            out->fresh.push_back((data[1] << 8) | data[2]);
        else
            out->old++;
    };
    constexpr int kOld = 200, kNew = 100;
    for (int behind = 1; behind <= 4096; behind++) {
        SCOPED_TRACE("the new sequence starts " + std::to_string(behind) + " behind");
        RtpReorder r;
        Out out;
        int64_t ms = 0;
        // The sequence reaches 0 at the 37th packet and ends at 163. Starting 1 behind then
        // repeats 163, and starting 4096 behind begins at 61604, on the other side of the wrap.
        const uint16_t first_old = 65500;  // the old sender crosses the wrap
        for (int i = 0; i < kOld; i++) {
            const uint16_t seq = uint16_t(first_old + i);
            const uint8_t bytes[3] = {0, uint8_t(seq >> 8), uint8_t(seq)};
            r.Push(bytes, 3, seq, ms++, release, &out);
        }
        // Packets in order must all have gone straight through, so nothing of the old sender is
        // waiting when the new one starts.
        ASSERT_EQ(out.old, kOld);
        const uint16_t first_new = uint16_t(first_old + kOld - behind);
        for (int i = 0; i < kNew; i++) {
            const uint16_t seq = uint16_t(first_new + i);
            const uint8_t bytes[3] = {1, uint8_t(seq >> 8), uint8_t(seq)};
            r.Push(bytes, 3, seq, ms++, release, &out);
            // The first 16 packets may be held or dropped while the restart is being recognised.
            // From the 17th on, each must come out during its own Push, so it has to be the latest
            // one released.
            if (i >= 16) {
                ASSERT_FALSE(out.fresh.empty());
                ASSERT_EQ(out.fresh.back(), seq) << "packet " << i << " of the new sender was not handed on at once";
            }
        }
        // Of 100 packets at most the 16 from the recognition phase may be missing, which leaves at
        // least 84.
        ASSERT_GE(out.fresh.size(), size_t(kNew - 16));
        // The casts make the step from 65535 to 0 count as consecutive. A difference of exactly
        // one rules out gaps, repeats and swaps at once.
        for (size_t i = 1; i < out.fresh.size(); i++)
            ASSERT_EQ(uint16_t(out.fresh[i - 1] + 1), uint16_t(out.fresh[i])) << "in order, none twice";
    }
}

}  // namespace
