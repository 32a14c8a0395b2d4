// ONVIF cameras through the DRSA_ exports: the ONVIF adapter over the
// shipped libparlix_onvif_client.so against devsim's ONVIF device, whose
// stream addresses point at rtspd (Digest with the camera's account).
// Login results (a closed or silent RTSP port too), device information, live streams of both library streams
// with complete frame headers, PTZ as the device received it, two sessions
// on one camera.
#include <omnivane.h>

#include <cui_blocks.h>

#include "application/service.h"
#include "protocol/protocol_onvif.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "rtspd_peer.h"
#include "soap_support.h"
#include "test_support.h"

namespace {

struct Frames {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    int bad_headers = 0;
    int keys = 0;
    std::vector<int> codecs;

    static int Proc(int, const MediaFrameRecord* record, void* user)
    {
        auto* self = static_cast<Frames*>(user);
        MediaFrameHeader h{};
        const bool ok = media_frame_header_decode(record->data, size_t(record->length), &h) == 0 &&
                        int(h.payload_length) == record->length - MEDIA_FRAME_HEADER_SIZE &&
                        record->seconds_low == (h.seconds & 0xFFFF) && record->frame_type == h.frame_type;
        {
            std::lock_guard<std::mutex> lock(self->mu);
            ++self->count;
            self->bad_headers += !ok;
            if (h.frame_type == MEDIA_FRAME_TYPE_KEY) {
                ++self->keys;
                self->codecs.push_back(h.codec);
            }
        }
        self->cv.notify_all();
        return 0;
    }
    bool WaitFor(int n)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return count >= n && keys > 0; });
    }
    int Count()
    {
        std::lock_guard<std::mutex> lock(mu);
        return count;
    }
};

class OnvifDevsim : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const rtspd_peer::Media& m = rtspd_peer::Containers();
        rtspd_peer::Options o;
        o.user = soaptest::kUser;
        o.password = soaptest::kPassword;
        o.auth = "digest";
        o.mounts = {{"/main", rtspd_peer::FileMount(m.h264_pcmu_mov, false, "pcmu")},
                    {"/sub", rtspd_peer::FileMount(m.h265_pcma_mov, true, "pcma")}};
        server_ = new rtspd_peer::Rtspd(o);
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override { Start(std::chrono::milliseconds(20000)); }
    void Start(std::chrono::milliseconds login_wait)
    {
        DRSA_CleanUp();
        Protocol::OnvifAdapterTiming timing;
        timing.login_wait = login_wait;
        ASSERT_EQ(DRSA_ApplicationLayer::DeviceAccessService().SetProtocolAdapter(
                      DRSA_PROTOCOL_ONVIF, std::make_unique<Protocol::CProtocolOnvif>(nullptr, timing)),
                  0);
        ASSERT_EQ(DRSA_StartUp(), 0);
        devsim::OnvifOptions o;
        o.profiles = devsim::OnvifCameraProfiles(2);
        o.profiles[0].stream_uri = server_->Url("/main");
        o.profiles[1].stream_uri = server_->Url("/sub");
        device_ = soaptest::StartDevice(o);
    }
    void TearDown() override { DRSA_CleanUp(); }

    DeviceLoginInfo Info(const char* password = soaptest::kPassword) const
    {
        DeviceLoginInfo info{};
        std::strcpy(info.address, "127.0.0.1");
        std::snprintf(info.user, sizeof info.user, "%s", soaptest::kUser);
        std::snprintf(info.password, sizeof info.password, "%s", password);
        info.http_port = uint16_t(device_->port());
        info.protocol_kind = DRSA_PROTOCOL_ONVIF;
        return info;
    }
    // The camera in place of device_ with its clock 5 hours ahead, refusing
    // tokens dated more than 5 minutes from it, as cameras do.
    void StartCameraAhead()
    {
        devsim::OnvifOptions o = device_->options();
        o.port = 0;
        o.clock_offset_s = 5 * 3600;
        o.created_window_s = 300;
        device_ = soaptest::StartDevice(o);
    }
    static int Connect(int login, int type, Frames* frames)
    {
        StreamConnectRequest r{};
        r.stream_type = type;
        int handle = -1;
        const int result = DRSA_RealStreamConnect(&handle, login, &r);
        EXPECT_EQ(result, 0);
        if (result == 0) {
            EXPECT_EQ(DRSA_StreamMediaCB(handle, &Frames::Proc, frames), 0);
        }
        return handle;
    }

    static rtspd_peer::Rtspd* server_;
    std::unique_ptr<devsim::OnvifDevice> device_;
};

