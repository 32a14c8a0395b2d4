// The application layer of the device access library against scripted
// protocol adapters: start-up, logins, the pools and their limits, handle
// kinds, events, and what logout and clean-up close.
#include "application/service.h"
#include "fake_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

namespace {

using DRSA_ApplicationLayer::CDeviceAccessService;
using omnivane_test::FakeProtocol;
using omnivane_test::RecordingMediaLayer;

// Matches a whole logged call, arguments included, so "Stop" does not find "Stop()".
bool Contains(const std::vector<std::string>& calls, const std::string& call)
{
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// Puts a scripted fake behind each of the three protocol kinds and a recording media layer behind
// the service. Tests act through the service and then compare its return codes with the calls the
// fakes and the media layer logged. The helpers open one object of each kind and return its
// handle, or -1 with a recorded failure.
class ServiceTest : public ::testing::Test {
protected:
    // Leaves the service configured but not started, so a test can script an adapter's Start or
    // try calls that come too early. Adapters have to be set now, as a started service refuses
    // them.
    void SetUp() override
    {
        service = std::make_unique<CDeviceAccessService>();
        for (int kind = 0; kind < 3; ++kind) {
            auto fake = std::make_unique<FakeProtocol>();
            // Kept for scripting and for reading the log; the service owns the fake after the
            // move.
            fakes[kind] = fake.get();
            ASSERT_EQ(service->SetProtocolAdapter(kind, std::move(fake)), 0);
        }
        ASSERT_EQ(service->SetMediaLayer(&media), 0);
        ASSERT_EQ(service->SetRuntimeLibraries(nullptr), 0);
    }

    // An ASSERT in a helper leaves only the helper, so a test goes on after a failed start and
    // reports further errors.
    void Start() { ASSERT_EQ(service->StartUp(), 0); }

    // The record starts zeroed, so a port that is not filled in reads as 0. The kind is stored as
    // a signed byte, which is how -1 and -2 reach the service unchanged.
    static DeviceLoginInfo Info(int kind, const char* address = "192.0.2.10")
    {
        DeviceLoginInfo info{};
        std::snprintf(info.address, sizeof info.address, "%s", address);
        info.port = 6060;
        std::snprintf(info.user, sizeof info.user, "admin");
        std::snprintf(info.password, sizeof info.password, "secret");
        info.protocol_kind = int8_t(kind);
        return info;
    }

    int Login(int kind = DRSA_PROTOCOL_K2V)
    {
        DeviceLoginInfo info = Info(kind);
        int login = -1;
        EXPECT_EQ(service->UserLogin(&login, &info), 0);
        return login;
    }

    int Live(int login, int channel = 0)
    {
        StreamConnectRequest request{};
        request.channel = channel;
        request.stream_type = DRSA_STREAM_MAIN;
        int handle = -1;
        EXPECT_EQ(service->RealStreamConnect(&handle, login, &request), 0);
        return handle;
    }

    int Playback(int login)
    {
        HistoryStreamRequest request{};
        request.channel = 1;
        int handle = -1;
        EXPECT_EQ(service->HistoryStreamCreate(&handle, login, &request), 0);
        return handle;
    }

    int Search(int login)
    {
        RecordSearchRequest request{0, 2, 1, 2024, 2, 29};
        int handle = -1;
        EXPECT_EQ(service->HistoryStreamQueryConnect(&handle, login, &request), 0);
        return handle;
    }

    int Talk(int login)
    {
        VoiceTalkRequest request{};
        request.audio_type = 2;
        int handle = -1;
        EXPECT_EQ(service->TalkConnect(&handle, login, &request), 0);
        return handle;
    }

    int Upload(int login)
    {
        FileUploadRequest request{};
        request.kind = 1;
        int handle = -1;
        EXPECT_EQ(service->FileUploadConnect(&handle, login, &request), 0);
        return handle;
    }

    // Declared before the service, which uses it until destroyed.
    RecordingMediaLayer media;
    std::unique_ptr<CDeviceAccessService> service;
    // Indexed by protocol kind: 0 is K2V, 1 KXP2P and 2 ONVIF. Not owned, and valid only while the
    // service exists.
    FakeProtocol* fakes[3] = {};
};

TEST_F(ServiceTest, StartUpOnceCleanUpOnceAndStartAgain)
{
    EXPECT_EQ(service->StartUp(), 0);
    EXPECT_EQ(service->StartUp(), DRSA_ERR_ALREADY_STARTED);
    for (FakeProtocol* f : fakes)
        EXPECT_EQ(f->Count("Start"), 1) << "a second start-up changes nothing";
    // Were the null adapter accepted here, the restart at the end of this test would have no K2V
    // adapter to log in through.
    EXPECT_EQ(service->SetProtocolAdapter(0, nullptr), DRSA_ERR_ALREADY_STARTED) << "no swap while started";

    EXPECT_EQ(service->CleanUp(), 0);
    EXPECT_EQ(service->CleanUp(), DRSA_ERR_NOT_STARTED);
    for (FakeProtocol* f : fakes)
        EXPECT_EQ(f->Count("Stop"), 1);

    EXPECT_EQ(service->StartUp(), 0) << "cleaned up is not started";
    EXPECT_GE(Login(), 0);
}

TEST_F(ServiceTest, EveryCallBeforeStartUpAndAfterCleanUpAnswersNotStarted)
{
    // Each case is a closure over the locals below, which must therefore outlive the table.
    struct Case {
        const char* name;
        std::function<int()> call;
        int expect;
    };
    DeviceLoginInfo info = Info(0);
    StreamConnectRequest live{};
    HistoryStreamRequest playback{};
    RecordSearchRequest search{};
    FileUploadRequest upload{};
    RecordSearchEntry entry{};
    uint32_t days = 0;
    int out = 0;
    // Some cases pass null where a started service would answer DRSA_ERR_BAD_ARGUMENT, as
    // GetDeviceInfo does. Getting DRSA_ERR_NOT_STARTED here shows that the started state is
    // checked before the arguments.
    const std::vector<Case> cases = {
        {"UserLogin", [&] { return service->UserLogin(&out, &info); }, DRSA_ERR_NOT_STARTED},
        {"UserLogout", [&] { return service->UserLogout(0); }, DRSA_ERR_NOT_STARTED},
        {"SubscribeEvent", [&] { return service->SubscribeEvent(0, 23, nullptr, nullptr); }, DRSA_ERR_NOT_STARTED},
        {"GetDeviceInfo", [&] { return service->GetDeviceInfo(0, nullptr); }, DRSA_ERR_NOT_STARTED},
        {"RealStreamConnect", [&] { return service->RealStreamConnect(&out, 0, &live); }, DRSA_ERR_NOT_STARTED},
        {"RealStreamDisconnect", [&] { return service->RealStreamDisconnect(0); }, DRSA_ERR_NOT_STARTED},
        {"StreamMediaControl", [&] { return service->StreamMediaControl(0, 1); }, DRSA_ERR_NOT_STARTED},
        {"HistoryStreamCreate", [&] { return service->HistoryStreamCreate(&out, 0, &playback); },
         DRSA_ERR_NOT_STARTED},
        {"HistoryStreamQueryConnect", [&] { return service->HistoryStreamQueryConnect(&out, 0, &search); },
         DRSA_ERR_NOT_STARTED},
        {"HistoryStreamQueryNext", [&] { return service->HistoryStreamQueryNext(0, &entry); }, DRSA_ERR_NOT_STARTED},
        {"FileUploadConnect", [&] { return service->FileUploadConnect(&out, 0, &upload); }, DRSA_ERR_NOT_STARTED},
        {"TalkConnect", [&] { return service->TalkConnect(&out, 0, nullptr); }, DRSA_ERR_NOT_STARTED},
        {"DataExistCheck (own codes)", [&] { return service->DataExistCheck(0, 0, "202402", &days); },
         DRSA_SEARCH_NOT_STARTED},
        {"CleanUp", [&] { return service->CleanUp(); }, DRSA_ERR_NOT_STARTED},
    };
    for (const char* phase : {"before start-up", "after clean-up"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(phase) + ": " + c.name);
            EXPECT_EQ(c.call(), c.expect);
        }
        // The first pass runs on a service that was never started; this start and clean-up put it
        // in the state for the second pass.
        Start();
        ASSERT_EQ(service->CleanUp(), 0);
    }
    for (FakeProtocol* f : fakes)
        EXPECT_EQ(f->Count("UserLogin"), 0);
}

TEST_F(ServiceTest, ProtocolKindByteChoosesTheAdapter)
{
    // The scripted failure is the adapter's alone: StartUp still returns 0, and only logins of
    // that kind are refused.
    fakes[DRSA_PROTOCOL_KXP2P]->Script("Start", 1);  // its library did not start
    Start();
    struct Case {
        int kind;
        int expect;
    } cases[] = {{-1, DRSA_ERR_NO_PROTOCOL},
                 {3, DRSA_ERR_PROTOCOL_NOT_STARTED},
                 {-2, DRSA_ERR_PROTOCOL_NOT_STARTED},
                 {127, DRSA_ERR_PROTOCOL_NOT_STARTED},
                 {DRSA_PROTOCOL_KXP2P, DRSA_ERR_PROTOCOL_NOT_STARTED},
                 {DRSA_PROTOCOL_ONVIF, DRSA_OK},
                 {DRSA_PROTOCOL_K2V, DRSA_OK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        DeviceLoginInfo info = Info(c.kind);
        // 99 is neither a likely slot nor the failure value, so finding -1 afterwards proves that
        // the call wrote it.
        int login = 99;
        EXPECT_EQ(service->UserLogin(&login, &info), c.expect);
        EXPECT_EQ(login == -1, c.expect != 0);
    }
    // Seven attempts, of which only the ONVIF and the K2V login succeeded.
    EXPECT_EQ(service->Clients().Count(), 2) << "failed logins keep no slot";
    EXPECT_EQ(fakes[DRSA_PROTOCOL_K2V]->Count("UserLogin"), 1);
    EXPECT_EQ(fakes[DRSA_PROTOCOL_ONVIF]->Count("UserLogin"), 1);
    EXPECT_EQ(fakes[DRSA_PROTOCOL_KXP2P]->Count("UserLogin"), 0);
}

TEST_F(ServiceTest, LoginCopiesPortsBackAndPassesTheAdaptersCode)
{
    Start();
    FakeProtocol& k2v = *fakes[DRSA_PROTOCOL_K2V];
    // These are the ports the fake reports as the device's own; the service has to copy them into
    // the caller's record.
    k2v.login_http_port = 8080;
    k2v.login_media_port = 6061;
    DeviceLoginInfo info = Info(DRSA_PROTOCOL_K2V, "cam.example");
    int login = -1;
    ASSERT_EQ(service->UserLogin(&login, &info), 0);
    EXPECT_EQ(login, 0);
    EXPECT_EQ(info.http_port, 8080);
    EXPECT_EQ(info.media_port, 6061);
    EXPECT_STREQ(info.address, "cam.example");
    EXPECT_TRUE(Contains(k2v.Calls(), "UserLogin(cam.example)"));

    // The script applies to the next login only. Its code is passed to the caller as it is, not
    // mapped to one of the service's own.
    k2v.Script("UserLogin", 10213);
    DeviceLoginInfo wrong = Info(DRSA_PROTOCOL_K2V);
    EXPECT_EQ(service->UserLogin(&login, &wrong), 10213);
    EXPECT_EQ(login, -1);
    EXPECT_EQ(wrong.http_port, 0) << "a failed login writes nothing back";
    EXPECT_EQ(service->Clients().Count(), 1);

    EXPECT_EQ(service->UserLogin(nullptr, &info), DRSA_ERR_BAD_ARGUMENT);
    EXPECT_EQ(service->UserLogin(&login, nullptr), DRSA_ERR_BAD_ARGUMENT);
}

TEST_F(ServiceTest, LoginPoolHolds512AndReusesTheFirstFreeSlot)
{
    Start();
    // An empty pool hands out its slots in order, so the handle equals the loop count up to 511.
    for (int i = 0; i < DRSA_MAX_LOGINS; ++i)
        ASSERT_EQ(Login(), i);
    DeviceLoginInfo info = Info(0);
    int login = -1;
    EXPECT_EQ(service->UserLogin(&login, &info), DRSA_ERR_NO_FREE_RESOURCE);
    EXPECT_EQ(login, -1);

    // Slot 300 is freed before 17, yet 17 comes back first: the lowest free slot wins, not the one
    // freed first.
    EXPECT_EQ(service->UserLogout(300), 0);
    EXPECT_EQ(service->UserLogout(17), 0);
    EXPECT_EQ(Login(), 17);
    EXPECT_EQ(Login(), 300);

    // A negative handle has its own code, while one past the end of the pool is answered like a
    // slot nobody is logged in to.
    EXPECT_EQ(service->UserLogout(-1), DRSA_ERR_BAD_LOGIN);
    EXPECT_EQ(service->UserLogout(512), DRSA_ERR_UNKNOWN_SESSION);
    EXPECT_EQ(service->UserLogout(17), 0);
    EXPECT_EQ(service->UserLogout(17), DRSA_ERR_UNKNOWN_SESSION) << "never logged in again";
}

TEST_F(ServiceTest, MediaPoolHolds512HandlesAcrossSessions)
{
    Start();
    int count = 0;
    // One session may hold 64 live streams, so filling the 512 shared handles takes eight of them.
    // The running count shows that handles are numbered across sessions.
    for (int s = 0; s < 8; ++s) {
        const int login = Login();
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(Live(login), count++);
    }
    // The ninth session has used none of its own limits, so the refusals below can only come from
    // the shared pool.
    const int ninth = Login();
    StreamConnectRequest live{};
    HistoryStreamRequest playback{};
    RecordSearchRequest search{};
    int handle = 7;
    EXPECT_EQ(service->RealStreamConnect(&handle, ninth, &live), DRSA_ERR_NO_FREE_RESOURCE);
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(service->HistoryStreamCreate(&handle, ninth, &playback), DRSA_ERR_NO_FREE_RESOURCE);
    // Searches report the same shortage with a code of their own.
    EXPECT_EQ(service->HistoryStreamQueryConnect(&handle, ninth, &search), DRSA_SEARCH_NO_FREE);
    EXPECT_EQ(service->Clients().At(ninth).Live().CountUsed(), 0) << "a refused open keeps no pool entry";

    // Handle 200 belongs to the fourth session (3 * 64 + 8). Once freed it goes to the ninth,
    // since handles are not reserved for a session.
    EXPECT_EQ(service->RealStreamDisconnect(200), 0);
    EXPECT_EQ(Live(ninth), 200) << "the first free handle";
}

TEST_F(ServiceTest, PerSessionLimits)
{
    Start();
    // The limit is what one login may hold of that kind, the refusal the code of the open after
    // that. Each open starts from a zeroed request.
    struct Case {
        const char* kind;
        int limit;
        int refusal;
        std::function<int(int, int*)> open;
    };
    const std::vector<Case> cases = {
        {"live", 64, DRSA_ERR_NO_FREE_RESOURCE,
         [&](int login, int* h) {
             StreamConnectRequest r{};
             return service->RealStreamConnect(h, login, &r);
         }},
        {"playback", 64, DRSA_ERR_NO_FREE_RESOURCE,
         [&](int login, int* h) {
             HistoryStreamRequest r{};
             return service->HistoryStreamCreate(h, login, &r);
         }},
        {"search", 64, DRSA_SEARCH_NO_FREE,
         [&](int login, int* h) {
             RecordSearchRequest r{};
             return service->HistoryStreamQueryConnect(h, login, &r);
         }},
        {"talk", 2, DRSA_ERR_NO_FREE_RESOURCE,
         [&](int login, int* h) {
             VoiceTalkRequest r{};
             return service->TalkConnect(h, login, &r);
         }},
        {"upload", 8, DRSA_ERR_NO_FREE_RESOURCE,
         [&](int login, int* h) {
             FileUploadRequest r{};
             return service->FileUploadConnect(h, login, &r);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // Each kind gets a fresh login and is closed by its logout, so one case does not use up
        // the handles of the next.
        const int login = Login();
        int handle;
        for (int i = 0; i < c.limit; ++i)
            ASSERT_EQ(c.open(login, &handle), 0) << i;
        const int in_use = service->MediaPool().CountInUse();
        // The shared pool still has room, which pins the refusal on the session's own limit.
        EXPECT_LT(in_use, DRSA_MAX_MEDIA_HANDLES);
        EXPECT_EQ(c.open(login, &handle), c.refusal);
        EXPECT_EQ(handle, -1);
        // An open that took a media record before it met the session limit must have given it
        // back.
        EXPECT_EQ(service->MediaPool().CountInUse(), in_use) << "no media record kept";
        EXPECT_EQ(service->UserLogout(login), 0);
    }
    EXPECT_EQ(service->MediaPool().CountInUse(), 0);
}

TEST_F(ServiceTest, HandlesOfTheWrongKindAreRefusedAndLeftAlone)
{
    Start();
    const int login = Login();
    const int live = Live(login);
    const int playback = Playback(login);
    const int search = Search(login);
    const int upload = Upload(login);
    const int talk = Talk(login);
    // Within the range of the pool but never handed out, unlike the five handles above.
    const int never = 400;
    // Forgets the calls that opened the five objects, so that anything logged later came from a
    // refused call.
    fakes[0]->ClearCalls();

    RecordSearchEntry entry{};
    StreamConnectRequest quality{};
    struct Case {
        const char* name;
        std::function<int()> call;
        int expect;
    };
    // The codes depend on the family of the call. A wrong kind is DRSA_ERR_BAD_LOGIN for a live
    // close but DRSA_SEARCH_UNKNOWN_HANDLE for playback and search calls, and the live close also
    // tells a handle never opened from a negative one.
    const std::vector<Case> cases = {
        {"live close of a playback stream", [&] { return service->RealStreamDisconnect(playback); },
         DRSA_ERR_BAD_LOGIN},
        {"live close of a handle never opened", [&] { return service->RealStreamDisconnect(never); },
         DRSA_ERR_STREAM_TABLE},
        {"live close of -1", [&] { return service->RealStreamDisconnect(-1); }, DRSA_ERR_BAD_ARGUMENT},
        {"playback destroy of a live stream", [&] { return service->HistoryStreamDestroy(live); },
         DRSA_SEARCH_UNKNOWN_HANDLE},
        {"playback control of a search", [&] { return service->HistoryStreamControl(search, 1); },
         DRSA_SEARCH_UNKNOWN_HANDLE},
        {"search close of a live stream", [&] { return service->HistoryStreamQueryDisconnect(live); },
         DRSA_SEARCH_UNKNOWN_HANDLE},
        {"search read of a playback stream", [&] { return service->HistoryStreamQueryNext(playback, &entry); },
         DRSA_SEARCH_UNKNOWN_HANDLE},
        {"search read of -1", [&] { return service->HistoryStreamQueryNext(-1, &entry); }, DRSA_ERR_BAD_ARGUMENT},
        {"upload close of a live stream", [&] { return service->FileUploadDisconnect(live); }, DRSA_ERR_BAD_LOGIN},
        {"upload control of a search", [&] { return service->FileUploadControl(search, 1); }, DRSA_ERR_BAD_LOGIN},
        {"upload control with command 3", [&] { return service->FileUploadControl(upload, 3); },
         DRSA_ERR_BAD_ARGUMENT},
        {"upload callback on a live stream", [&] { return service->FileUploadCB(live, nullptr, nullptr); },
         DRSA_FAILED},
        {"talk close of an upload", [&] { return service->TalkDisconnect(upload); }, DRSA_ERR_BAD_LOGIN},
        {"quality change of a playback stream", [&] { return service->SetRealStreamQuality(playback, &quality); },
         DRSA_ERR_BAD_LOGIN},
        {"key frame request on a talk", [&] { return service->ForceIFrame(talk, 0); }, DRSA_ERR_BAD_LOGIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expect);
    }
    EXPECT_TRUE(fakes[0]->Calls().empty()) << "nothing reached the protocol";
    // All five objects survive being addressed through the wrong calls.
    EXPECT_EQ(service->MediaPool().CountInUse(), 5);
}

TEST_F(ServiceTest, LiveStreamOpenFramesMediaFlowAndClose)
{
    Start();
    FakeProtocol& k2v = *fakes[0];
    const int login = Login();
    const int id = k2v.LastLoginId();
    const int handle = Live(login, 3);
    ASSERT_EQ(handle, 0);
    // The fake draws login and stream ids from one counter, so the first stream after a login has
    // the next number.
    const int stream = id + 1;
    // Registering the frame callback is the last protocol call of an open.
    EXPECT_EQ(k2v.Calls().back(), "StreamMediaCB(" + std::to_string(stream) + ")");
    // The two numbers are the MediaHandle and the stream's kind: 1 for live here, 2 for playback
    // in the logout test.
    EXPECT_EQ(media.Log(), std::vector<std::string>{"Opened(0,1)"});

    EXPECT_EQ(k2v.FireFrame(stream), 1);
    EXPECT_EQ(media.Frames(handle), 1) << "frames reach the media layer under the MediaHandle";

    EXPECT_EQ(service->StreamMediaControl(handle, 1), 0);
    EXPECT_EQ(service->StreamMediaControl(handle, 1), 0);
    EXPECT_EQ(k2v.Count("StreamMediaControl"), 1) << "already on: nothing to do";
    EXPECT_EQ(service->StreamMediaControl(handle, 7), 0);
    EXPECT_EQ(service->ForceIFrame(handle, 3), 0);

    k2v.ClearCalls();
    // The media layer's answer becomes the result of the close, but it must not cut the close
    // short: the protocol stream is still disconnected and the handle freed.
    media.closed_result = DRSA_ERR_STREAM_TABLE;  // as the table answers for a stream without player
    EXPECT_EQ(service->RealStreamDisconnect(handle), DRSA_ERR_STREAM_TABLE);
    const std::string s = std::to_string(stream);
    // Media was on, so the close first switches it off and then disconnects the stream.
    EXPECT_EQ(k2v.Calls(), (std::vector<std::string>{"StreamMediaControl(" + s + ",0)", "RealStreamDisconnect(" + s + ")"}));
    // The media layer hears of a close twice, with Closing before Closed, while the handle still
    // names this stream.
    EXPECT_EQ(media.Log(), (std::vector<std::string>{"Opened(0,1)", "Closing(0)", "Closed(0,1,0)"}));
    EXPECT_EQ(service->MediaPool().CountInUse(), 0);

    k2v.ClearCalls();
    EXPECT_EQ(service->RealStreamDisconnect(handle), DRSA_ERR_STREAM_TABLE) << "closing twice";
    EXPECT_TRUE(k2v.Calls().empty()) << "the second close leaves the protocol alone";
}

TEST_F(ServiceTest, QualityChangeKeepsTheNewProtocolStream)
{
    Start();
    FakeProtocol& k2v = *fakes[0];
    const int handle = Live(Login());
    StreamConnectRequest sub{};
    sub.stream_type = DRSA_STREAM_SUB;
    ASSERT_EQ(service->SetRealStreamQuality(handle, &sub), 0);
    const std::string calls = k2v.Calls().back();
    ASSERT_EQ(calls.rfind("SetRealStreamQuality(", 0), 0u);
    // A quality change gives the stream a new protocol id under the same MediaHandle, so the
    // service has to replace the id it stored.
    const int fresh = k2v.LastLoginId();  // the fake's newest id is the new stream
    EXPECT_EQ(k2v.FireFrame(fresh), 1);
    EXPECT_EQ(media.Frames(handle), 1) << "the same callback serves the new stream";
    ASSERT_EQ(service->RealStreamDisconnect(handle), 0);
    // Disconnecting with the old id would leave the new protocol stream open.
    EXPECT_EQ(k2v.Calls().back(), "RealStreamDisconnect(" + std::to_string(fresh) + ")");
}

TEST_F(ServiceTest, OnvifStreamsUseTheFormsWithTheLoginId)
{
    Start();
    FakeProtocol& onvif = *fakes[DRSA_PROTOCOL_ONVIF];
    const int login = Login(DRSA_PROTOCOL_ONVIF);
    // Read before the stream is opened, because opening it makes the stream's id the newest.
    const std::string id = std::to_string(onvif.LastLoginId());
    const int handle = Live(login);
    const std::string stream = std::to_string(onvif.LastLoginId());
    ASSERT_EQ(service->StreamMediaControl(handle, 1), 0);
    ASSERT_EQ(service->RealStreamDisconnect(handle), 0);
    const auto calls = onvif.Calls();
    // The ONVIF calls name the login and the stream, where the K2V ones name the stream alone. The
    // ",0" control comes from the close, which switches off the media turned on above.
    EXPECT_TRUE(Contains(calls, "StreamMediaCB(" + id + "," + stream + ")"));
    EXPECT_TRUE(Contains(calls, "StreamMediaControl(" + id + "," + stream + ",1)"));
    EXPECT_TRUE(Contains(calls, "StreamMediaControl(" + id + "," + stream + ",0)"));
    EXPECT_TRUE(Contains(calls, "RealStreamDisconnect(" + id + "," + stream + ")"));
}

TEST_F(ServiceTest, FullStreamTableDisconnectsTheNewStreamAgain)
{
    Start();
    const int login = Login();
    // Makes the media layer refuse the stream after the protocol has already connected it.
    media.table_full = 1;
    StreamConnectRequest request{};
    int handle = 5;
    EXPECT_EQ(service->RealStreamConnect(&handle, login, &request), DRSA_ERR_STREAM_TABLE);
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(fakes[0]->Count("RealStreamDisconnect"), 1);
    // The refusal comes before the callback is registered, so no frame can arrive for a stream the
    // caller never got.
    EXPECT_EQ(fakes[0]->Count("StreamMediaCB"), 0);
    EXPECT_EQ(service->MediaPool().CountInUse(), 0);
    // The session's own entry must go back as well as the shared handle; otherwise each refused
    // open would use up one of the login's 64.
    EXPECT_EQ(service->Clients().At(login).Live().CountUsed(), 0);
}

// Collects what the callbacks saw, one line per event. Adding takes the lock; the tests read the
// lines directly, after the events they fired have returned.
struct EventLog {
    std::mutex mutex;
    std::vector<std::string> lines;
    void Add(std::string s)
    {
        std::lock_guard<std::mutex> lk(mutex);
        lines.push_back(std::move(s));
    }
};

// The user value is a pair of log and tag, so each line tells which subscription's value the
// service handed over.
int OnEvent(int login, int event, int d1, int d2, int d3, void* user)
{
    auto* log = static_cast<std::pair<EventLog*, const char*>*>(user);
    log->first->Add(std::string(log->second) + " " + std::to_string(login) + " " + std::to_string(event) + " " +
                    std::to_string(d1) + " " + std::to_string(d2) + " " + std::to_string(d3));
    return 0;
}

// Writes "ex" into the line, to tell it from the plain callback when both share one user value.
// Only the first data value is logged.
int OnEventEx(int login, int event, int d1, int, int, int, int, void* user)
{
    auto* log = static_cast<std::pair<EventLog*, const char*>*>(user);
    log->first->Add(std::string(log->second) + " ex " + std::to_string(login) + " " + std::to_string(event) + " " +
                    std::to_string(d1));
    return 0;
}

TEST_F(ServiceTest, EventsReachTheSubscribedCallbacksUnderTheLoginHandle)
{
    Start();
    FakeProtocol& k2v = *fakes[0];
    Login();
    const int login = Login();  // handle 1, so the handle differs from the library's id
    const int id = k2v.LastLoginId();
    EventLog log;
    std::pair<EventLog*, const char*> first{&log, "first"}, second{&log, "second"};

    ASSERT_EQ(service->SubscribeEvent(login, DRSA_EVENT_MASK_USUAL, &OnEvent, &first), 0);
    EXPECT_TRUE(Contains(k2v.Calls(), "SubscribeEvent(" + std::to_string(id) + ",23)"));
    k2v.FireEvent(id, DRSA_EVENT_ALARM, 1, 3, 0);
    // 0x10017 is 65559: the usual mask 23 plus 65536, the number of the AI event fired below.
    ASSERT_EQ(service->SubscribeEventEx(login, 0x10017, &OnEventEx, &first), 0);
    EXPECT_TRUE(Contains(k2v.Calls(), "SubscribeEventEx(" + std::to_string(id) + ",65559)"));
    k2v.FireEventEx(id, DRSA_EVENT_AI, 7);
    // A second subscription replaces the one user value of both callbacks.
    ASSERT_EQ(service->SubscribeEvent(login, DRSA_EVENT_MASK_USUAL, &OnEvent, &second), 0);
    k2v.FireEvent(id, DRSA_EVENT_OFFLINE);
    k2v.FireEventEx(id, DRSA_EVENT_AI, 8);
    // The fourth line reads "second" although SubscribeEventEx was only ever given the first
    // value. All four carry login handle 1, not the protocol's id.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"first 1 1 1 3 0", "first ex 1 65536 7", "second 1 2 0 0 0",
                                                   "second ex 1 65536 8"}));

    // After the unsubscription even a library that still calls reaches nobody.
    k2v.keep_callbacks_after_close = true;
    // Only the plain mask is unsubscribed, yet the extended callback falls silent too: the log
    // stays at four lines after both events.
    ASSERT_EQ(service->UnSubscribeEvent(login, DRSA_EVENT_MASK_USUAL), 0);
    k2v.FireEvent(id, DRSA_EVENT_ONLINE);
    k2v.FireEventEx(id, DRSA_EVENT_AI, 9);
    EXPECT_EQ(log.lines.size(), 4u);
}

// A library that keeps the callback of a subscription it refused (as the
// K2V library does) still calls it at the next event; the caller may have
// freed its user value once the call failed. Such an event reaches nobody,
// or the subscription held before.
TEST_F(ServiceTest, ARefusedSubscriptionLeavesNoCallbackBehind)
{
    Start();
    FakeProtocol& k2v = *fakes[0];
    // With held_before an accepted subscription exists when the refusals come, and it has to go on
    // receiving under its own user value.
    struct Case {
        const char* name;
        bool held_before;
    };
    const Case cases[] = {{"the first subscription refused", false}, {"a later one refused", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int login = Login();
        const std::string handle = std::to_string(login);
        // The slot number is part of each line, so it is built from the login rather than fixed.
        const std::vector<std::string> expect =
            c.held_before ? std::vector<std::string>{"held " + handle + " 1 1 0 0", "held ex " + handle + " 65536 5"}
                          : std::vector<std::string>{};
        const int id = k2v.LastLoginId();
        EventLog log;
        std::pair<EventLog*, const char*> held{&log, "held"}, refused{&log, "refused"};
        if (c.held_before) {
            ASSERT_EQ(service->SubscribeEvent(login, DRSA_EVENT_MASK_USUAL, &OnEvent, &held), 0);
            ASSERT_EQ(service->SubscribeEventEx(login, 0x10017, &OnEventEx, &held), 0);
        }
        // Two different failure codes, each scripted for both calls, so the rule does not hang on
        // one particular code.
        for (int status : {11, 8}) {
            k2v.Script("SubscribeEvent", status);
            k2v.Script("SubscribeEventEx", status);
            EXPECT_NE(service->SubscribeEvent(login, DRSA_EVENT_MASK_USUAL, &OnEvent, &refused), 0);
            EXPECT_NE(service->SubscribeEventEx(login, 0x10017, &OnEventEx, &refused), 0);
        }
        // Fired after all four refusals. A line tagged "refused" would mean that a failed call had
        // left its user value in place.
        k2v.FireEvent(id, DRSA_EVENT_ALARM, 1, 0, 0);
        k2v.FireEventEx(id, DRSA_EVENT_AI, 5);
        EXPECT_EQ(log.lines, expect);
        // The log and the pairs end with this round, so the session must be gone before they are.
        ASSERT_EQ(service->UserLogout(login), 0);
    }
}

TEST_F(ServiceTest, LogoutClosesEverythingTheSessionOpened)
{
    Start();
    FakeProtocol& k2v = *fakes[0];
    const int a = Login();
    const int id = k2v.LastLoginId();
    EventLog log;
    std::pair<EventLog*, const char*> user_a{&log, "a"};
    ASSERT_EQ(service->SubscribeEvent(a, DRSA_EVENT_MASK_USUAL, &OnEvent, &user_a), 0);
    const int live = Live(a);
    // With media on, the logout has to switch it off before it disconnects, which gives the one
    // StreamMediaControl expected below.
    ASSERT_EQ(service->StreamMediaControl(live, 1), 0);
    const int playback = Playback(a);
    Search(a);
    const int talk = Talk(a);
    Upload(a);
    // One handle each for live, playback, search, talk and upload.
    ASSERT_EQ(service->MediaPool().CountInUse(), 5);
    k2v.keep_callbacks_after_close = true;  // a library that keeps A's registrations
    k2v.ClearCalls();

    ASSERT_EQ(service->UserLogout(a), 0);
    const auto calls = k2v.Calls();
    // Exactly once each: 0 would leave something open at the device, 2 would close an id that may
    // already be gone.
    for (const char* op : {"UnSubscribeEvent", "StreamMediaControl", "RealStreamDisconnect", "HistoryStreamDestroy",
                           "HistoryStreamQueryDisconnect", "VoiceStreamControl", "VoiceStreamDisconnect",
                           "FileUploadDisconnect"})
        EXPECT_EQ(k2v.Count(op), 1) << op;
    // Events are unsubscribed before anything is closed, and the login goes last because the
    // closes before it still need it.
    EXPECT_EQ(calls.front(), "UnSubscribeEvent(" + std::to_string(id) + ",23)");
    EXPECT_EQ(calls.back(), "UserLogout(" + std::to_string(id) + ")") << "the login goes last";
    const auto log_media = media.Log();
    EXPECT_TRUE(Contains(log_media, "Closed(" + std::to_string(live) + ",1,0)"));
    EXPECT_TRUE(Contains(log_media, "Closed(" + std::to_string(playback) + ",2,0)"));
    EXPECT_TRUE(Contains(log_media, "TalkClosed(" + std::to_string(talk) + ")"));
    EXPECT_EQ(service->MediaPool().CountInUse(), 0);
    EXPECT_EQ(service->Clients().Count(), 0);

    // A new login takes the slot and the handles again, cleanly.
    const int b = Login();
    // B sits in A's slot with A's handle numbers, the situation in which a stale registration
    // could be taken for B's.
    EXPECT_EQ(b, a);
    std::pair<EventLog*, const char*> user_b{&log, "b"};
    ASSERT_EQ(service->SubscribeEvent(b, DRSA_EVENT_MASK_USUAL, &OnEvent, &user_b), 0);
    EXPECT_EQ(Live(b), live);
    EXPECT_EQ(Playback(b), playback);
    k2v.keep_callbacks_after_close = false;
    k2v.FireEvent(id, DRSA_EVENT_ALARM);          // A's registration, kept by the library
    // A live and a playback stream were opened after B's login, so its id lies two below the
    // newest.
    k2v.FireEvent(k2v.LastLoginId() - 2, DRSA_EVENT_ALARM);  // B's login id
    EXPECT_EQ(log.lines, std::vector<std::string>{"b 0 1 0 0 0"}) << "A's events do not reach B";
}

TEST_F(ServiceTest, ClosedSearchLeavesNoCopyForItsLogoutToFree)
{
    Start();
    const int a = Login();
    const int b = Login();
    const int search = Search(a);
    // The close must also remove the handle from A's session. A copy left there would make A's
    // logout close whatever holds the number by then.
    ASSERT_EQ(service->HistoryStreamQueryDisconnect(search), 0);
    const int live = Live(b);
    // Without the same number the rest of the test would prove nothing, hence an ASSERT.
    ASSERT_EQ(live, search) << "B's stream took the search's handle";
    fakes[0]->ClearCalls();

    ASSERT_EQ(service->UserLogout(a), 0);
    EXPECT_EQ(fakes[0]->Count("RealStreamDisconnect"), 0);
    // Still used after A's logout, so the logout went by what A owns and not by old numbers.
    EXPECT_EQ(service->MediaPool().State(live), DRSA_ApplicationLayer::CMediaResourceManager::kUsed);
    EXPECT_EQ(service->StreamMediaControl(live, 1), 0) << "B's stream still works";
}

TEST_F(ServiceTest, SearchReadsEndAtTheFirstNonZeroAnswer)
{
    Start();
    FakeProtocol& k2v = *fakes[0];
    const int login = Login();
    // Gives the logout a subscription to undo; the thread is held below inside that call.
    ASSERT_EQ(service->SubscribeEvent(login, DRSA_EVENT_MASK_USUAL, &OnEvent, nullptr), 0);
    const int search = Search(login);
    // Scripted answers are used up in order: the first read succeeds, the second fails with 10241,
    // which the caller sees as 1.
    k2v.Script("HistoryStreamQueryNext", 0);
    k2v.Script("HistoryStreamQueryNext", 10241);
    RecordSearchEntry entry{};
    EXPECT_EQ(service->HistoryStreamQueryNext(search, &entry), 0);
    EXPECT_EQ(entry.value0, 1);
    EXPECT_EQ(service->HistoryStreamQueryNext(search, &entry), 1) << "a failure reads as the end";

    // While the session is being logged out the search is gone: a reader
    // hears 1, not 0, and leaves its loop.
    std::mutex m;
    std::condition_variable cv;
    bool in_logout = false, release = false;
    // Stops the logout inside its first protocol call, when the session is already being closed
    // but its handles are not yet free. Other calls pass straight through.
    k2v.on_call = [&](const std::string& op) {
        if (op != "UnSubscribeEvent")
            return;
        std::unique_lock<std::mutex> lk(m);
        in_logout = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    };
    std::thread logout([&] { EXPECT_EQ(service->UserLogout(login), 0); });
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return in_logout; });
    }
    // The search itself is still open at the protocol; the 1 comes from the state of the session.
    EXPECT_EQ(service->HistoryStreamQueryNext(search, &entry), 1);
    {
        std::lock_guard<std::mutex> lk(m);
        release = true;
    }
    cv.notify_all();
    logout.join();
    k2v.on_call = nullptr;
    // Once the logout has finished the handle is unknown, a different answer from the 1 given
    // while it ran.
    EXPECT_EQ(service->HistoryStreamQueryNext(search, &entry), DRSA_SEARCH_UNKNOWN_HANDLE);
}

