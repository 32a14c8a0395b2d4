// The channel rename end to end: the live page's hook over the real device
// registry, whose sessions log in through libOmnivane.so and write through
// the device-settings library to an in-process device simulator. Enter
// renames nothing, OK puts the new first line of the channel's on-screen
// text on a logged-in device, and a device that is not logged in is left
// alone. The dialog is grabbed as PNG beside the test programs.
#include "device_dialog_hooks.h"
#include "device_dialogs.h"

#include <QDir>
#include <QPushButton>
#include <QTest>

#include <cui_blocks.h>

#include "device_info_executors.h"
#include "device_registry.h"
#include "device_session.h"
#include "device_settings_library.h"
#include "devsim.h"
#include "devsim_options.h"
#include "language.h"
#include "local_database.h"
#include "omnivane_device_access.h"
#include "recording_port.h"
#include "system/secret_box.h"
#include "test_support.h"
#include "ui_test_support.h"

using namespace talvoro;
using client_test::RecordingPort;
using Messages = std::vector<RecordingPort::Message>;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("rename_channel_devsim"));

constexpr int kMultiOsdBlock = CUI_K2V_BLOCK_BASE + CUI_CMD_MULTI_OSD;
constexpr WindowId kBarrierWindow = 51;

int Relays(const Messages& m, unsigned message, intptr_t wparam)
{
    int n = 0;
    for (const auto& x : m)
        n += x.relay && x.message == message && x.wparam == wparam ? 1 : 0;
    return n;
}

class RenameChannelDevsim : public ::testing::Test {
protected:
    void SetUp() override
    {
        options_ = client_test::LocalDevsimOptions(2);
        options_.channel_names = {"Gate^X", "Yard"};
        device_ = std::make_unique<devsim::Device>(options_);
        std::string error;
        ASSERT_TRUE(device_->Start(&error)) << error;

        box_ = platform::SecretBox::Open(dir_.file("talvoro.key"));
        ASSERT_TRUE(box_);
        LocalDatabaseOptions d;
        d.path = dir_.file("db.sqlite");
        d.secrets = &*box_;
        d.password_iterations = 1000;
        db_ = std::make_unique<LocalDatabase>(d);
        ASSERT_TRUE(db_->Open());
        // One device with the simulator's password, one with a wrong one
        // (it never logs in).
        for (const char* password : {"secret", "wrong"})
            ASSERT_EQ(db_->Execute("INSERT INTO devtable (areaid, userid, channel, protocol, devtype, alias, ip, "
                                   "account, pwd, port, http_port) VALUES (1, 2, 2, 0, 3, ?1, '127.0.0.1', 'admin', "
                                   "?2, ?3, 80)",
                                   {std::string("sim-") + password, db_->SealSecret(password), int(device_->port())}),
                      0);

        RegisterCoreSessionExecutors(executors_);
        auto context = std::make_shared<DeviceContext>();
        context->access = &OmnivaneDeviceAccess();
        context->settings = &DeviceSettingsLibrary();
        context->executors = &executors_;
        context->library_ready = &library_;
        context->panels_ready = &panels_;
        context->worker_wait_ms = 200;
        context->flag_wait_ms = 200;
        DeviceRegistryOptions o;
        o.context = context;
        o.database = db_.get();
        o.current_user_id = [] { return 2; };
        registry_ = std::make_unique<DeviceRegistry>(o);
        ASSERT_EQ(registry_->LoadAreas(), 0);
        ASSERT_EQ(registry_->LoadDevices(), 0);
        for (SessionRef s = registry_->NextDevice({}); s; s = registry_->NextDevice(std::move(s)))
            (s->Record().alias == "sim-secret" ? good_ : bad_) = s->Id();

        IDeviceAccess& access = OmnivaneDeviceAccess();
        const int r = access.StartUp();
        ASSERT_TRUE(r == 0 || r == DRSA_ERR_ALREADY_STARTED) << r;
        access.SetAttribute(1, 1000);  // connect
        access.SetAttribute(2, 2000);  // command
        access.SetAttribute(3, 1000);  // heartbeat
        access.SetAttribute(4, 50);    // reconnect
        library_.Set();
        panels_.Set();
    }
    void TearDown() override
    {
        registry_.reset();
        if (device_)
            device_->Stop();
    }

    // The live page's hook; the runner plays the operator.
    void Rename(int32_t id, const std::function<void(CModifyDevName&)>& operate, int* result)
    {
        const auto hook = RenameChannelDialog(registry_.get(), [&](QDialog& d) {
            auto& dialog = dynamic_cast<CModifyDevName&>(d);
            dialog.open();
            ui_test::Flush();
            operate(dialog);
            *result = dialog.result();
            return dialog.result();
        });
        hook(nullptr, id, 0, "Gate^X");
    }

