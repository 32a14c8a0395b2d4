// The firmware upgrade table over scripted devices and a fake clock: the
// start-up statuses and which rows get a session, Browse and Start, the
// progress texts, the 5 s tick with its time limit, the capability notice
// and Close.
#include "firmware_upgrade.h"

#include "test_support.h"
#include "upgrade_fakes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>

using namespace talvoro;

namespace {

using client_test::FakeUpgradeDevices;
using client_test::FakeUpgradeSession;
// The id handed to the table in its options; BrowseAndStartChecks expects to find the same id in
// the session's window_seen after Start.
constexpr WindowId kDialog = client_test::kUpgradeWindow;

// Fills just the two values the progress and status texts depend on, sent bytes and status. The
// refusal test sets values[4] itself. sent is an int32_t, so a count of 2^31 or more arrives here
// as a negative number.
FirmwareUploadProgress Progress(int32_t sent, int32_t status)
{
    FirmwareUploadProgress p;
    p.values[0] = sent;
    p.values[1] = status;
    return p;
}

// Stands in for the language file by turning an id into its own text, so expectations check which
// text was picked and not its wording. Text(true, 437) gives "E437" and Text(false, 517) gives
// "C517".
std::string Text(bool error, int id) { return (error ? "E" : "C") + std::to_string(id); }

// Member order matters: the table holds on to devices_ and is declared after it, so it is
// destroyed first. Tests set up devices_, call Table, then Start, and move time with Tick.
class FirmwareUpgradeTest : public ::testing::Test {
protected:
    // Replaces the table of an earlier call, so a reference returned before is dead afterwards.
    // Devices have to be added first, because Fill already runs here.
    FirmwareUpgradeTable& Table(const std::vector<int32_t>& ids)
    {
        FirmwareUpgradeOptions o;
        // Reads now_ through the fixture at each call, so a test moves the table's time by just
        // changing the member.
        o.now = [this] { return now_; };
        o.window = kDialog;
        table_ = std::make_unique<FirmwareUpgradeTable>(devices_, o);
        table_->Fill(ids);
        return *table_;
    }
    // Starts with a file of 200 bytes.
    void Start()
    {
        // A failed ASSERT leaves only this helper, not the test that called it; the test body goes
        // on with a table that was not started.
        ASSERT_TRUE(table_->ChooseFile("/fw.bin", 200));
        ASSERT_EQ(table_->Start(), 0);
    }
    std::string Status(size_t row) const { return FormatUpgradeStatus(table_->Rows()[row].status, Text); }
    // The clock moves before the table's tick, so the tick sees the new time. Nothing waits for
    // real time.
    void Tick(int seconds = 5)
    {
        now_ += seconds;
        table_->Tick();
    }

