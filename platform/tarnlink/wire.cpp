#include "wire.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tarnlink::wire {

void EncodeHeader(const Header& h, uint8_t out[kHeaderSize])
{
    std::memcpy(out, kMagic, 4);
    out[4] = h.version;
    out[5] = h.flags;
    media_wr_le16(out + 6, h.type);
    media_wr_le32(out + 8, h.request_id);
    media_wr_le32(out + 12, h.body_length);
}

std::vector<uint8_t> Encode(uint16_t type, uint32_t request_id, bool reply, std::span<const uint8_t> body)
{
    std::vector<uint8_t> out(kHeaderSize + body.size());
    Header h;
    h.flags = reply ? kFlagReply : 0;
    h.type = type;
    h.request_id = request_id;
    h.body_length = uint32_t(body.size());
    EncodeHeader(h, out.data());
    if (!body.empty())
        std::memcpy(out.data() + kHeaderSize, body.data(), body.size());
    return out;
}

std::vector<uint8_t> EncodeReply(uint16_t type, uint32_t request_id, int32_t status, std::span<const uint8_t> payload)
{
    Writer w;
    w.I32(status).Bytes(payload);
    return Encode(type, request_id, true, w.out());
}

// ---- Parser ---------------------------------------------------------------------

void Parser::Append(const uint8_t* data, size_t n)
{
    if (failed() || n == 0)
        return;
    // Drop what was handed out before growing, so the buffer holds at most
    // one message and one read's worth of bytes.
    if (at_ > 0) {
        buf_.erase(buf_.begin(), buf_.begin() + long(at_));
        at_ = 0;
    }
    buf_.insert(buf_.end(), data, data + n);
}

Parser::Result Parser::Next(Header& header, std::span<const uint8_t>& body)
{
    if (failed())
        return failed_;
    const size_t avail = buf_.size() - at_;
    if (avail == 0)
        return kNeedMore;
    if (avail < kHeaderSize) {
        // Check the magic as soon as its bytes are in, so a stream that is
        // not K2V fails at once instead of waiting for 16 bytes.
        if (std::memcmp(buf_.data() + at_, kMagic, std::min<size_t>(avail, 4)) != 0)
            return failed_ = kBadMagic;
        return kNeedMore;
    }
    const uint8_t* p = buf_.data() + at_;
    if (std::memcmp(p, kMagic, 4) != 0)
        return failed_ = kBadMagic;
    Header h;
    h.version = p[4];
    h.flags = p[5];
    h.type = media_rd_le16(p + 6);
    h.request_id = media_rd_le32(p + 8);
    h.body_length = media_rd_le32(p + 12);
    if (h.version != kVersion) {
        // The body of another version is not ours to read; the caller
        // answers once and closes.
        header = h;
        body = {};
        return failed_ = kWrongVersion;
    }
    if (h.body_length > max_body_)
        return failed_ = kTooLong;
    if (avail - kHeaderSize < h.body_length)
        return kNeedMore;
    header = h;
    body = std::span<const uint8_t>(p + kHeaderSize, h.body_length);
    at_ += kHeaderSize + h.body_length;
    return kMessage;
}

// ---- Reader / Writer ------------------------------------------------------------

uint8_t Reader::U8()
{
    auto b = Bytes(1);
    return b.empty() ? 0 : b[0];
}
uint16_t Reader::U16()
{
    auto b = Bytes(2);
    return b.empty() ? 0 : media_rd_le16(b.data());
}
uint32_t Reader::U32()
{
    auto b = Bytes(4);
    return b.empty() ? 0 : media_rd_le32(b.data());
}
std::span<const uint8_t> Reader::Bytes(size_t n)
{
    if (failed_ || n > b_.size() - at_) {
        failed_ = true;
        return {};
    }
    auto s = b_.subspan(at_, n);
    at_ += n;
    return s;
}
std::string Reader::Text(size_t n)
{
    auto b = Bytes(n);
    if (b.empty())
        return {};
    const auto* end = static_cast<const uint8_t*>(std::memchr(b.data(), 0, b.size()));
    return std::string(reinterpret_cast<const char*>(b.data()), end ? size_t(end - b.data()) : b.size());
}
std::span<const uint8_t> Reader::Rest()
{
    if (failed_)
        return {};
    auto s = b_.subspan(at_);
    at_ = b_.size();
    return s;
}

Writer& Writer::U8(uint8_t v)
{
    out_.push_back(v);
    return *this;
}
Writer& Writer::U16(uint16_t v)
{
    uint8_t b[2];
    media_wr_le16(b, v);
    out_.insert(out_.end(), b, b + 2);
    return *this;
}
Writer& Writer::U32(uint32_t v)
{
    uint8_t b[4];
    media_wr_le32(b, v);
    out_.insert(out_.end(), b, b + 4);
    return *this;
}
Writer& Writer::Bytes(std::span<const uint8_t> b)
{
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
}
Writer& Writer::Text(const std::string& s, size_t n)
{
    const size_t len = std::min(s.size(), n - 1);
    out_.insert(out_.end(), s.begin(), s.begin() + long(len));
    out_.insert(out_.end(), n - len, 0);
    return *this;
}

