// Any bytes as an RTSP reply: the reader ends, keeps within its caps and
// the bytes it was given, and the headers it returns read safely.
#include "rtsp_message.h"

#include <cstdlib>

using namespace brevicam;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RtspMessage m;
    size_t used = 0;
    if (ParseRtspMessage(data, size, &used, &m) != ParseStatus::kDone)
        return 0;
    if (used > size || m.body.size() > kMaxBodyBytes || m.body.size() > size)
        std::abort();
    if (const std::string* s = m.Header("Session")) {
        SessionHeader sh;
        if (ParseSessionHeader(*s, &sh) && (sh.id.empty() || sh.timeout < 0))
            std::abort();
    }
    if (const std::string* t = m.Header("Transport")) {
        TransportHeader th;
        if (ParseTransportHeader(*t, &th) && (th.interleaved[0] > 255 || th.interleaved[1] > 255))
            std::abort();
    }
    PublicHasMethod(m, "GET_PARAMETER");
    m.CSeq();
    return 0;
}
