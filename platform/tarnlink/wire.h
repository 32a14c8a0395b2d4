// The K2V wire format of PROTOCOL.md: message header, the incremental
// message parser both peers read sockets with, bounded body readers and
// writers, the bodies of each message, and the login proofs. Shared by the
// library and the device simulator, which must agree byte for byte.
#pragma once

#include "tarnlink.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarnlink::wire {

constexpr uint8_t kMagic[4] = {'K', '2', 'V', 'L'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 16;
constexpr uint8_t kFlagReply = 0x01;

// Largest body a peer accepts: control connections carry configuration
// blocks of up to 512 KiB, media connections frames of up to 4 MiB.
constexpr uint32_t kMaxControlBody = TARNLINK_CONFIG_DATA_MAX + 64;
constexpr uint32_t kMaxMediaBody = 4u << 20;
constexpr uint32_t kMaxProbeBody = 2048;

enum MsgType : uint16_t {
    kHeartbeat = 0x0002,
    kHello = 0x0101,
    kLogin = 0x0102,
    kLogout = 0x0103,
    kStreamAttach = 0x0201,
    kMediaControl = 0x0202,
    kFrame = 0x0203,
    kForceIFrame = 0x0204,
    kStreamEnd = 0x0205,
    kConfigGetV1 = 0x0301,
    kConfigGetV2 = 0x0302,
    kConfigGetV3 = 0x0303,
    kConfigSetV1 = 0x0311,
    kConfigSetV2 = 0x0312,
    kConfigSetV3 = 0x0313,
    kPtzControl = 0x0401,
    kSubscribe = 0x0501,
    kEvent = 0x0502,
    kProbe = 0x0601,
    kProbeAnswer = 0x0602,
};

struct Header {
    uint8_t version = kVersion;
    uint8_t flags = 0;
    uint16_t type = 0;
    uint32_t request_id = 0;
    uint32_t body_length = 0;
    bool is_reply() const { return (flags & kFlagReply) != 0; }
};

void EncodeHeader(const Header& h, uint8_t out[kHeaderSize]);
// A whole message: header then body.
std::vector<uint8_t> Encode(uint16_t type, uint32_t request_id, bool reply, std::span<const uint8_t> body);
// A reply whose body is the status followed by payload.
std::vector<uint8_t> EncodeReply(uint16_t type, uint32_t request_id, int32_t status,
                                 std::span<const uint8_t> payload = {});

// Splits a byte stream into messages. Bytes are appended as they arrive;
// Next hands out one complete message at a time. A stream that breaks the
// framing (bad magic, body over the limit) leaves the parser failed for
// good, with the reason in error(); the connection is then closed.
// A message of another version is still framed (its header is read) and
// reported with kWrongVersion so the peer can answer and close.
class Parser {
public:
    enum Result { kNeedMore, kMessage, kBadMagic, kTooLong, kWrongVersion };

    explicit Parser(uint32_t max_body) : max_body_(max_body) {}
    void Append(const uint8_t* data, size_t n);
    // kMessage: header and body are valid until the next Append or Next.
    Result Next(Header& header, std::span<const uint8_t>& body);
    bool failed() const { return failed_ != kNeedMore; }
    Result error() const { return failed_; }
    size_t buffered() const { return buf_.size() - at_; }

private:
    uint32_t max_body_;
    std::vector<uint8_t> buf_;
    size_t at_ = 0;
    Result failed_ = kNeedMore;
};

// Reads little-endian fields from a body; a read past the end leaves the
// reader failed and returns zeros, so a decoder checks ok() once at the end.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> b) : b_(b) {}
    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    int32_t I32() { return int32_t(U32()); }
    // n bytes; empty span (and failed) when fewer remain.
    std::span<const uint8_t> Bytes(size_t n);
    // A zero-padded text field of n bytes; the text ends at the first zero.
    std::string Text(size_t n);
    std::span<const uint8_t> Rest();
    bool ok() const { return !failed_; }
    bool at_end() const { return at_ == b_.size(); }
    size_t remaining() const { return b_.size() - at_; }

private:
    std::span<const uint8_t> b_;
    size_t at_ = 0;
    bool failed_ = false;
};

class Writer {
public:
    Writer& U8(uint8_t v);
    Writer& U16(uint16_t v);
    Writer& U32(uint32_t v);
    Writer& I32(int32_t v) { return U32(uint32_t(v)); }
    Writer& Bytes(std::span<const uint8_t> b);
    // Text in a zero-padded field of n bytes, cut to n - 1 bytes.
    Writer& Text(const std::string& s, size_t n);
    std::vector<uint8_t>& out() { return out_; }

private:
    std::vector<uint8_t> out_;
};

// ---- Message bodies (tables in PROTOCOL.md) ---------------------------------

constexpr size_t kNonceSize = 32;
constexpr size_t kProofSize = 32;
constexpr size_t kTokenSize = 16;
constexpr size_t kUserSize = 32;
constexpr size_t kLibraryTimeSize = 12;

