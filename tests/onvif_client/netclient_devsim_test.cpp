// The ONVIF client library against the simulated ONVIF device, through the
// exports and the connection monitor (short passes): the status reports of
// connects, failures, keep-alives and reconnects, the profile read over a
// table of devices (each request and answer checked by xmllint and the
// namespace table), the device clock, device information, the password
// check and a full table of unreachable cameras.
#include "device_table.h"
#include "library.h"
#include "netclient_support.h"
#include "rtspd_peer.h"
#include "soap_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

using devsim::OnvifAudioCodec;
using devsim::OnvifFault;
using devsim::OnvifFaultKind;
using devsim::OnvifVideoCodec;
using nctest::StatusLog;

namespace {

// Drives the library's exported calls against a simulated camera on loopback and compares what
// three sides recorded: the status events in a StatusLog, the requests the device logged, and the
// slot's camera read through WithCamera. Connecting happens in the monitor's passes and not inside
// netclient_login, so a test logs in, waits for an event and only then asserts. Slots belong to
// the whole process, hence the logout of all of them after each test. Derived fixtures add a
// connected camera for the clock tests and two RTSP servers for the password tests.
class NetclientDevsim : public ::testing::Test {
protected:
    static void SetUpTestSuite() { nctest::StartFastLibrary(); }
    void TearDown() override
    {
        // Logging out comes first: until then the monitor may still report, and log_ has to be
        // able to take the call. Dropping the handler afterwards releases a lambda that may refer
        // to locals of the finished test.
        nctest::LogoutAll();
        log_.OnStatus(nullptr);
    }

    // NETCLIENT_OK says only that a slot was given: a login with a wrong password passes here too
    // and fails later through an event. The log must outlive the slot. tz is in minutes, 480 being
    // 8 hours east.
    int Login(const devsim::OnvifDevice& device, StatusLog* log, const char* password = soaptest::kPassword,
              int tz = 0)
    {
        int slot = -1;
        EXPECT_EQ(netclient_login(&slot, device.options().address.c_str(), device.port(), soaptest::kUser, password,
                                  NETCLIENT_KIND_ONVIF, &StatusLog::Callback, log, tz),
                  NETCLIENT_OK);
        return slot;
    }

    // For occupied slots only, since an empty slot fails the expectation; tests that expect an
    // empty slot call netclient_get_devstat themselves.
    static int DevState(int slot)
    {
        int state = -1;
        EXPECT_EQ(netclient_get_devstat(slot, &state), NETCLIENT_OK);
        return state;
    }

    // Outlives the logouts of TearDown: the monitor reports to it until then.
    StatusLog log_;

    // Names in the order in which the device logged the requests, refused ones included.
    static std::vector<std::string> Operations(const devsim::OnvifDevice& device)
    {
        std::vector<std::string> out;
        for (const devsim::OnvifRequestLog& e : device.Requests())
            out.push_back(e.operation);
        return out;
    }
};

int Count(const std::vector<std::string>& all, const std::string& what)
{
    int n = 0;
    for (const std::string& s : all)
        n += s == what;
    return n;
}

// What the profile read left in a slot's camera.
struct StreamView {
    std::string token, encoder;
    int codec, frame_rate, audio_codec, audio_bits, sample_rate, bit_rate;
};

// Copies the fields inside the callback, so that the assertions work on values which a later
// monitor pass cannot change. The index in the result is the stream number.
std::vector<StreamView> Streams(int slot, int* media2 = nullptr)
{
    std::vector<StreamView> out;
    onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) {
        for (const onvif::StreamSlot& s : c.streams) {
            const onvif::OnvifStreamRecord& r = s.record;
            out.push_back({r.profile_token, r.video_encoder_token, r.codec, r.frame_rate, r.audio_codec, r.audio_bits,
                           r.sample_rate, r.bit_rate});
        }
        if (media2)
            *media2 = c.media2;
        return 0;
    });
    return out;
}

