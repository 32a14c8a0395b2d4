// One live cell of the client showing a 1080p25 H.264 stream, against the
// decode floor: the same stream decoded and not shown, in the same run.
//
// The cell is the client's own VideoSurface, shown offscreen at the cell's
// size, fed by a live Framix port at 25 frames a second (the way a camera
// sends), so every picture is converted, handed to the GUI thread and
// painted. The floor gets the same frames at the same pace from the same
// kind of feeding thread, handed to a thread of its own that decodes them
// on the decoder Framix uses and drops the pictures: everything but the
// display. (Decoding paced at 25 fps costs some 10 % more a picture than
// back to back, caches going cold between pictures; both sides pay it.)
//
// Floor and cell take turns in rounds, never running at once, in the
// order floor-cell, cell-floor, floor-cell, ... so that a load that grows
// or fades over the run weighs on both alike. A round's figure is the CPU
// of the whole process per picture shown (cell) or decoded (floor) in its
// window, after a warm-up; each pair of rounds gives a ratio, and the
// median of the ratios is the result, printed with their spread. Per
// picture, not per second: on a busy machine the pictures of a window come
// late or bunched.
//   client_cell_bench [--clip FILE.h264] [--seconds N] [--rounds N] [--size WxH]
// Default: 24 pairs of rounds of 1 s, a 1024x576 cell (about one cell
// filling the main window's grid; not a whole fraction of the picture's
// size). --rounds counts pairs; short rounds keep each pair's two sides
// close in time, many of them steady the median.
// The clip, when not given, is made by ffmpeg (1080p25, 4 Mbit/s, a key
// frame every 50, no B frames, as cameras send) in a temporary folder.
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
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
constexpr size_t kWarmFrames = 5;

// CPU seconds to decode every access unit once, back to back; the pictures
// are dropped. Printed beside the paced floor, for reference.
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

// The floor's decoding thread: takes the access units a feeder hands it,
// one at a time, as a port's decode thread takes a stream's frames, and
// decodes them on the same decoder (live, one thread).
class FloorDecoder {
public:
    explicit FloorDecoder(const std::vector<framebuilder::AccessUnit>& units) : units_(units)
    {
        ok_ = decoder_.Ensure(MEDIA_CODEC_H264, true);
        thread_ = std::thread([this] { Run(); });
    }
    ~FloorDecoder()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    bool ok() const { return ok_; }
    uint64_t Pictures() const { return pictures_.load(); }

    // Unit n of the stream: the clip over and over (it starts with a key
    // frame).
    void Hand(size_t n)
    {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(n % units_.size());
        }
        wake_.notify_one();
    }

private:
    void Run()
    {
        int64_t pts = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (stop_)
                return;
            const size_t n = queue_.front();
            queue_.erase(queue_.begin());
            lock.unlock();
            const auto& u = units_[n];
            if (ok_ && decoder_.Send(u.data.data(), u.data.size(), pts++))
                while (decoder_.Receive())
                    pictures_.fetch_add(1);
            lock.lock();
        }
    }

    const std::vector<framebuilder::AccessUnit>& units_;
    framix::Decoder decoder_;
    bool ok_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<size_t> queue_;
    bool stop_ = false;
    std::atomic<uint64_t> pictures_{0};
    std::thread thread_;
};

// A live cell as the surface's draw callback sees it: no zoom drag, so
// nothing drawn on its pictures (the callback still runs after each).
struct IdleCell {
    bool RubberBand(int*, int*, int*, int*) const { return false; }
};

