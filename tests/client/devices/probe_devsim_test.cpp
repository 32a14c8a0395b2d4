// The LAN probe engine through the device access library's probe
// (DRSA_DeviceProbeStartV2) against an in-process device simulator that
// answers on its loopback probe port, with the scripted ONVIF client library
// answering too: rows appear, go with an offline device, follow the filter;
// a device of a real registry is merged, never listed; an address job writes the
// found address into the device through its probe configuration.
#include "probe_engine.h"

#include "device_registry.h"
#include "device_session.h"
#include "devsim.h"
#include "fake_device_access.h"
#include "fake_netclient.h"
#include "lan_probe.h"
#include "omnivane_device_access.h"
#include "local_database.h"
#include "recording_port.h"
#include "system/secret_box.h"
#include "test_support.h"

#include <omnivane.h>
#include <tarnlink.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <set>

using namespace talvoro;

namespace {

// Drives a whole ProbeEngine against two answer sources at once: a simulated K2V device on
// loopback and scripted ONVIF records. SetUp() starts the simulator and the device library and
// fills options_ with the port the simulator got; a test may still change options_ until Start()
// builds the engine from it. Each check then waits for a cycle or job to finish and reads the
// outcome from the engine's rows, the messages in port_, or the simulator's own configuration.
constexpr WindowId kPage = 61;

// The engine reaches the library's probe; nothing else of it is called.
class ProbeAccess final : public client_test::FakeDeviceAccess {
public:
    int DeviceProbeStartV2(const void* ports, DeviceProbeProc proc) override
    {
        return DRSA_DeviceProbeStartV2(ports, proc);
    }
    int DeviceProbeStopV2() override { return DRSA_DeviceProbeStopV2(); }
};

// Reports every address as free, so an address job settles on the first address it is given and
// the test can name the exact result, 10.0.0.9.
class AllFree final : public IArpProber {
public:
    ArpAnswer Probe(uint32_t) override { return ArpAnswer::kFree; }
};

OnvifProbeRecord Onvif(const char* uuid, const char* ip)
{
    OnvifProbeRecord r{};
    r.size = sizeof r;
    std::strcpy(r.uuid, uuid);
    std::strcpy(r.ip, ip);
    r.http_port = 8899;
    r.rtsp_port = 554;
    std::strcpy(r.text1, "OnvifCam");
    return r;
}

class ProbeDevsim : public ::testing::Test {
protected:
    void SetUp() override
    {
        devsim::Options o;
        o.port = 0;
        o.probe = true;
        // Port 0 lets the system pick a free port; the real one is read back through probe_port()
        // once Start() has succeeded.
        o.probe_port = 0;
        o.web = true;
        o.accounts = {{"admin", "secret"}};
        o.clip_dir = std::string(TALVORO_FIXTURE_DIR) + "/clips";
        o.channel_count = 1;
        o.recordings.days = 1;
        o.recordings.per_day = 1;
        o.recordings.seconds = 1;
        device_ = std::make_unique<devsim::Device>(o);
        std::string error;
        ASSERT_TRUE(device_->Start(&error)) << error;
        mac_ = o.identity.mac;
        ASSERT_EQ(DRSA_StartUp(), 0);
        // Probe-configuration requests to the simulator only.
        Tarnlink_SetAttribute(TARNLINK_ATTR_PROBE_ADDRESS, 0x7F000001);
        Tarnlink_SetAttribute(TARNLINK_ATTR_PROBE_PORT, device_->probe_port());
        Tarnlink_SetAttribute(TARNLINK_ATTR_PROBE_RESEND_MS, 50);
        fake_netclient::Reset();
        // The first record shares the simulator's address and the second has its own, so the tests
        // can tell an ONVIF answer hidden behind a K2V device from one that stands alone.
        fake_netclient::SetProbeAnswers({Onvif("uuid-sim", "127.0.0.1"), Onvif("uuid-other", "127.0.0.2")});
        Protocol::SetNetclientProbe({&netclient_probe_device, &netclient_probe_stop});

        ready_.Set();
        options_.access = &access_;
        options_.ports = TarnlinkProbePorts{};
        options_.ports.device_port = device_->probe_port();
        options_.ports.address = htonl(INADDR_LOOPBACK);
        options_.page = kPage;
        options_.library_ready = &ready_;
        options_.window_ms = 300;
        options_.prober = &prober_;
        auto context = std::make_shared<DeviceContext>();
        context->access = &access_;
        context->probe_config = &TarnlinkProbeConfigAccess();
        context_ = context;
        options_.change_ip = [this](const ProbeEntry& e, uint32_t a, uint32_t m, uint32_t g) {
            return ChangeProbedAddress(e, context_, a, m, g);
        };
    }
    void TearDown() override
    {
        // The engine goes first because its cycles use the ONVIF hooks, the library and the
        // simulator, which the following lines take away.
        engine_.reset();
        Protocol::SetNetclientProbe({});
        fake_netclient::Reset();
        DRSA_CleanUp();
        device_->Stop();
    }