TEST_F(ServiceTest, OperationsReportTheProtocolsFailure)
{
    Start();
    FakeProtocol& k2v = *fakes[0];
    const int login = Login();
    const int upload = Upload(login);
    const int live = Live(login);
    const int playback = Playback(login);
    // Always applies to every later call, where Script gives one answer.
    k2v.Always("FileUploadControl", 10208);
    k2v.Always("GetSessionInfo", 10100);
    k2v.Always("ForceIFrame", 10209);
    k2v.Always("HistoryStreamControl", 10241);
    EXPECT_EQ(service->FileUploadControl(upload, 1), 10208);
    EXPECT_EQ(service->FileUploadControl(upload, 2), 10208);
    // The upload was opened before the live and the playback stream, so its id is two below the
    // newest. Command 2 reaches the protocol as 0.
    EXPECT_TRUE(Contains(k2v.Calls(), "FileUploadControl(" + std::to_string(k2v.LastLoginId() - 2) + ",0)"))
        << "command 2 stops";
    char info[64];
    EXPECT_EQ(service->GetSessionInfo(login, info), 10100);
    EXPECT_EQ(service->ForceIFrame(live, 0), 10209);
    // Playback control does not pass the code on: 10241 becomes the general DRSA_FAILED, while the
    // calls above hand theirs through.
    EXPECT_EQ(service->HistoryStreamControl(playback, 1), DRSA_FAILED);
}

