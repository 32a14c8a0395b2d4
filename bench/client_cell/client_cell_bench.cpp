// One live cell of the client showing a 1080p25 H.264 stream, against the
// decode floor: decoding alone of the same stream, in the same process run.
//
// The cell is the client's own VideoSurface, shown offscreen at the cell's
// size, fed by a live Framix port at 25 frames a second (the way a camera
// sends), so every picture is converted, handed to the GUI thread and
// painted. Its cost is the CPU of the whole process per picture shown,
// times 25 (its share of a core at 25 fps), after a warm-up of 1 s: on a
// busy machine the pictures of a round's window come late or bunched, so
// its CPU per second alone would flatter or blame the cell. The floor decodes every access unit of the clip
// on the same decoder Framix uses, as fast as it goes, warm; its CPU per
// second of video is what no cell can go under (decoding paced at 25 fps
// costs some 10 % more a picture than back to back: caches go cold between
// pictures, which the cell pays and the floor does not). Floor and cell
// take turns in rounds, never running at once; the best round of each
// counts.
//   client_cell_bench [--clip FILE.h264] [--seconds N] [--rounds N] [--size WxH]
// Default: 3 rounds of 5 s, a 1024x576 cell (about one cell filling the
// main window's grid; not a whole fraction of the picture's size).
// The clip, when not given, is made by ffmpeg (1080p25, 4 Mbit/s, a key
// frame every 50, no B frames, as cameras send) in a temporary folder.
#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "frame_builder.h"
#include "framix.h"
#include "video.h"
#include "video_surface.h"

