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
    kProbeChallenge = 0x0603,
    kProbeConfigGet = 0x0604,
    kProbeConfigSet = 0x0605,
    // Playback: the first message of a media connection, then its controls
    // and frames on that connection.
    kHistoryAttach = 0x0701,
    kHistoryPlay = 0x0702,
    kHistoryPause = 0x0703,
    kHistorySeek = 0x0704,
    kHistorySpeed = 0x0705,
    kHistoryFrame = 0x0706,
    // Searches, the day map and playback groups, on the control connection.
    kRecordSearch = 0x0711,
    kLogSearch = 0x0712,
    kSearchNext = 0x0713,
    kSearchClose = 0x0714,
    kDayMap = 0x0715,
    kHistorySync = 0x0716,
    kHistoryUnsync = 0x0717,
    // Talk: the first message of a talk connection, then audio both ways.
    kTalkAttach = 0x0801,
    kTalkAudio = 0x0802,
    // File transfers and command transfer, on the control connection.
    kUploadOpen = 0x0901,
    kUploadData = 0x0902,
    kUploadFinish = 0x0903,
    kDownloadOpen = 0x0904,
    kDownloadData = 0x0905,
    kTransferClose = 0x0906,
    kCgiTransfer = 0x0911,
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
// Device audio types of a talk (TARNLINK_TALK_AUDIO_*).
constexpr bool TalkAudioTypeKnown(int32_t t) { return t == 1 || t == 2 || t == 5; }
// Coded bytes of one talk audio block.
constexpr size_t kMaxTalkBlock = 2048;
struct TalkAttachRequest {
    Token token{};
    int32_t channel = 0;
    int32_t audio_type = 2;
    int32_t transport = 1;
};
struct TalkAudio {
    uint16_t audio_type = 0;
    std::span<const uint8_t> data;  // 1 to kMaxTalkBlock bytes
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
std::vector<uint8_t> EncodeTalkAttachRequest(const TalkAttachRequest& r);
std::vector<uint8_t> EncodeTalkAudio(uint16_t audio_type, std::span<const uint8_t> data);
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
bool DecodeTalkAttachRequest(std::span<const uint8_t> body, TalkAttachRequest& out);
// The block refers into body.
bool DecodeTalkAudio(std::span<const uint8_t> body, TalkAudio& out);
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

// ---- Recordings: times, playback, searches, day map ----------------------------

constexpr size_t kTimeSize = 12;      // six 16-bit values
constexpr size_t kTimeTextDigits = 14;  // "YYYYMMDDhhmmss"
constexpr uint32_t kFromCurrent = 0xFFFFFFFFu;  // HISTORY_PLAY: go on where the device stands
constexpr uint32_t kMaxPage = 64;       // entries per SEARCH_NEXT
constexpr uint32_t kMinSync = 2, kMaxSync = 16;
constexpr uint32_t kSearchRecords = 1, kSearchLog = 2;

// A time of the device's clock; Valid checks field ranges only (day 31 of
// a 30-day month passes here and is refused by whoever turns it into a date).
bool TimeValid(const TarnlinkTime& t);
// "YYYYMMDDhhmmss" from a fixed field of n bytes: exactly 14 digits, then a
// zero byte or the field end. False (out untouched) otherwise.
bool ParseTimeText(std::span<const uint8_t> field, TarnlinkTime& out);
void WriteTimeText(const TarnlinkTime& t, char* field, size_t n);

struct HistoryAttach {
    Token token{};
    int32_t channel = 0;
    uint32_t record_types = 0;  // 0: every type
    uint32_t flags = 0;         // kHistoryUnpaced
    TarnlinkTime start{}, end{};
};
constexpr uint32_t kHistoryUnpaced = 1;
struct HistoryAttachReply {
    uint32_t key = 0;
    TarnlinkTime first{}, last{};  // the first frame's time, the last recording's end
};
struct HistoryPlay {
    uint32_t generation = 0;
    uint32_t from = kFromCurrent;
};
struct HistorySeek {
    uint32_t generation = 0;
    TarnlinkTime time{};
};
// A playback push: a frame (MediaFrameHeader and payload), a stream header
// block (record type 128, 19 to 64 bytes), or the end record (0x4000000,
// a 28-byte header with no payload).
struct HistoryFrame {
    uint32_t generation = 0;
    uint32_t index = 0;
    int32_t record_type = 0;
    std::span<const uint8_t> library_time;  // 12 bytes
    std::span<const uint8_t> data;
};
struct SearchStarted {
    uint32_t search = 0;
    uint32_t total = 0;
};
struct SearchNext {
    uint32_t search = 0;
    uint32_t max = 0;  // 1..kMaxPage
};
struct SearchPage {
    uint32_t kind = 0;  // kSearchRecords or kSearchLog
    std::vector<TarnlinkRecordSearchEntry> records;
    std::vector<TarnlinkLogEntry> logs;
};
struct DayMapRequest {
    int32_t channel = 0;
    uint32_t record_types = 0;
    uint16_t year = 0, month = 0;
};

std::vector<uint8_t> EncodeHistoryAttach(const HistoryAttach& a);
std::vector<uint8_t> EncodeHistoryAttachReply(const HistoryAttachReply& r);
std::vector<uint8_t> EncodeHistoryPlay(const HistoryPlay& p);
std::vector<uint8_t> EncodeHistorySeek(const HistorySeek& s);
std::vector<uint8_t> EncodeHistoryFrame(uint32_t generation, uint32_t index, int32_t record_type,
                                        std::span<const uint8_t> library_time, std::span<const uint8_t> data);
std::vector<uint8_t> EncodeRecordSearch(const TarnlinkRecordSearchRequest& r);
std::vector<uint8_t> EncodeLogSearch(const TarnlinkLogSearchRequest& r);
std::vector<uint8_t> EncodeSearchStarted(const SearchStarted& s);
std::vector<uint8_t> EncodeSearchNext(const SearchNext& n);
std::vector<uint8_t> EncodeSearchPage(const SearchPage& p);
std::vector<uint8_t> EncodeDayMap(const DayMapRequest& r);
std::vector<uint8_t> EncodeSync(std::span<const uint32_t> keys);
std::vector<uint8_t> EncodeTime(const TarnlinkTime& t);

bool DecodeHistoryAttach(std::span<const uint8_t> body, HistoryAttach& out);
bool DecodeHistoryAttachReply(std::span<const uint8_t> payload, HistoryAttachReply& out);
bool DecodeHistoryPlay(std::span<const uint8_t> body, HistoryPlay& out);
bool DecodeHistorySeek(std::span<const uint8_t> body, HistorySeek& out);
bool DecodeHistoryFrame(std::span<const uint8_t> body, HistoryFrame& out);
// The search requests keep their record layout on the wire; the decoders
// check the time texts and end the text fields inside their fields.
bool DecodeRecordSearch(std::span<const uint8_t> body, TarnlinkRecordSearchRequest& out);
bool DecodeLogSearch(std::span<const uint8_t> body, TarnlinkLogSearchRequest& out);
bool DecodeSearchStarted(std::span<const uint8_t> payload, SearchStarted& out);
bool DecodeSearchNext(std::span<const uint8_t> body, SearchNext& out);
bool DecodeSearchPage(std::span<const uint8_t> payload, SearchPage& out);
bool DecodeDayMap(std::span<const uint8_t> body, DayMapRequest& out);
bool DecodeSync(std::span<const uint8_t> body, std::vector<uint32_t>& keys);
bool DecodeTime(std::span<const uint8_t> body, TarnlinkTime& out);

// ---- File transfers and command transfer ---------------------------------------

constexpr size_t kFileNameSize = 64;
constexpr uint32_t kMaxChunk = 64 * 1024;  // bytes of one UPLOAD_DATA / DOWNLOAD_DATA
constexpr uint32_t kMaxCgiRequest = 64 * 1024;
constexpr uint32_t kMaxCgiReply = TARNLINK_CONFIG_DATA_MAX;

// A file name the device stores: 1 to 64 bytes of [A-Za-z0-9_.-], not
// starting with a dot (so neither "." nor ".." nor hidden files).
bool FileNameValid(const std::string& name);

struct UploadOpen {
    int32_t kind = 0;
    uint64_t size = 0;
    std::string name;
};
struct UploadData {
    uint32_t transfer = 0;
    uint64_t offset = 0;
    std::span<const uint8_t> bytes;  // 1..kMaxChunk
};
struct DownloadOpen {
    int32_t kind = 0;
    std::string name;
};
struct DownloadOpened {
    uint32_t transfer = 0;
    uint64_t size = 0;
};
struct DownloadData {
    uint32_t transfer = 0;
    uint64_t offset = 0;
    uint32_t max = 0;  // 1..kMaxChunk
};
struct CgiReply {
    uint32_t http_status = 0;
    std::span<const uint8_t> body;
};

std::vector<uint8_t> EncodeUploadOpen(const UploadOpen& u);
std::vector<uint8_t> EncodeUploadData(uint32_t transfer, uint64_t offset, std::span<const uint8_t> bytes);
std::vector<uint8_t> EncodeDownloadOpen(const DownloadOpen& d);
std::vector<uint8_t> EncodeDownloadOpened(const DownloadOpened& d);
std::vector<uint8_t> EncodeDownloadData(const DownloadData& d);
std::vector<uint8_t> EncodeU64(uint64_t v);
std::vector<uint8_t> EncodeCgiReply(uint32_t http_status, std::span<const uint8_t> body);

bool DecodeUploadOpen(std::span<const uint8_t> body, UploadOpen& out);
bool DecodeUploadData(std::span<const uint8_t> body, UploadData& out);
bool DecodeDownloadOpen(std::span<const uint8_t> body, DownloadOpen& out);
bool DecodeDownloadOpened(std::span<const uint8_t> payload, DownloadOpened& out);
bool DecodeDownloadData(std::span<const uint8_t> body, DownloadData& out);
bool DecodeU64(std::span<const uint8_t> body, uint64_t& out);
bool DecodeCgiReply(std::span<const uint8_t> payload, CgiReply& out);

// ---- Probe configuration (UDP) --------------------------------------------------

struct ProbeTarget {
    std::array<uint8_t, 6> mac{};
    uint16_t kind = 0;
};
struct ProbeConfigRequest {
    ProbeTarget target;
    std::string user;
    Nonce device_nonce{};  // from PROBE_CHALLENGE
    Nonce client_nonce{};
    Proof proof{};
    bool has_config = false;  // PROBE_CONFIG_SET
    TarnlinkProbeConfig config{};
};
struct ProbeConfigReply {
    Proof device_proof{};
    bool has_config = false;  // the answer to PROBE_CONFIG_GET
    TarnlinkProbeConfig config{};
};

std::vector<uint8_t> EncodeProbeTarget(const ProbeTarget& t);
std::vector<uint8_t> EncodeProbeConfigRequest(const ProbeConfigRequest& r);
std::vector<uint8_t> EncodeProbeConfigReply(const ProbeConfigReply& r);
bool DecodeProbeTarget(std::span<const uint8_t> body, ProbeTarget& out);
// has_config says which of the two bodies is expected.
bool DecodeProbeConfigRequest(std::span<const uint8_t> body, bool has_config, ProbeConfigRequest& out);
bool DecodeProbeConfigReply(std::span<const uint8_t> payload, bool has_config, ProbeConfigReply& out);

// ---- Login proofs -------------------------------------------------------------
// HMAC-SHA256 keyed with the password over a label and both nonces, so the
// password never crosses the wire and a recorded exchange cannot be replayed
// against a fresh device nonce.
Proof ClientProof(const std::string& password, const Nonce& device_nonce, const Nonce& client_nonce,
                  const std::string& user);
Proof DeviceProof(const std::string& password, const Nonce& device_nonce, const Nonce& client_nonce,
                  const std::string& user);
// Probe configuration: the client's proof binds the request (and for a
// write the configuration) to both nonces; the device's proof binds its
// answer (the configuration it read out, or nothing) to them.
Proof ProbeClientProof(const std::string& password, bool write, const Nonce& device_nonce, const Nonce& client_nonce,
                       const std::string& user, const ProbeTarget& target, std::span<const uint8_t> config);
Proof ProbeDeviceProof(const std::string& password, const Nonce& device_nonce, const Nonce& client_nonce,
                       const std::string& user, std::span<const uint8_t> config);
bool ProofEqual(const Proof& a, const Proof& b);  // constant time
// Fills b from the system's random source; false when it fails.
bool RandomBytes(uint8_t* b, size_t n);

}  // namespace tarnlink::wire
