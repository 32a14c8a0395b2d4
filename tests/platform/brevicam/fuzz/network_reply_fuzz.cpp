// Fuzz target of the network, gateway, DNS, reboot and snapshot-address
// readers: any bytes go through each. What must hold: no crash, no read
// outside the input, every text ended inside its field, the interface list
// within its cap with tokens that are not empty, at most two DNS servers.
#include "onvif_ops.h"
#include "fuzz_checks.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

using namespace brevicam;

namespace {

using fuzz_checks::Check;
using fuzz_checks::Ends;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    std::vector<OnvifNetworkInterface> interfaces;
    if (ReadReply<ops::GetNetworkInterfaces>(body, &interfaces)) {
        Check(interfaces.size() <= ops::kMaxNetworkInterfaces);
        for (const OnvifNetworkInterface& i : interfaces) {
            Ends(i.token);
            Check(i.token[0] != '\0');
            Ends(i.name);
            Ends(i.hw_address);
            Ends(i.address);
            Check(i.has_manual || i.address[0] == '\0');
        }
    }
    OnvifSetNetworkInterfaceAnswer set{};
    if (ReadReply<ops::SetNetworkInterfaces>(body, &set))
        Check(set.reboot_needed == 0 || set.reboot_needed == 1);
    OnvifNetworkGateway gateway{};
    if (ReadReply<ops::GetNetworkDefaultGateway>(body, &gateway))
        for (const auto& address : gateway.ipv4)
            Ends(address);
    OnvifDns dns{};
    if (ReadReply<ops::GetDNS>(body, &dns)) {
        Check(dns.manual_count >= 0 && dns.manual_count <= 2);
        for (const auto& server : dns.manual)
            Ends(server);
    }
    OnvifSystemRebootAnswer reboot{};
    if (ReadReply<ops::SystemReboot>(body, &reboot))
        Ends(reboot.message);
    OnvifStreamUri uri{};
    if (ReadReply<ops::GetSnapshotUri>(body, &uri)) {
        Ends(uri.uri);
        Check(uri.uri[0] != '\0');
    }
    return 0;
}
