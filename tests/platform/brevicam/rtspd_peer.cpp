#include "rtspd_peer.h"

#include "leftover_guard.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

extern char** environ;

namespace rtspd_peer {

Rtspd::Rtspd(const Options& o)
{
    std::vector<std::string> args = {std::string(TALVORO_BIN_DIR) + "/rtspd", "--port", std::to_string(o.port),
                                      "--transport", o.transport};
    if (!o.user.empty())
        args.insert(args.end(), {"--user", o.user, "--password", o.password, "--auth", o.auth});
    if (o.session_timeout > 0)
        args.insert(args.end(), {"--timeout", std::to_string(o.session_timeout)});
    for (const auto& [path, launch] : o.mounts)
        args.insert(args.end(), {"--mount", path, launch});

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe for rtspd";
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        pid_ = -1;
        ADD_FAILURE() << "rtspd did not start: " << strerror(rc);
        return;
    }
    testsupport::HoldProcess(pid_);
    // "port N\n"; the first start of GStreamer may scan its plugins.
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            continue;
        char buf[64];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        line.append(buf, size_t(n));
    }
    close(out[0]);
    if (sscanf(line.c_str(), "port %d", &port_) != 1 || port_ <= 0) {
        Kill();
        ADD_FAILURE() << "rtspd gave no port: " << line;
    }
}

Rtspd::~Rtspd()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 300; i++) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            testsupport::DropProcess(pid_);
            pid_ = -1;
            return;
        }
        usleep(10000);
    }
    Kill();
}

void Rtspd::Kill()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    testsupport::DropProcess(pid_);
    pid_ = -1;
}

std::string Rtspd::Url(const std::string& mount) const
{
    return "rtsp://127.0.0.1:" + std::to_string(port_) + mount;
}

const Media& Containers()
{
    static std::mutex mutex;
    static std::unique_ptr<testsupport::TempDir> dir;
    static Media media;
    std::lock_guard lock(mutex);
    if (dir)
        return media;
    dir = std::make_unique<testsupport::TempDir>("rtspd_media");
    const std::string clips = std::string(TALVORO_FIXTURE_DIR) + "/clips/";
    auto make = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
        argv.insert(argv.end(), args.begin(), args.end());
        const testsupport::RunResult r = testsupport::Run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
    };
    media.h264_mp4 = dir->file("h264.mp4");
    make({"-r", "25", "-i", clips + Media::kH264Clip, "-c", "copy", media.h264_mp4});
    media.slices_mp4 = dir->file("slices.mp4");
    make({"-r", "25", "-i", clips + Media::kSlicesClip, "-c", "copy", media.slices_mp4});
    media.h264_pcmu_mov = dir->file("h264_pcmu.mov");
    make({"-r", "25", "-i", clips + Media::kH264PcmuClip, "-f", "mulaw", "-ar", "8000", "-ac", "1", "-i",
          clips + "tone.ulaw", "-c", "copy", media.h264_pcmu_mov});
    media.h265_pcma_mov = dir->file("h265_pcma.mov");
    make({"-r", "25", "-i", clips + Media::kH265Clip, "-f", "alaw", "-ar", "8000", "-ac", "1", "-i",
          clips + "tone.alaw", "-c", "copy", "-tag:v", "hvc1", media.h265_pcma_mov});
    return media;
}

std::string FileMount(const std::string& path, bool h265, const std::string& audio)
{
    std::string l = "( filesrc location=" + path + " ! qtdemux name=d d.video_0 ! queue ! " +
                    (h265 ? "h265parse ! rtph265pay" : "h264parse ! rtph264pay") + " name=pay0 pt=96";
    if (audio == "pcmu")
        l += " d.audio_0 ! queue ! rtppcmupay name=pay1";
    else if (audio == "pcma")
        l += " d.audio_0 ! queue ! rtppcmapay name=pay1";
    return l + " )";
}

std::string LiveMount()
{
    return "( videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=25/1 ! "
           "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 bitrate=500 ! "
           "rtph264pay name=pay0 pt=96 config-interval=-1 )";
}

std::vector<std::string> SplitAnnexB(const std::string& s)
{
    std::vector<std::string> units;
    size_t i = 0, start = std::string::npos;
    auto flush = [&](size_t end) {
        if (start != std::string::npos)
            units.push_back(TrimZeros(std::string("\0\0\0\1", 4) + s.substr(start, end - start)));
    };
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            flush(i);
            start = i + 3;
            i += 3;
        } else {
            i++;
        }
    }
    flush(s.size());
    return units;
}

std::vector<std::string> ClipUnits(const std::string& clip_name)
{
    const std::string data = testsupport::ReadFileText(std::string(TALVORO_FIXTURE_DIR) + "/clips/" + clip_name);
    EXPECT_FALSE(data.empty()) << clip_name;
    return SplitAnnexB(data);
}

std::string TrimZeros(std::string unit)
{
    while (unit.size() > 4 && unit.back() == 0)
        unit.pop_back();
    return unit;
}

}  // namespace rtspd_peer
