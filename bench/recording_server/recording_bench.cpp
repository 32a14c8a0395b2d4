// Recording load: 36 channels of 1080p25 H.264 at 4 Mbit/s (with G.711
// A-law) from the device simulator (its own process), recorded by the
// recording server over the real device access and conversion libraries,
// once with crash-safe recording (journaled MP4, files synced every 2 s)
// and once without. Prints, for each, the frames taken in and written per
// channel (every frame written must be a sample in the files), the
// server's CPU per channel (over the whole run, and over the recording
// alone once its first seconds are past) and the write rate, then the two
// side by side.
//
// Then the same streams received and written by 36 `ffmpeg -c copy`
// processes: a sender thread here serves each its H.264 (Annex B) and its
// A-law over loopback TCP at 25 frames a second, as the simulator paces
// ours, for the same seconds (non-blocking sends, a queue per link, so no
// slow receiver holds up the others' streams); each writes mov (its mp4 muxer takes no
// G.711) and reads up to 64 KB at a time (-raw_packet_size; by default its
// raw H.264 reader takes 1 KB a read). Their CPU is the sum of their own
// -benchmark figures (utime + stime of their main loop, so start-up and
// probing are left out), per second of their loop; ours is the server's
// CPU per second of the run, connecting the streams and opening the first
// files included.
//
//   recording_bench [seconds] [durable|plain|both] [--no-ffmpeg]
//                   [--bin=DIR] [--fixtures=DIR]
//                   (default 180 each, both; RECORDING_BENCH_SECONDS too)
//   recording_bench --memory [seconds]
//                   the long line (default 1800 s): crash-safe recording
//                   alone, the process's resident size and heap read every
//                   minute, printed after 1, 10 and 30 minutes; the root
//                   keeps about 3 GiB of recordings (VolumeFree set from
//                   what is free at the start), so recycling runs, as on a
//                   server that runs for long. Give it a TMPDIR that no
//                   other program fills meanwhile (a tmpfs of 5 GiB will
//                   do): when free space goes, recording waits for it.
//   --bin=DIR or RECORDING_BENCH_BIN=DIR  takes the libraries and devsim
//                   from DIR (a copy of another build's bin) to compare two
//                   builds; else they are beside this program
//   --fixtures=DIR  the test fixtures (else found from this program's
//                   folder, bench_env.h)
// The simulator, the server's web port and the sender to the ffmpeg
// receivers listen on 127.0.0.1, on the first free ports from 39000 up (to
// 39999; the sender's 72 need not be in a row).
//
// Needs ffmpeg with libx264 (the clip is made at start), libOmnivane with
// frames from the simulator, and libMuxwell; without them it says so and
// ends with 1.
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cantorel_server.h"
#include "frame_builder.h"
#include "library_bindings.h"

#include <bench_env.h>
#include <poll.h>

#include <cstring>

namespace fs = std::filesystem;

