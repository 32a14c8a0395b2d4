// The K2V wire format of PROTOCOL.md: its magic, message types and limits,
// each message body described once by a Walk member for linkcore's writer
// and reader, and the login proofs. Shared by the library and the device
// simulator, which must agree byte for byte.
#pragma once

#include "tarnlink.h"

#include <linkcore/codec.h>
#include <linkcore/fields.h>
#include <linkcore/frame.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarnlink::wire {

using namespace talvoro::linkcore::bodies;

constexpr uint8_t kMagic[4] = {'K', '2', 'V', 'L'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 16;
constexpr uint8_t kFlagReply = 0x01;  // in the header's kind byte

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


// The kind byte of a K2V header holds flags; any value frames.
inline constexpr talvoro::linkcore::Format kFormat = {{kMagic[0], kMagic[1], kMagic[2], kMagic[3]}, kVersion, 0xFF};

struct Header : talvoro::linkcore::Header {
    bool is_reply() const { return (kind & kFlagReply) != 0; }
};

// A whole message: header then body.
inline std::vector<uint8_t> Encode(uint16_t type, uint32_t request_id, bool reply, std::span<const uint8_t> body)
{
    return talvoro::linkcore::Message(kFormat, reply ? kFlagReply : 0, type, request_id, body);
}
// A reply whose body is the status followed by payload.
inline std::vector<uint8_t> EncodeReply(uint16_t type, uint32_t request_id, int32_t status,
                                        std::span<const uint8_t> payload = {})
{
    return Encode(type, request_id, true, talvoro::linkcore::ReplyBody(status, payload));
}

using Parser = talvoro::linkcore::ParserOf<kFormat>;

// ---- Message bodies (tables in PROTOCOL.md) ---------------------------------

constexpr size_t kNonceSize = 32;
constexpr size_t kProofSize = 32;
constexpr size_t kTokenSize = 16;
constexpr size_t kUserSize = 32;
constexpr size_t kLibraryTimeSize = 12;
constexpr int32_t kLastChannel = 255;  // a device counts its channels in a byte

using Nonce = std::array<uint8_t, kNonceSize>;
using Proof = std::array<uint8_t, kProofSize>;
using Token = std::array<uint8_t, kTokenSize>;

// A zero-padded text field from the network ends inside its field.
template <size_t N>
void EndText(char (&field)[N])
{
    field[N - 1] = 0;
}

struct Hello {
    uint16_t min_version = kVersion, max_version = kVersion;
    template <class V>
    void Walk(V& v)
    {
        v.U16(min_version);
        v.U16(max_version);
        v.Check(min_version <= max_version);
    }
};
struct HelloReply {
    Nonce nonce{};
    uint16_t device_version = kVersion;
    template <class V>
    void Walk(V& v)
    {
        v.Raw(nonce);
        v.U16(device_version);
    }
};
struct LoginRequest {
    std::string user;
    Nonce client_nonce{};
    Proof proof{};
    template <class V>
    void Walk(V& v)
    {
        v.Text(user, kUserSize, TextEnd::kZeroOrFull);
        v.Raw(client_nonce);
        v.Raw(proof);
    }
};
struct LoginReply {
    Proof device_proof{};
    Token token{};
    uint16_t http_port = 0;
    uint16_t media_port = 0;
    uint16_t talk_port = 0;
    uint8_t channels = 0;
    template <class V>
    void Walk(V& v)
    {
        v.Raw(device_proof);
        v.Raw(token);
        v.U16(http_port);
        v.U16(media_port);
        v.U16(talk_port);
        v.U8(channels);
        uint8_t reserved = 0;  // written as 0, read over
        v.U8(reserved);
    }
};
struct AttachRequest {
    Token token{};
    int32_t channel = 0;
    int32_t transport = 1;
    int32_t stream = 1;
    template <class V>
    void Walk(V& v)
    {
        v.Raw(token);
        v.I32(channel);
        v.I32(transport);
        v.I32(stream);
    }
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
    template <class V>
    void Walk(V& v)
    {
        v.Raw(token);
        v.I32(channel);
        v.I32(audio_type);
        v.I32(transport);
    }
};
struct TalkAudio {
    uint16_t audio_type = 0;
    std::span<const uint8_t> data;  // 1 to kMaxTalkBlock bytes
    template <class V>
    void Walk(V& v)
    {
        v.U16(audio_type);
        uint16_t reserved = 0;
        v.U16(reserved);
        v.Check(reserved == 0);
        v.Tail(data, 1, kMaxTalkBlock);
    }
};
// A live frame: the frame carries a valid MediaFrameHeader whose payload
// length is exactly the rest of the body.
struct FramePush {
    int32_t record_type = 0;
    std::span<const uint8_t> library_time;  // 12 bytes
    std::span<const uint8_t> frame;         // MediaFrameHeader and payload
    MediaFrameHeader header{};
    template <class V>
    void Walk(V& v)
    {
        v.I32(record_type);
        v.View(library_time, kLibraryTimeSize);
        v.Tail(frame, 0, SIZE_MAX);
        v.Verify([&] {
            return media_frame_header_decode(frame.data(), frame.size(), &header) == 0 &&
                   header.payload_length == frame.size() - MEDIA_FRAME_HEADER_SIZE;
        });
    }
};
struct ConfigGetRequest {
    int32_t block = 0;
    int32_t channel = -1;
    uint32_t length = 0;
    template <class V>
    void Walk(V& v)
    {
        v.I32(block);
        v.I32(channel);
        v.U32(length);
        v.Check(length != 0 && length <= TARNLINK_CONFIG_DATA_MAX);
    }
};
struct ConfigSetRequest {
    int32_t block = 0;
    int32_t channel = -1;
    std::span<const uint8_t> data;
    template <class V>
    void Walk(V& v)
    {
        v.I32(block);
        v.I32(channel);
        v.Blob(data, 1, TARNLINK_CONFIG_DATA_MAX);
    }
};
using PtzRequest = talvoro::linkcore::PtzCommand;
struct EventPush {
    int32_t code = 0;
    int32_t data[5] = {0, 0, 0, 0, 0};
    template <class V>
    void Walk(V& v)
    {
        v.I32(code);
        for (int32_t& x : data)
            v.I32(x);
    }
};
struct ProbeAnswer {
    uint32_t run = 0;
    TarnlinkProbeRecord record{};
    template <class V>
    void Walk(V& v)
    {
        v.U32(run);
        v.Record(record);
        v.Verify([&] {
            EndText(record.ip);
            EndText(record.netmask);
            EndText(record.gateway);
            EndText(record.firmware);
            EndText(record.device_id);
            EndText(record.board_type_text);
            EndText(record.serial);
            EndText(record.uuid);
            EndText(record.trade_name);
            return true;
        });
    }
};
// A body of one number.
template <class T>
struct Scalar {
    T value{};
    template <class V>
    void Walk(V& v)
    {
        if constexpr (sizeof(T) == 8)
            v.U64(value);
        else
            v.U32(value);
    }
};

std::vector<uint8_t> EncodeHelloRequest();
std::vector<uint8_t> EncodeTalkAudio(uint16_t audio_type, std::span<const uint8_t> data);
std::vector<uint8_t> EncodeFramePush(int32_t record_type, std::span<const uint8_t> library_time,
                                     const MediaFrameHeader& h, std::span<const uint8_t> payload);
std::vector<uint8_t> EncodeConfigSet(int32_t block, int32_t channel, std::span<const uint8_t> data);
std::vector<uint8_t> EncodeU32(uint32_t v);
bool DecodeHelloRequest(std::span<const uint8_t> body, uint16_t* min_version, uint16_t* max_version);
bool DecodeU32(std::span<const uint8_t> body, uint32_t& out);

// ---- Recordings: times, playback, searches, day map ----------------------------

constexpr size_t kTimeSize = 12;      // six 16-bit values
constexpr size_t kTimeTextDigits = 14;  // "YYYYMMDDhhmmss"
constexpr uint32_t kFromCurrent = 0xFFFFFFFFu;  // HISTORY_PLAY: go on where the device stands
constexpr uint32_t kMaxPage = 64;       // entries per SEARCH_NEXT
constexpr uint32_t kMinSync = 2, kMaxSync = 16;
constexpr uint32_t kSearchRecords = 1, kSearchLog = 2;

// A time of the device's clock, by field ranges only (day 31 of a 30-day
// month passes here and is refused by whoever turns it into a date).
using talvoro::linkcore::TimeValid;
// "YYYYMMDDhhmmss" from a fixed field of n bytes: exactly 14 digits, then a
// zero byte or the field end. False (out untouched) otherwise.
bool ParseTimeText(std::span<const uint8_t> field, TarnlinkTime& out);
void WriteTimeText(const TarnlinkTime& t, char* field, size_t n);

// Six 16-bit fields, unchecked (the device judges the time).
template <class V>
void WalkTime(V& v, TarnlinkTime& t)
{
    v.U16(t.year);
    v.U16(t.month);
    v.U16(t.day);
    v.U16(t.hour);
    v.U16(t.minute);
    v.U16(t.second);
}
// A playback push's data: a frame (MediaFrameHeader and payload), a stream
// header block (record type 128, 19 to 64 bytes), or the end record
// (0x4000000, a 28-byte header with no payload).
bool HistoryDataValid(int32_t record_type, std::span<const uint8_t> data);

struct HistoryAttach {
    Token token{};
    int32_t channel = 0;
    uint32_t record_types = 0;  // 0: every type
    uint32_t flags = 0;         // kHistoryUnpaced
    TarnlinkTime start{}, end{};
    template <class V>
    void Walk(V& v)
    {
        v.Raw(token);
        v.I32(channel);
        v.U32(record_types);
        v.U32(flags);
        WalkTime(v, start);
        WalkTime(v, end);
    }
};
constexpr uint32_t kHistoryUnpaced = 1;
struct HistoryAttachReply {
    uint32_t key = 0;
    TarnlinkTime first{}, last{};  // the first frame's time, the last recording's end
    template <class V>
    void Walk(V& v)
    {
        v.U32(key);
        WalkTime(v, first);
        WalkTime(v, last);
    }
};
struct HistoryPlay {
    uint32_t generation = 0;
    uint32_t from = kFromCurrent;
    template <class V>
    void Walk(V& v)
    {
        v.U32(generation);
        v.U32(from);
    }
};
struct HistorySeek {
    uint32_t generation = 0;
    TarnlinkTime time{};
    template <class V>
    void Walk(V& v)
    {
        v.U32(generation);
        WalkTime(v, time);
    }
};
struct HistoryFrame {
    uint32_t generation = 0;
    uint32_t index = 0;
    int32_t record_type = 0;
    std::span<const uint8_t> library_time;  // 12 bytes
    std::span<const uint8_t> data;
    template <class V>
    void Walk(V& v)
    {
        v.U32(generation);
        v.U32(index);
        v.I32(record_type);
        v.View(library_time, kLibraryTimeSize);
        v.Tail(data, 0, SIZE_MAX);
        v.Verify([&] { return HistoryDataValid(record_type, data); });
    }
};
// The search requests keep their record layout on the wire; the reader
// checks the time texts and ends the text fields inside their fields.
struct RecordSearch {
    TarnlinkRecordSearchRequest q{};
    template <class V>
    void Walk(V& v)
    {
        v.Record(q);
        v.Verify([&] { return TimesReadable(q.start, q.end); });
    }
    static bool TimesReadable(char (&start)[15], char (&end)[17]);
};
struct LogSearch {
    TarnlinkLogSearchRequest q{};
    template <class V>
    void Walk(V& v)
    {
        v.Record(q);
        v.Verify([&] { return RecordSearch::TimesReadable(q.start, q.end); });
    }
};
struct SearchStarted {
    uint32_t search = 0;
    uint32_t total = 0;
    template <class V>
    void Walk(V& v)
    {
        v.U32(search);
        v.U32(total);
    }
};
struct SearchNext {
    uint32_t search = 0;
    uint32_t max = 0;  // 1..kMaxPage
    template <class V>
    void Walk(V& v)
    {
        v.U32(search);
        v.U32(max);
        v.Check(max != 0 && max <= kMaxPage);
    }
};
struct SearchPage {
    uint32_t kind = 0;  // kSearchRecords or kSearchLog
    std::vector<TarnlinkRecordSearchEntry> records;
    std::vector<TarnlinkLogEntry> logs;
    template <class V>
    void Walk(V& v)
    {
        v.U32(kind);
        if (kind == kSearchRecords) {
            v.List(records, kMaxPage, [](V& e, TarnlinkRecordSearchEntry& r) {
                e.Record(r);
                e.Verify([&] {
                    EndText(r.start);
                    EndText(r.end);
                    return true;
                });
            });
            return;
        }
        v.Check(kind == kSearchLog);
        v.List(logs, kMaxPage, [](V& e, TarnlinkLogEntry& l) {
            e.Record(l);
            e.Verify([&] {
                EndText(l.user);
                EndText(l.detail);
                EndText(l.time);
                return true;
            });
        });
    }
};
struct DayMapRequest {
    int32_t channel = 0;
    uint32_t record_types = 0;
    uint16_t year = 0, month = 0;
    template <class V>
    void Walk(V& v)
    {
        v.I32(channel);
        v.U32(record_types);
        v.U16(year);
        v.U16(month);
        v.Check(talvoro::linkcore::MonthValid(year, month));
    }
};

std::vector<uint8_t> EncodeHistoryFrame(uint32_t generation, uint32_t index, int32_t record_type,
                                        std::span<const uint8_t> library_time, std::span<const uint8_t> data);
std::vector<uint8_t> EncodeRecordSearch(const TarnlinkRecordSearchRequest& r);
std::vector<uint8_t> EncodeLogSearch(const TarnlinkLogSearchRequest& r);
std::vector<uint8_t> EncodeSync(std::span<const uint32_t> keys);
std::vector<uint8_t> EncodeTime(const TarnlinkTime& t);

bool DecodeRecordSearch(std::span<const uint8_t> body, TarnlinkRecordSearchRequest& out);
bool DecodeLogSearch(std::span<const uint8_t> body, TarnlinkLogSearchRequest& out);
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

// A name field is 64 bytes and may be full (no zero then).
struct UploadOpen {
    int32_t kind = 0;
    uint64_t size = 0;
    std::string name;
    template <class V>
    void Walk(V& v)
    {
        v.I32(kind);
        v.U64(size);
        v.Text(name, kFileNameSize, TextEnd::kFull);
    }
};
struct UploadData {
    uint32_t transfer = 0;
    uint64_t offset = 0;
    std::span<const uint8_t> bytes;  // 1..kMaxChunk
    template <class V>
    void Walk(V& v)
    {
        v.U32(transfer);
        v.U64(offset);
        v.Blob(bytes, 1, kMaxChunk);
    }
};
struct DownloadOpen {
    int32_t kind = 0;
    std::string name;
    template <class V>
    void Walk(V& v)
    {
        v.I32(kind);
        v.Text(name, kFileNameSize, TextEnd::kFull);
    }
};
struct DownloadOpened {
    uint32_t transfer = 0;
    uint64_t size = 0;
    template <class V>
    void Walk(V& v)
    {
        v.U32(transfer);
        v.U64(size);
    }
};
struct DownloadData {
    uint32_t transfer = 0;
    uint64_t offset = 0;
    uint32_t max = 0;  // 1..kMaxChunk
    template <class V>
    void Walk(V& v)
    {
        v.U32(transfer);
        v.U64(offset);
        v.U32(max);
        v.Check(max != 0 && max <= kMaxChunk);
    }
};
struct CgiReply {
    uint32_t http_status = 0;
    std::span<const uint8_t> body;
    template <class V>
    void Walk(V& v)
    {
        v.U32(http_status);
        v.Tail(body, 0, kMaxCgiReply);
    }
};

std::vector<uint8_t> EncodeUploadData(uint32_t transfer, uint64_t offset, std::span<const uint8_t> bytes);
std::vector<uint8_t> EncodeU64(uint64_t v);
std::vector<uint8_t> EncodeCgiReply(uint32_t http_status, std::span<const uint8_t> body);
bool DecodeU64(std::span<const uint8_t> body, uint64_t& out);

// ---- Probe configuration (UDP) --------------------------------------------------

struct ProbeTarget {
    std::array<uint8_t, 6> mac{};
    uint16_t kind = 0;
    template <class V>
    void Walk(V& v)
    {
        v.Raw(mac);
        v.U16(kind);
    }
};
// A configuration from the network, its texts ended inside their fields.
template <class V>
void WalkProbeConfig(V& v, TarnlinkProbeConfig& c)
{
    v.Record(c);
    v.Verify([&] {
        for (auto& i : c.interfaces) {
            EndText(i.ip);
            EndText(i.netmask);
            EndText(i.gateway);
            EndText(i.name);
        }
        return true;
    });
}
// has_config says which of the two bodies it is.
struct ProbeConfigRequest {
    ProbeTarget target;
    std::string user;
    Nonce device_nonce{};  // from PROBE_CHALLENGE
    Nonce client_nonce{};
    Proof proof{};
    bool has_config = false;  // PROBE_CONFIG_SET
    TarnlinkProbeConfig config{};
    template <class V>
    void Walk(V& v)
    {
        target.Walk(v);
        v.Text(user, kUserSize, TextEnd::kZeroOrFull);
        v.Raw(device_nonce);
        v.Raw(client_nonce);
        v.Raw(proof);
        if (has_config)
            WalkProbeConfig(v, config);
    }
};
struct ProbeConfigReply {
    Proof device_proof{};
    bool has_config = false;  // the answer to PROBE_CONFIG_GET
    TarnlinkProbeConfig config{};
    template <class V>
    void Walk(V& v)
    {
        v.Raw(device_proof);
        if (has_config)
            WalkProbeConfig(v, config);
    }
};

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