TEST_F(ServiceTest, SessionOperationsPassTheLoginIdAndTheSessionsRecord)
{
    Start();
    FakeProtocol& k2v = *fakes[0];
    const int login = Login();
    const std::string id = std::to_string(k2v.LastLoginId());
    uint32_t days = 0;
    DeviceInfo info{};

    // One service call, the code it returns and the single protocol call it may cause. For a
    // refused case that string is empty, and the log must stay empty too.
    struct Case {
        const char* name;
        std::function<int()> call;
        int expect;
        std::string protocol_call;  // empty: the protocol is not called
    };
    // Handles are judged differently by family: PTZ on -1 is DRSA_ERR_BAD_LOGIN, a day check on -1
    // is DRSA_SEARCH_UNKNOWN_HANDLE. The last channel a day check takes is 64. Command transfer
    // and capabilities also send the address, which the caller does not pass, so the service must
    // have kept it from the login.
    const std::vector<Case> cases = {
        {"device information", [&] { return service->GetDeviceInfo(login, &info); }, 0, "GetDeviceInfo(" + id + ")"},
        {"device information without record", [&] { return service->GetDeviceInfo(login, nullptr); },
         DRSA_ERR_BAD_ARGUMENT, ""},
        {"PTZ", [&] { return service->PtzControl(login, 1, 23, 1, 5, 0, 0); }, 0,
         "PtzControl(" + id + ",1,23,1,5,0,0)"},
        {"PTZ on -1", [&] { return service->PtzControl(-1, 1, 23, 1, 5, 0, 0); }, DRSA_ERR_BAD_LOGIN, ""},
        {"PTZ on a handle without session", [&] { return service->PtzControl(9, 1, 23, 1, 5, 0, 0); },
         DRSA_SEARCH_UNKNOWN_HANDLE, ""},
        {"day check on channel 64", [&] { return service->DataExistCheck(login, 64, "202402", &days); }, 0,
         "DataExistCheck(" + id + ",64,202402)"},
        {"day check on channel 65", [&] { return service->DataExistCheck(login, 65, "202402", &days); },
         DRSA_SEARCH_BAD_ARGUMENT, ""},
        {"day check without result", [&] { return service->DataExistCheck(login, 1, "202402", nullptr); },
         DRSA_SEARCH_BAD_ARGUMENT, ""},
        {"day check on handle 600", [&] { return service->DataExistCheck(600, 1, "202402", &days); },
         DRSA_SEARCH_UNKNOWN_HANDLE, ""},
        {"day check on -1", [&] { return service->DataExistCheck(-1, 1, "202402", &days); },
         DRSA_SEARCH_UNKNOWN_HANDLE, ""},
        {"command transfer V2", [&] { return service->TransferCGICommandV2(login, "GET /", 5, nullptr, nullptr); },
         0, "TransferCGICommandV2(" + id + ",5,192.0.2.10)"},
        {"capabilities", [&] { return service->GetProtCapFromHttp(login, nullptr); }, 0,
         "GetProtCapFromHttp(" + id + ",192.0.2.10)"},
        {"downloader control, which the protocol lacks", [&] { return service->FileDownloaderControl(login, 77, 1); },
         DRSA_ERR_NOT_SUPPORTED, ""},
        {"upload to handle 600", [&] {
             FileUploadRequest r{};
             int h;
             return service->FileUploadConnect(&h, 600, &r);
         },
         10211, ""},
        {"upload to -1", [&] {
             FileUploadRequest r{};
             int h;
             return service->FileUploadConnect(&h, -1, &r);
         },
         DRSA_ERR_BAD_LOGIN, ""},
        {"upload without request", [&] {
             int h;
             return service->FileUploadConnect(&h, login, nullptr);
         },
         DRSA_ERR_BAD_ARGUMENT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        k2v.ClearCalls();
        EXPECT_EQ(c.call(), c.expect);
        if (!c.protocol_call.empty()) {
            // Comparing the whole log also rules out any extra protocol call.
            EXPECT_EQ(k2v.Calls(), std::vector<std::string>{c.protocol_call});
        } else if (c.expect != 0) {
            EXPECT_TRUE(k2v.Calls().empty());
        }
    }
    // Written by the one day check that succeeded; the refused ones after it left the value alone.
    EXPECT_EQ(days, 5u);
    EXPECT_STREQ(info.serial_number, ("SN-" + id).c_str());
}

TEST_F(ServiceTest, DeviceLogSearchIsNamedByTheLoginHandle)
{
    Start();
    FakeProtocol& k2v = *fakes[0];
    // Takes slot 0, so the login under test has handle 1 and cannot be confused with a default of
    // 0.
    Login();
    const int login = Login();
    LogSearchRequest request{};
    int handle = -5;
    ASSERT_EQ(service->HistoryLogQueryConnect(&handle, login, &request), 0);
    // A log search takes no handle from the media pool: the caller names it by its login, and the
    // service keeps the protocol's search id behind that.
    EXPECT_EQ(handle, login);
    const std::string search = std::to_string(k2v.LastLoginId());
    LogSearchEntry entry{};
    EXPECT_EQ(service->HistoryLogQueryNext(handle, &entry), 0);
    EXPECT_EQ(service->HistoryLogQueryDisconnect(handle), 0);
    EXPECT_EQ(k2v.Calls().back(), "HistoryLogQueryDisconnect(" + search + ")");
    EXPECT_TRUE(Contains(k2v.Calls(), "HistoryLogQueryNext(" + search + ")"));

    k2v.Script("HistoryLogQueryConnect", 10208);
    EXPECT_EQ(service->HistoryLogQueryConnect(&handle, login, &request), 10208);
    // A failed connect overwrites the handle of the search before it with -1.
    EXPECT_EQ(handle, -1);
}

// Serves both the voice and the upload callback. The handle starts at -2, which is neither a valid
// handle nor the -1 of a failure, so a callback that never ran shows.
struct TalkSink {
    std::atomic<int> handle{-2};
    std::atomic<int> length{0};
};

int OnVoice(int talk, int, const VoiceBlock* block, void* user)
{
    auto* sink = static_cast<TalkSink*>(user);
    sink->handle = talk;
    sink->length = int(block->length);
    return 0;
}

// Stores the status in the length field, so one sink type does for both tests of callbacks.
int OnUpload(int handle, int, int status, int, int, int, void* user)
{
    static_cast<TalkSink*>(user)->handle = handle;
    static_cast<TalkSink*>(user)->length = status;
    return 0;
}

TEST_F(ServiceTest, TalkAndUploadCallbacksCarryTheMediaHandle)
{
    Start();
    FakeProtocol& k2v = *fakes[0];
    const int login = Login();
    // The stream takes handle 0 and the talk gets 1, so a callback that passed on a zero by
    // mistake would be noticed.
    Live(login);  // so the talk's handle is not 0
    const int talk = Talk(login);
    const int talk_id = k2v.LastLoginId();
    TalkSink voice;
    ASSERT_EQ(service->TalkSetCallback(talk, &OnVoice, &voice), 0);
    ASSERT_EQ(service->TalkControl(talk, 1), 0);
    const uint8_t data[320] = {};
    // The block only points to the samples, so the array has to live until the last use of it.
    VoiceBlock block{data, sizeof data, 2};
    EXPECT_EQ(k2v.FireVoice(talk_id, &block), 1);
    EXPECT_EQ(voice.handle, talk) << "sessions are keyed by MediaHandle, not by the protocol's talk id";
    EXPECT_EQ(voice.length, 320);
    EXPECT_EQ(service->TalkSend(talk, &block), 0);
    // Sending goes the other way: the MediaHandle is turned back into the protocol's talk id, and
    // the block keeps its 320 bytes.
    EXPECT_TRUE(Contains(k2v.Calls(), "VoiceStreamSend(" + std::to_string(talk_id) + ",320)"));

    const int upload = Upload(login);
    // Read right after the upload is opened, while the newest id is still its own.
    const int upload_id = k2v.LastLoginId();
    TalkSink progress;
    ASSERT_EQ(service->FileUploadCB(upload, &OnUpload, &progress), 0);
    k2v.FireUpload(upload_id, 5);
    EXPECT_EQ(progress.handle, upload);
    EXPECT_EQ(progress.length, 5);

    ASSERT_EQ(service->TalkDisconnect(talk), 0);
    EXPECT_TRUE(Contains(media.Log(), "TalkClosed(" + std::to_string(talk) + ")"));
    // After the close the two calls differ: control answers DRSA_FAILED and disconnect
    // DRSA_ERR_BAD_LOGIN.
    EXPECT_EQ(service->TalkControl(talk, 1), DRSA_FAILED);
    EXPECT_EQ(service->TalkDisconnect(talk), DRSA_ERR_BAD_LOGIN);
    ASSERT_EQ(service->FileUploadDisconnect(upload), 0);
    EXPECT_EQ(service->FileUploadDisconnect(upload), DRSA_ERR_BAD_LOGIN);
}

TEST_F(ServiceTest, CleanUpClosesStreamsOfEveryLoginAndStartsClean)
{
    Start();
    const int a = Login();
    // A second protocol, to show that the clean-up goes through all logins and closes each through
    // its own adapter.
    const int b = Login(DRSA_PROTOCOL_ONVIF);
    const int live = Live(a);
    Playback(a);
    Live(b);
    Search(b);
    ASSERT_EQ(service->CleanUp(), 0);
    EXPECT_EQ(fakes[0]->Count("RealStreamDisconnect"), 1);
    EXPECT_EQ(fakes[0]->Count("HistoryStreamDestroy"), 1);
    EXPECT_EQ(fakes[0]->Count("UserLogout"), 1);
    EXPECT_EQ(fakes[2]->Count("RealStreamDisconnect"), 1);
    EXPECT_EQ(fakes[2]->Count("HistoryStreamQueryDisconnect"), 1);
    EXPECT_EQ(fakes[2]->Count("UserLogout"), 1);
    const auto log = media.Log();
    // A's live and playback streams and B's live stream make three; B's search has no entry in the
    // media layer's log.
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("Closed(", 0) == 0; }),
              3);
    // The media layer is cleaned up after the last stream was closed, since each close still
    // reports to it.
    EXPECT_EQ(log.back(), "CleanUp()");
    for (FakeProtocol* f : fakes)
        EXPECT_EQ(f->Calls().back(), "Stop()") << "adapters stop after their sessions";
    EXPECT_EQ(service->RealStreamDisconnect(live), DRSA_ERR_NOT_STARTED);

    Start();
    const int again = Login();
    // Slots and handles count from the beginning again, so nothing of the first run is left in
    // either pool.
    EXPECT_EQ(again, a);
    EXPECT_EQ(Live(again), live);
    EXPECT_EQ(service->MediaPool().CountInUse(), 1);
}

}  // namespace

