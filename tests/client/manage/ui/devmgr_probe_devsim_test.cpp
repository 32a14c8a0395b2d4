// The device page's probe list with the real probe engine and the device
// access library's probe against the device simulator: the simulator's
// answer becomes a row, adding the selected row registers the device (the
// add worker's part is played by the test) and the next cycle drops the
// row, a registered device being merged rather than listed.
#include "devmgr_dlg.h"

#include <QElapsedTimer>
#include <QTableWidget>

#include "device_registry.h"
#include "devsim.h"
#include "fake_device_access.h"
#include "fake_netclient.h"
#include "lan_probe.h"
#include "local_database.h"
#include "message_hub.h"
#include "system/secret_box.h"
#include "test_support.h"
#include "ui_test_support.h"
#include "user_store.h"

#include <omnivane.h>
#include <tarnlink.h>

#include <arpa/inet.h>

using namespace talvoro;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("devmgr_probe"));

// The engine reaches the library's probe; nothing else of it is called.
class ProbeAccess final : public client_test::FakeDeviceAccess {
public:
    int DeviceProbeStartV2(const void* ports, DeviceProbeProc proc) override
    {
        return DRSA_DeviceProbeStartV2(ports, proc);
    }
    int DeviceProbeStopV2() override { return DRSA_DeviceProbeStopV2(); }
};

// Runs the Qt event loop between checks, so messages posted to this thread can take effect before
// done() is asked again. done() is called at least once, before any event is handled, and then
// repeatedly, so it has to tolerate many calls. False means 20 seconds passed without success.
bool WaitUntil(const std::function<bool()>& done)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > 20000)
            return false;
        // The 50 ms limit hands control back to done() and the clock even while events keep
        // arriving.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 50);
    }
    return true;
}

// Later members hold raw pointers to earlier ones: db_ to box_, registry_ to db_ and access_,
// page_ to registry_ and hub_. The declaration order therefore matters, because destruction runs
// from the last member to the first.
class DevmgrProbe : public ::testing::Test {
protected:
    void SetUp() override
    {
        devsim::Options o;
        o.port = 0;
        o.probe = true;
        // Port 0 leaves the choice to the system; the number in use is read back with probe_port()
        // after Start.
        o.probe_port = 0;
        o.web = false;
        o.accounts = {{"admin", "secret"}};
        o.clip_dir = std::string(TALVORO_FIXTURE_DIR) + "/clips";
        o.channel_count = 1;
        device_ = std::make_unique<devsim::Device>(o);
        std::string error;
        ASSERT_TRUE(device_->Start(&error)) << error;
        mac_ = o.identity.mac;
        ASSERT_EQ(DRSA_StartUp(), 0);
        fake_netclient::Reset();
        fake_netclient::SetProbeAnswers({});
        // With the empty answer set above, this second probe path contributes no rows, so a row in
        // the list comes from the simulator.
        Protocol::SetNetclientProbe({&netclient_probe_device, &netclient_probe_stop});

        box_ = platform::SecretBox::Open(dir_.file("talvoro.key"));
        ASSERT_TRUE(box_);
        LocalDatabaseOptions d;
        d.path = dir_.file("db.sqlite");
        d.secrets = &*box_;
        d.password_iterations = 1000;
        db_ = std::make_unique<LocalDatabase>(d);
        ASSERT_TRUE(db_->Open());
        // The area belongs to user 2, the id that current_user_id and the admin record below also
        // use. OR IGNORE lets the statement succeed when the row is already there.
        ASSERT_EQ(db_->Execute("INSERT OR IGNORE INTO areatable (id, userid, name) VALUES (1, 2, 'default area')"), 0);
        auto context = std::make_shared<DeviceContext>();
        context->access = &access_;
        context->library_ready = &never_;  // the sessions do not log in
        context->panels_ready = &never_;
        context->flag_wait_ms = 200;
        DeviceRegistryOptions r;
        r.context = context;
        r.database = db_.get();
        r.current_user_id = [] { return 2; };
        registry_ = std::make_unique<DeviceRegistry>(r);
        ASSERT_EQ(registry_->LoadAreas(), 0);
        ASSERT_EQ(registry_->LoadDevices(), 0);

        hub_.Install();
        // Stands in for the main window: a relayed message is unwrapped and handed to the page.
        // The handler is installed before the page exists, hence the check of page_.
        ASSERT_TRUE(hub_.OpenMainWindow(&main_owner_, [this](const HubMessage& m) {
            if (m.message != kUmRelay || !page_)
                return;
            if (const auto* relay = dynamic_cast<const RelayPayload*>(m.payload.get()))
                page_->HandleMessage(
                    {relay->relay.message, relay->relay.wparam, relay->relay.lparam, relay->relay.payload});
        }));
        UserRecord admin;
        admin.id = 2;
        admin.name = "admin";
        SetCurrentUser(admin);

        // A flag of its own lets the probe run while never_ keeps the device sessions waiting.
        ready_.Set();
        ProbeEngineOptions p;
        p.access = &access_;
        p.ports.device_port = device_->probe_port();
        // The address is given in network byte order; loopback aims the probe at the simulator in
        // this process.
        p.ports.address = htonl(INADDR_LOOPBACK);
        p.library_ready = &ready_;
        p.window_ms = 300;
        // A minute is longer than the 20 seconds WaitUntil allows, so the test depends on the
        // refreshes sent by WaitRows.
        p.shown_interval_ms = 60000;  // cycles on refresh only
        // Has to come before EngineProbeFactory(p), which gets the options as they stand at that
        // call.
        UseRegistry(p, *registry_);
        DevicePageEnv env;
        env.registry = registry_.get();
        env.hub = &hub_;
        env.make_probe = EngineProbeFactory(p);
        // The add worker's part: register the rows' devices and tell the panels.
        env.commands.add_probed = [this](QWidget*, const std::vector<ProbeEntry>& rows) {
            // Taken by value because rows is const and the record is completed here before it is
            // registered.
            for (ProbeEntry e : rows) {
                e.record.area_id = kDefaultAreaId;
                // The password of the simulator's admin account.
                e.record.password = "secret";
                if (registry_->AddDevice(e.record, false, true) == 0)
                    PostRelayMessage(0, kUmDeviceListChanged, e.record.id, 1);
            }
        };
        page_ = std::make_unique<CDevmgrDlg>(env);
        page_->resize(1024, 600);
        page_->show();
    }
    void TearDown() override
    {
        page_.reset();  // the probe thread ends first
        // The page holds a plain pointer to the registry, so the registry may go only after it.
        registry_.reset();
        Protocol::SetNetclientProbe({});
        fake_netclient::Reset();
        DRSA_CleanUp();
        device_->Stop();
        ClearCurrentUser();
    }
    // Refreshes until the probe list holds n rows (a refresh during a
    // window is ignored).
    bool WaitRows(int n)
    {
        // The command is repeated at each check, which makes up for the ignored ones: the first
        // refresh after the 300 ms window has closed starts a new cycle.
        return WaitUntil([&] {
            page_->RunCommand(devctl::kRefresh);
            return page_->ProbeList()->rowCount() == n;
        });
    }

