// The network exports against the simulated ONVIF device, logged in through
// the monitor: the blocks one or two interfaces fill, a round trip of
// address, mask, gateway and DNS, RebootNeeded as 1001, a failed interface
// write ending the loop, a prefix past 32, and the reboot's result. Every
// request and answer is checked by xmllint and the namespace table.
#include "netclient_support.h"
#include "network_rules.h"
#include "soap_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using nctest::StatusLog;
using onvif::DottedAddress;
using onvif::InetAddr;

namespace {

// Each test starts its own device and logs a camera in to it. TearDown runs before the members are
// destroyed, so the cameras are logged out while log_, whose address the login was given, and
// device_ still exist.
class NetclientNetwork : public ::testing::Test {
protected:
    static void SetUpTestSuite() { nctest::StartFastLibrary(); }
    void TearDown() override { nctest::LogoutAll(); }

    // Returns the slot of a camera that has reported ready. The request log is emptied last, so a
    // test sees only requests made after that point. The checks are EXPECT because gtest's ASSERT
    // macros cannot be used in a function that returns a value.
    int Ready(devsim::OnvifOptions o)
    {
        device_ = soaptest::StartDevice(std::move(o));
        log_.Clear();
        int slot = -1;
        EXPECT_EQ(netclient_login(&slot, device_->options().address.c_str(), device_->port(), soaptest::kUser,
                                  soaptest::kPassword, NETCLIENT_KIND_ONVIF, &StatusLog::Callback, &log_, 0),
                  NETCLIENT_OK);
        EXPECT_TRUE(log_.WaitFor(NETCLIENT_STATUS_READY));
        device_->ClearRequests();
        return slot;
    }

    // The operations in the order the device logged them, without the two discovery calls, so that
    // a test can compare the whole sequence.
    std::vector<std::string> Operations() const
    {
        std::vector<std::string> out;
        for (const devsim::OnvifRequestLog& e : device_->Requests())
            if (e.operation != "GetCapabilities" && e.operation != "GetServices")
                out.push_back(e.operation);
        return out;
    }

