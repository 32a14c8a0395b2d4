// The DRSA_ exports themselves (the shims of the deliverable, linked into
// this test) over scripted protocol adapters: the special results callers
// rely on, the fixed answers, the forwards' login translation and the LAN
// probe with a scripted ONVIF client library.
#include "application/service.h"
#include "fake_netclient.h"
#include "fake_protocol.h"
#include "protocol/lan_probe.h"

#include <omnivane.h>
#include <tarnlink.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using DRSA_ApplicationLayer::DeviceAccessService;
using omnivane_test::FakeProtocol;

// The process's service with scripted adapters of every kind; each test
// starts it and cleans it up.
class Exports : public ::testing::Test {
protected:
    // The adapters are installed once for the whole suite, ahead of any start-up. The service
    // takes ownership of each fake; the raw pointers kept in fakes let the tests look at the
    // recorded calls.
    static void SetUpTestSuite()
    {
        for (int kind = 0; kind < 3; ++kind) {
            auto fake = std::make_unique<FakeProtocol>();
            // Taken before the move below, which leaves the unique_ptr empty.
            fakes[kind] = fake.get();
            ASSERT_EQ(DeviceAccessService().SetProtocolAdapter(kind, std::move(fake)), 0);
        }
        DeviceAccessService().SetRuntimeLibraries(nullptr);
    }
    void TearDown() override
    {
        // Some tests never start the service, so the clean-up is made just when it runs.
        if (DeviceAccessService().Started())
            DRSA_CleanUp();
        // The fakes outlive the single test; without this, a count such as the one expected
        // PtzControl call would include calls of earlier tests.
        for (FakeProtocol* f : fakes)
            f->ClearCalls();
    }
    // Logs in to the scripted adapter of that kind, so no port or account is filled in, and the
    // address is from the range reserved for documentation. A failure is reported without stopping
    // the test, because fatal assertions cannot stand in a function that returns a value; the
    // caller then goes on with whatever login holds.
    static int Login(int kind)
    {
        DeviceLoginInfo info{};
        std::strcpy(info.address, "192.0.2.10");
        info.protocol_kind = int8_t(kind);
        int login = -1;
        EXPECT_EQ(DRSA_UserLogin(&login, &info), 0);
        return login;
    }

    // Indexed by protocol kind, the same number that SetProtocolAdapter and Login take.
    static inline FakeProtocol* fakes[3] = {};
};

struct Case {
    const char* name;
    // Held as a function so the export is called inside RunCases, under the trace that carries the
    // row's name, and not while the table is built.
    std::function<int()> call;
    int expect;
};

// Runs the rows in table order and goes on after a mismatch, so one run shows every wrong answer.
// Rows may share variables by reference, and then a later row sees what an earlier one wrote.
void RunCases(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expect);
    }
}

// The service is not started here. Most rows answer 10005, but the day check has its own 100, and
// format 2 is refused with 10001, which shows that the format is checked ahead of the started
// state.
TEST_F(Exports, SpecialResultsBeforeStartUp)
{
    char request[] = "202402";
    uint32_t days = 0;
    FileUploadRequest upload{};
    int handle = 0;
    K2VHistoryRequest download{};
    RunCases({
        {"PTZ", [&] { return DRSA_PtzControl(0, 0, 21, 1, 1, 0, 0); }, 10005},
        {"record-day check", [&] { return DRSA_DataExistCheck(0, 0, 0, 0, request, &days); }, 100},
        {"upload", [&] { return DRSA_FileUploadConnect(&handle, 0, &upload); }, 10005},
        {"a forward with a login", [&] { return DRSA_AlarmClear(0, 0); }, 10005},
        {"a download", [&] { return DRSA_HistoryStreamDownload(&handle, 0, &download, nullptr, 0); }, 10005},
        {"a download of format 2 creates nothing, started or not",
         [&] { return DRSA_HistoryStreamDownloadFormat(&handle, 0, &download, nullptr, 0, 2); }, 10001},
    });
}

