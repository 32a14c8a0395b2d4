// The ONVIF device's WS-Discovery side: joins the probe group on the
// interface it is given and answers each Probe for NetworkVideoTransmitter
// (or for any type) with a ProbeMatches sent to the prober, as ONVIF
// devices do. Tests script what it answers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace devsim {

struct OnvifProbeOptions {
    std::string interface_address = "127.0.0.1";  // where the group is joined
    std::string group = "239.255.255.250";
    uint16_t port = 3702;
    std::string endpoint = "urn:uuid:5f0c2a0e-0b1c-4d2e-9f3a-000000000001";
    std::string xaddrs = "http://127.0.0.1/onvif/device_service";
    std::string scopes =
        "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/hardware/Devsim%20Camera "
        "onvif://www.onvif.org/name/Devsim onvif://www.onvif.org/location/";
    // "" answers with the Probe's MessageID; otherwise this RelatesTo.
    std::string relates_to;
    // When set, an answer for this endpoint relating to another Probe goes
    // out first, on the same path as the real answer.
    std::string stray_endpoint;
};

class OnvifProbeResponder {
public:
    explicit OnvifProbeResponder(OnvifProbeOptions options);
    ~OnvifProbeResponder();
    OnvifProbeResponder(const OnvifProbeResponder&) = delete;
    OnvifProbeResponder& operator=(const OnvifProbeResponder&) = delete;

    // False when the socket could not join the group.
    bool Start();
    void Stop();
    // The Probe documents received so far.
    std::vector<std::string> Probes() const;
    // Waits until count Probes arrived; false after timeout_ms.
    bool WaitForProbes(size_t count, int timeout_ms) const;
    // The ProbeMatches documents sent.
    std::vector<std::string> Answers() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace devsim
