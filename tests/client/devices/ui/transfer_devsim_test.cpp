// The configuration and firmware upgrade dialogs end to end: the real
// device registry and its sessions over libOmnivane.so and the
// device-settings library, against in-process device simulators, the
// dialogs offscreen. Export names and bytes, one MAC on two devices, import
// into every device, refusals of an ONVIF device and a KXP2P recorder
// (sessions of the scripted library beside the real ones), a second Start
// while a transfer runs; a firmware upload landing byte for byte, and the
// verdicts after the simulator's restart (new version, same version, never
// back).
#include "config_dlg.h"
#include "upgrade_device_dlg.h"

#include <QTableWidget>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "device_info_executors.h"
#include "device_settings_library.h"
#include "devsim_registry.h"
#include "event_wait.h"
#include "fake_device_access.h"
#include "language.h"
#include "message_hub.h"
#include "text_ids.h"
#include "ui_test_support.h"

using namespace talvoro;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("transfer_devsim"));

// A file that can't be opened gives an empty vector instead of an error, so a missing export shows
// up as a mismatch against the device's bytes.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The stream is a temporary: it is flushed and closed at the end of the statement, so the whole
// file is on disk before a dialog opens it. An existing file of that name is replaced.
void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

using client_test::WaitUntil;

// The export clock. tm_year counts from 1900 and tm_mon from 0, so 126 and 11 mean December 2026,
// and the whole value reads 2026-12-15 09:01:02.
std::tm FixedTime()
{
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 15;
    t.tm_hour = 9;
    t.tm_min = 1;
    t.tm_sec = 2;
    return t;
}
// FixedTime() in the form that starts an exported file's name; the two must be changed together.
const std::string kTime = "20261215090102";