    testsupport::TempDir dir_{"devmgr_probe"};
    std::unique_ptr<devsim::Device> device_;
    std::string mac_;
    ProbeAccess access_;
    ProcessFlag ready_, never_;
    std::optional<platform::SecretBox> box_;
    std::unique_ptr<LocalDatabase> db_;
    std::unique_ptr<DeviceRegistry> registry_;
    QObject main_owner_;
    QtMessageHub hub_;
    std::unique_ptr<CDevmgrDlg> page_;
};

TEST_F(DevmgrProbe, SimulatorRowIsAddedThroughThePageAndLeavesAtTheNextCycle)
{
    ASSERT_TRUE(WaitRows(1));
    QTableWidget* probes = page_->ProbeList();
    EXPECT_EQ(probes->item(0, 0)->text().toStdString(), "127.0.0.1");
    EXPECT_EQ(probes->item(0, 1)->text().toStdString(), mac_);
    EXPECT_EQ(probes->item(0, 5)->text().toStdString(), "K2V");
    // Nothing is registered yet, so the single row awaited below can only come from the add
    // command.
    EXPECT_EQ(page_->DeviceList()->rowCount(), 0);

    probes->item(0, 0)->setCheckState(Qt::Checked);  // ticking selects the row
    // The page passes the ticked rows to add_probed, which registers them and posts a relay; the
    // device list grows once the hub has brought that message back to the page.
    page_->RunCommand(devctl::kAddProbed);
    ASSERT_TRUE(WaitUntil([&] { return page_->DeviceList()->rowCount() == 1; }));
    EXPECT_EQ(page_->DeviceList()->item(0, 3)->text().toStdString(), "127.0.0.1");

    // The simulator is still running and answering, so the empty list is due to the registered
    // device and not to silence on the network.
    ASSERT_TRUE(WaitRows(0)) << "a registered device is merged, not listed";
}

}  // namespace
