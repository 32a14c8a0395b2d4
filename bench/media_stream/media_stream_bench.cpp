// SPS reads per second, and the frame splitter's throughput beside memcpy
// of the same bytes in the same pieces; the run ends with the ratio.
#include "analysis.h"
#include "frame_builder.h"
#include "stream_analysis.h"

#include <nalscope.h>
#include <system/event.h>

#include <benchmark/benchmark.h>
#include <rate_reporter.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string kClips = std::string(TALVORO_FIXTURE_DIR) + "/clips/";

std::vector<uint8_t> FirstKeyFrame(const char* clip, const char* format, uint8_t codec)
{
    std::vector<framebuilder::AccessUnit> aus;
    framebuilder::ReadAnnexB(kClips + clip, format, aus);
    framebuilder::BuildOptions opt;
    opt.video_codec = codec;
    aus.resize(1);
    const auto frames = framebuilder::BuildFrames(aus, {}, opt);
    return framebuilder::Serialize(frames, false);
}

void BM_GetSpsInfoFromFrame(benchmark::State& state, const char* clip, const char* format, uint8_t codec)
{
    const std::vector<uint8_t> frame = FirstKeyFrame(clip, format, codec);
    for (auto _ : state) {
        int offset, length, kind;
        benchmark::DoNotOptimize(get_sps_info_from_frame(frame.data(), int(frame.size()), &offset, &length, &kind));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SpsRead(benchmark::State& state, const char* clip, const char* format, uint8_t codec)
{
    const std::vector<uint8_t> frame = FirstKeyFrame(clip, format, codec);
    int offset = 0, length = 0, kind = 0;
    if (get_sps_info_from_frame(frame.data(), int(frame.size()), &offset, &length, &kind) != 0) {
        state.SkipWithError("no SPS in the clip");
        return;
    }
    const uint8_t* nal = frame.data() + offset + 4;
    for (auto _ : state) {
        SpsPictureInfo info;
        benchmark::DoNotOptimize(get_picture_info_from_sps(nal, unsigned(length - 4), kind, &info));
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_SpsRead, h264_high, "h264_640x360_high.h264", "h264", MEDIA_CODEC_H264);
BENCHMARK_CAPTURE(BM_SpsRead, h265_main, "h265_640x360_main.hevc", "hevc", MEDIA_CODEC_H265);
BENCHMARK_CAPTURE(BM_GetSpsInfoFromFrame, h264_key_frame, "h264_640x360_high.h264", "h264", MEDIA_CODEC_H264);
BENCHMARK_CAPTURE(BM_GetSpsInfoFromFrame, h265_key_frame, "h265_640x360_main.hevc", "hevc", MEDIA_CODEC_H265);

// About 24 MB of frames: the H.264 clip with G.711 audio, looped.
const std::vector<uint8_t>& Stream()
{
    static const std::vector<uint8_t> bytes = [] {
        std::vector<framebuilder::AccessUnit> video;
        framebuilder::ReadAnnexB(kClips + "h264_640x360_high.h264", "h264", video);
        const auto audio = framebuilder::ReadG711Blocks(kClips + "tone.alaw");
        framebuilder::BuildOptions opt;
        opt.loops = 400;
        return framebuilder::Serialize(framebuilder::BuildFrames(video, audio, opt), true);
    }();
    return bytes;
}

constexpr size_t kPiece = 65536;  // as the file reader hands blocks on

class CountingSink : public MediaStream::IAnalysisEvent {
public:
    int DisposeHeaderBlock(const StreamHeaderBlock*) override { return 0; }
    int DisposeFrame(const MediaFrameHeader*, int, const uint8_t* frame, uint32_t length) override
    {
        benchmark::DoNotOptimize(frame[length - 1]);
        ++frames;
        return 0;
    }
    void DisposeEnd(const MediaStream::AnalysisEnd&) override { ended.Set(); }
    uint64_t frames = 0;
    platform::Event ended{false, false};
};

// One splitter fed the stream again and again, as a recording's stream goes
// on: each iteration ends once its frames are handed on (its last one
// waits for the next iteration's bytes, as a live stream's last does).
class PacedSink : public CountingSink {
public:
    int DisposeFrame(const MediaFrameHeader* h, int rate, const uint8_t* frame, uint32_t length) override
    {
        CountingSink::DisposeFrame(h, rate, frame, length);
        if (frames == target.load(std::memory_order_acquire))
            reached.Set();
        return 0;
    }
    std::atomic<uint64_t> target{0};
    platform::Event reached{false, false};
};

void BM_Splitter(benchmark::State& state)
{
    const std::vector<uint8_t>& s = Stream();
    uint64_t per_stream = 0;
    {
        CountingSink count;
        MediaStream::FrameWalker walker;
        walker.Reset(MediaStream::CStreamAnalysis::kBufferSize, false);
        walker.Walk(s.data(), s.size(), false, true, &count);
        per_stream = count.frames;
    }
    PacedSink sink;
    MediaStream::CStreamAnalysis splitter;
    splitter.Create(&sink);
    uint64_t fed = 0;
    for (auto _ : state) {
        ++fed;
        sink.target.store(fed * per_stream - 1, std::memory_order_release);
        for (size_t at = 0; at < s.size(); at += kPiece)
            splitter.Input(s.data() + at, int64_t(std::min(kPiece, s.size() - at)));
        sink.reached.Wait(-1);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * s.size()));
    splitter.InputEnd();
    sink.ended.Wait(-1);
    splitter.Destroy();
    benchmark::DoNotOptimize(sink.frames);
}
BENCHMARK(BM_Splitter)->Unit(benchmark::kMillisecond)->UseRealTime();

// The splitting rules alone, on one thread, over the stream in one buffer.
void BM_FrameWalker(benchmark::State& state)
{
    const std::vector<uint8_t>& s = Stream();
    for (auto _ : state) {
        CountingSink sink;
        MediaStream::FrameWalker walker;
        walker.Reset(MediaStream::CStreamAnalysis::kBufferSize, false);
        benchmark::DoNotOptimize(walker.Walk(s.data(), s.size(), false, true, &sink));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * s.size()));
}
BENCHMARK(BM_FrameWalker)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bare copy the splitter cannot avoid: the same bytes, in the same
// pieces, into a 2 MB buffer.
void BM_Memcpy(benchmark::State& state)
{
    const std::vector<uint8_t>& s = Stream();
    std::vector<uint8_t> buffer(MediaStream::CStreamAnalysis::kBufferSize);
    for (auto _ : state) {
        size_t fill = 0;
        for (size_t at = 0; at < s.size(); at += kPiece) {
            const size_t n = std::min(kPiece, s.size() - at);
            if (fill + n > buffer.size())
                fill = 0;
            std::memcpy(buffer.data() + fill, s.data() + at, n);
            fill += n;
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * s.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();


}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double split = reporter.Rate("BM_Splitter/real_time");
    const double copy = reporter.Rate("BM_Memcpy/real_time");
    if (split > 0 && copy > 0)
        std::printf("\nsplitter %.0f MB/s, memcpy %.0f MB/s of the same bytes: splitter / memcpy = %.3f\n",
                    split / 1e6, copy / 1e6, split / copy);
    benchmark::Shutdown();
    return 0;
}