rtspd_peer::Rtspd* OnvifDevsim::server_ = nullptr;

TEST_F(OnvifDevsim, LoginInformationStreamsPtzAndLogout)
{
    DeviceLoginInfo info = Info();
    int login = -1;
    ASSERT_EQ(DRSA_UserLogin(&login, &info), 0);

    DeviceInfo d{};
    ASSERT_EQ(DRSA_GetDeviceInfo(login, &d), 0);
    const devsim::OnvifInformation& expected = device_->options().information;
    EXPECT_EQ(std::string(d.board_type), expected.model);
    EXPECT_EQ(std::string(d.manufacturer), expected.manufacturer);
    EXPECT_EQ(std::string(d.serial_number), expected.serial_number);
    EXPECT_EQ(std::string(d.firmware_version), expected.firmware_version);
    EXPECT_STREQ(d.flag_text, "yes");
    EXPECT_EQ(d.device_value2, 1);
    EXPECT_EQ(d.channel_count, 1);

    // Type 6 opens library stream 1 (the first profile, H.264), type 3
    // stream 0 (the second, H.265); frames come without a media control.
    Frames main, sub;
    const int h_main = Connect(login, DRSA_STREAM_MAIN, &main);
    const int h_sub = Connect(login, DRSA_STREAM_SUB, &sub);
    ASSERT_TRUE(main.WaitFor(10));
    ASSERT_TRUE(sub.WaitFor(10));
    {
        std::lock_guard<std::mutex> lock(main.mu);
        EXPECT_EQ(main.bad_headers, 0);
        EXPECT_EQ(main.codecs.front(), MEDIA_CODEC_H264);
    }
    {
        std::lock_guard<std::mutex> lock(sub.mu);
        EXPECT_EQ(sub.bad_headers, 0);
        EXPECT_EQ(sub.codecs.front(), MEDIA_CODEC_H265);
    }

    // PTZ as the device received it: 23 with speed 5 is pan left at -0.5.
    device_->ClearRequests();
    EXPECT_EQ(DRSA_PtzControl(login, 0, 23, 1, 5, 0, 0), 0);
    EXPECT_EQ(DRSA_PtzControl(login, 0, 23, 0, 5, 0, 0), 0);
    EXPECT_EQ(DRSA_PtzControl(login, 0, 25, 1, 5, 0, 0), -1);
    std::vector<devsim::OnvifPtzCall> calls = device_->PtzState().calls;
    std::vector<std::string> moves;
    for (const auto& c : calls)
        if (c.operation == "ContinuousMove" || c.operation == "Stop")
            moves.push_back(c.operation);
    ASSERT_EQ(moves, (std::vector<std::string>{"ContinuousMove", "Stop"}));
    for (const auto& c : calls)
        if (c.operation == "ContinuousMove") {
            EXPECT_TRUE(c.has_pan_tilt);
            EXPECT_NEAR(c.pan_tilt_x, -0.5, 1e-6);
            EXPECT_NEAR(c.pan_tilt_y, 0, 1e-6);
        }
    // Presets 40..42: set, go to, remove preset 1.
    device_->ClearRequests();
    EXPECT_EQ(DRSA_PtzControl(login, 0, 40, 1, 0, 0, 0), 0);
    EXPECT_EQ(device_->PtzState().presets.size(), 1u);
    EXPECT_EQ(DRSA_PtzControl(login, 0, 42, 1, 0, 0, 0), 0);
    EXPECT_EQ(DRSA_PtzControl(login, 0, 41, 1, 0, 0, 0), 0);
    EXPECT_TRUE(device_->PtzState().presets.empty());
    std::vector<std::string> preset_ops;
    for (const auto& c : device_->PtzState().calls)
        preset_ops.push_back(c.operation);
    EXPECT_NE(std::find(preset_ops.begin(), preset_ops.end(), "SetPreset"), preset_ops.end());
    EXPECT_NE(std::find(preset_ops.begin(), preset_ops.end(), "GotoPreset"), preset_ops.end());
    EXPECT_NE(std::find(preset_ops.begin(), preset_ops.end(), "RemovePreset"), preset_ops.end());
    EXPECT_EQ(soaptest::WireProblems(device_->Requests()), "");

    // Without a player the stream table answers 10101; the stream closes.
    EXPECT_EQ(DRSA_RealStreamDisconnect(h_sub), DRSA_ERR_STREAM_TABLE);
    const int after_close = sub.Count();
    EXPECT_EQ(DRSA_RealStreamDisconnect(h_main), DRSA_ERR_STREAM_TABLE);
    EXPECT_EQ(sub.Count(), after_close) << "no frame after the close returned";
    EXPECT_EQ(DRSA_UserLogout(login), 0);
}

