// The device registry tells an in-process recording server of devices
// through the seam filled with the real Schedora calls: an address change
// of a K2V device reaches the server's device list, removing the area's
// devices empties it; KXP2P devices and a stopped server get nothing.
#include "registry_schedora.h"
#include "registry_side.h"
#include "server_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace talvoro;

namespace {

class RegistrySchedora : public cantorel_test::ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        StartServer();
        registry_ = std::make_unique<client_test::RegistrySide>(tmp_.file("db.sqlite"));

        RecordingServerSeam seam = MakeRecordingServerSeam([this] {
            SchedoraEndpoint e;
            e.port = port_;
            return e;
        });
        seam.is_running = [this] { return running_.load(); };
        SetRecordingServerSeam(seam);
    }
    void TearDown() override
    {
        SetRecordingServerSeam({});
        registry_.reset();
        ServerFixture::TearDown();
    }

    // The server's device list: DeviceId -> Address.
    std::map<std::string, std::string> Listed()
    {
        std::map<std::string, std::string> out;
        for (auto& e : Post(cantorel_test::Doc(5)).Entries("DeviceList", "Device"))
            out[e["DeviceId"]] = e["Address"];
        return out;
    }

    testsupport::TempDir tmp_{"registry_schedora"};
    std::unique_ptr<client_test::RegistrySide> registry_;
    std::atomic<bool> running_{true};
};

TEST_F(RegistrySchedora, AddressChangesAndRemovalsReachTheServer)
{
    // The recording plan page puts the device into plan 1 beforehand.
    ASSERT_EQ(SchedoraAddStrategy(SchedoraEndpoint{port_}, schedora::StrategyRow{0, 0, 1, "Plan"}), 0);
    DeviceRecord k2v;
    k2v.area_id = 1;
    k2v.address = "10.0.0.5";
    k2v.port = 6060;
    k2v.http_port = 80;
    k2v.account = "admin";
    k2v.mac = "02-00-00-00-00-01";
    k2v.serial = "SIM0000001";
    k2v.channel_count = 2;
    ASSERT_EQ(registry_->AddDevice(k2v), 0);
    ASSERT_EQ(SchedoraAddDevice(SchedoraEndpoint{port_}, ToSchedoraDevice(k2v)), 0);
    const std::string id = std::to_string(k2v.id);
    ASSERT_EQ(Listed()[id], "10.0.0.5");

    EXPECT_EQ(registry_->SaveIp("10.0.0.6", k2v.id), 0);
    EXPECT_EQ(Listed()[id], "10.0.0.6");

    running_ = false;
    EXPECT_EQ(registry_->SaveIp("10.0.0.7", k2v.id), 0);
    EXPECT_EQ(Listed()[id], "10.0.0.6") << "nothing is sent while the server is not running";
    running_ = true;

    DeviceRecord p2p;
    p2p.area_id = 1;
    p2p.protocol = kProtocolKXP2P;
    p2p.cloud_id = "ABCDEF-123456-GHIJK";
    p2p.mac = "02-00-00-00-00-02";
    p2p.channel_count = 1;
    ASSERT_EQ(registry_->AddDevice(p2p), 0);
    EXPECT_EQ(registry_->SaveIp("10.0.0.8", p2p.id), 0);
    EXPECT_EQ(Listed().size(), 1u) << "a KXP2P device is never sent by the registry";

    registry_->RemoveAreaDevices(1);
    EXPECT_TRUE(Listed().empty());
}

}  // namespace