TEST_F(NetclientDevsim, GoodDevicesReport127WithProfilesOnBothStreams)
{
    struct Case {
        const char* name;
        bool media2;
        int profiles;
        OnvifVideoCodec video;
        OnvifAudioCodec audio;
        const char* xaddr_host;
        devsim::OnvifHttpAuth http_auth;
    } cases[] = {
        {"media2, two H.264 profiles", true, 2, OnvifVideoCodec::H264, OnvifAudioCodec::None, "",
         devsim::OnvifHttpAuth::None},
        {"media only, one H.265 profile with G.711", false, 1, OnvifVideoCodec::H265, OnvifAudioCodec::PCMU, "",
         devsim::OnvifHttpAuth::None},
        {"media2, three profiles with G.711, HTTP Digest", true, 3, OnvifVideoCodec::H265, OnvifAudioCodec::PCMA, "",
         devsim::OnvifHttpAuth::Digest},
        {"services announced on 255.255.255.255", true, 2, OnvifVideoCodec::H264, OnvifAudioCodec::None,
         "255.255.255.255", devsim::OnvifHttpAuth::None},
        // 127.0.0.12 is loopback too, but the device listens on 127.0.0.1
        // only: a request sent to the announced neighbour is refused.
        {"services announced on a neighbour 127.0.0.12", false, 2, OnvifVideoCodec::H264, OnvifAudioCodec::None,
         "127.0.0.12", devsim::OnvifHttpAuth::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        devsim::OnvifOptions o;
        o.media2 = c.media2;
        o.profiles = devsim::OnvifProfiles(c.profiles, c.video, c.audio);
        o.xaddr_host = c.xaddr_host;
        o.http_auth = c.http_auth;
        auto device = soaptest::StartDevice(o);
        // log_ is shared by all rows. Without clearing it, the READY of the row before would end
        // the wait below at once and spoil the count of three events.
        log_.Clear();
        const int slot = Login(*device, &log_);
        ASSERT_TRUE(log_.WaitFor(NETCLIENT_STATUS_READY));
        EXPECT_EQ(DevState(slot), onvif::kStateConnected);
        int ready = -1;
        EXPECT_EQ(netclient_is_readyfor_config(slot, &ready), NETCLIENT_OK);
        EXPECT_EQ(ready, 1);
        const std::vector<nctest::Status> events = log_.events();
        ASSERT_EQ(events.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            // The expected order is 1, 2, 7: i + 1 for the first two entries and 7 for the last.
            EXPECT_EQ(events[i].event, int(i < 2 ? i + 1 : 7));
            EXPECT_EQ(events[i].data, 0);
            EXPECT_EQ(events[i].slot, slot);
        }

        int media2 = -1;
        const std::vector<StreamView> streams = Streams(slot, &media2);
        EXPECT_EQ(media2, c.media2 ? 1 : 0);
        const int codec = c.video == OnvifVideoCodec::H265 ? 13 : 1;
        // Stream 1 has the first profile, stream 0 the second (none yet
        // for a device with one profile); a third is never assigned.
        EXPECT_EQ(streams[1].token, "Profile_1");
        EXPECT_EQ(streams[1].encoder, "VideoEncoder_1");
        EXPECT_EQ(streams[0].token, c.profiles > 1 ? "Profile_2" : "");
        for (int s = 0; s < 2; ++s) {
            // A device with one profile leaves stream 0 without a token after the first read, so
            // its other fields have no expected values.
            if (streams[s].token.empty())
                continue;
            SCOPED_TRACE(s);
            EXPECT_EQ(streams[s].codec, codec);
            EXPECT_EQ(streams[s].frame_rate, 25);
            const bool audio = c.audio != OnvifAudioCodec::None;
            // Both G.711 variants come out as the same code 4 with the same 16 bits, 8000 Hz and
            // 64000 bit/s; without audio all four fields are 0.
            EXPECT_EQ(streams[s].audio_codec, audio ? 4 : 0);
            EXPECT_EQ(streams[s].audio_bits, audio ? 16 : 0);
            EXPECT_EQ(streams[s].sample_rate, audio ? 8000 : 0);
            EXPECT_EQ(streams[s].bit_rate, audio ? 64000 : 0);
        }

        // Every request reached the device at the login address, each
        // document is well-formed, and each operation is in its service's
        // namespace; the profiles came from media2 when it is offered.
        std::vector<std::string> documents;
        const std::vector<devsim::OnvifRequestLog> requests = device->Requests();
        std::vector<std::string> operations;
        for (const devsim::OnvifRequestLog& e : requests) {
            if (e.status == 401)
                continue;  // the Digest challenge
            EXPECT_EQ(e.status, 200) << e.operation << " " << e.fault;
            EXPECT_EQ(soaptest::NamespaceMismatch(e), "");
            // The password must not appear in clear in any request body.
            EXPECT_EQ(e.body.find(soaptest::kPassword), std::string::npos);
            // Requests and answers are collected so that one xmllint call after the loop checks
            // them all.
            documents.push_back(e.body);
            documents.push_back(e.answer);
            operations.push_back(e.operation);
            if (e.operation == "GetProfiles") {
                EXPECT_EQ(e.path, c.media2 ? "/onvif/media2_service" : "/onvif/media_service");
            }
        }
        EXPECT_EQ(soaptest::Xmllint(documents), "");
        // Guards the begin() + 4 below, which would run past the end of a shorter list.
        ASSERT_GE(operations.size(), 4u);
        // Only the first four operations have a fixed order. The clock read leads, because the
        // tokens of the later requests are dated by the camera's clock.
        EXPECT_EQ(std::vector<std::string>(operations.begin(), operations.begin() + 4),
                  (std::vector<std::string>{"GetSystemDateAndTime", "GetCapabilities", "GetServices", "GetProfiles"}));
        // The device is destroyed at the end of this round. A slot still logged in would go on
        // polling it and report failures into the log of the next row.
        EXPECT_EQ(netclient_logout(slot), NETCLIENT_OK);
    }
}

TEST_F(NetclientDevsim, ASingleProfileReachesStreamZeroAtTheNextRead)
{
    auto device = soaptest::StartDevice({});
    const int slot = Login(*device, &log_);
    ASSERT_TRUE(log_.WaitFor(NETCLIENT_STATUS_READY));
    EXPECT_EQ(Streams(slot)[0].token, "");
    // Calls the read directly instead of waiting for a reconnect. The first read gave the only
    // profile to stream 1; this second one finds no other profile and gives the same one to stream
    // 0, so both end up sharing it.
    onvif::WithCamera(slot, [](onvif::ipc_onvif& c) { return c.read_profiles(); });
    EXPECT_EQ(Streams(slot)[0].token, "Profile_1");
    EXPECT_EQ(Streams(slot)[1].token, "Profile_1");
}

TEST_F(NetclientDevsim, AFailingConnectReports6UntilTheFirstSuccessAndAReconnect10)
{
    auto device = soaptest::StartDevice({});
    // The last number is how many requests the fault hits: two refusals, matching the two events 6
    // expected below, before the third attempt gets through.
    device->SetFault("GetCapabilities", {OnvifFaultKind::NotAuthorized, 0, 2});
    const int slot = Login(*device, &log_);
    ASSERT_TRUE(log_.WaitFor(NETCLIENT_STATUS_READY));
    // A dropped keep-alive: 11, then the next pass connects again.
    device->SetFault("GetCapabilities", {OnvifFaultKind::Drop, 0, 1});
    // 10 is the last event of a reconnect, so the list read next is complete.
    ASSERT_TRUE(log_.WaitFor(NETCLIENT_STATUS_RECONNECTED));
    const std::vector<nctest::Status> events = log_.events();
    std::vector<std::pair<int, int>> seen;
    for (const nctest::Status& s : events)
        seen.emplace_back(s.event, s.data);
    // A reconnect repeats the whole sequence 1, 2, 7 and adds 10 after it. The first success has
    // no 10, although two failures came before it. Events 11 and 10 carry -1 as data, where a
    // failed login carries its reason.
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{
                        {6, NETCLIENT_LOGIN_REFUSED}, {6, NETCLIENT_LOGIN_REFUSED}, {1, 0}, {2, 0}, {7, 0}, {11, -1},
                        {1, 0}, {2, 0}, {7, 0}, {10, -1}}));
    EXPECT_EQ(DevState(slot), onvif::kStateConnected);
}