// A camera served over https only, with a self-signed certificate: the
// login to "https://<address>" goes over TLS (its password checked there
// too) and its streams open; the same camera named without the scheme is
// not reached in the clear.
TEST_F(OnvifDevsim, AnHttpsOnlyCameraLogsInOverTlsAndStreams)
{
    testsupport::TempDir dir("onvif_https_camera");
    const testsupport::RunResult made =
        testsupport::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-keyout", dir.file("key.pem"), "-out", dir.file("cert.pem"), "-days", "2",
                          "-subj", "/CN=camera", "-addext", "subjectAltName=IP:127.0.0.1"});
    ASSERT_EQ(made.status, 0) << "openssl is needed to make the camera's certificate: " << made.err;
    devsim::OnvifOptions o = device_->options();
    o.port = 0;
    o.tls_cert_pem = testsupport::ReadFileText(dir.file("cert.pem"));
    o.tls_key_pem = testsupport::ReadFileText(dir.file("key.pem"));
    device_ = soaptest::StartDevice(o);
    struct Case {
        const char* address;
        bool logs_in;
    };
    for (const Case c : {Case{"https://127.0.0.1", true}, Case{"127.0.0.1", false}}) {
        SCOPED_TRACE(c.address);
        DeviceLoginInfo info = Info();
        std::snprintf(info.address, sizeof info.address, "%s", c.address);
        int login = -1;
        const int result = DRSA_UserLogin(&login, &info);
        if (!c.logs_in) {
            EXPECT_NE(result, 0);
            continue;
        }
        ASSERT_EQ(result, 0);
        DeviceInfo d{};
        ASSERT_EQ(DRSA_GetDeviceInfo(login, &d), 0);
        EXPECT_EQ(std::string(d.serial_number), device_->options().information.serial_number);
        Frames main;
        const int handle = Connect(login, DRSA_STREAM_MAIN, &main);
        EXPECT_TRUE(main.WaitFor(10));
        DRSA_RealStreamDisconnect(handle);
        EXPECT_EQ(DRSA_UserLogout(login), 0);
    }
}

TEST_F(OnvifDevsim, WrongPasswordAndSilentCamera)
{
    // A password the device refuses: a wrong password (10213).
    DeviceLoginInfo info = Info("wrong");
    int login = 7;
    EXPECT_EQ(DRSA_UserLogin(&login, &info), 10213);
    EXPECT_EQ(login, -1);

    // One the device takes but its RTSP server refuses: the password
    // check fails the login (10213).
    devsim::OnvifOptions o = device_->options();
    o.port = 0;
    o.accounts = {{soaptest::kUser, "other"}};
    device_ = soaptest::StartDevice(o);
    info = Info("other");
    EXPECT_EQ(DRSA_UserLogin(&login, &info), 10213);
    EXPECT_EQ(login, -1);

    // A camera that never answers: the wait (shortened here) ends the login.
    Start(std::chrono::milliseconds(1500));
    device_->SetSilent(true);
    info = Info();
    EXPECT_EQ(DRSA_UserLogin(&login, &info), 10209);
    device_->SetSilent(false);
}

