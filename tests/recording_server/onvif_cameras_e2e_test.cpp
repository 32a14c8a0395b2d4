// ONVIF cameras as real ones behave, recorded by the recording server over
// the real device access, ONVIF client and conversion libraries: devsim's
// ONVIF device answers ONVIF, rtspd streams. Each file is judged by ffmpeg
// (no decode error), ffprobe (picture size, the stamps of its frames) and
// its row.
// - key frames of several MiB (a 4 MP picture at high quality);
// - two cameras at one address, told apart by their ONVIF ports, each
//   recording its own stream;
// - RTP over UDP through a relay that delivers 2 % of the packets late
//   (out of order, none lost) or sends copies of packets 100 behind: no
//   frame may go missing;
// - RTP over UDP with 2 % of the packets lost: at least 95 % of the frames
//   are recorded, and every file decodes to its end;
// - a DESCRIBE answered after 9 s: the first session records;
// - RTP from another address than the server's: refused, and told.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "onvif_device.h"
#include "rtspd_peer.h"
#include "library_server_fixture.h"
#include "server_log.h"
#include "stderr_capture.h"
#include "test_support.h"

namespace cantorel_test {
namespace {

constexpr int kDuration = 4;  // seconds per file

struct FileRow {
    int64_t start, end, duration;
    std::string path;
};

// What ffmpeg and ffprobe make of a recorded file.
struct Judged {
    std::string decode_errors;  // ffmpeg's complaints while decoding it all
    int width = 0, height = 0;
    std::vector<double> video_pts;  // seconds, in presentation order
    std::string flags;              // per frame in file order: K key, _ other
    int key_frames = 0;
};

Judged Judge(const std::string& path)
{
    Judged j;
    j.decode_errors = testsupport::DecodeComplaints(path, "0:v");
    const std::string size = testsupport::Probe(path, "stream=width,height", false, "v:0");
    j.width = std::atoi(testsupport::ProbeValue(size, "width").c_str());
    j.height = std::atoi(testsupport::ProbeValue(size, "height").c_str());
    const testsupport::RunResult p = testsupport::Run({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                                      "-show_entries", "packet=pts_time,flags", "-of", "csv=p=0",
                                                      path});
    size_t at = 0;
    while (at < p.out.size()) {
        const size_t nl = p.out.find('\n', at);
        const std::string line = p.out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? p.out.size() : nl + 1;
        const size_t comma = line.find(',');
        if (comma == std::string::npos)
            continue;
        j.video_pts.push_back(std::atof(line.substr(0, comma).c_str()));
        const bool key = line.find('K', comma) != std::string::npos;
        j.flags += key ? 'K' : '_';
        j.key_frames += key ? 1 : 0;
    }
    std::sort(j.video_pts.begin(), j.video_pts.end());
    return j;
}

// The largest step between two frames: a lost frame shows as a double step.
double LargestStep(const std::vector<double>& pts)
{
    double largest = 0;
    for (size_t i = 1; i < pts.size(); i++)
        largest = std::max(largest, pts[i] - pts[i - 1]);
    return largest;
}

size_t LongestRunWithoutKey(const std::string& flags)
{
    size_t longest = 0, run = 0;
    for (char f : flags) {
        run = f == 'K' ? 1 : run + 1;
        longest = std::max(longest, run);
    }
    return longest;
}

// Frames ffprobe decodes from the file's video, to its end.
int DecodedFrames(const std::string& path)
{
    const testsupport::RunResult r =
        testsupport::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_frames", "-of", "csv=p=0", path});
    return r.status == 0 ? std::atoi(r.out.c_str()) : -1;
}

// Files that rolled over by their duration (the last one, cut by the
// server's stop, is left out).
std::vector<FileRow> Full(const std::vector<FileRow>& rows)
{
    std::vector<FileRow> full;
    for (const FileRow& r : rows)
        if (r.duration >= kDuration - 1)
            full.push_back(r);
    return full;
}

// An RTSP hop between the client and rtspd, as networks between a camera
// and a recorder behave. RTP over UDP goes through a relay of its own: the
// client's SETUP names the relay's ports instead of its own, and the relay
// passes the packets on to the client as the options say (by default every
// 50th held back behind the two that follow it). RTCP passes untouched.
class FieldProxy {
public:
    struct Options {
        int late_every = 50;        // 0: none held back
        double loss = 0;            // the share of RTP packets dropped (a fixed seed)
        int copy_every = 0;         // after every n-th RTP packet, a copy of one from...
        int copy_behind = 100;      // ...this many packets before it
        const char* from = "127.0.0.1";  // the address the relay sends from
        int describe_delay_ms = 0;  // a session's DESCRIBE reaches the server this much later
    };
    FieldProxy(int rtsp_port, Options options) : rtsp_port_(rtsp_port), options_(options), random_(20240607)
    {
        listener_ = Bound(SOCK_STREAM, "127.0.0.1", 0);
        ::listen(listener_, 4);
        port_ = LocalPort(listener_);
        thread_ = std::thread([this] { Run(); });
    }
    explicit FieldProxy(int rtsp_port) : FieldProxy(rtsp_port, Options{}) {}
    ~FieldProxy()
    {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    uint64_t held_back() const { return held_back_.load(); }
    uint64_t relayed() const { return relayed_.load(); }
    uint64_t dropped() const { return dropped_.load(); }
    uint64_t copies() const { return copies_.load(); }
    int plays() const { return plays_.load(); }

private:
    static int Bound(int type, const char* address, int port)
    {
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a.sin_addr);
        a.sin_port = htons(uint16_t(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    static int LocalPort(int fd)
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    static sockaddr_in Loopback(int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        return a;
    }

    // One UDP hop: packets to `socket` go on to the client's port from
    // `out` (the relay's sending address).
    struct Hop {
        int socket = -1;
        int out = -1;
        int client_port = 0;
        bool rtp = false;
        std::deque<std::vector<uint8_t>> held;
        std::deque<std::vector<uint8_t>> sent;  // the last copy_behind + 1 packets
        uint64_t count = 0;
        int behind = 0;  // packets sent since the held one
    };

    void Send(Hop& h, const std::vector<uint8_t>& packet)
    {
        const sockaddr_in to = Loopback(h.client_port);
        ::sendto(h.out, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        relayed_++;
        if (!h.rtp || options_.copy_every <= 0)
            return;
        h.sent.push_back(packet);
        if (h.sent.size() > size_t(options_.copy_behind) + 1)
            h.sent.pop_front();
        if (h.count % uint64_t(options_.copy_every) == 0 && h.sent.size() == size_t(options_.copy_behind) + 1) {
            ::sendto(h.out, h.sent.front().data(), h.sent.front().size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to);
            copies_++;
        }
    }

    void Forward(Hop& h, std::vector<uint8_t> packet)
    {
        if (!h.rtp) {
            Send(h, packet);
            return;
        }
        ++h.count;
        if (options_.loss > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < options_.loss) {
            dropped_++;
            return;
        }
        if (options_.late_every > 0 && h.count % uint64_t(options_.late_every) == 0 && h.held.empty()) {
            h.held.push_back(std::move(packet));
            h.behind = 0;
            held_back_++;
            return;
        }
        Send(h, packet);
        if (!h.held.empty() && ++h.behind == 2) {
            Send(h, h.held.front());
            h.held.clear();
        }
    }

    // The client's requests with the relay's ports in place of its own.
    std::string Rewrite(const std::string& request, std::vector<Hop>* hops)
    {
        static const std::regex client_port("client_port=(\\d+)-(\\d+)");
        std::smatch m;
        if (!std::regex_search(request, m, client_port))
            return request;
        const int rtp = Bound(SOCK_DGRAM, "127.0.0.1", 0);
        const int rtcp = Bound(SOCK_DGRAM, "127.0.0.1", 0);
        const bool apart = std::string(options_.from) != "127.0.0.1";
        Hop rtp_hop{rtp, apart ? Bound(SOCK_DGRAM, options_.from, 0) : rtp, std::stoi(m[1].str()), true, {}, {}, 0, 0};
        Hop rtcp_hop{rtcp, apart ? Bound(SOCK_DGRAM, options_.from, 0) : rtcp, std::stoi(m[2].str()), false,
                     {}, {}, 0, 0};
        hops->push_back(std::move(rtp_hop));
        hops->push_back(std::move(rtcp_hop));
        // The server sends to the pair named; the RTCP socket's own port
        // need not follow the RTP one, so each is named as it is.
        const std::string ports =
            "client_port=" + std::to_string(LocalPort(rtp)) + "-" + std::to_string(LocalPort(rtcp));
        return m.prefix().str() + ports + m.suffix().str();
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
            Serve(client);
            ::close(client);
        }
    }

    // One connection at a time: a camera's session, then the next.
    void Serve(int client)
    {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = Loopback(rtsp_port_);
        if (::connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            ::close(server);
            return;
        }
        using Clock = std::chrono::steady_clock;
        std::vector<Hop> hops;
        std::string pending;  // the client's bytes up to a whole request
        std::deque<std::pair<Clock::time_point, std::string>> to_server;  // requests, each from its time on
        std::vector<uint8_t> buf(65536);
        bool open = true;
        bool first = true, session = false;  // a session begins with OPTIONS; a login check with DESCRIBE
        while (open && !stop_) {
            while (open && !to_server.empty() && to_server.front().first <= Clock::now()) {
                const std::string& request = to_server.front().second;
                open = ::send(server, request.data(), request.size(), MSG_NOSIGNAL) > 0;
                to_server.pop_front();
            }
            std::vector<pollfd> fds = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            for (const Hop& h : hops)
                fds.push_back({h.socket, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents) {
                const ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
                if (n <= 0)
                    break;
                pending.append(reinterpret_cast<char*>(buf.data()), size_t(n));
                for (size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
                    std::string request = Rewrite(pending.substr(0, end + 4), &hops);
                    pending.erase(0, end + 4);
                    Clock::time_point at = to_server.empty() ? Clock::now() : to_server.back().first;
                    session = session || (first && request.rfind("OPTIONS ", 0) == 0);
                    first = false;
                    if (session && request.rfind("DESCRIBE ", 0) == 0)
                        at += std::chrono::milliseconds(options_.describe_delay_ms);
                    if (request.rfind("PLAY ", 0) == 0)
                        plays_++;
                    to_server.emplace_back(at, std::move(request));
                }
            }
            if (fds[1].revents) {
                const ssize_t n = ::recv(server, buf.data(), buf.size(), 0);
                open = open && n > 0 && ::send(client, buf.data(), size_t(n), MSG_NOSIGNAL) == n;
            }
            for (size_t i = 2; i < fds.size(); i++) {
                if (!fds[i].revents)
                    continue;
                const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
                if (n > 0)
                    Forward(hops[i - 2], std::vector<uint8_t>(buf.begin(), buf.begin() + n));
            }
        }
        ::close(server);
        for (const Hop& h : hops) {
            if (h.out != h.socket)
                ::close(h.out);
            ::close(h.socket);
        }
    }

    const int rtsp_port_;
    const Options options_;
    std::mt19937 random_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> held_back_{0}, relayed_{0}, dropped_{0}, copies_{0};
    std::atomic<int> plays_{0};
    std::thread thread_;
};

class OnvifCamerasEndToEnd : public LibraryServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(LoadLibraries());
        cantorel::ServerOptions options = RecordingOptions();
        options.recorder.stall_seconds = 4;
        StartServer(options);
        Command(Doc(2, F("StrategyMode", 1) + F("StrategyName", "onvif")));
        Command(Doc(15, F("DiskMap", 1) + F("StrategyId", 1) + F("StorageStrategy", 2)));
    }
    void TearDown() override
    {
        if (server_)
            StopServer();
        for (auto& c : cameras_)
            c->Stop();
        ServerFixture::TearDown();
    }

    // An ONVIF camera on 127.0.0.1 whose stream is stream_uri, its clock
    // clock_offset_s ahead of ours, refusing tokens dated more than 5 min
    // from it, as cameras do.
    devsim::OnvifDevice& Camera(const std::string& stream_uri, int64_t clock_offset_s = 0)
    {
        devsim::OnvifOptions o;
        o.clock_offset_s = clock_offset_s;
        o.created_window_s = 300;
        o.accounts = {{"admin", "secret"}};
        o.profiles = devsim::OnvifCameraProfiles(1);
        o.profiles[0].stream_uri = stream_uri;
        cameras_.push_back(std::make_unique<devsim::OnvifDevice>(o));
        std::string err;
        EXPECT_TRUE(cameras_.back()->Start(&err)) << err;
        return *cameras_.back();
    }

    // Records channel 0 of the camera at 127.0.0.1:http_port as device id.
    void Record(int id, const std::string& serial, int http_port)
    {
        const std::string schedule = Schedule();
        Command(Doc(6, F("DeviceId", id) + F("StrategyId", 1) + F("MediaPort", 0) + F("CmdPort", 0) +
                           F("HttpPort", http_port) + F("ProtocolType", 2) + F("Mac", "") + F("UserName", "admin") +
                           F("Password", "secret") + F("Address", "127.0.0.1") + F("SerialNum", serial)));
        Command(Doc(10, F("DeviceId", id) + F("StrategyId", 1) + F("Enable", 1) + F("Channel", 0) +
                            F("Duration", kDuration) + F("RecordFormat", 1) + schedule));
    }

    std::vector<FileRow> Finished(const std::string& serial)
    {
        if (server_)
            server_->Flush();
        std::vector<FileRow> rows;
        try {
            SQLite::Database db((dir_ / "Schedora.db").string(), SQLite::OPEN_READONLY);
            if (!db.tableExists("_" + serial))
                return rows;
            SQLite::Statement st(db, "SELECT startTime, endTime, duration, path FROM \"_" + serial +
                                         "\" WHERE endTime > 0 ORDER BY startTime");
            while (st.executeStep())
                rows.push_back({st.getColumn(0).getInt64(), st.getColumn(1).getInt64(), st.getColumn(2).getInt64(),
                                st.getColumn(3).getString()});
        } catch (const SQLite::Exception&) {
            rows.clear();
        }
        return rows;
    }

    std::vector<std::unique_ptr<devsim::OnvifDevice>> cameras_;
};

// Key frames of about 5.6 MiB each, one a second: every one is recorded,
// and the files decode without an error at the camera's size.
TEST_F(OnvifCamerasEndToEnd, KeyFramesOfSeveralMiBAreRecordedWhole)
{
    rtspd_peer::Options ro;
    ro.user = "admin";
    ro.password = "secret";
    ro.auth = "digest";
    // Noise at a low quantizer keeps its bytes: a frozen 4 MP picture of
    // snow makes one large key picture a second, small P pictures between.
    ro.mounts = {{"/big",
                  "( videotestsrc pattern=snow num-buffers=1 ! video/x-raw,width=2560,height=1440 ! "
                  "imagefreeze is-live=true ! video/x-raw,framerate=10/1 ! x264enc tune=zerolatency speed-preset=ultrafast sliced-threads=false "
                  "threads=1 key-int-max=10 pass=quant quantizer=4 ! video/x-h264,profile=high ! "
                  "rtph264pay name=pay0 pt=96 config-interval=-1 )"}};
    rtspd_peer::Rtspd rtspd(ro);
    ASSERT_TRUE(rtspd.running());
    devsim::OnvifDevice& camera = Camera(rtspd.Url("/big"));
    Record(5, "SIMBIGKEY1", camera.port());
    ASSERT_TRUE(Await([&] { return Full(Finished("SIMBIGKEY1")).size() >= 2; }, 90)) << "files of large key frames";
    StopServer();

    for (const FileRow& r : Full(Finished("SIMBIGKEY1"))) {
        SCOPED_TRACE(r.path);
        const Judged j = Judge(r.path);
        EXPECT_EQ(j.decode_errors, "");
        EXPECT_EQ(j.width, 2560);
        EXPECT_EQ(j.height, 1440);
        // The camera makes a key frame every 10 frames: none may be missing.
        ASSERT_FALSE(j.flags.empty());
        EXPECT_EQ(j.flags.front(), 'K') << "a file starts with a key frame";
        EXPECT_LE(LongestRunWithoutKey(j.flags), 10u) << j.flags;
        EXPECT_GE(j.key_frames, 2);
        const int64_t size = int64_t(fs::file_size(r.path));
        EXPECT_GT(size, int64_t(j.key_frames) * 5 * 1024 * 1024) << "key frames of over 5 MiB each";
    }
}

// Two cameras behind one address with different ONVIF ports: each is a
// camera of its own and its files hold its own stream (told by the picture
// size).
TEST_F(OnvifCamerasEndToEnd, TwoCamerasAtOneAddressRecordTheirOwnStreams)
{
    const rtspd_peer::Media& m = rtspd_peer::Containers();
    rtspd_peer::Options ro;
    ro.user = "admin";
    ro.password = "secret";
    ro.auth = "digest";
    ro.mounts = {{"/wide", rtspd_peer::FileMount(m.h264_mp4, false, "")},
                 {"/cif", rtspd_peer::FileMount(m.h264_pcmu_mov, false, "pcmu")}};
    rtspd_peer::Rtspd rtspd(ro);
    ASSERT_TRUE(rtspd.running());
    devsim::OnvifDevice& wide = Camera(rtspd.Url("/wide"));
    devsim::OnvifDevice& cif = Camera(rtspd.Url("/cif"));
    ASSERT_NE(wide.port(), cif.port());
    Record(5, "SIMWIDE001", wide.port());
    Record(6, "SIMCIF0001", cif.port());
    ASSERT_TRUE(Await([&] { return Finished("SIMWIDE001").size() >= 1 && Finished("SIMCIF0001").size() >= 1; }, 90))
        << "files of both cameras";
    StopServer();

    struct Want {
        const char* serial;
        std::string source;
    };
    for (const Want& w : {Want{"SIMWIDE001", m.h264_mp4}, Want{"SIMCIF0001", m.h264_pcmu_mov}}) {
        SCOPED_TRACE(w.serial);
        const std::string source = testsupport::Probe(w.source, "stream=width,height", false, "v:0");
        const std::vector<FileRow> rows = Finished(w.serial);
        ASSERT_FALSE(rows.empty());
        for (const FileRow& r : rows) {
            SCOPED_TRACE(r.path);
            EXPECT_NE(r.path.find(std::string("/") + w.serial + "/"), std::string::npos) << "the camera's folder";
            const Judged j = Judge(r.path);
            EXPECT_EQ(j.decode_errors, "");
            EXPECT_EQ(std::to_string(j.width), testsupport::ProbeValue(source, "width"));
            EXPECT_EQ(std::to_string(j.height), testsupport::ProbeValue(source, "height"));
        }
    }
}

// A 640x360 camera at 25 fps whose RTSP server takes RTP over UDP only,
// behind the proxy.
std::unique_ptr<rtspd_peer::Rtspd> UdpCamera(int bitrate)
{
    rtspd_peer::Options ro;
    ro.user = "admin";
    ro.password = "secret";
    ro.auth = "digest";
    ro.transport = "udp";
    ro.mounts = {{"/live", "( videotestsrc is-live=true pattern=ball ! video/x-raw,width=640,height=360,framerate=25/1 ! "
                           "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=50 bitrate=" +
                               std::to_string(bitrate) +
                               " ! rtph264pay name=pay0 pt=96 config-interval=-1 mtu=1200 )"}};
    return std::make_unique<rtspd_peer::Rtspd>(ro);
}

// RTP over UDP (the server takes no interleaving) through relays that
// deliver packets late or twice, none lost: every frame is recorded and
// decodes. A copy of a packet far behind (a path that changed) is dropped
// without the packets around it.
TEST_F(OnvifCamerasEndToEnd, UdpWithLateOrCopiedPacketsLosesNoFrame)
{
    struct Case {
        const char* name;
        const char* serial;
        FieldProxy::Options relay;
    };
    FieldProxy::Options copies;
    copies.late_every = 0;
    copies.copy_every = 20;
    copies.copy_behind = 100;
    const Case cases[] = {{"every 50th packet two places late", "SIMUDP0001", {}},
                          {"a copy of the packet 100 behind after every 20th", "SIMUDP0002", copies}};
    std::vector<std::unique_ptr<rtspd_peer::Rtspd>> servers;
    std::vector<std::unique_ptr<FieldProxy>> proxies;
    int id = 5;
    for (const Case& c : cases) {
        servers.push_back(UdpCamera(3000));
        ASSERT_TRUE(servers.back()->running());
        proxies.push_back(std::make_unique<FieldProxy>(servers.back()->port(), c.relay));
        devsim::OnvifDevice& camera = Camera("rtsp://127.0.0.1:" + std::to_string(proxies.back()->port()) + "/live");
        Record(id++, c.serial, camera.port());
    }
    ASSERT_TRUE(Await(
        [&] { return Full(Finished("SIMUDP0001")).size() >= 2 && Full(Finished("SIMUDP0002")).size() >= 2; }, 90))
        << "files over UDP";
    StopServer();
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // A slow machine's encoder sends fewer packets: only ask that the
        // relay did its work several times.
        EXPECT_GE(proxies[i]->held_back() + proxies[i]->copies(), 5u) << proxies[i]->relayed() << " relayed";
        for (const FileRow& r : Full(Finished(c.serial))) {
            SCOPED_TRACE(r.path);
            const Judged j = Judge(r.path);
            EXPECT_EQ(j.decode_errors, "");
            EXPECT_EQ(j.width, 640);
            ASSERT_GE(j.video_pts.size(), 25u);
            // 40 ms a frame; a busy server may skip one frame at its source.
            EXPECT_LE(LargestStep(j.video_pts), 0.1) << "no frame missing (25 fps)";
            const double covered = j.video_pts.back() - j.video_pts.front() + 0.04;
            EXPECT_NEAR(double(j.video_pts.size()), covered * 25, 1.0);
        }
    }
}

// 2 % of the RTP packets lost on the way (a fixed seed): what arrived is
// recorded, and a decoder conceals the rest. At least 95 % of the frames
// the camera sent are in the files, every one of them decodes to the end,
// and each file lasts as long as the wall time it covers.
TEST_F(OnvifCamerasEndToEnd, UdpLossCostsOnlyWhatWasLost)
{
    std::unique_ptr<rtspd_peer::Rtspd> rtspd = UdpCamera(1000);
    ASSERT_TRUE(rtspd->running());
    FieldProxy::Options lossy;
    lossy.late_every = 0;
    lossy.loss = 0.02;
    FieldProxy proxy(rtspd->port(), lossy);
    devsim::OnvifDevice& camera = Camera("rtsp://127.0.0.1:" + std::to_string(proxy.port()) + "/live");
    Record(5, "SIMLOSS001", camera.port());
    ASSERT_TRUE(Await([&] { return Full(Finished("SIMLOSS001")).size() >= 2; }, 60)) << "files over a lossy path";
    StopServer();
    EXPECT_GT(proxy.dropped(), 0u) << proxy.relayed() << " relayed";
    for (const FileRow& r : Full(Finished("SIMLOSS001"))) {
        SCOPED_TRACE(r.path);
        const Judged j = Judge(r.path);
        ASSERT_GE(j.video_pts.size(), 25u);
        const double covered = j.video_pts.back() - j.video_pts.front() + 0.04;
        const double sent = covered * 25;
        RecordProperty("frames_" + std::to_string(r.start),
                       std::to_string(j.video_pts.size()) + " of " + std::to_string(int(sent + 0.5)));
        EXPECT_GE(double(j.video_pts.size()), 0.95 * sent) << "frames in the file of " << sent << " sent";
        EXPECT_EQ(DecodedFrames(r.path), int(j.video_pts.size())) << "every frame decodes, to the end";
        EXPECT_NEAR(covered, double(r.duration), 1.0) << "the file lasts the wall time it covers";
    }
}

// A camera that takes 9 s to answer DESCRIBE (within the request time-out):
// the stream is not given up while it is set up; frames are due from the
// PLAY answer, so the first session records. The log says how long
// DESCRIBE took.
TEST_F(OnvifCamerasEndToEnd, ASlowDescribeRecordsFromTheFirstPlay)
{
    rtspd_peer::Options ro;
    ro.mounts = {{"/live", rtspd_peer::LiveMount()}};
    rtspd_peer::Rtspd rtspd(ro);
    ASSERT_TRUE(rtspd.running());
    FieldProxy::Options slow;
    slow.late_every = 0;
    slow.describe_delay_ms = 9000;
    FieldProxy proxy(rtspd.port(), slow);
    StderrCapture log(dir_ / "stderr.txt");
    devsim::OnvifDevice& camera = Camera("rtsp://127.0.0.1:" + std::to_string(proxy.port()) + "/live");
    Record(5, "SIMSLOW001", camera.port());
    ASSERT_TRUE(Await([&] { return Finished("SIMSLOW001").size() >= 1; }, 40)) << "a file from the first session";
    EXPECT_EQ(proxy.plays(), 1) << "one session: the stream was never torn down while it was set up";
    StopServer();
    EXPECT_TRUE(std::regex_search(log.Text(), std::regex("took 9\\.[0-9] s to answer DESCRIBE")))
        << "the log tells the slow DESCRIBE";
    for (const FileRow& r : Finished("SIMSLOW001"))
        EXPECT_EQ(Judge(r.path).decode_errors, "") << r.path;
}

// RTP over UDP from another address than the RTSP server's is refused, as
// anyone could send to the port, and the log says so once an hour, not at
// every reconnect, with both addresses, beside the recorder's "no frames".
TEST_F(OnvifCamerasEndToEnd, RtpFromAnotherAddressIsRefusedAndTold)
{
    std::unique_ptr<rtspd_peer::Rtspd> rtspd = UdpCamera(500);
    ASSERT_TRUE(rtspd->running());
    FieldProxy::Options elsewhere;
    elsewhere.late_every = 0;
    elsewhere.from = "127.0.0.2";
    FieldProxy proxy(rtspd->port(), elsewhere);
    StderrCapture log(dir_ / "stderr.txt");
    devsim::OnvifDevice& camera = Camera("rtsp://127.0.0.1:" + std::to_string(proxy.port()) + "/live");
    Record(5, "SIMFRGN001", camera.port());
    const std::string told = "RTP from 127.0.0.2:";
    ASSERT_TRUE(Await([&] { return log.Count(told) >= 1 && log.Count("no frames for") >= 1; }, 40))
        << "the refused RTP is told in the log";
    ASSERT_TRUE(Await([&] { return proxy.plays() >= 3; }, 60)) << "sessions after the first";
    StopServer();
    EXPECT_GE(proxy.relayed(), 10u);
    EXPECT_EQ(log.Count(told), 1u) << "once over " << proxy.plays() << " sessions";
    EXPECT_EQ(log.Count(told), log.Count("the RTSP server is 127.0.0.1"));
    EXPECT_TRUE(Finished("SIMFRGN001").empty()) << "nothing was recorded of it";
}

// A camera whose clock nobody set, 5 hours ahead of ours: logged in and
// recorded. When its clock cannot be read, the login fails, and the log
// says it is the clock, not the password.
TEST_F(OnvifCamerasEndToEnd, ACameraWhoseClockIsHoursAheadIsRecorded)
{
    LogLines log;

    rtspd_peer::Options ro;
    ro.user = "admin";
    ro.password = "secret";
    ro.auth = "digest";
    ro.mounts = {{"/live", rtspd_peer::LiveMount()}};
    rtspd_peer::Rtspd rtspd(ro);
    ASSERT_TRUE(rtspd.running());
    devsim::OnvifDevice& ahead = Camera(rtspd.Url("/live"), 5 * 3600);
    devsim::OnvifDevice& unread = Camera(rtspd.Url("/live"), 5 * 3600);
    unread.SetFault("GetSystemDateAndTime", {devsim::OnvifFaultKind::Receiver, 0, -1});
    Record(5, "SIMCLOCK01", ahead.port());
    Record(6, "SIMCLOCK02", unread.port());
    ASSERT_TRUE(Await([&] { return !Finished("SIMCLOCK01").empty(); }, 60)) << "a file of the camera ahead";
    ASSERT_TRUE(Await([&] { return !log.First("device 6 (127.0.0.1): login failed").empty(); }, 30));
    StopServer();

    for (const FileRow& r : Finished("SIMCLOCK01")) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(Judge(r.path).decode_errors, "");
    }
    EXPECT_NE(log.First("device 5 (127.0.0.1) logged in"), "");
    const std::string failed = log.First("device 6 (127.0.0.1): login failed");
    EXPECT_NE(failed.find("(10250: the camera refused the login for its clock, not the password"), std::string::npos)
        << failed;
    EXPECT_TRUE(Finished("SIMCLOCK02").empty());
}

// A camera 5 hours ahead, recording, whose clock someone sets 2 hours
// further: the next keep-alive is refused, the camera's clock is read
// again and the keep-alive taken. The stream is never connected again,
// the files follow each other without a hole, and the log says once that
// the camera's clock changed, from what offset to what.
TEST_F(OnvifCamerasEndToEnd, AClockSetWhileRecordingLeavesNoHoleAndIsLoggedOnce)
{
    LogLines log;

    rtspd_peer::Options ro;
    ro.user = "admin";
    ro.password = "secret";
    ro.auth = "digest";
    ro.mounts = {{"/live", rtspd_peer::LiveMount()}};
    rtspd_peer::Rtspd rtspd(ro);
    ASSERT_TRUE(rtspd.running());
    StderrCapture stderr_log(dir_ / "stderr.txt");
    devsim::OnvifDevice& camera = Camera(rtspd.Url("/live"), 5 * 3600);
    Record(5, "SIMCLKSET1", camera.port());
    const std::string connected = "channel 0 of device 5: stream connected";
    ASSERT_TRUE(Await([&] { return log.Count({connected}) == 1 && !Finished("SIMCLKSET1").empty(); }, 60));

    camera.SetClock(int64_t(std::time(nullptr)) + 7 * 3600);
    const std::string changed = "its clock was changed";
    EXPECT_TRUE(Await([&] { return stderr_log.Count(changed) >= 1; }, 40)) << "the keep-alive's refusal is told";
    // Time for a reconnect to show, and for two more files.
    const size_t files = Finished("SIMCLKSET1").size();
    ASSERT_TRUE(Await([&] { return Finished("SIMCLKSET1").size() >= files + 2; }, 30));
    StopServer();

    EXPECT_EQ(log.Count({connected}), 1u) << "the stream was never connected again";
    EXPECT_EQ(stderr_log.Count(changed), 1u);
    EXPECT_EQ(stderr_log.Count("(was +18000 s)") + stderr_log.Count("(was +17999 s)") +
                  stderr_log.Count("(was +18001 s)"),
              1u)
        << stderr_log.Text();
    const std::vector<FileRow> rows = Finished("SIMCLKSET1");
    for (size_t i = 1; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].path);
        EXPECT_LE(rows[i].start - rows[i - 1].end, 1) << "a hole between two files";
    }
}

}  // namespace
}  // namespace cantorel_test