namespace {

constexpr int kChannels = 36;
constexpr int kDuration = 60;  // seconds per file

double CpuSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Samples of one kind of stream ("v" or "a") in an MP4 file.
uint64_t Samples(const std::string& path, const char* kind)
{
    const std::string out = path + "." + kind + ".count";
    if (!bench::Run({"ffprobe", "-v", "error", "-select_streams", kind, "-count_packets", "-show_entries",
                     "stream=nb_read_packets", "-of", "csv=p=0", path},
                    out))
        return 0;
    const uint64_t n = std::strtoull(bench::ReadAll(out).c_str(), nullptr, 10);
    fs::remove(out);
    return n;
}

// What this process (the server runs in it) holds: resident pages, and of
// the heap what is in use and what malloc keeps (in use and free, all arenas).
struct MemoryFigures {
    double rss_mb = 0, heap_used_mb = 0, heap_held_mb = 0;
};

MemoryFigures Memory()
{
    MemoryFigures m;
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    m.rss_mb = double(resident) * double(sysconf(_SC_PAGESIZE)) / 1048576.0;
    const struct mallinfo2 mi = mallinfo2();
    m.heap_used_mb = double(mi.uordblks + mi.hblkhd) / 1048576.0;
    m.heap_held_mb = double(mi.arena + mi.hblkhd) / 1048576.0;
    return m;
}

struct Measured {
    bool ran = false;
    uint64_t frames_in = 0, frames_written = 0;
    double cpu = 0, wall = 0;
    uint64_t bytes = 0;
    bool lossy = false;
};

// One recording run of `seconds` into a fresh folder; the simulator runs.
// every_minute, when given, is called each minute after the channels were
// added; volume_free is the config's VolumeFree in GiB. A run with
// every_minute recycles, so its files are not counted against the frames.
Measured Record(bool durable, int seconds, uint16_t port, cantorel::IDeviceAccess& devices,
                cantorel::IMediaConverter& converter, const std::string& home, uint16_t web_port,
                const std::function<void(int minute)>& every_minute = {}, uint64_t volume_free = 1)
{
    Measured m;
    const char* mode = durable ? "durable" : "plain";
    fs::create_directories(home + "/rec");
    std::ofstream(home + "/config.ini") << "[Cantorel]\nVolumeFree=" << volume_free
                                        << "\nRecycleSpace=1\n[Storage]\nA=" << home << "/rec\n";
    cantorel::ServerOptions options;
    options.program_dir = home;
    options.port = std::to_string(web_port);
    options.device_access = &devices;
    options.converter = &converter;
    options.recorder.durable = durable;
    cantorel::CCantorelServer server(options);
    if (!server.Start())
        return m;
    m.ran = true;
    cantorel::StrategyRow strategy;
    strategy.StrategyMode = 1;
    strategy.StrategyName = "bench";
    server.Strategies().AddStrategy(strategy);
    server.Flush();
    cantorel::DiskMapRow map;
    map.DiskMap = 1;
    map.StrategyId = 1;
    map.StorageStrategy = 2;
    server.Disks().AddDiskMap(map);
    cantorel::ServerDeviceRow device;
    device.DeviceId = 1;
    device.StrategyId = 1;
    device.CmdPort = device.MediaPort = port;
    device.HttpPort = 80;
    device.UserName = "admin";
    device.Password = "secret";
    device.Address = "127.0.0.1";
    device.SerialNum = "BENCH";
    server.Devices().AddDevice(device);
    const double cpu_start = CpuSeconds(RUSAGE_SELF);
    const auto wall_start = std::chrono::steady_clock::now();
    for (int ch = 0; ch < kChannels; ++ch) {
        cantorel::RecordChannelRow c;
        c.Enable = 1;
        c.Channel = ch;
        c.Duration = kDuration;
        c.RecordFormat = 1;
        c.DeviceId = 1;
        c.StrategyId = 1;
        c.TimeSegment.fill(std::string(24, 'A'));
        server.Channels().AddChannel(c);
    }
    std::printf("recording_bench: %s: %d channels of 1080p25 4 Mbit/s for %d s...\n", mode, kChannels, seconds);
    std::fflush(stdout);
    // Beside the whole run, the recording alone: from once every stream is
    // connected and its first file open (and the buffers of its path have
    // been touched once) to the stop.
    const int warm_up = std::min(10, seconds / 4);
    std::this_thread::sleep_for(std::chrono::seconds(warm_up));
    const double cpu_warm = CpuSeconds(RUSAGE_SELF);
    const auto wall_warm = std::chrono::steady_clock::now();
    const auto wall_end = wall_warm + std::chrono::seconds(seconds - warm_up);
    for (int minute = 1; every_minute && wall_start + std::chrono::minutes(minute) <= wall_end; ++minute) {
        std::this_thread::sleep_until(wall_start + std::chrono::minutes(minute));
        every_minute(minute);
    }
    std::this_thread::sleep_until(wall_end);
    const double cpu_steady = CpuSeconds(RUSAGE_SELF) - cpu_warm;
    const double wall_steady = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_warm).count();

    // The recorders stop (their files close) before their counts are read.
    std::vector<std::shared_ptr<cantorel::CChannelRecorder>> recorders;
    for (int ch = 0; ch < kChannels; ++ch)
        recorders.push_back(server.Channels().FindRecorder(0, 1, ch, 1));
    server.Channels().Stop();
    std::map<int, cantorel::CChannelRecorder::Stats> stats;
    for (int ch = 0; ch < kChannels; ++ch) {
        if (!recorders[size_t(ch)])
            continue;
        recorders[size_t(ch)]->Join();
        stats[ch] = recorders[size_t(ch)]->GetStats();
    }
    recorders.clear();
    server.Close();
    const double cpu = CpuSeconds(RUSAGE_SELF) - cpu_start;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