TEST_F(Exports, SpecialResultsOfTheSessionOperations)
{
    ASSERT_EQ(DRSA_StartUp(), 0);
    const int k2v = Login(DRSA_PROTOCOL_K2V);
    const int p2p = Login(DRSA_PROTOCOL_KXP2P);
    char month[] = "202402";
    uint32_t days = 0;
    FileUploadRequest upload{};
    int handle = 77;
    K2VHistoryRequest download{};
    LogSearchRequest log{};
    // The answer to a bad login depends on the export: handle 300, which has no session, gives 105
    // from PTZ and the day check but 10008 from the log search, and the upload answers 600 with
    // 10211. Callers rely on these differences, so the codes must not be unified.
    RunCases({
        {"PTZ with -1", [&] { return DRSA_PtzControl(-1, 0, 21, 1, 1, 0, 0); }, 10008},
        {"PTZ with a handle without a session", [&] { return DRSA_PtzControl(300, 0, 21, 1, 1, 0, 0); }, 105},
        {"PTZ of a session", [&] { return DRSA_PtzControl(k2v, 2, 21, 1, 5, 0, 0); }, 0},
        {"day check of channel 65", [&] { return DRSA_DataExistCheck(k2v, 65, 0, 0, month, &days); }, 104},
        {"day check of channel 64 asks the device", [&] { return DRSA_DataExistCheck(k2v, 64, 0, 0, month, &days); },
         0},
        {"day check without a request", [&] { return DRSA_DataExistCheck(k2v, 0, 0, 0, nullptr, &days); }, 104},
        {"day check without a result", [&] { return DRSA_DataExistCheck(k2v, 0, 0, 0, month, nullptr); }, 104},
        {"day check of handle 512", [&] { return DRSA_DataExistCheck(512, 0, 0, 0, month, &days); }, 105},
        {"day check of a handle without a session", [&] { return DRSA_DataExistCheck(300, 0, 0, 0, month, &days); },
         105},
        {"upload with LoginHandle 600", [&] { return DRSA_FileUploadConnect(&handle, 600, &upload); }, 10211},
        {"upload with -1", [&] { return DRSA_FileUploadConnect(&handle, -1, &upload); }, 10008},
        {"upload without a request", [&] { return DRSA_FileUploadConnect(&handle, k2v, nullptr); }, 10001},
        {"log search of a handle without a session", [&] { return DRSA_HistoryLogQueryConnect(&handle, 300, &log); },
         10008},
        {"a forward of a KXP2P session", [&] { return DRSA_AlarmClear(p2p, 0); }, 10008},
        {"a forward of -1", [&] { return DRSA_GetConfigV3(-1, nullptr); }, 10008},
        {"a download of a KXP2P session", [&] { return DRSA_HistoryStreamDownload(&handle, p2p, &download, nullptr, 0); },
         10008},
        {"a download without a callback",
         [&] { return DRSA_HistoryStreamMultiTypeDownload(&handle, k2v, &download, nullptr, 0); }, 10001},
        {"the destroy of a stream that is no download", [&] { return DRSA_HistoryStreamDownloadDestory(12345); },
         TARNLINK_ERR_BAD_STREAM},
    });
    // Of the six day-check rows only one may reach the adapter; the others must be answered by the
    // checks in front of it. The search for the name at position 0 matches the start of the
    // recorded text, so arguments after it do not matter.
    const auto calls = fakes[DRSA_PROTOCOL_K2V]->Calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.rfind("DataExistCheck", 0) == 0; }),
              1)
        << "only channel 64 reached the protocol";
    // Of the three PTZ rows just the one with a real session is passed on.
    EXPECT_EQ(fakes[DRSA_PROTOCOL_K2V]->Count("PtzControl"), 1);

    // The device-log search goes by the LoginHandle.
    int search = -1;
    ASSERT_EQ(DRSA_HistoryLogQueryConnect(&search, k2v, &log), 0);
    // The id handed back is the LoginHandle itself, so the next and disconnect calls below lead to
    // the session's adapter without a table of searches.
    EXPECT_EQ(search, k2v);
    LogSearchEntry entry{};
    EXPECT_EQ(DRSA_HistoryLogQueryNext(search, &entry), 0);
    EXPECT_EQ(DRSA_HistoryLogQueryDisconnect(search), 0);
    EXPECT_EQ(fakes[DRSA_PROTOCOL_K2V]->Count("HistoryLogQueryNext"), 1);
}

TEST_F(Exports, ForwardsReachTheK2VLibraryWithTheSessionsLibraryLogin)
{
    ASSERT_EQ(DRSA_StartUp(), 0);
    // The session comes from the scripted adapter, but the forwards below call the real library
    // linked into the test. An answer in the library's own codes therefore shows that the call
    // went past the login translation.
    const int k2v = Login(DRSA_PROTOCOL_K2V);
    // The scripted adapter's login id is no login of the library: the
    // library's own code comes back, untranslated.
    EXPECT_EQ(DRSA_GetConfigV3(k2v, nullptr), TARNLINK_ERR_BAD_ARG);
    EXPECT_EQ(DRSA_AlarmClear(k2v, 0), TARNLINK_ERR_NOT_SUPPORTED);
    char version[64] = {};
    EXPECT_EQ(DRSA_GetSDKVersion(version, sizeof version), 0);
    // Tests the beginning of the text alone, so the version number after it may change.
    EXPECT_EQ(std::string(version).rfind("Tarnlink ", 0), 0u) << version;
    uint8_t block[64] = {};
    // Goes in as the room in block, 64 bytes, and comes back as the bytes written.
    int length = sizeof block;
    ASSERT_EQ(DRSA_GetFileHeader(block, &length), 0);
    EXPECT_EQ(length, STREAM_HEADER_BLOCK_SIZE);
    uint8_t def[STREAM_HEADER_BLOCK_SIZE];
    stream_header_block_default(def);
    // Compares the size of the default block, not of the larger buffer, whose tail the call does
    // not fill.
    EXPECT_EQ(std::memcmp(block, def, sizeof def), 0) << "the library's default block";
}