    FakeUpgradeDevices devices_;
    std::unique_ptr<FirmwareUpgradeTable> table_;
    int64_t now_ = 1000;
};

TEST_F(FirmwareUpgradeTest, StartUpStatusesAndUpgradableRows)
{
    struct Case {
        const char* name;
        int protocol;
        bool online;
        // nullopt means the capabilities were not read yet, while an empty string means they were
        // read and gave an empty entry. The two lead to different statuses, C623 and C660.
        std::optional<std::string> entry;
        std::string status;
        bool upgradable;
    };
    const Case cases[] = {
        {"K2V online", kProtocolK2V, true, std::nullopt, "", true},
        {"offline", kProtocolK2V, false, std::string("true"), "E437", false},
        {"KXP2P, capabilities not read", kProtocolKXP2P, true, std::nullopt, "C623", false},
        {"KXP2P, empty entry", kProtocolKXP2P, true, std::string(""), "C660", false},
        {"KXP2P, entry FALSE", kProtocolKXP2P, true, std::string("FALSE"), "E422", false},
        {"KXP2P, entry true", kProtocolKXP2P, true, std::string("true"), "", true},
        {"KXP2P offline before anything else", kProtocolKXP2P, false, std::string("false"), "E437", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        devices_ = {};
        devices_.Add(1, c.protocol, c.online, c.entry);
        FirmwareUpgradeTable& t = Table({1});
        ASSERT_EQ(t.Rows().size(), 1u);
        EXPECT_EQ(Status(0), c.status);
        EXPECT_EQ(t.Rows()[0].session != nullptr, c.upgradable);
        EXPECT_EQ(t.Red(0), !c.upgradable);
        // Start succeeds with no upgradable row too; the difference shows only in the session's
        // queue and in Running.
        Start();
        EXPECT_EQ(devices_.sessions[1]->queued.size(), c.upgradable ? 1u : 0u);
        EXPECT_EQ(t.Running(), c.upgradable);
    }
}

TEST_F(FirmwareUpgradeTest, OnvifAndMissingDevicesAreNotListedAndStartChangesNothing)
{
    devices_.Add(3, kProtocolOnvif);
    // Id 3 exists but has the wrong protocol, and id 99 was never added; neither gets a row.
    FirmwareUpgradeTable& t = Table({3, 99});
    EXPECT_TRUE(t.Rows().empty());
    Start();
    EXPECT_FALSE(t.Running());
    EXPECT_FALSE(t.TimerOn());
    EXPECT_EQ(t.Close(), 0);
}

TEST_F(FirmwareUpgradeTest, BrowseAndStartChecks)
{
    devices_.Add(1);
    FirmwareUpgradeTable& t = Table({1});
    EXPECT_EQ(t.Start(), kNoPackageMessage);
    // ChooseFile accepts a size of 0; it is Start that turns the package down.
    ASSERT_TRUE(t.ChooseFile("/empty.bin", 0));
    EXPECT_EQ(t.Start(), kBadPackageMessage);
    EXPECT_FALSE(t.Running());

    // Sizes from the file system, in 64 bits: a sparse file of 4 GiB + 1.
    testsupport::TempDir dir("firmware_upgrade");
    const std::string big = dir.file("big.bin");
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length without writing data. 4294967297 is 2^32 + 1, so a size cut to 32
    // bits would come out as 1 and the checks below would fail.
    ASSERT_EQ(::ftruncate(fd, off_t(4294967297LL)), 0);
    ::close(fd);
    EXPECT_EQ(FirmwareFileSize(big), 4294967297ULL);
    EXPECT_EQ(FirmwareFileSize(dir.file("none.bin")), 0u);
    EXPECT_EQ(FirmwareFileSize(dir.path()), 0u) << "a folder is no package";
    ASSERT_TRUE(t.ChooseFile(big, FirmwareFileSize(big)));
    EXPECT_EQ(t.Start(), 0);
    EXPECT_EQ(t.FileSize(), 4294967297ULL);
    EXPECT_EQ(devices_.sessions[1]->queued, (std::vector<std::string>{"upload 0 " + big}));
    EXPECT_EQ(devices_.sessions[1]->window_seen, kDialog);
    EXPECT_EQ(Status(0), "C517");
    // While running Browse and Start are ignored.
    EXPECT_FALSE(t.ChooseFile("/other.bin", 10));
    // The ignored Start also returns 0, so the queue still holding one entry is what proves no
    // second upload began.
    EXPECT_EQ(t.Start(), 0);
    EXPECT_EQ(devices_.sessions[1]->queued.size(), 1u);
    EXPECT_EQ(t.Close(), kUpgradeRunningMessage);
    // 2^31 turns negative in the int32_t, so 50.00% comes out only if the table reads the count as
    // unsigned: 2147483648 of 4294967297 bytes.
    t.OnProgress(0, Progress(uint32_t(1) << 31, kUploadRunning));
    EXPECT_EQ(Status(0), "C509: 50.00%");
}

TEST_F(FirmwareUpgradeTest, ProgressTexts)
{
    struct Case {
        int status;
        std::string text;
        int state;
        bool pending;
        int running;
    };
    // Each report says 50 bytes sent of the 200 that Start chose, hence 25.00%. With status 5 the
    // row is idle yet still counts as running, since its finish is pending; the failures are
    // pending too but no longer count.
    const Case cases[] = {
        {0, "C509: 25.00%", kUpgradeRunning, false, 1},
        {5, "C506", kUpgradeIdle, true, 1},
        {1, "C510: C502", kUpgradeFailed, true, 0},
        {2, "C510: C503", kUpgradeFailed, true, 0},
        {3, "C510: C504", kUpgradeFailed, true, 0},
        {4, "C510: C505", kUpgradeFailed, true, 0},
        {6, "C510: C507", kUpgradeFailed, true, 0},
        {7, "C510: C508", kUpgradeFailed, true, 0},
        {8, "C510: C686", kUpgradeFailed, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        devices_ = {};
        devices_.Add(1);
        FirmwareUpgradeTable& t = Table({1});
        Start();
        ASSERT_TRUE(t.OnProgress(0, Progress(50, c.status)));
        EXPECT_EQ(Status(0), c.text);
        EXPECT_EQ(t.Rows()[0].state, c.state);
        EXPECT_EQ(t.Rows()[0].finish_pending, c.pending);
        EXPECT_EQ(t.RunningCount(), c.running);
        EXPECT_EQ(t.Red(0), c.state == kUpgradeFailed);
        if (c.state == kUpgradeFailed) {
            EXPECT_EQ(t.Rows()[0].next, "") << "nothing was installed";
            // The same status again, for a row no longer running: empty.
            t.OnProgress(0, Progress(50, c.status));
            EXPECT_EQ(Status(0), "");
            EXPECT_EQ(t.RunningCount(), 0);
            // The next tick closes the upload and stops the timer.
            Tick();
            EXPECT_EQ(devices_.sessions[1]->queued.back(), "close");
            EXPECT_FALSE(t.TimerOn());
            EXPECT_EQ(t.Close(), 0);
        }
    }
    // The last table of the loop has a single row, so row 5 does not exist and the report is
    // turned down.
    EXPECT_FALSE(table_->OnProgress(5, Progress(0, 0)));

    // A device that refused the upload: its reason, in the refusal's text.
    devices_ = {};
    devices_.Add(1);
    FirmwareUpgradeTable& t = Table({1});
    Start();
    FirmwareUploadProgress refused = Progress(0, kUploadRefused);
    // The refusal's reason travels in values[4]; 10100 has to end up as error text 422 in the
    // status detail.
    refused.values[4] = 10100;
    ASSERT_TRUE(t.OnProgress(0, refused));
    EXPECT_EQ(Status(0), "C510: C687");
    EXPECT_EQ(t.Rows()[0].status.detail, 422);
    EXPECT_EQ(FormatUpgradeStatus(t.Rows()[0].status,
                                  [](bool error, int id) {
                                      // Only the first %s takes the reason. The second %s and the
                                      // %d must come out unchanged, which would not hold if this
                                      // text were passed to a printf-like function.
                                      return id == 687 ? std::string("refused (%s) %s %d") : Text(error, id);
                                  }),
              "C510: refused (E422) %s %d")
        << "the language file's text is no format";
    EXPECT_EQ(t.Rows()[0].next, "");
    EXPECT_EQ(t.RunningCount(), 0);
}

TEST_F(FirmwareUpgradeTest, TickDecidesByTheVersionAfterTheRestart)
{
    devices_.Add(1);  // gets a new version
    devices_.Add(2);  // comes back with the same
    FirmwareUpgradeTable& t = Table({1, 2});
    Start();
    ASSERT_TRUE(t.TimerOn());
    // A stage 2 left from an earlier upgrade does not count before the
    // transfer ended.
    devices_.sessions[2]->view.stage = 2;
    Tick();
    EXPECT_EQ(t.RunningCount(), 2);
    for (int row : {0, 1})
        t.OnProgress(row, Progress(200, kUploadDone));
    // Idle here does not mean finished: both rows wait for the next tick and are still in
    // RunningCount.
    EXPECT_EQ(t.Rows()[0].state, kUpgradeIdle);
    EXPECT_EQ(t.RunningCount(), 2);
    // Transferred rows run again and their uploads are closed.
    Tick();
    for (int id : {1, 2})
        EXPECT_EQ(devices_.sessions[id]->queued.back(), "close");
    EXPECT_EQ(t.Rows()[0].state, kUpgradeRunning);
    // The devices restart.
    devices_.sessions[1]->view = {"2.0", 3};
    devices_.sessions[2]->view = {"1.0", 2};
    Tick();
    EXPECT_EQ(Status(0), "C515");
    EXPECT_EQ(t.Rows()[0].next, "2.0");
    EXPECT_EQ(t.Rows()[0].state, kUpgradeIdle);
    EXPECT_FALSE(t.Red(0));
    EXPECT_EQ(Status(1), "C516");
    EXPECT_EQ(t.Rows()[1].state, kUpgradeSameVersion);
    EXPECT_EQ(t.Rows()[1].next, "1.0");
    EXPECT_TRUE(t.Red(1));
    EXPECT_EQ(t.RunningCount(), 0);
    Tick();
    EXPECT_FALSE(t.TimerOn());
    EXPECT_EQ(t.Close(), 0);
    // A new Start restarts every upgradable row with the version now.
    Start();
    // Start takes the current version afresh from the device, so a further upgrade is compared
    // with "2.0" and not with the version the table was filled with.
    EXPECT_EQ(t.Rows()[0].current, "2.0");
    EXPECT_EQ(t.RunningCount(), 2);
}

TEST_F(FirmwareUpgradeTest, TheTimeLimitFailsEveryRunningRow)
{
    devices_.Add(1);  // never answers
    devices_.Add(2);  // its transfer ends within the last tick
    devices_.Add(3);  // failed before
    FirmwareUpgradeTable& t = Table({1, 2, 3});
    Start();
    t.OnProgress(2, Progress(0, 8));
    // 290 s plus the 5 s of Tick make 295 s since Start, just under the limit, so the two
    // remaining rows still run.
    now_ += 290;
    Tick();
    EXPECT_TRUE(t.TimerOn());
    EXPECT_EQ(t.RunningCount(), 2);
    EXPECT_EQ(t.Close(), kUpgradeRunningMessage);
    t.OnProgress(1, Progress(200, kUploadDone));
    Tick();  // 300 s
    EXPECT_FALSE(t.TimerOn());
    EXPECT_EQ(Status(0), "C527");
    // A completed transfer does not save the row: without a decision by version before 300 s it
    // fails like the silent one. Row 2 keeps its earlier failure text.
    EXPECT_EQ(Status(1), "C527");
    EXPECT_EQ(Status(2), "C510: C686");
    EXPECT_EQ(t.Rows()[1].next, "1.0");
    EXPECT_EQ(devices_.sessions[2]->queued.back(), "close");
    EXPECT_EQ(t.RunningCount(), 0);
    EXPECT_EQ(t.Close(), 0);
    // A late report of the timed-out row does not start it again.
    t.OnProgress(0, Progress(200, kUploadDone));
    EXPECT_EQ(t.Rows()[0].state, kUpgradeFailed);
}

TEST_F(FirmwareUpgradeTest, CapabilitiesReadLaterMakeAKxp2pRowUpgradable)
{
    devices_.Add(1, kProtocolKXP2P, true, std::nullopt);
    devices_.Add(2, kProtocolKXP2P, true, std::nullopt);
    FirmwareUpgradeTable& t = Table({1, 2});
    EXPECT_EQ(Status(0), "C623");
    // Changing the fake alone leaves the rows as they are; they are judged again in
    // OnCapabilitiesRead, which takes a device id and not a row number. Id 7 has no row and gives
    // false.
    devices_.devices[1].upgrade_entry = "true";
    devices_.devices[2].upgrade_entry = "false";
    EXPECT_TRUE(t.OnCapabilitiesRead(1));
    EXPECT_TRUE(t.OnCapabilitiesRead(2));
    EXPECT_FALSE(t.OnCapabilitiesRead(7));
    EXPECT_EQ(Status(0), "");
    EXPECT_TRUE(t.Rows()[0].session);
    EXPECT_EQ(Status(1), "E422");
    EXPECT_TRUE(t.Red(1));
    Start();
    EXPECT_EQ(t.RunningCount(), 1);
    EXPECT_TRUE(devices_.sessions[2]->queued.empty());
    // A notice during or after the upgrade leaves the row's status alone.
    EXPECT_FALSE(t.OnCapabilitiesRead(1));
    EXPECT_EQ(Status(0), "C517");
}

}  // namespace
