#include "wire.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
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

// ---- Proofs ---------------------------------------------------------------------

namespace {

Proof Hmac(const std::string& password, const char* label, const Nonce& a, const Nonce& b, const std::string& user)
{
    std::vector<uint8_t> msg(label, label + std::strlen(label));
    msg.insert(msg.end(), a.begin(), a.end());
    msg.insert(msg.end(), b.begin(), b.end());
    msg.insert(msg.end(), user.begin(), user.end());
    Proof out{};
    unsigned len = 0;
    HMAC(EVP_sha256(), password.data(), int(password.size()), msg.data(), msg.size(), out.data(), &len);
    return out;
}

}  // namespace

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