// Neither a start-up nor a login comes first: these answers depend on no state, and the handles
// and values passed are arbitrary.
TEST_F(Exports, FixedAnswers)
{
    // Starts at a value other than -1, so the check at the end can tell a handle that was set from
    // one left alone.
    int handle = 5;
    uint8_t entry[60];
    RunCases({
        {"start decode", [] { return DRSA_StreamStartDecode(1); }, 10100},
        {"stop decode", [] { return DRSA_StreamStopDecode(1); }, 10100},
        {"verify version", [] { return DRSA_VerifyVersion(1); }, 10100},
        {"capture file", [] { return DRSA_StreamCaptureFile(1, "x"); }, 10100},
        {"throw B frames", [] { return DRSA_StreamThrowBFrame(1, 2); }, 10100},
        {"file download with port", [&] { return DRSA_FileDownloadConnectWithPort(&handle, 0, nullptr, 1); }, 1},
        {"file upload with port", [&] { return DRSA_FileUploadConnectWithPort(&handle, 0, nullptr, 1); }, 1},
        {"transparent channel with port", [&] { return DRSA_TransparentChannelConnectWithPort(&handle, 0, 1, 2); }, 1},
        {"multi-type search", [&] { return DRSA_HistoryStreamMultiTypeQueryConnect(&handle, 0, nullptr); }, 0},
        {"multi-type search, five values",
         [&] { return DRSA_HistoryStreamMultiTypeQueryConnectEx(&handle, 0, nullptr, 1, 2); }, 0},
        {"talk volume", [] { return DRSA_SetVoiceStreamVolume(1, 50); }, 0},
        {"the multi-type search's next ends a reading loop",
         [&] { return DRSA_HistoryStreamMultiTypeQueryNext(handle, entry); }, 10100},
    });
    EXPECT_EQ(handle, -1) << "no search was made";
}

// The LAN probe: the ONVIF answers converted for both callback forms.

struct Probed {
    std::mutex mu;
    std::vector<ProbeRecord> v2;
    // The source number and a copy of the record's bytes, one pair per callback.
    std::vector<std::pair<int, std::vector<uint8_t>>> v3;
    void* v3_user = nullptr;
};
// Shared by both callbacks, as the second form has no user value to carry a state. It outlives the
// tests, so SetUp empties the two lists.
Probed g_probed;

int OnProbeV2(const ProbeRecord* r)
{
    std::lock_guard<std::mutex> lk(g_probed.mu);
    g_probed.v2.push_back(*r);
    return 0;
}

// Copies the full record size while the callback runs, so the checks do not depend on how long the
// record lives. The record handed in must be at least that long.
int OnProbeV3(int source, const void* record, void* user)
{
    std::lock_guard<std::mutex> lk(g_probed.mu);
    const auto* b = static_cast<const uint8_t*>(record);
    g_probed.v3.emplace_back(source, std::vector<uint8_t>(b, b + Protocol::kOnvifV3RecordSize));
    g_probed.v3_user = user;
    return 0;
}

// Builds the scripted answer; the same call later gives the bytes to compare with. The ports
// differ from one another so that a mixed-up field shows, and two texts fill their fields without
// a terminator to test how the conversion ends them.
OnvifProbeRecord OnvifAnswer()
{
    OnvifProbeRecord r{};
    r.size = sizeof r;
    std::memset(r.uuid, 'u', sizeof r.uuid);  // a text that fills its field
    std::strcpy(r.ip, "192.0.2.77");
    r.port80 = 80;
    r.http_port = 8081;
    r.rtsp_port = 554;
    r.port10000 = 10000;
    r.one = 1;
    std::memset(r.text1, 'm', sizeof r.text1);
    std::strcpy(r.text2, "lobby");
    // Set to something other than zero so that copied bytes can be told from the zeroed rest of a
    // record.
    std::memset(r.reserved, 0xEE, sizeof r.reserved);
    return r;
}

