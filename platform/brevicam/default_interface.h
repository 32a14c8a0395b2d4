// The interface of the default route, whose IPv4 address the notification
// server and WS-Discovery use (get_default_if_ip in onvif_events.h).
#pragma once

#include <string>
#include <string_view>

namespace brevicam {

// The interface named by the default route of a routing table in the form
// of /proc/net/route (tab-separated; hex fields in the kernel's byte
// order): the up route with destination and mask 0 and the lowest metric.
// "" when the table has none.
std::string DefaultRouteInterface(std::string_view table);

}  // namespace brevicam