TEST_F(NetclientDevsim, RefusedCredentialsLeaveState3AndAre6OnEveryAttempt)
{
    auto device = soaptest::StartDevice({});
    const int slot = Login(*device, &log_, "wrong");
    // Waits for three failures, which shows that refused credentials do not end the attempts.
    ASSERT_TRUE(log_.WaitFor(NETCLIENT_STATUS_LOGIN_FAILED, 3));
    EXPECT_EQ(DevState(slot), onvif::kStateConnectFailed);
    int ready = -1;
    EXPECT_EQ(netclient_is_readyfor_config(slot, &ready), NETCLIENT_OK);
    EXPECT_EQ(ready, 0);
    // The monitor keeps trying while this runs, so there may be more than three entries by now.
    // The loops therefore check what each one is and not how many there are.
    for (int event : log_.Events())
        EXPECT_EQ(event, NETCLIENT_STATUS_LOGIN_FAILED);
    for (const nctest::Status& s : log_.events())
        EXPECT_EQ(s.data, NETCLIENT_LOGIN_REFUSED);
}

// Cameras word their refusals as they like, in any language and with time
// words in a wrong password's reason. A refusal is the clock's only when
// the camera's clock, read again, has moved and a token dated by it is
// taken: the login then goes on at once. Otherwise it is a wrong password
// (3), whatever its words.
TEST_F(NetclientDevsim, RefusalsAreJudgedByTheMeasuredClockNotByTheirWords)
{
    using Reasons = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        devsim::OnvifRefusalText password_refusal, expired_refusal;
        const char* password;
        int64_t clock_step_s;  // just after the login's first clock read
        int failure;           // the first report's data; 0: logged in
    };
    const Case cases[] = {
        {"a wrong password: the digest created from it does not match",
         {"ter:NotAuthorized", Reasons{{"en", "The digest created from the password does not match"}}}, {}, "wrong",
         0, NETCLIENT_LOGIN_REFUSED},
        {"a wrong password: try again after some time",
         {"wsse:FailedAuthentication", Reasons{{"en", "Authentication failed, try again after some time"}}}, {},
         "wrong", 0, NETCLIENT_LOGIN_REFUSED},
        {"a wrong password: authentication failed (timeout)",
         {"ter:NotAuthorized", Reasons{{"en", "Authentication failed (timeout waiting for a valid token)"}}}, {},
         "wrong", 0, NETCLIENT_LOGIN_REFUSED},
        {"a wrong password on a camera whose clock moved",
         {"ter:NotAuthorized", Reasons{{"en", "Security token expired or invalid"}}}, {}, "wrong", 2 * 3600,
         NETCLIENT_LOGIN_REFUSED},
        {"an expired token (wsse:MessageExpired)", {}, {}, soaptest::kPassword, 2 * 3600, 0},
        {"a clock refused as a generic Sender not Authorized", {},
         {"ter:NotAuthorized", Reasons{{"en", "Sender not Authorized"}}}, soaptest::kPassword, 2 * 3600, 0},
        {"a clock refused with the English reason second", {},
         {"ter:NotAuthorized", Reasons{{"de", "Anmeldung abgelehnt"}, {"en", "The message has expired"}}},
         soaptest::kPassword, -3 * 3600, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        devsim::OnvifOptions o;
        // Tokens may be at most 300 s off the device's clock. A step of 2 or 3 hours thus spoils
        // every token dated by the first clock read, while rows with step 0 can be refused for the
        // password alone.
        o.created_window_s = 300;
        o.password_refusal = c.password_refusal;
        o.expired_refusal = c.expired_refusal;
        o.clock_step_after_first_read_s = c.clock_step_s;
        auto device = soaptest::StartDevice(o);
        // Each row has its own log, which is why the slot is logged out at the end of the round:
        // TearDown would come after this log is gone.
        StatusLog log;
        const int slot = Login(*device, &log, c.password);
        // Either outcome ends the wait. Waiting for the expected one alone would turn a wrong
        // verdict into a timeout that says nothing about what happened.
        ASSERT_TRUE(log.WaitUntil([](const std::vector<nctest::Status>& all) {
            for (const nctest::Status& s : all)
                if (s.event == NETCLIENT_STATUS_LOGIN_FAILED || s.event == NETCLIENT_STATUS_READY)
                    return true;
            return false;
        }));
        nctest::Status first{};
        // Only the first verdict counts. A login that reported a failure and succeeded on a later
        // pass would otherwise look the same as one that went on at once.
        for (const nctest::Status& s : log.events())
            if (s.event == NETCLIENT_STATUS_LOGIN_FAILED || s.event == NETCLIENT_STATUS_READY) {
                first = s;
                break;
            }
        if (c.failure == 0) {
            EXPECT_EQ(first.event, NETCLIENT_STATUS_READY) << "login failure " << first.data;
            EXPECT_EQ(DevState(slot), onvif::kStateConnected);
        } else {
            EXPECT_EQ(first.event, NETCLIENT_STATUS_LOGIN_FAILED);
            EXPECT_EQ(first.data, c.failure);
        }
        EXPECT_EQ(netclient_logout(slot), NETCLIENT_OK);
    }
}

