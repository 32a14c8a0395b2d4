// Raw recording to MP4: Muxwell against ffmpeg -c copy writing the same
// tracks from the same streams, on four inputs: a clip of `seconds` of
// 1080p25 (x264 ultrafast, large frames), 20 s and 240 s of a camera's
// kind (1080p25 at 4 Mbit/s, a key frame every 2 s, no B-frames; the 20 s
// looped 12 times; left out with --no-camera) and a large stream (the
// first clip looped to about `--large` MB). Ours runs cold (the first
// conversion in a fresh process) and warm (the second in it, after one of
// the same input, untimed).
// Both sides start cold and are timed by CPU, runs interleaved, on one
// core (the first this program may use): our conversion splits on a
// worker thread beside the thread that reads or pushes, ffmpeg -c copy
// runs one thread, so both get the CPU of one core:
// - ours: the first conversion in a fresh process (this program started
//   again with --once), its CPU (every thread) from Converter_CreateFile /
//   Converter_CreateStream to the return of Converter_Destroy: opening,
//   reading the recording, splitting, rewriting, writing the MP4 to disk;
//   the library's Converter_Initialize before it is left out, as ffmpeg's
//   start-up is;
// - ffmpeg: a fresh process each run, its own -benchmark figures (utime +
//   stime) for its main loop, so its process start-up and input probing
//   are left out.
//   muxwell_vs_ffmpeg [seconds [WxH]] [--large MB] [--runs N] [--no-camera]
//                     (default 20 s of 1920x1080, 250 MB, 5 runs)
// The streams are made here with ffmpeg (testsrc2 at 25 fps through x264
// ultrafast, and a G.711 A-law tone) into a temporary folder, removed at
// the end; framebuilder wraps them into a raw recording. Our side converts
// that recording from the file (Converter_CreateFile) and pushed in 64 KB
// pieces as a recorder does (Converter_CreateStream, Input, Destroy, bytes
// appended to a file). ffmpeg writes mov (its mp4 muxer takes no G.711,
// and mov is the QuickTime form of the same box structure) from two forms
// of the same streams:
// - the frames already delimited, as our recording holds them: the same
//   packets remuxed into NUT beforehand (the goal's reference);
// - the elementary streams (-f h264 -r 25, -f alaw), where its raw H.264
//   reader must find the frames' boundaries itself; it takes 64 KB at a
//   time (-raw_packet_size; 1 KB by default costs it a fifth more), as our
//   file reader does.
#include "frame_builder.h"

#include <bench_env.h>
#include <muxwell.h>
#include <system/event.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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

// CPU seconds of one of our conversions, < 0 when it failed.
double OursCpu(bool pushed, const std::string& raw, const std::string& mp4)
{
    const double c0 = bench::ProcessCpuSeconds();
    const bool ok = pushed ? ConvertPushed(raw, mp4) : ConvertFile(raw, mp4);
    return ok ? bench::ProcessCpuSeconds() - c0 : -1;
}

// `--once file|push RAW MP4 OUT [warm]`: the first conversion of a fresh
// process (warm: the second, after one of the same input untimed); its CPU
// seconds written to OUT. 0 when it worked.
int Once(char** argv, bool warm)
{
    if (Converter_Initialize() != 0)
        return 1;
    const bool pushed = std::strcmp(argv[0], "push") == 0;
    if (warm) {
        const std::string first = std::string(argv[2]) + ".first";
        const bool ok = OursCpu(pushed, argv[1], first) >= 0;
        std::filesystem::remove(first);
        if (!ok)
            return 1;
    }
    const double cpu = OursCpu(pushed, argv[1], argv[2]);
    Converter_Release();
    std::FILE* out = std::fopen(argv[3], "w");
    if (!out || cpu < 0)
        return 1;
    std::fprintf(out, "%.6f\n", cpu);
    return std::fclose(out) == 0 ? 0 : 1;
}