class Probe : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake is emptied, given its answer and then installed as the probe's ONVIF client, so
        // everything is in place before a test starts a probe.
        fake_netclient::Reset();
        fake_netclient::SetProbeAnswers({OnvifAnswer()});
        Protocol::SetNetclientProbe({&netclient_probe_device, &netclient_probe_stop});
        std::lock_guard<std::mutex> lk(g_probed.mu);
        g_probed.v2.clear();
        g_probed.v3.clear();
    }
    void TearDown() override
    {
        // The probe is stopped while the client's functions are still installed; only then are
        // they taken out and the fake reset.
        DRSA_DeviceProbeStopV2();
        Protocol::SetNetclientProbe({});
        fake_netclient::Reset();
    }
};

TEST_F(Probe, OnvifAnswersReachTheSecondFormAsConvertedRecords)
{
    ASSERT_EQ(DRSA_DeviceProbeStartV2(nullptr, OnProbeV2), 0);
    // Waits until the answer has been delivered; the list could still be empty right after the
    // start.
    fake_netclient::WaitProbeDelivered();
    std::lock_guard<std::mutex> lk(g_probed.mu);
    ASSERT_EQ(g_probed.v2.size(), 1u);
    const ProbeRecord& r = g_probed.v2[0];
    EXPECT_STREQ(r.ip, "192.0.2.77");
    EXPECT_EQ(r.kind, 3);
    EXPECT_EQ(r.media_port, 554) << "the RTSP port at 86";
    EXPECT_EQ(r.http_port, 8081);
    EXPECT_EQ(r.command_port, 0);
    // The source text has no terminator. The record keeps 31 characters of it and ends them
    // itself, and the uuid below keeps 63 in the same way.
    EXPECT_EQ(std::string(r.board_type_text), std::string(31, 'm'));
    EXPECT_EQ(std::string(r.uuid), std::string(63, 'u'));
    EXPECT_STREQ(r.further_text, "lobby");
    // The scripted answer has nothing for the board type or the serial, so these stay at zero and
    // empty.
    EXPECT_EQ(r.board_type, 0u);
    EXPECT_STREQ(r.serial, "");
}

TEST_F(Probe, TheThirdFormHandsTheAnswersFirstBytesAndTheUserValue)
{
    int user = 0;
    DRSA_DeviceProbeStartV3(nullptr, OnProbeV3, &user);
    fake_netclient::WaitProbeDelivered();
    {
        // Held in this block alone: OnProbeV3 takes the same mutex, and the refreshes further down
        // start probes whose callbacks would be blocked by it.
        std::lock_guard<std::mutex> lk(g_probed.mu);
        ASSERT_EQ(g_probed.v3.size(), 1u);
        EXPECT_EQ(g_probed.v3[0].first, 2);
        EXPECT_EQ(g_probed.v3_user, &user);
        const OnvifProbeRecord answer = OnvifAnswer();
        const std::vector<uint8_t>& got = g_probed.v3[0].second;
        // The record starts with the answer's bytes unchanged, with no conversion as in the second
        // form, but just the first kOnvifV3CopiedBytes of them.
        EXPECT_EQ(std::memcmp(got.data(), &answer, Protocol::kOnvifV3CopiedBytes), 0);
        // The count of zeros must equal the length of the tail, so a single other byte there fails
        // the check.
        EXPECT_EQ(std::count(got.begin() + Protocol::kOnvifV3CopiedBytes, got.end(), 0),
                  std::ptrdiff_t(Protocol::kOnvifV3RecordSize - Protocol::kOnvifV3CopiedBytes))
            << "the rest of the record is zero";
    }
    struct Refresh {
        const char* name;
        int which;
        int onvif_starts;  // ONVIF probe runs it starts
    } cases[] = {
        {"which 7 starts nothing", 7, 0},
        {"which 1: the ONVIF discovery", 1, 1},
        {"which 255: both", 255, 1},
        {"which 0: the K2V probe only", 0, 0},
    };
    for (const Refresh& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter runs on from the first start and from row to row, so each row is judged by
        // its own increase.
        const int before = fake_netclient::ProbeStarts();
        const int r = DRSA_DeviceProbeRefreshV3(c.which, 0);
        // For 0 just the effect is checked, that no ONVIF run starts, and not the result.
        if (c.which != 0) {
            EXPECT_EQ(r, 0);
        }
        EXPECT_EQ(fake_netclient::ProbeStarts() - before, c.onvif_starts);
    }
    EXPECT_EQ(DRSA_DeviceProbeStopV3(), 0);
    EXPECT_FALSE(fake_netclient::Probing()) << "no ONVIF probe runs after the stop";
}

}  // namespace