// ---- Bodies ---------------------------------------------------------------------

std::vector<uint8_t> EncodeHelloRequest()
{
    Writer w;
    w.U16(kVersion).U16(kVersion);
    return std::move(w.out());
}
std::vector<uint8_t> EncodeHelloReply(const HelloReply& r)
{
    Writer w;
    w.Bytes(r.nonce).U16(r.device_version);
    return std::move(w.out());
}
std::vector<uint8_t> EncodeLoginRequest(const LoginRequest& r)
{
    Writer w;
    w.Text(r.user, kUserSize).Bytes(r.client_nonce).Bytes(r.proof);
    return std::move(w.out());
}
std::vector<uint8_t> EncodeLoginReply(const LoginReply& r)
{
    Writer w;
    w.Bytes(r.device_proof).Bytes(r.token).U16(r.http_port).U16(r.media_port).U16(r.talk_port).U8(r.channels).U8(0);
    return std::move(w.out());
}
std::vector<uint8_t> EncodeAttachRequest(const AttachRequest& r)
{
    Writer w;
    w.Bytes(r.token).I32(r.channel).I32(r.transport).I32(r.stream);
    return std::move(w.out());
}
std::vector<uint8_t> EncodeTalkAttachRequest(const TalkAttachRequest& r)
{
    Writer w;
    w.Bytes(r.token).I32(r.channel).I32(r.audio_type).I32(r.transport);
    return std::move(w.out());
}
std::vector<uint8_t> EncodeTalkAudio(uint16_t audio_type, std::span<const uint8_t> data)
{
    Writer w;
    w.U16(audio_type).U16(0).Bytes(data);
    return std::move(w.out());
}
std::vector<uint8_t> EncodeFramePush(int32_t record_type, std::span<const uint8_t> library_time,
                                     const MediaFrameHeader& h, std::span<const uint8_t> payload)
{
    Writer w;
    w.I32(record_type);
    uint8_t t[kLibraryTimeSize] = {};
    if (!library_time.empty())
        std::memcpy(t, library_time.data(), std::min(library_time.size(), kLibraryTimeSize));
    w.Bytes(t);
    MediaFrameHeader hh = h;
    hh.payload_length = uint32_t(payload.size());
    uint8_t raw[MEDIA_FRAME_HEADER_SIZE];
    media_frame_header_encode(&hh, raw);
    w.Bytes(raw).Bytes(payload);
    return std::move(w.out());
}
std::vector<uint8_t> EncodeConfigGet(const ConfigGetRequest& r)
{
    Writer w;
    w.I32(r.block).I32(r.channel).U32(r.length);
    return std::move(w.out());
}
std::vector<uint8_t> EncodeConfigSet(int32_t block, int32_t channel, std::span<const uint8_t> data)
{
    Writer w;
    w.I32(block).I32(channel).U32(uint32_t(data.size())).Bytes(data);
    return std::move(w.out());
}
std::vector<uint8_t> EncodePtz(const PtzRequest& r)
{
    Writer w;
    w.I32(r.channel).I32(r.command).I32(r.p[0]).I32(r.p[1]).I32(r.p[2]).I32(r.p[3]);
    return std::move(w.out());
}
std::vector<uint8_t> EncodeEvent(const EventPush& e)
{
    Writer w;
    w.I32(e.code);
    for (int32_t d : e.data)
        w.I32(d);
    return std::move(w.out());
}
std::vector<uint8_t> EncodeU32(uint32_t v)
{
    Writer w;
    w.U32(v);
    return std::move(w.out());
}
std::vector<uint8_t> EncodeProbeAnswer(const ProbeAnswer& a)
{
    Writer w;
    w.U32(a.run).Bytes(std::span(reinterpret_cast<const uint8_t*>(&a.record), sizeof a.record));
    return std::move(w.out());
}

