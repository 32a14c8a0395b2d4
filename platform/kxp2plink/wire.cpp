#include "wire.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>

namespace kxp2plink::wire {

namespace {

void PutLe(uint8_t* p, uint64_t v, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

uint64_t GetLe(const uint8_t* p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v |= uint64_t(p[i]) << (8 * i);
    return v;
}

}  // namespace

// ---- Writer ---------------------------------------------------------------------

void Writer::U16(const uint16_t& v)
{
    uint8_t b[2];
    PutLe(b, v, 2);
    out_.insert(out_.end(), b, b + 2);
}
void Writer::U32(const uint32_t& v)
{
    uint8_t b[4];
    PutLe(b, v, 4);
    out_.insert(out_.end(), b, b + 4);
}
void Writer::U64(const uint64_t& v)
{
    uint8_t b[8];
    PutLe(b, v, 8);
    out_.insert(out_.end(), b, b + 8);
}
void Writer::Text(const std::string& s, size_t width)
{
    const size_t len = std::min(s.size(), width - 1);
    out_.insert(out_.end(), s.begin(), s.begin() + long(len));
    out_.insert(out_.end(), width - len, 0);
}
void Writer::Blob(const std::vector<uint8_t>& b, size_t, size_t)
{
    U32(uint32_t(b.size()));
    out_.insert(out_.end(), b.begin(), b.end());
}

// ---- Reader ---------------------------------------------------------------------

std::span<const uint8_t> Reader::Take(size_t n)
{
    if (failed_ || n > b_.size() - at_) {
        failed_ = true;
        return {};
    }
    auto s = b_.subspan(at_, n);
    at_ += n;
    return s;
}
void Reader::U8(uint8_t& v)
{
    const auto b = Take(1);
    v = b.empty() ? 0 : b[0];
}
void Reader::U16(uint16_t& v)
{
    const auto b = Take(2);
    v = b.empty() ? 0 : uint16_t(GetLe(b.data(), 2));
}
void Reader::U32(uint32_t& v)
{
    const auto b = Take(4);
    v = b.empty() ? 0 : uint32_t(GetLe(b.data(), 4));
}
void Reader::I32(int32_t& v)
{
    uint32_t u = 0;
    U32(u);
    v = int32_t(u);
}
void Reader::U64(uint64_t& v)
{
    const auto b = Take(8);
    v = b.empty() ? 0 : GetLe(b.data(), 8);
}
void Reader::Text(std::string& s, size_t width)
{
    const auto b = Take(width);
    if (b.empty()) {
        s.clear();
        return;
    }
    const auto* end = static_cast<const uint8_t*>(std::memchr(b.data(), 0, b.size()));
    // A field without its zero is not a text of this format.
    Check(end != nullptr);
    s.assign(reinterpret_cast<const char*>(b.data()), end ? size_t(end - b.data()) : 0);
}
void Reader::Blob(std::vector<uint8_t>& b, size_t min, size_t max)
{
    uint32_t n = 0;
    U32(n);
    Check(n >= min && n <= max);
    const auto s = failed_ ? std::span<const uint8_t>{} : Take(n);
    b.assign(s.begin(), s.end());
}
void Reader::Tail(std::span<const uint8_t>& b, size_t min, size_t max)
{
    const size_t n = remaining();
    Check(n >= min && n <= max);
    b = failed_ ? std::span<const uint8_t>{} : Take(n);
}

// ---- Messages -------------------------------------------------------------------

std::vector<uint8_t> Message(Kind kind, uint16_t type, uint32_t id, std::span<const uint8_t> body)
{
    std::vector<uint8_t> out(kHeaderSize + body.size());
    std::memcpy(out.data(), kMagic, 4);
    out[4] = kVersion;
    out[5] = kind;
    PutLe(out.data() + 6, type, 2);
    PutLe(out.data() + 8, id, 4);
    PutLe(out.data() + 12, body.size(), 4);
    if (!body.empty())
        std::memcpy(out.data() + kHeaderSize, body.data(), body.size());
    return out;
}

std::vector<uint8_t> Reply(uint16_t type, uint32_t id, int32_t status, std::span<const uint8_t> payload)
{
    Writer w;
    w.I32(status);
    w.Tail(payload, 0, 0);
    return Message(kReply, type, id, w.out());
}

bool SplitReply(std::span<const uint8_t> body, int32_t& status, std::span<const uint8_t>& payload)
{
    if (body.size() < 4)
        return false;
    status = int32_t(GetLe(body.data(), 4));
    payload = body.subspan(4);
    return true;
}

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
    const uint8_t* p = buf_.data() + at_;
    // The magic is checked as soon as its bytes are in, so a stream that is
    // not KXP2P fails at once instead of waiting for a whole header.
    if (std::memcmp(p, kMagic, std::min<size_t>(avail, 4)) != 0)
        return failed_ = kBadMagic;
    if (avail < kHeaderSize)
        return kNeedMore;
    Header h;
    h.version = p[4];
    h.kind = p[5];
    h.type = uint16_t(GetLe(p + 6, 2));
    h.id = uint32_t(GetLe(p + 8, 4));
    h.body_length = uint32_t(GetLe(p + 12, 4));
    if (h.version != kVersion) {
        header = h;
        body = {};
        return failed_ = kWrongVersion;
    }
    if (h.kind > kPush)
        return failed_ = kBadMagic;
    if (h.body_length > max_body_)
        return failed_ = kTooLong;
    if (avail - kHeaderSize < h.body_length)
        return kNeedMore;
    header = h;
    body = std::span<const uint8_t>(p + kHeaderSize, h.body_length);
    at_ += kHeaderSize + h.body_length;
    return kMessage;
}

// ---- Fields ---------------------------------------------------------------------

bool DeviceIdValid(const std::string& id)
{
    return id.size() == KXP2PLINK_DEVICE_ID_LENGTH && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
           });
}

