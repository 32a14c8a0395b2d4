// The device page's probe list with the real probe engine and the device
// access library's probe against the device simulator: the simulator's
// answer becomes a row, adding the selected row registers the device (the
// add worker's part is played by the test) and the next cycle drops the
// row, a registered device being merged rather than listed.
#include "devmgr_dlg.h"

#include <QTableWidget>

#include "devsim.h"
#include "event_wait.h"
#include "fake_device_access.h"
#include "fake_netclient.h"
#include "lan_probe.h"
#include "message_hub.h"
#include "test_registry.h"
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

using client_test::WaitUntil;

class DevmgrProbe : public ::testing::Test, protected client_test::TestRegistry {
protected:
    DevmgrProbe() : TestRegistry("devmgr_probe") {}
    void SetUp() override
    {
        devsim::Options o;
        o.port = 0;
        o.probe = true;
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
        Protocol::SetNetclientProbe({&netclient_probe_device, &netclient_probe_stop});

        ASSERT_NO_FATAL_FAILURE(OpenDatabase());
        auto context = MakeContext(access_);  // library_ never set: the sessions do not log in
        context->worker_wait_ms = 60000;
        ASSERT_NO_FATAL_FAILURE(LoadRegistry(context));

        hub_.Install();
        ASSERT_TRUE(hub_.OpenMainWindow(&main_owner_, [this](const HubMessage& m) {
            if (m.message != kUmRelay || !page_)
                return;
            if (const auto* relay = dynamic_cast<const RelayPayload*>(m.payload.get()))
                page_->HandleMessage(
                    {relay->relay.message, relay->relay.wparam, relay->relay.lparam, relay->relay.payload});
        }));
        SetAdminUser();

        ready_.Set();
        ProbeEngineOptions p;
        p.access = &access_;
        p.ports.device_port = device_->probe_port();
        p.ports.address = htonl(INADDR_LOOPBACK);
        p.library_ready = &ready_;
        p.window_ms = 300;
        p.shown_interval_ms = 60000;  // cycles on refresh only
        UseRegistry(p, *registry_);
        DevicePageEnv env;
        env.registry = registry_.get();
        env.hub = &hub_;
        env.make_probe = EngineProbeFactory(p);
        // The add worker's part: register the rows' devices and tell the panels.
        env.commands.add_probed = [this](QWidget*, const std::vector<ProbeEntry>& rows) {
            for (ProbeEntry e : rows) {
                e.record.area_id = kDefaultAreaId;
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
        return WaitUntil([&] {
            page_->RunCommand(devctl::kRefresh);
            return page_->ProbeList()->rowCount() == n;
        });
    }

    std::unique_ptr<devsim::Device> device_;
    std::string mac_;
    ProbeAccess access_;
    ProcessFlag ready_;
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
    EXPECT_EQ(page_->DeviceList()->rowCount(), 0);

    probes->item(0, 0)->setCheckState(Qt::Checked);  // ticking selects the row
    page_->RunCommand(devctl::kAddProbed);
    ASSERT_TRUE(WaitUntil([&] { return page_->DeviceList()->rowCount() == 1; }));
    EXPECT_EQ(page_->DeviceList()->item(0, 3)->text().toStdString(), "127.0.0.1");

    ASSERT_TRUE(WaitRows(0)) << "a registered device is merged, not listed";
}

}  // namespace