bool DecodeHelloRequest(std::span<const uint8_t> body, uint16_t* min_version, uint16_t* max_version)
{
    Reader r(body);
    const uint16_t lo = r.U16(), hi = r.U16();
    if (!r.ok() || !r.at_end() || lo > hi)
        return false;
    *min_version = lo;
    *max_version = hi;
    return true;
}
bool DecodeHelloReply(std::span<const uint8_t> payload, HelloReply& out)
{
    Reader r(payload);
    HelloReply h;
    auto n = r.Bytes(kNonceSize);
    h.device_version = r.U16();
    if (!r.ok() || !r.at_end())
        return false;
    std::copy(n.begin(), n.end(), h.nonce.begin());
    out = h;
    return true;
}
bool DecodeLoginRequest(std::span<const uint8_t> body, LoginRequest& out)
{
    Reader r(body);
    LoginRequest l;
    l.user = r.Text(kUserSize);
    auto n = r.Bytes(kNonceSize);
    auto p = r.Bytes(kProofSize);
    if (!r.ok() || !r.at_end())
        return false;
    std::copy(n.begin(), n.end(), l.client_nonce.begin());
    std::copy(p.begin(), p.end(), l.proof.begin());
    out = std::move(l);
    return true;
}
bool DecodeLoginReply(std::span<const uint8_t> payload, LoginReply& out)
{
    Reader r(payload);
    LoginReply l;
    auto p = r.Bytes(kProofSize);
    auto t = r.Bytes(kTokenSize);
    l.http_port = r.U16();
    l.media_port = r.U16();
    l.talk_port = r.U16();
    l.channels = r.U8();
    r.U8();
    if (!r.ok() || !r.at_end())
        return false;
    std::copy(p.begin(), p.end(), l.device_proof.begin());
    std::copy(t.begin(), t.end(), l.token.begin());
    out = l;
    return true;
}
bool DecodeAttachRequest(std::span<const uint8_t> body, AttachRequest& out)
{
    Reader r(body);
    AttachRequest a;
    auto t = r.Bytes(kTokenSize);
    a.channel = r.I32();
    a.transport = r.I32();
    a.stream = r.I32();
    if (!r.ok() || !r.at_end())
        return false;
    std::copy(t.begin(), t.end(), a.token.begin());
    out = a;
    return true;
}
bool DecodeTalkAttachRequest(std::span<const uint8_t> body, TalkAttachRequest& out)
{
    Reader r(body);
    TalkAttachRequest a;
    auto t = r.Bytes(kTokenSize);
    a.channel = r.I32();
    a.audio_type = r.I32();
    a.transport = r.I32();
    if (!r.ok() || !r.at_end())
        return false;
    std::copy(t.begin(), t.end(), a.token.begin());
    out = a;
    return true;
}
bool DecodeTalkAudio(std::span<const uint8_t> body, TalkAudio& out)
{
    Reader r(body);
    TalkAudio a;
    a.audio_type = r.U16();
    const uint16_t reserved = r.U16();
    a.data = r.Rest();
    if (!r.ok() || reserved != 0 || a.data.empty() || a.data.size() > kMaxTalkBlock)
        return false;
    out = a;
    return true;
}
bool DecodeFramePush(std::span<const uint8_t> body, FramePush& out)
{
    Reader r(body);
    FramePush f;
    f.record_type = r.I32();
    f.library_time = r.Bytes(kLibraryTimeSize);
    f.frame = r.Rest();
    if (!r.ok())
        return false;
    if (media_frame_header_decode(f.frame.data(), f.frame.size(), &f.header) != 0)
        return false;
    if (f.header.payload_length != f.frame.size() - MEDIA_FRAME_HEADER_SIZE)
        return false;
    out = f;
    return true;
}
bool DecodeConfigGet(std::span<const uint8_t> body, ConfigGetRequest& out)
{
    Reader r(body);
    ConfigGetRequest c;
    c.block = r.I32();
    c.channel = r.I32();
    c.length = r.U32();
    if (!r.ok() || !r.at_end() || c.length == 0 || c.length > TARNLINK_CONFIG_DATA_MAX)
        return false;
    out = c;
    return true;
}
bool DecodeConfigSet(std::span<const uint8_t> body, ConfigSetRequest& out)
{
    Reader r(body);
    ConfigSetRequest c;
    c.block = r.I32();
    c.channel = r.I32();
    const uint32_t n = r.U32();
    if (!r.ok() || n == 0 || n > TARNLINK_CONFIG_DATA_MAX)
        return false;
    c.data = r.Bytes(n);
    if (!r.ok() || !r.at_end())
        return false;
    out = c;
    return true;
}
bool DecodePtz(std::span<const uint8_t> body, PtzRequest& out)
{
    Reader r(body);
    PtzRequest p;
    p.channel = r.I32();
    p.command = r.I32();
    for (int32_t& v : p.p)
        v = r.I32();
    if (!r.ok() || !r.at_end())
        return false;
    out = p;
    return true;
}
bool DecodeEvent(std::span<const uint8_t> body, EventPush& out)
{
    Reader r(body);
    EventPush e;
    e.code = r.I32();
    for (int32_t& d : e.data)
        d = r.I32();
    if (!r.ok() || !r.at_end())
        return false;
    out = e;
    return true;
}
bool DecodeU32(std::span<const uint8_t> body, uint32_t& out)
{
    Reader r(body);
    const uint32_t v = r.U32();
    if (!r.ok() || !r.at_end())
        return false;
    out = v;
    return true;
}
bool DecodeProbeAnswer(std::span<const uint8_t> body, ProbeAnswer& out)
{
    Reader r(body);
    ProbeAnswer a;
    a.run = r.U32();
    auto rec = r.Bytes(sizeof a.record);
    if (!r.ok() || !r.at_end())
        return false;
    std::memcpy(&a.record, rec.data(), sizeof a.record);
    // Texts from the network end inside their fields.
    a.record.ip[sizeof a.record.ip - 1] = 0;
    a.record.netmask[sizeof a.record.netmask - 1] = 0;
    a.record.gateway[sizeof a.record.gateway - 1] = 0;
    a.record.firmware[sizeof a.record.firmware - 1] = 0;
    a.record.device_id[sizeof a.record.device_id - 1] = 0;
    a.record.board_type_text[sizeof a.record.board_type_text - 1] = 0;
    a.record.serial[sizeof a.record.serial - 1] = 0;
    a.record.uuid[sizeof a.record.uuid - 1] = 0;
    a.record.trade_name[sizeof a.record.trade_name - 1] = 0;
    out = a;
    return true;
}
bool SplitReply(std::span<const uint8_t> body, int32_t& status, std::span<const uint8_t>& payload)
{
    if (body.size() < 4)
        return false;
    status = int32_t(media_rd_le32(body.data()));
    payload = body.subspan(4);
    return true;
}

