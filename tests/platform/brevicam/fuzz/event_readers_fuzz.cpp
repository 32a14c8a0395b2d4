// Fuzz target of the inbound event and discovery readers: any bytes go
// through the ProbeMatches reader (as an answer to a known MessageID), the
// Notify reader and the PullMessages answer reader. What must hold: no
// crash, no read outside the input, every text ended inside its field,
// message counts within the cap, item counts within their lists, and
// every probe answer with an address and a port.
#include "onvif_discovery.h"
#include "onvif_ops_events.h"
#include "fuzz_checks.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using namespace brevicam;

namespace {

using fuzz_checks::Check;
using fuzz_checks::Ends;

void CheckList(const OnvifItemList& l)
{
    Check(l.count >= 0 && l.count <= 8);
    for (int i = 0; i < l.count; ++i) {
        Ends(l.items[i].name);
        Ends(l.items[i].value);
    }
}

void CheckMessages(const ops::MessageVector& messages)
{
    Check(messages.size() <= size_t(kOnvifMaxMessages));
    for (const OnvifNotificationMessage& m : messages) {
        Ends(m.topic);
        Ends(m.property_operation);
        CheckList(m.source);
        CheckList(m.key);
        CheckList(m.data);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    // The seeds answer this id.
    static const std::vector<std::string> ids = {"urn:uuid:9f1e0c1a-2b3c-4d5e-8f60-718293a4b5c6"};
    for (const OnvifProbeAnswer& a : discovery::ReadProbeMatches(body, ids, "192.0.2.7")) {
        Ends(a.endpoint);
        Ends(a.ip);
        Ends(a.hardware);
        Ends(a.name);
        Check(a.ip[0] != '\0' && a.port > 0 && a.port <= 65535);
    }
    discovery::PercentDecode(body);

    ops::MessageVector messages;
    if (ops::ReadNotify(body, &messages) == ops::NotifyRead::Ok)
        CheckMessages(messages);

    ops::PullMessagesResult pulled;
    if (ReadReply<ops::PullMessages>(body, &pulled))
        CheckMessages(pulled.messages);
    return 0;
}