bool FileNameValid(const std::string& name)
{
    if (name.empty() || name.size() > kFileNameField || name[0] == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '-';
    });
}

bool operator==(const Time& a, const Time& b)
{
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
           a.second == b.second;
}

// ---- Proofs ---------------------------------------------------------------------

namespace {

Proof Mac(const std::string& password, const char* label, const Nonce& first, const Nonce& second,
          const std::string& device_id, const std::string& user)
{
    std::vector<uint8_t> msg(label, label + std::strlen(label));
    msg.insert(msg.end(), first.begin(), first.end());
    msg.insert(msg.end(), second.begin(), second.end());
    // Lengths in front keep "ab"+"c" apart from "a"+"bc".
    msg.push_back(uint8_t(device_id.size()));
    msg.insert(msg.end(), device_id.begin(), device_id.end());
    msg.push_back(uint8_t(user.size()));
    msg.insert(msg.end(), user.begin(), user.end());
    Proof out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), password.data(), int(password.size()), msg.data(), msg.size(), out.data(), &len);
    OPENSSL_cleanse(msg.data(), msg.size());
    return out;
}

}  // namespace

Proof ClientProof(const std::string& password, const Nonce& device_nonce, const Nonce& client_nonce,
                  const std::string& device_id, const std::string& user)
{
    return Mac(password, "KXP2 client", device_nonce, client_nonce, device_id, user);
}

Proof DeviceProof(const std::string& password, const Nonce& device_nonce, const Nonce& client_nonce,
                  const std::string& device_id, const std::string& user)
{
    return Mac(password, "KXP2 device", client_nonce, device_nonce, device_id, user);
}

bool ProofEqual(const Proof& a, const Proof& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

bool RandomBytes(uint8_t* b, size_t n) { return RAND_bytes(b, int(n)) == 1; }

// ---- Access string --------------------------------------------------------------

namespace {

constexpr uint8_t kServiceMagic[4] = {'K', 'X', 'R', 'V'};
constexpr size_t kServiceBytes = KXP2PLINK_SERVICE_LETTERS / 2;  // 57

uint16_t ServiceSum(const uint8_t* b)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < kServiceBytes - 2; ++i)
        sum = (sum * 31 + b[i]) & 0xFFFF;
    return uint16_t(sum);
}

}  // namespace

// Block: magic "KXRV", version 1, IPv4 (network order), port (big-endian),
// 44 reserved zeros, a 16-bit check over the rest (little-endian).
std::string EncodeServiceAccess(const std::array<uint8_t, 4>& address, uint16_t port)
{
    uint8_t b[kServiceBytes] = {};
    std::memcpy(b, kServiceMagic, 4);
    b[4] = 1;
    std::memcpy(b + 5, address.data(), 4);
    b[9] = uint8_t(port >> 8);
    b[10] = uint8_t(port);
    PutLe(b + kServiceBytes - 2, ServiceSum(b), 2);
    std::string text;
    for (uint8_t x : b) {
        text += char('A' + (x >> 4));
        text += char('A' + (x & 15));
    }
    return text;
}

bool DecodeServiceAccess(const std::string& text, std::array<uint8_t, 4>* address, uint16_t* port)
{
    if (text.size() != KXP2PLINK_SERVICE_LETTERS)
        return false;
    uint8_t b[kServiceBytes];
    for (size_t i = 0; i < kServiceBytes; ++i) {
        const char hi = text[2 * i], lo = text[2 * i + 1];
        if (hi < 'A' || hi > 'P' || lo < 'A' || lo > 'P')
            return false;
        b[i] = uint8_t(((hi - 'A') << 4) | (lo - 'A'));
    }
    if (std::memcmp(b, kServiceMagic, 4) != 0 || b[4] != 1 || GetLe(b + kServiceBytes - 2, 2) != ServiceSum(b))
        return false;
    const uint16_t p = uint16_t((b[9] << 8) | b[10]);
    if (p == 0)
        return false;
    std::memcpy(address->data(), b + 5, 4);
    *port = p;
    return true;
}

}  // namespace kxp2plink::wire