// Fixture that puts simulators, database rows and registry sessions side by side in one order:
// ids[i], devices_[i] and dialog row i are the same device when a test passes the ids on
// unchanged. Sessions of the scripted library are appended after them and so take the last rows.
class TransferDevsim : public ::testing::Test, protected client_test::DevsimRegistry {
protected:
    TransferDevsim() : DevsimRegistry("transfer_devsim") {}
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OpenDatabase());

        // Wraps the executors of two commands so that tests can wait for them. This has to happen
        // before StartDevices brings up the sessions, or the first reads would go uncounted.
        for (const int kind : {int(kCmdReadDeviceInfo), int(kCmdReadCapabilities)}) {
            SessionExecutor inner = executors_.Get(kind);
            executors_.Set(kind, [this, inner, kind](DeviceSession& s, SessionCommand& c) {
                // The real executor runs first and outside the lock: a count of one means the
                // command has finished, and a slow device call doesn't block Ran() or another
                // session's count.
                inner(s, c);
                std::lock_guard lock(mutex_);
                ++ran_[{kind, s.Id()}];
                cond_.notify_all();
            });
        }
        hub_.Install();
        // The main window's messages are dropped, as no test here looks at them.
        ASSERT_TRUE(hub_.OpenMainWindow(&main_owner_, [](const HubMessage&) {}));
    }
    void TearDown() override
    {
        // The scripted sessions hold plain pointers to fake_access_ and executors_, so they go
        // while both still exist. The dialogs are locals of the test bodies and are already gone
        // by now, with the references they held.
        fakes_.clear();
        CloseRegistry();
    }

    // Simulators with these identities, stored and loaded: their ids.
    // uploads: the devices take files; otherwise they refuse every upload
    // but a configuration file ("unsupported").
    std::vector<int32_t> StartDevices(const std::vector<devsim::Identity>& identities, bool uploads = true)
    {
        // Filled in the order of the identities. The checks below are EXPECT and not ASSERT
        // because an ASSERT can't be used in a function that returns a value; after a failure here
        // the test carries on.
        std::vector<int32_t> ids;
        for (const devsim::Identity& identity : identities) {
            devsim::Options o = client_test::LocalDevsimOptions(1);
            o.identity = identity;
            o.upload_dir = uploads ? uploads_.path() : "";
            EXPECT_TRUE(StartDevice(o));
            client_test::DeviceRow row;
            // Serial SIM02 becomes alias "simSIM02", the name the import question is searched for
            // later.
            row.alias = "sim" + identity.serial;
            // The port is taken from the simulator started just above, so the row must be added
            // before the next one starts.
            row.port = devices_.back()->port();
            row.channels = 1;
            row.type = 1;
            int32_t id = 0;
            EXPECT_TRUE(AddDeviceRow(row, &id));
            ids.push_back(id);
        }
        // The registry is loaded once, after all rows are stored.
        auto context = OmnivaneContext();
        context->settings = &DeviceSettingsLibrary();
        LoadRegistry(context);
        EXPECT_TRUE(StartLibrary(2000));
        // Returns once the capabilities read has run on each device. The count says that the
        // executor returned, not that the read succeeded.
        for (const int32_t id : ids)
            EXPECT_TRUE(WaitRan(kCmdReadCapabilities, id));
        return ids;
    }
    // The MAC is passed on exactly as written, so a test can choose between dashes and colons.
    static devsim::Identity Identity(const std::string& serial, const std::string& mac)
    {
        devsim::Identity i;
        i.serial = serial;
        i.mac = mac;
        return i;
    }

    // A logged-in session of the scripted library, outside the registry.
    SessionRef FakeSession(int protocol, uint32_t channels)
    {
        DeviceRecord r;
        // Ids count up from 900 with the number of scripted sessions: the first is 900, the next
        // 901.
        r.id = 900 + int32_t(fakes_.size());
        r.protocol = protocol;
        r.alias = "fake";
        r.address = "10.9.9.9";
        r.account = "admin";
        r.channel_count = channels;
        auto context = std::make_shared<DeviceContext>();
        context->access = &fake_access_;
        context->executors = &executors_;
        auto s = std::make_unique<DeviceSession>(r, context);
        // Called directly on the test's thread, so the login has been tried by the time the
        // session is handed out.
        EXPECT_EQ(s->KeepLoggedIn(), 0);
        s->AddRef();  // the dialog's
        SessionRef ref(s.get());
        // fakes_ owns the session from here on; the returned reference must not be used after
        // TearDown has cleared the vector.
        fakes_.push_back(std::move(s));
        return ref;
    }
    // Keeps the order of the ids, which decides the row numbers the tests use.
    std::vector<SessionRef> Sessions(const std::vector<int32_t>& ids)
    {
        std::vector<SessionRef> out;
        for (const int32_t id : ids)
            out.push_back(registry_->FindDevice(id));
        return out;
    }

    // A pair that has not run yet is inserted with 0 by operator[], so even this read changes the
    // map and needs the lock.
    int Ran(int kind, int32_t id)
    {
        std::lock_guard lock(mutex_);
        return ran_[{kind, id}];
    }
    // times is a total since the fixture was set up, not a number of further runs. To wait for a
    // new run, take Ran() first and pass that value plus one, as the restart step of the firmware
    // test does.
    bool WaitRan(int kind, int32_t id, int times = 1)
    {
        std::unique_lock lock(mutex_);
        // The condition is checked before waiting, so a command that ran earlier counts at once.
        // After 20 seconds the result is false.
        return cond_.wait_for(lock, std::chrono::seconds(20), [&] { return ran_[{kind, id}] >= times; });
    }

    // Replaces the pickers and the clock and records each text a row is given. The pickers read
    // their members when Browse calls them, so import_file_ may be set after this call. texts is
    // kept as a pointer and must outlive the dialog, which is why the tests declare it first.
    ConfigDlgSeams Seams(std::vector<std::pair<int, RowText>>* texts)
    {
        ConfigDlgSeams seams;
        seams.pick_folder = [this](QWidget*, const std::string&) { return std::optional<std::string>(out_.path()); };
        seams.pick_file = [this](QWidget*) { return std::optional<std::string>(import_file_); };
        seams.now = FixedTime;
        seams.on_text = [texts](int row, const RowText& t) { texts->push_back({row, t}); };
        return seams;
    }
    // Counts how often a row was given a text, not what it shows now. The section is compared too,
    // because an id alone could also belong to an error text.
    static int Count(const std::vector<std::pair<int, RowText>>& texts, int row, int id)
    {
        int n = 0;
        for (const auto& [r, t] : texts)
            n += r == row && t.section == kTransferCtrlText && t.id == id;
        return n;
    }
    // True even if a later text has replaced this one, so a short-lived state can't be missed
    // between two polls.
    static bool Seen(const std::vector<std::pair<int, RowText>>& texts, int row, int id)
    {
        return Count(texts, row, id) > 0;
    }
    static std::string ErrorText(int code)
    {
        std::string text;
        GetLanguageText("ERRORDESCRIPTION", AppErrorTextId(code), text);
        return text;
    }

    // Where the simulators put the files they accept; the firmware test compares these with what
    // was sent.
    testsupport::TempDir uploads_{"transfer_uploads"};
    testsupport::TempDir out_{"transfer_out"};
    // What the file picker answers in import mode.
    std::string import_file_;
    client_test::FakeDeviceAccess fake_access_;
    std::vector<std::unique_ptr<DeviceSession>> fakes_;
    QObject main_owner_;
    QtMessageHub hub_;
    ui_test::ScriptedPresenter presenter_;
    // Guards ran_, which the wrapped executors write and the tests read.
    std::mutex mutex_;
    std::condition_variable cond_;
    // Finished runs, keyed by command kind and device id.
    std::map<std::pair<int, int32_t>, int> ran_;
};