// A camera that answers ONVIF but not on its RTSP port: closed (refused)
// or silent (takes the connection and never answers DESCRIBE, as a hung
// encoder does). Either is an unreachable camera (10209), never a refused
// password.
TEST_F(OnvifDevsim, ClosedOrSilentRtspPortIsUnreachableNotAWrongPassword)
{
    const auto bound = [](bool listening, int* port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        if (listening) {
            EXPECT_EQ(::listen(fd, 8), 0);
        }
        *port = ntohs(a.sin_port);
        return fd;
    };
    int closed_port = 0, silent_port = 0;
    const int closed = bound(false, &closed_port);  // bound, not listening: refused
    const int silent = bound(true, &silent_port);   // the kernel accepts; nobody answers
    struct Case {
        const char* name;
        int port;
    };
    for (const Case& c : {Case{"closed RTSP port", closed_port}, Case{"silent RTSP port", silent_port}}) {
        SCOPED_TRACE(c.name);
        devsim::OnvifOptions o = device_->options();
        o.port = 0;
        o.profiles = devsim::OnvifCameraProfiles(1);
        o.profiles[0].stream_uri = "rtsp://127.0.0.1:" + std::to_string(c.port) + "/main";
        device_ = soaptest::StartDevice(o);
        DeviceLoginInfo info = Info();
        int login = 7;
        EXPECT_EQ(DRSA_UserLogin(&login, &info), 10209);
        EXPECT_EQ(login, -1);
    }
    ::close(closed);
    ::close(silent);
}

TEST_F(OnvifDevsim, TwoSessionsOnOneCamera)
{
    DeviceLoginInfo info = Info();
    int first = -1, second = -1;
    ASSERT_EQ(DRSA_UserLogin(&first, &info), 0);
    ASSERT_EQ(DRSA_UserLogin(&second, &info), 0);
    Frames a, b;
    Connect(first, DRSA_STREAM_SUB, &a);
    const int hb = Connect(second, DRSA_STREAM_SUB, &b);
    ASSERT_TRUE(a.WaitFor(5));
    ASSERT_TRUE(b.WaitFor(5));
    // The first session goes; the second streams on.
    EXPECT_EQ(DRSA_UserLogout(first), 0);
    const int before = b.Count();
    {
        std::unique_lock<std::mutex> lock(b.mu);
        EXPECT_TRUE(b.cv.wait_for(lock, std::chrono::seconds(20), [&] { return b.count >= before + 10; }));
    }
    EXPECT_EQ(DRSA_RealStreamDisconnect(hb), DRSA_ERR_STREAM_TABLE);
    EXPECT_EQ(DRSA_UserLogout(second), 0);
}

struct EventLog {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<int, int>> events;  // {event, data3}

    static int Proc(int, int event, int, int, int data3, void* user)
    {
        auto* self = static_cast<EventLog*>(user);
        {
            std::lock_guard<std::mutex> lock(self->mu);
            self->events.push_back({event, data3});
        }
        self->cv.notify_all();
        return 0;
    }
    // Waits for event (with that data3 unless -1) after the from-th entry;
    // its index, or -1.
    int WaitFor(int event, size_t from, int data3 = -1, std::chrono::seconds timeout = std::chrono::seconds(40))
    {
        std::unique_lock<std::mutex> lock(mu);
        int at = -1;
        cv.wait_for(lock, timeout, [&] {
            for (size_t i = from; i < events.size(); ++i)
                if (events[i].first == event && (data3 < 0 || events[i].second == data3)) {
                    at = int(i);
                    return true;
                }
            return false;
        });
        return at;
    }
};

