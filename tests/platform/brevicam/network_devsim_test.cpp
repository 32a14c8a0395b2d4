// The network, reboot and snapshot-address calls of the SOAP half against
// the simulated device: what each reads against what the device holds, what
// each write leaves there, the device's refusals, and every request and
// answer checked by xmllint and the namespace table.
#include "onvif_ops.h"
#include "soap_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace soaptest;

namespace {

// N is deduced from the array itself, so the bound cannot drift from the field's size and a plain
// pointer will not compile. Text that does not fit is cut and still terminated: a field of 16
// bytes keeps 15 characters.
template <size_t N>
void Set(char (&field)[N], const std::string& text)
{
    std::snprintf(field, N, "%s", text.c_str());
}

devsim::OnvifOptions TwoInterfaces()
{
    devsim::OnvifOptions o;
    devsim::OnvifInterfaceSpec wlan;
    wlan.token = "wlan0";
    wlan.name = "wlan0";
    wlan.hw_address = "02:00:00:00:00:02";
    wlan.dhcp = true;
    wlan.address = "10.0.0.7";
    wlan.prefix_length = 8;
    o.network.interfaces.push_back(wlan);
    return o;
}

TEST(NetworkAgainstDevsim, InterfacesGatewayAndDnsReadAsTheDeviceHoldsThem)
{
    auto device = StartDevice(TwoInterfaces());
    OnvifRequestDescriptor d = Descriptor(*device);

    std::vector<OnvifNetworkInterface> interfaces;
    ASSERT_EQ(onvif_GetNetworkInterfaces(&d, &interfaces), 1) << d.error;
    ASSERT_EQ(interfaces.size(), 2u);
    // A reference into the vector: it stays valid only while the vector is neither refilled nor
    // resized.
    const OnvifNetworkInterface& eth = interfaces[0];
    EXPECT_STREQ(eth.token, "eth0");
    EXPECT_EQ(eth.enabled, 1);
    EXPECT_EQ(eth.has_info, 1);
    EXPECT_STREQ(eth.name, "eth0");
    EXPECT_STREQ(eth.hw_address, "02:00:00:00:00:01");
    EXPECT_EQ(eth.has_ipv4, 1);
    EXPECT_EQ(eth.ipv4_enabled, 1);
    EXPECT_EQ(eth.has_manual, 1);
    EXPECT_STREQ(eth.address, "192.168.1.64");
    EXPECT_EQ(eth.prefix_length, 24);
    // The flag tells a DHCP element that says false from an answer without one; dhcp alone would
    // read 0 in both cases.
    EXPECT_EQ(eth.has_dhcp, 1);
    EXPECT_EQ(eth.dhcp, 0);
    const OnvifNetworkInterface& wlan = interfaces[1];
    EXPECT_STREQ(wlan.token, "wlan0");
    EXPECT_EQ(wlan.dhcp, 1);
    EXPECT_EQ(wlan.has_manual, 0);  // a DHCP address is no manual one

    OnvifNetworkGateway gateway{};
    ASSERT_EQ(onvif_GetNetworkDefaultGateway(&d, &gateway), 1) << d.error;
    EXPECT_STREQ(gateway.ipv4[0], "192.168.1.1");
    // The device holds a single gateway, and an empty string marks the slot that was not filled.
    EXPECT_STREQ(gateway.ipv4[1], "");
    OnvifDns dns{};
    ASSERT_EQ(onvif_GetDNS(&d, &dns), 1) << d.error;
    EXPECT_EQ(dns.from_dhcp, 0);
    ASSERT_EQ(dns.manual_count, 1);
    EXPECT_STREQ(dns.manual[0], "192.168.1.1");
    // Placed after the last call, so that everything exchanged above is there to be checked.
    ExpectWire(*device);
}

TEST(NetworkAgainstDevsim, WritesChangeTheDeviceAndRefusalsLeaveItAlone)
{
    auto device = StartDevice(TwoInterfaces());
    OnvifRequestDescriptor d = Descriptor(*device);

    // Zeroed first, then filled as a complete valid request. It is sent again further down and is
    // the base of the refused requests, so it must stay acceptable to the device.
    OnvifSetNetworkInterfaceRequest set{};
    Set(set.token, "wlan0");
    set.ipv4_enabled = 1;
    set.dhcp = 0;
    Set(set.address, "10.1.2.3");
    set.prefix_length = 20;
    OnvifSetNetworkInterfaceAnswer answer{};
    ASSERT_EQ(onvif_SetNetworkInterfaces(&d, &set, &answer), 1) << d.error;
    EXPECT_EQ(answer.reboot_needed, 0);
    OnvifNetworkGateway gateway{};
    Set(gateway.ipv4[0], "10.1.0.1");
    ASSERT_EQ(onvif_SetNetworkDefaultGateway(&d, &gateway), 1) << d.error;
    OnvifDns dns{};
    // The count says how many slots of manual are meant, so it has to be set along with them.
    dns.manual_count = 2;
    Set(dns.manual[0], "10.1.0.53");
    Set(dns.manual[1], "9.9.9.9");
    ASSERT_EQ(onvif_SetDNS(&d, &dns), 1) << d.error;

    // A copy of the device's state at this moment. Later writes do not show in it, so it has to be
    // fetched again before the device is judged anew.
    devsim::OnvifNetworkSpec held = device->Network();
    ASSERT_EQ(held.interfaces.size(), 2u);
    EXPECT_EQ(held.interfaces[0].address, "192.168.1.64");  // the other interface untouched
    EXPECT_EQ(held.interfaces[1].address, "10.1.2.3");
    EXPECT_EQ(held.interfaces[1].prefix_length, 20);
    EXPECT_FALSE(held.interfaces[1].dhcp);
    EXPECT_EQ(held.gateway, "10.1.0.1");
    EXPECT_FALSE(held.dns_from_dhcp);
    EXPECT_EQ(held.dns, (std::vector<std::string>{"10.1.0.53", "9.9.9.9"}));

    // Read back through the calls: what was written comes back.
    std::vector<OnvifNetworkInterface> interfaces;
    ASSERT_EQ(onvif_GetNetworkInterfaces(&d, &interfaces), 1) << d.error;
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_STREQ(interfaces[1].address, "10.1.2.3");
    EXPECT_EQ(interfaces[1].prefix_length, 20);

    // The device's answer on a reboot is passed on.
    held.reboot_needed = true;
    // The whole specification is handed back, not the one flag. The copy was taken after the
    // writes above; one taken before them would carry the old addresses back in.
    device->SetNetwork(held);
    ASSERT_EQ(onvif_SetNetworkInterfaces(&d, &set, &answer), 1) << d.error;
    EXPECT_EQ(answer.reboot_needed, 1);

    // Refusals: an unknown interface, a prefix out of range, a gateway that
    // is no address. Nothing changes.
    struct Case {
        const char* what;
        const char* token;
        const char* address;
        int prefix;
        const char* subcode;
    };
    // Each case breaks one thing and keeps the rest valid, so the subcode can only come from that
    // thing: 33 is one past the longest IPv4 prefix, and 10.1.2 has three parts where four are
    // needed.
    for (const Case& c : {Case{"unknown token", "eth9", "10.1.2.4", 24, "ter:InvalidNetworkInterface"},
                          Case{"prefix 33", "eth0", "10.1.2.4", 33, "ter:InvalidArgVal"},
                          Case{"no address", "eth0", "10.1.2", 24, "ter:InvalidIPv4Address"}}) {
        SCOPED_TRACE(c.what);
        // Starts from the accepted request, with IPv4 on and DHCP off, so that the manual address
        // and prefix are what the device has to judge.
        OnvifSetNetworkInterfaceRequest bad = set;
        Set(bad.token, c.token);
        Set(bad.address, c.address);
        bad.prefix_length = c.prefix;
        // 7 is neither 0 nor 1, so an answer written on the failing path would show, whichever
        // value it wrote.
        answer = {7};
        EXPECT_EQ(onvif_SetNetworkInterfaces(&d, &bad, &answer), 0);
        // On a refusal the call returns 0 and the descriptor carries the device's subcode, which
        // tells the reasons apart.
        EXPECT_STREQ(d.fault_subcode, c.subcode);
        EXPECT_EQ(answer.reboot_needed, 7);  // left as it was
    }
    // 256 is one more than an address part can hold; the other three parts are those of the
    // gateway accepted before.
    Set(gateway.ipv4[0], "10.1.0.256");
    EXPECT_EQ(onvif_SetNetworkDefaultGateway(&d, &gateway), 0);
    EXPECT_STREQ(d.fault_subcode, "ter:InvalidGatewayAddress");
    // Fetched anew because the old copy would pass whatever the refused calls had done. Two of the
    // three bad requests named eth0, so its address is the one to look at.
    held = device->Network();
    EXPECT_EQ(held.interfaces[0].address, "192.168.1.64");
    EXPECT_EQ(held.gateway, "10.1.0.1");

    // DNS back to DHCP: no manual servers are sent.
    dns = OnvifDns{};
    dns.from_dhcp = 1;
    ASSERT_EQ(onvif_SetDNS(&d, &dns), 1) << d.error;
    EXPECT_TRUE(device->Network().dns_from_dhcp);
    // The switch to DHCP also empties the server list the device held, so no old manual address
    // lingers beside the flag.
    EXPECT_TRUE(device->Network().dns.empty());
    ExpectWire(*device);
}

TEST(NetworkAgainstDevsim, OutOfRangePrefixIsPassedOnAsWritten)
{
    devsim::OnvifOptions o;
    // Changes the interface the default options bring, so the list still has one entry. 40 is
    // beyond the 32 bits of an IPv4 address, and the reader must neither refuse nor clamp it.
    o.network.interfaces[0].prefix_length = 40;
    auto device = StartDevice(o);
    OnvifRequestDescriptor d = Descriptor(*device);
    std::vector<OnvifNetworkInterface> interfaces;
    ASSERT_EQ(onvif_GetNetworkInterfaces(&d, &interfaces), 1) << d.error;
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].prefix_length, 40);  // bounded where a mask is made
    EXPECT_STREQ(interfaces[0].address, "192.168.1.64");
    ExpectWire(*device);
}

