// What the benchmark programs share besides the reporter: where they find
// their helpers and fixtures (beside the program, never a path of the
// tree they were built in), the ports they listen on (the first free one
// of a named range on 127.0.0.1), running an outside program, and the CPU
// time of this process and of ffmpeg's own loop.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// Ports the benchmarks listen on: the first free one from here up.
constexpr uint16_t kPortFirst = 39000;
constexpr uint16_t kPortLast = 39999;

// The folder of this program (/proc/self/exe), where the build puts the
// helper programs and libraries beside it.
inline std::filesystem::path ExeDir()
{
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

// The fixture folder given on the command line (--fixtures=DIR).
inline std::filesystem::path& FixtureArg()
{
    static std::filesystem::path given;
    return given;
}

// Takes --fixtures=DIR out of the arguments (before a benchmark library
// reads them).
inline void TakeFixtureArg(int& argc, char** argv)
{
    static const char kName[] = "--fixtures=";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kName, sizeof kName - 1) == 0)
            FixtureArg() = argv[i] + sizeof kName - 1;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
}

// The test fixtures: --fixtures=DIR, else $TALVORO_FIXTURES, else
// tests/fixtures as the tree lays it out from the program's folder
// (build/bin -> ../../tests/fixtures), else a fixtures folder beside the
// program. Empty when none holds clips/.
inline std::filesystem::path FixtureDir()
{
    namespace fs = std::filesystem;
    std::vector<fs::path> tries;
    if (!FixtureArg().empty())
        tries.push_back(FixtureArg());
    if (const char* env = std::getenv("TALVORO_FIXTURES"); env && *env)
        tries.emplace_back(env);
    const fs::path here = ExeDir();
    tries.push_back(here / ".." / ".." / "tests" / "fixtures");
    tries.push_back(here / ".." / "tests" / "fixtures");
    tries.push_back(here / "fixtures");
    for (const fs::path& p : tries) {
        std::error_code ec;
        if (fs::is_directory(p / "clips", ec))
            return fs::weakly_canonical(p, ec);
    }
    return {};
}

// The first port of [first, last] from which `count` ports in a row are
// free on 127.0.0.1 now (TCP, and UDP too when asked), or 0. Taken by the
// caller's servers right after.
inline uint16_t FreePortInRange(uint16_t first = kPortFirst, uint16_t last = kPortLast, bool udp_too = false,
                                unsigned count = 1)
{
    auto free_on = [](int type, uint16_t port) {
        const int fd = socket(AF_INET, type, 0);
        if (fd < 0)
            return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    };
    auto free = [&](unsigned p) {
        return free_on(SOCK_STREAM, uint16_t(p)) && (!udp_too || free_on(SOCK_DGRAM, uint16_t(p)));
    };
    for (unsigned p = first; count > 0 && p + count - 1 <= last; ++p) {
        unsigned n = 0;
        while (n < count && free(p + n))
            ++n;
        if (n == count)
            return uint16_t(p);
        p += n;  // the taken one is passed over
    }
    return 0;
}

// Starts a program (found on PATH unless the name has a slash); its
// standard output and error go to out_file when given. -1 when it cannot.
inline pid_t Start(const std::vector<std::string>& args, const std::string& out_file = "")
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!out_file.empty()) {
        posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Pins this process, and the programs it starts from then on (they inherit
// it), to the first core it may use, so that a side running two threads
// has the CPU a one-thread side has. The core, or -1 when it cannot pin.
inline int PinToOneCore()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(c, &one);
            return sched_setaffinity(0, sizeof one, &one) == 0 ? c : -1;
        }
    return -1;
}