    uint64_t bytes = 0, frames_in = 0, written = 0, video_written = 0, video_samples = 0, audio_samples = 0;
    int lossy = 0;
    std::map<int, std::vector<std::string>> files;
    for (const auto& e : fs::recursive_directory_iterator(home + "/rec"))
        if (e.is_regular_file() && e.path().extension() == ".mp4") {
            bytes += e.file_size();
            files[std::atoi(e.path().parent_path().filename().c_str())].push_back(e.path().string());
        }
    const bool count_samples = !every_minute;
    for (int ch = 0; ch < kChannels; ++ch) {
        uint64_t video = 0, audio = 0;
        for (const std::string& f : count_samples ? files[ch] : std::vector<std::string>()) {
            video += Samples(f, "v");
            audio += Samples(f, "a");
        }
        const cantorel::CChannelRecorder::Stats& s = stats[ch];
        frames_in += s.frames_in;
        written += s.frames_written;
        video_written += s.video_frames_written;
        video_samples += video;
        audio_samples += audio;
        // Every video frame is a sample; audio may be padded with silence
        // up to the video's length, never shorter.
        if (count_samples &&
            (video != s.video_frames_written || audio < s.frames_written - s.video_frames_written)) {
            ++lossy;
            std::printf("  channel %d: %llu video and %llu audio frames written; %llu and %llu samples in %zu files\n",
                        ch, (unsigned long long)s.video_frames_written,
                        (unsigned long long)(s.frames_written - s.video_frames_written), (unsigned long long)video,
                        (unsigned long long)audio, files[ch].size());
        }
    }
    std::printf("recording_bench: %s: frames in %llu, written %llu (video %llu, audio %llu); samples in the files: "
                "video %llu, audio %llu: %s\n",
                mode, (unsigned long long)frames_in, (unsigned long long)written, (unsigned long long)video_written,
                (unsigned long long)(written - video_written), (unsigned long long)video_samples,
                (unsigned long long)audio_samples,
                frames_in == 0 ? "NOTHING RECORDED"
                : !count_samples ? "not counted (recycled)"
                : lossy          ? "FRAMES LOST"
                                 : "none lost");
    std::printf("recording_bench: %s: server CPU %.2f s over %.1f s: %.2f%% of a core per channel; write rate "
                "%.2f MB/s\n",
                mode, cpu, wall, 100.0 * cpu / wall / kChannels, double(bytes) / wall / 1e6);
    std::printf("recording_bench: %s: steady recording (%d s after the start to the stop): CPU %.2f s over %.1f s: "
                "%.2f%% of a core per channel\n",
                mode, warm_up, cpu_steady, wall_steady, 100.0 * cpu_steady / wall_steady / kChannels);
    m.cpu = cpu;
    m.wall = wall;
    m.frames_in = frames_in;
    m.frames_written = written;
    m.bytes = bytes;
    // A run that recorded nothing measured nothing: a failure, not a figure.
    m.lossy = lossy != 0 || frames_in == 0;
    return m;
}

