// Recordings of ONVIF cameras that behave as real cameras do: B-frames
// with sound, a picture size that changes and changes back, an RTSP server
// that restarts inside a file. The camera is devsim's ONVIF device whose
// stream address is a mount of GStreamer's RTSP server (tools/rtspd); the
// recording server runs over the real device access and conversion
// libraries; ffprobe and ffmpeg judge every file it wrote: no decode
// error, strictly increasing decode times, every picture at the size the
// camera sent then, and a length within 5 % of the wall time it covers,
// outages included.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "box_reader.h"
#include "onvif_device.h"
#include "rtspd_peer.h"
#include "library_server_fixture.h"
#include "test_support.h"

namespace cantorel_test {
namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// What ffprobe and ffmpeg say of one recorded file.
struct Judged {
    std::string path;
    Clock::time_point opened;  // when the file appeared
    std::vector<std::pair<int, int>> sizes;  // of each decoded picture
    size_t b_pictures = 0;
    size_t packets = 0;
    bool dts_increasing = true;
    std::string dts_fault;
    std::string decode_errors;  // ffmpeg -v error output
    double video_seconds = 0, audio_seconds = 0;
    bool has_audio = false;
};

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            out.push_back(l);
    return out;
}

std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, ',');)
        out.push_back(f);
    return out;
}

double StreamSeconds(const std::string& path, const char* stream)
{
    const testsupport::RunResult r = testsupport::Run({"ffprobe", "-v", "error", "-select_streams", stream,
                                                       "-show_entries", "stream=duration", "-of", "csv=p=0", path});
    return r.status == 0 ? std::atof(r.out.c_str()) : -1;
}

Judged Judge(const std::string& path, Clock::time_point opened)
{
    Judged j;
    j.path = path;
    j.opened = opened;
    const testsupport::RunResult packets =
        testsupport::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=dts", "-of",
                          "csv=p=0", path});
    EXPECT_EQ(packets.status, 0) << path << ": " << packets.err;
    long long last = 0;
    for (const std::string& l : Lines(packets.out)) {
        if (l == "N/A") {
            j.dts_increasing = false;
            j.dts_fault = "a packet without dts";
            continue;
        }
        const long long dts = std::atoll(l.c_str());
        if (j.packets > 0 && dts <= last && j.dts_increasing) {
            j.dts_increasing = false;
            j.dts_fault = "dts " + std::to_string(dts) + " after " + std::to_string(last) + " at packet " +
                          std::to_string(j.packets);
        }
        last = dts;
        ++j.packets;
    }
    const testsupport::RunResult frames =
        testsupport::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "frame=width,height,pict_type", "-of", "csv=p=0", path});
    EXPECT_EQ(frames.status, 0) << path << ": " << frames.err;
    for (const std::string& l : Lines(frames.out)) {
        const std::vector<std::string> f = Fields(l);
        if (f.size() < 3)
            continue;
        j.sizes.emplace_back(std::atoi(f[0].c_str()), std::atoi(f[1].c_str()));
        j.b_pictures += f[2] == "B" ? 1 : 0;
    }
    j.decode_errors = testsupport::DecodeComplaints(path);
    j.video_seconds = StreamSeconds(path, "v:0");
    j.audio_seconds = StreamSeconds(path, "a:0");
    j.has_audio = j.audio_seconds > 0;
    return j;
}

// Every picture of the file at one size; "" when so, else what differs.
std::string OneSize(const Judged& j)
{
    if (j.sizes.empty())
        return "no picture decoded";
    for (size_t i = 0; i < j.sizes.size(); ++i)
        if (j.sizes[i] != j.sizes.front())
            return "picture " + std::to_string(i) + " is " + std::to_string(j.sizes[i].first) + "x" +
                   std::to_string(j.sizes[i].second);
    return "";
}