TEST(NetworkAgainstDevsim, RebootIsCountedOrRefused)
{
    auto device = StartDevice({});
    OnvifRequestDescriptor d = Descriptor(*device);
    OnvifSystemRebootAnswer answer{};
    ASSERT_EQ(onvif_SystemReboot(&d, &answer), 1) << d.error;
    EXPECT_STREQ(answer.message, "Rebooting in 5 seconds");
    EXPECT_EQ(device->Network().reboots, 1);

    // Taken after the accepted reboot, so the copy handed back carries the count of 1. The check
    // below then shows that the refused call added nothing to it.
    devsim::OnvifNetworkSpec n = device->Network();
    n.refuse_reboot = true;
    device->SetNetwork(n);
    EXPECT_EQ(onvif_SystemReboot(&d, &answer), 0);
    EXPECT_STREQ(d.fault_subcode, "ter:Action");
    EXPECT_EQ(device->Network().reboots, 1);
    ExpectWire(*device);
}

// A reboot the device accepts leaves it silent for its reboot time: the
// request right after it finds its connection closed unanswered, one after
// the silence is answered again.
TEST(NetworkAgainstDevsim, RebootSilencesTheDeviceForItsRebootTime)
{
    devsim::OnvifOptions o;
    o.network.reboot_silence_ms = 1000;  // far longer than the step to the next request
    auto device = StartDevice(o);
    OnvifRequestDescriptor d = Descriptor(*device);
    OnvifSystemRebootAnswer answer{};
    // Must be accepted, since the silence begins with an accepted reboot; the calls below depend
    // on it.
    ASSERT_EQ(onvif_SystemReboot(&d, &answer), 1) << d.error;
    OnvifDns dns{};
    EXPECT_EQ(onvif_GetDNS(&d, &dns), 0);
    // No HTTP answer arrived at all, which sets this failure apart from a refusal, where a status
    // comes back.
    EXPECT_EQ(d.http_status, 0);
    // The test does not sleep between the two calls, so this one succeeds only if the silence is
    // over by the time it reaches the device.
    ASSERT_EQ(onvif_GetDNS(&d, &dns), 1) << d.error;
    EXPECT_EQ(dns.manual_count, 1);
    const std::vector<devsim::OnvifRequestLog> log = device->Requests();
    // The reboot, the dropped GetDNS and the answered one. A client that repeated a dropped
    // request by itself would make the log longer.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].status, 200);
    EXPECT_EQ(log[1].status, 0) << "dropped";
    EXPECT_EQ(log[2].status, 200);
    EXPECT_EQ(log[2].operation, "GetDNS");
}