// The streams of n ffmpeg receivers, paced: listens on 2n ports (video on
// the even links, A-law on the odd ones) and queues for
// every connection, from when it comes, one access unit or one 320-byte
// block every 40 ms, the clip looped, `frames` of them; then closes it.
// Sends never block: each link keeps its own queue and takes what its
// socket takes, so a receiver that reads late (an ffmpeg still probing
// its other input) holds up its own stream only, never the others'.
class Sender {
public:
    Sender(std::vector<framebuilder::AccessUnit> video, std::vector<std::vector<uint8_t>> audio)
        : video_(std::move(video)), audio_(std::move(audio))
    {
    }
    ~Sender()
    {
        if (thread_.joinable())
            thread_.join();
        for (const Link& l : links_) {
            if (l.listener >= 0)
                close(l.listener);
            if (l.fd >= 0)
                close(l.fd);
        }
    }
    // Each link listens on the next port from `from` up to kPortLast that
    // it can bind (with SO_REUSEADDR, so a port whose last connection
    // lingers in TIME_WAIT serves too); the ports need not be in a row.
    bool Listen(uint16_t from, int n)
    {
        unsigned port = from;
        for (int i = 0; i < 2 * n; ++i) {
            Link l;
            l.video = i % 2 == 0;
            l.listener = socket(AF_INET, SOCK_STREAM, 0);
            links_.push_back(l);
            if (l.listener < 0)
                return false;
            const int one = 1;
            setsockopt(l.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            for (;; ++port) {
                if (port > bench::kPortLast)
                    return false;
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(uint16_t(port));
                if (bind(l.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                    break;
            }
            if (listen(l.listener, 1) != 0)
                return false;
            links_.back().port = uint16_t(port++);
        }
        return true;
    }
    uint16_t Port(int link) const { return links_[size_t(link)].port; }
    void Start(uint64_t frames)
    {
        thread_ = std::thread([this, frames] { Run(frames); });
    }
    // The most bytes any one link had queued and not yet taken by its socket.
    size_t MaxQueued() const { return max_queued_; }

private:
    struct Link {
        bool video = true;
        int listener = -1, fd = -1;
        uint16_t port = 0;
        uint64_t queued = 0;  // units queued so far
        std::vector<uint8_t> pending;
        size_t sent_from = 0;  // pending's bytes before this are sent
        bool done = false;
    };
    // Sends what the socket takes now; false when the link broke.
    static bool Flush(Link& l)
    {
        while (l.sent_from < l.pending.size()) {
            const ssize_t n =
                send(l.fd, l.pending.data() + l.sent_from, l.pending.size() - l.sent_from, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                l.sent_from += size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        l.pending.clear();
        l.sent_from = 0;
        return true;
    }
    void Finish(Link& l)
    {
        close(l.fd);
        l.fd = -1;
        l.done = true;
    }
    void Run(uint64_t frames)
    {
        const auto start = std::chrono::steady_clock::now();
        // Ends once every link has had all its frames, or 60 s after the
        // last could have connected.
        const auto give_up = start + std::chrono::seconds(frames / 25 + 60);
        for (uint64_t tick = 0;; ++tick) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * tick));
            bool all_done = true;
            for (Link& l : links_) {
                if (l.done)
                    continue;
                all_done = false;
                if (l.fd < 0) {
                    pollfd p{l.listener, POLLIN, 0};
                    if (poll(&p, 1, 0) == 1)
                        l.fd = accept(l.listener, nullptr, nullptr);
                    if (l.fd < 0)
                        continue;
                }
                if (l.queued < frames) {
                    const std::vector<uint8_t>& unit =
                        l.video ? video_[l.queued % video_.size()].data : audio_[l.queued % audio_.size()];
                    l.pending.insert(l.pending.end(), unit.begin(), unit.end());
                    ++l.queued;
                    max_queued_ = std::max(max_queued_, l.pending.size() - l.sent_from);
                }
                if (!Flush(l) || (l.queued == frames && l.pending.empty()))
                    Finish(l);
            }
            if (all_done || std::chrono::steady_clock::now() > give_up)
                return;
        }
    }
    std::vector<framebuilder::AccessUnit> video_;
    std::vector<std::vector<uint8_t>> audio_;
    std::vector<Link> links_;
    size_t max_queued_ = 0;
    std::thread thread_;
};

struct Receivers {
    bool ran = false;
    double loop_cpu = 0;       // the sum of their -benchmark utime + stime
    double loop_rate = 0;      // the sum of loop CPU / loop clock: cores busy
    double process_cpu = 0;    // their whole processes, start-up included
    double rss_mb = 0;         // the sum of their peak resident sizes
    double max_queued_kb = 0;  // the sender's longest queue for one link
};

// n ffmpeg -c copy receivers of the clip's streams for `seconds`.
Receivers FfmpegReceivers(int n, int seconds, const std::string& clips, const bench::TempDir& dir)
{
    Receivers r;
    std::vector<framebuilder::AccessUnit> video;
    std::string err;
    if (!framebuilder::ReadAnnexB(clips + "/bench.h264", "h264", video, &err)) {
        std::printf("recording_bench: %s\n", err.c_str());
        return r;
    }
    Sender sender(std::move(video), framebuilder::ReadG711Blocks(clips + "/tone.alaw"));
    if (!sender.Listen(bench::kPortFirst, n)) {
        std::printf("recording_bench: no %d free ports from %u to %u for the ffmpeg receivers\n", 2 * n,
                    bench::kPortFirst, bench::kPortLast);
        return r;
    }
    std::printf("recording_bench: ffmpeg -c copy: %d receivers of the same streams for %d s (ports %u-%u)...\n", n,
                seconds, sender.Port(0), sender.Port(2 * n - 1));
    std::fflush(stdout);
    sender.Start(uint64_t(seconds) * 25);
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        const std::string v = "tcp://127.0.0.1:" + std::to_string(sender.Port(2 * i));
        const std::string a = "tcp://127.0.0.1:" + std::to_string(sender.Port(2 * i + 1));
        pids.push_back(bench::Start({"ffmpeg", "-hide_banner", "-nostats", "-nostdin", "-loglevel", "info",
                                     "-benchmark", "-y", "-f", "h264", "-r", "25", "-raw_packet_size", "65536",
                                     "-i", v, "-f", "alaw", "-ar", "8000", "-ac", "1", "-i", a, "-map", "0:v",
                                     "-map", "1:a", "-c", "copy", "-f", "mov",
                                     dir.file("ffmpeg" + std::to_string(i) + ".mov")},
                                    dir.file("ffmpeg" + std::to_string(i) + ".log")));
    }
    int failed = 0;
    for (int i = 0; i < n; ++i) {
        int status = 0;
        rusage u{};
        if (pids[size_t(i)] < 0 || wait4(pids[size_t(i)], &status, 0, &u) != pids[size_t(i)] || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            ++failed;
            continue;
        }
        const bench::FfmpegLoop l =
            bench::ParseFfmpegBench(bench::ReadAll(dir.file("ffmpeg" + std::to_string(i) + ".log")));
        if (!l.found || l.rtime <= 0) {
            ++failed;
            continue;
        }
        r.loop_cpu += l.cpu();
        r.loop_rate += l.cpu() / l.rtime;
        r.process_cpu += bench::RusageSeconds(u);
        r.rss_mb += double(u.ru_maxrss) / 1024.0;
    }
    r.max_queued_kb = double(sender.MaxQueued()) / 1024.0;
    if (failed) {
        std::printf("recording_bench: %d of the %d ffmpeg receivers failed; the first one's log:\n%s\n", failed, n,
                    bench::ReadAll(dir.file("ffmpeg0.log")).c_str());
        return r;
    }
    r.ran = true;
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    bench::TakeFixtureArg(argc, argv);
    int seconds = 180;
    if (const char* env = std::getenv("RECORDING_BENCH_SECONDS"))
        seconds = std::atoi(env);
    std::string modes = "both";
    bool with_ffmpeg = true;
    bool memory = false;
    std::string bin_arg;
    std::vector<std::string> plain;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-ffmpeg") == 0)
            with_ffmpeg = false;
        else if (std::strcmp(argv[i], "--memory") == 0)
            memory = true;
        else if (std::strncmp(argv[i], "--bin=", 6) == 0)
            bin_arg = argv[i] + 6;
        else
            plain.push_back(argv[i]);
    }
    if (plain.size() > 0)
        seconds = std::atoi(plain[0].c_str());
    if (plain.size() > 1)
        modes = plain[1];
    if (memory) {
        seconds = plain.empty() ? 1800 : seconds;
        modes = "durable";
        with_ffmpeg = false;
    }
    if (seconds < 10)
        seconds = 10;