    StatusLog log_;
    std::unique_ptr<devsim::OnvifDevice> device_;
};

// A second interface whose prefix does not end on a byte: 20 bits are 8 + 8 + 4, so the mask reads
// 255.255.240.0.
devsim::OnvifInterfaceSpec Wlan()
{
    devsim::OnvifInterfaceSpec wlan;
    wlan.token = "wlan0";
    wlan.name = "wlan0";
    wlan.hw_address = "02:00:00:00:00:02";
    wlan.address = "10.0.0.7";
    wlan.prefix_length = 20;
    return wlan;
}

TEST_F(NetclientNetwork, OneInterfaceFillsBlockOneAndLeavesBlockTwo)
{
    const int slot = Ready({});
    OnvifNetworkConfig config;
    // The pattern shows what the call writes: a field expected to be 0 must have been set to 0,
    // and block two must still match its copy byte for byte.
    std::memset(&config, 0x5A, sizeof config);
    const OnvifNetInterfaceBlock untouched = config.interfaces[1];
    ASSERT_EQ(netclient_get_network(slot, &config), NETCLIENT_OK);
    const OnvifNetInterfaceBlock& b = config.interfaces[0];
    EXPECT_EQ(b.valid, 1);
    EXPECT_EQ(b.dhcp, 0);
    EXPECT_EQ(DottedAddress(b.address), "192.168.1.64");
    EXPECT_EQ(DottedAddress(b.netmask), "255.255.255.0");
    EXPECT_EQ(DottedAddress(b.gateway), "192.168.1.1");
    EXPECT_STREQ(b.mac, "02:00:00:00:00:01");
    EXPECT_EQ(std::memcmp(&config.interfaces[1], &untouched, sizeof untouched), 0);
    EXPECT_EQ(DottedAddress(config.dns[0]), "192.168.1.1");
    EXPECT_EQ(config.dns[1], 0u) << "the device names one server";
    EXPECT_STREQ(config.manufacturer, "Talvoro Labs");
    EXPECT_STREQ(config.serial, "SIM0000101");
    EXPECT_EQ(netclient_get_network(slot, nullptr), NETCLIENT_BAD_ARGUMENT);
    // Written back, the empty second server stays empty.
    config.dns_from_dhcp = 0;
    // Block two still holds the fill pattern here, and the write has to succeed all the same. The
    // zero in dns[1] must not reach the device as a server of its own.
    ASSERT_EQ(netclient_set_network(slot, &config), NETCLIENT_OK);
    EXPECT_EQ(device_->Network().dns, (std::vector<std::string>{"192.168.1.1"}));
    soaptest::ExpectWire(*device_);
}

TEST_F(NetclientNetwork, RoundTripThroughBothBlocks)
{
    devsim::OnvifOptions o;
    o.network.interfaces.push_back(Wlan());
    const int slot = Ready(o);
    OnvifNetworkConfig config{};
    ASSERT_EQ(netclient_get_network(slot, &config), NETCLIENT_OK);
    EXPECT_EQ(DottedAddress(config.interfaces[1].address), "10.0.0.7");
    EXPECT_EQ(DottedAddress(config.interfaces[1].netmask), "255.255.240.0");

    // Block one gets new static values, and the /32 mask tests the top end of the conversion from
    // mask to prefix.
    config.interfaces[0].address = InetAddr("192.168.7.10");
    config.interfaces[0].netmask = InetAddr("255.255.255.255");
    config.interfaces[0].gateway = InetAddr("192.168.7.1");
    config.interfaces[1].dhcp = 1;  // a DHCP block sends no gateway
    config.interfaces[1].gateway = InetAddr("10.9.9.9");
    config.dns[0] = InetAddr("192.168.7.53");
    config.dns[1] = InetAddr("9.9.9.9");
    device_->ClearRequests();
    ASSERT_EQ(netclient_set_network(slot, &config), NETCLIENT_OK);
    // Three reads come first, then DNS, then the blocks in order: block one writes its interface
    // and the gateway, block two only its interface.
    EXPECT_EQ(Operations(), (std::vector<std::string>{"GetNetworkInterfaces", "GetNetworkDefaultGateway", "GetDNS",
                                                      "SetDNS", "SetNetworkInterfaces", "SetNetworkDefaultGateway",
                                                      "SetNetworkInterfaces"}));
    // Asks the device itself, so that a mistake made alike in the client's reading and writing
    // cannot hide.
    const devsim::OnvifNetworkSpec held = device_->Network();
    EXPECT_EQ(held.interfaces[0].address, "192.168.7.10");
    EXPECT_EQ(held.interfaces[0].prefix_length, 32);  // 255.255.255.255 back into 32
    EXPECT_EQ(held.interfaces[1].address, "10.0.0.7");
    EXPECT_EQ(held.interfaces[1].prefix_length, 20);
    EXPECT_TRUE(held.interfaces[1].dhcp);
    EXPECT_EQ(held.gateway, "192.168.7.1");
    EXPECT_EQ(held.dns, (std::vector<std::string>{"192.168.7.53", "9.9.9.9"}));

    // A fresh zeroed record, so the values below can only come from the second read.
    OnvifNetworkConfig again{};
    ASSERT_EQ(netclient_get_network(slot, &again), NETCLIENT_OK);
    EXPECT_EQ(DottedAddress(again.interfaces[0].address), "192.168.7.10");
    EXPECT_EQ(DottedAddress(again.interfaces[0].gateway), "192.168.7.1");
    EXPECT_EQ(DottedAddress(again.dns[1]), "9.9.9.9");
    soaptest::ExpectWire(*device_);
}

TEST_F(NetclientNetwork, RebootNeededGives1001AndAFailedWriteEndsTheLoop)
{
    devsim::OnvifOptions o;
    o.network.interfaces.push_back(Wlan());
    o.network.reboot_needed = true;
    const int slot = Ready(o);
    OnvifNetworkConfig config{};
    ASSERT_EQ(netclient_get_network(slot, &config), NETCLIENT_OK);
    // The settings go back unchanged; the device's reboot flag alone makes the result
    // NETCLIENT_NEEDS_REBOOT instead of OK.
    EXPECT_EQ(netclient_set_network(slot, &config), NETCLIENT_NEEDS_REBOOT);

    devsim::OnvifNetworkSpec n = device_->Network();
    // With the flag off, the 1 expected below can only come from the scripted fault.
    n.reboot_needed = false;
    device_->SetNetwork(n);
    device_->SetFault("SetNetworkInterfaces", {devsim::OnvifFaultKind::Receiver, 0, 1});
    device_->ClearRequests();
    EXPECT_EQ(netclient_set_network(slot, &config), 1);
    size_t writes = 0;
    // Each comparison adds 0 or 1. SetDNS is left out of the count, since it is sent before the
    // interface loop.
    for (const std::string& op : Operations())
        writes += op == "SetNetworkInterfaces" || op == "SetNetworkDefaultGateway";
    EXPECT_EQ(writes, 1u);  // the refused one; nothing after it
}

// An IPv4 mask has 32 bits, so a prefix of 40 reads as 32 set bits, and the address in the same
// block is still filled in.
TEST_F(NetclientNetwork, PrefixPast32ReadsAsAFullMask)
{
    devsim::OnvifOptions o;
    o.network.interfaces[0].prefix_length = 40;
    const int slot = Ready(o);
    OnvifNetworkConfig config{};
    ASSERT_EQ(netclient_get_network(slot, &config), NETCLIENT_OK);
    EXPECT_EQ(DottedAddress(config.interfaces[0].netmask), "255.255.255.255");
    EXPECT_EQ(DottedAddress(config.interfaces[0].address), "192.168.1.64");
}

// The result does not tell whether the device rebooted; only its counter does, at 1 after the
// accepted call and still 1 after the refused one.
TEST_F(NetclientNetwork, RebootAnswersZeroAlsoWhenRefused)
{
    devsim::OnvifOptions o;
    const int slot = Ready(o);
    EXPECT_EQ(netclient_reboot_device(slot), NETCLIENT_OK);
    EXPECT_EQ(device_->Network().reboots, 1);
    devsim::OnvifNetworkSpec n = device_->Network();
    n.refuse_reboot = true;
    device_->SetNetwork(n);
    EXPECT_EQ(netclient_reboot_device(slot), NETCLIENT_OK);
    EXPECT_EQ(device_->Network().reboots, 1);
}

TEST_F(NetclientNetwork, SnapshotOfAStreamIntoTheCallersBuffer)
{
    devsim::OnvifOptions o;
    o.profiles = devsim::OnvifProfiles(2);
    // 2 + 300 + 2 = 304 bytes, framed by the JPEG start and end markers.
    o.network.snapshot_jpeg = std::string("\xFF\xD8", 2) + std::string(300, 'j') + "\xFF\xD9";
    // This reference stays valid because Ready(o) is handed a copy of the options.
    const std::string& jpeg = o.network.snapshot_jpeg;
    const int slot = Ready(o);
    std::vector<char> buffer(jpeg.size() + 8, '\x5A');
    // In, the room in the buffer; out, the size of the picture. It has to be set again before each
    // call.
    int length = int(buffer.size());
    ASSERT_EQ(netclient_snapshot(slot, 1, buffer.data(), &length), NETCLIENT_OK);
    EXPECT_EQ(std::string(buffer.data(), size_t(length)), jpeg);
    EXPECT_EQ(device_->Snapshots().back().path, "/onvif/snapshot/Profile_1");  // stream 1: the main stream
    length = int(buffer.size());
    ASSERT_EQ(netclient_snapshot(slot, 0, buffer.data(), &length), NETCLIENT_OK);
    EXPECT_EQ(device_->Snapshots().back().path, "/onvif/snapshot/Profile_2");

    // Refilled because the earlier snapshots overwrote it. With room for 303 of 304 bytes the call
    // gives 1, reports the 304 it needs and writes nothing, so all 312 bytes keep the pattern.
    std::fill(buffer.begin(), buffer.end(), '\x5A');
    length = int(jpeg.size()) - 1;
    EXPECT_EQ(netclient_snapshot(slot, 0, buffer.data(), &length), 1);
    EXPECT_EQ(length, int(jpeg.size()));
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), '\x5A'), std::ptrdiff_t(buffer.size()));
    length = int(buffer.size());
    // With two profiles only streams 0 and 1 exist. The buffer is large enough here, so the stream
    // number is what fails.
    EXPECT_EQ(netclient_snapshot(slot, 2, buffer.data(), &length), 1);
    EXPECT_EQ(netclient_snapshot(slot, 0, buffer.data(), nullptr), 1);
}

}  // namespace