// Our conversion in a fresh process (this program again), the first in it
// or (warm) the second; < 0 on failure.
double OursIn(bool pushed, bool warm, const std::string& raw, const std::string& mp4, const bench::TempDir& dir)
{
    const std::string out = dir.file("once.cpu");
    const std::string exe = (bench::ExeDir() / "muxwell_vs_ffmpeg").string();
    std::vector<std::string> args = {exe, "--once", pushed ? "push" : "file", raw, mp4, out};
    if (warm)
        args.push_back("warm");
    if (!bench::Run(args, dir.file("once.log")))
        return -1;
    return std::atof(bench::ReadAll(out).c_str());
}

bool Concatenate(const std::string& from, const std::string& to, int times)
{
    const std::string bytes = bench::ReadAll(from);
    std::ofstream out(to, std::ios::binary);
    for (int i = 0; i < times; ++i)
        out.write(bytes.data(), std::streamsize(bytes.size()));
    return !bytes.empty() && bool(out);
}

struct Input {
    std::string name;  // "20 s clip"
    std::string es, law, raw, nut;  // nut: the same packets, delimited
    double mb = 0;
    size_t frames = 0;
    double seconds = 0, video_mbit = 0;  // the video's length and rate
};

std::string Ratio(double ours, double theirs)
{
    char b[64];
    std::snprintf(b, sizeof b, "%.2fx, %s", ours / theirs, ours <= theirs ? "faster" : "slower");
    return b;
}

// The same packets as the elementary streams, delimited in NUT (as our
// recording holds them framed), made once before the timing.
bool MakeNut(Input& in, const bench::TempDir& dir)
{
    return bench::Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "h264", "-r", "25", "-raw_packet_size",
                       "65536", "-i", in.es, "-f", "alaw", "-ar", "8000", "-ac", "1", "-i", in.law, "-map", "0:v",
                       "-map", "1:a", "-c", "copy", "-f", "nut", in.nut},
                      dir.file("nut.log"));
}

