// Decoding of a 1080p H.264 clip (made here by ffmpeg: 10 s at 25 fps, a
// key frame every 50, no B frames, as cameras send) through a Framix port
// into a sink that drops the pictures, against `ffmpeg -i clip -f null -`
// in the same run; best of three each. Our side is the whole player path:
// frame splitter, decoder, and conversion of every picture to BGRA at its
// own size. The process is pinned to one core, so both sides get one core
// (ffmpeg also runs with -threads 1); then the decode rate tells how many
// 1080p25 streams that core sustains, checked by running that many ports
// at once in real time (fewer until 99 % of the frames are shown).
//   framix_vs_ffmpeg [seconds]
#include "frame_builder.h"
#include "framix.h"

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

bool Spawn(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct CountingSink {
    std::atomic<uint64_t> pictures{0};
    VideoSink sink{this, nullptr, [](void* u, const FramixPicture*) { ++static_cast<CountingSink*>(u)->pictures; },
                   nullptr, nullptr, nullptr};
};

// Decodes the bytes on a live port as fast as they decode; seconds taken.
double DecodeAll(const std::vector<uint8_t>& bytes, uint64_t frames)
{
    const int port = Framix_LockNewPort();
    CountingSink sink;
    Framix_SetStreamOpenMode(port, 0);
    Framix_OpenStream(port, nullptr, 0, 64u << 20);
    const auto t0 = Clock::now();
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
    const double s = Seconds(t0);
    Framix_UnlockPort(port);
    return s;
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
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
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

    double ours = 1e9, theirs = 1e9;
    for (int run = 0; run < 3; ++run) {
        ours = std::min(ours, DecodeAll(bytes, frames.size()));
        const auto t0 = Clock::now();
        if (!Spawn({"ffmpeg", "-hide_banner", "-loglevel", "error", "-threads", "1", "-i", clip, "-f", "null", "-"}))
            return 1;
        theirs = std::min(theirs, Seconds(t0));
    }
    const double fps = double(frames.size()) / ours;
    std::printf("1080p H.264, %zu frames, one core\n", frames.size());
    std::printf("  framix (split, decode, BGRA)  %.3f s  %.1f fps\n", ours, fps);
    std::printf("  ffmpeg -threads 1 -f null     %.3f s  %.1f fps\n", theirs, double(frames.size()) / theirs);
    std::printf("  ratio framix / ffmpeg         %.2f\n", ours / theirs);

    // The estimate, checked in real time on the first 4 s: the most
    // streams at once that show 99 % of their frames.
    const std::vector<framebuilder::Frame> head(frames.begin(), frames.begin() + std::min<size_t>(100, frames.size()));
    int streams = std::max(1, int(std::floor(fps / 25.0)));
    double shown = 0;
    for (; streams > 0; --streams) {
        shown = RealTime(head, streams);
        std::printf("  %d streams at once in real time: %.1f%% of frames shown\n", streams, shown * 100.0);
        if (shown >= 0.99)
            break;
    }
    std::printf("  1080p25 streams per core      %d (decode rate alone: %.1f)\n", streams, fps / 25.0);
    std::filesystem::remove_all(dir);
    return 0;
}
