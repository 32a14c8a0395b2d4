// The record search and month map executors against the scripted device
// access library: the device search's calls, its owned list in SessionEvent
// 13 (and the connect's code when it fails), the synchronous form writing
// the caller's list and posting nothing, a local search over the settings'
// record folder after the recording server's files (asked only while it
// runs and never for KXP2P devices), and the month maps' UM_PLAYBACK_EVENT 14.
#include "record_executors.h"
#include "common_helpers.h"
#include "fake_device_access.h"
#include "recording_port.h"
#include "recording_server_seam.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace talvoro;
using client_test::FakeDeviceAccess;
using client_test::RecordingPort;

namespace {

constexpr WindowId kCell = 57;

// Each test starts with a session already logged in to the fake device. Run calls the executor
// directly on the test's own thread, so the tests look at port_ and the fake's call list as soon
// as it returns.
class RecordExecutorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        library_.Set();
        panels_.Set();
        auto context = std::make_shared<DeviceContext>();
        context->access = &fake_;
        context->library_ready = &library_;
        context->panels_ready = &panels_;
        // The settings are built anew at each call, with the test's own folder as record path, so
        // a local search reads just what LocalPrv wrote there.
        context->app_settings = [this] {
            AppSettings s;
            s.record_path = dir_.path();
            return s;
        };
        DeviceRecord r;
        r.id = 9;
        r.address = "10.1.2.3";
        r.account = "admin";
        r.channel_count = 2;
        r.serial = "SN0009";
        session_ = std::make_unique<DeviceSession>(r, context);
        // The login has to succeed first, as its handle is expected later as the first argument of
        // the connect. Its calls are then cleared, so that the counts in the tests belong to the
        // executor alone.
        ASSERT_EQ(session_->KeepLoggedIn(), 0);
        fake_.ClearCalls();
    }

    // The command ends with this call, so a test reads the answer from port_ or through the
    // pointers it put into the query.
    void Run(void (*executor)(DeviceSession&, SessionCommand&), std::unique_ptr<CommandPayload> payload)
    {
        SessionCommand c;
        c.payload = std::move(payload);
        executor(*session_, c);
    }

    // Without pointers the answer is posted to kCell; with both set it is written through them and
    // nothing is posted. The payload keeps the raw pointers, so the caller's variables must live
    // until Run returns.
    static std::unique_ptr<RecordQueryPayload> Query(uint32_t type, int* result = nullptr,
                                                     HistoryRecordList* list = nullptr)
    {
        auto p = std::make_unique<RecordQueryPayload>();
        p->channel = 1;
        p->record_type = type;
        p->year = 2024;
        p->month = 2;
        p->day = 12;
        p->reply_window = kCell;
        p->result = result;
        p->result_list = list;
        return p;
    }

    // A PRV of 2 KiB with its "end" entry (10 minutes), in channel 1's folder.
    void LocalPrv(int day)
    {
        // Serial and channel must be those of the session's device and of Query, or the search
        // looks elsewhere: day 12 gives 2024_02_12/SN0009/1 below the record path.
        const std::string folder = RecordDayFolder(dir_.path(), 2024, 2, day, "SN0009", 1);
        std::filesystem::create_directories(folder);
        char name[64];
        // Day 3 gives 2_20240203080000.PRV: the first digit is what a search by type compares, the
        // other fourteen are the start time.
        std::snprintf(name, sizeof name, "2_202402%02d080000.PRV", day);
        const int fd = open((folder + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 2048), 0);
        close(fd);
        // The temporary stream is closed at the end of this statement, before a search reads the
        // file. Each call replaces the whole file, so a second PRV in the same folder would take
        // away the first one's entry; the tests use a different day for each.
        std::ofstream(folder + "/reference.ini") << "[end]\n" << name << "=0x65C9D000\n";
    }

    testsupport::TempDir dir_{"record_exec"};
    FakeDeviceAccess fake_;
    RecordingPort port_;
    ProcessFlag library_, panels_;
    // Declared last and so destroyed first, while the fake, the flags and the folder its context
    // refers to still exist.
    std::unique_ptr<DeviceSession> session_;
};

// Null when the message has no payload or one of another type, which is why the tests check it
// before use. The pointer is borrowed from the message and must not outlive it.
const RecordListPayload* Found(const RecordingPort::Message& m)
{
    return dynamic_cast<const RecordListPayload*>(m.payload.get());
}

}  // namespace