using Nonce = std::array<uint8_t, kNonceSize>;
using Proof = std::array<uint8_t, kProofSize>;
using Token = std::array<uint8_t, kTokenSize>;

struct HelloReply {
    Nonce nonce{};
    uint16_t device_version = kVersion;
};
struct LoginRequest {
    std::string user;
    Nonce client_nonce{};
    Proof proof{};
};
struct LoginReply {
    Proof device_proof{};
    Token token{};
    uint16_t http_port = 0;
    uint16_t media_port = 0;
    uint16_t talk_port = 0;
    uint8_t channels = 0;
};
struct AttachRequest {
    Token token{};
    int32_t channel = 0;
    int32_t transport = 1;
    int32_t stream = 1;
};
struct FramePush {
    int32_t record_type = 0;
    std::span<const uint8_t> library_time;  // 12 bytes
    std::span<const uint8_t> frame;         // MediaFrameHeader and payload
    MediaFrameHeader header{};
};
struct ConfigGetRequest {
    int32_t block = 0;
    int32_t channel = -1;
    uint32_t length = 0;
};
struct ConfigSetRequest {
    int32_t block = 0;
    int32_t channel = -1;
    std::span<const uint8_t> data;
};
struct PtzRequest {
    int32_t channel = 0, command = 0, p[4] = {0, 0, 0, 0};
};
struct EventPush {
    int32_t code = 0;
    int32_t data[5] = {0, 0, 0, 0, 0};
};
struct ProbeAnswer {
    uint32_t run = 0;
    TarnlinkProbeRecord record{};
};

std::vector<uint8_t> EncodeHelloRequest();
std::vector<uint8_t> EncodeHelloReply(const HelloReply& r);
std::vector<uint8_t> EncodeLoginRequest(const LoginRequest& r);
std::vector<uint8_t> EncodeLoginReply(const LoginReply& r);
std::vector<uint8_t> EncodeAttachRequest(const AttachRequest& r);
std::vector<uint8_t> EncodeFramePush(int32_t record_type, std::span<const uint8_t> library_time,
                                     const MediaFrameHeader& h, std::span<const uint8_t> payload);
std::vector<uint8_t> EncodeConfigGet(const ConfigGetRequest& r);
std::vector<uint8_t> EncodeConfigSet(int32_t block, int32_t channel, std::span<const uint8_t> data);
std::vector<uint8_t> EncodePtz(const PtzRequest& r);
std::vector<uint8_t> EncodeEvent(const EventPush& e);
std::vector<uint8_t> EncodeU32(uint32_t v);
std::vector<uint8_t> EncodeProbeAnswer(const ProbeAnswer& a);

// Each decoder accepts exactly its body (extra bytes are refused, so a
// misframed stream is caught early) and fills out only on success.
bool DecodeHelloRequest(std::span<const uint8_t> body, uint16_t* min_version, uint16_t* max_version);
bool DecodeHelloReply(std::span<const uint8_t> payload, HelloReply& out);
bool DecodeLoginRequest(std::span<const uint8_t> body, LoginRequest& out);
bool DecodeLoginReply(std::span<const uint8_t> payload, LoginReply& out);
bool DecodeAttachRequest(std::span<const uint8_t> body, AttachRequest& out);
// Checks that the frame carries a valid MediaFrameHeader whose payload
// length is exactly the rest of the body.
bool DecodeFramePush(std::span<const uint8_t> body, FramePush& out);
bool DecodeConfigGet(std::span<const uint8_t> body, ConfigGetRequest& out);
bool DecodeConfigSet(std::span<const uint8_t> body, ConfigSetRequest& out);
bool DecodePtz(std::span<const uint8_t> body, PtzRequest& out);
bool DecodeEvent(std::span<const uint8_t> body, EventPush& out);
bool DecodeU32(std::span<const uint8_t> body, uint32_t& out);
bool DecodeProbeAnswer(std::span<const uint8_t> body, ProbeAnswer& out);
// Splits a reply body into status and payload; false when under 4 bytes.
bool SplitReply(std::span<const uint8_t> body, int32_t& status, std::span<const uint8_t>& payload);

// ---- Login proofs -------------------------------------------------------------
// HMAC-SHA256 keyed with the password over a label and both nonces, so the
// password never crosses the wire and a recorded exchange cannot be replayed
// against a fresh device nonce.
Proof ClientProof(const std::string& password, const Nonce& device_nonce, const Nonce& client_nonce,
                  const std::string& user);
Proof DeviceProof(const std::string& password, const Nonce& device_nonce, const Nonce& client_nonce,
                  const std::string& user);
bool ProofEqual(const Proof& a, const Proof& b);  // constant time
// Fills b from the system's random source; false when it fails.
bool RandomBytes(uint8_t* b, size_t n);

}  // namespace tarnlink::wire