TEST_F(TransferDevsim, ExportWritesOneFilePerDeviceNamedByItsMac)
{
    // The second MAC is written with colons, yet its file is expected with dashes: the export has
    // to bring both spellings to one form, and a colon isn't allowed in a Windows file name.
    const std::vector<int32_t> ids = StartDevices({Identity("SIM01", "02-00-00-00-00-01"),
                                                   Identity("SIM02", "02:00:00:00:00:02"),
                                                   Identity("SIM03", "02-00-00-00-00-03")});
    std::vector<std::pair<int, RowText>> texts;
    std::vector<SessionRef> sessions = Sessions(ids);
    // The ONVIF session becomes row 3, after the three simulators.
    sessions.push_back(FakeSession(kProtocolOnvif, 1));
    CConfigDlg d(kConfigExportMode, std::move(sessions), hub_, Seams(&texts));
    d.show();

    // Start before Browse: 661, nothing queued.
    d.Start();
    ASSERT_EQ(presenter_.boxes.size(), 1u);
    EXPECT_EQ(presenter_.boxes[0].text, MsgText(661));
    EXPECT_TRUE(texts.empty());

    d.Browse();
    d.Start();
    // The ONVIF row refuses at once while the others transfer.
    EXPECT_EQ(d.CellText(3, 2), ErrorText(kAppNotSupported));
    // The transfers may end in any order, so the wait covers all three rows before the folder is
    // read.
    ASSERT_TRUE(WaitUntil([&] {
        return Seen(texts, 0, kTextConfigurationObtained) && Seen(texts, 1, kTextConfigurationObtained) &&
               Seen(texts, 2, kTextConfigurationObtained);
    }));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(out_.path()))
        names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order. Comparing the complete list also proves that the
    // ONVIF row left no file behind.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{kTime + "_02-00-00-00-00-01.xml", kTime + "_02-00-00-00-00-02.xml",
                                               kTime + "_02-00-00-00-00-03.xml"}));
    // Reads the path each row recorded for itself, which ties row i to the bytes of device i and
    // would reveal two exports swapped under valid names.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(ReadFile(d.List().Rows()[i].path), devices_[i]->ConfigurationFile()) << i;
    EXPECT_EQ(d.CellText(0, 2), CtrlText(kTextConfigurationObtained));
}

