// Decoding of a 1080p H.264 clip (made here by ffmpeg: `seconds` at 25 fps,
// a key frame every 50, no B frames, as cameras send) through a Framix port
// into a sink that drops the pictures, against ffmpeg doing the same work:
// decoding, and converting every picture to BGRA at its own size with
// swscale's fast bilinear flags (as the port does), to a null output. The
// process is pinned to one core, so both sides get one core, and both
// decode on one thread (ffmpeg -threads 1 -filter_threads 1).
//
// Both sides are timed by CPU, runs interleaved (who goes first
// alternates): ours is the process's CPU
// (splitter, decoder and conversion threads) from the first input to the
// last picture; ffmpeg's is its own -benchmark figure (utime + stime of
// its main loop), so its start-up and probing are left out. ffmpeg
// decoding alone is shown beside it. On a machine that other work keeps
// busy the clock also counts the time each side waited for the core; the
// CPU time does not.
// Then the decode rate tells how many 1080p25 streams that core sustains,
// checked by running that many ports at once in real time (fewer until
// 99 % of the frames are shown).
//   framix_vs_ffmpeg [seconds] [--quick] [--runs N]
//                    (--quick: no real-time check)
#include "frame_builder.h"
#include "framix.h"

#include <bench_env.h>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Wall and CPU seconds of one run.
struct Cost {
    double wall = 0;
    double cpu = 0;
};

struct CountingSink {
    std::atomic<uint64_t> pictures{0};
    VideoSink sink{this, nullptr, [](void* u, const FramixPicture*) { ++static_cast<CountingSink*>(u)->pictures; },
                   nullptr, nullptr, nullptr};
};