inline double RusageSeconds(const rusage& u)
{
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Waits for a started program; true when it ended with 0. Its whole CPU
// time (start-up included) goes to cpu when given.
inline bool Wait(pid_t pid, double* cpu = nullptr)
{
    int status = 0;
    rusage u{};
    if (pid < 0 || wait4(pid, &status, 0, &u) != pid)
        return false;
    if (cpu)
        *cpu = RusageSeconds(u);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool Run(const std::vector<std::string>& args, const std::string& out_file = "")
{
    return Wait(Start(args, out_file));
}

// Everything a file holds ("" when it cannot be read).
inline std::string ReadAll(const std::string& path)
{
    std::string s;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char b[4096];
        size_t n;
        while ((n = std::fread(b, 1, sizeof b, f)) > 0)
            s.append(b, n);
        std::fclose(f);
    }
    return s;
}

// Puts a file in the page cache as reading it back from disk would:
// written out, dropped from the cache, then read once in large blocks, as
// readahead brings it in. How a file was written otherwise shapes its
// cached pages (a file written 4 KiB at a time is cached in 4 KiB pieces,
// one written 32 KiB at a time in larger ones), and reading the same bytes
// from the smaller pieces costs a conversion a quarter more CPU. False
// when it cannot be done.
inline bool AsReadFromDisk(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    std::vector<char> block(1 << 20);
    ssize_t n;
    while (ok && (n = read(fd, block.data(), block.size())) != 0)
        ok = n > 0;
    close(fd);
    return ok;
}

// Makes seconds of H.264 (Annex B, into es) from ffmpeg's lavfi source
// and arguments video_args (the source first), and as long a 440 Hz tone
// as G.711 A-law at 8 kHz (into law). False when ffmpeg fails.
inline bool MakeStreams(const std::string& es, const std::string& law, const std::string& seconds,
                        const std::vector<std::string>& video_args)
{
    std::vector<std::string> v = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i"};
    v.insert(v.end(), video_args.begin(), video_args.end());
    v.insert(v.end(), {"-t", seconds, "-f", "h264", es});
    return Run(v) && Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "sine=frequency=440:sample_rate=8000", "-t", seconds, "-f", "alaw", "-ar", "8000", "-ac",
                          "1", law});
}

// The video of a camera's kind for MakeStreams: 1080p25 at 4 Mbit/s, a
// key frame every 2 s, no B-frames, the picture noisy enough to fill the
// rate.
inline std::vector<std::string> CameraVideo()
{
    return {"testsrc2=size=1920x1080:rate=25", "-vf", "noise=alls=12:allf=t", "-c:v", "libx264", "-preset",
            "veryfast", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "2M", "-g", "50", "-bf", "0", "-pix_fmt",
            "yuv420p"};
}

// ffmpeg's own figures for its main loop with -benchmark ("bench: utime=
// 0.108s stime=0.056s rtime=0.182s"): what it spends once its inputs are
// open, its start-up and probing left out.
struct FfmpegLoop {
    bool found = false;
    double utime = 0, stime = 0, rtime = 0;
    double cpu() const { return utime + stime; }
};

inline FfmpegLoop ParseFfmpegBench(const std::string& log)
{
    FfmpegLoop l;
    const size_t at = log.rfind("bench: utime=");
    if (at != std::string::npos &&
        std::sscanf(log.c_str() + at, "bench: utime=%lfs stime=%lfs rtime=%lfs", &l.utime, &l.stime, &l.rtime) == 3)
        l.found = true;
    return l;
}

// ffmpeg with -benchmark and the given arguments (after the global ones),
// its output kept in log_file; its loop's figures, found = false when it
// failed.
inline FfmpegLoop RunFfmpegBenchmark(const std::vector<std::string>& args, const std::string& log_file)
{
    std::vector<std::string> all = {"ffmpeg",   "-hide_banner", "-nostats",   "-nostdin",
                                    "-loglevel", "info",        "-benchmark", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    if (!Run(all, log_file))
        return {};
    return ParseFfmpegBench(ReadAll(log_file));
}

inline double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

inline double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A temporary folder removed with everything in it at the end of scope.
class TempDir {
public:
    explicit TempDir(const std::string& name)
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / (name + ".XXXXXX")).string();
        if (mkdtemp(tmpl.data()))
            path_ = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    bool ok() const { return !path_.empty(); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// The median and the spread of repeated figures.
struct Spread {
    double median = 0, low = 0, high = 0;
};

inline Spread SpreadOf(std::vector<double> v)
{
    Spread s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.low = v.front();
    s.high = v.back();
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return s;
}

}  // namespace bench
