// Decoding of a 1080p H.264 clip (made here by ffmpeg: 10 s at 25 fps, a
// key frame every 50, no B frames, as cameras send) through a Framix port
// into a sink that drops the pictures, against `ffmpeg -i clip -f null -`
// in the same run; best of three each. Our side is the whole player path:
// frame splitter, decoder, and conversion of every picture to BGRA at its
// own size. The process is pinned to one core, so both sides get one core
// (ffmpeg also runs with -threads 1); then the decode rate tells how many
// 1080p25 streams that core sustains, checked by running that many ports
// at once in real time (fewer until 99 % of the frames are shown).
//
// Both sides are timed by the clock and by the CPU time they used (ours:
// the process's, ffmpeg's: its own, start-up included). On a machine that
// other work keeps busy the clock also counts the time each side waited
// for the core; the CPU time does not, so its ratio is the one to compare
// there.
//   framix_vs_ffmpeg [seconds] [--quick]    (--quick: no real-time check)
#include "frame_builder.h"
#include "framix.h"

#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

double ProcessCpu()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Wall and CPU seconds of one run.
struct Cost {
    double wall = 1e9;
    double cpu = 1e9;
    void Best(const Cost& c)
    {
        wall = std::min(wall, c.wall);
        cpu = std::min(cpu, c.cpu);
    }
};

// Runs a program to its end; its CPU time goes to cpu when given.
bool Spawn(std::vector<std::string> args, double* cpu = nullptr)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    rusage u{};
    if (wait4(pid, &status, 0, &u) != pid)
        return false;
    if (cpu)
        *cpu = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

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
    const double cpu0 = ProcessCpu();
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
    c.cpu = ProcessCpu() - cpu0;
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
    int seconds = 10;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else
            seconds = std::atoi(argv[i]);
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);

    const auto dir = std::filesystem::temp_directory_path() / ("talvoro_framix_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string clip = (dir / "1080p.h264").string();
    if (!Spawn({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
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

    Cost ours, theirs;
    for (int run = 0; run < 3; ++run) {
        ours.Best(DecodeAll(bytes, frames.size()));
        const auto t0 = Clock::now();
        Cost c;
        if (!Spawn({"ffmpeg", "-hide_banner", "-loglevel", "error", "-threads", "1", "-i", clip, "-f", "null", "-"},
                   &c.cpu))
            return 1;
        c.wall = Seconds(t0);
        theirs.Best(c);
    }
    const double n = double(frames.size());
    std::printf("1080p H.264, %zu frames, one core; best of three, clock and CPU\n", frames.size());
    std::printf("  framix (split, decode, BGRA)  %.3f s  %.3f s CPU  %.1f fps (CPU)\n", ours.wall, ours.cpu,
                n / ours.cpu);
    std::printf("  ffmpeg -threads 1 -f null     %.3f s  %.3f s CPU  %.1f fps (CPU)\n", theirs.wall, theirs.cpu,
                n / theirs.cpu);
    std::printf("  ratio framix / ffmpeg         %.2f (clock)  %.2f (CPU)\n", ours.wall / theirs.wall,
                ours.cpu / theirs.cpu);

    if (!quick) {
        // The estimate, checked in real time on the first 4 s: the most
        // streams at once that show 99 % of their frames.
        const double fps = n / ours.cpu;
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
    std::printf("framix decode 1080p: %.2f ms CPU a frame vs ffmpeg %.2f = %.2f\n", 1000.0 * ours.cpu / n,
                1000.0 * theirs.cpu / n, ours.cpu / theirs.cpu);
    std::filesystem::remove_all(dir);
    return 0;
}
