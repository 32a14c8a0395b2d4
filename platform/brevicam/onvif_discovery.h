// Brevicam's WS-Discovery probe: a Probe for NetworkVideoTransmitter
// devices sent over UDP multicast from one interface, and the ProbeMatches
// answering it read on the same socket and handed to the probe handler.
//
// Every Probe carries a fresh MessageID; an answer counts only when its
// RelatesTo names one of the Probes sent since start_probe. The probe
// never leaves the link (TTL 1).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One device's answer, valid during the handler call.
struct OnvifProbeAnswer {
    char endpoint[256];  // EndpointReference Address ("urn:uuid:...")
    char ip[32];         // where the device is reached (see ReadProbeMatches)
    int port;            // that XAddr's port; 80 (443 for https) when it names none
    char hardware[64];   // the hardware scope's value, percent-decoded ("" none)
    char name[64];       // the name scope's value, percent-decoded ("" none)
};

// Runs on the probe thread; the result is not used.
using onvif_probe_fn = int (*)(const OnvifProbeAnswer* answer, void* user);
// Replaces the handler (null: answers are dropped).
void set_probe_cb(onvif_probe_fn handler, void* user);
// Starts probing (a running probe is stopped first): a Probe now and every
// interval_seconds (at least 1) until stop_probe. 0, or -1 when no socket
// could be set up (no interface address).
int start_probe(int interval_seconds);
// Stops probing and joins the probe thread: no handler call follows the
// return. Called from the handler it only lets the thread end.
void stop_probe();

// Where probes go and from which interface: group and port (default
// 239.255.255.250:3702) and the interface's IPv4 address (0: the default
// interface's); network byte order. Tests use a network namespace.
void set_probe_endpoint(uint32_t group, uint16_t port, uint32_t interface_address);

namespace brevicam::discovery {

// The Probe document for message_id ("urn:uuid:...").
std::string ProbeMessage(const std::string& message_id);
// A fresh "urn:uuid:" message id (random, version 4).
std::string NewMessageId();
// The answers of a ProbeMatches document relating to one of the ids;
// empty for anything else (another message, a foreign RelatesTo, a
// document type). Each answer's address is its first http XAddr on a
// routable IPv4 host, else its first https one; when no XAddr names such a
// host (link-local, IPv6, a host name), source_ip (the datagram's sender,
// dotted) with the first XAddr's port. An answer without a readable http
// or https XAddr, or needing a source when source_ip is "", is left out.
std::vector<OnvifProbeAnswer> ReadProbeMatches(std::string_view body, const std::vector<std::string>& message_ids,
                                               std::string_view source_ip);
// "%20" -> " "; a bad escape is kept as it is.
std::string PercentDecode(std::string_view text);

}  // namespace brevicam::discovery
