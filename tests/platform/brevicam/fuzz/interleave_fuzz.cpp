// Any bytes as the TCP stream of an RTSP session, in pieces of any size:
// frames and messages come out within what was fed, RTP headers of the
// frames read within their frame, and a stream out of step stops cleanly.
#include "rtp_depacketiser.h"
#include "rtsp_message.h"

#include <algorithm>
#include <cstdlib>

using namespace brevicam;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t piece = 1 + data[0] % 97;
    InterleaveReader reader;
    size_t fed = 0;
    for (size_t at = 1; at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        reader.Feed(data + at, n);
        fed += n;
        for (auto item = reader.Next(); item.kind != InterleaveReader::Item::kNone; item = reader.Next()) {
            if (item.kind == InterleaveReader::Item::kBad)
                return 0;
            if (item.kind == InterleaveReader::Item::kFrame) {
                if (item.size > 65535 || item.size > fed)
                    std::abort();
                RtpPacket p;
                if (ParseRtpPacket(item.data, item.size, &p) &&
                    (p.payload < item.data || p.payload + p.payload_size > item.data + item.size))
                    std::abort();
                RtcpHasBye(item.data, item.size);
            } else if (item.message.body.size() > kMaxBodyBytes) {
                std::abort();
            }
        }
        if (reader.Buffered() > fed)
            std::abort();
    }
    return 0;
}
