// The device page over the real registry and device access library
// (libOmnivane.so) against the device simulator: the statuses the session
// relays through the main window turn the device's row red with "device
// offline" when the simulator goes away and back to "connected".
#include "devmgr_dlg.h"

#include <QTableWidget>
#include <QTreeWidget>

#include "device_session.h"
#include "devsim_registry.h"
#include "event_wait.h"
#include "language.h"
#include "message_hub.h"
#include "ui_test_support.h"
#include "user_store.h"

using namespace talvoro;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("devmgr_devsim"));

using client_test::WaitUntil;

class DevmgrDevsim : public ::testing::Test, protected client_test::DevsimRegistry {
protected:
    DevmgrDevsim() : DevsimRegistry("devmgr_devsim") {}
    void SetUp() override
    {
        ASSERT_TRUE(StartDevice(client_test::LocalDevsimOptions(2)));
        device_ = devices_[0].get();
        ASSERT_NO_FATAL_FAILURE(OpenDatabase());
        client_test::DeviceRow row;
        row.port = device_->port();
        ASSERT_TRUE(AddDeviceRow(row, &id_));

        // The capability step subscribes the device's events, the loss among
        // them; the test waits for it before the device goes.
        executors_.Set(kCmdReadCapabilities, [this](DeviceSession& s, SessionCommand&) {
            if (s.SubscribeEventsOnce(kEventMaskUsual) == 0 || s.IsSubscribed())
                subscribed_ = true;
        });
        ASSERT_NO_FATAL_FAILURE(LoadRegistry(OmnivaneContext()));

        hub_.Install();
        // The main window hands every relay to the page, as to every panel.
        ASSERT_TRUE(hub_.OpenMainWindow(&main_owner_, [this](const HubMessage& m) {
            if (m.message != kUmRelay || !page_)
                return;
            if (const auto* relay = dynamic_cast<const RelayPayload*>(m.payload.get()))
                page_->HandleMessage(
                    {relay->relay.message, relay->relay.wparam, relay->relay.lparam, relay->relay.payload});
        }));
        SetAdminUser();
        DevicePageEnv env;
        env.registry = registry_.get();
        env.hub = &hub_;
        page_ = std::make_unique<CDevmgrDlg>(env);
        page_->resize(1024, 600);
        page_->show();

        ASSERT_TRUE(StartLibrary(1000));
    }
    void TearDown() override
    {
        page_.reset();
        CloseRegistry();
        ClearCurrentUser();
    }

    std::string Status() const
    {
        const int row = page_->DeviceRow(id_);
        const QTableWidgetItem* item = row >= 0 ? page_->DeviceList()->item(row, 7) : nullptr;
        return item ? item->text().toStdString() : "";
    }
    bool Red() const
    {
        const int row = page_->DeviceRow(id_);
        return page_->DeviceList()->item(row, 0)->foreground().color() == QColor(255, 0, 0);
    }

    devsim::Device* device_ = nullptr;
    QObject main_owner_;
    QtMessageHub hub_;
    std::unique_ptr<CDevmgrDlg> page_;
    int32_t id_ = 0;
    std::atomic<bool> subscribed_{false};
};

TEST_F(DevmgrDevsim, RowTurnsRedWhileTheDeviceIsAwayAndBackWhenItReturns)
{
    ASSERT_EQ(page_->DeviceRow(id_), 0);
    ASSERT_TRUE(WaitUntil([&] { return Status() == CtrlText(349); })) << Status();
    EXPECT_FALSE(Red());
    ASSERT_TRUE(WaitUntil([&] { return subscribed_.load(); }));

    device_->SetOnline(false);
    ASSERT_TRUE(WaitUntil([&] { return Status() == CtrlText(346); })) << Status();
    EXPECT_TRUE(Red());
    EXPECT_EQ(page_->DeviceItem(id_)->icon(0).pixmap(24, 24).toImage(),
              page_->Icon(DeviceIcon::kNvrOffline).pixmap(24, 24).toImage());

    device_->SetOnline(true);
    ASSERT_TRUE(WaitUntil([&] { return Status() == CtrlText(349); })) << Status();
    EXPECT_FALSE(Red());
    EXPECT_EQ(page_->DeviceItem(id_)->icon(0).pixmap(24, 24).toImage(),
              page_->Icon(DeviceIcon::kNvr).pixmap(24, 24).toImage());
}

}  // namespace
