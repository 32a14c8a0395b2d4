// SPS reads per second, and the frame splitter's throughput beside memcpy
// of the same bytes in the same pieces, on a camera's kind of stream
// (made with ffmpeg at the start) and on the small frames of a clip; the
// run ends with the ratios. Both keep their buffers warm across
// iterations: memcpy its 2 MB buffer, the splitter its ring and its
// worker (one splitter fed pass after pass).
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving
// (as bench/run does), the ratio is of the two sides' medians: the rate of
// a copy of this size follows what else shares the machine's caches.
// Thread model: memcpy runs on the benchmark's thread alone; the splitter
// is fed from the benchmark's thread and splits on its own worker. So that
// two threads are not weighed against one, the program runs on one core
// (the first it may use) and both rates are bytes per CPU second of the
// whole process, every thread counted.
// The fixtures are found from the program's folder (bench_env.h).
#include "analysis.h"
#include "frame_builder.h"
#include "stream_analysis.h"

#include <nalscope.h>
#include <system/event.h>

#include <benchmark/benchmark.h>
#include <bench_env.h>
#include <rate_reporter.h>

#include <atomic>
#include <condition_variable>
#include <mutex>


#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <span>
#include <string>
#include <vector>

namespace {

const std::string& Clips()
{
    static const std::string clips = (bench::FixtureDir() / "clips").string() + "/";
    return clips;
}

std::vector<uint8_t> FirstKeyFrame(const char* clip, const char* format, uint8_t codec)
{
    std::vector<framebuilder::AccessUnit> aus;
    framebuilder::ReadAnnexB(Clips() + clip, format, aus);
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

// About 20 MB of frames, the stream's header block first. Two kinds: the
// H.264 clip with G.711 audio, looped (small frames: 640x360 at some
// 150 kbit/s, about 500 bytes a frame, so the work per frame weighs most),
// and a camera's kind (1080p25 at 4 Mbit/s and its sound, about 10 KB a
// frame), made with ffmpeg when the program starts.
struct Looped {
    std::vector<uint8_t> bytes;
    size_t frames = 0;
    size_t header = 0;  // bytes of the header block
};

Looped BuildLooped(const std::string& video_file, const std::string& audio_file, int loops)
{
    std::vector<framebuilder::AccessUnit> video;
    framebuilder::ReadAnnexB(video_file, "h264", video);
    const auto audio = framebuilder::ReadG711Blocks(audio_file);
    framebuilder::BuildOptions opt;
    opt.loops = loops;
    const auto frames = framebuilder::BuildFrames(video, audio, opt);
    Looped l;
    l.bytes = framebuilder::Serialize(frames, true);
    l.frames = frames.size();
    l.header = l.bytes.size() - framebuilder::Serialize(frames, false).size();
    return l;
}

const Looped& LoopedStream()
{
    static const Looped looped = BuildLooped(Clips() + "h264_640x360_high.h264", Clips() + "tone.alaw", 400);
    return looped;
}

// The camera's streams as main made them (empty when it did not).
std::string g_camera_video, g_camera_sound;
constexpr int kCameraSeconds = 10;
constexpr int kCameraLoops = 4;

const Looped& CameraStream()
{
    static const Looped looped =
        g_camera_video.empty() ? Looped{} : BuildLooped(g_camera_video, g_camera_sound, kCameraLoops);
    return looped;
}

const std::vector<uint8_t>& Stream() { return LoopedStream().bytes; }

constexpr size_t kPiece = 65536;  // as the file reader hands blocks on

class CountingSink : public MediaStream::IAnalysisEvent {
public:
    int DisposeHeaderBlock(const StreamHeaderBlock*) override { return 0; }
    // The least a receiver does: it counts the frame. Only the worker
    // calls it, so a plain add does (memcpy's side does no work per frame).
    int DisposeFrame(const MediaFrameHeader*, int, const uint8_t* frame, uint32_t length) override
    {
        benchmark::DoNotOptimize(frame);
        benchmark::DoNotOptimize(length);
        const uint64_t n = frames.load(std::memory_order_relaxed) + 1;
        frames.store(n, std::memory_order_relaxed);
        if (n == target.load(std::memory_order_relaxed)) {
            std::lock_guard l(mutex);
            reached.notify_all();
        }
        return 0;
    }
    void DisposeEnd(const MediaStream::AnalysisEnd&) override { ended.Set(); }
    // Waits until n frames in all have been delivered.
    void WaitFor(uint64_t n)
    {
        std::unique_lock l(mutex);
        target = n;
        reached.wait(l, [&] { return frames.load() >= n; });
    }
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> target{0};
    std::mutex mutex;
    std::condition_variable reached;
    platform::Event ended{false, false};
};

void Feed(MediaStream::CStreamAnalysis& splitter, const uint8_t* p, size_t n)
{
    for (size_t at = 0; at < n; at += kPiece)
        splitter.Input(p + at, int64_t(std::min(kPiece, n - at)));
}

// One splitter for the whole run: a pass of the stream (its frames after
// the header block) per iteration, timed until the pass's frames are out.
// The last frame of a pass stays until the next pass's first comes.
void BM_Splitter(benchmark::State& state, const Looped& (*stream)())
{
    const Looped& s = stream();
    if (s.frames == 0) {
        state.SkipWithError("no stream (ffmpeg could not make it)");
        return;
    }
    CountingSink sink;
    MediaStream::CStreamAnalysis splitter;
    if (splitter.Create(&sink) != 0) {
        state.SkipWithError("the splitter cannot be made");
        return;
    }
    // A first pass, untimed: the ring's pages touched, the rate found.
    Feed(splitter, s.bytes.data(), s.bytes.size());
    uint64_t passes = 1;
    sink.WaitFor(passes * s.frames - 1);
    const uint8_t* body = s.bytes.data() + s.header;
    const size_t body_size = s.bytes.size() - s.header;
    for (auto _ : state) {
        Feed(splitter, body, body_size);
        ++passes;
        sink.WaitFor(passes * s.frames - 1);
    }
    splitter.InputEnd();
    sink.ended.Wait(-1);
    splitter.Destroy();
    state.SetBytesProcessed(int64_t(state.iterations() * body_size));
}
BENCHMARK_CAPTURE(BM_Splitter, camera, &CameraStream)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Splitter, clip, &LoopedStream)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The splitting rules alone, on one thread, over the stream in one buffer.
void BM_FrameWalker(benchmark::State& state)
{
    const std::vector<uint8_t>& s = Stream();
    for (auto _ : state) {
        CountingSink sink;
        sink.target = ~uint64_t(0);
        MediaStream::FrameWalker walker;
        walker.Reset(MediaStream::CStreamAnalysis::kBufferSize, false);
        benchmark::DoNotOptimize(walker.Walk(s.data(), s.size(), false, true, &sink));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * s.size()));
}
BENCHMARK(BM_FrameWalker)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The bare copy the splitter cannot avoid: the same bytes (a pass after
// the header block), in the same pieces, into a 2 MB buffer kept warm.
void BM_Memcpy(benchmark::State& state, const Looped& (*stream)())
{
    const Looped& s = stream();
    if (s.frames == 0) {
        state.SkipWithError("no stream (ffmpeg could not make it)");
        return;
    }
    const uint8_t* body = s.bytes.data() + s.header;
    const size_t body_size = s.bytes.size() - s.header;
    // Page-aligned, as the splitter's ring is: where malloc puts a 2 MB
    // block depends on what the process freed before, and copies into a
    // block placed otherwise than the source ran several times slower.
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    const std::unique_ptr<uint8_t[], Free> kept(
        static_cast<uint8_t*>(std::aligned_alloc(4096, MediaStream::CStreamAnalysis::kBufferSize)));
    const std::span<uint8_t> buffer(kept.get(), MediaStream::CStreamAnalysis::kBufferSize);
    std::memset(buffer.data(), 0, buffer.size());
    for (auto _ : state) {
        size_t fill = 0;
        for (size_t at = 0; at < body_size; at += kPiece) {
            const size_t n = std::min(kPiece, body_size - at);
            if (fill + n > buffer.size())
                fill = 0;
            std::memcpy(buffer.data() + fill, body + at, n);
            fill += n;
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * body_size));
}
BENCHMARK_CAPTURE(BM_Memcpy, camera, &CameraStream)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Memcpy, clip, &LoopedStream)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Whether the benchmarks asked for (--benchmark_filter, a regular
// expression; all when none is given) include one of the camera's.
bool WantsCamera(int argc, char** argv)
{
    const std::string flag = "--benchmark_filter=";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind(flag, 0) != 0)
            continue;
        const std::string f = a.substr(flag.size());
        if (f.empty() || f == "all")
            return true;
        const bool negative = f[0] == '-';
        try {
            const std::regex r(negative ? f.substr(1) : f);
            const bool match =
                std::regex_search("BM_Splitter/camera", r) || std::regex_search("BM_Memcpy/camera", r);
            return match != negative;
        } catch (const std::regex_error&) {
            return true;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    bench::TakeFixtureArg(argc, argv);
    if (bench::FixtureDir().empty()) {
        std::fprintf(stderr, "%s: no tests/fixtures found from %s (give --fixtures=DIR)\n", argv[0],
                     bench::ExeDir().c_str());
        return 1;
    }
    // The camera's streams, made before the program keeps to one core
    // (ffmpeg would inherit it), when a benchmark that runs takes them.
    bench::TempDir made("media_stream_bench");
    if (WantsCamera(argc, argv)) {
        const std::string video = made.file("camera.h264"), sound = made.file("camera.alaw");
        std::printf("making %d s of a camera's kind (1920x1080, 4 Mbit/s, a key frame every 2 s)...\n",
                    kCameraSeconds);
        std::fflush(stdout);
        if (made.ok() && bench::MakeStreams(video, sound, std::to_string(kCameraSeconds), bench::CameraVideo())) {
            g_camera_video = video;
            g_camera_sound = sound;
        } else {
            std::fprintf(stderr, "%s: ffmpeg could not make the camera's streams\n", argv[0]);
        }
    }
    // One core for the whole process: the splitter's feeder and worker
    // share it as memcpy's one thread has it alone.
    const int core = bench::PinToOneCore();
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Interleaved repetitions give medians; a single run gives its own.
    const auto rate = [&](const std::string& name) {
        const double median = reporter.Rate(name + "_median");
        return median > 0 ? median : reporter.Rate(name);
    };
    struct Kind {
        const char* name;
        const char* label;
        std::string what;
        const Looped& (*stream)();
    };
    const Kind kinds[] = {
        {"camera", "splitter (a camera's kind)",
         "a camera's kind: 1080p25 H.264 at 4 Mbit/s and G.711 sound, " + std::to_string(kCameraSeconds) +
             " s looped " + std::to_string(kCameraLoops) + " times",
         &CameraStream},
        {"clip", "splitter (small frames)", "the 640x360 H.264 clip and G.711 sound, looped 400 times",
         &LoopedStream},
    };
    for (const Kind& k : kinds) {
        const double split = rate(std::string("BM_Splitter/") + k.name + "/process_time");
        const double copy = rate(std::string("BM_Memcpy/") + k.name + "/process_time");
        if (split <= 0 || copy <= 0)
            continue;
        const Looped& s = k.stream();
        const double mb = double(s.bytes.size()) / 1e6;
        std::printf("\n%s: ours %.0f MB per CPU second vs memcpy %.0f = %.2fx; %s (%.1f MB, %zu frames, %.0f bytes a "
                    "frame); the same bytes in the same 64 KB pieces, both warm across iterations (one splitter fed "
                    "pass after pass; memcpy's 2 MB buffer); both on one core (CPU %d), the process's CPU time with "
                    "every thread (the splitter's feeder and worker, memcpy's one thread); medians of the "
                    "repetitions, the two sides' runs interleaved; no start-up in the figures\n",
                    k.label, split / 1e6, copy / 1e6, split / copy, k.what.c_str(), mb, s.frames,
                    double(s.bytes.size()) / double(s.frames), core);
    }
    benchmark::Shutdown();
    return 0;
}