    void Start()
    {
        engine_ = std::make_unique<ProbeEngine>(options_);
        engine_->SetShown(false);
        engine_->Start();
        ASSERT_TRUE(engine_->WaitCycles(1, 20000));
    }
    // Reads the count before asking for a refresh, so with one cycle done it waits for the second
    // and an old one cannot satisfy it. Refresh() must be accepted, so call this only while no
    // window is open.
    void Cycle()
    {
        const uint64_t n = engine_->Cycles();
        ASSERT_TRUE(engine_->Refresh());
        ASSERT_TRUE(engine_->WaitCycles(n + 1, 20000));
    }
    // "kind key address" of each row.
    std::vector<std::string> Rows()
    {
        // ONVIF rows are known by their serial, which holds the uuid, and K2V rows by their MAC.
        std::vector<std::string> out;
        for (const ProbeEntry& e : engine_->Rows())
            out.push_back(std::string(e.record.protocol == kProtocolOnvif ? "onvif " : "k2v ") +
                          (e.record.protocol == kProtocolOnvif ? e.record.serial : e.record.mac) + " " +
                          e.record.address);
        return out;
    }

    client_test::RecordingPort port_;
    std::unique_ptr<devsim::Device> device_;
    std::string mac_;
    ProbeAccess access_;
    std::shared_ptr<const DeviceContext> context_;
    AllFree prober_;
    ProcessFlag ready_;
    ProbeEngineOptions options_;
    std::unique_ptr<ProbeEngine> engine_;
};

}  // namespace

TEST_F(ProbeDevsim, RowsFollowTheNetworkAndTheFilter)
{
    Start();
    const std::string sim = "k2v " + mac_ + " 127.0.0.1";
    EXPECT_EQ(Rows(), (std::vector<std::string>{sim, "onvif uuid-other 127.0.0.2"}))
        << "the simulator is listed once, as K2V";

    engine_->SetFilter(kProbeFilterOnvif);
    // Cycle numbers count from the engine's start: Start() used 1, and each change of filter
    // brings one more by itself, here 2 and then 3.
    ASSERT_TRUE(engine_->WaitCycles(2, 20000));
    EXPECT_EQ(Rows(), (std::vector<std::string>{"onvif uuid-other 127.0.0.2"}));
    engine_->SetFilter(kProbeFilterAll);
    ASSERT_TRUE(engine_->WaitCycles(3, 20000));
    // The simulator's row was dropped under the ONVIF filter, so it returns as a new row behind
    // the one that stayed.
    EXPECT_EQ(Rows(), (std::vector<std::string>{"onvif uuid-other 127.0.0.2", sim}));

    device_->SetOnline(false);
    Cycle();
    // The ONVIF answer at its address is listed now that no K2V answer
    // supersedes it.
    EXPECT_EQ(Rows(), (std::vector<std::string>{"onvif uuid-other 127.0.0.2", "onvif uuid-sim 127.0.0.1"}))
        << "an offline device loses its row";
}