// The library's reports as events: a stream that began to play gives 16
// with 2, a lost RTSP server 16 and the stream receiving again 4; a device
// that stops answering fails its keep-alive (2) and is back with 4.
TEST_F(OnvifDevsim, StatusReportsReachTheSubscriber)
{
    rtspd_peer::Options ro;
    ro.user = soaptest::kUser;
    ro.password = soaptest::kPassword;
    ro.auth = "digest";
    ro.mounts = {{"/live", rtspd_peer::LiveMount()}};
    auto rtspd = std::make_unique<rtspd_peer::Rtspd>(ro);
    ro.port = rtspd->port();
    devsim::OnvifOptions o = device_->options();
    o.port = 0;
    o.profiles = devsim::OnvifCameraProfiles(1);
    o.profiles[0].stream_uri = rtspd->Url("/live");
    device_ = soaptest::StartDevice(o);

    DeviceLoginInfo info = Info();
    int login = -1;
    ASSERT_EQ(DRSA_UserLogin(&login, &info), 0);
    EventLog log;
    ASSERT_EQ(DRSA_SubscribeEvent(login, DRSA_EVENT_MASK_USUAL, &EventLog::Proc, &log), 0);
    Frames frames;
    const int handle = Connect(login, DRSA_STREAM_MAIN, &frames);
    ASSERT_TRUE(frames.WaitFor(5));
    const int playing = log.WaitFor(DRSA_EVENT_NOTICE, 0, DRSA_NOTICE_STREAM_PLAYING);
    ASSERT_GE(playing, 0) << "the stream's PLAY answer is reported";

    rtspd->Kill();
    const int lost = log.WaitFor(DRSA_EVENT_NOTICE, size_t(playing) + 1);
    ASSERT_GE(lost, 0) << "the stream's end is reported";
    {
        std::lock_guard<std::mutex> lock(log.mu);
        EXPECT_EQ(log.events[size_t(lost)].second, 0) << "a closed stream, not lost media";
    }
    const int before = frames.Count();
    rtspd = std::make_unique<rtspd_peer::Rtspd>(ro);
    ASSERT_GE(log.WaitFor(DRSA_EVENT_ONLINE, size_t(lost)), 0) << "the stream receives again";
    {
        std::unique_lock<std::mutex> lock(frames.mu);
        ASSERT_TRUE(frames.cv.wait_for(lock, std::chrono::seconds(30), [&] { return frames.count > before + 5; }));
    }

    size_t from;
    {
        std::lock_guard<std::mutex> lock(log.mu);
        from = log.events.size();
    }
    device_->SetSilent(true);
    const int offline = log.WaitFor(DRSA_EVENT_OFFLINE, from);
    ASSERT_GE(offline, 0) << "the keep-alive fails";
    device_->SetSilent(false);
    ASSERT_GE(log.WaitFor(DRSA_EVENT_ONLINE, size_t(offline)), 0) << "back";

    EXPECT_EQ(DRSA_UnSubscribeEvent(login, DRSA_EVENT_MASK_USUAL), 0);
    DRSA_RealStreamDisconnect(handle);
    EXPECT_EQ(DRSA_UserLogout(login), 0);
}

// --- cameras whose clock nobody set ---------------------------------------

// A camera whose clock is 5 hours ahead and that refuses tokens dated more
// than 5 minutes from it, as cameras do: logged in and streaming, every
// token it took dated by its clock.
TEST_F(OnvifDevsim, ACameraWhoseClockIsHoursAheadLogsInAndStreams)
{
    StartCameraAhead();

    DeviceLoginInfo info = Info();
    int login = -1;
    ASSERT_EQ(DRSA_UserLogin(&login, &info), 0);
    Frames frames;
    const int handle = Connect(login, DRSA_STREAM_MAIN, &frames);
    EXPECT_TRUE(frames.WaitFor(10));
    int refused = 0;
    for (const devsim::OnvifRequestLog& e : device_->Requests())
        refused += !e.fault.empty();
    EXPECT_EQ(refused, 0) << "no token was refused";
    DRSA_RealStreamDisconnect(handle);
    EXPECT_EQ(DRSA_UserLogout(login), 0);
}