    devsim::Options options_;
    testsupport::TempDir dir_{"rename_channel_devsim"};
    std::unique_ptr<devsim::Device> device_;
    std::optional<platform::SecretBox> box_;
    std::unique_ptr<LocalDatabase> db_;
    RecordingPort port_;
    SessionExecutorTable executors_;
    ProcessFlag library_, panels_;
    std::unique_ptr<DeviceRegistry> registry_;
    int32_t good_ = 0, bad_ = 0;
};

}  // namespace

TEST_F(RenameChannelDevsim, EnterRenamesNothingOkRenamesALoggedInDeviceOnly)
{
    ASSERT_TRUE(port_.WaitFor([&](const Messages& m) { return Relays(m, kUmDeviceChannelsLoaded, good_) > 0; }));
    ASSERT_TRUE(port_.WaitFor([&](const Messages& m) {
        for (const auto& x : m)
            if (x.relay && x.message == kUmDeviceStatus && x.wparam == bad_ && x.lparam != 0)
                return true;
        return false;
    }));
    const std::vector<uint8_t> blocks_before = device_->Block(kMultiOsdBlock, 0);
    ASSERT_FALSE(blocks_before.empty());

    // Enter: result 1, nothing queued. The OK after it is the first write
    // the device sees.
    int result = 0;
    port_.Clear();
    Rename(good_, [](CModifyDevName& d) {
        EXPECT_EQ(d.windowTitle().toStdString(), CtrlText(590));
        EXPECT_EQ(d.OldNameBox()->text(), "Gate^X");
        EXPECT_EQ(d.NewNameBox()->maxLength(), 1024);
        d.NewNameBox()->setText("Wrong");
        QTest::keyClick(d.NewNameBox(), Qt::Key_Return);
    }, &result);
    EXPECT_EQ(result, 1);
    // Commands run in order: once a PTZ read queued now has answered, a
    // write queued by Enter would have reached the device.
    {
        SessionRef s = registry_->FindDevice(good_);
        ASSERT_EQ(s->PostReadPtzConfig(kBarrierWindow, 0), 0);
    }
    ASSERT_TRUE(port_.WaitFor([](const Messages& m) {
        for (const auto& x : m)
            if (!x.relay && x.window == kBarrierWindow && x.message == kUmSessionEvent)
                return true;
        return false;
    }));
    EXPECT_EQ(device_->ChannelName(0), "Gate^X");
    EXPECT_EQ(device_->Block(kMultiOsdBlock, 0), blocks_before);
    port_.Clear();
    Rename(good_, [](CModifyDevName& d) {
        d.NewNameBox()->setText("Dör");
        const QString dir = QString(TALVORO_BIN_DIR) + "/grabs";
        QDir().mkpath(dir);
        EXPECT_TRUE(d.grab().save(dir + "/modify_dev_name.png"));
        static_cast<QPushButton*>(d.Control(dlgctl::kOk))->click();
    }, &result);
    EXPECT_EQ(result, 1098);
    ASSERT_TRUE(port_.WaitFor([&](const Messages& m) { return Relays(m, kUmDeviceChannelsLoaded, good_) > 0; }));
    EXPECT_EQ(device_->ChannelName(0), "Dör^X") << "the first line is the new name";
    EXPECT_EQ(device_->ChannelName(1), "Yard");

    // A device that is not logged in: dropped, whatever the button.
    SessionRef bad = registry_->FindDevice(bad_);
    ASSERT_TRUE(bad);
    EXPECT_LT(bad->LoginHandle(), 0);
    const std::vector<uint8_t> renamed = device_->Block(kMultiOsdBlock, 0);
    Rename(bad_, [](CModifyDevName& d) {
        d.NewNameBox()->setText("Elsewhere");
        static_cast<QPushButton*>(d.Control(dlgctl::kOk))->click();
    }, &result);
    EXPECT_EQ(result, 1098);
    const std::vector<int> queued = bad->QueuedKinds();
    EXPECT_EQ(std::count(queued.begin(), queued.end(), int(kCmdWriteMultiOsd)), 0);
    EXPECT_EQ(device_->Block(kMultiOsdBlock, 0), renamed);
    EXPECT_NE(renamed, blocks_before);

    // Cancel, Escape and the close button.
    Rename(good_, [](CModifyDevName& d) { static_cast<QPushButton*>(d.Control(dlgctl::kCancel))->click(); }, &result);
    EXPECT_EQ(result, 1053);
    Rename(good_, [](CModifyDevName& d) { QTest::keyClick(d.NewNameBox(), Qt::Key_Escape); }, &result);
    EXPECT_EQ(result, 2);
    Rename(good_, [](CModifyDevName& d) { d.close(); }, &result);
    EXPECT_EQ(result, 2);
    // A device gone: no dialog.
    result = -1;
    Rename(9999, [](CModifyDevName&) { ADD_FAILURE() << "no dialog for a device that is gone"; }, &result);
    EXPECT_EQ(result, -1);
}