// Runs both sides `runs` times on one input, interleaved, each run a fresh
// process, and prints a line per way of ours (from the file, pushed), cold
// (the first conversion of its process) and warm (the second).
bool Compare(const Input& in, int runs, int core, const bench::TempDir& dir)
{
    std::vector<double> file, push, file_warm, push_warm, from_nut, from_raw, nut_clock;
    const std::string ours_mp4 = dir.file("ours.mp4"), pushed_mp4 = dir.file("pushed.mp4"),
                      theirs = dir.file("ffmpeg.mov");
    // Every run writes a new file: overwriting the last run's would charge
    // its truncation to ours (the file is opened inside our timing) and
    // not to ffmpeg (opened in its start-up).
    const auto fresh = [](const std::string& path) {
        std::filesystem::remove(path);
        return path;
    };
    for (int run = 0; run < runs; ++run) {
        const double f = OursIn(false, false, in.raw, fresh(ours_mp4), dir);
        const bench::FfmpegLoop n =
            bench::RunFfmpegBenchmark({"-i", in.nut, "-map", "0", "-c", "copy", "-f", "mov", fresh(theirs)},
                                      dir.file("ffmpeg_nut.log"));
        const double p = OursIn(true, false, in.raw, fresh(pushed_mp4), dir);
        fresh(theirs);
        const bench::FfmpegLoop r = bench::RunFfmpegBenchmark(
            {"-f", "h264", "-r", "25", "-raw_packet_size", "65536", "-i", in.es, "-f", "alaw", "-ar", "8000", "-ac",
             "1", "-i", in.law, "-c", "copy", "-f", "mov", theirs},
            dir.file("ffmpeg.log"));
        const double fw = OursIn(false, true, in.raw, fresh(ours_mp4), dir);
        const double pw = OursIn(true, true, in.raw, fresh(pushed_mp4), dir);
        if (f < 0 || p < 0 || fw < 0 || pw < 0) {
            std::fprintf(stderr, "muxwell_vs_ffmpeg: our conversion of the %s failed:\n%s\n", in.name.c_str(),
                         bench::ReadAll(dir.file("once.log")).c_str());
            return false;
        }
        if (!n.found || !r.found) {
            std::fprintf(stderr, "muxwell_vs_ffmpeg: ffmpeg failed or gave no -benchmark figures:\n%s\n%s\n",
                         bench::ReadAll(dir.file("ffmpeg_nut.log")).c_str(),
                         bench::ReadAll(dir.file("ffmpeg.log")).c_str());
            return false;
        }
        file.push_back(f);
        push.push_back(p);
        file_warm.push_back(fw);
        push_warm.push_back(pw);
        from_nut.push_back(n.cpu());
        nut_clock.push_back(n.rtime);
        from_raw.push_back(r.cpu());
    }
    const bench::Spread sf = bench::SpreadOf(file), sp = bench::SpreadOf(push), sfw = bench::SpreadOf(file_warm),
                        spw = bench::SpreadOf(push_warm), sn = bench::SpreadOf(from_nut),
                        sr = bench::SpreadOf(from_raw), sc = bench::SpreadOf(nut_clock);
    std::printf("%s: %zu frames, %.0f s, video %.2f Mbit/s, raw recording %.1f MB; MP4 %llu bytes (file), %llu "
                "(pushed), ffmpeg's mov %llu\n",
                in.name.c_str(), in.frames, in.seconds, in.video_mbit, in.mb,
                (unsigned long long)std::filesystem::file_size(ours_mp4),
                (unsigned long long)std::filesystem::file_size(pushed_mp4),
                (unsigned long long)std::filesystem::file_size(theirs));
    std::printf("  ffmpeg loop from NUT: median %.3f s CPU (%.3f-%.3f), clock %.3f s; from raw H.264 %.3f s CPU "
                "(%.3f-%.3f)\n",
                sn.median, sn.low, sn.high, sc.median, sr.median, sr.low, sr.high);
    double load[3] = {};
    getloadavg(load, 3);
    for (const auto& [how, cold, warm] : {std::tuple{"file", sf, sfw}, std::tuple{"push", sp, spw}})
        std::printf("raw->MP4 (%s, %s): ours cold %.4f s CPU vs ffmpeg loop from the same frames delimited (NUT) "
                    "%.4f s CPU = %s, warm %.4f s = %s; from raw H.264 %.4f s: cold %.2fx, warm %.2fx; medians of %d "
                    "interleaved runs, ours cold %.4f-%.4f, warm %.4f-%.4f, ffmpeg NUT %.4f-%.4f; ours cold: the "
                    "first conversion in a fresh process, warm: the second in it, ffmpeg a fresh process by its "
                    "-benchmark utime+stime, start-up and probing left out on both; both inputs cached as read back from "
                    "disk; both on one core (CPU %d); load average %.2f\n",
                    in.name.c_str(), how, cold.median, sn.median, Ratio(cold.median, sn.median).c_str(), warm.median,
                    Ratio(warm.median, sn.median).c_str(), sr.median, cold.median / sr.median,
                    warm.median / sr.median, runs, cold.low, cold.high, warm.low, warm.high, sn.low, sn.high, core,
                    load[0]);
    std::fflush(stdout);
    return true;
}

