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

// Aborts instead of using assert, so a broken property still ends the run in a build that defines
// NDEBUG.
void Check(bool ok)
{
    if (!ok)
        std::abort();
}

// A span has no == of its own, so b is copied into a vector first. The lengths have to match as
// well as the bytes.
bool Same(const std::vector<uint8_t>& a, std::span<const uint8_t> b) { return a == std::vector<uint8_t>(b.begin(), b.end()); }

// Looks for the terminator within the n bytes of the field only, so an unterminated field gives
// false and is not read over. Empty text passes.
bool TextEnds(const char* field, size_t n) { return std::memchr(field, 0, n) != nullptr; }

void DecodeRecordings(std::span<const uint8_t> body)
{
    HistoryAttach ha;
    if (Parse(body, ha))
        Check(Same(Body(ha), body));
    HistoryAttachReply hr;
    if (Parse(body, hr))
        Check(Same(Body(hr), body));
    HistoryPlay hp;
    if (Parse(body, hp))
        Check(Same(Body(hp), body));
    HistorySeek hs;
    if (Parse(body, hs))
        Check(Same(Body(hs), body));
    HistoryFrame hf;
    if (Parse(body, hf)) {
        // data is a view, so its end must not pass the end of the body. This is tested before the
        // re-encoding below reads through the view.
        Check(hf.data.data() + hf.data.size() <= body.data() + body.size());
        Check(hf.record_type == MEDIA_RECORD_DOWNLOAD_END || media_record_is_media(hf.record_type));
        Check(hf.record_type != MEDIA_RECORD_HEADER_BLOCK || hf.data.size() <= STREAM_HEADER_BLOCK_MAX);
        Check(Same(EncodeHistoryFrame(hf.generation, hf.index, hf.record_type, hf.library_time, hf.data), body));
    }
    TarnlinkRecordSearchRequest rs;
    TarnlinkTime t;
    // t only takes the parse result here and is not looked at; DecodeTime fills it anew further
    // down.
    if (DecodeRecordSearch(body, rs))
        Check(ParseTimeText(std::span(reinterpret_cast<const uint8_t*>(rs.start), sizeof rs.start), t) &&
              TextEnds(rs.end, sizeof rs.end));
    TarnlinkLogSearchRequest ls;
    if (DecodeLogSearch(body, ls))
        Check(ParseTimeText(std::span(reinterpret_cast<const uint8_t*>(ls.end), sizeof ls.end), t) &&
              TextEnds(ls.start, sizeof ls.start));
    SearchNext sn;
    if (Parse(body, sn))
        Check(sn.max >= 1 && sn.max <= kMaxPage && Same(Body(sn), body));
    SearchPage page;
    if (Parse(body, page)) {
        // The limit holds for records and log entries together, not for each list by itself.
        Check(page.records.size() + page.logs.size() <= kMaxPage);
        for (const auto& e : page.logs)
            Check(TextEnds(e.user, sizeof e.user) && TextEnds(e.time, sizeof e.time));
        Check(Body(page).size() == body.size());
    }
    DayMapRequest dm;
    if (Parse(body, dm))
        Check(dm.month >= 1 && dm.month <= 12 && Same(Body(dm), body));
    std::vector<uint32_t> keys;
    if (DecodeSync(body, keys))
        Check(keys.size() >= kMinSync && keys.size() <= kMaxSync && Same(EncodeSync(keys), body));
    if (DecodeTime(body, t))
        Check(Same(EncodeTime(t), body));
}

void DecodeTransfers(std::span<const uint8_t> body)
{
    UploadOpen uo;
    if (Parse(body, uo))
        Check(uo.name.size() <= kFileNameSize && Body(uo).size() == body.size());
    UploadData ud;
    if (Parse(body, ud))
        Check(ud.bytes.size() >= 1 && ud.bytes.size() <= kMaxChunk &&
              Same(EncodeUploadData(ud.transfer, ud.offset, ud.bytes), body));
    DownloadOpen dopen;
    if (Parse(body, dopen))
        Check(Body(dopen).size() == body.size());
    DownloadOpened dd;
    if (Parse(body, dd))
        Check(Same(Body(dd), body));
    DownloadData dr;
    if (Parse(body, dr))
        Check(dr.max >= 1 && dr.max <= kMaxChunk && Same(Body(dr), body));
    // Has no start value, so it may be read only after DecodeU64 has returned true.
    uint64_t v;
    if (DecodeU64(body, v))
        Check(Same(EncodeU64(v), body));
    CgiReply cr;
    if (Parse(body, cr))
        Check(cr.body.size() <= kMaxCgiReply && Same(EncodeCgiReply(cr.http_status, cr.body), body));
    ProbeTarget pt;
    if (Parse(body, pt))
        Check(Same(Body(pt), body));
    // The same bytes are decoded once in each layout. The caller's flag picks the layout, so
    // has_config must come back equal to that flag.
    for (bool with_config : {false, true}) {
        ProbeConfigRequest q;
        if (DecodeProbeConfigRequest(body, with_config, q))
            Check(q.has_config == with_config && Body(q).size() == body.size());
        ProbeConfigReply a;
        if (DecodeProbeConfigReply(body, with_config, a)) {
            Check(Body(a).size() == body.size());
            for (const auto& i : a.config.interfaces)
                Check(TextEnds(i.ip, sizeof i.ip) && TextEnds(i.name, sizeof i.name));
        }
    }
    (void)FileNameValid(std::string(reinterpret_cast<const char*>(body.data()), std::min<size_t>(body.size(), 80)));
}

