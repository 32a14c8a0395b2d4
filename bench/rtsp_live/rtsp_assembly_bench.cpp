// RTP depacketising and frame assembly of an 8 Mbit/s 1080p25 H.264 stream
// from memory (10 s: a 200 kB key frame with SPS, PPS and SEI each second,
// P frames of about 33 kB, FU-A fragments of 1400 bytes), beside memcpy of
// the same payload bytes into a frame buffer; the run ends with the ratio.
#include "frame_assembler.h"
#include "rtp_depacketiser.h"

#include <benchmark/benchmark.h>
#include <rate_reporter.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Counts the two FU-A bytes but not the 12-byte RTP header, so the largest packet is 1412 bytes.
constexpr size_t kMtuPayload = 1400;

struct Stream {
    std::vector<std::vector<uint8_t>> packets;  // whole RTP packets
    // RTP headers are left out and FU-A bytes counted; both benchmarks report this same total, so
    // their rates compare directly.
    size_t payload_bytes = 0;
};

// Advances the caller's seq, so packets are numbered in the order they are added, across NAL units
// and frames.
void AddPacket(Stream& s, uint16_t& seq, uint32_t ts, bool marker, const uint8_t* payload, size_t n)
{
    // Version 2 with no CSRCs or extension, the marker bit above payload type 96, then big-endian
    // fields: sequence 258 is written as 1, 2. The last four bytes are the SSRC.
    std::vector<uint8_t> p = {0x80, uint8_t((marker ? 0x80 : 0) | 96), uint8_t(seq >> 8), uint8_t(seq),
                              uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts), 1, 2, 3, 4};
    p.insert(p.end(), payload, payload + n);
    seq++;
    s.payload_bytes += n;
    s.packets.push_back(std::move(p));
}

// One NAL unit as a single packet or FU-A fragments.
void Packetise(Stream& s, uint16_t& seq, uint32_t ts, bool last, const std::vector<uint8_t>& nal)
{
    if (nal.size() <= kMtuPayload) {
        AddPacket(s, seq, ts, last, nal.data(), nal.size());
        return;
    }
    std::vector<uint8_t> frag(kMtuPayload);
    // Starts at 1 because the NAL header byte is not sent as such; its bits travel in the two FU-A
    // bytes. For 200000 bytes, 199999 remain: 143 fragments of 1398 and a last one of 85.
    for (size_t at = 1; at < nal.size();) {
        const size_t n = std::min(kMtuPayload - 2, nal.size() - at);
        const bool start = at == 1, end = at + n == nal.size();
        // For header 0x65 this gives 0x7C, and the second byte is 0x85 on the first fragment, 0x05
        // in the middle and 0x45 on the last.
        frag[0] = uint8_t((nal[0] & 0xE0) | 28);
        frag[1] = uint8_t((start ? 0x80 : 0) | (end ? 0x40 : 0) | (nal[0] & 0x1F));
        std::memcpy(frag.data() + 2, nal.data() + at, n);
        // The marker goes only on the final fragment of the frame's last unit. Passing n + 2 keeps
        // bytes left in frag by a longer fragment out of a short one.
        AddPacket(s, seq, ts, last && end, frag.data(), n + 2);
        at += n;
    }
}

const Stream& TestStream()
{
    // Built once, on the first call, and shared by both benchmarks; the fixed seed gives the same
    // bytes every run.
    static const Stream stream = [] {
        Stream s;
        std::mt19937 rng(7);
        auto nal = [&](uint8_t header, size_t size) {
            std::vector<uint8_t> n(size);
            // Setting the low bit means no byte is zero, so the filler cannot contain a start
            // code.
            for (auto& b : n)
                b = uint8_t(rng() | 1);
            n[0] = header;
            return n;
        };
        uint16_t seq = 0;
        for (int frame = 0; frame < 250; frame++) {
            // 25 frames a second on the 90 kHz video clock: 90000 / 25 = 3600.
            const uint32_t ts = uint32_t(frame) * 3600;
            if (frame % 25 == 0) {
                Packetise(s, seq, ts, false, nal(0x67, 24));
                Packetise(s, seq, ts, false, nal(0x68, 5));
                Packetise(s, seq, ts, false, nal(0x06, 623));
                Packetise(s, seq, ts, true, nal(0x65, 200000));
            } else {
                Packetise(s, seq, ts, true, nal(0x41, 33000 + (rng() % 2000)));
            }
        }
        return s;
    }();
    return stream;
}

int CountFrame(FrameInfo*, const MediaFrameHeader*, uint8_t* frame, int length, void* user)
{
    // Reads the last byte, so length must be at least 1.
    benchmark::DoNotOptimize(frame[length - 1]);
    ++*static_cast<uint64_t*>(user);
    return 0;
}

struct Pipeline {
    onvif::FrameAssembler assembly{1};
};

void ToAssembly(const brevicam::NalUnit& u, void* user)
{
    static_cast<Pipeline*>(user)->assembly.OnVideoUnit(1, u.data, u.size, u.timestamp, u.access_unit_end);
}

void BM_DepacketiseAndAssemble(benchmark::State& state)
{
    // Fetched before the timed loop, so building the stream is not measured.
    const Stream& s = TestStream();
    uint64_t frames = 0;
    // One long-running session: its buffers are made once.
    Pipeline p;
    p.assembly.SetFrameCallback(&CountFrame, &frames);
    brevicam::NalDepacketiser d(brevicam::VideoCodec::kH264, false);
    for (auto _ : state) {
        for (const auto& packet : s.packets) {
            brevicam::RtpPacket rtp;
            if (brevicam::ParseRtpPacket(packet.data(), packet.size(), &rtp))
                d.Push(rtp, &ToAssembly, &p);
        }
    }
    // Each pass replays the same 250 frames through the same session, so 3 iterations must deliver
    // exactly 750.
    if (frames != 250 * uint64_t(state.iterations()))
        state.SkipWithError("frames lost");
    state.SetBytesProcessed(int64_t(state.iterations() * s.payload_bytes));
}
BENCHMARK(BM_DepacketiseAndAssemble)->Unit(benchmark::kMillisecond)->UseRealTime();

// The one copy assembly cannot avoid: each payload into a frame buffer.
void BM_Memcpy(benchmark::State& state)
{
    const Stream& s = TestStream();
    std::vector<uint8_t> buffer(onvif::FrameAssembler::kVideoMaxBytes);
    for (auto _ : state) {
        size_t fill = 0;
        for (const auto& packet : s.packets) {
            const size_t n = packet.size() - 12;
            // Starts over at the front when the next payload would not fit, so the copy never runs
            // past the buffer.
            if (fill + n > buffer.size())
                fill = 0;
            std::memcpy(buffer.data() + fill, packet.data() + 12, n);
            fill += n;
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * s.payload_bytes));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();


}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // UseRealTime adds the /real_time suffix to the name, so these strings must follow the
    // registrations above.
    const double work = reporter.Rate("BM_DepacketiseAndAssemble/real_time");
    const double copy = reporter.Rate("BM_Memcpy/real_time");
    if (work > 0 && copy > 0) {
        const double stream = 8e6 / 8;  // bytes per second of an 8 Mbit/s stream
        std::printf("\ndepacketise + assemble %.0f MB/s (%.0f streams of 8 Mbit/s on one core), memcpy %.0f MB/s: "
                    "ratio %.3f\n",
                    work / 1e6, work / stream, copy / 1e6, work / copy);
    }
    benchmark::Shutdown();
    return 0;
}
