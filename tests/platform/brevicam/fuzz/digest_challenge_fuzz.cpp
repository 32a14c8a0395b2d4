// Any text as a WWW-Authenticate value or a stream address: an accepted
// challenge never brings a line break into the Authorization header, and
// an accepted address never puts one (or a space) into a request line.
#include "rtsp_auth.h"
#include "rtsp_message.h"

#include <cstdlib>
#include <string_view>

using namespace brevicam;

namespace {

bool HasBreak(std::string_view s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    AuthChallenge c;
    if (ParseAuthChallenge(text, &c)) {
        if (c.scheme == AuthChallenge::kDigest && c.nonce.empty())
            std::abort();
        RtspAuthenticator auth("admin", "secret");
        auth.SetChallenge(c);
        const std::string h = auth.Header("DESCRIBE", "rtsp://127.0.0.1/live");
        if (h.empty() || HasBreak(h))
            std::abort();
    }
    RtspUrl url;
    if (ParseRtspUrl(text, &url)) {
        if (url.host.empty() || url.port == 0 || url.request_uri.find(' ') != std::string::npos ||
            HasBreak(url.request_uri))
            std::abort();
    }
    return 0;
}
