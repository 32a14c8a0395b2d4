// The device-settings blocks (platform/device_settings/cui_blocks.h) an
// ONVIF camera serves through the ONVIF client library's own operations,
// carried as command transfer in the form the device-settings library
// uses on logins without configuration messages:
//   GET /cgi-bin/configBlock.cgi?block=B&channel=C&length=N HTTP/1.1
//   PUT /cgi-bin/configBlock.cgi?block=B&channel=C HTTP/1.1 + the block
// The answer of a GET is the block's bytes alone.
//
// Served (channel 0, the camera's only one):
//   network (interface 1): the wired interface's address and MAC; a PUT
//     writes the address;
//   main and sub stream: codec, size among the encoder's offers, frame
//     rate and bit rate (no key-frame interval or bit-rate mode: the library
//     writes neither, so a PUT must leave them as a GET gave them);
//   picture: brightness, contrast, saturation, sharpness (percentages of
//     the camera's ranges) and the date-and-time overlay on or off (flip
//     and mirror stay 0 and a PUT must leave them so);
//   multi-line OSD: the plain-text overlay as the channel's name (63
//     bytes at most);
//   time: a PUT sets the camera's clock (the text read as UTC).
// Anything else: DRSA_ERR_NOT_SUPPORTED.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace Protocol {

class NetclientApi;

struct SettingsBlockRequest {
    bool put = false;
    int block = 0;
    int channel = -1;
    size_t length = 0;        // GET: the bytes wanted; PUT: the body's
    std::string_view body;    // PUT
};
// false for anything not in the form above.
bool ParseSettingsBlockRequest(std::string_view request, SettingsBlockRequest* out);

// Runs the request on the library's slot: DRSA_OK with the GET's block in
// *reply (length bytes), or a DRSA_ERR_* code.
int ServeOnvifSettingsBlock(NetclientApi& api, int slot, const SettingsBlockRequest& request,
                            std::vector<uint8_t>* reply);

}  // namespace Protocol