// The first row gets the name with the MAC. For the second that name is taken, so its serial is
// used instead: "_SIMB.xml" rather than a second "_02-00-00-00-00-07.xml" overwriting the first.
TEST_F(TransferDevsim, TwoDevicesWithOneMacGiveTwoFiles)
{
    const std::vector<int32_t> ids =
        StartDevices({Identity("SIMA", "02-00-00-00-00-07"), Identity("SIMB", "02-00-00-00-00-07")});
    std::vector<std::pair<int, RowText>> texts;
    CConfigDlg d(kConfigExportMode, Sessions(ids), hub_, Seams(&texts));
    d.Browse();
    d.Start();
    ASSERT_TRUE(WaitUntil(
        [&] { return Seen(texts, 0, kTextConfigurationObtained) && Seen(texts, 1, kTextConfigurationObtained); }));
    EXPECT_EQ(ReadFile(out_.file(kTime + "_02-00-00-00-00-07.xml")), devices_[0]->ConfigurationFile());
    EXPECT_EQ(ReadFile(out_.file(kTime + "_SIMB.xml")), devices_[1]->ConfigurationFile());
}

TEST_F(TransferDevsim, ImportSendsOneFileToEveryDevice)
{
    const std::vector<int32_t> ids =
        StartDevices({Identity("SIM01", "02-00-00-00-00-01"), Identity("SIM02", "02-00-00-00-00-02")});
    // The first device's configuration, changed, goes to both.
    std::vector<uint8_t> bytes = devices_[0]->ConfigurationFile();
    // back() on an empty vector is undefined, so the test stops here if there is no configuration.
    ASSERT_FALSE(bytes.empty());
    // XOR with a nonzero value always changes the byte, so the file differs from what the first
    // device already holds and a match at the end proves that the upload arrived there too.
    bytes.back() ^= 0x55;
    // This name carries no MAC, so it gives no cause for the question about another device's file.
    import_file_ = dir_.file("import.xml");
    WriteFile(import_file_, std::string(bytes.begin(), bytes.end()));

    std::vector<std::pair<int, RowText>> texts;
    std::vector<SessionRef> sessions = Sessions(ids);
    sessions.push_back(FakeSession(kProtocolKXP2P, 4));
    CConfigDlg d(kConfigImportMode, std::move(sessions), hub_, Seams(&texts));
    d.Browse();
    // Two Starts back to back: the second finds the first upload running,
    // or, on a busy machine where the first has already ended, uploads again.
    d.Start();
    d.Start();
    EXPECT_EQ(d.CellText(2, 2), ErrorText(kAppNotSupported)) << "a KXP2P recorder takes none";
    // Accepts both outcomes of the double Start. Either the second was turned away, which leaves a
    // "running" text and a success, or both uploads went through, which leaves two successes.
    // Waiting for one success alone could end the test while a second upload is still under way.
    const auto both_done = [&](int row) {
        return Seen(texts, row, kTextUploadSucceeded) &&
               (Seen(texts, row, kTextUploadRunning) || Count(texts, row, kTextUploadSucceeded) == 2);
    };
    ASSERT_TRUE(WaitUntil([&] { return both_done(0) && both_done(1); }));
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(devices_[i]->ConfigurationFile(), bytes) << i;
}