TEST(NetworkAgainstDevsim, SnapshotUriOfEachProfile)
{
    devsim::OnvifOptions o;
    // Makes Profile_1 and Profile_2, the tokens asked for below; Profile_9 is therefore unknown to
    // the device.
    o.profiles = devsim::OnvifProfiles(2);
    auto device = StartDevice(o);
    OnvifRequestDescriptor d = Descriptor(*device);
    OnvifSnapshotUriRequest request{};
    OnvifStreamUri uri{};
    for (const char* token : {"Profile_1", "Profile_2"}) {
        SCOPED_TRACE(token);
        Set(request.profile_token, token);
        ASSERT_EQ(onvif_GetSnapshotUri(&d, &request, &uri), 1) << d.error;
        EXPECT_EQ(std::string(uri.uri),
                  "http://127.0.0.1:" + std::to_string(device->port()) + "/onvif/snapshot/" + token);
    }
    Set(request.profile_token, "Profile_9");
    EXPECT_EQ(onvif_GetSnapshotUri(&d, &request, &uri), 0);
    EXPECT_STREQ(d.fault_subcode, "ter:NoProfile");
    ExpectWire(*device);
}

// The first picture of a fixture clip as a JPEG, made by ffmpeg.
std::string FixtureJpeg()
{
    // The directory lives only as long as this function, so the picture is returned as bytes and
    // not as a path.
    testsupport::TempDir dir("snapshot");
    const std::string out = dir.file("first.jpg");
    const testsupport::RunResult r =
        testsupport::Run({"ffmpeg", "-v", "error", "-i", std::string(TALVORO_FIXTURE_DIR) + "/clips/h264_352x288_baseline.h264",
                          "-frames:v", "1", "-y", out});
    // ASSERT cannot be used in a function that returns a value. A failed run is recorded here, and
    // the caller's check on the size stops the test.
    EXPECT_EQ(r.status, 0) << r.err;
    return testsupport::ReadFileText(out);
}