// ---- Recordings -----------------------------------------------------------------

namespace {

void PutTime(Writer& w, const TarnlinkTime& t)
{
    w.U16(t.year).U16(t.month).U16(t.day).U16(t.hour).U16(t.minute).U16(t.second);
}
TarnlinkTime GetTime(Reader& r)
{
    TarnlinkTime t;
    t.year = r.U16();
    t.month = r.U16();
    t.day = r.U16();
    t.hour = r.U16();
    t.minute = r.U16();
    t.second = r.U16();
    return t;
}
template <class T>
std::span<const uint8_t> AsBytes(const T& v)
{
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&v), sizeof v);
}
// A zero-padded text field from the network ends inside its field.
template <size_t N>
void EndText(char (&field)[N])
{
    field[N - 1] = 0;
}

}  // namespace

bool TimeValid(const TarnlinkTime& t)
{
    return t.year >= 1970 && t.year <= 2099 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 &&
           t.hour <= 23 && t.minute <= 59 && t.second <= 59;
}

bool ParseTimeText(std::span<const uint8_t> field, TarnlinkTime& out)
{
    if (field.size() < kTimeTextDigits)
        return false;
    unsigned v[kTimeTextDigits];
    for (size_t i = 0; i < kTimeTextDigits; ++i) {
        if (field[i] < '0' || field[i] > '9')
            return false;
        v[i] = field[i] - '0';
    }
    if (field.size() > kTimeTextDigits && field[kTimeTextDigits] != 0)
        return false;
    TarnlinkTime t;
    t.year = uint16_t(v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3]);
    t.month = uint16_t(v[4] * 10 + v[5]);
    t.day = uint16_t(v[6] * 10 + v[7]);
    t.hour = uint16_t(v[8] * 10 + v[9]);
    t.minute = uint16_t(v[10] * 10 + v[11]);
    t.second = uint16_t(v[12] * 10 + v[13]);
    if (!TimeValid(t))
        return false;
    out = t;
    return true;
}

void WriteTimeText(const TarnlinkTime& t, char* field, size_t n)
{
    char text[32];
    std::snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02u", unsigned(t.year % 10000), unsigned(t.month % 100),
                  unsigned(t.day % 100), unsigned(t.hour % 100), unsigned(t.minute % 100), unsigned(t.second % 100));
    std::memset(field, 0, n);
    std::memcpy(field, text, std::min(n - 1, std::strlen(text)));
}

