// Many cameras on one recording server: a camera that never answers or
// answers slowly holds up only itself. Real peers throughout: the server,
// the device access and ONVIF client libraries, devsim's ONVIF cameras,
// GStreamer's RTSP server, and listeners that take a connection and never
// answer (a camera whose web service hangs).
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel_manager.h"
#include "onvif_device.h"
#include "rtspd_peer.h"
#include "library_server_fixture.h"
#include "stderr_capture.h"
#include "test_support.h"

namespace cantorel_test {
namespace {

using Clock = std::chrono::steady_clock;

// A TCP listener on 127.0.0.1 with an ephemeral port, written to *port.
int ListenOnLoopback(int backlog, int* port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A camera whose web service takes the connection and never answers.
class HungListener {
public:
    // Never accepted: the kernel completes the handshakes and keeps what
    // comes.
    HungListener() { fd_ = ListenOnLoopback(64, &port_); }
    ~HungListener() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// An RTSP server in front of rtspd, as cameras misbehave: it redirects
// DESCRIBE (302) to rtspd, answers DESCRIBE 503 for a while after it
// starts, or passes connections through and closes each one after a time.
class RtspFront {
public:
    struct Options {
        int backend_port = 0;
        std::string redirect_to;  // DESCRIBE answered 302 with this Location
        int busy_ms = 0;          // DESCRIBE answered 503 for this long
        int close_after_ms = 0;   // a passed-through connection is closed after this long
    };
    explicit RtspFront(Options o) : options_(std::move(o)), begun_(Clock::now())
    {
        listener_ = ListenOnLoopback(16, &port_);
        thread_ = std::thread([this] { Run(); });
    }
    ~RtspFront()
    {
        stop_ = true;
        thread_.join();
        for (auto& t : served_)
            t.join();
        ::close(listener_);
    }
    std::string Url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/live"; }
    int port() const { return port_; }
    int redirects() const { return redirects_.load(); }
    int refusals() const { return refusals_.load(); }
    int closes() const { return closes_.load(); }

private:
    static std::string Answer(const std::string& request, const std::string& status, const std::string& headers)
    {
        std::smatch m;
        static const std::regex cseq("CSeq: *([0-9]+)", std::regex::icase);
        const std::string n = std::regex_search(request, m, cseq) ? m[1].str() : "0";
        return "RTSP/1.0 " + status + "\r\nCSeq: " + n + "\r\n" + headers + "\r\n";
    }
    void Run()
    {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                served_.emplace_back([this, client] {
                    Serve(client);
                    ::close(client);
                });
        }
    }
    // Answers requests itself until one is to be passed on.
    void Serve(int client)
    {
        std::string pending;
        char buf[65536];
        while (!stop_) {
            const size_t end = pending.find("\r\n\r\n");
            if (end == std::string::npos) {
                pollfd p{client, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0)
                    continue;
                const ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0)
                    return;
                pending.append(buf, size_t(n));
                continue;
            }
            const std::string request = pending.substr(0, end + 4);
            const bool describe = request.rfind("DESCRIBE ", 0) == 0;
            const bool busy = Clock::now() - begun_ < std::chrono::milliseconds(options_.busy_ms);
            std::string reply;
            if (describe && !options_.redirect_to.empty()) {
                redirects_++;
                reply = Answer(request, "302 Moved Temporarily", "Location: " + options_.redirect_to + "\r\n");
            } else if (describe && busy) {
                refusals_++;
                reply = Answer(request, "503 Service Unavailable", "");
            } else if (request.rfind("OPTIONS ", 0) == 0 && (busy || !options_.redirect_to.empty())) {
                reply = Answer(request, "200 OK", "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n");
            } else {
                PassOn(client, pending);
                return;
            }
            pending.erase(0, end + 4);
            ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }
    void PassOn(int client, const std::string& first)
    {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(options_.backend_port));
        if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
            ::send(server, first.data(), first.size(), MSG_NOSIGNAL) <= 0) {
            ::close(server);
            return;
        }
        const Clock::time_point opened = Clock::now();
        char buf[65536];
        while (!stop_) {
            if (options_.close_after_ms > 0 &&
                Clock::now() - opened >= std::chrono::milliseconds(options_.close_after_ms)) {
                closes_++;
                break;
            }
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0)
                continue;
            bool open = true;
            for (int i = 0; i < 2 && open; i++) {
                if (!p[i].revents)
                    continue;
                const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                open = n > 0 && ::send(p[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) == n;
            }
            if (!open)
                break;
        }
        ::close(server);
    }