// An RTSP hop (TCP, one session at a time) that takes the parameter sets
// out of the stream description: a camera that sends them in band only.
class InBandOnlyRelay {
public:
    explicit InBandOnlyRelay(int rtsp_port) : rtsp_port_(rtsp_port)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(0);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 4);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~InBandOnlyRelay()
    {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    // Descriptions that named parameter sets, before they were taken out.
    int stripped() const { return stripped_.load(); }

private:
    static sockaddr_in Loopback(int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        return a;
    }

    // The server's answers up to the first interleaved packet, each with
    // the sprop parameters out of its body and its length set again.
    bool FromServer(int client, std::string& in, bool& raw)
    {
        while (!in.empty() && !raw) {
            if (in[0] == '$') {
                raw = true;
                break;
            }
            const size_t head_end = in.find("\r\n\r\n");
            if (head_end == std::string::npos)
                return true;
            std::string head = in.substr(0, head_end + 4);
            static const std::regex length("\r\nContent-Length: *(\\d+)", std::regex::icase);
            std::smatch m;
            const size_t body_size = std::regex_search(head, m, length) ? std::stoul(m[1].str()) : 0;
            if (in.size() < head.size() + body_size)
                return true;
            std::string body = in.substr(head.size(), body_size);
            in.erase(0, head.size() + body_size);
            static const std::regex sprop("sprop-(vps|sps|pps|parameter-sets)=[^;\r\n]*;?");
            if (std::regex_search(body, sprop)) {
                body = std::regex_replace(body, sprop, "");
                head = m.prefix().str() + "\r\nContent-Length: " + std::to_string(body.size()) + m.suffix().str();
                stripped_++;
            }
            const std::string out = head + body;
            if (::send(client, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size()))
                return false;
        }
        if (raw && !in.empty()) {
            const bool sent = ::send(client, in.data(), in.size(), MSG_NOSIGNAL) == ssize_t(in.size());
            in.clear();
            return sent;
        }
        return true;
    }

    void Run()
    {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in to = Loopback(rtsp_port_);
            if (::connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
                Serve(client, server);
            ::close(server);
            ::close(client);
        }
    }

    void Serve(int client, int server)
    {
        std::string from_server;
        bool raw = false;
        std::vector<char> buf(65536);
        for (bool open = true; open && !stop_;) {
            pollfd fds[] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(fds, 2, 100) <= 0)
                continue;
            if (fds[0].revents) {
                const ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
                open = n > 0 && ::send(server, buf.data(), size_t(n), MSG_NOSIGNAL) == n;
            }
            if (open && fds[1].revents) {
                const ssize_t n = ::recv(server, buf.data(), buf.size(), 0);
                if (n > 0)
                    from_server.append(buf.data(), size_t(n));
                open = n > 0 && FromServer(client, from_server, raw);
            }
        }
    }

    const int rtsp_port_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> stripped_{0};
    std::thread thread_;
};

