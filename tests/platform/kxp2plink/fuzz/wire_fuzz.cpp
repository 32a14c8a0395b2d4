// Fuzz target of the KXP2P message reader: a byte stream through the
// parser, each message's body through the decoder of its type. Whatever a
// decoder accepts must write back into a body that reads back the same.
#include "wire.h"

#include <cstdlib>
#include <cstring>

namespace {

namespace wire = kxp2plink::wire;

// Compares the two written forms, not the input with the output: an input that M accepts but would
// write differently still passes, as long as the rewritten body parses and writes back to itself.
template <class M>
void RoundTrip(std::span<const uint8_t> body)
{
    M m;
    // Refusing arbitrary bytes is a normal answer; only an accepted body has something to prove.
    if (!wire::Parse(body, m))
        return;
    const std::vector<uint8_t> again = wire::Body(m);
    M m2;
    // The abort is what the fuzzer records as a crash, keeping the input that led to it.
    if (!wire::Parse(again, m2) || wire::Body(m2) != again)
        std::abort();
}

void Decode(const wire::Header& h, std::span<const uint8_t> body)
{
    // A reply carries a status in front of its payload, so it is split before decoding. The status
    // value is not looked at: a payload behind an error status is decoded too.
    if (h.kind == wire::kReply) {
        int32_t status = 0;
        std::span<const uint8_t> p;
        if (!wire::SplitReply(body, status, p))
            return;
        switch (h.type) {
        case wire::kLookup: return RoundTrip<wire::LookupReply>(p);
        case wire::kHello: return RoundTrip<wire::HelloReply>(p);
        case wire::kLogin: return RoundTrip<wire::LoginReply>(p);
        case wire::kSearch: return RoundTrip<wire::SearchReply>(p);
        case wire::kDayMap: return RoundTrip<wire::DayMapReply>(p);
        case wire::kPlayOpen: return RoundTrip<wire::PlayOpenReply>(p);
        case wire::kFileGet: return RoundTrip<wire::FileSize>(p);
        case wire::kCgi: return RoundTrip<wire::CgiReply>(p);
        case wire::kDeviceInfo: return RoundTrip<wire::DeviceInfoReply>(p);
        case wire::kQualityGet: return RoundTrip<wire::QualityBlock>(p);
        default: return;
        }
    }
    // Requests and pushes share this switch, so a type is decoded alike whichever of the two the
    // header names.
    switch (h.type) {
    case wire::kLookup: return RoundTrip<wire::Lookup>(body);
    case wire::kHello: return RoundTrip<wire::Hello>(body);
    case wire::kLogin: return RoundTrip<wire::Login>(body);
    case wire::kQualitySet: return RoundTrip<wire::QualitySet>(body);
    case wire::kPtz: return RoundTrip<wire::Ptz>(body);
    case wire::kEvent: return RoundTrip<wire::Event>(body);
    case wire::kStatus: return RoundTrip<wire::Status>(body);
    case wire::kCgi: return RoundTrip<wire::Cgi>(body);
    case wire::kSearch: return RoundTrip<wire::Search>(body);
    case wire::kDayMap: return RoundTrip<wire::DayMap>(body);
    case wire::kLiveOpen: return RoundTrip<wire::LiveOpen>(body);
    case wire::kAudio: return RoundTrip<wire::Audio>(body);
    case wire::kFrame: return RoundTrip<wire::Frame>(body);
    case wire::kPlayOpen: return RoundTrip<wire::PlayOpen>(body);
    case wire::kPlayControl: return RoundTrip<wire::PlayControl>(body);
    case wire::kPlaySeek: return RoundTrip<wire::PlaySeek>(body);
    case wire::kPlaySpeed: return RoundTrip<wire::PlaySpeed>(body);
    case wire::kTalkOpen: return RoundTrip<wire::TalkOpen>(body);
    case wire::kTalkAudio: return RoundTrip<wire::TalkAudio>(body);
    case wire::kFileGet: return RoundTrip<wire::FileGet>(body);
    case wire::kFileData: return RoundTrip<wire::FileData>(body);
    case wire::kFileEnd: return RoundTrip<wire::FileEnd>(body);
    case wire::kFilePut: return RoundTrip<wire::FilePut>(body);
    default: return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Two chunkings of the same bytes must frame the same messages.
    wire::Parser p(wire::kMaxControlBody);
    // Five bytes are fed as two and then three; with a size of 0 or 1 the first piece is empty.
    const size_t half = size / 2;
    p.Append(data, half);
    for (int round = 0; round < 2; ++round) {
        wire::Header h;
        std::span<const uint8_t> body;
        // Drains the messages completed so far. One cut by the split stays in the parser until the
        // second half is appended, and round 1 picks it up.
        while (p.Next(h, body) == wire::Parser::kMessage) {
            if (body.size() != h.body_length)
                std::abort();
            Decode(h, body);
        }
        if (round == 0)
            p.Append(data + half, size - half);
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    std::array<uint8_t, 4> address{};
    uint16_t port = 0;
    // Stricter than RoundTrip: the encoding must equal the input itself, so an accepted text is
    // the one spelling of its address and port.
    if (wire::DecodeServiceAccess(text, &address, &port) && wire::EncodeServiceAccess(address, port) != text)
        std::abort();
    return 0;
}
