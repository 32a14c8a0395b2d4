// tools/rtspd as the RTSP peer of tests: a child process on 127.0.0.1
// with an ephemeral port (or a given one, to restart a server where it
// was), stopped by its pid; and the fixture clips in the
// containers it serves (made by ffmpeg -c copy once per test program).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace rtspd_peer {

struct Options {
    std::string user, password;  // empty: no authentication
    std::string auth = "basic";  // or "digest"
    std::string transport = "both";
    int session_timeout = 0;     // seconds; 0: the server's default
    std::vector<std::pair<std::string, std::string>> mounts;  // path, launch line
    int port = 0;                // 0: an ephemeral port; else this one (a restart)
};

class Rtspd {
public:
    // Starts rtspd and waits for its port; fails the calling test when it
    // does not come up.
    explicit Rtspd(const Options& options);
    ~Rtspd();
    Rtspd(const Rtspd&) = delete;
    Rtspd& operator=(const Rtspd&) = delete;

    int port() const { return port_; }
    bool running() const { return pid_ > 0; }
    std::string Url(const std::string& mount) const;
    // Ends the server at once (SIGKILL), as a crash or a pulled cable would.
    void Kill();

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// The fixture clips in containers: H.264 alone in .mp4, H.264 with G.711
// mu-law and H.265 with A-law in .mov (the mp4 muxer refuses G.711), the
// 4-slice H.264 clip in .mp4.
struct Media {
    std::string h264_mp4, h264_pcmu_mov, h265_pcma_mov, slices_mp4;
    // The clips they were made from.
    static constexpr const char* kH264Clip = "h264_640x360_high.h264";
    static constexpr const char* kH264PcmuClip = "h264_352x288_baseline.h264";
    static constexpr const char* kH265Clip = "h265_640x360_main.hevc";
    static constexpr const char* kSlicesClip = "h264_640x360_slices.h264";
};
const Media& Containers();

// Launch lines. A file plays through qtdemux so that RTP time stamps
// follow the container's (40 ms at 25 fps); raw Annex-B would give one tick
// per frame.
std::string FileMount(const std::string& path, bool h265, const std::string& audio /* "", "pcmu", "pcma" */);
std::string LiveMount();

// The NAL units of a fixture clip (tests/fixtures/clips), the source of the
// containers, each with a 4-byte start code. Trailing zero bytes are left
// out: Annex-B cannot tell a NAL unit's trailing_zero_8bits from the first
// byte of a 4-byte start code, so comparisons drop them on both sides.
// (ffmpeg's hevc_mp4toannexb is no reference here: it puts the hvcC
// parameter sets in front of every IRAP picture again, beside the
// picture's own.)
std::vector<std::string> ClipUnits(const std::string& clip_name);
// Splits an Annex-B stream at its start codes.
std::vector<std::string> SplitAnnexB(const std::string& stream);
// A unit without its trailing zero bytes.
std::string TrimZeros(std::string unit);

}  // namespace rtspd_peer
