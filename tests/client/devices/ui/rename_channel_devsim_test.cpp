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
#include "device_session.h"
#include "device_settings_library.h"
#include "devsim_registry.h"
#include "language.h"
#include "recording_port.h"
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

class RenameChannelDevsim : public ::testing::Test, protected client_test::DevsimRegistry {
protected:
    RenameChannelDevsim() : DevsimRegistry("rename_channel_devsim") {}
    void SetUp() override
    {
        options_ = client_test::LocalDevsimOptions(2);
        options_.channel_names = {"Gate^X", "Yard"};
        ASSERT_TRUE(StartDevice(options_));
        device_ = devices_[0].get();

        ASSERT_NO_FATAL_FAILURE(OpenDatabase());
        // One device with the simulator's password, one with a wrong one
        // (it never logs in).
        for (const char* password : {"secret", "wrong"}) {
            client_test::DeviceRow row;
            row.alias = std::string("sim-") + password;
            row.password = password;
            row.port = device_->port();
            ASSERT_TRUE(AddDeviceRow(row));
        }

        auto context = OmnivaneContext();
        context->settings = &DeviceSettingsLibrary();
        ASSERT_NO_FATAL_FAILURE(LoadRegistry(context));
        for (SessionRef s = registry_->NextDevice({}); s; s = registry_->NextDevice(std::move(s)))
            (s->Record().alias == "sim-secret" ? good_ : bad_) = s->Id();

        ASSERT_TRUE(StartLibrary(2000));
    }
    void TearDown() override { CloseRegistry(); }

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
    devsim::Device* device_ = nullptr;
    RecordingPort port_;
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
