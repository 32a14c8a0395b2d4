// The device page over the real registry and device access library
// (libOmnivane.so) against the device simulator: the statuses the session
// relays through the main window turn the device's row red with "device
// offline" when the simulator goes away and back to "connected".
#include "devmgr_dlg.h"

#include <QElapsedTimer>
#include <QTableWidget>
#include <QTreeWidget>

#include "device_registry.h"
#include "device_session.h"
#include "devsim_options.h"
#include "language.h"
#include "local_database.h"
#include "message_hub.h"
#include "omnivane_device_access.h"
#include "system/secret_box.h"
#include "test_support.h"
#include "ui_test_support.h"
#include "user_store.h"

using namespace talvoro;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("devmgr_devsim"));

// Runs the event loop until done() holds; false after 20 s.
bool WaitUntil(const std::function<bool()>& done)
{
    // Checks done() before the time, so a condition that already holds returns at once. It must
    // run on the thread that owns the page, whose events would not be handled if the test just
    // slept.
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > 20000)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 50);
    }
    return true;
}

// Builds the whole chain from simulator to page for one device owned by user 2. The sessions get
// their two ready flags last, when everything that takes their messages is in place.
class DevmgrDevsim : public ::testing::Test {
protected:
    void SetUp() override
    {
        device_ = std::make_unique<devsim::Device>(client_test::LocalDevsimOptions(2));
        std::string error;
        ASSERT_TRUE(device_->Start(&error)) << error;

        box_ = platform::SecretBox::Open(dir_.file("talvoro.key"));
        ASSERT_TRUE(box_);
        LocalDatabaseOptions d;
        d.path = dir_.file("db.sqlite");
        // The database borrows the box by pointer, so box_ has to outlive db_; the order of the
        // members sees to that.
        d.secrets = &*box_;
        d.password_iterations = 1000;
        db_ = std::make_unique<LocalDatabase>(d);
        ASSERT_TRUE(db_->Open());
        ASSERT_EQ(db_->Execute("INSERT OR IGNORE INTO areatable (id, userid, name) VALUES (1, 2, 'default area')"), 0);
        int64_t id = 0;
        // Needs the running simulator, whose port goes into the row. The password is stored sealed
        // by the same database that reads it later, and userid 2 has to match current_user_id
        // below.
        ASSERT_EQ(db_->Execute("INSERT INTO devtable (areaid, userid, channel, protocol, devtype, alias, ip, account, "
                               "pwd, port, http_port) VALUES (1, 2, 2, 0, 3, 'sim', '127.0.0.1', 'admin', ?1, ?2, 80)",
                               {db_->SealSecret("secret"), int(device_->port())}, &id),
                  0);
        id_ = int32_t(id);

        RegisterCoreSessionExecutors(executors_);
        // The capability step subscribes the device's events, the loss among
        // them; the test waits for it before the device goes.
        executors_.Set(kCmdReadCapabilities, [this](DeviceSession& s, SessionCommand&) {
            // A new subscription and an existing one both count. If there is neither, the flag
            // stays false and the test's wait runs out.
            if (s.SubscribeEventsOnce(kEventMaskUsual) == 0 || s.IsSubscribed())
                subscribed_ = true;
        });
        auto context = std::make_shared<DeviceContext>();
        context->access = &OmnivaneDeviceAccess();
        context->executors = &executors_;
        // Both flags are still unset here, and the context keeps plain pointers into the fixture:
        // access, executors and flags must stay alive as long as the registry.
        context->library_ready = &library_;
        context->panels_ready = &panels_;
        context->worker_wait_ms = 200;
        context->flag_wait_ms = 200;
        DeviceRegistryOptions r;
        r.context = context;
        r.database = db_.get();
        r.current_user_id = [] { return 2; };
        registry_ = std::make_unique<DeviceRegistry>(r);
        ASSERT_EQ(registry_->LoadAreas(), 0);
        ASSERT_EQ(registry_->LoadDevices(), 0);

        hub_.Install();
        // The main window hands every relay to the page, as to every panel.
        ASSERT_TRUE(hub_.OpenMainWindow(&main_owner_, [this](const HubMessage& m) {
            // page_ is null until it is built further down and again after TearDown resets it; a
            // relay that comes at either time is dropped.
            if (m.message != kUmRelay || !page_)
                return;
            // Unwraps the relay and gives the page the inner message with its own parameters. A
            // null payload or one of another type is ignored.
            if (const auto* relay = dynamic_cast<const RelayPayload*>(m.payload.get()))
                page_->HandleMessage(
                    {relay->relay.message, relay->relay.wparam, relay->relay.lparam, relay->relay.payload});
        }));
        UserRecord admin;
        admin.id = 2;
        admin.name = "admin";
        // Set before the page is built, with the id that owns the area and device rows.
        SetCurrentUser(admin);
        DevicePageEnv env;
        env.registry = registry_.get();
        env.hub = &hub_;
        page_ = std::make_unique<CDevmgrDlg>(env);
        page_->resize(1024, 600);
        page_->show();

        IDeviceAccess& access = OmnivaneDeviceAccess();
        const int started = access.StartUp();
        // The library is shared by the whole process and TearDown does not shut it down, so
        // finding it already started is fine.
        ASSERT_TRUE(started == 0 || started == DRSA_ERR_ALREADY_STARTED) << started;
        access.SetAttribute(1, 1000);  // connect
        access.SetAttribute(2, 1000);  // command
        access.SetAttribute(3, 1000);  // heartbeat
        access.SetAttribute(4, 50);    // reconnect
        // Set last, after the library has started with its timeouts and the page is there to take
        // the first status.
        library_.Set();
        panels_.Set();
    }
    void TearDown() override
    {
        // The page holds pointers to the registry and hub, so it goes first. The registry must go
        // here and not with the members: executors_ is declared after it and would be destroyed
        // before it, while the context still points there.
        page_.reset();
        registry_.reset();
        device_->Stop();
        ClearCurrentUser();
    }

