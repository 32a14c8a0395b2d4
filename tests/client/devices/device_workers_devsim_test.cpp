// The device list workers over the real registry and device access library
// (libOmnivane.so) against device simulators: probed devices added (one with
// a wrong password refused with 10213), the automatic add with two default
// logins (a refusal, a stalled device), and the modify worker's relogin
// with a second account the simulator holds.
#include "device_workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "device_form.h"
#include "device_page_model.h"
#include "english_home.h"
#include "device_session.h"
#include "devsim_registry.h"
#include "language.h"
#include "recording_port.h"
#include "test_support.h"
#include "text_ids.h"
#include "user_store.h"

using namespace talvoro;
using client_test::RecordingPort;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new client_test::EnglishHomeEnvironment("workers_devsim_home"));

// Polls a condition the simulator or a session's worker changes; false after 20 s.
bool WaitUntil(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class WorkersDevsim : public ::testing::Test, protected client_test::DevsimRegistry {
protected:
    WorkersDevsim() : DevsimRegistry("workers_devsim") {}
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OpenDatabase());
        auto context = OmnivaneContext();
        context->information_refresh = [](DeviceSession&) {};
        ASSERT_NO_FATAL_FAILURE(LoadRegistry(context));
        SetAdminUser();
        ASSERT_TRUE(StartLibrary(1000));
    }
    void TearDown() override
    {
        CloseRegistry();
        devices_.clear();
        ClearCurrentUser();
    }

    devsim::Device& Sim(std::vector<devsim::Account> accounts = {{"admin", "secret"}})
    {
        devsim::Options o = client_test::LocalDevsimOptions(1);
        o.accounts = std::move(accounts);
        // Each on a loopback address of its own: the probed add checks addresses.
        o.address = "127.0.0." + std::to_string(devices_.size() + 1);
        EXPECT_TRUE(StartDevice(o));
        return *devices_.back();
    }
    DeviceRecord RecordOf(const devsim::Device& d, int n) const
    {
        DeviceRecord r;
        r.address = AddressOf(d);
        r.port = d.port();
        r.protocol = kProtocolK2V;
        r.device_type = kDeviceCamera;
        r.channel_count = 1;
        r.area_id = 1;
        r.account = "admin";
        r.password = "secret";
        r.mac = "02-00-00-00-02-0" + std::to_string(n);
        r.serial = "SIM" + std::to_string(n);
        return r;
    }
    std::string AddressOf(const devsim::Device& d) const
    {
        for (size_t i = 0; i < devices_.size(); ++i)
            if (devices_[i].get() == &d)
                return "127.0.0." + std::to_string(i + 1);
        return "";
    }
    std::vector<int32_t> Added() const
    {
        std::vector<int32_t> ids;
        for (const auto& m : port_.Relays(kUmDeviceListChanged))
            if (m.lparam == kDeviceListAdded)
                ids.push_back(int32_t(m.wparam));
        return ids;
    }
    WorkerUi Ui()
    {
        WorkerUi ui;
        ui.show_box = [this](const MessageBoxModel& box) { boxes_.push_back(box.text); };
        return ui;
    }

    RecordingPort port_;
    std::vector<std::string> boxes_;
};

TEST_F(WorkersDevsim, ProbedDevicesAreAdded)
{
    std::vector<ProbeEntry> entries;
    for (int i = 0; i < 3; ++i) {
        devsim::Device& d = Sim();
        ProbeEntry e;
        e.record = RecordOf(d, i);
        entries.push_back(e);
    }
    // Three at once: no test login.
    EXPECT_EQ(RunAddProbedDevices(*registry_, entries, Ui()), 0);
    EXPECT_EQ(Added().size(), 3u);
    EXPECT_TRUE(boxes_.empty());

    // One with a wrong password: its test login is refused.
    devsim::Device& d = Sim();
    ProbeEntry wrong;
    wrong.record = RecordOf(d, 7);
    wrong.record.password = "wrong";
    port_.Clear();
    EXPECT_EQ(RunAddProbedDevices(*registry_, {wrong}, Ui()), kLoginWrongPassword);
    EXPECT_TRUE(Added().empty());
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0], ErrorBox(ClientLanguage(), kLoginWrongPassword)->text);
}

TEST_F(WorkersDevsim, AutoAddTriesTheSecondLoginAfterARefusal)
{
    devsim::Device& d = Sim({{"operator", "second"}});
    AutoAddOptions o;
    o.registry = registry_.get();
    AutoAdder adder(o);
    DeviceRecord r = RecordOf(d, 1);
    ASSERT_EQ(adder.AddOne(r, {{1, "admin", "first"}, {2, "operator", "second"}}, {}), kAutoAdded);
    ASSERT_EQ(Added().size(), 1u);
    SessionRef s = registry_->FindDevice(Added()[0]);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Record().account, "operator");
    EXPECT_EQ(d.stats().failed_logins, 1);
    // The session adopts the kept login: online without a second login.
    ASSERT_TRUE(WaitUntil([&] { return s->IsOnline(); }));
    EXPECT_EQ(d.stats().logins, 1);
}