// An input from elementary streams (made once): the raw recording built
// from them, looped `loops` times (the same pictures, stamps running on),
// and the same packets delimited in NUT.
bool MakeInput(Input& in, const std::string& name, const std::string& es, const std::string& law, int loops,
               const bench::TempDir& dir)
{
    in.name = name;
    in.es = dir.file(name + ".h264");
    in.law = dir.file(name + ".alaw");
    in.raw = dir.file(name + ".raw");
    in.nut = dir.file(name + ".nut");
    std::vector<framebuilder::AccessUnit> video;
    std::string err;
    if (!framebuilder::ReadAnnexB(es, "h264", video, &err)) {
        std::fprintf(stderr, "muxwell_vs_ffmpeg: %s\n", err.c_str());
        return false;
    }
    framebuilder::BuildOptions opt;
    opt.loops = loops;
    const auto frames = framebuilder::BuildFrames(video, framebuilder::ReadG711Blocks(law), opt);
    if (!framebuilder::WriteFrameStreamFile(in.raw, frames) || !Concatenate(es, in.es, loops) ||
        !Concatenate(law, in.law, loops) || !MakeNut(in, dir)) {
        std::fprintf(stderr, "muxwell_vs_ffmpeg: cannot write the %s:\n%s\n", name.c_str(),
                     bench::ReadAll(dir.file("nut.log")).c_str());
        return false;
    }
    // Both sides read their input as a recording is read back from disk,
    // whoever wrote it and however.
    for (const std::string* file : {&in.raw, &in.nut, &in.es, &in.law})
        if (!bench::AsReadFromDisk(*file)) {
            std::fprintf(stderr, "muxwell_vs_ffmpeg: cannot read %s back\n", file->c_str());
            return false;
        }
    in.frames = frames.size();
    in.seconds = double(video.size()) * loops / 25;
    in.mb = double(std::filesystem::file_size(in.raw)) / 1e6;
    in.video_mbit = double(std::filesystem::file_size(in.es)) * 8 / 1e6 / in.seconds;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if ((argc == 6 || (argc == 7 && std::strcmp(argv[6], "warm") == 0)) && std::strcmp(argv[1], "--once") == 0)
        return Once(argv + 2, argc == 7);
    int seconds = 20, large_mb = 250, runs = 5;
    bool camera = true;
    std::string size = "1920x1080";
    std::vector<std::string> plain;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--large") == 0 && i + 1 < argc)
            large_mb = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--no-camera") == 0)
            camera = false;
        else
            plain.push_back(argv[i]);
    }
    if (plain.size() > 0)
        seconds = std::max(1, std::atoi(plain[0].c_str()));
    if (plain.size() > 1)
        size = plain[1];

    bench::TempDir dir("talvoro_muxwell_bench");
    if (!dir.ok()) {
        std::fprintf(stderr, "muxwell_vs_ffmpeg: no temporary folder\n");
        return 1;
    }
    const std::string es = dir.file("made.h264"), law = dir.file("made.alaw");
    const std::string t = std::to_string(seconds);
    std::printf("making %d s of %s at 25 fps (x264 ultrafast) with G.711 A-law...\n", seconds, size.c_str());
    std::fflush(stdout);
    Input clip;
    if (!bench::MakeStreams(es, law, t,
                            {"testsrc2=size=" + size + ":rate=25", "-c:v", "libx264", "-preset", "ultrafast", "-g",
                             "50"}) ||
        !MakeInput(clip, t + " s clip", es, law, 1, dir)) {
        std::fprintf(stderr, "muxwell_vs_ffmpeg: ffmpeg could not make the streams\n");
        return 1;
    }
    // A camera's kind (1080p25 at 4 Mbit/s, a key frame every 2 s), 20 s,
    // and looped to 240 s.
    Input camera20, camera240;
    if (camera) {
        std::printf("making 20 s of a camera's kind (1920x1080, 4 Mbit/s, a key frame every 2 s)...\n");
        std::fflush(stdout);
        const std::string cam = dir.file("camera.h264"), cam_law = dir.file("camera.alaw");
        if (!bench::MakeStreams(cam, cam_law, "20", bench::CameraVideo()) ||
            !MakeInput(camera20, "camera 20 s", cam, cam_law, 1, dir) ||
            !MakeInput(camera240, "camera 240 s", cam, cam_law, 12, dir)) {
            std::fprintf(stderr, "muxwell_vs_ffmpeg: ffmpeg could not make the camera's streams\n");
            return 1;
        }
    }
    // The conversions from here on, both sides' (the streams are made).
    const int core = bench::PinToOneCore();
    if (!Compare(clip, runs, core, dir))
        return 1;
    if (camera && (!Compare(camera20, runs, core, dir) || !Compare(camera240, runs, core, dir)))
        return 1;
    for (const Input* in : {&clip, &camera20, &camera240})
        for (const std::string& f : {in->es, in->law, in->raw, in->nut})
            if (!f.empty())
                std::filesystem::remove(f);

    if (large_mb > 0) {
        // The clip looped to about large_mb.
        Input large;
        if (!MakeInput(large, "large stream", es, law, std::max(1, int(large_mb / clip.mb + 0.5)), dir) ||
            !Compare(large, runs, core, dir))
            return 1;
    }
    return 0;
}
