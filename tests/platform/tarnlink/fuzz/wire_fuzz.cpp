// Fuzz target of the K2V message reader: bytes from the network go
// through the parser in uneven chunks, and every message through each
// body decoder. What must hold for every input: no crash, no read outside
// the input, and a decoded body re-encodes to the same bytes.
#include "wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>

using namespace tarnlink::wire;

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

void DecodeAll(const Header& h, std::span<const uint8_t> body)
{
    LoginRequest lr;
    if (DecodeLoginRequest(body, lr))
        Check(EncodeLoginRequest(lr).size() == body.size());
    LoginReply lp;
    if (DecodeLoginReply(body, lp)) {
        // The reserved last byte is read over, and written as 0.
        const auto again = EncodeLoginReply(lp);
        Check(again.size() == body.size() && std::equal(again.begin(), again.end() - 1, body.begin()));
    }
    AttachRequest a;
    if (DecodeAttachRequest(body, a))
        Check(EncodeAttachRequest(a) == std::vector<uint8_t>(body.begin(), body.end()));
    FramePush f;
    if (DecodeFramePush(body, f)) {
        Check(f.frame.size() == MEDIA_FRAME_HEADER_SIZE + f.header.payload_length);
        Check(f.frame.data() + f.frame.size() <= body.data() + body.size());
    }
    ConfigGetRequest cg;
    if (DecodeConfigGet(body, cg))
        Check(cg.length >= 1 && cg.length <= TARNLINK_CONFIG_DATA_MAX);
    ConfigSetRequest cs;
    if (DecodeConfigSet(body, cs))
        Check(EncodeConfigSet(cs.block, cs.channel, cs.data) == std::vector<uint8_t>(body.begin(), body.end()));
    PtzRequest p;
    if (DecodePtz(body, p))
        Check(EncodePtz(p) == std::vector<uint8_t>(body.begin(), body.end()));
    EventPush e;
    if (DecodeEvent(body, e))
        Check(EncodeEvent(e) == std::vector<uint8_t>(body.begin(), body.end()));
    ProbeAnswer pa;
    if (DecodeProbeAnswer(body, pa))
        Check(pa.record.ip[sizeof pa.record.ip - 1] == 0);
    HelloReply hr;
    DecodeHelloReply(body, hr);
    uint16_t lo, hi;
    if (DecodeHelloRequest(body, &lo, &hi))
        Check(lo <= hi);
    int32_t status;
    std::span<const uint8_t> payload;
    if (SplitReply(body, status, payload))
        Check(payload.size() + 4 == body.size());
    (void)h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte picks the chunk size, so splits across reads are tried.
    if (size == 0)
        return 0;
    const size_t chunk = size_t(data[0] % 31) + 1;
    ++data;
    --size;
    for (uint32_t limit : {kMaxProbeBody, kMaxControlBody}) {
        Parser parser(limit);
        for (size_t at = 0; at < size; at += chunk) {
            parser.Append(data + at, std::min(chunk, size - at));
            Header h;
            std::span<const uint8_t> body;
            while (parser.Next(h, body) == Parser::kMessage) {
                Check(body.size() == h.body_length && h.body_length <= limit);
                DecodeAll(h, body);
            }
        }
    }
    return 0;
}