// When the camera's clock cannot be read, the tokens go out by ours and
// the camera refuses them for their time: that login fails with 10250, not
// the wrong password's 10213, which a wrong password on the same camera
// still gives.
TEST_F(OnvifDevsim, ATokenRefusedForItsTimeIsNoWrongPassword)
{
    StartCameraAhead();
    device_->SetFault("GetSystemDateAndTime", {devsim::OnvifFaultKind::Receiver, 0, -1});

    DeviceLoginInfo info = Info();
    int login = 7;
    EXPECT_EQ(DRSA_UserLogin(&login, &info), DRSA_ERR_CLOCK_REFUSED);
    EXPECT_EQ(login, -1);
    info = Info("wrong");
    EXPECT_EQ(DRSA_UserLogin(&login, &info), 10213);
    EXPECT_EQ(login, -1);
}

// Clock texts of the time block: one that is no real date and time, or in
// a year cameras do not take, is refused with 10001 and nothing reaches
// the camera; a real one sets its clock.
TEST_F(OnvifDevsim, ImpossibleClockTextsAreRefusedAndNothingIsSent)
{
    DeviceLoginInfo info = Info();
    int login = -1;
    ASSERT_EQ(DRSA_UserLogin(&login, &info), 0);
    auto put = [&](const std::string& text) {
        std::string block(CUI_TIME_SIZE, '\0');
        block[CUI_TIME_FLAG] = 1;
        block.replace(CUI_TIME_TEXT, text.size(), text);
        const std::string request = "PUT /cgi-bin/configBlock.cgi?block=1006&channel=-1 HTTP/1.1\r\n\r\n" + block;
        char* reply = nullptr;
        int length = -1;
        const int rc = DRSA_TransferCGICommand(login, request.data(), int(request.size()), &reply, &length);
        if (reply)
            DRSA_ReleaseTransferCGIBuffer(login, reply);
        return rc;
    };
    auto sets = [&] {
        int n = 0;
        for (const devsim::OnvifRequestLog& e : device_->Requests())
            n += e.operation == "SetSystemDateAndTime";
        return n;
    };
    struct Case {
        const char* name;
        const char* text;
    };
    const Case refused[] = {
        {"February 31", "20240231T120000"},
        {"February 29 of a common year", "20230229T120000"},
        {"February 29 of 1900, no leap year", "19000229T120000"},
        {"April 31", "20240431T120000"},
        {"month 0", "20240001T120000"},
        {"month 13", "20241301T120000"},
        {"day 0", "20240100T120000"},
        {"hour 24", "20240101T240000"},
        {"minute 60", "20240101T126000"},
        {"second 60", "20240101T120060"},
        {"negative seconds", "20240101T0000-1"},
        {"a plus sign", "2024+101T120000"},
        {"a space", "20240101T12 000"},
        {"year 0", "00000101T120000"},
        {"a year before 1970", "19690101T120000"},
        {"a year past 2037", "20380101T000000"},
        {"no T", "20240101 120000"},
        {"too short", "20240101T12000"},
        {"too long", "20240101T1200000"},
    };
    device_->ClearRequests();
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(put(c.text), DRSA_ERR_BAD_ARGUMENT);
    }
    EXPECT_EQ(sets(), 0) << "nothing was sent";

    EXPECT_EQ(put("20240229T235959"), DRSA_OK) << "February 29 of a leap year";
    EXPECT_EQ(sets(), 1);
    EXPECT_LE(std::llabs(device_->ClockNow() - 1709251199), 5);
    EXPECT_EQ(DRSA_UserLogout(login), 0);
}

// --- configuration files ---------------------------------------------------

// An ONVIF camera has no configuration file to fetch: the download fails
// at connect with 10100 and no handle, and leaves no file behind, so that
// no caller waits on it for ever.
TEST_F(OnvifDevsim, AConfigurationDownloadFailsAtConnect)
{
    DeviceLoginInfo info = Info();
    int login = -1;
    ASSERT_EQ(DRSA_UserLogin(&login, &info), 0);
    testsupport::TempDir dir("onvif_config");
    FileUploadRequest r{};
    r.kind = 3;
    const std::string target = dir.path() + "/camera.xml";
    std::snprintf(r.local_path, sizeof r.local_path, "%s", target.c_str());
    int handle = 7;
    EXPECT_EQ(DRSA_FileDownloadConnect(&handle, login, &r), DRSA_ERR_NOT_SUPPORTED);
    EXPECT_EQ(handle, -1);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::exists(target + ".part"));
    EXPECT_EQ(DRSA_UserLogout(login), 0);
}

}  // namespace