// Decodes the bytes on a live port as fast as they decode.
Cost DecodeAll(const std::vector<uint8_t>& bytes, uint64_t frames)
{
    const int port = Framix_LockNewPort();
    CountingSink sink;
    Framix_SetStreamOpenMode(port, 0);
    Framix_OpenStream(port, nullptr, 0, 64u << 20);
    const auto t0 = Clock::now();
    const double cpu0 = bench::ProcessCpuSeconds();
    Framix_Play(port, &sink.sink);
    for (size_t at = 0; at < bytes.size();) {
        const unsigned n = unsigned(std::min<size_t>(1 << 20, bytes.size() - at));
        if (Framix_InputData(port, bytes.data() + at, n))
            at += n;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The last frame stays in the splitter until another follows it.
    while (sink.pictures + 1 < frames)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Cost c;
    c.wall = Seconds(t0);
    c.cpu = bench::ProcessCpuSeconds() - cpu0;
    Framix_UnlockPort(port);
    return c;
}

// Runs n live ports fed at 25 frames a second for the clip's length; the
// share of frames shown.
double RealTime(const std::vector<framebuilder::Frame>& frames, int n)
{
    std::vector<int> ports;
    std::vector<std::unique_ptr<CountingSink>> sinks;
    for (int i = 0; i < n; ++i) {
        ports.push_back(Framix_LockNewPort());
        sinks.push_back(std::make_unique<CountingSink>());
        Framix_SetStreamOpenMode(ports.back(), 0);
        Framix_OpenStream(ports.back(), nullptr, 0, 8192000);
        Framix_Play(ports.back(), &sinks.back()->sink);
    }
    const auto t0 = Clock::now();
    for (size_t f = 0; f < frames.size(); ++f) {
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(40 * f));
        const std::vector<uint8_t> raw = framebuilder::Serialize({frames[f]}, false);
        for (int port : ports)
            Framix_InputData(port, raw.data(), unsigned(raw.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    uint64_t shown = 0;
    for (int i = 0; i < n; ++i) {
        shown += sinks[size_t(i)]->pictures;
        Framix_UnlockPort(ports[size_t(i)]);
    }
    // The last frame of each port stays in its splitter (nothing follows it).
    return std::min(1.0, double(shown) / double(n * (frames.size() - 1)));
}

}  // namespace

int main(int argc, char** argv)
{
    int seconds = 10, runs = 3;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            seconds = std::atoi(argv[i]);
    }
    // One core for this process and the ffmpeg it starts (the affinity is
    // inherited). ffmpeg runs this command on one thread, so one core or
    // two makes no difference to it.
    bench::PinToOneCore();

    const auto dir = std::filesystem::temp_directory_path() / ("talvoro_framix_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string clip = (dir / "1080p.h264").string();
    if (!bench::Run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                "testsrc2=size=1920x1080:rate=25:duration=" + std::to_string(seconds), "-pix_fmt", "yuv420p",
                "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M", "-g", "50", "-bf", "0", "-f", "h264", clip})) {
        std::fprintf(stderr, "framix_vs_ffmpeg: ffmpeg could not make the clip\n");
        return 1;
    }
    std::vector<framebuilder::AccessUnit> units;
    std::string err;
    if (!framebuilder::ReadAnnexB(clip, "h264", units, &err)) {
        std::fprintf(stderr, "framix_vs_ffmpeg: %s\n", err.c_str());
        return 1;
    }
    const auto frames = framebuilder::BuildFrames(units, {}, {});
    const std::vector<uint8_t> bytes = framebuilder::Serialize(frames);

    const bench::TempDir logs("talvoro_framix_bench_logs");
    std::vector<double> ours_cpu, ours_clock, conv_cpu, conv_clock, dec_cpu;
    for (int run = 0; run < runs; ++run) {
        // Who goes first alternates, so neither always finds the caches
        // as the other left them.
        const bool ours_first = run % 2 == 0;
        Cost c;
        if (ours_first)
            c = DecodeAll(bytes, frames.size());
        const bench::FfmpegLoop conv = bench::RunFfmpegBenchmark(
            {"-threads", "1", "-i", clip, "-filter_threads", "1", "-vf", "scale=flags=fast_bilinear,format=bgra",
             "-f", "null", "-"},
            logs.file("convert.log"));
        if (!ours_first)
            c = DecodeAll(bytes, frames.size());
        ours_cpu.push_back(c.cpu);
        ours_clock.push_back(c.wall);
        const bench::FfmpegLoop dec =
            bench::RunFfmpegBenchmark({"-threads", "1", "-i", clip, "-f", "null", "-"}, logs.file("decode.log"));
        if (!conv.found || !dec.found) {
            std::fprintf(stderr, "framix_vs_ffmpeg: ffmpeg failed or gave no -benchmark figures:\n%s\n%s\n",
                         bench::ReadAll(logs.file("convert.log")).c_str(),
                         bench::ReadAll(logs.file("decode.log")).c_str());
            return 1;
        }
        conv_cpu.push_back(conv.cpu());
        conv_clock.push_back(conv.rtime);
        dec_cpu.push_back(dec.cpu());
    }
    const double n = double(frames.size());
    const bench::Spread o = bench::SpreadOf(ours_cpu), oc = bench::SpreadOf(ours_clock), t = bench::SpreadOf(conv_cpu),
                        tc = bench::SpreadOf(conv_clock), d = bench::SpreadOf(dec_cpu);
    std::printf("1080p H.264, %zu frames, one core; medians of %d interleaved runs (spread), CPU and clock\n",
                frames.size(), runs);
    std::printf("  framix (split, decode, BGRA)        %.3f s CPU (%.3f-%.3f), clock %.3f s, %.1f fps (CPU)\n",
                o.median, o.low, o.high, oc.median, n / o.median);
    std::printf("  ffmpeg decode + BGRA, loop          %.3f s CPU (%.3f-%.3f), clock %.3f s, %.1f fps (CPU)\n",
                t.median, t.low, t.high, tc.median, n / t.median);
    std::printf("  ffmpeg decode alone, loop           %.3f s CPU (%.3f-%.3f)\n", d.median, d.low, d.high);
    std::fflush(stdout);

    if (!quick) {
        // The estimate, checked in real time on the first 4 s: the most
        // streams at once that show 99 % of their frames.
        const double fps = n / o.median;
        const std::vector<framebuilder::Frame> head(frames.begin(),
                                                    frames.begin() + std::min<size_t>(100, frames.size()));
        int streams = std::max(1, int(std::floor(fps / 25.0)));
        double shown = 0;
        for (; streams > 0; --streams) {
            shown = RealTime(head, streams);
            std::printf("  %d streams at once in real time: %.1f%% of frames shown\n", streams, shown * 100.0);
            if (shown >= 0.99)
                break;
        }
        std::printf("  1080p25 streams per core      %d (decode rate alone: %.1f)\n", streams, fps / 25.0);
    }
    std::printf("decode 1080p H.264: ours %.2f ms CPU a frame vs ffmpeg decode + the same BGRA conversion %.2f ms = "
                "%.2fx; medians of %d interleaved runs, ours %.2f-%.2f, ffmpeg %.2f-%.2f; one core, one decoding "
                "thread each; ffmpeg by its -benchmark utime+stime, start-up and probing left out (decoding alone "
                "%.2f ms)\n",
                1000.0 * o.median / n, 1000.0 * t.median / n, o.median / t.median, runs, 1000.0 * o.low / n,
                1000.0 * o.high / n, 1000.0 * t.low / n, 1000.0 * t.high / n, 1000.0 * d.median / n);
    std::filesystem::remove_all(dir);
    return 0;
}