TEST(NetworkAgainstDevsim, SnapshotFetchedWholeIntoTheCallersBuffer)
{
    const std::string jpeg = FixtureJpeg();
    ASSERT_GT(jpeg.size(), 100u);
    devsim::OnvifOptions o;
    o.network.snapshot_jpeg = jpeg;
    auto device = StartDevice(o);
    OnvifRequestDescriptor d = Descriptor(*device);
    OnvifSnapshotUriRequest request{};
    Set(request.profile_token, "Profile_1");
    OnvifStreamUri uri{};
    ASSERT_EQ(onvif_GetSnapshotUri(&d, &request, &uri), 1) << d.error;

    // Sixteen bytes larger than the picture, while the call is told only the picture's size: an
    // exact fit must be enough.
    std::vector<char> buffer(jpeg.size() + 16, '\x5A');
    // Goes in as the room in the buffer and comes out as the size of the picture, so it has to be
    // set again before each call.
    int length = int(jpeg.size());
    ASSERT_EQ(onvif_GetSnapshot(&d, uri.uri, buffer.data(), &length), 1) << d.error;
    ASSERT_EQ(length, int(jpeg.size()));
    EXPECT_EQ(std::string(buffer.data(), size_t(length)), jpeg);
    testsupport::TempDir dir("snapshot_probe");
    {
        FILE* f = std::fopen(dir.file("got.jpg").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(buffer.data(), 1, size_t(length), f);
        // Closed before the probe runs, since buffered bytes may not be in the file until then.
        std::fclose(f);
    }
    const std::string probe = testsupport::Probe(dir.file("got.jpg"), "stream=codec_name,width,height");
    // ffprobe names the codec of a JPEG still mjpeg; the size is that of the clip the picture was
    // taken from.
    EXPECT_EQ(testsupport::ProbeValue(probe, "codec_name"), "mjpeg");
    EXPECT_EQ(testsupport::ProbeValue(probe, "width"), "352");
    EXPECT_EQ(testsupport::ProbeValue(probe, "height"), "288");

    // One byte short: refused with the size needed, nothing written.
    std::fill(buffer.begin(), buffer.end(), '\x5A');
    length = int(jpeg.size()) - 1;
    EXPECT_EQ(onvif_GetSnapshot(&d, uri.uri, buffer.data(), &length), 0);
    EXPECT_EQ(length, int(jpeg.size()));
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), '\x5A'), std::ptrdiff_t(buffer.size()));

    // A profile the device does not know: no picture.
    length = int(buffer.size());
    const std::string port = std::to_string(device->port());
    EXPECT_EQ(onvif_GetSnapshot(&d, ("http://127.0.0.1:" + port + "/onvif/snapshot/Profile_9").c_str(),
                                buffer.data(), &length), 0);
    EXPECT_EQ(d.http_status, 404);
}