std::vector<uint8_t> EncodeHistoryAttach(const HistoryAttach& a)
{
    Writer w;
    w.Bytes(a.token).I32(a.channel).U32(a.record_types).U32(a.flags);
    PutTime(w, a.start);
    PutTime(w, a.end);
    return std::move(w.out());
}
bool DecodeHistoryAttach(std::span<const uint8_t> body, HistoryAttach& out)
{
    Reader r(body);
    HistoryAttach a;
    auto t = r.Bytes(kTokenSize);
    a.channel = r.I32();
    a.record_types = r.U32();
    a.flags = r.U32();
    a.start = GetTime(r);
    a.end = GetTime(r);
    if (!r.ok() || !r.at_end())
        return false;
    std::copy(t.begin(), t.end(), a.token.begin());
    out = a;
    return true;
}
std::vector<uint8_t> EncodeHistoryAttachReply(const HistoryAttachReply& a)
{
    Writer w;
    w.U32(a.key);
    PutTime(w, a.first);
    PutTime(w, a.last);
    return std::move(w.out());
}
bool DecodeHistoryAttachReply(std::span<const uint8_t> payload, HistoryAttachReply& out)
{
    Reader r(payload);
    HistoryAttachReply a;
    a.key = r.U32();
    a.first = GetTime(r);
    a.last = GetTime(r);
    if (!r.ok() || !r.at_end())
        return false;
    out = a;
    return true;
}
std::vector<uint8_t> EncodeHistoryPlay(const HistoryPlay& p)
{
    Writer w;
    w.U32(p.generation).U32(p.from);
    return std::move(w.out());
}
bool DecodeHistoryPlay(std::span<const uint8_t> body, HistoryPlay& out)
{
    Reader r(body);
    HistoryPlay p;
    p.generation = r.U32();
    p.from = r.U32();
    if (!r.ok() || !r.at_end())
        return false;
    out = p;
    return true;
}
std::vector<uint8_t> EncodeHistorySeek(const HistorySeek& s)
{
    Writer w;
    w.U32(s.generation);
    PutTime(w, s.time);
    return std::move(w.out());
}
bool DecodeHistorySeek(std::span<const uint8_t> body, HistorySeek& out)
{
    Reader r(body);
    HistorySeek s;
    s.generation = r.U32();
    s.time = GetTime(r);
    if (!r.ok() || !r.at_end())
        return false;
    out = s;
    return true;
}
std::vector<uint8_t> EncodeTime(const TarnlinkTime& t)
{
    Writer w;
    PutTime(w, t);
    return std::move(w.out());
}
bool DecodeTime(std::span<const uint8_t> body, TarnlinkTime& out)
{
    Reader r(body);
    const TarnlinkTime t = GetTime(r);
    if (!r.ok() || !r.at_end())
        return false;
    out = t;
    return true;
}
std::vector<uint8_t> EncodeHistoryFrame(uint32_t generation, uint32_t index, int32_t record_type,
                                        std::span<const uint8_t> library_time, std::span<const uint8_t> data)
{
    Writer w;
    w.U32(generation).U32(index).I32(record_type);
    uint8_t t[kLibraryTimeSize] = {};
    if (!library_time.empty())
        std::memcpy(t, library_time.data(), std::min(library_time.size(), kLibraryTimeSize));
    w.Bytes(t).Bytes(data);
    return std::move(w.out());
}
bool DecodeHistoryFrame(std::span<const uint8_t> body, HistoryFrame& out)
{
    Reader r(body);
    HistoryFrame f;
    f.generation = r.U32();
    f.index = r.U32();
    f.record_type = r.I32();
    f.library_time = r.Bytes(kLibraryTimeSize);
    f.data = r.Rest();
    if (!r.ok())
        return false;
    if (f.record_type == MEDIA_RECORD_HEADER_BLOCK) {
        StreamHeaderBlock b;
        if (f.data.size() > STREAM_HEADER_BLOCK_MAX ||
            stream_header_block_decode(f.data.data(), f.data.size(), &b, nullptr) != 0)
            return false;
    } else {
        MediaFrameHeader h;
        if (media_frame_header_decode(f.data.data(), f.data.size(), &h) != 0 ||
            h.payload_length != f.data.size() - MEDIA_FRAME_HEADER_SIZE)
            return false;
        if (f.record_type == MEDIA_RECORD_DOWNLOAD_END) {
            if (h.payload_length != 0)
                return false;
        } else if (!media_record_is_media(f.record_type)) {
            return false;
        }
    }
    out = f;
    return true;
}