namespace {

// Global because the setters are plain functions without a user value. It outlives a test, so the
// test clears it first.
std::vector<std::string> g_attributes;
int SetK2VAttribute(int attribute, int value)
{
    g_attributes.push_back("K2V " + std::to_string(attribute) + "=" + std::to_string(value));
    return 0;
}
int SetKXP2PAttribute(int attribute, int value)
{
    g_attributes.push_back("KXP2P " + std::to_string(attribute) + "=" + std::to_string(value));
    return 0;
}

TEST_F(ServiceTest, AttributesReachTheLibrariesThatKnowThem)
{
    g_attributes.clear();
    service->SetAttributeSetter(DRSA_PROTOCOL_K2V, &SetK2VAttribute);
    service->SetAttributeSetter(DRSA_PROTOCOL_KXP2P, &SetKXP2PAttribute);
    // One attribute may go to both libraries under different numbers: 2 stays 2 for K2V and
    // becomes 3 for KXP2P.
    EXPECT_EQ(service->SetAttribute(2, 10000), 0);
    // Accepted with 0 although neither setter is called; the list below has no entry for it.
    EXPECT_EQ(service->SetAttribute(7, 1), 0);
    // Goes to KXP2P alone, as its attribute 1.
    EXPECT_EQ(service->SetAttribute(6, 5), 0);
    EXPECT_EQ(g_attributes, (std::vector<std::string>{"K2V 2=10000", "KXP2P 3=10000", "KXP2P 1=5"}));
}

TEST_F(ServiceTest, OnvifLoginsAndConnectsOfOneDeviceNeverHoldUpAnother)
{
    Start();
    // Logged in before the hook is set, so this login is not held and can serve the connect that
    // will be.
    const int first = Login(DRSA_PROTOCOL_ONVIF);
    // One login and one connect stay inside the adapter (a camera that
    // does not answer) until every other thread is done: the others must
    // get through meanwhile.
    std::mutex m;
    std::condition_variable cv;
    // Each armed flag catches one call, index 0 a login and 1 a connect, and is then cleared, so
    // later calls of the same kind pass. The mutex guards all of these flags.
    bool armed[2] = {true, true}, held[2] = {false, false}, others_done = false;
    fakes[DRSA_PROTOCOL_ONVIF]->on_call = [&](const std::string& op) {
        if (op != "UserLogin" && op != "RealStreamConnect")
            return;
        const int i = op == "UserLogin" ? 0 : 1;
        std::unique_lock<std::mutex> lock(m);
        if (!armed[i])
            return;
        armed[i] = false;
        held[i] = true;
        cv.notify_all();
        // Bounded: with logins or connects taken one at a time the test
        // ends, as a failure.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return others_done; });
    };
    std::thread hung_login([&] {
        const int login = Login(DRSA_PROTOCOL_ONVIF);
        EXPECT_EQ(service->UserLogout(login), 0);
    });
    std::thread hung_connect([&] { Live(first); });
    {
        std::unique_lock<std::mutex> lock(m);
        // The other threads start only when both calls are known to be stuck in the adapter;
        // otherwise one of theirs might be caught instead.
        cv.wait(lock, [&] { return held[0] && held[1]; });
    }
    const auto begun = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                const int login = Login(DRSA_PROTOCOL_ONVIF);
                Live(login);
                EXPECT_EQ(service->UserLogout(login), 0);
            }
        });
    for (auto& t : threads)
        t.join();
    // The hold lasts up to 10 seconds and the limit is 5, so a service that took these calls one
    // at a time would be over it. The clock started after both calls were held.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5))
        << "the other logins and connects waited for the held ones";
    {
        std::lock_guard<std::mutex> lock(m);
        others_done = true;
    }
    cv.notify_all();
    hung_login.join();
    hung_connect.join();
    // The hook refers to locals of this test, while the logout below and the fixture's teardown
    // still use the adapter.
    fakes[DRSA_PROTOCOL_ONVIF]->on_call = nullptr;
    EXPECT_EQ(service->UserLogout(first), 0);
    // The first login, the held one and 4 * 20 from the threads make 82.
    EXPECT_EQ(fakes[DRSA_PROTOCOL_ONVIF]->Count("UserLogin"), 82);
}

}  // namespace