TEST_F(RecordExecutorTest, DeviceSearchPostsItsOwnList)
{
    // The queued results are used up before the lasting one: three times 0, then -1, makes four
    // calls and three records.
    for (int i = 0; i < 3; ++i)
        fake_.QueueResult("HistoryStreamQueryNext", 0);
    fake_.SetResult("HistoryStreamQueryNext", -1);
    Run(ExecuteQueryRecords, Query(4));
    const auto connect = fake_.Calls("HistoryStreamQueryConnect");
    ASSERT_EQ(connect.size(), 1u);
    EXPECT_EQ(connect[0].args, (std::vector<int64_t>{session_->LoginHandle(), 1, 4}));
    EXPECT_EQ(fake_.Count("HistoryStreamQueryNext"), 4);
    // The failing fourth call is just the end of the list: the connection is still closed once,
    // and the posted result stays 0.
    EXPECT_EQ(fake_.Count("HistoryStreamQueryDisconnect"), 1);
    const auto events = port_.Posts(kCell, kUmSessionEvent);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].wparam, SessionEventWord(kEventRecordsFound, 3));
    ASSERT_NE(Found(events[0]), nullptr);
    EXPECT_EQ(Found(events[0])->result, 0);
    EXPECT_EQ(Found(events[0])->records.size(), 3u);
}

TEST_F(RecordExecutorTest, FailedConnectReportsItsCode)
{
    // With no connection there is nothing to step through or to close. The window still gets its
    // event, with count 0 in the word and the code -7 in the payload.
    fake_.QueueResult("HistoryStreamQueryConnect", -7);
    Run(ExecuteQueryRecords, Query(1));
    EXPECT_EQ(fake_.Count("HistoryStreamQueryNext"), 0);
    EXPECT_EQ(fake_.Count("HistoryStreamQueryDisconnect"), 0);
    const auto events = port_.Posts(kCell, kUmSessionEvent);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].wparam, SessionEventWord(kEventRecordsFound, 0));
    ASSERT_NE(Found(events[0]), nullptr);
    EXPECT_EQ(Found(events[0])->result, -7);
}

TEST_F(RecordExecutorTest, SynchronousSearchWritesTheCallersListAndPostsNothing)
{
    fake_.QueueResult("HistoryStreamQueryNext", 0);
    fake_.SetResult("HistoryStreamQueryNext", -1);
    // The 99 and the five empty records are leftovers on purpose: the search must overwrite both.
    // Appending would give 6 records instead of 1.
    int result = 99;
    HistoryRecordList list(5);
    Run(ExecuteQueryRecords, Query(1, &result, &list));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(list.size(), 1u);

    LocalPrv(12);
    result = 99;
    // The local bit is combined with the record type, and type 1 takes every file. The list still
    // holds the device's record here, so a size of 1 shows that it was replaced.
    Run(ExecuteQueryRecords, Query(kLocalRecordSearch | 1, &result, &list));
    EXPECT_EQ(result, 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(std::filesystem::path(list[0].path).filename(), "2_20240212080000.PRV");
    EXPECT_TRUE(port_.Posts(kCell, kUmSessionEvent).empty());
}

TEST_F(RecordExecutorTest, LocalSearchReadsTheDeviceFolderOfTheRecordPath)
{
    LocalPrv(12);
    Run(ExecuteQueryRecords, Query(kLocalRecordSearch | 2));
    EXPECT_EQ(fake_.Count("HistoryStreamQueryConnect"), 0);
    const auto events = port_.Posts(kCell, kUmSessionEvent);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].wparam, SessionEventWord(kEventRecordsFound, 1));
    ASSERT_NE(Found(events[0]), nullptr);
    ASSERT_EQ(Found(events[0])->records.size(), 1u);
    EXPECT_EQ(Found(events[0])->records[0].type(), 2);
}

TEST_F(RecordExecutorTest, MonthMaps)
{
    // With local 0 the device is asked, with 1 the folders of the record path are read.
    auto month = [](int local) {
        auto p = std::make_unique<MonthQueryPayload>();
        p->local = local;
        p->year = 2024;
        p->month = 2;
        return p;
    };
    // Only the first of the two device queries gets this failure; the second finds the queue empty
    // again.
    fake_.QueueResult("DataExistCheck", -3);
    Run(ExecuteQueryMonth, month(0));  // failed: still answered, no days
    Run(ExecuteQueryMonth, month(0));
    EXPECT_EQ(fake_.Count("DataExistCheck"), 2);
    LocalPrv(3);
    LocalPrv(20);
    Run(ExecuteQueryMonth, month(1));
    const auto events = port_.Posts(kMainWindow, kUmPlaybackEvent);
    // One post for each run, the failed one included, in the order of the runs: index 0 is the
    // failure, index 2 the local map.
    ASSERT_EQ(events.size(), 3u);
    for (const auto& e : events)
        EXPECT_EQ(e.wparam, kPlaybackMonthMap);
    EXPECT_EQ(events[0].lparam, 0);
    // Day d is bit d - 1, so the files of day 3 and day 20 set bits 2 and 19.
    EXPECT_EQ(events[2].lparam, (1 << 2) | (1 << 19));
}