std::vector<uint8_t> EncodeRecordSearch(const TarnlinkRecordSearchRequest& r) { return {AsBytes(r).begin(), AsBytes(r).end()}; }
bool DecodeRecordSearch(std::span<const uint8_t> body, TarnlinkRecordSearchRequest& out)
{
    TarnlinkRecordSearchRequest q;
    TarnlinkTime t;
    if (body.size() != sizeof q)
        return false;
    std::memcpy(&q, body.data(), sizeof q);
    q.channel = int32_t(media_rd_le32(body.data()));
    q.mode = int32_t(media_rd_le32(body.data() + 4));
    q.record_types = int32_t(media_rd_le32(body.data() + 8));
    if (!ParseTimeText(body.subspan(12, sizeof q.start), t) || !ParseTimeText(body.subspan(27, sizeof q.end), t))
        return false;
    EndText(q.start);
    EndText(q.end);
    out = q;
    return true;
}
std::vector<uint8_t> EncodeLogSearch(const TarnlinkLogSearchRequest& r) { return {AsBytes(r).begin(), AsBytes(r).end()}; }
bool DecodeLogSearch(std::span<const uint8_t> body, TarnlinkLogSearchRequest& out)
{
    TarnlinkLogSearchRequest q;
    TarnlinkTime t;
    if (body.size() != sizeof q)
        return false;
    std::memcpy(&q, body.data(), sizeof q);
    q.main_type = int32_t(media_rd_le32(body.data()));
    q.value1 = int32_t(media_rd_le32(body.data() + 4));
    q.value2 = int32_t(media_rd_le32(body.data() + 8));
    q.sub_type = int32_t(media_rd_le32(body.data() + 12));
    if (!ParseTimeText(body.subspan(16, sizeof q.start), t) || !ParseTimeText(body.subspan(31, sizeof q.end), t))
        return false;
    EndText(q.start);
    EndText(q.end);
    out = q;
    return true;
}
std::vector<uint8_t> EncodeSearchStarted(const SearchStarted& s)
{
    Writer w;
    w.U32(s.search).U32(s.total);
    return std::move(w.out());
}
bool DecodeSearchStarted(std::span<const uint8_t> payload, SearchStarted& out)
{
    Reader r(payload);
    SearchStarted s;
    s.search = r.U32();
    s.total = r.U32();
    if (!r.ok() || !r.at_end())
        return false;
    out = s;
    return true;
}
std::vector<uint8_t> EncodeSearchNext(const SearchNext& n)
{
    Writer w;
    w.U32(n.search).U32(n.max);
    return std::move(w.out());
}
bool DecodeSearchNext(std::span<const uint8_t> body, SearchNext& out)
{
    Reader r(body);
    SearchNext n;
    n.search = r.U32();
    n.max = r.U32();
    if (!r.ok() || !r.at_end() || n.max == 0 || n.max > kMaxPage)
        return false;
    out = n;
    return true;
}
std::vector<uint8_t> EncodeSearchPage(const SearchPage& p)
{
    Writer w;
    const bool records = p.kind == kSearchRecords;
    w.U32(p.kind).U32(uint32_t(records ? p.records.size() : p.logs.size()));
    if (records) {
        for (const auto& e : p.records) {
            w.I32(e.channel).I32(e.record_type).U32(e.size_kib);
            w.Bytes(std::span(reinterpret_cast<const uint8_t*>(e.start), sizeof e.start));
            w.Bytes(std::span(reinterpret_cast<const uint8_t*>(e.end), sizeof e.end));
        }
    } else {
        for (const auto& e : p.logs) {
            w.I32(e.main_type).I32(e.reserved0);
            w.Bytes(std::span(reinterpret_cast<const uint8_t*>(e.user), sizeof e.user));
            w.I32(e.sub_type).I32(e.channel);
            w.Bytes(std::span(reinterpret_cast<const uint8_t*>(e.detail), sizeof e.detail));
            w.Bytes(std::span(reinterpret_cast<const uint8_t*>(e.time), sizeof e.time));
        }
    }
    return std::move(w.out());
}
bool DecodeSearchPage(std::span<const uint8_t> payload, SearchPage& out)
{
    Reader r(payload);
    SearchPage p;
    p.kind = r.U32();
    const uint32_t n = r.U32();
    const size_t each = p.kind == kSearchRecords ? sizeof(TarnlinkRecordSearchEntry)
                        : p.kind == kSearchLog   ? sizeof(TarnlinkLogEntry)
                                                 : 0;
    // The count is checked against the bytes before anything is sized by it.
    if (!r.ok() || each == 0 || n > kMaxPage || r.remaining() != size_t(n) * each)
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        if (p.kind == kSearchRecords) {
            TarnlinkRecordSearchEntry e;
            e.channel = r.I32();
            e.record_type = r.I32();
            e.size_kib = r.U32();
            auto a = r.Bytes(sizeof e.start);
            auto b = r.Bytes(sizeof e.end);
            std::memcpy(e.start, a.data(), sizeof e.start);
            std::memcpy(e.end, b.data(), sizeof e.end);
            EndText(e.start);
            EndText(e.end);
            p.records.push_back(e);
        } else {
            TarnlinkLogEntry e;
            e.main_type = r.I32();
            e.reserved0 = r.I32();
            auto u = r.Bytes(sizeof e.user);
            e.sub_type = r.I32();
            e.channel = r.I32();
            auto d = r.Bytes(sizeof e.detail);
            auto t = r.Bytes(sizeof e.time);
            std::memcpy(e.user, u.data(), sizeof e.user);
            std::memcpy(e.detail, d.data(), sizeof e.detail);
            std::memcpy(e.time, t.data(), sizeof e.time);
            EndText(e.user);
            EndText(e.detail);
            EndText(e.time);
            p.logs.push_back(e);
        }
    }
    if (!r.ok() || !r.at_end())
        return false;
    out = std::move(p);
    return true;
}
std::vector<uint8_t> EncodeDayMap(const DayMapRequest& d)
{
    Writer w;
    w.I32(d.channel).U32(d.record_types).U16(d.year).U16(d.month);
    return std::move(w.out());
}
bool DecodeDayMap(std::span<const uint8_t> body, DayMapRequest& out)
{
    Reader r(body);
    DayMapRequest d;
    d.channel = r.I32();
    d.record_types = r.U32();
    d.year = r.U16();
    d.month = r.U16();
    if (!r.ok() || !r.at_end() || d.year < 1970 || d.year > 2099 || d.month < 1 || d.month > 12)
        return false;
    out = d;
    return true;
}
std::vector<uint8_t> EncodeSync(std::span<const uint32_t> keys)
{
    Writer w;
    w.U32(uint32_t(keys.size()));
    for (uint32_t k : keys)
        w.U32(k);
    return std::move(w.out());
}
bool DecodeSync(std::span<const uint8_t> body, std::vector<uint32_t>& keys)
{
    Reader r(body);
    const uint32_t n = r.U32();
    if (!r.ok() || n < kMinSync || n > kMaxSync || r.remaining() != size_t(n) * 4)
        return false;
    std::vector<uint32_t> k(n);
    for (auto& v : k)
        v = r.U32();
    keys = std::move(k);
    return true;
}

// ---- File transfers -------------------------------------------------------------

bool FileNameValid(const std::string& name)
{
    if (name.empty() || name.size() > kFileNameSize || name[0] == '.')
        return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-'))
            return false;
    return true;
}

