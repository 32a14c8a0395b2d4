// The device page's probe list with the real probe engine and the device
// access library's probe (K2V probe and the ONVIF client library's
// discovery) against the device simulator, in a network namespace of the
// test's own, the page at 1200x728: the simulator's answer becomes a row,
// adding the selected row registers the device (the add worker's part is
// played by the test) and the next cycle drops the row, a registered device
// being merged rather than listed. A registered device's status and address
// as probe answers come: a recorder answering both probes at its address,
// another device at that address, an answer without a usable address.
#include "devmgr_dlg.h"

#include <QComboBox>
#include <QTableWidget>

#include "devsim.h"
#include "event_wait.h"
#include "fake_device_access.h"
#include "lan_probe.h"
#include "message_hub.h"
#include "onvif_probe_responder.h"
#include "private_network.h"
#include "test_registry.h"
#include "ui_test_support.h"
#include "user_store.h"

#include <omnivane.h>
#include <tarnlink.h>

#include <arpa/inet.h>

using namespace talvoro;

namespace {

// Before any thread starts (network namespaces belong to threads): the
// ONVIF discovery probes from the default route's interface, the loopback.
const std::string g_network_error = testsupport::EnterPrivateNetwork(true);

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
    // What a test's device and registry differ in, before the page is made.
    virtual void Adjust(devsim::Options&) {}
    virtual void Register() {}
    void SetUp() override
    {
        ASSERT_EQ(g_network_error, "") << "no network namespace of the test's own: the probe cannot be tested";
        devsim::Options o;
        o.port = 0;
        o.probe = true;
        o.probe_port = 0;
        o.web = false;
        o.accounts = {{"admin", "secret"}};
        o.clip_dir = std::string(TALVORO_FIXTURE_DIR) + "/clips";
        o.channel_count = 1;
        Adjust(o);
        device_ = std::make_unique<devsim::Device>(o);
        std::string error;
        ASSERT_TRUE(device_->Start(&error)) << error;
        mac_ = o.identity.mac;
        ASSERT_EQ(DRSA_StartUp(), 0);

        ASSERT_NO_FATAL_FAILURE(OpenDatabase());
        auto context = MakeContext(access_);  // library_ never set: the sessions do not log in
        context->worker_wait_ms = 60000;
        ASSERT_NO_FATAL_FAILURE(LoadRegistry(context));
        Register();

        hub_.Install();
        ASSERT_TRUE(hub_.OpenMainWindow(&main_owner_, [this](const HubMessage& m) {
            if (m.message != kUmRelay || !page_)
                return;
            if (const auto* relay = dynamic_cast<const RelayPayload*>(m.payload.get())) {
                if (relay->relay.message == kUmDeviceStatus && relay->relay.lparam == kLoginOffline)
                    ++conflicts_;
                page_->HandleMessage(
                    {relay->relay.message, relay->relay.wparam, relay->relay.lparam, relay->relay.payload});
            }
        }));
        SetAdminUser();

        ready_.Set();
        ProbeEngineOptions p;
        p.access = &access_;
        p.ports.device_port = device_->probe_port();
        p.ports.address = htonl(INADDR_LOOPBACK);
        p.library_ready = &ready_;
        p.window_ms = 500;
        p.shown_interval_ms = 60000;  // cycles on refresh only
        p.auto_login = [this] {  // asked once at the end of every cycle
            ++cycles_;
            return false;
        };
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
        page_->resize(1200, 728);
        page_->show();
    }
    void TearDown() override
    {
        page_.reset();  // the probe thread ends first
        registry_.reset();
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

    // The probe filter as the operator picks it in the page's box.
    void PickFilter(int filter)
    {
        QComboBox* box = page_->ProtocolBox();
        const int index = box->findData(filter);
        ASSERT_GE(index, 0);
        box->setCurrentIndex(index);
        emit box->activated(index);
    }
    // Runs n probe cycles from now (a refresh during a window is ignored),
    // then lets the page take what they posted.
    bool Cycles(int n)
    {
        const int until = cycles_.load() + n;
        const bool ran = WaitUntil([&] {
            page_->RunCommand(devctl::kRefresh);
            return cycles_.load() >= until;
        });
        WaitUntil([] { return false; }, 200);
        return ran;
    }
    // A device registered by hand at the simulator's address, before the
    // page lists its devices.
    int32_t RegisterDevice(const std::string& mac)
    {
        DeviceRecord r;
        r.area_id = kDefaultAreaId;
        r.alias = "Recorder";
        r.mac = mac;
        r.serial = "HAND0001";
        r.address = "127.0.0.1";
        r.port = device_->port();
        r.account = "admin";
        r.password = "secret";
        r.channel_count = 1;
        EXPECT_EQ(registry_->AddDevice(r, false, true), 0);
        return r.id;
    }
    std::string DeviceCell(int32_t id, int column) const
    {
        const int row = page_->DeviceRow(id);
        QTableWidgetItem* item = row < 0 ? nullptr : page_->DeviceList()->item(row, column);
        return item ? item->text().toStdString() : "(no row)";
    }

    std::unique_ptr<devsim::Device> device_;
    std::string mac_;
    std::atomic<int> cycles_{0};
    int conflicts_ = 0;  // address conflicts the page was told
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

// A recorder that serves ONVIF too answers both probes at its address; the
// ONVIF answer names no MAC and is no other device there, whatever the
// filter shows.
class DevmgrProbeRecorderWithOnvif : public DevmgrProbe {
protected:
    void Register() override { id_ = RegisterDevice(mac_); }
    int32_t id_ = 0;
};

TEST_F(DevmgrProbeRecorderWithOnvif, IsNeverFlaggedAsAnAddressConflict)
{
    devsim::OnvifProbeOptions o;
    o.endpoint = "urn:uuid:1a2b3c4d-0000-4000-8000-0000000000e2";
    o.xaddrs = "http://127.0.0.1:8099/onvif/device_service";  // its web port, not the K2V port
    devsim::OnvifProbeResponder onvif(o);
    ASSERT_TRUE(onvif.Start());
    const std::string before = DeviceCell(id_, 7);
    for (const int filter : {kProbeFilterOnvif, kProbeFilterAll, kProbeFilterK2V}) {
        PickFilter(filter);
        ASSERT_TRUE(Cycles(2)) << "filter " << filter;
        if (filter != kProbeFilterK2V) {
            ASSERT_EQ(page_->ProbeList()->rowCount(), 1) << "the ONVIF answer is listed (filter " << filter << ")";
            EXPECT_EQ(page_->ProbeList()->item(0, 0)->text().toStdString(), "127.0.0.1");
            EXPECT_EQ(page_->ProbeList()->item(0, 5)->text().toStdString(), "ONVIF");
        }
        EXPECT_EQ(conflicts_, 0) << "filter " << filter;
        EXPECT_EQ(DeviceCell(id_, 7), before) << "filter " << filter;
        EXPECT_FALSE(registry_->FindDevice(id_)->IsOffline()) << "filter " << filter;
    }
    EXPECT_FALSE(onvif.Answers().empty());
}

// Another device (another MAC) answers at the registered device's address:
// a conflict while its answer is checked, cleared once the filter hides it.
class DevmgrProbeAddressTaken : public DevmgrProbe {
protected:
    void Register() override { id_ = RegisterDevice("02-00-00-00-0C-01"); }
    int32_t id_ = 0;
};

TEST_F(DevmgrProbeAddressTaken, ConflictClearsWhenTheFilterHidesTheOtherDevice)
{
    PickFilter(kProbeFilterAll);
    ASSERT_TRUE(Cycles(1));
    ASSERT_TRUE(WaitUntil([&] { return registry_->FindDevice(id_)->IsOffline(); }))
        << "another MAC at the device's address is a conflict";
    EXPECT_GE(conflicts_, 1);
    const std::string flagged = DeviceCell(id_, 7);
    PickFilter(kProbeFilterOnvif);
    ASSERT_TRUE(Cycles(2));
    EXPECT_FALSE(registry_->FindDevice(id_)->IsOffline()) << "the other device is no longer shown";
    EXPECT_NE(DeviceCell(id_, 7), flagged);
}

// A device added by hand answers the probe with 0.0.0.0 (it has no lease):
// its typed address stays.
class DevmgrProbeNoLease : public DevmgrProbe {
protected:
    void Adjust(devsim::Options& o) override { o.probe_reported_address = "0.0.0.0"; }
    void Register() override { id_ = RegisterDevice(mac_); }
    int32_t id_ = 0;
};

TEST_F(DevmgrProbeNoLease, AnswerWithoutAddressLeavesTheTypedOne)
{
    ASSERT_TRUE(Cycles(2));
    EXPECT_EQ(DeviceCell(id_, 3), "127.0.0.1");
    EXPECT_EQ(registry_->FindDevice(id_)->Record().address, "127.0.0.1");
    EXPECT_EQ(page_->ProbeList()->rowCount(), 0) << "a registered device is merged, not listed";
}

}  // namespace