// The recording server's files come first, then the client's own folder;
// its month map is the starting value of the local one.
TEST_F(RecordExecutorTest, LocalSearchAsksTheRecordingServerFirst)
{
    struct Server {
        bool running = true;
        std::vector<schedora::RecordSearchRequest> requests;
        std::vector<schedora::RecordMonthMap> maps;
    } server;
    RecordingServerSeam seam;
    seam.is_running = [&server] { return server.running; };
    seam.list_record_files = [&server](const schedora::RecordSearchRequest& r,
                                       std::vector<schedora::RecordFileRow>& out) {
        server.requests.push_back(r);
        schedora::RecordFileRow row;
        row.Channel = 1;
        // Differs from the type 1 asked for below, so the check on list[0] shows that the row's
        // own type is kept.
        row.RecordType = 4;
        row.Duration = 3;
        row.FilePath = "/srv/rec/1.mp4";
        DateTimeToTime64({2024, 2, 12, 7, 0, 0}, &row.StartTime);
        row.EndTime = row.StartTime + 3;
        // The good row is copied before its end is cleared, so the answer holds two rows of which
        // one may reach the list.
        out = {row};
        row.EndTime = 0;  // no time: left out
        out.push_back(row);
        return 0;
    };
    seam.month_map = [&server](schedora::RecordMonthMap& map) {
        server.maps.push_back(map);
        // Bit 4 is day 5, for which no local file exists, so it can come into the posted map only
        // from here.
        map.DataMap = 1u << 4;
        return 0;
    };
    SetRecordingServerSeam(seam);
    // The seam is global and its functions refer to the local server. This object is destroyed
    // before server, also when an ASSERT leaves the test early, so no later test calls into a dead
    // variable.
    struct Reset {
        ~Reset() { SetRecordingServerSeam({}); }
    } reset;

    LocalPrv(12);
    // Counts for the month map only; the search for day 12 must not return it.
    LocalPrv(20);
    int result = 99;
    HistoryRecordList list;
    Run(ExecuteQueryRecords, Query(kLocalRecordSearch | 1, &result, &list));
    ASSERT_EQ(server.requests.size(), 1u);
    const schedora::RecordSearchRequest& r = server.requests[0];
    int64_t day_start = 0;
    DateTimeToTime64({2024, 2, 12, 0, 0, 0}, &day_start);
    EXPECT_EQ(r.Channel, 1);
    EXPECT_EQ(r.RecordType, 1) << "without the local bit";
    EXPECT_EQ(r.DeviceId, 9u);
    EXPECT_EQ(r.StrategyId, 1u);
    EXPECT_EQ(r.StartTime, uint64_t(day_start));
    // The last second belongs to the range: 86400 - 1 = 86399 gives 23:59:59.
    EXPECT_EQ(r.EndTime, uint64_t(day_start + 86399));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].path, "/srv/rec/1.mp4");
    EXPECT_EQ(list[0].type(), 4);
    EXPECT_EQ(list[0].head.value1, 1);
    EXPECT_EQ(list[0].duration, 3);
    EXPECT_EQ(SecondsOfDay(list[0].head.start), 7 * 3600);
    EXPECT_EQ(SecondsOfDay(list[0].head.end), 7 * 3600 + 3);
    EXPECT_EQ(std::filesystem::path(list[1].path).filename(), "2_20240212080000.PRV");

    auto month = std::make_unique<MonthQueryPayload>();
    month->local = 1;
    month->year = 2024;
    month->month = 2;
    Run(ExecuteQueryMonth, std::move(month));
    ASSERT_EQ(server.maps.size(), 1u);
    // The device has two channels, yet the server is asked once, with -1 in place of a channel
    // number.
    EXPECT_EQ(server.maps[0].Channel, -1);
    EXPECT_EQ(server.maps[0].DeviceId, 9u);
    EXPECT_EQ(server.maps[0].Year * 100 + server.maps[0].Month, 202402);
    const auto events = port_.Posts(kMainWindow, kUmPlaybackEvent);
    ASSERT_EQ(events.size(), 1u);
    // Day 5 from the server is joined with days 12 and 20 from the folders; neither source
    // replaces the other.
    EXPECT_EQ(events[0].lparam, (1 << 4) | (1 << 11) | (1 << 19));

    // Not running: only the folder.
    server.running = false;
    // The running state is asked at each search, so the change works without setting the seam
    // again. The request count stays at the 1 of the first search.
    Run(ExecuteQueryRecords, Query(kLocalRecordSearch | 1, &result, &list));
    EXPECT_EQ(server.requests.size(), 1u);
    EXPECT_EQ(list.size(), 1u);
}