    // Gives an empty text while the row or its cell does not exist, so it can be polled at any
    // time.
    std::string Status() const
    {
        const int row = page_->DeviceRow(id_);
        const QTableWidgetItem* item = row >= 0 ? page_->DeviceList()->item(row, 7) : nullptr;
        return item ? item->text().toStdString() : "";
    }
    // Looks at the first column's text colour. Unlike Status() it does not check the row, so the
    // device has to be in the list.
    bool Red() const
    {
        const int row = page_->DeviceRow(id_);
        return page_->DeviceList()->item(row, 0)->foreground().color() == QColor(255, 0, 0);
    }

    testsupport::TempDir dir_{"devmgr_devsim"};
    std::unique_ptr<devsim::Device> device_;
    std::optional<platform::SecretBox> box_;
    std::unique_ptr<LocalDatabase> db_;
    ProcessFlag library_, panels_;
    std::unique_ptr<DeviceRegistry> registry_;
    QObject main_owner_;
    QtMessageHub hub_;
    std::unique_ptr<CDevmgrDlg> page_;
    int32_t id_ = 0;
    SessionExecutorTable executors_;
    // Atomic because the executor that sets it belongs to the session's work, while the test's
    // thread polls it.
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
    // QIcon has no equality operator, so both icons are drawn at 24x24 and their pixels compared.
    EXPECT_EQ(page_->DeviceItem(id_)->icon(0).pixmap(24, 24).toImage(),
              page_->Icon(DeviceIcon::kNvrOffline).pixmap(24, 24).toImage());

    device_->SetOnline(true);
    // The last wait saw text 346, so 349 here can only come from a new status and not from the
    // first connection.
    ASSERT_TRUE(WaitUntil([&] { return Status() == CtrlText(349); })) << Status();
    EXPECT_FALSE(Red());
    EXPECT_EQ(page_->DeviceItem(id_)->icon(0).pixmap(24, 24).toImage(),
              page_->Icon(DeviceIcon::kNvr).pixmap(24, 24).toImage());
}

}  // namespace