// Tries the body against every decoder, whatever type the header gives. A decoder that refuses is
// fine; the checks apply only to what one accepts.
void DecodeAll(const Header& h, std::span<const uint8_t> body)
{
    LoginRequest lr;
    if (Parse(body, lr))
        Check(Body(lr).size() == body.size());
    LoginReply lp;
    if (Parse(body, lp)) {
        // The reserved last byte is read over, and written as 0.
        const auto again = Body(lp);
        // The size test must come first: std::equal takes its length from again alone and would
        // run past a shorter body.
        Check(again.size() == body.size() && std::equal(again.begin(), again.end() - 1, body.begin()));
    }
    AttachRequest a;
    if (Parse(body, a))
        Check(Body(a) == std::vector<uint8_t>(body.begin(), body.end()));
    FramePush f;
    if (Parse(body, f)) {
        // The frame view covers the header and the payload together, so a payload_length of 320
        // means MEDIA_FRAME_HEADER_SIZE + 320 bytes.
        Check(f.frame.size() == MEDIA_FRAME_HEADER_SIZE + f.header.payload_length);
        Check(f.frame.data() + f.frame.size() <= body.data() + body.size());
    }
    ConfigGetRequest cg;
    if (Parse(body, cg))
        Check(cg.length >= 1 && cg.length <= TARNLINK_CONFIG_DATA_MAX);
    ConfigSetRequest cs;
    if (Parse(body, cs))
        Check(EncodeConfigSet(cs.block, cs.channel, cs.data) == std::vector<uint8_t>(body.begin(), body.end()));
    PtzRequest p;
    if (Parse(body, p))
        Check(Body(p) == std::vector<uint8_t>(body.begin(), body.end()));
    EventPush e;
    if (Parse(body, e))
        Check(Body(e) == std::vector<uint8_t>(body.begin(), body.end()));
    ProbeAnswer pa;
    if (Parse(body, pa))
        Check(pa.record.ip[sizeof pa.record.ip - 1] == 0);
    HelloReply hr;
    // The result is dropped on purpose: this decoder only has to survive the input.
    Parse(body, hr);
    uint16_t lo, hi;
    if (DecodeHelloRequest(body, &lo, &hi))
        Check(lo <= hi);
    int32_t status;
    std::span<const uint8_t> payload;
    // The status takes the first four bytes, so a 10-byte body leaves 6 bytes of payload and a
    // 4-byte body leaves none.
    if (SplitReply(body, status, payload))
        Check(payload.size() + 4 == body.size());
    DecodeRecordings(body);
    DecodeTransfers(body);
    (void)h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte picks the chunk size, so splits across reads are tried.
    if (size == 0)
        return 0;
    // Gives 1 to 31 and never 0, which would keep the loop below from advancing. A first byte of
    // 200 gives 200 % 31 + 1 = 15.
    const size_t chunk = size_t(data[0] % 31) + 1;
    // The chunk byte is not part of the message stream. An input of one byte leaves nothing to
    // append, and both passes end at once.
    ++data;
    --size;
    // Each limit gets a fresh parser and the whole stream again, so no state carries over from the
    // first pass.
    for (uint32_t limit : {kMaxProbeBody, kMaxControlBody}) {
        Parser parser(limit);
        for (size_t at = 0; at < size; at += chunk) {
            parser.Append(data + at, std::min(chunk, size - at));
            Header h;
            std::span<const uint8_t> body;
            // One chunk can complete several messages, so the parser is drained before the next
            // Append. Any other result ends only this inner loop: later chunks are still appended,
            // whatever the parser reported.
            while (parser.Next(h, body) == Parser::kMessage) {
                Check(body.size() == h.body_length && h.body_length <= limit);
                DecodeAll(h, body);
            }
        }
    }
    return 0;
}