TEST(NetworkAgainstDevsim, SnapshotGoesToTheLoginAddressWithDigest)
{
    devsim::OnvifOptions o;
    // The client hands the body on without decoding it, so a few bytes between JPEG start and end
    // markers will do.
    o.network.snapshot_jpeg = "\xFF\xD8 not much of a picture \xFF\xD9";
    o.http_auth = devsim::OnvifHttpAuth::DigestAndBasic;
    o.xaddr_host = "192.0.2.77";  // the address names another host
    auto device = StartDevice(o);
    OnvifRequestDescriptor d = Descriptor(*device);
    OnvifSnapshotUriRequest request{};
    Set(request.profile_token, "Profile_1");
    OnvifStreamUri uri{};
    ASSERT_EQ(onvif_GetSnapshotUri(&d, &request, &uri), 1) << d.error;
    // Makes sure the address really names the other host; without that, the host check on the log
    // would prove nothing.
    ASSERT_NE(std::strstr(uri.uri, "192.0.2.77"), nullptr);
    char buffer[256];
    int length = sizeof buffer;
    ASSERT_EQ(onvif_GetSnapshot(&d, uri.uri, buffer, &length), 1) << d.error;
    EXPECT_EQ(std::string(buffer, size_t(length)), o.network.snapshot_jpeg);
    const std::vector<devsim::OnvifSnapshotLog> log = device->Snapshots();
    ASSERT_FALSE(log.empty());
    // Holds for each logged request, not just the successful one: the login host is used
    // throughout, and Basic is not chosen although the device offers it.
    for (const devsim::OnvifSnapshotLog& e : log) {
        EXPECT_EQ(e.host, "127.0.0.1:" + std::to_string(device->port()));
        EXPECT_NE(e.http_auth, "Basic");
    }
    EXPECT_EQ(log.back().http_auth, "Digest");
    EXPECT_EQ(log.back().status, 200);

    // Wrong credentials: refused, and said so.
    OnvifRequestDescriptor wrong = Descriptor(*device, kUser, "wrong");
    length = sizeof buffer;
    EXPECT_EQ(onvif_GetSnapshot(&wrong, uri.uri, buffer, &length), 0);
    EXPECT_EQ(wrong.auth_refused, 1);
}

}  // namespace