// What an ONVIF camera does not have answers 10100 and makes no handle, so
// that a caller's loop ("0 only when an entry was written", "0: the
// handle is yours") ends at once instead of running for ever.
TEST_F(OnvifDevsim, OperationsOnvifLacksAnswerNotSupportedWithoutAHandle)
{
    DeviceLoginInfo info = Info();
    int login = -1;
    ASSERT_EQ(DRSA_UserLogin(&login, &info), 0);

    RecordSearchRequest search{};
    search.year = 2026;
    search.month = 3;
    search.day = 1;
    HistoryStreamRequest playback{};
    playback.value = 1;
    playback.start = {2026, 3, 1, 0, 0, 0};
    playback.end = {2026, 3, 1, 23, 59, 59};
    VoiceTalkRequest talk{};
    talk.audio_type = 2;
    FileUploadRequest upload{};
    upload.kind = 3;
    std::snprintf(upload.remote_name, sizeof upload.remote_name, "config.bin");
    std::snprintf(upload.local_path, sizeof upload.local_path, "/nonexistent/config.bin");
    struct Opening {
        const char* name;
        std::function<int(int*)> call;
    };
    const Opening openings[] = {
        {"record search", [&](int* h) { return DRSA_HistoryStreamQueryConnect(h, login, &search); }},
        {"playback", [&](int* h) { return DRSA_HistoryStreamCreate(h, login, &playback); }},
        {"talk", [&](int* h) { return DRSA_VoiceStreamConnect(h, login, &talk); }},
        {"upload", [&](int* h) { return DRSA_FileUploadConnect(h, login, &upload); }},
    };
    for (const Opening& c : openings) {
        SCOPED_TRACE(c.name);
        int handle = 77;
        EXPECT_EQ(c.call(&handle), DRSA_ERR_NOT_SUPPORTED);
        EXPECT_EQ(handle, -1);
    }
    RecordSearchEntry entry{};
    EXPECT_NE(DRSA_HistoryStreamQueryNext(0, &entry), 0) << "no search, no entry";

    const std::string cgi = "GET /cgi-bin/deviceInfo.cgi HTTP/1.1\r\n\r\n";
    char* reply = nullptr;
    int length = -1;
    EXPECT_EQ(DRSA_TransferCGICommandV2(login, cgi.c_str(), int(cgi.size()), &reply, &length), DRSA_ERR_NOT_SUPPORTED);
    EXPECT_EQ(reply, nullptr);
    char month[] = "202603";
    uint32_t days = 0;
    EXPECT_EQ(DRSA_DataExistCheck(login, 0, 0, 0, month, &days), DRSA_ERR_NOT_SUPPORTED);
    unsigned char session_info[256] = {};
    EXPECT_EQ(DRSA_GetSessionInfo(login, session_info), DRSA_ERR_NOT_SUPPORTED);

    // A live stream's quality cannot be changed over ONVIF: the stream
    // stays as it was and says so.
    Frames frames;
    const int live = Connect(login, DRSA_STREAM_MAIN, &frames);
    ASSERT_TRUE(frames.WaitFor(3));
    StreamConnectRequest other{};
    other.stream_type = DRSA_STREAM_SUB;
    EXPECT_EQ(DRSA_SetRealStreamQuality(live, &other), DRSA_ERR_NOT_SUPPORTED);
    const int before = frames.Count();
    EXPECT_TRUE(frames.WaitFor(before + 3)) << "the stream goes on";
    DRSA_RealStreamDisconnect(live);
    EXPECT_EQ(DRSA_UserLogout(login), 0);
}
