// Whether an IPv4 address is in use on a directly connected network: a UDP
// datagram to the address's discard port makes the kernel resolve it, and
// the neighbour table (read over rtnetlink) then says whether a host
// answered. Used by the LAN probe's address jobs.
#pragma once

#include "probe_engine.h"

namespace talvoro {

class NeighbourProber final : public IArpProber {
public:
    // wait_ms: how long an unresolved address is waited for before it
    // counts as free (the kernel gives up after its own retries).
    explicit NeighbourProber(int wait_ms = 3000) : wait_ms_(wait_ms) {}
    // Taken: an entry reachable, stale, delayed, being probed or permanent,
    // or an address of this machine. Free: resolution failed or nothing
    // answered in time. Error: the address lies on no directly connected
    // network of a local interface, or the kernel could not be asked.
    ArpAnswer Probe(uint32_t address) override;

private:
    int wait_ms_;
};

}  // namespace talvoro