    const Options options_;
    const Clock::time_point begun_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> redirects_{0}, refusals_{0}, closes_{0};
    std::thread thread_;
    std::vector<std::thread> served_;  // joined at the end
};

class CameraFleet : public LibraryServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(LoadLibraries());
        cantorel::ServerOptions options = RecordingOptions();
        options.recorder.stall_seconds = 4;
        StartServer(options);
        Command(Doc(2, F("StrategyMode", 1) + F("StrategyName", "fleet")));
        Command(Doc(15, F("DiskMap", 1) + F("StrategyId", 1) + F("StorageStrategy", 2)));
        rtspd_ = Rtspd(rtspd_peer::LiveMount());
        ASSERT_TRUE(rtspd_->running());
    }
    void TearDown() override
    {
        if (server_)
            StopServer();
        for (auto& c : cameras_)
            c->Stop();
        ServerFixture::TearDown();
    }

    // GStreamer's RTSP server with the launch line at /live, Digest with the
    // cameras' account.
    static std::unique_ptr<rtspd_peer::Rtspd> Rtspd(const std::string& launch)
    {
        rtspd_peer::Options ro;
        ro.user = "admin";
        ro.password = "secret";
        ro.auth = "digest";
        ro.mounts = {{"/live", launch}};
        return std::make_unique<rtspd_peer::Rtspd>(ro);
    }

    // The presentation times of a file's pictures, in order (ffprobe).
    static std::vector<double> VideoPts(const std::string& path)
    {
        const testsupport::RunResult p = testsupport::Run({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                                          "-show_entries", "packet=pts_time", "-of", "csv=p=0", path});
        std::vector<double> pts;
        std::istringstream in(p.out);
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                pts.push_back(std::atof(line.c_str()));
        std::sort(pts.begin(), pts.end());
        return pts;
    }

    // A devsim ONVIF camera streaming the address (rtspd's live mount when
    // empty).
    devsim::OnvifDevice& Camera(const std::string& stream_uri = "")
    {
        devsim::OnvifOptions o;
        o.created_window_s = 300;
        o.accounts = {{"admin", "secret"}};
        o.profiles = devsim::OnvifCameraProfiles(1);
        o.profiles[0].stream_uri = stream_uri.empty() ? rtspd_->Url("/live") : stream_uri;
        cameras_.push_back(std::make_unique<devsim::OnvifDevice>(o));
        std::string err;
        EXPECT_TRUE(cameras_.back()->Start(&err)) << err;
        return *cameras_.back();
    }

    // Records channel 0 of the ONVIF camera at 127.0.0.1:http_port.
    void Record(int id, const std::string& serial, int http_port)
    {
        Command(Doc(6, F("DeviceId", id) + F("StrategyId", 1) + F("MediaPort", 0) + F("CmdPort", 0) +
                           F("HttpPort", http_port) + F("ProtocolType", 2) + F("Mac", "") + F("UserName", "admin") +
                           F("Password", "secret") + F("Address", "127.0.0.1") + F("SerialNum", serial)));
        Command(Doc(10, F("DeviceId", id) + F("StrategyId", 1) + F("Enable", 1) + F("Channel", 0) +
                            F("Duration", 60) + F("RecordFormat", 1) + Schedule()));
    }

    // Polled more slowly than the fixture's: the conditions read the
    // database while 36 cameras record.
    template <typename Pred>
    static bool Await(Pred pred, int seconds)
    {
        const Clock::time_point until = Clock::now() + std::chrono::seconds(seconds);
        while (!pred()) {
            if (Clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    // The paths of the camera's files with their start times, in order.
    std::vector<std::pair<std::string, int64_t>> Paths(const std::string& serial)
    {
        std::vector<std::pair<std::string, int64_t>> paths;
        try {
            SQLite::Database db((dir_ / "Schedora.db").string(), SQLite::OPEN_READONLY);
            if (!db.tableExists("_" + serial))
                return paths;
            SQLite::Statement st(db, "SELECT path, startTime FROM \"_" + serial + "\" ORDER BY startTime");
            while (st.executeStep())
                paths.emplace_back(st.getColumn(0).getString(), st.getColumn(1).getInt64());
        } catch (const SQLite::Exception&) {
        }
        return paths;
    }

    // Files of the camera begun so far (open or closed).
    size_t Files(const std::string& serial)
    {
        if (server_)
            server_->Flush();
        try {
            SQLite::Database db((dir_ / "Schedora.db").string(), SQLite::OPEN_READONLY);
            if (!db.tableExists("_" + serial))
                return 0;
            return size_t(db.execAndGet("SELECT count(*) FROM \"_" + serial + "\"").getInt64());
        } catch (const SQLite::Exception&) {
            return 0;
        }
    }

    std::unique_ptr<rtspd_peer::Rtspd> rtspd_;
    std::vector<std::unique_ptr<devsim::OnvifDevice>> cameras_;
};

// Three cameras whose web service hangs and one that answers every
// request 3 s late are in the plan; two plain cameras added next start
// recording within 5 s of being added, as they would alone. Then the
// server stops within 5 s: no camera holds its end up.
TEST_F(CameraFleet, HungAndSlowCamerasHoldUpNoOther)
{
    HungListener hung[3];
    for (int i = 0; i < 3; i++)
        Record(10 + i, "SIMHUNG00" + std::to_string(i), hung[i].port());
    devsim::OnvifDevice& slow = Camera();
    for (const char* operation : {"GetSystemDateAndTime", "GetCapabilities", "GetServices", "GetProfiles"})
        slow.SetFault(operation, {devsim::OnvifFaultKind::Delay, 3000, -1});
    Record(13, "SIMSLOW001", slow.port());
    // The hung and slow logins are under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    devsim::OnvifDevice& plain1 = Camera();
    devsim::OnvifDevice& plain2 = Camera();
    const Clock::time_point added = Clock::now();
    Record(20, "SIMPLAIN01", plain1.port());
    Record(21, "SIMPLAIN02", plain2.port());
    std::map<std::string, double> started;
    while (Clock::now() - added < std::chrono::seconds(20) && started.size() < 2) {
        for (const char* serial : {"SIMPLAIN01", "SIMPLAIN02"})
            if (!started.count(serial) && Files(serial) > 0)
                started[serial] = std::chrono::duration<double>(Clock::now() - added).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (const char* serial : {"SIMPLAIN01", "SIMPLAIN02"}) {
        ASSERT_TRUE(started.count(serial)) << serial << " never started recording";
        RecordProperty(std::string("started_") + serial, std::to_string(started[serial]));
        EXPECT_LE(started[serial], 5.0) << serial << " began recording that long after being added";
    }
    EXPECT_EQ(Files("SIMHUNG000") + Files("SIMHUNG001") + Files("SIMHUNG002"), 0u);

    const Clock::time_point stopping = Clock::now();
    StopServer();
    const double stop_s = std::chrono::duration<double>(Clock::now() - stopping).count();
    RecordProperty("stop_seconds", std::to_string(stop_s));
    EXPECT_LE(stop_s, 5.0) << "the server's stop waited for the hung cameras";
}

// Cameras that misbehave beside three hung ones, each told in the log as
// what it did: a DESCRIBE redirected (302) to another port is followed and
// recorded; a camera busy (503) at first is told as busy and recorded once
// it takes requests; AAC audio, which the recorder does not write, is
// named; a camera that closes its connection every 12 s has every close
// told, counted, and keeps at least 85 % of its time recorded. The library's
// lines carry the date and the program like the server's own.
TEST_F(CameraFleet, EveryLogLineSaysWhatTheCameraDid)
{
    std::unique_ptr<rtspd_peer::Rtspd> aac_server =
        Rtspd("( videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=25/1 ! "
              "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 bitrate=500 ! "
              "rtph264pay name=pay0 pt=96 config-interval=-1 "
              "audiotestsrc is-live=true ! audioconvert ! voaacenc ! rtpmp4gpay name=pay1 pt=97 )");
    ASSERT_TRUE(aac_server->running());
    StderrCapture log(dir_ / "stderr.txt");

    HungListener hung[3];
    for (int i = 0; i < 3; i++)
        Record(10 + i, "SIMHUNG00" + std::to_string(i), hung[i].port());

    RtspFront::Options redirect;
    redirect.redirect_to = rtspd_->Url("/live");
    RtspFront redirecting(redirect);
    RtspFront::Options busy;
    busy.backend_port = rtspd_->port();
    busy.busy_ms = 4000;
    RtspFront busy_front(busy);
    RtspFront::Options closing;
    closing.backend_port = rtspd_->port();
    closing.close_after_ms = 12000;
    RtspFront closing_front(closing);

    struct Cam {
        const char* serial;
        std::string url;
    };
    const Cam cams[] = {{"SIMREDIR01", redirecting.Url()},
                        {"SIMBUSY001", busy_front.Url()},
                        {"SIMAAC0001", aac_server->Url("/live")},
                        {"SIMCLOSE01", closing_front.Url()}};
    int id = 20;
    for (const Cam& c : cams) {
        devsim::OnvifDevice& camera = Camera(c.url);
        Record(id++, c.serial, camera.port());
    }
    ASSERT_TRUE(Await([&] { return Files("SIMREDIR01") > 0; }, 20)) << "the redirected camera records";
    ASSERT_TRUE(Await([&] { return Files("SIMBUSY001") > 0; }, 40)) << "the busy camera records once it takes requests";
    ASSERT_TRUE(Await([&] { return Files("SIMAAC0001") > 0; }, 20)) << "the AAC camera's video is recorded";
    ASSERT_TRUE(Await([&] { return closing_front.closes() >= 3; }, 60)) << "the closing camera closed 3 times";
    std::this_thread::sleep_for(std::chrono::seconds(3));  // its last reopening
    const int64_t stopped_at = int64_t(time(nullptr));
    StopServer();

    EXPECT_GE(redirecting.redirects(), 1);
    const std::string rtspd_port = " port " + std::to_string(rtspd_->port());
    EXPECT_FALSE(log.Lines({"redirected DESCRIBE (302) to 127.0.0.1" + rtspd_port}).empty())
        << "the redirect with the new host and port";
    EXPECT_GE(busy_front.refusals(), 1);
    EXPECT_FALSE(log.Lines({"busy (503)"}).empty()) << "a 503 is told as busy";
    EXPECT_TRUE(log.Lines({"the request timed out"}).size() <= 3) << "only the hung cameras time out";
    const std::vector<std::string> aac = log.Lines({"audio (MPEG4-GENERIC) is not recorded"});
    EXPECT_FALSE(aac.empty()) << "the audio the recorder does not write is named";

    const std::vector<std::string> closes = log.Lines({"session ended: the server closed the connection"});
    ASSERT_GE(closes.size(), 3u) << "every close is told";
    EXPECT_NE(closes[1].find("(2 times in the last 10 min)"), std::string::npos) << closes[1];
    EXPECT_NE(closes[2].find("(3 times in the last 10 min)"), std::string::npos) << closes[2];
    // The date and the program, as the server's lines begin.
    static const std::regex prefix("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [^ ]+: onvif stream 1 ");
    for (const std::string& line : closes)
        EXPECT_TRUE(std::regex_search(line, prefix)) << line;

    // The closing camera's pictures cover at least 85 % of the time from
    // its first file to the stop.
    double covered = 0;
    const std::vector<std::pair<std::string, int64_t>> files = Paths("SIMCLOSE01");
    ASSERT_FALSE(files.empty());
    const double watched = double(stopped_at - files.front().second);
    for (const auto& [path, start] : files) {
        const std::vector<double> pts = VideoPts(path);
        // 25 pictures a second: each covers 40 ms (a hole inside a file
        // covers nothing).
        covered += 0.04 * double(pts.size());
    }
    RecordProperty("closing_camera_covered", std::to_string(covered) + " of " + std::to_string(watched));
    EXPECT_GE(covered, 0.85 * watched) << "seconds recorded of the closing camera";
}

// As many ONVIF cameras as the server records (36), on one RTSP server,
// sent to the server at once: the last one records within 10 s of the
// plan, and no camera that records already loses a frame while the others
// log in (25 pictures a second: every step between two pictures of a file
// is 40 ms; one skipped at the source is allowed).
TEST_F(CameraFleet, AFullPlanOfCamerasAllRecordWithinTenSeconds)
{
    // Small pictures: one encoder per camera stays cheap on a small machine.
    std::unique_ptr<rtspd_peer::Rtspd> shared =
        Rtspd("( videotestsrc is-live=true pattern=ball ! video/x-raw,width=160,height=120,framerate=25/1 ! "
              "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 bitrate=100 threads=1 ! "
              "rtph264pay name=pay0 pt=96 config-interval=-1 )");
    ASSERT_TRUE(shared->running());
    constexpr int kCameras = int(cantorel::kMaxRecorders);
    std::vector<int> ports;
    for (int i = 0; i < kCameras; i++)
        ports.push_back(Camera(shared->Url("/live")).port());
    auto serial = [](int i) {
        char text[16];
        std::snprintf(text, sizeof text, "SIMFLEET%02d", i);
        return std::string(text);
    };
    const Clock::time_point sent = Clock::now();
    for (int i = 0; i < kCameras; i++)
        Record(100 + i, serial(i), ports[size_t(i)]);
    std::vector<double> started(kCameras, -1);
    int count = 0;
    while (count < kCameras && Clock::now() - sent < std::chrono::seconds(40)) {
        for (int i = 0; i < kCameras; i++)
            if (started[size_t(i)] < 0 && Files(serial(i)) > 0) {
                started[size_t(i)] = std::chrono::duration<double>(Clock::now() - sent).count();
                count++;
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(count, kCameras) << "cameras that never began recording";
    const double last = *std::max_element(started.begin(), started.end());
    RecordProperty("last_camera_started_s", std::to_string(last));
    EXPECT_LE(last, 10.0) << "the last camera began recording that long after the plan was sent";
    std::this_thread::sleep_for(std::chrono::seconds(3));
    StopServer();

    for (int i = 0; i < kCameras; i++) {
        SCOPED_TRACE(serial(i));
        const auto files = Paths(serial(i));
        ASSERT_FALSE(files.empty());
        for (const auto& [path, start] : files) {
            const std::vector<double> pts = VideoPts(path);
            ASSERT_GE(pts.size(), 25u) << path;
            double largest = 0;
            for (size_t k = 1; k < pts.size(); k++)
                largest = std::max(largest, pts[k] - pts[k - 1]);
            EXPECT_LE(largest, 0.085) << path << ": a frame missing while the others logged in";
        }
    }
}

}  // namespace
}  // namespace cantorel_test
