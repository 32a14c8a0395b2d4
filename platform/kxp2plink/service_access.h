// The access string of a KXP2P rendezvous service (PROTOCOL.md, "Reaching
// a device"): a 57-byte block written as 114 letters, each nibble one
// letter ('A' 0 .. 'P' 15, high nibble first).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kxp2plink::wire {

std::string EncodeServiceAccess(const std::array<uint8_t, 4>& address, uint16_t port);
// False for anything but exactly 114 such letters of a valid block.
bool DecodeServiceAccess(const std::string& text, std::array<uint8_t, 4>* address, uint16_t* port);

}  // namespace kxp2plink::wire
