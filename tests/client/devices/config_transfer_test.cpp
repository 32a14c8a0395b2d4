// The configuration dialog's rules: the export file names (MACs as they
// come, repeated, empty or unsafe, and what stands in), Start's refusals,
// and the rows' lifetime when the list goes while its transfers are queued,
// against sessions over the scripted device access library.
#include "config_transfer.h"

#include "fake_device_access.h"
#include "language.h"
#include "text_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>

using namespace talvoro;
using client_test::DeviceCall;
using client_test::FakeDeviceAccess;

namespace {

// Checks the file naming on plain values first, then the transfer list on real sessions whose
// device library is a fake. ListPort stands in for the window messages: it passes a worker's text
// to the open list and records it once the list is closed. Each session's worker waits for its own
// flag, so a test decides when queued commands run. Rows are shared between the list and the
// commands, and the last test follows them through weak pointers until nobody holds them.
constexpr WindowId kList = 70;
// Fourteen digits in the form ExportTimeText gives: year, month, day, hour, minute, second.
const std::string kTime = "20261215083005";

TEST(ConfigTransfer, TimeTextIsYearThenTwoDigitsEach)
{
    std::tm t{};
    // std::tm counts years from 1900 and months from 0, so month 0 must come out as "01"; the
    // single digits are padded with a zero.
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 8;
    t.tm_min = 3;
    t.tm_sec = 9;
    EXPECT_EQ(ExportTimeText(t), "20260105080309");
}

// The device an export file's name names, read back from the names
// ExportFileNames gives, and whether it is the importing device.
TEST(ConfigTransfer, ExportFileDeviceAndItsOwner)
{
    const struct {
        std::string path;
        std::optional<std::string> part;
    } names[] = {
        {"/x/20261215090102_02-00-00-00-00-01.xml", "02-00-00-00-00-01"},
        {"20261215090102_SIMB.XML", "SIMB"},
        {"/x/1_KXSIM0-000001-ABCDE.xml", "KXSIM0-000001-ABCDE"},
        {"/x/20261215090102_device3.xml", std::nullopt},
        {"/x/20261215090102_device3_2.xml", std::nullopt},
        {"/x/20261215090102_devices.xml", "devices"},
        {"/x/backup.xml", std::nullopt},
        {"/x/2026-12-15_02-00.xml", std::nullopt},
        {"/x/20261215090102_.xml", std::nullopt},
        {"/x/_02-00.xml", std::nullopt},
        {"/x/20261215090102_02-00.bin", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& n : names)
        EXPECT_EQ(ExportFileDevice(n.path), n.part) << n.path;
    // The fields are MAC, serial and device id, and a match on one of them is enough. Case is
    // ignored, and a MAC with colons equals the same MAC with dashes.
    const ExportIdentity device{"02:00:00:00:00:0a", "SIM01", "KXSIM0-000001-ABCDE"};
    EXPECT_TRUE(ExportPartNames("02-00-00-00-00-0A", device));
    EXPECT_TRUE(ExportPartNames("sim01", device));
    EXPECT_TRUE(ExportPartNames("KXSIM0-000001-ABCDE", device));
    EXPECT_FALSE(ExportPartNames("02-00-00-00-00-01", device));
    // Empty fields must not match an empty part, or a device without any identity would own a file
    // that names none.
    EXPECT_FALSE(ExportPartNames("", ExportIdentity{}));
}

TEST(ConfigTransfer, ExportFileNames)
{
    struct Case {
        const char* name;
        std::vector<ExportIdentity> rows;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"MACs with dashes stay, colons become dashes",
         {{"02-00-00-00-00-01", "", ""}, {"02:00:00:00:00:02", "", ""}},
         {"02-00-00-00-00-01", "02-00-00-00-00-02"}},
        {"an empty MAC: the serial, else the device id, else the row",
         {{"", "SN1", "ID1"}, {"", "", "ID2"}, {"", "", ""}},
         {"SN1", "ID2", "device3"}},
        {"a MAC leaving the folder or with a slash: what stands in",
         {{"../x", "SN9", ""}, {"a/b", "", ""}, {"..", "", ""}},
         {"SN9", "device2", "device3"}},
        {"two equal MACs: the second takes its serial",
         {{"02-00-00-00-00-07", "SNA", ""}, {"02-00-00-00-00-07", "SNB", ""}},
         {"02-00-00-00-00-07", "SNB"}},
        {"two equal MACs and no serial: the device id, else the row",
         {{"02:00:00:00:00:07", "", ""}, {"02-00-00-00-00-07", "", "P2P-7"}, {"02-00-00-00-00-07", "", ""}},
         {"02-00-00-00-00-07", "P2P-7", "device3"}},
        {"a serial with a space is no file name either",
         {{"", "SN 1", "ID 1"}},
         {"device1"}},
        {"a device called like a row's stand-in",
         {{"", "device2", ""}, {"", "", ""}},
         {"device2", "device2_2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> names = ExportFileNames(kTime, c.rows);
        // Equal sizes are needed before the loop, which indexes parts by the names' positions.
        ASSERT_EQ(names.size(), c.parts.size());
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(names[i], kTime + "_" + c.parts[i] + ".xml");
            EXPECT_TRUE(SafeFileNamePart(names[i]));
        }
    }
}

// A message port that hands the texts to the list while its window is
// open and drops them afterwards, as the hub does.
class ListPort : public IMessagePort {
public:
    // Registers itself as the port for the process, so the sessions' workers post here; the
    // destructor takes it out again.
    ListPort() { SetMessagePort(this); }
    ~ListPort() override { SetMessagePort(nullptr); }

    bool Post(WindowId, unsigned, intptr_t, intptr_t) override { return false; }
    bool Relay(const RelayMessage&) override { return true; }
    bool PostOwned(WindowId window, unsigned message, intptr_t, std::unique_ptr<MessagePayload> payload) override
    {
        // The lock is held while the list handles the text, so Close on another thread cannot
        // destroy the list in the middle of OnText. The mutex is not recursive: OnText must not
        // post back through this port.
        std::lock_guard lock(mutex_);
        // Gives null for a payload of another type, which is then ignored; the payload is freed on
        // return in either case.
        const auto* text = dynamic_cast<const ConfigTransferText*>(payload.get());
        if (window == kList && message == kUmConfigTransferText && text) {
            // A dropped text is kept as its id, negated when it comes from the error section, so
            // the two kinds stay apart in one list of numbers.
            if (list_)
                list_->OnText(*text);
            else
                dropped_.push_back(text->section == kTransferErrorText ? -text->text_id : text->text_id);
        }
        cond_.notify_all();
        return list_ != nullptr;
    }
    void Open(ConfigTransferList* list)
    {
        std::lock_guard lock(mutex_);
        list_ = list;
    }
    // The list goes (its window closes first).
    void Close(std::unique_ptr<ConfigTransferList>& list)
    {
        std::lock_guard lock(mutex_);
        // The pointer is cleared and the list destroyed under one lock, so a worker finds either a
        // living list or none.
        list_ = nullptr;
        list.reset();
    }
    bool WaitDropped(size_t count)
    {
        std::unique_lock lock(mutex_);
        // Waits for at least count texts and gives up with false after 20 seconds, so a missing
        // text fails the test and does not hang it.
        return cond_.wait_for(lock, std::chrono::seconds(20), [&] { return dropped_.size() >= count; });
    }
    std::vector<int> Dropped()
    {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    ConfigTransferList* list_ = nullptr;
    std::vector<int> dropped_;
};

class ConfigTransferListTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Loads the shipped English texts once for the suite; the check that an error's text is
        // not empty depends on them.
        ClientLanguage().SetFolder(std::string(TALVORO_SOURCE_DIR) + "/client/resources/lan", 0x409);
        ClientLanguage().SelectLanguage("0409");
    }
    void SetUp() override
    {
        RegisterCoreSessionExecutors(executors_);
        fake_.SetHook("FileDownloadCB", [this](const DeviceCall&) {
            // Taking the mutex before the notice keeps it from falling between a waiter's check of
            // the count and its going to sleep.
            std::lock_guard lock(calls_mutex_);
            calls_cond_.notify_all();
        });
    }
    void TearDown() override
    {
        for (ProcessFlag& f : ready_)
            f.Set();  // workers still waiting go on to their end
        // Ends the sessions while the fake library, the executors and the flags they point to
        // still exist. The flags are set first so that no worker is left waiting for one.
        sessions_.clear();
    }

    // Each session's worker waits for its own library flag.
    DeviceSession& Add(int32_t id, int protocol = kProtocolK2V, uint32_t channels = 1)
    {
        auto context = std::make_shared<DeviceContext>();
        context->access = &fake_;
        context->executors = &executors_;
        // The id is the index into ready_, so it must stay below 8. One flag serves both waits, so
        // a single Set lets the worker past both.
        context->library_ready = &ready_[size_t(id)];
        context->panels_ready = &ready_[size_t(id)];
        context->worker_wait_ms = 50;
        context->flag_wait_ms = 50;
        DeviceRecord r;
        r.id = id;
        r.protocol = protocol;
        r.address = "10.0.0." + std::to_string(id);
        r.account = "admin";
        r.password = "secret";
        r.alias = "dev" + std::to_string(id);
        // The id is put behind a single 0, so a one-digit id gives a full MAC: id 1 becomes
        // 02:00:00:00:00:01.
        r.mac = "02:00:00:00:00:0" + std::to_string(id);
        r.channel_count = channels;
        auto s = std::make_unique<DeviceSession>(r, context);
        EXPECT_EQ(s->KeepLoggedIn(), 0);
        // The vector holds pointers, so references returned for earlier sessions stay valid when
        // it grows.
        sessions_.push_back(std::move(s));
        return *sessions_.back();
    }
    bool WaitCalls(const std::string& name, int count)
    {
        // The fake has no notice of its calls: its hook wakes this wait.
        std::unique_lock lock(calls_mutex_);
        return calls_cond_.wait_for(lock, std::chrono::seconds(20), [&] { return fake_.Count(name) >= count; });
    }
    static SessionRef Ref(DeviceSession& s)
    {
        // The reference is counted before the SessionRef is made, which then stands for it.
        s.AddRef();
        return SessionRef(&s);
    }

    ListPort port_;
    FakeDeviceAccess fake_;
    SessionExecutorTable executors_;
    // One flag for each possible session id, 0 to 7.
    std::array<ProcessFlag, 8> ready_;
    std::mutex calls_mutex_;
    std::condition_variable calls_cond_;
    std::vector<std::unique_ptr<DeviceSession>> sessions_;
};

// Runs the same four rows through export and import. No worker is started, so queued commands stay
// in place and can be read from QueuedKinds.
TEST_F(ConfigTransferListTest, StartWithoutAPathQueuesNothingAndRefusalsShowTheirText)
{
    DeviceSession& k2v = Add(1);
    DeviceSession& onvif = Add(2, kProtocolOnvif);
    DeviceSession& p2p = Add(3, kProtocolKXP2P, 4);
    DeviceSession& lost = Add(4);
    lost.SetOffline(true);
    for (const int mode : {kConfigExportMode, kConfigImportMode}) {
        SCOPED_TRACE(mode);
        ConfigTransferList list(mode, kList);
        for (DeviceSession* s : {&k2v, &onvif, &p2p, &lost})
            list.AddRow(Ref(*s));
        list.AddRow(SessionRef());  // a device gone: no row
        ASSERT_EQ(list.Rows().size(), 4u);
        // The size is compared and not expected to be 0, because the second mode starts with what
        // the first one queued.
        const size_t before = k2v.QueuedKinds().size();
        EXPECT_EQ(list.Start(), kChoosePathMessage);
        EXPECT_EQ(k2v.QueuedKinds().size(), before);

        if (mode == kConfigExportMode)
            list.ChooseFolder("/tmp/out", kTime);
        else
            list.ChooseFile("/tmp/in.xml");
        // Start returns 0 once a path is chosen, even if single rows are refused; a refusal shows
        // in that row's status only.
        EXPECT_EQ(list.Start(), 0);
        const int queued = mode == kConfigExportMode ? kCmdConfigDownload : kCmdConfigUpload;
        EXPECT_EQ(k2v.QueuedKinds().back(), queued);
        // An empty status means the row was accepted and waits for its transfer.
        EXPECT_EQ(list.Rows()[0].status, RowText{});
        EXPECT_EQ(list.Rows()[1].status, (RowText{kTransferErrorText, AppErrorTextId(kAppNotSupported)}));
        // A KXP2P recorder takes no configuration file, but gives one.
        if (mode == kConfigImportMode) {
            EXPECT_EQ(list.Rows()[2].status, (RowText{kTransferErrorText, AppErrorTextId(kAppNotSupported)}));
        } else {
            EXPECT_EQ(list.Rows()[2].status, RowText{});
            EXPECT_EQ(p2p.QueuedKinds().back(), kCmdConfigDownload);
        }
        EXPECT_EQ(list.Rows()[3].status, (RowText{kTransferErrorText, AppErrorTextId(kAppDeviceOffline)}));
        EXPECT_FALSE(RowTextString(list.Rows()[1].status).empty());
        if (mode == kConfigExportMode) {
            // The folder is kept with a slash at its end, so that the row's file name can simply
            // follow it.
            EXPECT_EQ(list.ChosenPath(), "/tmp/out/");
            // The session's MAC 02:00:00:00:00:01 appears with dashes after the time and an
            // underscore.
            EXPECT_EQ(list.Rows()[0].path, "/tmp/out/" + kTime + "_02-00-00-00-00-01.xml");
            EXPECT_EQ(list.Rows()[0].record->path, list.Rows()[0].path);
            // A refused row names no file: none will be written.
            EXPECT_EQ(list.Rows()[1].path, "");
            EXPECT_EQ(list.Rows()[3].path, "");
            // A row keeps its name while its file may come, and loses it
            // when the transfer fails.
            const std::string kept = list.Rows()[2].path;
            // Without a name to begin with, the check that a failure clears it would prove
            // nothing.
            ASSERT_FALSE(kept.empty());
            // Builds the status text a worker would send for row 2, the KXP2P recorder; OnText
            // answers with the index of the row it changed.
            auto text = [](int id) {
                ConfigTransferText t;
                t.row = 2;
                t.column = kConfigStatusColumn;
                t.text_id = id;
                return t;
            };
            for (const int id : {kTextDownloading, kTextCleaningUp, kTextConfigurationObtained}) {
                EXPECT_EQ(list.OnText(text(id)), 2);
                EXPECT_EQ(list.Rows()[2].path, kept) << id;
            }
            EXPECT_EQ(list.OnText(text(kTextDownloadConnectFailed)), 2);
            EXPECT_EQ(list.Rows()[2].path, "");
        } else {
            // An import reads one file for all rows, so even the refused ones keep its path.
            for (const auto& row : list.Rows())
                EXPECT_EQ(row.path, "/tmp/in.xml");
        }
        // A row's record carries the list, its index and the status column.
        EXPECT_EQ(list.Rows()[0].record->list_window, kList);
        EXPECT_EQ(list.Rows()[0].record->column, kConfigStatusColumn);
        EXPECT_EQ(list.Rows()[3].record->row, 3);
    }
}

// Three transfers are queued and the list is closed before a worker may run one. The first then
// succeeds, the second fails to connect and the third finds its device offline. Their texts must
// be dropped without harm, and each row must live exactly as long as something still needs it.
TEST_F(ConfigTransferListTest, RowsOutliveAListClosedWhileTheirTransfersAreQueued)
{
    DeviceSession& first = Add(1);
    DeviceSession& second = Add(2);
    DeviceSession& third = Add(3);
    auto list = std::make_unique<ConfigTransferList>(kConfigExportMode, kList);
    for (DeviceSession* s : {&first, &second, &third})
        list->AddRow(Ref(*s));
    port_.Open(list.get());
    list->ChooseFolder("/tmp/out", kTime);
    // The workers wait for the library until the list has gone.
    for (auto& s : sessions_)
        s->StartWorker();
    ASSERT_EQ(list->Start(), 0);
    // Weak pointers watch the rows without keeping them alive, so expired() tells whether a
    // command or session still holds one.
    std::vector<std::weak_ptr<ConfigTransferRow>> records;
    for (const auto& row : list->Rows())
        records.push_back(row.record);
    // Set after Start has accepted the row, so the refusal has to come from the command itself
    // when the worker reaches it.
    third.SetOffline(true);  // before its command runs
    port_.Close(list);
    for (const auto& r : records)
        EXPECT_FALSE(r.expired()) << "held by its queued command";

    // The first connects and holds its row while connected.
    ready_[1].Set();
    ASSERT_TRUE(WaitCalls("FileDownloadCB", 1));
    const DeviceCall cb = fake_.Calls("FileDownloadCB")[0];
    // The library gets the row as a bare pointer, which keeps nothing alive. The session must
    // therefore hold the row for as long as the library may call back with it.
    auto* user = reinterpret_cast<void*>(intptr_t(cb.args[2]));
    EXPECT_EQ(user, records[0].lock().get());
    // The second's connection fails, the third went offline: texts for a
    // list that is gone.
    fake_.SetResult("FileDownloadConnect", -1);
    // The failing result is set only after the first session has connected, so it strikes the
    // second one alone.
    ready_[2].Set();
    ready_[3].Set();
    // The two texts are the second's failed connection and the third's offline error; the first
    // has sent nothing yet and still holds its row.
    ASSERT_TRUE(port_.WaitDropped(2));
    EXPECT_FALSE(records[0].expired());
    // The callback is called by hand in the library's place: a 1 brings the downloading text, and
    // the 0 after it the text that the configuration was obtained.
    ConfigDownloadCallback(int(cb.args[0]), 4096, 1, user);
    ConfigDownloadCallback(int(cb.args[0]), 4096, 0, user);  // the end: closed on the worker
    ASSERT_TRUE(port_.WaitDropped(4));
    std::vector<int> dropped = port_.Dropped();
    // The texts come from several workers in no fixed order, so they are sorted before the
    // comparison; the negated offline error then stands first.
    std::sort(dropped.begin(), dropped.end());
    EXPECT_EQ(dropped, (std::vector<int>{-AppErrorTextId(kAppDeviceOffline), kTextConfigurationObtained,
                                         kTextDownloadConnectFailed, kTextDownloading}));
    // Only the first session ever connected, so there is exactly one connection to close.
    EXPECT_EQ(fake_.Count("FileDownloadDisconnect"), 1);
    // The sessions end their workers: nothing holds a row any more.
    sessions_.clear();
    for (const auto& r : records)
        EXPECT_TRUE(r.expired());
}

}  // namespace
