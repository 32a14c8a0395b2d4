// Live frames from one simulated device, 64 streams, logged in, connected
// and called back, measured twice side by side: straight through Tarnlink,
// and through the device access library (the application layer under the
// DRSA_ exports and its K2V adapter, frames counted where the media layer
// takes them). Reports frames per second and the process CPU time per
// stream-second, paced (real time, as cameras send) and unpaced (as fast as
// the loopback carries them). Simulator and library share the process, so
// CPU figures include both sides; the difference between the two lines is
// the device access library's share.
#include "application/service.h"
#include "devsim.h"
#include "tarnlink.h"

#include <bench_env.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<uint64_t> g_frames{0};
std::atomic<uint64_t> g_bytes{0};

int OnFrame(int, MediaFrameRecord* r, void*)
{
    g_frames.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(uint64_t(r->length), std::memory_order_relaxed);
    return 0;
}

double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

devsim::Options DeviceOptions(double rate)
{
    devsim::Options o;
    // Ports on 127.0.0.1 from 39000 up; its web port is not used here.
    o.port = bench::FreePortInRange();
    o.probe = false;
    o.web = false;
    o.accounts = {{"admin", "bench"}};
    o.clip_dir = (bench::FixtureDir() / "clips").string();
    o.channel_count = 32;  // 64 streams: main and sub of each channel
    o.rate = rate;
    return o;
}

// Two seconds of frames per iteration, whatever counts them.
void Measure(benchmark::State& state, size_t streams)
{
    for (auto _ : state) {
        const uint64_t f0 = g_frames, b0 = g_bytes;
        const double c0 = CpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["frames_per_s"] = double(g_frames - f0) / wall;
        state.counters["MB_per_s"] = double(g_bytes - b0) / wall / 1e6;
        state.counters["cpu_ms_per_stream_s"] = (CpuSeconds() - c0) * 1000.0 / wall / double(streams);
        state.counters["streams"] = double(streams);
    }
}

void LiveStreams(benchmark::State& state)
{
    const int streams = int(state.range(0));
    devsim::Device device(DeviceOptions(double(state.range(1))));
    std::string err;
    if (!device.Start(&err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    Tarnlink_Start();
    TarnlinkLoginInfo info{};
    std::strcpy(info.address, "127.0.0.1");
    info.port = device.port();
    std::strcpy(info.user, "admin");
    std::strcpy(info.password, "bench");
    int login = -1;
    if (Tarnlink_UserLogin(&login, &info) != TARNLINK_OK) {
        state.SkipWithError("login failed");
        return;
    }
    std::vector<int> ids;
    for (int i = 0; i < streams; ++i) {
        TarnlinkLiveRequest req{i / 2, 1, i % 2 ? TARNLINK_STREAM_SUB : TARNLINK_STREAM_MAIN, 0, 0};
        int s = -1;
        if (Tarnlink_RealStreamConnect(&s, login, &req) != TARNLINK_OK)
            continue;
        Tarnlink_StreamMediaCB(s, OnFrame, nullptr);
        Tarnlink_StreamMediaControl(s, 1);
        ids.push_back(s);
    }
    Measure(state, ids.size());
    for (int s : ids)
        Tarnlink_RealStreamDisconnect(s);
    Tarnlink_UserLogout(login);
    Tarnlink_Stop();
    device.Stop();
}

// Where the application layer hands frames on (the stream table's place).
class CountingMediaLayer : public DRSA_ApplicationLayer::CNoMediaLayer {
public:
    int DispatchFrame(int, const MediaFrameRecord* r) override
    {
        g_frames.fetch_add(1, std::memory_order_relaxed);
        g_bytes.fetch_add(uint64_t(r->length), std::memory_order_relaxed);
        return 0;
    }
};

void LiveStreamsDrsa(benchmark::State& state)
{
    const int streams = int(state.range(0));
    devsim::Device device(DeviceOptions(double(state.range(1))));
    std::string err;
    if (!device.Start(&err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    CountingMediaLayer media;
    DRSA_ApplicationLayer::CDeviceAccessService service;
    service.SetMediaLayer(&media);
    service.SetRuntimeLibraries(nullptr);
    service.StartUp();
    DeviceLoginInfo info{};
    std::strcpy(info.address, "127.0.0.1");
    info.port = device.port();
    std::strcpy(info.user, "admin");
    std::strcpy(info.password, "bench");
    info.protocol_kind = DRSA_PROTOCOL_K2V;
    int login = -1;
    if (service.UserLogin(&login, &info) != DRSA_OK) {
        state.SkipWithError("login failed");
        return;
    }
    std::vector<int> handles;
    for (int i = 0; i < streams; ++i) {
        StreamConnectRequest req{};
        req.channel = i / 2;
        req.media_port = info.media_port;
        req.stream_type = i % 2 ? DRSA_STREAM_SUB : DRSA_STREAM_MAIN;
        int h = -1;
        if (service.RealStreamConnect(&h, login, &req) != DRSA_OK)
            continue;
        service.StreamMediaControl(h, 1);
        handles.push_back(h);
    }
    Measure(state, handles.size());
    for (int h : handles)
        service.RealStreamDisconnect(h);
    service.UserLogout(login);
    service.CleanUp();
    device.Stop();
}

// rate 1: cameras' pace (25 video frames/s per stream); rate 0: unpaced.
// Each pace runs straight through Tarnlink, then through the library.
BENCHMARK(LiveStreams)->Args({64, 1})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(LiveStreamsDrsa)->Args({64, 1})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(LiveStreams)->Args({64, 0})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(LiveStreamsDrsa)->Args({64, 0})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    bench::TakeFixtureArg(argc, argv);
    if (bench::FixtureDir().empty()) {
        std::fprintf(stderr, "%s: no tests/fixtures found from %s (give --fixtures=DIR)\n", argv[0],
                     bench::ExeDir().c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