namespace {

using bench::ProcessCpu;
using Clock = std::chrono::steady_clock;
constexpr double kFps = 25.0;

// CPU seconds to decode every access unit once; the pictures are dropped.
double DecodeOnce(const std::vector<framebuilder::AccessUnit>& units, size_t* pictures)
{
    framix::Decoder decoder;
    if (!decoder.Ensure(MEDIA_CODEC_H264, true))
        return -1;
    const double cpu0 = ProcessCpu();
    int64_t pts = 0;
    *pictures = 0;
    for (const auto& u : units) {
        decoder.Send(u.data.data(), u.data.size(), pts++);
        while (decoder.Receive())
            ++*pictures;
    }
    decoder.SendEnd();
    while (decoder.Receive())
        ++*pictures;
    return ProcessCpu() - cpu0;
}

// Runs the event loop (the surface paints there) until the deadline; it
// sleeps between events, as the client's does.
void RunUntil(Clock::time_point until)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0)
        return;
    QEventLoop loop;
    QTimer::singleShot(left, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

int main(int argc, char** argv)
{
    std::string clip;
    int seconds = 5, rounds = 3, width = 1024, height = 576;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--clip") == 0 && i + 1 < argc)
            clip = argv[++i];
        else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::max(2, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc &&
                 std::sscanf(argv[++i], "%dx%d", &width, &height) == 2 && width > 0 && height > 0)
            continue;
        else {
            std::fprintf(stderr,
                         "usage: client_cell_bench [--clip FILE.h264] [--seconds N] [--rounds N] [--size WxH]\n");
            return 2;
        }
    }
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);

    constexpr int kWarmSeconds = 1;
    std::filesystem::path dir;
    if (clip.empty()) {
        dir = std::filesystem::temp_directory_path() / ("talvoro_cell_bench_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        clip = (dir / "1080p.h264").string();
        if (!bench::Spawn({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=1920x1080:rate=25:duration=10", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                    "-preset", "veryfast", "-b:v", "4M", "-g", "50", "-bf", "0", "-f", "h264", clip})) {
            std::fprintf(stderr, "client_cell_bench: ffmpeg could not make the clip\n");
            return 1;
        }
    }
    std::vector<framebuilder::AccessUnit> units;
    std::string err;
    if (!framebuilder::ReadAnnexB(clip, "h264", units, &err) || units.empty() || !units.front().key) {
        std::fprintf(stderr, "client_cell_bench: %s\n", err.empty() ? "the clip must start with a key frame" : err.c_str());
        return 1;
    }
    // The cell plays the clip over and over, for every round.
    const size_t per_round = size_t((seconds + kWarmSeconds) * kFps);
    framebuilder::BuildOptions options;
    options.loops = int((per_round * size_t(rounds)) / units.size()) + 1;
    const auto frames = framebuilder::BuildFrames(units, {}, options);
    std::vector<std::vector<uint8_t>> raw;
    for (const auto& f : frames)
        raw.push_back(framebuilder::Serialize({f}, false));

    QApplication app(argc, argv);
    talvoro::VideoSurface surface;
    surface.resize(width, height);
    surface.show();
    app.processEvents();
    const int port = Framix_LockNewPort();
    const std::vector<uint8_t> header = framebuilder::Serialize({}, true);
    if (port < 0 || !Framix_SetStreamOpenMode(port, 0) || !Framix_OpenStream(port, nullptr, 0, 8u << 20) ||
        !Framix_Play(port, surface.Sink()) || !Framix_InputData(port, header.data(), unsigned(header.size()))) {
        std::fprintf(stderr, "client_cell_bench: the Framix port did not open\n");
        return 1;
    }

    // Rounds of the floor then the cell, one after the other (never both at
    // once), so that both meet the same load on a shared machine; the best
    // round of each counts.
    double floor_cpu = 1e9, cell_share = 1e9;
    size_t decoded = 0, next = 0;
    uint64_t shown_best = 0;
    for (int round = 0; round < rounds; ++round) {
        const double c = DecodeOnce(units, &decoded);
        if (c < 0) {
            std::fprintf(stderr, "client_cell_bench: no H.264 decoder\n");
            return 1;
        }
        floor_cpu = std::min(floor_cpu, c);

        const auto t0 = Clock::now();
        const size_t first = next;
        std::thread feeder([&] {
            for (size_t f = first; f < first + per_round && f < raw.size(); ++f) {
                std::this_thread::sleep_until(t0 + std::chrono::microseconds(int64_t(double(f - first) * 1e6 / kFps)));
                Framix_InputData(port, raw[f].data(), unsigned(raw[f].size()));
            }
        });
        const auto measure_from = t0 + std::chrono::seconds(kWarmSeconds);
        RunUntil(measure_from);
        const double cpu0 = ProcessCpu();
        const uint64_t pictures0 = surface.Pictures();
        RunUntil(measure_from + std::chrono::seconds(seconds));
        const double cpu = ProcessCpu() - cpu0;
        const uint64_t shown = surface.Pictures() - pictures0;
        feeder.join();
        next = first + per_round;
        if (shown == 0) {
            std::printf("  round %d: no picture shown in %d s\n", round + 1, seconds);
            continue;
        }
        const double share = cpu / double(shown) * kFps;
        std::printf("  round %d: cell %.1f %% of a core at 25 fps, %.2f ms a picture (%llu pictures shown in %d s), "
                    "floor %.2f ms a picture\n",
                    round + 1, 100.0 * share, 1000.0 * cpu / double(shown), static_cast<unsigned long long>(shown),
                    seconds, 1000.0 * c / double(decoded));
        if (share < cell_share) {
            cell_share = share;
            shown_best = shown;
        }
    }
    Framix_UnlockPort(port);
    if (!dir.empty())
        std::filesystem::remove_all(dir);

    const double floor_share = floor_cpu / (double(decoded) / kFps);
    std::printf("1080p25 H.264 in one %dx%d cell, offscreen; best of %d rounds of %d s (after %d s warm-up) each\n",
                width, height, rounds, seconds, kWarmSeconds);
    if (shown_best == 0) {
        std::fprintf(stderr, "client_cell_bench: the cell showed no picture\n");
        return 1;
    }
    std::printf("  cell (split, decode, convert, paint)  %.1f %% of a core at 25 fps  %.2f ms a picture  "
                "%llu pictures shown in %d s\n",
                100.0 * cell_share, 1000.0 * cell_share / kFps, static_cast<unsigned long long>(shown_best), seconds);
    std::printf("  decode floor (%zu pictures back to back)  %.1f %% of a core at 25 fps  %.2f ms a picture\n",
                decoded, 100.0 * floor_share, 1000.0 * floor_cpu / double(decoded));
    std::printf("client cell 1080p: %.1f %% of a core vs decode floor %.1f %% = %.2f\n", 100.0 * cell_share,
                100.0 * floor_share, cell_share / floor_share);
    return 0;
}
