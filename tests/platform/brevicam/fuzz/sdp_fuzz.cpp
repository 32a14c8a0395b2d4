// Any text as an SDP: sections capped, control addresses resolved, out-of-
// band parameter sets and configuration bytes within their limits.
#include "sdp.h"

#include <cstdlib>
#include <string_view>

using namespace brevicam;

// Parses the input as a session and, if that succeeds, passes the parsed values on to the helpers
// that resolve addresses and decode parameter sets, aborting on a broken limit.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SdpSession s;
    if (!ParseSdp(std::string_view(reinterpret_cast<const char*>(data), size), &s))
        return 0;
    // An accepted session has at least one media section, so an empty list is a failure here.
    if (s.media.empty() || s.media.size() > kMaxSdpMedia)
        std::abort();
    ResolveControl("rtsp://127.0.0.1/live/", s.control);
    for (const SdpMedia& m : s.media) {
        if (m.payload_type > 127 || m.channels < 1 || m.fmtp.size() > 64)
            std::abort();
        const std::string url = ResolveControl("rtsp://127.0.0.1/live", m.control);
        if (url.empty())
            std::abort();
        const auto sets = SdpParameterSets(m);
        if (sets.size() > 32)
            std::abort();
        // A decoded set cannot be longer than the whole input it came from.
        for (const auto& set : sets)
            if (set.empty() || set.size() > size)
                std::abort();
        const auto it = m.fmtp.find("config");
        if (it != m.fmtp.end() && HexBytes(it->second, 64).size() > 64)
            std::abort();
    }
    return 0;
}