// The simulator's stall leaves its login handshake answering, so a device
// that does not answer is one that drops every connection.
TEST_F(WorkersDevsim, AutoAddTakesAnUnansweringDeviceWithTheFirstLogin)
{
    devsim::Device& d = Sim();
    d.SetOnline(false);
    AutoAddOptions o;
    o.registry = registry_.get();
    AutoAdder adder(o);
    ASSERT_EQ(adder.AddOne(RecordOf(d, 1), {{1, "admin", "first"}, {2, "admin", "secret"}}, {}), kAutoAdded);
    ASSERT_EQ(Added().size(), 1u);
    EXPECT_EQ(registry_->FindDevice(Added()[0])->Record().password, "first");
    EXPECT_EQ(d.stats().failed_logins, 0);
}

TEST_F(WorkersDevsim, ModifyLogsInAgainOnlyForANewLogin)
{
    devsim::Device& d = Sim({{"admin", "secret"}, {"operator", "second"}});
    DeviceRecord r = RecordOf(d, 1);
    ASSERT_EQ(registry_->AddDevice(r, false, false), 0);
    SessionRef s = registry_->FindDevice(r.id);
    ASSERT_TRUE(s);
    ASSERT_TRUE(WaitUntil([&] { return s->IsOnline(); }));
    const devsim::Stats before = d.stats();

    DeviceRecord alias = s->Record();
    alias.alias = "porch";
    ASSERT_EQ(RunModifyDevice(*registry_, s->Record(), alias, Ui()), 0);
    EXPECT_TRUE(port_.Relays(kUmCloseDeviceStreams).empty());
    EXPECT_EQ(d.stats().logins, before.logins);
    EXPECT_EQ(d.stats().open_streams, before.open_streams);
    EXPECT_TRUE(s->IsOnline());

    DeviceRecord login = s->Record();
    login.account = "operator";
    login.password = "second";
    ASSERT_EQ(RunModifyDevice(*registry_, s->Record(), login, Ui()), 0);
    EXPECT_EQ(client_test::CountRelays(port_.Messages(), kUmCloseDeviceStreams, 0, r.id), 1);
    ASSERT_TRUE(WaitUntil([&] { return d.stats().logins == before.logins + 1 && s->IsOnline(); }));
    EXPECT_EQ(d.stats().failed_logins, before.failed_logins);
    EXPECT_EQ(s->Record().account, "operator");
    EXPECT_TRUE(boxes_.empty());
}

// The simulator's KXP2P device as an operator adds it by hand: the id it
// serves by default (and that scripts/run and the README give) passes the
// form's and the registry's checks and logs in. The library reads the
// rendezvous service once, at its first start: the device runs before any
// test starts it.
class Kxp2pDevice : public ::testing::Environment {
public:
    void SetUp() override
    {
        devsim::Options o = client_test::LocalDevsimOptions(1);
        o.p2p = true;  // with the default device id
        device_ = std::make_unique<devsim::Device>(o);
        std::string error;
        ASSERT_TRUE(device_->Start(&error)) << error;
        ::setenv("TALVORO_KXP2P_SERVICE", device_->p2p_access().c_str(), 1);
    }
    void TearDown() override { device_.reset(); }

private:
    std::unique_ptr<devsim::Device> device_;
};
::testing::Environment* const g_kxp2p = ::testing::AddGlobalTestEnvironment(new Kxp2pDevice);

class Kxp2pAddDevsim : public WorkersDevsim {};

TEST_F(Kxp2pAddDevsim, DefaultDeviceIdIsAccepted)
{
    const std::string id = devsim::Options{}.p2p_device_id;
    DeviceForm form(kFormAddManual, {}, {{1, "default area", false}});
    form.ChangeProtocol(kProtocolKXP2P);
    form.Edit().address = id;
    form.Edit().account = "admin";
    form.Edit().password = "secret";
    const DeviceFormOutcome out = form.Accept([&](DeviceRecord& r) { return registry_->AddDeviceWithLogin(r); });
    EXPECT_TRUE(out.close) << "error " << out.error << ", message " << out.message_id;
    SessionRef s = out.added_id ? registry_->FindDevice(out.added_id) : SessionRef();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Record().cloud_id, id);
}

}  // namespace
