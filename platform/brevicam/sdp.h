// The session description of a DESCRIBE reply (RFC 8866), read as far as
// an RTSP client needs it: media sections with their first payload type,
// rtpmap, fmtp and control attributes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brevicam {

struct SdpMedia {
    std::string media;     // "video", "audio", ...
    std::string protocol;  // "RTP/AVP"
    int payload_type = -1;
    std::string encoding;  // upper case: "H264", "H265", "PCMA", "PCMU", ...
    int clock_rate = 0;
    int channels = 1;
    std::map<std::string, std::string> fmtp;  // keys lower case
    std::string control;
};

struct SdpSession {
    std::string control;  // session-level a=control, "" when absent
    std::vector<SdpMedia> media;
};

constexpr size_t kMaxSdpMedia = 16;

// False when the text has no media section or a malformed m= line.
bool ParseSdp(std::string_view text, SdpSession* out);

// A control attribute against the base address (RFC 2326 C.1.1): absolute
// URLs stay, "*" or empty is the base itself, a relative one is appended to
// the base with one "/" between them.
std::string ResolveControl(std::string_view base, std::string_view control);

// The parameter sets an SDP carries out of band, as NAL units without
// start codes: sprop-parameter-sets (H.264), sprop-vps/sps/pps (H.265).
// Sets that are not valid base64 are left out.
std::vector<std::vector<uint8_t>> SdpParameterSets(const SdpMedia& media);

// Bytes of a hex text (fmtp config=), at most max_bytes; empty when not hex.
std::vector<uint8_t> HexBytes(std::string_view hex, size_t max_bytes);

}  // namespace brevicam