class CameraStreams : public LibraryServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(LoadLibraries());
        ASSERT_EQ(testsupport::Run({"ffprobe", "-version"}).status, 0) << "ffprobe is needed to judge the files";
        options_ = RecordingOptions();
        StartServer(options_);
    }
    void TearDown() override
    {
        if (server_)
            StopServer();
        if (camera_)
            camera_->Stop();
        rtspd_.reset();
        ServerFixture::TearDown();
    }

    // rtspd serving launch at /main, and the ONVIF camera streaming it (or
    // what stream_uri makes of rtspd's port), recorded in files of up to a
    // minute.
    void StartCamera(const std::string& launch, const std::function<std::string(int port)>& stream_uri = {})
    {
        rtspd_options_.mounts = {{"/main", launch}};
        rtspd_ = std::make_unique<rtspd_peer::Rtspd>(rtspd_options_);
        rtspd_options_.port = rtspd_->port();
        devsim::OnvifOptions oo;
        oo.accounts = {{"admin", "secret"}};
        oo.profiles = devsim::OnvifCameraProfiles(1);
        oo.profiles[0].stream_uri = stream_uri ? stream_uri(rtspd_->port()) : rtspd_->Url("/main");
        camera_ = std::make_unique<devsim::OnvifDevice>(oo);
        std::string err;
        ASSERT_TRUE(camera_->Start(&err)) << err;

        const std::string schedule = Schedule();
        Command(Doc(2, F("StrategyMode", 1) + F("StrategyName", "onvif")));
        Command(Doc(15, F("DiskMap", 1) + F("StrategyId", 1) + F("StorageStrategy", 2)));
        Command(Doc(6, F("DeviceId", 5) + F("StrategyId", 1) + F("MediaPort", 0) + F("CmdPort", 0) +
                           F("HttpPort", camera_->port()) + F("ProtocolType", 2) + F("Mac", "") +
                           F("UserName", "admin") + F("Password", "secret") + F("Address", "127.0.0.1") +
                           F("SerialNum", "CAM0000001")));
        Command(Doc(10, F("DeviceId", 5) + F("StrategyId", 1) + F("Enable", 1) + F("Channel", 0) +
                            F("Duration", 60) + F("RecordFormat", 1) + schedule));
    }

    // Notes when each recorded file appears, for seconds (or until done).
    template <typename Done>
    void Watch(double seconds, Done done)
    {
        const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                         std::chrono::duration<double>(seconds));
        while (Clock::now() < end && !done()) {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(dir_ / "rec", ec); !ec && it != fs::end(it);
                 it.increment(ec))
                if (it->is_regular_file(ec) && !opened_.count(it->path().string()))
                    opened_[it->path().string()] = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void Watch(double seconds)
    {
        Watch(seconds, [] { return false; });
    }

    // Stops the server (every file is finished) and judges the files in
    // the order they were opened.
    std::vector<Judged> StopAndJudge()
    {
        Watch(0.05);
        stopped_ = Clock::now();
        StopServer();
        std::vector<std::pair<Clock::time_point, std::string>> order;
        for (const auto& [path, at] : opened_)
            order.emplace_back(at, path);
        std::sort(order.begin(), order.end());
        std::vector<Judged> out;
        for (const auto& [at, path] : order)
            out.push_back(Judge(path, at));
        return out;
    }

    // The checks every file must pass.
    static void ExpectPlays(const Judged& j)
    {
        SCOPED_TRACE(j.path);
        EXPECT_GT(j.packets, 0u);
        EXPECT_TRUE(j.dts_increasing) << j.dts_fault;
        EXPECT_EQ(j.decode_errors, "") << "ffmpeg decodes it without an error";
        EXPECT_EQ(OneSize(j), "");
    }
    // Its length within 5 % of the wall time from its opening to end.
    static void ExpectLasts(const Judged& j, Clock::time_point end)
    {
        const double wall = Since(j.opened, end);
        EXPECT_NEAR(j.video_seconds, wall, 0.05 * wall) << j.path << ": video against the wall clock";
    }

    cantorel::ServerOptions options_;
    rtspd_peer::Options rtspd_options_;
    std::unique_ptr<rtspd_peer::Rtspd> rtspd_;
    std::unique_ptr<devsim::OnvifDevice> camera_;
    std::map<std::string, Clock::time_point> opened_;
    Clock::time_point stopped_;
};

// Streams with two B-frames between references (H.264 High, H.265 Main),
// with G.711 sound: pictures and sound of each file last as long as the
// wall clock ran.
TEST_F(CameraStreams, BFramesKeepTheirTimeAndTheSoundItsLength)
{
    const std::string source = "videotestsrc is-live=true pattern=ball ! "
                               "video/x-raw,width=320,height=240,framerate=25/1 ! ";
    const std::string sound = " audiotestsrc is-live=true wave=ticks ! audio/x-raw,rate=8000,channels=1 ! "
                              "mulawenc ! rtppcmupay name=pay1 )";
    // Encoders that look ahead a few frames only: the sound is not sent
    // long before the pictures of its time.
    const struct {
        const char* name;
        std::string launch;
    } cases[] = {
        {"H.264 High", "( " + source +
                           "x264enc speed-preset=veryfast bframes=2 b-adapt=false rc-lookahead=5 key-int-max=50 bitrate=400 ! "
                           "video/x-h264,profile=high ! rtph264pay name=pay0 pt=96 config-interval=-1" + sound},
        {"H.265 Main", "( " + source +
                           "x265enc speed-preset=veryfast key-int-max=50 bitrate=400 "
                           "option-string=bframes=2:b-adapt=0:rc-lookahead=5:frame-threads=1 ! "
                           "video/x-h265,profile=main ! rtph265pay name=pay0 pt=96 config-interval=-1" + sound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!server_) {
            // Each case from a fresh start: its own camera and files.
            opened_.clear();
            for (const auto& e : fs::directory_iterator(dir_))
                if (e.path().filename() != "config.ini")
                    fs::remove_all(e.path());
            fs::create_directories(dir_ / "rec");
            rtspd_options_.port = 0;
            StartServer(options_);
        }
        StartCamera(c.launch);
        Watch(30, [&] { return !opened_.empty(); });
        ASSERT_EQ(opened_.size(), 1u) << "a file opened";
        Watch(12);
        const std::vector<Judged> files = StopAndJudge();
        camera_->Stop();
        rtspd_.reset();
        ASSERT_EQ(files.size(), 1u);
        const Judged& j = files[0];
        ExpectPlays(j);
        EXPECT_GT(j.b_pictures, j.sizes.size() / 3) << "the camera sent B-frames";
        EXPECT_EQ(j.sizes.front(), std::make_pair(320, 240));
        ExpectLasts(j, stopped_);
        ASSERT_TRUE(j.has_audio) << "the sound was recorded";
        const double wall = Since(j.opened, stopped_);
        EXPECT_NEAR(j.audio_seconds, wall, 0.05 * wall) << "the sound as long as the wall time: no silence made up";
    }
}

