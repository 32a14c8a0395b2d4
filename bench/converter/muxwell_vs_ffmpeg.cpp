// Raw recording to MP4: Muxwell against `ffmpeg -c copy`, on the same
// streams, best of three runs each, printed as ratios.
//   muxwell_vs_ffmpeg [seconds [WxH]]      (default 60 s of 1920x1080)
// The streams are made here with ffmpeg: testsrc2 at 25 fps through x264
// ultrafast, and a G.711 A-law tone; framebuilder wraps them into a raw
// recording. Our side reads that recording from disk and writes the MP4 to
// disk, once with Converter_CreateFile (until the caller sees 100 % and
// Converter_Destroy returns) and once pushed in 64 KB pieces as a recorder
// does (Converter_CreateStream, Converter_Input, Converter_Destroy, bytes
// appended to a file). ffmpeg reads the elementary streams and writes the
// same tracks; its mp4 muxer takes no G.711, so it writes them as mov, the
// QuickTime form of the same box structure.
#include "frame_builder.h"

#include <muxwell.h>
#include <system/event.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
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

int OnProgress(int, double percent, void* user)
{
    if (percent == 100.0)
        static_cast<platform::Event*>(user)->Set();
    return 0;
}

int OnData(int, double, const void* data, uint64_t length, uint64_t, void* user)
{
    std::fwrite(data, 1, length, static_cast<std::FILE*>(user));
    return 0;
}

bool ConvertFile(const std::string& raw, const std::string& mp4)
{
    platform::Event done(true, false);
    int h = -1;
    if (Converter_CreateFile(&h, raw.c_str(), mp4.c_str(), CONVERTER_FORMAT_MP4, OnProgress, &done) != 0)
        return false;
    const bool finished = done.Wait(600000);
    return Converter_Destroy(h) == 0 && finished;
}

bool ConvertPushed(const std::string& raw, const std::string& mp4)
{
    std::FILE* in = std::fopen(raw.c_str(), "rb");
    std::FILE* out = std::fopen(mp4.c_str(), "wb");
    int h = -1;
    bool ok = in && out && Converter_CreateStream(&h, CONVERTER_FORMAT_MP4, OnData, out) == 0;
    if (ok) {
        std::vector<char> block(65536);
        size_t n;
        while (ok && (n = std::fread(block.data(), 1, block.size(), in)) > 0)
            ok = Converter_Input(h, block.data(), int(n)) == 0;
        ok = Converter_Destroy(h) == 0 && ok;
    }
    if (in)
        std::fclose(in);
    if (out)
        ok = std::fclose(out) == 0 && ok;
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const std::string size = argc > 2 ? argv[2] : "1920x1080";
    const auto dir = std::filesystem::temp_directory_path() / ("talvoro_muxwell_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string es = (dir / "stream.h264").string();
    const std::string law = (dir / "tone.alaw").string();
    const std::string raw = (dir / "stream.raw").string();
    const std::string ours = (dir / "ours.mp4").string();
    const std::string pushed = (dir / "pushed.mp4").string();
    const std::string theirs = (dir / "ffmpeg.mov").string();
    const std::string t = std::to_string(seconds);

    std::printf("making %d s of %s at 25 fps (x264 ultrafast) with G.711 A-law...\n", seconds, size.c_str());
    if (!Spawn({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25", "-t", t,
                "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-f", "h264", es}) ||
        !Spawn({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", t,
                "-f", "alaw", "-ar", "8000", "-ac", "1", law})) {
        std::fprintf(stderr, "muxwell_vs_ffmpeg: ffmpeg could not make the streams\n");
        return 1;
    }
    std::vector<framebuilder::AccessUnit> video;
    std::string err;
    if (!framebuilder::ReadAnnexB(es, "h264", video, &err)) {
        std::fprintf(stderr, "muxwell_vs_ffmpeg: %s\n", err.c_str());
        return 1;
    }
    const auto frames = framebuilder::BuildFrames(video, framebuilder::ReadG711Blocks(law), {});
    if (!framebuilder::WriteFrameStreamFile(raw, frames)) {
        std::fprintf(stderr, "muxwell_vs_ffmpeg: cannot write %s\n", raw.c_str());
        return 1;
    }
    if (Converter_Initialize() != 0)
        return 1;

    double best_file = 1e9, best_push = 1e9, best_ffmpeg = 1e9;
    for (int run = 0; run < 3; ++run) {
        auto t0 = Clock::now();
        if (!ConvertFile(raw, ours)) {
            std::fprintf(stderr, "muxwell_vs_ffmpeg: Converter_CreateFile failed\n");
            return 1;
        }
        best_file = std::min(best_file, Seconds(t0));

        t0 = Clock::now();
        if (!ConvertPushed(raw, pushed)) {
            std::fprintf(stderr, "muxwell_vs_ffmpeg: push conversion failed\n");
            return 1;
        }
        best_push = std::min(best_push, Seconds(t0));

        t0 = Clock::now();
        if (!Spawn({"ffmpeg", "-v", "error", "-y", "-f", "h264", "-r", "25", "-i", es, "-f", "alaw", "-ar", "8000",
                    "-ac", "1", "-i", law, "-c", "copy", "-f", "mov", theirs})) {
            std::fprintf(stderr, "muxwell_vs_ffmpeg: ffmpeg failed\n");
            return 1;
        }
        best_ffmpeg = std::min(best_ffmpeg, Seconds(t0));
    }
    Converter_Release();

    const double mb = double(std::filesystem::file_size(raw)) / 1e6;
    std::printf("stream    %zu frames (%zu pictures), raw recording %.1f MB\n", frames.size(), video.size(), mb);
    std::printf("file      %.3f s  %8.1f MB/s  %llu bytes (Converter_CreateFile, incl. the 100 ms progress tick)\n",
                best_file, mb / best_file, (unsigned long long)std::filesystem::file_size(ours));
    std::printf("push      %.3f s  %8.1f MB/s  %llu bytes (Converter_CreateStream + Input + Destroy)\n", best_push,
                mb / best_push, (unsigned long long)std::filesystem::file_size(pushed));
    std::printf("ffmpeg    %.3f s  %8.1f MB/s  %llu bytes (-c copy)\n", best_ffmpeg, mb / best_ffmpeg,
                (unsigned long long)std::filesystem::file_size(theirs));
    std::printf("ratio     file %.2f, push %.2f (ffmpeg time / our time; goal >= 1)\n", best_ffmpeg / best_file,
                best_ffmpeg / best_push);
    std::filesystem::remove_all(dir);
    return 0;
}