namespace {
// A name field is 64 bytes and may be full (no terminator then).
std::string NameField(Reader& r)
{
    auto b = r.Bytes(kFileNameSize);
    if (b.empty())
        return {};
    const auto* end = static_cast<const uint8_t*>(std::memchr(b.data(), 0, b.size()));
    return std::string(reinterpret_cast<const char*>(b.data()), end ? size_t(end - b.data()) : b.size());
}
void PutName(Writer& w, const std::string& name)
{
    std::vector<uint8_t> f(kFileNameSize, 0);
    std::memcpy(f.data(), name.data(), std::min(name.size(), kFileNameSize));
    w.Bytes(f);
}
Writer& U64(Writer& w, uint64_t v) { return w.U32(uint32_t(v)).U32(uint32_t(v >> 32)); }
uint64_t U64(Reader& r)
{
    const uint64_t lo = r.U32();
    return lo | (uint64_t(r.U32()) << 32);
}
}  // namespace

std::vector<uint8_t> EncodeUploadOpen(const UploadOpen& u)
{
    Writer w;
    w.I32(u.kind);
    U64(w, u.size);
    PutName(w, u.name);
    return std::move(w.out());
}
bool DecodeUploadOpen(std::span<const uint8_t> body, UploadOpen& out)
{
    Reader r(body);
    UploadOpen u;
    u.kind = r.I32();
    u.size = U64(r);
    u.name = NameField(r);
    if (!r.ok() || !r.at_end())
        return false;
    out = std::move(u);
    return true;
}
std::vector<uint8_t> EncodeUploadData(uint32_t transfer, uint64_t offset, std::span<const uint8_t> bytes)
{
    Writer w;
    w.U32(transfer);
    U64(w, offset).U32(uint32_t(bytes.size())).Bytes(bytes);
    return std::move(w.out());
}
bool DecodeUploadData(std::span<const uint8_t> body, UploadData& out)
{
    Reader r(body);
    UploadData u;
    u.transfer = r.U32();
    u.offset = U64(r);
    const uint32_t n = r.U32();
    if (!r.ok() || n == 0 || n > kMaxChunk)
        return false;
    u.bytes = r.Bytes(n);
    if (!r.ok() || !r.at_end())
        return false;
    out = u;
    return true;
}
std::vector<uint8_t> EncodeDownloadOpen(const DownloadOpen& d)
{
    Writer w;
    w.I32(d.kind);
    PutName(w, d.name);
    return std::move(w.out());
}
bool DecodeDownloadOpen(std::span<const uint8_t> body, DownloadOpen& out)
{
    Reader r(body);
    DownloadOpen d;
    d.kind = r.I32();
    d.name = NameField(r);
    if (!r.ok() || !r.at_end())
        return false;
    out = std::move(d);
    return true;
}
std::vector<uint8_t> EncodeDownloadOpened(const DownloadOpened& d)
{
    Writer w;
    w.U32(d.transfer);
    U64(w, d.size);
    return std::move(w.out());
}
bool DecodeDownloadOpened(std::span<const uint8_t> payload, DownloadOpened& out)
{
    Reader r(payload);
    DownloadOpened d;
    d.transfer = r.U32();
    d.size = U64(r);
    if (!r.ok() || !r.at_end())
        return false;
    out = d;
    return true;
}
std::vector<uint8_t> EncodeDownloadData(const DownloadData& d)
{
    Writer w;
    w.U32(d.transfer);
    U64(w, d.offset).U32(d.max);
    return std::move(w.out());
}
bool DecodeDownloadData(std::span<const uint8_t> body, DownloadData& out)
{
    Reader r(body);
    DownloadData d;
    d.transfer = r.U32();
    d.offset = U64(r);
    d.max = r.U32();
    if (!r.ok() || !r.at_end() || d.max == 0 || d.max > kMaxChunk)
        return false;
    out = d;
    return true;
}
std::vector<uint8_t> EncodeU64(uint64_t v)
{
    Writer w;
    U64(w, v);
    return std::move(w.out());
}
bool DecodeU64(std::span<const uint8_t> body, uint64_t& out)
{
    Reader r(body);
    const uint64_t v = U64(r);
    if (!r.ok() || !r.at_end())
        return false;
    out = v;
    return true;
}
std::vector<uint8_t> EncodeCgiReply(uint32_t http_status, std::span<const uint8_t> body)
{
    Writer w;
    w.U32(http_status).Bytes(body);
    return std::move(w.out());
}
bool DecodeCgiReply(std::span<const uint8_t> payload, CgiReply& out)
{
    Reader r(payload);
    CgiReply c;
    c.http_status = r.U32();
    c.body = r.Rest();
    if (!r.ok() || c.body.size() > kMaxCgiReply)
        return false;
    out = c;
    return true;
}

// ---- Probe configuration --------------------------------------------------------

namespace {
void PutTarget(Writer& w, const ProbeTarget& t) { w.Bytes(t.mac).U16(t.kind); }
ProbeTarget GetTarget(Reader& r)
{
    ProbeTarget t;
    auto m = r.Bytes(6);
    if (!m.empty())
        std::copy(m.begin(), m.end(), t.mac.begin());
    t.kind = r.U16();
    return t;
}
TarnlinkProbeConfig CleanConfig(std::span<const uint8_t> b)
{
    TarnlinkProbeConfig c;
    std::memcpy(&c, b.data(), sizeof c);
    for (auto& i : c.interfaces) {
        EndText(i.ip);
        EndText(i.netmask);
        EndText(i.gateway);
        EndText(i.name);
    }
    return c;
}
}  // namespace