// A camera 5 hours ahead whose clock someone sets 2 hours further while it
// is connected: the next keep-alive is refused for its token, reads the
// clock again and is taken; no keep-alive failure, no reconnect (its
// streams would close), and one line with the old and new offset.
TEST_F(NetclientDevsim, AClockSetOnTheCameraCostsNoReconnectAndIsLoggedOnce)
{
    devsim::OnvifOptions o;
    // The camera starts 5 hours ahead and accepts 300 s of difference, so the login itself
    // succeeds only with tokens dated by the camera's clock.
    o.clock_offset_s = 5 * 3600;
    o.created_window_s = 300;
    auto device = soaptest::StartDevice(o);
    const int slot = Login(*device, &log_);
    ASSERT_TRUE(log_.WaitFor(NETCLIENT_STATUS_READY));
    // Capturing begins before the clock is moved, so the log line cannot be missed.
    testing::internal::CaptureStderr();
    // Absolute time, 7 hours ahead of ours: 2 hours beyond the offset the library has measured,
    // far outside the 300 s window.
    device->SetClock(int64_t(std::time(nullptr)) + 7 * 3600);
    device->ClearRequests();
    // The refused keep-alive, its second try, and two keep-alives after.
    const bool kept_alive = device->WaitForRequests("GetCapabilities", 4, 15000);
    // Fetched before the assertion on the wait, so that capturing ends even when the test stops
    // there.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(kept_alive);
    // Still just the three events of the first connect: neither an 11 nor a 10 was added.
    EXPECT_EQ(log_.Events(), (std::vector<int>{NETCLIENT_STATUS_CAPABILITIES, NETCLIENT_STATUS_LOGGED_IN,
                                               NETCLIENT_STATUS_READY}));
    EXPECT_EQ(DevState(slot), onvif::kStateConnected);
    int faults = 0;
    std::string seen;
    for (const devsim::OnvifRequestLog& e : device->Requests()) {
        faults += !e.fault.empty();
        seen += e.operation + " " + e.fault + "\n";
    }
    // A second fault would mean that the retry was again dated by the old offset. The collected
    // names show the order of requests when this fails.
    EXPECT_EQ(faults, 1) << "one refusal; the requests:\n" << seen;
    size_t lines = 0;
    // Resumes the search one character after each hit, so a second line with the same words would
    // be counted.
    for (size_t at = err.find("clock was changed"); at != std::string::npos; at = err.find("clock was changed", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << err;
    EXPECT_NE(err.find("127.0.0.1 port " + std::to_string(device->port())), std::string::npos) << err;
    std::smatch offsets;
    // The first group is the new offset and the second the old one, both with their sign.
    ASSERT_TRUE(std::regex_search(err, offsets, std::regex(R"(([+-]\d+) s from ours \(was ([+-]\d+) s\))"))) << err;
    // Two seconds of tolerance cover the time between setting the clock and measuring it.
    EXPECT_LE(std::llabs(std::stoll(offsets[1].str()) - 7 * 3600), 2) << err;
    EXPECT_LE(std::llabs(std::stoll(offsets[2].str()) - 5 * 3600), 2) << err;
}

TEST_F(NetclientDevsim, ASilentDeviceFailsTheKeepAliveOfThe21stPassAndIsReconnected)
{
    auto device = soaptest::StartDevice({});
    // Set by the handler during the connecting pass and read only after the keep-alive failure has
    // been waited for.
    uint64_t ready_pass = 0;
    // Locals are destroyed in reverse order, so this one goes before ready_pass and device, which
    // the handler uses. TearDown's logout would come only after both are gone.
    nctest::LogoutAtEnd end;
    // Silence falls inside the pass that connected, before any keep-alive.
    log_.OnStatus([&](const nctest::Status& s) {
        // Only the first READY silences the device. The reconnect reports READY again, and
        // silencing it there would break the connection the test ends with.
        if (s.event == NETCLIENT_STATUS_READY && ready_pass == 0) {
            ready_pass = s.pass;
            device->SetSilent(true);
        }
    });
    const int slot = Login(*device, &log_);
    ASSERT_TRUE(log_.WaitFor(NETCLIENT_STATUS_KEEPALIVE_FAILED));
    const std::vector<nctest::Status> events = log_.events();
    // 1, 2 and 7 from the connect, then 11.
    ASSERT_EQ(events.size(), 4u);
    // The connecting pass counts as the first: passes 1 to 20 send
    // nothing, the 21st sends GetCapabilities.
    EXPECT_EQ(events[3].pass, ready_pass + 20);
    int ready = -1;
    EXPECT_EQ(netclient_is_readyfor_config(slot, &ready), NETCLIENT_OK);
    EXPECT_EQ(ready, 0);
    // Undone only after the failure has been checked; from here on the next connect attempt can
    // succeed.
    device->SetSilent(false);
    ASSERT_TRUE(log_.WaitFor(NETCLIENT_STATUS_RECONNECTED));
    EXPECT_EQ(log_.Events(), (std::vector<int>{1, 2, 7, 11, 1, 2, 7, 10}));
    EXPECT_EQ(DevState(slot), onvif::kStateConnected);
}

TEST_F(NetclientDevsim, SixtyFourUnreachableCamerasFillTheTable)
{
    // A port where nothing listens, so a connect attempt on loopback is refused quickly and 64 of
    // them do not have to wait for timeouts.
    nctest::ClosedPort closed;
    for (int i = 0; i < NETCLIENT_SLOTS; ++i) {
        const std::string ip = "127.0.0." + std::to_string(i + 1);
        int slot = -1;
        ASSERT_EQ(netclient_login(&slot, ip.c_str(), closed.port(), "admin", "pw", 1, &StatusLog::Callback, &log_, 0),
                  NETCLIENT_OK);
        // Free slots are handed out from the lowest index up.
        EXPECT_EQ(slot, i);
    }
    int slot = -1;
    // The address differs from the 64 before it, so the refusal comes from the full table and not
    // from a camera logged in twice.
    EXPECT_EQ(netclient_login(&slot, "127.0.0.65", closed.port(), "admin", "pw", 1, nullptr, nullptr, 0),
              NETCLIENT_NO_FREE_SLOT);
    EXPECT_EQ(slot, -1);
    // One monitor thread tries each of them.
    ASSERT_TRUE(log_.WaitUntil([](const std::vector<nctest::Status>& all) {
        // Counts slots and not events: a camera that is tried again reports again, so 64 failures
        // could otherwise come from fewer than 64 cameras.
        bool failed[NETCLIENT_SLOTS] = {};
        int n = 0;
        for (const nctest::Status& s : all)
            if (s.event == NETCLIENT_STATUS_LOGIN_FAILED && !failed[s.slot]) {
                failed[s.slot] = true;
                ++n;
            }
        return n == NETCLIENT_SLOTS;
    }));
    EXPECT_EQ(DevState(63), onvif::kStateConnectFailed);
}

TEST_F(NetclientDevsim, ACameraLoggedOutByItsOwnStatusCallbackGoesAfterThePass)
{
    auto device = soaptest::StartDevice({});
    log_.OnStatus([](const nctest::Status& s) {
        // LOGGED_IN comes before READY, so the logout is requested while the library is still in
        // the middle of connecting this camera and calling back.
        if (s.event == NETCLIENT_STATUS_LOGGED_IN)
            netclient_logout(s.slot);
    });
    const int slot = Login(*device, &log_);
    // READY still arrives after the logout, which shows that the request only marks the camera and
    // does not remove it under the running pass.
    ASSERT_TRUE(log_.WaitFor(NETCLIENT_STATUS_READY));
    // The logout is carried out before the reporting pass ends.
    ASSERT_TRUE(onvif::WaitMonitorPasses(onvif::MonitorPasses(), 10000));
    int state = 0;
    EXPECT_EQ(netclient_get_devstat(slot, &state), NETCLIENT_EMPTY_SLOT);
    const size_t requests = device->Requests().size();
    // Three more passes without a new request show that the monitor no longer visits the slot.
    ASSERT_TRUE(onvif::WaitMonitorPasses(onvif::MonitorPasses() + 3, 10000));
    EXPECT_EQ(device->Requests().size(), requests);
    EXPECT_EQ(log_.Events(), (std::vector<int>{1, 2, 7}));
}

// --- device clock ---------------------------------------------------------

class NetclientClock : public NetclientDevsim {
protected:
    void SetUp() override
    {
        device_ = soaptest::StartDevice({});
        slot_ = Login(*device_, &log_);
        ASSERT_TRUE(log_.WaitFor(NETCLIENT_STATUS_READY));
        // Drops the requests of the connect, so that a test sees only what its own calls caused.
        device_->ClearRequests();
    }
    // The requests that try to change the clock, refused ones included; an empty result means the
    // library decided to send nothing.
    std::vector<devsim::OnvifRequestLog> Sets() const
    {
        std::vector<devsim::OnvifRequestLog> out;
        for (const devsim::OnvifRequestLog& e : device_->Requests())
            if (e.operation == "SetSystemDateAndTime")
                out.push_back(e);
        return out;
    }
    static int64_t Now() { return int64_t(std::time(nullptr)); }

    // Destroyed with the fixture, hence after TearDown has logged the slot out.
    std::unique_ptr<devsim::OnvifDevice> device_;
    int slot_ = -1;
};

TEST_F(NetclientClock, TheSameTimeAndZoneSendNothing)
{
    // Two seconds of difference count as the same time, and offset 0 is the zone the device
    // already has.
    EXPECT_EQ(netclient_set_time_withTZ(slot_, nctest::CalendarOf(Now() + 2), 0), NETCLIENT_OK);
    EXPECT_TRUE(Sets().empty());
    // The comparison costs one clock read, the only trace of the call on the device.
    EXPECT_EQ(Count(Operations(*device_), "GetSystemDateAndTime"), 1);
}

TEST_F(NetclientClock, ADistantClockGetsTheTimeAndTheZone)
{
    device_->SetClock(Now() - 3600);
    // 330 minutes east become CST-5:30:00: the sign is turned around, as in POSIX zone strings,
    // where east is negative.
    EXPECT_EQ(netclient_set_time_withTZ(slot_, nctest::CalendarOf(Now()), 330), NETCLIENT_OK);
    ASSERT_EQ(Sets().size(), 1u);
    EXPECT_NE(Sets()[0].body.find("<tt:TZ>CST-5:30:00</tt:TZ>"), std::string::npos) << Sets()[0].body;
    EXPECT_EQ(device_->TimeZone(), "CST-5:30:00");
    // Allows for the seconds that pass between the call and this check.
    EXPECT_LE(std::llabs(device_->ClockNow() - Now()), 3);
    EXPECT_EQ(soaptest::Xmllint({Sets()[0].body, Sets()[0].answer}), "");
}

TEST_F(NetclientClock, AnOffsetOutsideTheTableSendsTheTimeWithoutAZone)
{
    // The device has a zone and the request none: counted as a change.
    EXPECT_EQ(netclient_set_time_withTZ(slot_, nctest::CalendarOf(Now()), 75), NETCLIENT_OK);
    // The time alone would not have caused a request, as the device's clock already agrees with
    // ours.
    ASSERT_EQ(Sets().size(), 1u);
    EXPECT_EQ(Sets()[0].body.find("TimeZone"), std::string::npos);
    // A request without a zone leaves the device's own zone in place.
    EXPECT_EQ(device_->TimeZone(), "CST-0:00:00");
    device_->ClearRequests();
    // netclient_set_time takes no zone at all, so it too sends although the time is the same.
    EXPECT_EQ(netclient_set_time(slot_, nctest::CalendarOf(Now())), NETCLIENT_OK);
    EXPECT_EQ(Sets().size(), 1u);
}

// A calendar time that does not exist, or in a year a camera's clock does
// not hold, is refused with 8 before anything goes to the camera: sent, a
// camera would take Feb 31 as Mar 2 or 0:0:-1 as the minute before.
TEST_F(NetclientClock, ATimeThatDoesNotExistIsRefusedAndNothingIsSent)
{
    // With the clock an hour off, an accepted time would surely be sent. The empty request list
    // below thus proves a refusal and not a clock that happened to agree.
    device_->SetClock(Now() - 3600);
    // Takes dates as people write them and stores them the way struct tm does: years from 1900 and
    // months from 0. Year 0 becomes -1900 and month 13 becomes 12.
    auto at = [](int year, int month, int day, int hour, int minute, int second) {
        NetclientCalendarTime t{};
        t.year = year - 1900;
        t.month = month - 1;
        t.day = day;
        t.hour = hour;
        t.minute = minute;
        t.second = second;
        return t;
    };
    struct Case {
        const char* name;
        NetclientCalendarTime t;
    };
    const Case cases[] = {
        {"February 31", at(2024, 2, 31, 12, 0, 0)},
        {"February 29 of 2023", at(2023, 2, 29, 12, 0, 0)},
        {"negative seconds", at(2024, 1, 1, 0, 0, -1)},
        {"second 60", at(2024, 1, 1, 0, 0, 60)},
        {"hour 24", at(2024, 1, 1, 24, 0, 0)},
        {"month 13", at(2024, 13, 1, 0, 0, 0)},
        {"year 0", at(0, 1, 1, 0, 0, 0)},
        {"2038", at(2038, 1, 1, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(netclient_set_time(slot_, c.t), NETCLIENT_BAD_ARGUMENT);
    }
    // Not even the clock read goes out, so the check comes before any traffic.
    EXPECT_TRUE(device_->Requests().empty());
    // The counterpart to the refused rows: a leap day that exists, at the last second of the day,
    // goes through.
    EXPECT_EQ(netclient_set_time(slot_, at(2024, 2, 29, 23, 59, 59)), NETCLIENT_OK) << "February 29 of 2024";
    EXPECT_EQ(Sets().size(), 1u);
}

// A camera 5 hours ahead that takes tokens only within 5 minutes of its
// clock: logged in, its clock set to ours, and later requests still taken
// (their tokens follow the clock just set).
TEST_F(NetclientClock, TokensFollowTheCamerasClockAcrossItsSetting)
{
    devsim::OnvifOptions o;
    o.clock_offset_s = 5 * 3600;
    o.created_window_s = 300;
    // A second device, because the fixture's own one runs without a clock offset.
    auto ahead = soaptest::StartDevice(o);
    StatusLog log;
    const int slot = Login(*ahead, &log);
    ASSERT_TRUE(log.WaitFor(NETCLIENT_STATUS_READY));
    OnvifDeviceInfo info{};
    // This token has to be dated 5 hours ahead of our clock to be taken.
    EXPECT_EQ(netclient_get_devinfo(slot, &info), NETCLIENT_OK);
    EXPECT_EQ(netclient_set_time(slot, nctest::CalendarOf(Now())), NETCLIENT_OK);
    EXPECT_LE(std::llabs(ahead->ClockNow() - Now()), 3);
    // The camera now runs on our time. A token still dated 5 hours ahead would miss the 300 s
    // window, so the stored offset has to change with the setting.
    EXPECT_EQ(netclient_get_devinfo(slot, &info), NETCLIENT_OK);
    for (const devsim::OnvifRequestLog& e : ahead->Requests())
        EXPECT_EQ(e.fault, "") << e.operation;
    // log is a local of this test and would be gone by the time TearDown logs the slot out.
    EXPECT_EQ(netclient_logout(slot), NETCLIENT_OK);
}

TEST_F(NetclientClock, RefusalsAreFailuresAndCredentialRefusals13)
{
    // The refused requests never move the clock, so the hour of difference lasts and each row
    // makes the library send again.
    device_->SetClock(Now() - 3600);
    struct Case {
        const char* name;
        OnvifFaultKind fault;
        int expected;
    } cases[] = {{"a Receiver fault", OnvifFaultKind::Receiver, NETCLIENT_FAILED},
                 {"HTTP 500", OnvifFaultKind::Http500, NETCLIENT_FAILED},
                 {"NotAuthorized", OnvifFaultKind::NotAuthorized, NETCLIENT_AUTH_FAILED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fault hits one request and is then used up, so each row starts with its own.
        device_->SetFault("SetSystemDateAndTime", {c.fault, 0, 1});
        EXPECT_EQ(netclient_set_time_withTZ(slot_, nctest::CalendarOf(Now()), 60), c.expected);
    }
    // 60 minutes were asked for three times and refused each time, so the zone is still the first
    // one.
    EXPECT_EQ(device_->TimeZone(), "CST-0:00:00");
}

// --- device information ----------------------------------------------------

TEST_F(NetclientDevsim, DeviceInformationLandsAtItsOffsets)
{
    devsim::OnvifOptions o;
    o.information.manufacturer = "Talvoro Labs";
    o.information.model = "ONVIF-SIM-2";
    // Only the part before the line break is expected in the record, as V2.1.0.
    o.information.firmware_version = "V2.1.0\nbuild 240101";
    o.information.serial_number = "SIM0000202";
    // Longer than its field: 63 characters and the closing zero fill the 64 bytes.
    o.information.hardware_id = std::string(70, 'h');
    // Devices check the token's Created against their clock; a caller in a
    // zone 8 hours east still gets its tokens taken.
    o.created_window_s = 60;
    auto device = soaptest::StartDevice(o);
    // No wait for READY follows: the next call has to work whether or not the monitor has
    // connected the camera yet.
    const int slot = Login(*device, &log_, soaptest::kPassword, 480);

    unsigned char record[sizeof(OnvifDeviceInfo)];
    // The fill makes any byte the library did not write recognisable, before, between and after
    // the fields.
    std::memset(record, 0x5A, sizeof record);
    ASSERT_EQ(netclient_get_devinfo(slot, reinterpret_cast<OnvifDeviceInfo*>(record)), NETCLIENT_OK);
    auto text = [&](size_t offset) { return std::string(reinterpret_cast<const char*>(record + offset)); };
    // The first 4 bytes stay untouched. The five texts follow in steps of 64, at 4, 68, 132, 196
    // and 260, and end at 324.
    EXPECT_EQ(std::memcmp(record, "\x5A\x5A\x5A\x5A", 4), 0);
    EXPECT_EQ(text(4), "Talvoro Labs");
    EXPECT_EQ(text(68), "ONVIF-SIM-2");
    EXPECT_EQ(text(132), "V2.1.0");
    EXPECT_EQ(text(196), "SIM0000202");
    EXPECT_EQ(text(260), std::string(63, 'h'));
    EXPECT_EQ(record[324], 0x5A);  // nothing written past the fields

    // A failed request must leave the caller's record as it was, compared here byte for byte.
    device->SetFault("GetDeviceInformation", {OnvifFaultKind::Http500, 0, 1});
    unsigned char before[sizeof record];
    std::memcpy(before, record, sizeof record);
    EXPECT_EQ(netclient_get_devinfo(slot, reinterpret_cast<OnvifDeviceInfo*>(record)), NETCLIENT_FAILED);
    EXPECT_EQ(std::memcmp(record, before, sizeof record), 0);
}

// --- password check --------------------------------------------------------

// The camera's RTSP side is rtspd (Digest), with the account devsim knows
// or with another password.
class NetclientPassword : public NetclientDevsim {
protected:
    static void SetUpTestSuite()
    {
        // This static function hides the base's one, so the library's start has to be called by
        // name.
        NetclientDevsim::SetUpTestSuite();
        rtspd_peer::Options o;
        o.user = soaptest::kUser;
        o.password = soaptest::kPassword;
        o.auth = "digest";
        o.mounts = {{"/live", rtspd_peer::LiveMount()}};
        // The servers are started once and shared by the tests of this suite, as no test changes
        // them.
        same_ = new rtspd_peer::Rtspd(o);
        // The second server differs in its password only; user and mount stay the same, so a
        // refusal there can only be about the password.
        o.password = "0ther-password";
        other_ = new rtspd_peer::Rtspd(o);
    }
    static void TearDownTestSuite()
    {
        delete same_;
        delete other_;
        same_ = other_ = nullptr;
    }

    // A device whose profiles' stream addresses are uris, in order.
    static std::unique_ptr<devsim::OnvifDevice> Device(const std::vector<std::string>& uris, bool media2,
                                                       const char* xaddr_host = "")
    {
        devsim::OnvifOptions o;
        // One profile for each address, which keeps the index in the loop below within range.
        o.profiles = devsim::OnvifProfiles(int(uris.size()));
        for (size_t i = 0; i < uris.size(); ++i)
            o.profiles[i].stream_uri = uris[i];
        o.media2 = media2;
        o.xaddr_host = xaddr_host;
        return soaptest::StartDevice(o);
    }

    // Answers directly, without a slot or a status callback, unlike a login.
    static int Check(const devsim::OnvifDevice& device, const char* password = soaptest::kPassword)
    {
        return netclient_check_password(device.options().address.c_str(), device.port(), soaptest::kUser, password,
                                        1, nctest::CalendarOf(0), 0);
    }

    static rtspd_peer::Rtspd* same_;
    static rtspd_peer::Rtspd* other_;
};
rtspd_peer::Rtspd* NetclientPassword::same_ = nullptr;
rtspd_peer::Rtspd* NetclientPassword::other_ = nullptr;

TEST_F(NetclientPassword, TheSecondProfilesStreamOrTheOnlyOneIsAskedWithTheCredentials)
{
    // Without running servers, the rows below would fail for a reason that has nothing to do with
    // the client.
    ASSERT_TRUE(same_->running() && other_->running());
    nctest::ClosedPort closed;
    // The right port on another loopback host: the row passes only if the client gets to the
    // server in spite of the announced host.
    const std::string neighbour = "rtsp://127.0.0.12:" + std::to_string(same_->port());
    struct Case {
        const char* name;
        std::vector<std::string> uris;
        bool media2;
        int expected;
    } cases[] = {
        // The first profile's address names no stream: asking it would fail.
        {"two profiles: the second's stream", {same_->Url("/none"), same_->Url("/live")}, true, NETCLIENT_OK},
        {"one profile: its stream", {same_->Url("/live")}, false, NETCLIENT_OK},
        {"a stream announced on a neighbour's host", {neighbour + "/none", neighbour + "/live"}, false, NETCLIENT_OK},
        {"the RTSP server refuses the password", {other_->Url("/live"), other_->Url("/live")}, true,
         NETCLIENT_AUTH_FAILED},
        {"no RTSP server answers", {"rtsp://127.0.0.1:" + std::to_string(closed.port()) + "/live"}, true,
         NETCLIENT_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = Device(c.uris, c.media2);
        // The ONVIF side accepts the password in every row, so the different results come from the
        // RTSP side.
        EXPECT_EQ(Check(*device), c.expected);
    }
}

TEST_F(NetclientPassword, WithoutADeviceOrAStreamAddress)
{
    auto device = Device({same_->Url("/live")}, true);
    // Here the ONVIF side refuses, before any stream could be asked.
    EXPECT_EQ(Check(*device, "wrong"), NETCLIENT_AUTH_FAILED);
    nctest::ClosedPort closed;
    // A device that cannot be reached gives the same result as a wrong password, while an
    // unreachable RTSP server in the test above gives NETCLIENT_FAILED.
    EXPECT_EQ(netclient_check_password("127.0.0.1", closed.port(), "admin", "pw", 1, nctest::CalendarOf(0), 0),
              NETCLIENT_AUTH_FAILED);
    EXPECT_EQ(netclient_check_password(nullptr, 80, "admin", "pw", 1, nctest::CalendarOf(0), 0),
              NETCLIENT_BAD_ARGUMENT);
    EXPECT_EQ(netclient_check_password("127.0.0.1", 80, "admin", nullptr, 1, nctest::CalendarOf(0), 0),
              NETCLIENT_BAD_ARGUMENT);
    // An address without a host leaves nothing to ask: the credentials passed, but the check as a
    // whole fails.
    auto no_uri = Device({"rtsp://"}, false);
    EXPECT_EQ(Check(*no_uri), NETCLIENT_FAILED);

    // The checking camera is never activated: no pass reaches the device.
    device->ClearRequests();
    EXPECT_EQ(Check(*device), NETCLIENT_OK);
    // Counted after the check has returned, so a larger number three passes later could only come
    // from the monitor.
    const size_t requests = device->Requests().size();
    ASSERT_TRUE(onvif::WaitMonitorPasses(onvif::MonitorPasses() + 3, 10000));
    EXPECT_EQ(device->Requests().size(), requests);
    int state = 0;
    // The check leaves no slot behind, and earlier tests have given theirs back.
    for (int i = 0; i < NETCLIENT_SLOTS; ++i)
        EXPECT_EQ(netclient_get_devstat(i, &state), NETCLIENT_EMPTY_SLOT);
}

}  // namespace