TEST_F(ProbeDevsim, RegisteredDeviceIsMergedNeverListed)
{
    // The simulator stored under an older address, in a real registry.
    testsupport::TempDir dir{"probe_devsim"};
    auto box = platform::SecretBox::Open(dir.file("talvoro.key"));
    ASSERT_TRUE(box);
    LocalDatabaseOptions d;
    d.path = dir.file("db.sqlite");
    d.secrets = &*box;
    d.password_iterations = 1000;
    LocalDatabase db(d);
    ASSERT_TRUE(db.Open());
    int64_t id = 0;
    // MAC and port come from the running simulator but the address does not, so a match by address
    // would fail and the merge has an address to correct.
    ASSERT_EQ(db.Execute("INSERT INTO devtable (areaid, userid, channel, protocol, devtype, alias, ip, mac, account, "
                         "pwd, port, http_port) VALUES (1, 2, 1, 0, 1, 'sim', '10.9.9.9', ?1, 'admin', ?2, ?3, 80)",
                         {mac_, db.SealSecret("secret"), int(device_->port())}, &id),
              0);
    DeviceRegistryOptions o;
    o.context = context_;
    o.database = &db;
    o.current_user_id = [] { return 2; };
    DeviceRegistry registry(o);
    ASSERT_EQ(registry.LoadAreas(), 0);
    ASSERT_EQ(registry.LoadDevices(), 0);
    UseRegistry(options_, registry);
    // No ONVIF answer at the simulator's addresses: whether one is listed
    // would hang on the order of the answers within a window.
    fake_netclient::SetProbeAnswers({Onvif("uuid-other", "127.0.0.2")});
    // The engine calls the registry: it stops first, whatever happens.
    struct StopEngine {
        std::unique_ptr<ProbeEngine>& engine;
        // registry and db are locals and die before TearDown() runs. Declared after them, this
        // object is destroyed first, also when a failed ASSERT returns early.
        ~StopEngine() { engine.reset(); }
    } stop{engine_};

    Start();
    EXPECT_EQ(Rows(), (std::vector<std::string>{"onvif uuid-other 127.0.0.2"}));
    EXPECT_EQ(registry.FindDevice(int32_t(id))->Record().address, "127.0.0.1");
    auto merged = port_.Posts(kPage, kUmProbeDeviceMerged);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].wparam & 1, 1);
    EXPECT_EQ(merged[0].lparam, id);

    // Its probe configuration changes: the registry follows.
    ProbeEntry e;
    // Built by hand, because a registered device has no row to copy the entry from.
    e.record.mac = mac_;
    e.record.account = "admin";
    e.record.password = "secret";
    e.probe_key = 1;
    ASSERT_EQ(ChangeProbedAddress(e, context_, 0x0A000007, 0xFF000000, 0x0A000001), 0);
    Cycle();
    EXPECT_EQ(registry.FindDevice(int32_t(id))->Record().address, "10.0.0.7");
    EXPECT_EQ(Rows(), (std::vector<std::string>{"onvif uuid-other 127.0.0.2"})) << "never listed";
}

TEST_F(ProbeDevsim, AddressJobWritesTheFoundAddress)
{
    Start();
    const std::vector<ProbeEntry> rows = engine_->Rows();
    ASSERT_EQ(rows.size(), 2u);
    port_.Clear();
    const uint32_t address = 0x0A000009;  // 10.0.0.9
    ASSERT_TRUE(engine_->StartAddressJob({address, 0xFF000000, 0x0A000001, "admin", "secret"}, rows));
    ASSERT_TRUE(engine_->WaitJobsDone(1, 20000));
    const auto results = port_.Posts(kPage, kUmLanScanResult);
    ASSERT_EQ(results.size(), 1u) << "the ONVIF row is left out";
    EXPECT_EQ(results[0].wparam, 0);
    // Chosen by protocol, so the check does not depend on the order of the two rows.
    const ProbeEntry* k2v = rows[0].record.protocol == kProtocolK2V ? &rows[0] : &rows[1];
    EXPECT_EQ(uint64_t(results[0].lparam), k2v->self);
    EXPECT_STREQ(device_->ProbeConfig().interfaces[0].ip, "10.0.0.9");
    Cycle();
    bool followed = false;
    for (const ProbeEntry& e : engine_->Rows())
        followed = followed || (e.self == k2v->self && e.record.address == "10.0.0.9");
    EXPECT_TRUE(followed) << "the row follows the device's new address";
}
