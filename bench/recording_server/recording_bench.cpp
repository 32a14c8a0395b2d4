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
// The simulator runs for each recording run and hangs (sends nothing
// more) a second before the recorders stop, so that every frame it sent
// has arrived; it prints what each main stream sent, and "nothing lost" is
// those frames against the samples in the files (ffprobe).
//
// Then the same streams received and written by 36 `ffmpeg -c copy`
// processes, in two forms, each for the same seconds: the frames delimited
// (NUT, muxed here from the same access units and A-law blocks, one
// connection a receiver: as our recording takes them, framed, over one
// connection) and, beside it, the elementary streams (H.264 Annex B and
// A-law over two connections, its raw H.264 reader finding the frames'
// boundaries, 64 KB a read with -raw_packet_size). A sender thread here
// paces them at 25 frames a second, as the simulator paces ours
// (non-blocking sends, a queue per link, so no slow receiver holds up the
// others' streams); each writes mov (its mp4 muxer takes no G.711). Their
// CPU is the sum of their own -benchmark figures (utime + stime of their
// main loop, so start-up and probing are left out), per second of their
// loop; ours is the server's CPU per second of the streams, connecting
// them, opening and closing the files included (files of the server's
// default 30 minutes: a channel writes one file in a run, as a receiver
// does). Memory is the proportional set size (and private pages) near the
// end: ours of the process the server runs in, theirs summed over the 36
// processes.
//
//   recording_bench [seconds] [durable|plain|both] [--no-ffmpeg]
//                   [--rounds=N] [--bin=DIR] [--fixtures=DIR]
//                   (default 180 each, both, 1 round; RECORDING_BENCH_SECONDS
//                   too); --rounds=N runs ours and the two references in
//                   turn N times and gives the medians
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cantorel_server.h"
#include "frame_builder.h"
#include "library_bindings.h"

#include <bench_env.h>
#include <poll.h>

#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

namespace fs = std::filesystem;