// A file exported from another device (its name names that MAC) is sent
// only after the operator's Yes to a question naming both devices.
TEST_F(TransferDevsim, ImportOfAnotherDevicesFileAsksFirst)
{
    const std::vector<int32_t> ids =
        StartDevices({Identity("SIM01", "02-00-00-00-00-01"), Identity("SIM02", "02-00-00-00-00-02")});
    const std::vector<uint8_t> first = devices_[0]->ConfigurationFile();
    const std::vector<uint8_t> second = devices_[1]->ConfigurationFile();
    // If both configurations were equal, the comparisons below could not tell a sent file from an
    // unsent one.
    ASSERT_NE(first, second);
    // Built in the form the export uses, time then MAC, because the MAC in the name is what gives
    // the file's origin away.
    import_file_ = dir_.file(kTime + "_02-00-00-00-00-01.xml");
    WriteFile(import_file_, std::string(first.begin(), first.end()));

    std::vector<std::pair<int, RowText>> texts;
    // The dialog holds the second device alone, so row 0 is ids[1] while the file belongs to
    // ids[0].
    CConfigDlg d(kConfigImportMode, Sessions({ids[1]}), hub_, Seams(&texts));
    d.resize(1200, 728);
    d.show();
    d.Browse();
    presenter_.answers = {kIdNo};
    d.Start();
    ASSERT_EQ(presenter_.boxes.size(), 1u);
    const std::string question = presenter_.boxes[0].text;
    EXPECT_NE(question.find("02-00-00-00-00-01"), std::string::npos) << question;
    EXPECT_NE(question.find("simSIM02 (02-00-00-00-00-02)"), std::string::npos) << question;
    // No is the default button, so sending another device's file takes a deliberate choice.
    EXPECT_EQ(presenter_.boxes[0].default_button, kIdNo);
    // The condition is never true, so this simply waits out its limit and gives an upload started
    // by mistake time to show itself. The result is ignored on purpose.
    WaitUntil([] { return false; }, 300);
    EXPECT_TRUE(texts.empty()) << "No sends nothing";
    EXPECT_EQ(devices_[1]->ConfigurationFile(), second);

    // The file stays chosen after a No: Start alone asks again, and this time the upload goes out.
    presenter_.answers = {kIdYes};
    d.Start();
    ASSERT_TRUE(WaitUntil([&] { return Seen(texts, 0, kTextUploadSucceeded); }));
    EXPECT_EQ(devices_[1]->ConfigurationFile(), first);

    // The device's own file asks nothing.
    presenter_.boxes.clear();
    // Same file, but now in a dialog for the device it came from. The recorded boxes were cleared
    // first, since the earlier questions would otherwise still be in the list.
    CConfigDlg own(kConfigImportMode, Sessions({ids[0]}), hub_, Seams(&texts));
    own.Browse();
    own.Start();
    EXPECT_TRUE(presenter_.boxes.empty());
}

TEST_F(TransferDevsim, FirmwareUpgradeVerdictsAfterTheRestart)
{
    const std::vector<int32_t> ids = StartDevices({Identity("SIM01", "02-00-00-00-00-01")});
    const int32_t id = ids[0];
    // StartDevices waits for the capabilities only. Without this wait the current version in
    // column 3 might not have been read when the dialog fills its rows.
    ASSERT_TRUE(WaitRan(kCmdReadDeviceInfo, id));
    std::string firmware;
    // The dialog's clock in seconds. It moves only where the test adds to it, so the time limit
    // can be passed without waiting.
    int64_t now = 1000;
    UpgradeDlgSeams seams;
    seams.pick_file = [&](QWidget*) { return std::optional<std::string>(firmware); };
    seams.now = [&] { return now; };
    seams.timer_ms = 600000;  // the test ticks
    // The dialog works through this adapter, so it is declared first and destroyed last.
    RegistryUpgradeDevices devices(*registry_);
    CUpgradeDevice d(devices, hub_, ids, kNoWindow, seams);
    d.show();
    ASSERT_EQ(d.Table()->rowCount(), 1);
    EXPECT_EQ(d.CellText(0, 3), "1.0.0");
    EXPECT_EQ(d.CellText(0, 5), "");

    // Uploads the file, waits for 506, closes the upload at the tick.
    const auto upload = [&](const std::string& name, const std::string& bytes) {
        // The picker captured firmware by reference, so setting it here decides what the next
        // Browse picks. Each call uses a new name, so the check of the uploaded file can't be met
        // by an earlier one. A failed ASSERT leaves the lambda but not the test.
        firmware = dir_.file(name);
        WriteFile(firmware, bytes);
        d.Browse();
        d.Start();
        ASSERT_TRUE(d.Model().Running());
        ASSERT_TRUE(WaitUntil([&] { return d.CellText(0, 5) == CtrlText(506); })) << d.CellText(0, 5);
        EXPECT_EQ(ReadFile(uploads_.file(name)), std::vector<uint8_t>(bytes.begin(), bytes.end()));
        now += 5;
        d.Tick();
        // The upload is over but the row still counts as running: the verdict needs the device to
        // come back.
        EXPECT_EQ(d.Model().Rows()[0].state, kUpgradeRunning);
    };
    const auto restart = [&](bool back) {
        // Taken before the device goes off, so that reads + 1 can stand for the read made after
        // its return.
        const int reads = Ran(kCmdReadDeviceInfo, id);
        devices_[0]->SetOnline(false);
        SessionRef s = registry_->FindDevice(id);
        // The session must have noticed the loss before the simulator comes back, or a quick
        // return could pass unseen. With back false the device stays off.
        ASSERT_TRUE(WaitUntil([&] { return !s->IsOnline(); }));
        if (!back)
            return;
        devices_[0]->SetOnline(true);
        ASSERT_TRUE(WaitRan(kCmdReadDeviceInfo, id, reads + 1));
    };

    // The first line names the version the simulator reports after its restart, here 2.0.0 in
    // place of 1.0.0.
    upload("new.bin", "K2VFW 2.0.0\n" + std::string(100000, 'n'));
    restart(true);
    now += 5;
    d.Tick();
    EXPECT_EQ(d.CellText(0, 5), CtrlText(515));
    EXPECT_EQ(d.CellText(0, 4), "2.0.0");
    EXPECT_FALSE(d.Model().Running());

    // No version line this time, so the device comes back with 2.0.0 as before and the verdict is
    // text 516 instead of 515.
    upload("same.bin", std::string(5000, 's'));
    restart(true);
    now += 5;
    d.Tick();
    EXPECT_EQ(d.CellText(0, 5), CtrlText(516));
    EXPECT_EQ(d.CellText(0, 4), "2.0.0");

    upload("gone.bin", "K2VFW 3.0.0\n");
    restart(false);
    // The device never returns. Moving the clock by the whole limit makes the next tick give up
    // with text 527, which also ends the run and lets TryClose succeed.
    now += kUpgradeLimitSeconds;
    d.Tick();
    EXPECT_EQ(d.CellText(0, 5), CtrlText(527));
    EXPECT_FALSE(d.Model().Running());
    EXPECT_TRUE(d.TryClose());
}