std::vector<uint8_t> EncodeProbeTarget(const ProbeTarget& t)
{
    Writer w;
    PutTarget(w, t);
    return std::move(w.out());
}
bool DecodeProbeTarget(std::span<const uint8_t> body, ProbeTarget& out)
{
    Reader r(body);
    const ProbeTarget t = GetTarget(r);
    if (!r.ok() || !r.at_end())
        return false;
    out = t;
    return true;
}
std::vector<uint8_t> EncodeProbeConfigRequest(const ProbeConfigRequest& q)
{
    Writer w;
    PutTarget(w, q.target);
    w.Text(q.user, kUserSize).Bytes(q.device_nonce).Bytes(q.client_nonce).Bytes(q.proof);
    if (q.has_config)
        w.Bytes(AsBytes(q.config));
    return std::move(w.out());
}
bool DecodeProbeConfigRequest(std::span<const uint8_t> body, bool has_config, ProbeConfigRequest& out)
{
    Reader r(body);
    ProbeConfigRequest q;
    q.target = GetTarget(r);
    q.user = r.Text(kUserSize);
    auto dn = r.Bytes(kNonceSize);
    auto n = r.Bytes(kNonceSize);
    auto p = r.Bytes(kProofSize);
    std::span<const uint8_t> c;
    if (has_config)
        c = r.Bytes(sizeof(TarnlinkProbeConfig));
    if (!r.ok() || !r.at_end())
        return false;
    std::copy(dn.begin(), dn.end(), q.device_nonce.begin());
    std::copy(n.begin(), n.end(), q.client_nonce.begin());
    std::copy(p.begin(), p.end(), q.proof.begin());
    q.has_config = has_config;
    if (has_config)
        q.config = CleanConfig(c);
    out = std::move(q);
    return true;
}
std::vector<uint8_t> EncodeProbeConfigReply(const ProbeConfigReply& a)
{
    Writer w;
    w.Bytes(a.device_proof);
    if (a.has_config)
        w.Bytes(AsBytes(a.config));
    return std::move(w.out());
}
bool DecodeProbeConfigReply(std::span<const uint8_t> payload, bool has_config, ProbeConfigReply& out)
{
    Reader r(payload);
    ProbeConfigReply a;
    auto p = r.Bytes(kProofSize);
    std::span<const uint8_t> c;
    if (has_config)
        c = r.Bytes(sizeof(TarnlinkProbeConfig));
    if (!r.ok() || !r.at_end())
        return false;
    std::copy(p.begin(), p.end(), a.device_proof.begin());
    a.has_config = has_config;
    if (has_config)
        a.config = CleanConfig(c);
    out = a;
    return true;
}

// ---- Proofs ---------------------------------------------------------------------

namespace {

Proof Hmac(const std::string& password, const char* label, const Nonce& a, const Nonce& b, const std::string& user,
           std::span<const uint8_t> tail1 = {}, std::span<const uint8_t> tail2 = {})
{
    std::vector<uint8_t> msg(label, label + std::strlen(label));
    msg.insert(msg.end(), a.begin(), a.end());
    msg.insert(msg.end(), b.begin(), b.end());
    msg.insert(msg.end(), user.begin(), user.end());
    msg.insert(msg.end(), tail1.begin(), tail1.end());
    msg.insert(msg.end(), tail2.begin(), tail2.end());
    Proof out{};
    unsigned len = 0;
    HMAC(EVP_sha256(), password.data(), int(password.size()), msg.data(), msg.size(), out.data(), &len);
    return out;
}

}  // namespace

Proof ProbeClientProof(const std::string& password, bool write, const Nonce& device_nonce, const Nonce& client_nonce,
                       const std::string& user, const ProbeTarget& target, std::span<const uint8_t> config)
{
    const auto t = EncodeProbeTarget(target);
    return Hmac(password, write ? "K2VL probe set" : "K2VL probe get", device_nonce, client_nonce, user, t, config);
}
Proof ProbeDeviceProof(const std::string& password, const Nonce& device_nonce, const Nonce& client_nonce,
                       const std::string& user, std::span<const uint8_t> config)
{
    return Hmac(password, "K2VL probe device", client_nonce, device_nonce, user, config);
}

Proof ClientProof(const std::string& password, const Nonce& device_nonce, const Nonce& client_nonce,
                  const std::string& user)
{
    return Hmac(password, "K2VL client", device_nonce, client_nonce, user);
}
Proof DeviceProof(const std::string& password, const Nonce& device_nonce, const Nonce& client_nonce,
                  const std::string& user)
{
    return Hmac(password, "K2VL device", client_nonce, device_nonce, user);
}
bool ProofEqual(const Proof& a, const Proof& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }
bool RandomBytes(uint8_t* b, size_t n) { return RAND_bytes(b, int(n)) == 1; }

}  // namespace tarnlink::wire