// A camera whose encoder changes its picture size and back: each size is
// recorded in files of its own, whose pictures all decode at that size.
TEST_F(CameraStreams, ASizeChangeBothWaysStartsFilesAtTheNewSize)
{
    // Three parts (4 s of 320x240, 4 s of 640x480, then 320x240 until the
    // test ends) in one MPEG-TS with running time stamps: one RTSP session
    // whose SPS changes in band.
    const std::string ts = (dir_ / "sizes.ts").string();
    std::vector<std::string> parts;
    const std::pair<int, int> sizes[] = {{320, 240}, {640, 480}, {320, 240}};
    for (int i = 0; i < 3; ++i) {
        const std::string part = (dir_ / ("part" + std::to_string(i) + ".ts")).string();
        const std::string size = std::to_string(sizes[i].first) + "x" + std::to_string(sizes[i].second);
        const std::string length = i == 2 ? "30" : "4";
        const testsupport::RunResult r = testsupport::Run(
            {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
             "testsrc=size=" + size + ":rate=25:duration=" + length,
             "-c:v", "libx264", "-preset", "veryfast", "-profile:v", i == 1 ? "main" : "high", "-bf", "0", "-g",
             "25", "-x264-params", "repeat-headers=1", "-pix_fmt", "yuv420p", "-output_ts_offset",
             std::to_string(4 * i), "-f", "mpegts", part});
        ASSERT_EQ(r.status, 0) << r.err;
        parts.push_back(testsupport::ReadFileText(part));
    }
    std::ofstream(ts, std::ios::binary) << parts[0] << parts[1] << parts[2];

    StartCamera("( filesrc location=" + ts +
                " ! tsdemux ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )");
    Watch(30, [&] { return opened_.size() >= 3; });
    ASSERT_EQ(opened_.size(), 3u) << "a file for each size";
    Watch(4);
    const std::vector<Judged> files = StopAndJudge();
    ASSERT_EQ(files.size(), 3u);
    for (size_t i = 0; i < files.size(); ++i) {
        const Judged& j = files[i];
        SCOPED_TRACE(j.path);
        ExpectPlays(j);
        ASSERT_FALSE(j.sizes.empty());
        EXPECT_EQ(j.sizes.front(), sizes[i]) << "the size the camera sent then";
        if (i < 2) {
            EXPECT_NEAR(j.video_seconds, 4.0, 0.05 * 4.0) << "the 4 s the camera sent at that size";
        } else {
            ExpectLasts(j, stopped_);
        }
    }
}