// A connected device that refuses the upload says so with its reason, and
// no new version is shown for a file that was never installed.
TEST_F(TransferDevsim, FirmwareUploadRefusedByTheDevice)
{
    const std::vector<int32_t> ids = StartDevices({Identity("SIM01", "02-00-00-00-00-01")}, false);
    // Column 3 is checked at the end, so the version must have been read before the dialog opens.
    ASSERT_TRUE(WaitRan(kCmdReadDeviceInfo, ids[0]));
    const std::string firmware = dir_.file("random.bin");
    WriteFile(firmware, std::string(4096, 'r'));
    UpgradeDlgSeams seams;
    seams.pick_file = [&](QWidget*) { return std::optional<std::string>(firmware); };
    // Long enough that no tick comes during the test: the refusal itself has to end the run.
    seams.timer_ms = 600000;
    RegistryUpgradeDevices devices(*registry_);
    CUpgradeDevice d(devices, hub_, ids, kNoWindow, seams);
    d.resize(1200, 728);
    d.show();
    d.Browse();
    d.Start();
    std::string reason;
    // The reason is looked up with DeviceErrorTextId, as it comes from the device; refusals made
    // by the client go through AppErrorTextId in ErrorText().
    GetLanguageText("ERRORDESCRIPTION", DeviceErrorTextId(10100), reason);
    const std::string expected = CtrlText(510) + ": refused by the device (" + reason + ")";
    ASSERT_TRUE(WaitUntil([&] { return !d.Model().Running(); })) << d.CellText(0, 5);
    EXPECT_EQ(d.CellText(0, 5), expected);
    EXPECT_EQ(d.CellText(0, 3), "1.0.0");
    EXPECT_EQ(d.CellText(0, 4), "") << "the device installed nothing";
    // A refused upload must not cost the device its session.
    EXPECT_TRUE(registry_->FindDevice(ids[0])->IsOnline());
}

}  // namespace
