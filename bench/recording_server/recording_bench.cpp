// Recording load: 36 channels of 1080p25 H.264 at 4 Mbit/s (with G.711
// A-law) from the device simulator (its own process), recorded by the
// recording server over the real device access and conversion libraries
// for a few minutes, once with crash-safe recording (journaled MP4, files
// synced every 2 s) and once without. Prints, for each, the frames taken in
// and written per channel (every frame written must be a sample in the
// files), the server's CPU per channel (over the whole run, and over the
// recording alone once its first seconds are past) and the write rate,
// then the two side by side; then writes the same streams from files with
// `ffmpeg -c copy` and prints its CPU beside ours.
//
//   recording_bench [seconds] [durable|plain|both]
//                   (default 180 each, both; RECORDING_BENCH_SECONDS too)
//   RECORDING_BENCH_BIN=dir  takes the libraries and devsim from dir (a
//                   copy of another build's bin) to compare two builds
//
// Needs ffmpeg with libx264 (the clip is made at start), libOmnivane with
// frames from the simulator, and libMuxwell; without them it says so and
// ends with 0.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cantorel_server.h"
#include "library_bindings.h"
#include "test_support.h"

extern char** environ;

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

uint16_t FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

pid_t Spawn(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// Samples of one kind of stream ("v" or "a") in an MP4 file.
uint64_t Samples(const std::string& path, const char* kind)
{
    const auto r = testsupport::Run({"ffprobe", "-v", "error", "-select_streams", kind, "-count_packets",
                                     "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path});
    return uint64_t(std::strtoull(r.out.c_str(), nullptr, 10));
}

struct Measured {
    bool ran = false;
    double cpu = 0, wall = 0;
    uint64_t bytes = 0;
    bool lossy = false;
};

// One recording run of `seconds` into a fresh folder; the simulator runs.
Measured Record(bool durable, int seconds, uint16_t port, cantorel::IDeviceAccess& devices,
                cantorel::IMediaConverter& converter, const std::string& home)
{
    Measured m;
    const char* mode = durable ? "durable" : "plain";
    fs::create_directories(home + "/rec");
    std::ofstream(home + "/config.ini") << "[Cantorel]\nVolumeFree=1\nRecycleSpace=1\n[Storage]\nA=" << home
                                        << "/rec\n";
    cantorel::ServerOptions options;
    options.program_dir = home;
    options.port = "0";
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
    std::this_thread::sleep_for(std::chrono::seconds(seconds - warm_up));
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
    for (int ch = 0; ch < kChannels; ++ch) {
        uint64_t video = 0, audio = 0;
        for (const std::string& f : files[ch]) {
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
        if (video != s.video_frames_written || audio < s.frames_written - s.video_frames_written) {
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
                frames_in == 0 ? "NOTHING RECORDED" : lossy ? "FRAMES LOST" : "none lost");
    std::printf("recording_bench: %s: server CPU %.2f s over %.1f s: %.2f%% of a core per channel; write rate "
                "%.2f MB/s\n",
                mode, cpu, wall, 100.0 * cpu / wall / kChannels, double(bytes) / wall / 1e6);
    std::printf("recording_bench: %s: steady recording (%d s after the start to the stop): CPU %.2f s over %.1f s: "
                "%.2f%% of a core per channel\n",
                mode, warm_up, cpu_steady, wall_steady, 100.0 * cpu_steady / wall_steady / kChannels);
    m.cpu = cpu;
    m.wall = wall;
    m.bytes = bytes;
    // A run that recorded nothing measured nothing: a failure, not a figure.
    m.lossy = lossy != 0 || frames_in == 0;
    return m;
}

}  // namespace

int main(int argc, char** argv)
{
    int seconds = 180;
    if (const char* env = std::getenv("RECORDING_BENCH_SECONDS"))
        seconds = std::atoi(env);
    if (argc > 1)
        seconds = std::atoi(argv[1]);
    if (seconds < 10)
        seconds = 10;

    // RECORDING_BENCH_BIN: the libraries and the simulator from a copy of
    // another build, so that two builds can be run in turn.
    const char* bin_env = std::getenv("RECORDING_BENCH_BIN");
    const std::string bin = bin_env && *bin_env ? bin_env : TALVORO_BIN_DIR;
    std::string why;
    auto devices = cantorel::LoadDeviceLibrary(bin, &why);
    if (!devices || !why.empty()) {
        std::printf("recording_bench: skipped: %s\n", why.c_str());
        return 0;
    }
    auto converter = cantorel::LoadConverterLibrary(bin, &why);
    if (!converter) {
        std::printf("recording_bench: skipped: %s\n", why.c_str());
        return 0;
    }

    testsupport::TempDir dir("recording_bench");
    const std::string clips = dir.file("clips");
    fs::create_directories(clips);
    // 10 s of 1080p25, 4 Mbit/s, a key frame each second, no B-frames (as
    // cameras send), and A-law audio, looped by the simulator.
    const auto made = testsupport::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25",
                                        "-t", "10", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M", "-maxrate",
                                        "4M", "-bufsize", "2M", "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p", "-f",
                                        "h264", clips + "/bench.h264"});
    if (made.status != 0) {
        std::printf("recording_bench: skipped: the 1080p clip cannot be made: %s\n", made.err.c_str());
        return 0;
    }
    // As much A-law as video: one 320-byte block (40 ms) per video frame.
    const auto tone = testsupport::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000",
                                        "-t", "10", "-ar", "8000", "-ac", "1", "-f", "alaw", clips + "/tone.alaw"});
    if (tone.status != 0) {
        std::printf("recording_bench: skipped: the A-law tone cannot be made: %s\n", tone.err.c_str());
        return 0;
    }
    fs::copy_file(std::string(TALVORO_FIXTURE_DIR) + "/clips/h264_352x288_baseline.h264", clips + "/sub.h264");

    const uint16_t port = FreePort();
    std::vector<std::string> sim = {bin + "/devsim", "--port",  std::to_string(port), "--no-probe",
                                    "--http-port",   "0",       "--user",             "admin",
                                    "--password",    "secret",  "--clips",            clips};
    for (int ch = 0; ch < kChannels; ++ch) {
        sim.push_back("--channel");
        sim.push_back("bench.h264+tone.alaw,sub.h264");
    }
    const pid_t sim_pid = Spawn(sim);
    if (sim_pid < 0) {
        std::printf("recording_bench: the simulator cannot be started\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the simulator loads its clips

    const std::string modes = argc > 2 ? argv[2] : "both";
    Measured durable, plain;
    if (modes != "plain")
        durable = Record(true, seconds, port, *devices, *converter, dir.file("durable"));
    if (modes != "durable")
        plain = Record(false, seconds, port, *devices, *converter, dir.file("plain"));
    kill(sim_pid, SIGTERM);
    waitpid(sim_pid, nullptr, 0);
    if ((modes != "plain" && !durable.ran) || (modes != "durable" && !plain.ran))
        return 1;
    if (durable.ran && plain.ran)
        std::printf("recording_bench: durable / plain: server CPU %.3f, write rate %.3f\n",
                    (durable.cpu / durable.wall) / (plain.cpu / plain.wall),
                    (double(durable.bytes) / durable.wall) / (double(plain.bytes) / plain.wall));
    const double cpu = durable.ran ? durable.cpu : plain.cpu;

    // ffmpeg -c copy writing the same video (the clip, looped to the
    // recorded length) from a file: its CPU for the same media seconds.
    // (Its mp4 muxer takes no G.711, so the audio is left out there.)
    const double children_before = CpuSeconds(RUSAGE_CHILDREN);
    const auto copied = testsupport::Run({"ffmpeg", "-v", "error", "-y", "-stream_loop", "-1", "-r", "25", "-i",
                                          clips + "/bench.h264", "-t", std::to_string(seconds), "-c", "copy",
                                          dir.file("ffmpeg.mp4")});
    const double ffmpeg_cpu = CpuSeconds(RUSAGE_CHILDREN) - children_before;
    if (copied.status == 0)
        std::printf("recording_bench: ffmpeg -c copy: %.3f s CPU for %d s of one video stream, x%d = %.2f s; "
                    "ours (network, audio and all) / ffmpeg %.2f\n",
                    ffmpeg_cpu, seconds, kChannels, ffmpeg_cpu * kChannels,
                    ffmpeg_cpu > 0 ? cpu / (ffmpeg_cpu * kChannels) : 0.0);
    else
        std::printf("recording_bench: ffmpeg -c copy failed: %s\n", copied.err.c_str());
    return durable.lossy || plain.lossy ? 1 : 0;
}