namespace {

constexpr int kChannels = 36;
// Seconds a file: the server's default on the CPU lines, so that each
// channel writes one file in the run, as each ffmpeg receiver does; a
// minute on the long line, so that recycling finds old files to take.
constexpr int kFileSeconds = 1800;
constexpr int kMemoryFileSeconds = 60;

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

// A process's share of memory: its proportional set size (each shared
// page divided among the processes that map it) and its private pages, from
// /proc/PID/smaps_rollup; zero when it cannot be read.
struct Footprint {
    double pss_mb = 0, private_mb = 0;
    Footprint& operator+=(const Footprint& o)
    {
        pss_mb += o.pss_mb;
        private_mb += o.private_mb;
        return *this;
    }
};

Footprint FootprintOf(const std::string& pid)
{
    Footprint f;
    std::ifstream in("/proc/" + pid + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        char name[64];
        double kb = 0;
        if (std::sscanf(line.c_str(), "%63s %lf kB", name, &kb) != 2)
            continue;
        if (std::strcmp(name, "Pss:") == 0)
            f.pss_mb += kb / 1024.0;
        else if (std::strcmp(name, "Private_Clean:") == 0 || std::strcmp(name, "Private_Dirty:") == 0)
            f.private_mb += kb / 1024.0;
    }
    return f;
}

// What the simulator's main streams sent, per channel (its last lines,
// written once it has stopped).
struct Sent {
    std::map<int, uint64_t> video, audio;
};

Sent SentBy(const std::string& simulator_log)
{
    Sent s;
    std::istringstream in(bench::ReadAll(simulator_log));
    std::string line;
    while (std::getline(in, line)) {
        int ch = 0;
        unsigned long long v = 0, a = 0;
        if (std::sscanf(line.c_str(), "devsim: channel %d main stream sent %llu video and %llu audio frames", &ch, &v,
                        &a) == 3) {
            s.video[ch] = v;
            s.audio[ch] = a;
        }
    }
    return s;
}

struct Measured {
    bool ran = false;
    Footprint memory;
    uint64_t frames_in = 0, frames_written = 0;
    double cpu = 0, wall = 0;
    uint64_t bytes = 0;
    bool lossy = false;
};

// The device simulator of one run: started before the server, made to
// hang before the recorders stop, so that every frame it sent has arrived
// when they close their files; stopped after them, its counts then final.
class Simulator {
public:
    Simulator(const std::vector<std::string>& args, const std::string& log) : log_(log)
    {
        pid_ = bench::Start(args, log);
        if (pid_ > 0)
            std::this_thread::sleep_for(std::chrono::seconds(1));  // it loads its clips
    }
    ~Simulator() { Stop(); }
    bool running() const { return pid_ > 0; }
    // It hangs: nothing more is sent; its logins and streams stay open.
    void Hang()
    {
        if (pid_ > 0)
            kill(pid_, SIGUSR1);
    }
    void Stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    Sent sent() const { return SentBy(log_); }

private:
    std::string log_;
    pid_t pid_ = -1;
};

// One recording run of `seconds` into a fresh folder, from a simulator
// started for it (sim: its command line). every_minute, when given, is
// called each minute after the channels were added; volume_free is the
// config's VolumeFree in GiB. A run with every_minute recycles, so its
// files are not counted against the frames.
Measured Record(bool durable, int seconds, const std::vector<std::string>& sim, uint16_t port,
                cantorel::IDeviceAccess& devices, cantorel::IMediaConverter& converter, const std::string& home,
                uint16_t web_port, int file_seconds, const std::function<void(int minute)>& every_minute = {},
                uint64_t volume_free = 1)
{
    Measured m;
    const char* mode = durable ? "durable" : "plain";
    fs::create_directories(home);
    Simulator simulator(sim, home + "/devsim.log");
    if (!simulator.running()) {
        std::printf("recording_bench: the simulator cannot be started\n");
        return m;
    }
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
        c.Duration = file_seconds;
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
    m.memory = FootprintOf("self");
    const double streamed = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    // The device hangs first (its streams and logins stay, nothing more
    // comes): what it sent arrives (gathers of up to 500 ms) before the
    // recorders close their files.
    simulator.Hang();
    std::this_thread::sleep_for(std::chrono::seconds(1));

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
    simulator.Stop();
    // Closing the files is charged to the run; the second after the
    // streams ended, when nothing came, is not.
    const double cpu = CpuSeconds(RUSAGE_SELF) - cpu_start;
    const double wall = streamed;
    const Sent sent = simulator.sent();

    uint64_t bytes = 0, frames_in = 0, written = 0, video_written = 0, video_samples = 0, audio_samples = 0,
             video_sent = 0, audio_sent = 0;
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
        const auto v_sent = sent.video.find(ch), a_sent = sent.audio.find(ch);
        const uint64_t vs = v_sent == sent.video.end() ? 0 : v_sent->second;
        const uint64_t as = a_sent == sent.audio.end() ? 0 : a_sent->second;
        frames_in += s.frames_in;
        written += s.frames_written;
        video_written += s.video_frames_written;
        video_samples += video;
        audio_samples += audio;
        video_sent += vs;
        audio_sent += as;
        // Every video frame the simulator sent is a sample; audio may be
        // padded with silence up to the video's length, never shorter.
        if (count_samples && (vs == 0 || video != vs || audio < as)) {
            ++lossy;
            std::printf("  channel %d: %llu video and %llu audio frames sent; %llu and %llu samples in %zu files "
                        "(the server took in %llu frames, wrote %llu)\n",
                        ch, (unsigned long long)vs, (unsigned long long)as, (unsigned long long)video,
                        (unsigned long long)audio, files[ch].size(), (unsigned long long)s.frames_in,
                        (unsigned long long)s.frames_written);
        }
    }
    std::printf("recording_bench: %s: the simulator sent video %llu, audio %llu; samples in the files: video %llu, "
                "audio %llu: %s (the server took in %llu frames, wrote %llu: video %llu, audio %llu)\n",
                mode, (unsigned long long)video_sent, (unsigned long long)audio_sent,
                (unsigned long long)video_samples, (unsigned long long)audio_samples,
                frames_in == 0 ? "NOTHING RECORDED"
                : !count_samples ? "not counted (recycled)"
                : lossy          ? "FRAMES LOST"
                                 : "none lost",
                (unsigned long long)frames_in, (unsigned long long)written, (unsigned long long)video_written,
                (unsigned long long)(written - video_written));
    std::printf("recording_bench: %s: server CPU %.2f s over %.1f s of streams (closing the files included): "
                "%.3f%% of a core per channel; write rate %.2f MB/s; the process (the server runs in it) at the end: "
                "PSS %.1f MB, private %.1f MB\n",
                mode, cpu, wall, 100.0 * cpu / wall / kChannels, double(bytes) / wall / 1e6, m.memory.pss_mb,
                m.memory.private_mb);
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

// What a sender's link carries: a head sent once, then one unit every
// 40 ms (looped when there are fewer units than frames).
struct LinkStream {
    std::vector<uint8_t> head;
    std::vector<std::vector<uint8_t>> units;
};

// The streams of n ffmpeg receivers, paced: listens on n ports per stream
// kind (link i carries kinds[i % kinds.size()]: the raw form's video on the
// even links and its A-law on the odd ones, or one NUT stream a link) and
// queues for every connection, from when it comes, its head and then one
// unit every 40 ms, `frames` of them; then closes it. Sends never block:
// each link keeps its own queue and takes what its socket takes, so a
// receiver that reads late (an ffmpeg still probing) holds up its own
// stream only, never the others'.
class Sender {
public:
    explicit Sender(std::vector<LinkStream> kinds) : kinds_(std::move(kinds)) {}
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
        for (int i = 0; i < int(kinds_.size()) * n; ++i) {
            Link l;
            l.stream = &kinds_[size_t(i) % kinds_.size()];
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
    int Links() const { return int(links_.size()); }
    void Start(uint64_t frames)
    {
        start_ = std::chrono::steady_clock::now();
        thread_ = std::thread([this, frames] { Run(frames); });
    }
    std::chrono::steady_clock::time_point Started() const { return start_; }
    // The most bytes any one link had queued and not yet taken by its socket.
    size_t MaxQueued() const { return max_queued_; }

private:
    struct Link {
        const LinkStream* stream = nullptr;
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
        // Ends once every link has had all its frames, or 60 s after the
        // last could have connected.
        const auto give_up = start_ + std::chrono::seconds(frames / 25 + 60);
        for (uint64_t tick = 0;; ++tick) {
            std::this_thread::sleep_until(start_ + std::chrono::milliseconds(40 * tick));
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
                    l.pending = l.stream->head;
                }
                if (l.queued < frames) {
                    const std::vector<uint8_t>& unit = l.stream->units[l.queued % l.stream->units.size()];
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
    std::vector<LinkStream> kinds_;
    std::vector<Link> links_;
    size_t max_queued_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::thread thread_;
};

// The clip's access units and A-law blocks, frame i of each at 40 ms * i,
// muxed into one NUT stream of `frames` video frames (the clip looped, its
// stamps running on): the head, then the bytes of each frame's video and
// audio packets, as a camera's frames come delimited over one connection.
// The video's parameters (its SPS and PPS as extradata) are those ffmpeg
// finds in the clip.
bool MakeNutStream(const std::string& clip, const std::vector<std::vector<uint8_t>>& audio, uint64_t frames,
                   LinkStream& out, std::string* err)
{
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, clip.c_str(), av_find_input_format("h264"), nullptr) < 0 ||
        avformat_find_stream_info(in, nullptr) < 0 || in->nb_streams != 1) {
        *err = "cannot read " + clip;
        avformat_close_input(&in);
        return false;
    }
    std::vector<std::vector<uint8_t>> video;
    std::vector<bool> key;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(in, pkt) >= 0) {
        video.emplace_back(pkt->data, pkt->data + pkt->size);
        key.push_back((pkt->flags & AV_PKT_FLAG_KEY) != 0);
        av_packet_unref(pkt);
    }
    AVFormatContext* mux = nullptr;
    avformat_alloc_output_context2(&mux, nullptr, "nut", nullptr);
    AVStream* v = mux ? avformat_new_stream(mux, nullptr) : nullptr;
    AVStream* a = mux ? avformat_new_stream(mux, nullptr) : nullptr;
    std::vector<uint8_t> bytes;
    bool ok = v && a && !video.empty() && !audio.empty() &&
              avcodec_parameters_copy(v->codecpar, in->streams[0]->codecpar) >= 0;
    avformat_close_input(&in);
    const AVRational frame_base{1, 25}, sample_base{1, 8000};
    if (ok) {
        v->time_base = frame_base;
        v->avg_frame_rate = v->r_frame_rate = AVRational{25, 1};
        a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        a->codecpar->codec_id = AV_CODEC_ID_PCM_ALAW;
        a->codecpar->sample_rate = 8000;
        av_channel_layout_default(&a->codecpar->ch_layout, 1);
        a->codecpar->bits_per_coded_sample = 8;
        a->codecpar->block_align = 1;
        a->time_base = sample_base;
        const int size = 65536;
        auto* buffer = static_cast<uint8_t*>(av_malloc(size));
        mux->pb = avio_alloc_context(
            buffer, size, 1, &bytes, nullptr,
            [](void* opaque, uint8_t* data, int n) {
                auto* b = static_cast<std::vector<uint8_t>*>(opaque);
                b->insert(b->end(), data, data + n);
                return n;
            },
            nullptr);
        ok = mux->pb && avformat_write_header(mux, nullptr) >= 0;
    }
    if (ok) {
        avio_flush(mux->pb);
        out.head.swap(bytes);
        out.units.clear();
        out.units.reserve(frames);
        for (uint64_t i = 0; ok && i < frames; ++i) {
            const std::vector<uint8_t>& picture = video[i % video.size()];
            const std::vector<uint8_t>& block = audio[i % audio.size()];
            av_packet_unref(pkt);
            av_new_packet(pkt, int(picture.size()));
            std::memcpy(pkt->data, picture.data(), picture.size());
            pkt->stream_index = 0;
            pkt->pts = pkt->dts = av_rescale_q(int64_t(i), frame_base, v->time_base);
            pkt->duration = av_rescale_q(1, frame_base, v->time_base);
            pkt->flags = key[i % key.size()] ? AV_PKT_FLAG_KEY : 0;
            ok = av_write_frame(mux, pkt) >= 0;
            av_packet_unref(pkt);
            av_new_packet(pkt, int(block.size()));
            std::memcpy(pkt->data, block.data(), block.size());
            pkt->stream_index = 1;
            pkt->pts = pkt->dts = av_rescale_q(int64_t(i) * 320, sample_base, a->time_base);
            pkt->duration = av_rescale_q(int64_t(block.size()), sample_base, a->time_base);
            pkt->flags = AV_PKT_FLAG_KEY;
            ok = ok && av_write_frame(mux, pkt) >= 0;
            avio_flush(mux->pb);
            out.units.emplace_back(bytes.begin(), bytes.end());
            bytes.clear();
        }
    }
    av_packet_free(&pkt);
    if (mux) {
        if (mux->pb) {
            av_freep(&mux->pb->buffer);
            avio_context_free(&mux->pb);
        }
        avformat_free_context(mux);
    }
    if (!ok)
        *err = "cannot mux the clip into NUT";
    return ok;
}

struct Receivers {
    bool ran = false;
    double loop_cpu = 0;       // the sum of their -benchmark utime + stime
    double loop_rate = 0;      // the sum of loop CPU / loop clock: cores busy
    double process_cpu = 0;    // their whole processes, start-up included
    Footprint memory;          // the sum of theirs, near the end
    double max_queued_kb = 0;  // the sender's longest queue for one link
};

// n ffmpeg -c copy receivers of the clip's streams for `seconds`: each
// takes the frames delimited in NUT over one connection (nut), or the
// elementary streams over two, finding the H.264 frames' boundaries itself.
Receivers FfmpegReceivers(int n, int seconds, bool nut, const std::string& clips, const bench::TempDir& dir)
{
    Receivers r;
    const char* form = nut ? "NUT" : "raw H.264";
    const std::string tag = nut ? "nut" : "raw";
    std::vector<LinkStream> kinds;
    std::string err;
    const auto audio = framebuilder::ReadG711Blocks(clips + "/tone.alaw");
    if (nut) {
        kinds.resize(1);
        if (!MakeNutStream(clips + "/bench.h264", audio, uint64_t(seconds) * 25, kinds[0], &err)) {
            std::printf("recording_bench: %s\n", err.c_str());
            return r;
        }
    } else {
        std::vector<framebuilder::AccessUnit> video;
        if (!framebuilder::ReadAnnexB(clips + "/bench.h264", "h264", video, &err)) {
            std::printf("recording_bench: %s\n", err.c_str());
            return r;
        }
        kinds.resize(2);
        for (auto& unit : video)
            kinds[0].units.push_back(std::move(unit.data));
        kinds[1].units = audio;
    }
    Sender sender(std::move(kinds));
    if (!sender.Listen(bench::kPortFirst, n)) {
        std::printf("recording_bench: no %d free ports from %u to %u for the ffmpeg receivers\n", sender.Links(),
                    bench::kPortFirst, bench::kPortLast);
        return r;
    }
    std::printf("recording_bench: ffmpeg -c copy from %s: %d receivers of the same streams for %d s (ports %u-%u)...\n",
                form, n, seconds, sender.Port(0), sender.Port(sender.Links() - 1));
    std::fflush(stdout);
    sender.Start(uint64_t(seconds) * 25);
    std::vector<pid_t> pids;
    const auto log = [&](int i) { return dir.file("ffmpeg_" + tag + std::to_string(i) + ".log"); };
    for (int i = 0; i < n; ++i) {
        std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostats", "-nostdin", "-loglevel", "info",
                                         "-benchmark", "-y"};
        const auto link = [&](int k) { return "tcp://127.0.0.1:" + std::to_string(sender.Port(k)); };
        if (nut)
            args.insert(args.end(), {"-f", "nut", "-i", link(i), "-map", "0:v", "-map", "0:a"});
        else
            args.insert(args.end(), {"-f", "h264", "-r", "25", "-raw_packet_size", "65536", "-i", link(2 * i), "-f",
                                     "alaw", "-ar", "8000", "-ac", "1", "-i", link(2 * i + 1), "-map", "0:v", "-map",
                                     "1:a"});
        args.insert(args.end(), {"-c", "copy", "-f", "mov", dir.file("ffmpeg_" + tag + std::to_string(i) + ".mov")});
        pids.push_back(bench::Start(args, log(i)));
    }
    // Their memory near the end, every receiver still running.
    std::this_thread::sleep_until(sender.Started() + std::chrono::seconds(std::max(1, seconds - 3)));
    for (const pid_t pid : pids)
        if (pid > 0)
            r.memory += FootprintOf(std::to_string(pid));
    int failed = 0;
    for (int i = 0; i < n; ++i) {
        int status = 0;
        rusage u{};
        if (pids[size_t(i)] < 0 || wait4(pids[size_t(i)], &status, 0, &u) != pids[size_t(i)] || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            ++failed;
            continue;
        }
        const bench::FfmpegLoop l = bench::ParseFfmpegBench(bench::ReadAll(log(i)));
        if (!l.found || l.rtime <= 0) {
            ++failed;
            continue;
        }
        r.loop_cpu += l.cpu();
        r.loop_rate += l.cpu() / l.rtime;
        r.process_cpu += bench::RusageSeconds(u);
    }
    r.max_queued_kb = double(sender.MaxQueued()) / 1024.0;
    for (int i = 0; i < n; ++i)
        fs::remove(dir.file("ffmpeg_" + tag + std::to_string(i) + ".mov"));
    if (failed) {
        std::printf("recording_bench: %d of the %d ffmpeg receivers from %s failed; the first one's log:\n%s\n", failed,
                    n, form, bench::ReadAll(log(0)).c_str());
        return r;
    }
    std::printf("recording_bench: ffmpeg -c copy from %s: %d receivers: loop CPU %.2f s, %.3f%% of a core per "
                "channel (whole processes %.2f s CPU); PSS %.1f MB, private %.1f MB in all; the sender's longest "
                "queue on one link %.0f KB\n",
                form, n, r.loop_cpu, 100.0 * r.loop_rate / n, r.process_cpu, r.memory.pss_mb, r.memory.private_mb,
                r.max_queued_kb);
    std::fflush(stdout);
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
    int rounds = 1;
    std::string bin_arg;
    std::vector<std::string> plain;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-ffmpeg") == 0)
            with_ffmpeg = false;
        else if (std::strcmp(argv[i], "--memory") == 0)
            memory = true;
        else if (std::strncmp(argv[i], "--bin=", 6) == 0)
            bin_arg = argv[i] + 6;
        else if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, std::atoi(argv[i] + 9));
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
    std::printf("recording_bench: simulator on 127.0.0.1:%u (web %u), server's web port %u\n", port, http_port,
                web_port);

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
            true, seconds, sim, port, *devices, *converter, dir.file("durable"), web_port, kMemoryFileSeconds,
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
        return durable.lossy ? 1 : 0;
    }
    // Rounds of ours and the references in turn (the load of a shared
    // machine changes meanwhile); the figures are the medians of the rounds.
    std::vector<double> ours_rates, nut_rates, raw_rates;
    Footprint ours_memory, nut_memory, raw_memory;
    bool lost = false;
    for (int round = 0; round < rounds; ++round) {
        if (modes != "plain")
            durable = Record(true, seconds, sim, port, *devices, *converter,
                             dir.file("durable" + std::to_string(round)), web_port, kFileSeconds);
        if (modes != "durable")
            plain_run = Record(false, seconds, sim, port, *devices, *converter,
                               dir.file("plain" + std::to_string(round)), web_port, kFileSeconds);
        if ((modes != "plain" && !durable.ran) || (modes != "durable" && !plain_run.ran))
            return 1;
        fs::remove_all(dir.file("durable" + std::to_string(round)));
        fs::remove_all(dir.file("plain" + std::to_string(round)));
        lost = lost || durable.lossy || plain_run.lossy;
        if (durable.ran && plain_run.ran)
            std::printf("recording_bench: durable / plain: server CPU %.3f, write rate %.3f\n",
                        (durable.cpu / durable.wall) / (plain_run.cpu / plain_run.wall),
                        (double(durable.bytes) / durable.wall) / (double(plain_run.bytes) / plain_run.wall));
        const Measured& ours = durable.ran ? durable : plain_run;
        ours_rates.push_back(ours.cpu / ours.wall);
        ours_memory = ours.memory;
        if (!with_ffmpeg)
            continue;
        const Receivers nut = FfmpegReceivers(kChannels, seconds, true, clips, dir);
        const Receivers raw = FfmpegReceivers(kChannels, seconds, false, clips, dir);
        if (!nut.ran || !raw.ran)
            return 1;
        // The streams their sender held are freed; give those pages back,
        // else the next round's memory of ours counts them.
        malloc_trim(0);
        nut_rates.push_back(nut.loop_rate);
        raw_rates.push_back(raw.loop_rate);
        nut_memory = nut.memory;
        raw_memory = raw.memory;
    }
    if (with_ffmpeg) {
        const bench::Spread o = bench::SpreadOf(ours_rates), n = bench::SpreadOf(nut_rates),
                            r = bench::SpreadOf(raw_rates);
        const double c = 100.0 / kChannels;
        double load[3] = {};
        getloadavg(load, 3);
        std::printf("recording %d x 1080p25 (%d s, %s): ours %.3f%% of a core a channel vs %d ffmpeg -c copy "
                    "receivers of the same frames delimited (NUT over TCP) %.3f%% = %.2fx; from raw H.264 %.3f%% = "
                    "%.2fx; nothing lost: %s; %s%d round%s of ours, NUT, raw in turn (ours %.3f-%.3f, NUT %.3f-%.3f); "
                    "ours: the server's CPU (every thread: receiving, converting, writing, syncing every 2 s, closing "
                    "the files) per second of streams, their connecting included, one file a channel (the server's "
                    "default of 30 minutes a file), as each receiver writes one; ffmpeg: the sum of their -benchmark "
                    "loop CPU per second of their loop, start-up and probing left out; nothing lost: each channel's "
                    "video frames the simulator sent are its video samples in the files (ffprobe), its audio no "
                    "fewer; memory near the end, ours the process the server runs in: PSS %.1f MB, private %.1f MB; "
                    "the NUT receivers' summed PSS %.1f MB, private %.1f MB (raw %.1f, %.1f); load average %.2f\n",
                    kChannels, seconds, durable.ran ? "crash-safe" : "plain", c * o.median, kChannels, c * n.median,
                    o.median / n.median, c * r.median, o.median / r.median, lost ? "NO" : "yes",
                    rounds > 1 ? "medians of " : "", rounds, rounds > 1 ? "s" : "", c * o.low, c * o.high, c * n.low,
                    c * n.high, ours_memory.pss_mb, ours_memory.private_mb, nut_memory.pss_mb, nut_memory.private_mb,
                    raw_memory.pss_mb, raw_memory.private_mb, load[0]);
    }
    return lost ? 1 : 0;
}
