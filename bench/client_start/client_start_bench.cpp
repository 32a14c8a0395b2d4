// The client's start to its first live picture: the program talvoro (found
// beside this one) started offscreen in a home seeded with one cell, and
// with four, of the device simulator's channels (devsim on 127.0.0.1, its
// default clips); the time from just before the exec to the first paint
// of a live picture in the one cell, and in every one of the four (the
// program writes the moment each cell first paints to
// TALVORO_FIRST_PICTURE, a line each).
// Each run is a fresh process (the homes are kept, as an operator's are),
// closed by SIGTERM once it has painted; one-cell and four-cell runs
// alternate. Prints the median and spread of each, and the load average.
//   client_start_bench [--runs N] [--fixtures=DIR]   (default 5 each)
#include <bench_env.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

double Monotonic()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Waits up to `seconds` for the child to end; kills it after that.
void Reap(pid_t pid, double seconds)
{
    const double until = Monotonic() + seconds;
    while (Monotonic() < until) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The moment of the n-th line of the mark (each cell's first painted
// picture, in order), or < 0 while it has fewer.
double NthMark(const std::string& mark, int n)
{
    std::istringstream in(bench::ReadAll(mark));
    double at = -1;
    for (int i = 0; i < n; ++i)
        if (!(in >> at))
            return -1;
    return at;
}

// One start of talvoro in home with `cells` live cells; seconds to the
// moment every cell has painted a picture, < 0 when that did not come
// within 30 s.
double StartToPicture(const std::string& bin, const std::string& home, int cells, const bench::TempDir& dir, int run)
{
    const std::string mark = dir.file("first_picture");
    fs::remove(mark);
    setenv("TALVORO_HOME", home.c_str(), 1);
    setenv("TALVORO_FIRST_PICTURE", mark.c_str(), 1);
    const double t0 = Monotonic();
    const pid_t pid = bench::Start({bin + "/talvoro"}, dir.file("talvoro" + std::to_string(run) + ".log"));
    if (pid < 0)
        return -1;
    double at = -1;
    while (Monotonic() < t0 + 30) {
        if (const double painted = NthMark(mark, cells); painted > 0) {
            at = painted - t0;
            break;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(pid, SIGTERM);
    Reap(pid, 15);
    return at;
}

bool Seed(const std::string& bin, const std::string& home, uint16_t port, int channels, const bench::TempDir& dir,
          uint16_t server_port)
{
    fs::create_directories(home + "/config");
    std::error_code ec;
    fs::copy(fs::path(bin) / "lan", home + "/lan", fs::copy_options::recursive, ec);
    fs::copy(fs::path(bin) / "image", home + "/image", fs::copy_options::recursive, ec);
    setenv("TALVORO_HOME", home.c_str(), 1);
    return bench::Run({bin + "/clientseed", "--home", home, "--address", "127.0.0.1", "--port", std::to_string(port),
                       "--user", "admin", "--password", "secret", "--channels", std::to_string(channels)},
                      dir.file("seed.log")) &&
           (!server_port || bool(std::ofstream(home + "/config/registry.ini")
                                 << "[Schedora77]\nEnable=1\nInstallPath=" << bin << "\nPort=" << server_port << "\n"));
}

}  // namespace

int main(int argc, char** argv)
{
    bench::TakeFixtureArg(argc, argv);
    int runs = 5;
    bool with_server = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--with-server") == 0)
            with_server = true;
    }
    const std::string bin = bench::ExeDir().string();
    const fs::path fixtures = bench::FixtureDir();
    if (fixtures.empty()) {
        std::fprintf(stderr, "client_start_bench: no tests/fixtures found from %s (give --fixtures=DIR)\n",
                     bin.c_str());
        return 1;
    }
    bench::TempDir dir("client_start_bench");
    const std::string run_dir = dir.file("run");
    fs::create_directories(run_dir);
    fs::permissions(run_dir, fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", run_dir.c_str(), 1);
    setenv("TMPDIR", dir.file("").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("TALVORO_AUDIO", "null", 1);
    setenv("CANTOREL_HOME", dir.file("").c_str(), 1);

    const uint16_t port = bench::FreePortInRange();
    const uint16_t server_port = with_server ? bench::FreePortInRange(uint16_t(port + 1)) : 0;
    if (!port || (with_server && !server_port)) {
        std::fprintf(stderr, "client_start_bench: no free port from %u to %u\n", bench::kPortFirst, bench::kPortLast);
        return 1;
    }
    const pid_t sim = bench::Start({bin + "/devsim", "--port", std::to_string(port), "--no-probe", "--user", "admin",
                                    "--password", "secret", "--channels", "4", "--no-web", "--clips",
                                    (fixtures / "clips").string()},
                                   dir.file("devsim.log"));
    if (sim < 0) {
        std::fprintf(stderr, "client_start_bench: the simulator cannot be started\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // it loads its clips
    const std::string one = dir.file("one"), four = dir.file("four");
    if (with_server) {
        std::ofstream(dir.file("config.ini")) << "[Cantorel]\nVolumeFree=1\nRecycleSpace=1\n[Storage]\nA="
                                              << dir.file("rec") << "\n";
        fs::create_directories(dir.file("rec"));
    }
    if (!Seed(bin, one, port, 1, dir, server_port) || !Seed(bin, four, port, 4, dir, server_port)) {
        std::fprintf(stderr, "client_start_bench: clientseed failed: %s\n", bench::ReadAll(dir.file("seed.log")).c_str());
        kill(sim, SIGTERM);
        Reap(sim, 10);
        return 1;
    }
    // One start untimed: the program's files into the page cache, as after
    // any earlier start.
    StartToPicture(bin, one, 1, dir, -1);
    std::vector<double> ones, fours;
    int missed = 0;
    for (int run = 0; run < runs; ++run) {
        for (const bool single : {run % 2 == 0, run % 2 != 0}) {
            const double t = StartToPicture(bin, single ? one : four, single ? 1 : 4, dir, run);
            if (t < 0)
                ++missed;
            else
                (single ? ones : fours).push_back(t);
        }
    }
    kill(sim, SIGTERM);
    Reap(sim, 10);
    double load[3] = {};
    getloadavg(load, 3);
    if (ones.empty() || fours.empty()) {
        std::printf("client start to first picture: no figure: %d of %d starts painted not every cell within 30 s "
                    "(logs: talvoro*.log)\n",
                    missed, 2 * runs);
        return 1;
    }
    const bench::Spread a = bench::SpreadOf(ones), b = bench::SpreadOf(fours);
    std::printf("client start to first picture: 1 cell %.2f s (%.2f-%.2f), 4 cells (every cell painted) %.2f s "
                "(%.2f-%.2f); medians of %zu and %zu fresh starts, alternating (%d without every picture); from just "
                "before the exec of talvoro to the first paint of a live picture in the one cell, and in the last "
                "of the four cells to paint one, offscreen, the simulator on loopback, the program's files in the "
                "page cache; load average %.2f\n",
                a.median, a.low, a.high, b.median, b.low, b.high, ones.size(), fours.size(), missed, load[0]);
    return 0;
}