// Counts the surface's paints.
class PaintCounter : public QObject {
public:
    uint64_t paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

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

struct Round {
    double cpu = 0;      // CPU seconds of the process in the window
    uint64_t count = 0;  // pictures shown (cell) or decoded (floor) in it
    double PerPicture() const { return count ? cpu / double(count) : 0; }
};

// One round: warm + window frames from first on, handed at 25 fps by a
// feeding thread, the event loop running. The window's CPU is read when
// every frame handed before it has come out as a picture and the paints
// they asked for have run; the feeder holds the window's first frame until
// then. So the window holds the whole work of its own frames and of no
// other, however late a busy machine runs them.
Round Paced(size_t first, size_t warm, size_t window, const std::function<void(size_t)>& hand,
            const std::function<uint64_t()>& pictures)
{
    const auto t0 = Clock::now();
    const auto due = [&](size_t i) { return t0 + std::chrono::microseconds(int64_t(double(i) * 1e6 / kFps)); };
    std::mutex mutex;
    std::condition_variable read;
    bool started = false;
    std::thread feeder([&] {
        for (size_t i = 0; i < warm + window; ++i) {
            std::this_thread::sleep_until(due(i));
            if (i == warm) {
                std::unique_lock lock(mutex);
                read.wait(lock, [&] { return started; });
            }
            hand(first + i);
        }
    });
    const uint64_t base = pictures();
    // A picture that never comes (a frame the decoder refuses) ends the
    // wait after 2 s; the round's count then says so.
    const auto settle = [&](size_t handed) {
        RunUntil(due(handed) - std::chrono::milliseconds(5));
        const auto give_up = Clock::now() + std::chrono::seconds(2);
        while (pictures() < base + handed && Clock::now() < give_up)
            RunUntil(Clock::now() + std::chrono::milliseconds(1));
        // The surface's repaint: its queued call, then the paint it posts.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    };
    settle(warm);
    Round r;
    const double cpu0 = ProcessCpu();
    const uint64_t pictures0 = pictures();
    {
        std::lock_guard lock(mutex);
        started = true;
    }
    read.notify_one();
    settle(warm + window);
    r.cpu = ProcessCpu() - cpu0;
    r.count = pictures() - pictures0;
    feeder.join();
    return r;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string clip;
    double seconds = 1;
    int rounds = 24, width = 1024, height = 576;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--clip") == 0 && i + 1 < argc)
            clip = argv[++i];
        else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::max(0.2, std::atof(argv[++i]));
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
    const size_t window = std::max<size_t>(1, size_t(seconds * kFps + 0.5));
    const size_t per_round = kWarmFrames + window;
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
    PaintCounter painted;
    surface.installEventFilter(&painted);
    IdleCell idle_cell;
    const int port = Framix_LockNewPort();
    const std::vector<uint8_t> header = framebuilder::Serialize({}, true);
    if (port < 0 || !Framix_SetStreamOpenMode(port, 0) || !Framix_OpenStream(port, nullptr, 0, 8u << 20) ||
        !Framix_Play(port, surface.Sink()) || !Framix_InputData(port, header.data(), unsigned(header.size())) ||
        !Framix_RigisterDrawFun_Ex(port, &talvoro::CellRubberBandCallback<IdleCell>, &idle_cell)) {
        std::fprintf(stderr, "client_cell_bench: the Framix port did not open\n");
        return 1;
    }
    FloorDecoder floor(units);
    if (!floor.ok()) {
        std::fprintf(stderr, "client_cell_bench: no H.264 decoder\n");
        return 1;
    }

    std::vector<double> ratios, cell_ms, floor_ms;
    size_t next_cell = 0, next_floor = 0;
    for (int pair = 0; pair < rounds; ++pair) {
        Round cell, flr;
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == (pair % 2 == 0)) {
                flr = Paced(next_floor, kWarmFrames, window, [&](size_t f) { floor.Hand(f); },
                            [&] { return floor.Pictures(); });
                next_floor += per_round;
            } else {
                cell = Paced(next_cell, kWarmFrames, window,
                             [&](size_t f) { Framix_InputData(port, raw[f].data(), unsigned(raw[f].size())); },
                             [&] { return surface.Pictures(); });
                next_cell += per_round;
            }
        }
        std::printf("  round %d: cell %.2f ms a picture (%llu shown), floor %.2f ms a picture (%llu decoded)",
                    pair + 1, 1000.0 * cell.PerPicture(), static_cast<unsigned long long>(cell.count),
                    1000.0 * flr.PerPicture(), static_cast<unsigned long long>(flr.count));
        if (cell.count == 0 || flr.count == 0) {
            std::printf(": no ratio\n");
            continue;
        }
        ratios.push_back(cell.PerPicture() / flr.PerPicture());
        cell_ms.push_back(1000.0 * cell.PerPicture());
        floor_ms.push_back(1000.0 * flr.PerPicture());
        std::printf(" = %.2f\n", ratios.back());
    }
    Framix_UnlockPort(port);

    size_t decoded = 0;
    const double once = DecodeOnce(units, &decoded);
    if (!dir.empty())
        std::filesystem::remove_all(dir);
    if (ratios.empty()) {
        std::fprintf(stderr, "client_cell_bench: no round showed and decoded pictures\n");
        return 1;
    }
    std::printf("1080p25 H.264 in one %dx%d cell, offscreen; %d pairs of rounds of %zu pictures (after %zu to warm up)\n",
                width, height, rounds, window, kWarmFrames);
    const double cell = Median(cell_ms), flr = Median(floor_ms);
    std::printf("  cell (split, decode, convert, hand-off, paint)  median %.2f ms a picture = %.1f %% of a core at "
                "25 fps\n",
                cell, cell * kFps / 10.0);
    std::printf("  floor (the same frames at 25 fps, decoded, not shown)  median %.2f ms a picture = %.1f %% of a "
                "core\n",
                flr, flr * kFps / 10.0);
    std::printf("  the cell painted %.2f times a picture shown (%llu paints, %llu pictures; %llu converted straight "
                "into the window's buffer)\n",
                double(painted.paints) / double(std::max<uint64_t>(1, surface.Pictures())),
                static_cast<unsigned long long>(painted.paints), static_cast<unsigned long long>(surface.Pictures()),
                static_cast<unsigned long long>(surface.PaintsInPlace()));
    if (once >= 0 && decoded > 0)
        std::printf("  decoding back to back (%zu pictures, for reference)  %.2f ms a picture\n", decoded,
                    1000.0 * once / double(decoded));
    std::printf("client cell 1080p: %.2fx of the decode floor (median of %zu rounds' ratios, spread %.2f-%.2f); "
                "cell %.1f %% of a core vs floor %.1f %% (medians); CPU of the process per picture shown by the "
                "cell / decoded by the floor, both fed the same frames at 25 fps, in alternating rounds\n",
                Median(ratios), ratios.size(), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), cell * kFps / 10.0, flr * kFps / 10.0);
    return 0;
}