// The RTSP server is restarted inside a file: the outage stays on the
// timeline, in the file (placed by the wall clock) or between files.
// An H.265 camera whose SDP names no parameter sets: VPS, SPS and PPS come
// in its key frames only. The file's hvcC holds all three arrays, each
// marked complete only when no sample carries a set of its type.
TEST_F(CameraStreams, H265ParameterSetsInBandOnlyFillTheSampleEntry)
{
    std::unique_ptr<InBandOnlyRelay> relay;
    StartCamera("( videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=25/1 ! "
                "x265enc speed-preset=veryfast key-int-max=25 bitrate=400 ! video/x-h265,profile=main ! "
                "rtph265pay name=pay0 pt=96 config-interval=-1 )",
                [&](int port) {
                    relay = std::make_unique<InBandOnlyRelay>(port);
                    return "rtsp://127.0.0.1:" + std::to_string(relay->port()) + "/main";
                });
    Watch(30, [&] { return !opened_.empty(); });
    ASSERT_EQ(opened_.size(), 1u) << "a file opened";
    Watch(5);
    const std::vector<Judged> files = StopAndJudge();
    EXPECT_GE(relay->stripped(), 1) << "the description named parameter sets, which the relay took out";
    ASSERT_EQ(files.size(), 1u);
    ExpectPlays(files[0]);

    std::ifstream in(files[0].path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<mp4test::Box> top;
    std::string why;
    ASSERT_TRUE(mp4test::ParseFile(bytes, top, why)) << why;
    const mp4test::Box* trak = mp4test::Find(top, "moov/trak");
    ASSERT_NE(trak, nullptr);
    mp4test::TrackInfo track;
    ASSERT_TRUE(mp4test::ReadTrack(bytes, *trak, track, why)) << why;
    ASSERT_EQ(track.entry, "hvc1");
    // Which parameter set types the samples carry (4-byte lengths).
    std::map<int, int> in_samples;
    for (const auto& [offset, size] : track.samples) {
        for (uint64_t at = offset; at + 5 <= offset + size;) {
            const uint32_t n = uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 |
                               uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
            const int type = (bytes[at + 4] >> 1) & 0x3F;
            if (type >= 32 && type <= 34)
                in_samples[type]++;
            at += 4 + uint64_t(n);
        }
    }
    // hvcC: 22 bytes of fixed fields, numOfArrays, then the arrays.
    const std::vector<uint8_t>& c = track.config;
    ASSERT_GE(c.size(), 23u);
    std::map<int, bool> complete;
    size_t at = 23;
    for (int i = 0; i < c[22]; ++i) {
        ASSERT_LE(at + 3, c.size());
        const int type = c[at] & 0x3F;
        complete[type] = (c[at] & 0x80) != 0;
        const int count = c[at + 1] << 8 | c[at + 2];
        at += 3;
        for (int k = 0; k < count; ++k) {
            ASSERT_LE(at + 2, c.size());
            at += 2 + size_t(c[at] << 8 | c[at + 1]);
        }
    }
    EXPECT_EQ(at, c.size());
    for (const auto& [type, name] : std::map<int, const char*>{{32, "VPS"}, {33, "SPS"}, {34, "PPS"}}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(complete.count(type)) << "the array is missing";
        EXPECT_EQ(complete[type], in_samples[type] == 0) << in_samples[type] << " in the samples";
    }
}

TEST_F(CameraStreams, AnRtspServerRestartKeepsTheOutage)
{
    StartCamera(rtspd_peer::LiveMount());
    Watch(30, [&] { return !opened_.empty(); });
    ASSERT_EQ(opened_.size(), 1u) << "a file opened";
    Watch(6);
    const Clock::time_point killed = Clock::now();
    rtspd_->Kill();
    Watch(3);
    rtspd_ = std::make_unique<rtspd_peer::Rtspd>(rtspd_options_);
    const Clock::time_point back = Clock::now();
    // Frames flow again: a new file, or the same one growing.
    Watch(25, [&] { return opened_.size() > 1 || Since(back, Clock::now()) > 8; });
    Watch(6);
    const std::vector<Judged> files = StopAndJudge();
    ASSERT_GE(files.size(), 1u);
    for (const Judged& j : files)
        ExpectPlays(j);
    if (files.size() == 1) {
        // The same file across the outage: its length is the wall time's.
        ExpectLasts(files[0], stopped_);
    } else {
        // Closed at the outage, opened again after it.
        ExpectLasts(files.front(), killed);
        EXPECT_GT(Since(killed, files.back().opened), 2.5) << "the next file starts after the outage";
        ExpectLasts(files.back(), stopped_);
    }
}

}  // namespace
}  // namespace cantorel_test
