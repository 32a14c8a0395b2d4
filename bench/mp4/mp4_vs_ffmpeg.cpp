// Raw H.264/H.265 to MP4: our writer against `ffmpeg -c copy`, on the same
// long stream (a fixture clip looped), best of three runs each.
//   mp4_vs_ffmpeg [clip [loops]]
// Our side starts from access units in memory, as the conversion library
// gets them from its frame splitter; ffmpeg's side also reads and parses
// the elementary stream file. Both write an MP4 file to the same folder.
#include "clip_muxer.h"
#include "frame_builder.h"

#include <mp4/mp4.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Reads a clip into access units, writes them end to end as one elementary stream file, then times
// two ways of turning that stream into MP4 and prints speed, size and ratio. The same units feed
// the stream file and our muxer, so both sides get the same bytes in the same order. The stream
// file has to be complete before the first ffmpeg run. The two sides alternate within each run,
// and the sizes printed are those of the last run's files.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

bool Spawn(std::vector<std::string> args)
{
    // The pointers lead into the strings of args, which is taken by value and so outlives the
    // spawn call; the null entry marks the end of the list.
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

}  // namespace

int main(int argc, char** argv)
{
    const std::string clip = argc > 1 ? argv[1] : std::string(TALVORO_FIXTURE_DIR) + "/clips/h264_640x360_high.h264";
    const int loops = argc > 2 ? std::atoi(argv[2]) : 2000;
    const bool h265 = clip.ends_with(".hevc") || clip.ends_with(".h265");
    // This one string selects the parser, the stream file's extension and ffmpeg's input demuxer,
    // so it has to be a name ffmpeg knows.
    const std::string format = h265 ? "hevc" : "h264";

    std::vector<framebuilder::AccessUnit> units;
    std::string err;
    if (!framebuilder::ReadAnnexB(clip, format, units, &err)) {
        std::fprintf(stderr, "mp4_vs_ffmpeg: %s\n", err.c_str());
        return 1;
    }
    const auto dir = std::filesystem::temp_directory_path() / ("talvoro_mp4_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string es = (dir / ("stream." + format)).string();
    const std::string ours = (dir / "ours.mp4").string();
    const std::string theirs = (dir / "ffmpeg.mp4").string();

    uint64_t bytes = 0;
    {
        // The enclosing block closes the stream, which flushes its buffer before ffmpeg opens the
        // file.
        std::ofstream out(es, std::ios::binary);
        for (int l = 0; l < loops; ++l)
            for (const auto& u : units) {
                out.write(reinterpret_cast<const char*>(u.data.data()), std::streamsize(u.data.size()));
                bytes += u.data.size();
            }
    }
    const uint64_t frames = uint64_t(loops) * units.size();

    double best_ours = 1e9, best_ffmpeg = 1e9;
    for (int run = 0; run < 3; ++run) {
        auto t0 = Clock::now();
        MP4FileHandle h = MP4Create(ours.c_str(), 0);
        bool ok = h && MP4SetTimeScale(h, 90000);
        clipmux::ClipMuxer mux(h, h265, 640, 360);
        for (int l = 0; ok && l < loops; ++l)
            for (const auto& u : units)
                ok = ok && mux.AddVideo(u.data);
        // The close stands first in the && so that it runs after a failed write too, and its time
        // counts as ours.
        ok = MP4Close(h, 0) && ok;
        if (!ok) {
            std::fprintf(stderr, "mp4_vs_ffmpeg: our writer failed\n");
            return 1;
        }
        best_ours = std::min(best_ours, Seconds(t0));

        t0 = Clock::now();
        // Without -y ffmpeg would not overwrite the previous run's output. Its process start-up is
        // part of the measured time.
        if (!Spawn({"ffmpeg", "-v", "error", "-y", "-f", format, "-i", es, "-c", "copy", "-f", "mp4", theirs})) {
            std::fprintf(stderr, "mp4_vs_ffmpeg: ffmpeg failed\n");
            return 1;
        }
        best_ffmpeg = std::min(best_ffmpeg, Seconds(t0));
    }

    // Both rates divide the same input size: 100 MB in 0.5 s against 0.8 s gives 200 and 125 MB/s,
    // ratio 1.60.
    const double mb = double(bytes) / 1e6;
    std::printf("stream    %s x %d: %llu frames, %.1f MB\n", clip.c_str(), loops, (unsigned long long)frames, mb);
    std::printf("ours      %.3f s  %8.1f MB/s  %llu bytes\n", best_ours, mb / best_ours,
                (unsigned long long)std::filesystem::file_size(ours));
    std::printf("ffmpeg    %.3f s  %8.1f MB/s  %llu bytes\n", best_ffmpeg, mb / best_ffmpeg,
                (unsigned long long)std::filesystem::file_size(theirs));
    std::printf("ratio     %.2f (ffmpeg time / our time; goal >= 1)\n", best_ffmpeg / best_ours);
    std::filesystem::remove_all(dir);
    return 0;
}
