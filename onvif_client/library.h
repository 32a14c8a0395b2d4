// Process-wide settings and seams of the ONVIF client library, inside the
// library only (nothing here is exported): the monitor's timing, the SOAP
// time-outs and name resolution of login addresses. Tests shorten the
// times and replace the resolver.
#pragma once

#include <atomic>
#include <cstdint>

namespace onvif {

struct Tuning {
    std::atomic<int> pass_ms{500};        // sleep after a pass
    std::atomic<int> idle_extra_ms{500};  // more when no camera was enabled
    // Keep-alive calls that send nothing before the one that sends.
    std::atomic<int> keepalive_quiet_calls{20};
    // SOAP time-outs of the camera's requests; 0: Brevicam's (3 s, 8 s).
    std::atomic<int> soap_connect_timeout_ms{0};
    std::atomic<int> soap_timeout_ms{0};
    // --- stream sessions: the RTSP client's loss and close times without
    // media and its request time-out (ms), the last also of the password
    // check; 0: Brevicam's (5 s, 15 s, 10 s).
    std::atomic<int> rtsp_loss_ms{0};
    std::atomic<int> rtsp_close_ms{0};
    std::atomic<int> rtsp_request_ms{0};
    // --- end of stream sessions
};
Tuning& tuning();

// Resolves a host name to an IPv4 address (network byte order); false
// when it cannot. The default asks getaddrinfo.
using Resolver = bool (*)(const char* host, uint32_t* address);
void SetResolver(Resolver resolver);  // null: the default
// The numeric address of a login's address text: dotted IPv4 as it is,
// a name resolved, 0 when neither works.
uint32_t NumericAddress(const char* text);

}  // namespace onvif