    // --bin=DIR or RECORDING_BENCH_BIN: the libraries and the simulator
    // from a copy of another build, so that two builds can be run in turn.
    const char* bin_env = std::getenv("RECORDING_BENCH_BIN");
    std::string bin = bench::ExeDir().string();
    if (!bin_arg.empty())
        bin = bin_arg;
    else if (bin_env && *bin_env)
        bin = bin_env;
    std::string why;
    auto devices = cantorel::LoadDeviceLibrary(bin, &why);
    if (!devices || !why.empty()) {
        std::printf("recording_bench: cannot run: %s\n", why.c_str());
        return 1;
    }
    auto converter = cantorel::LoadConverterLibrary(bin, &why);
    if (!converter) {
        std::printf("recording_bench: cannot run: %s\n", why.c_str());
        return 1;
    }
    const fs::path fixtures = bench::FixtureDir();
    if (fixtures.empty()) {
        std::printf("recording_bench: cannot run: no tests/fixtures found from %s (give --fixtures=DIR)\n",
                    bench::ExeDir().c_str());
        return 1;
    }

    bench::TempDir dir("recording_bench");
    const std::string clips = dir.file("clips");
    fs::create_directories(clips);
    // 10 s of 1080p25, 4 Mbit/s, a key frame each second, no B-frames (as
    // cameras send), and A-law audio, looped by the simulator.
    if (!bench::Run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-t",
                     "10", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "2M",
                     "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "h264", clips + "/bench.h264"},
                    dir.file("make_clip.log"))) {
        std::printf("recording_bench: cannot run: the 1080p clip cannot be made: %s\n",
                    bench::ReadAll(dir.file("make_clip.log")).c_str());
        return 1;
    }
    // As much A-law as video: one 320-byte block (40 ms) per video frame.
    if (!bench::Run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000",
                     "-t", "10", "-ar", "8000", "-ac", "1", "-f", "alaw", clips + "/tone.alaw"},
                    dir.file("make_tone.log"))) {
        std::printf("recording_bench: cannot run: the A-law tone cannot be made: %s\n",
                    bench::ReadAll(dir.file("make_tone.log")).c_str());
        return 1;
    }
    fs::copy_file(fixtures / "clips" / "h264_352x288_baseline.h264", clips + "/sub.h264");

    const uint16_t port = bench::FreePortInRange();
    const uint16_t http_port = bench::FreePortInRange(uint16_t(port + 1));
    const uint16_t web_port = bench::FreePortInRange(uint16_t(http_port + 1));
    if (!port || !http_port || !web_port) {
        std::printf("recording_bench: no free ports from %u to %u\n", bench::kPortFirst, bench::kPortLast);
        return 1;
    }
    std::vector<std::string> sim = {bin + "/devsim", "--port",   std::to_string(port),
                                    "--no-probe",    "--http-port", std::to_string(http_port),
                                    "--user",        "admin",    "--password",
                                    "secret",        "--clips",  clips};
    for (int ch = 0; ch < kChannels; ++ch) {
        sim.push_back("--channel");
        sim.push_back("bench.h264+tone.alaw,sub.h264");
    }
    const pid_t sim_pid = bench::Start(sim, dir.file("devsim.log"));
    if (sim_pid < 0) {
        std::printf("recording_bench: the simulator cannot be started\n");
        return 1;
    }
    std::printf("recording_bench: simulator on 127.0.0.1:%u (web %u), server's web port %u\n", port, http_port,
                web_port);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the simulator loads its clips

    Measured durable, plain_run;
    if (memory) {
        // 36 channels write about 18 MB/s: the root keeps some 3 GiB of
        // them and recycles the rest, as a server that runs for long does
        // (recycling leaves each channel its newest file, 1 GiB in all).
        struct statvfs v {};
        const uint64_t free_gib =
            statvfs(dir.file("").c_str(), &v) == 0 ? uint64_t(v.f_bavail) * v.f_frsize >> 30 : 0;
        const uint64_t volume_free = free_gib > 4 ? free_gib - 3 : 1;
        std::vector<MemoryFigures> at;  // at[m]: after m minutes
        at.push_back(Memory());
        std::printf("recording_bench: memory: before the channels: RSS %.1f MB, heap in use %.1f MB, held %.1f MB; "
                    "VolumeFree %llu GiB\n",
                    at[0].rss_mb, at[0].heap_used_mb, at[0].heap_held_mb, (unsigned long long)volume_free);
        durable = Record(
            true, seconds, port, *devices, *converter, dir.file("durable"), web_port,
            [&](int minute) {
                at.resize(size_t(minute) + 1);
                at[size_t(minute)] = Memory();
                std::printf("recording_bench: memory: minute %d: RSS %.1f MB, heap in use %.1f MB, held %.1f MB\n",
                            minute, at[size_t(minute)].rss_mb, at[size_t(minute)].heap_used_mb,
                            at[size_t(minute)].heap_held_mb);
                std::fflush(stdout);
            },
            volume_free);
        if (!durable.ran)
            return 1;
        std::string figures;
        for (size_t minute : {size_t(1), size_t(10), size_t(30)}) {
            if (minute >= at.size())
                continue;
            char part[160];
            std::snprintf(part, sizeof part, "%s%zu min %.1f MB (heap in use %.1f MB)", figures.empty() ? "" : ", ",
                          minute, at[minute].rss_mb, at[minute].heap_used_mb);
            figures += part;
        }
        const size_t last = at.size() - 1;
        const size_t from = last > 10 ? last - 10 : std::min<size_t>(1, last);
        const double slope = last > from ? (at[last].rss_mb - at[from].rss_mb) / double(last - from) : 0;
        // Frames not written are frames recording waited for room.
        std::printf("recording memory 36 x 1080p25 (%d min, crash-safe): RSS after %s; last %zu min %+.2f MB/min; "
                    "frames written %.1f%% of those taken in; the process's resident size (the server runs in it) "
                    "and malloc's heap in use, read each minute from when the channels were added; recycling "
                    "keeps the root at VolumeFree\n",
                    seconds / 60, figures.c_str(), last - from, slope,
                    durable.frames_in ? 100.0 * double(durable.frames_written) / double(durable.frames_in) : 0.0);
        kill(sim_pid, SIGTERM);
        waitpid(sim_pid, nullptr, 0);
        return durable.lossy ? 1 : 0;
    }
    if (modes != "plain")
        durable = Record(true, seconds, port, *devices, *converter, dir.file("durable"), web_port);
    if (modes != "durable")
        plain_run = Record(false, seconds, port, *devices, *converter, dir.file("plain"), web_port);
    kill(sim_pid, SIGTERM);
    waitpid(sim_pid, nullptr, 0);
    if ((modes != "plain" && !durable.ran) || (modes != "durable" && !plain_run.ran))
        return 1;
    if (durable.ran && plain_run.ran)
        std::printf("recording_bench: durable / plain: server CPU %.3f, write rate %.3f\n",
                    (durable.cpu / durable.wall) / (plain_run.cpu / plain_run.wall),
                    (double(durable.bytes) / durable.wall) / (double(plain_run.bytes) / plain_run.wall));
    const Measured& ours = durable.ran ? durable : plain_run;
    rusage self{};
    getrusage(RUSAGE_SELF, &self);

    if (with_ffmpeg) {
        const Receivers r = FfmpegReceivers(kChannels, seconds, clips, dir);
        if (!r.ran)
            return 1;
        const double ours_rate = ours.cpu / ours.wall;
        std::printf("recording_bench: ffmpeg -c copy: %d receivers: loop CPU %.2f s, %.3f%% of a core per channel "
                    "(whole processes %.2f s CPU); peak RSS %.0f MB in all; the sender's longest queue on one "
                    "link %.0f KB\n",
                    kChannels, r.loop_cpu, 100.0 * r.loop_rate / kChannels, r.process_cpu, r.rss_mb,
                    r.max_queued_kb);
        std::printf("recording %d x 1080p25 (%d s, %s): ours %.3f%% of a core a channel vs %d ffmpeg -c copy "
                    "receivers %.3f%% = %.2fx; nothing lost: %s; ours: the server's CPU per second of the run, "
                    "start-up of the streams included; ffmpeg: the sum of their -benchmark loop CPU per second of "
                    "their loop, start-up and probing left out; RSS ours %.0f MB, theirs %.0f MB\n",
                    kChannels, seconds, durable.ran ? "crash-safe" : "plain", 100.0 * ours_rate / kChannels, kChannels,
                    100.0 * r.loop_rate / kChannels, ours_rate / r.loop_rate,
                    durable.lossy || plain_run.lossy ? "NO" : "yes", double(self.ru_maxrss) / 1024.0, r.rss_mb);
    }
    return durable.lossy || plain_run.lossy ? 1 : 0;
}
