// The KXP2P wire format of PROTOCOL.md, shared by libKXP2PLink and the
// device simulator: its magic, message types and limits, and each message
// body described once by a Walk member for linkcore's writer and reader.
#pragma once

#include "kxp2plink.h"
#include "service_access.h"

#include <linkcore/codec.h>
#include <linkcore/fields.h>
#include <linkcore/frame.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace kxp2plink::wire {

using namespace talvoro::linkcore::bodies;
using talvoro::linkcore::Header;

constexpr uint8_t kMagic[4] = {'K', 'X', 'P', '2'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 16;

// Largest body of a message: control connections carry search pages and
// command replies, media connections frames and file pieces.
constexpr uint32_t kMaxControlBody = 1u << 20;
constexpr uint32_t kMaxMediaBody = 4u << 20;

enum Kind : uint8_t { kRequest = 0, kReply = 1, kPush = 2 };

enum Type : uint16_t {
    kHeartbeat = 0x0001,
    kStreamEnd = 0x0002,
    kLookup = 0x0010,
    kHello = 0x0020,
    kLogin = 0x0021,
    kLogout = 0x0022,
    kDeviceInfo = 0x0023,
    kQualityGet = 0x0024,
    kQualitySet = 0x0025,
    kPtz = 0x0026,
    kSubscribe = 0x0027,
    kEvent = 0x0028,
    kStatus = 0x0029,
    kCgi = 0x002A,
    kSearch = 0x0030,
    kDayMap = 0x0031,
    kLiveOpen = 0x0040,
    kAudio = 0x0041,
    kFrame = 0x0042,
    kPlayOpen = 0x0050,
    kPlayControl = 0x0051,
    kPlaySeek = 0x0052,
    kPlaySpeed = 0x0053,
    kTalkOpen = 0x0060,
    kTalkControl = 0x0061,
    kTalkAudio = 0x0062,
    kFileGet = 0x0070,
    kFileData = 0x0071,
    kFileEnd = 0x0072,
    kFilePut = 0x0073,
    kFileDone = 0x0074,
};


// An unknown kind breaks the framing like a bad magic.
inline constexpr talvoro::linkcore::Format kFormat = {{kMagic[0], kMagic[1], kMagic[2], kMagic[3]}, kVersion, kPush};

// Whole messages.
inline std::vector<uint8_t> Message(Kind kind, uint16_t type, uint32_t id, std::span<const uint8_t> body)
{
    return talvoro::linkcore::Message(kFormat, kind, type, id, body);
}
template <class M>
std::vector<uint8_t> Request(const M& m, uint32_t id)
{
    return Message(kRequest, M::kType, id, Body(m));
}
template <class M>
std::vector<uint8_t> Push(const M& m)
{
    return Message(kPush, M::kType, 0, Body(m));
}
// A reply: the 32-bit status, then the payload (none with an error).
inline std::vector<uint8_t> Reply(uint16_t type, uint32_t id, int32_t status, std::span<const uint8_t> payload = {})
{
    return Message(kReply, type, id, talvoro::linkcore::ReplyBody(status, payload));
}
template <class P>
std::vector<uint8_t> ReplyWith(uint16_t type, uint32_t id, const P& payload)
{
    return Reply(type, id, KXP2PLINK_OK, Body(payload));
}

using Parser = talvoro::linkcore::ParserOf<kFormat>;

// ---- Field types ----------------------------------------------------------------

constexpr size_t kNonceSize = 32;
constexpr size_t kProofSize = 32;
constexpr size_t kTokenSize = 16;
constexpr size_t kDeviceIdField = 20;  // 19 characters and a zero
constexpr size_t kUserField = 32;
constexpr size_t kRoleField = 4;
constexpr size_t kPathField = 256;
constexpr size_t kFileNameField = 64;
constexpr uint32_t kMaxSearchEntries = 256;
constexpr uint32_t kMaxCgiRequest = 64 * 1024;
constexpr uint32_t kMaxCgiReply = 512 * 1024;
constexpr uint32_t kMaxPiece = 64 * 1024;  // bytes of one FILE_DATA
constexpr uint32_t kMaxTalkBlock = 2048;
constexpr uint32_t kMaxFrame = kMaxMediaBody - 64;
constexpr uint32_t kLastChannel = 63;
// A channel of a KXP2P device.
constexpr bool ChannelValid(int64_t channel) { return talvoro::linkcore::ChannelValid(channel, kLastChannel); }

using Nonce = std::array<uint8_t, kNonceSize>;
using Proof = std::array<uint8_t, kProofSize>;
using Token = std::array<uint8_t, kTokenSize>;

// A device id: 19 characters of A-Z a-z 0-9 '-'.
bool DeviceIdValid(const std::string& id);
// A file name the device stores: 1 to 64 bytes of [A-Za-z0-9_.-], not
// starting with a dot (so neither "." nor ".." nor hidden files).
bool FileNameValid(const std::string& name);

// A time of the device's clock; Walk checks the field ranges (whether the
// day exists in its month is the device's to check).
struct Time {
    uint16_t year = 1970;
    uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
    template <class V>
    void Walk(V& v)
    {
        v.U16(year);
        v.U8(month);
        v.U8(day);
        v.U8(hour);
        v.U8(minute);
        v.U8(second);
        v.Check(talvoro::linkcore::TimeValid(*this));
    }
};
bool operator==(const Time& a, const Time& b);

// ---- Messages (tables in PROTOCOL.md) ---------------------------------------------

struct Empty {
    template <class V>
    void Walk(V&)
    {
    }
};

struct Lookup {
    static constexpr uint16_t kType = kLookup;
    std::string device_id;
    template <class V>
    void Walk(V& v)
    {
        v.Text(device_id, kDeviceIdField);
        v.Check(DeviceIdValid(device_id));
    }
};
struct LookupReply {
    std::array<uint8_t, 4> address{};  // IPv4, network order
    uint16_t port = 0;
    template <class V>
    void Walk(V& v)
    {
        v.Raw(address);
        v.U16(port);
        v.Check(port != 0);
    }
};

struct Hello {
    static constexpr uint16_t kType = kHello;
    uint16_t min_version = kVersion, max_version = kVersion;
    template <class V>
    void Walk(V& v)
    {
        v.U16(min_version);
        v.U16(max_version);
    }
};
struct HelloReply {
    Nonce nonce{};
    uint16_t version = kVersion;
    template <class V>
    void Walk(V& v)
    {
        v.Raw(nonce);
        v.U16(version);
    }
};

struct Login {
    static constexpr uint16_t kType = kLogin;
    std::string device_id, user, role;
    Nonce client_nonce{};
    Proof proof{};
    template <class V>
    void Walk(V& v)
    {
        v.Text(device_id, kDeviceIdField);
        v.Text(user, kUserField);
        v.Text(role, kRoleField);
        v.Raw(client_nonce);
        v.Raw(proof);
    }
};
struct LoginReply {
    Proof device_proof{};
    Token token{};
    uint8_t channels = 0;
    template <class V>
    void Walk(V& v)
    {
        v.Raw(device_proof);
        v.Raw(token);
        v.U8(channels);
        v.Check(channels >= 1 && channels <= kLastChannel + 1);
    }
};

struct Channel {
    int32_t channel = 0;
    template <class V>
    void Walk(V& v)
    {
        v.I32(channel);
        v.Check(ChannelValid(channel));
    }
};
struct QualityGet : Channel {
    static constexpr uint16_t kType = kQualityGet;
};
struct QualityBlock {
    KXP2PLinkQualityBlock block{};
    template <class V>
    void Walk(V& v)
    {
        v.Record(block);
    }
};
struct QualitySet {
    static constexpr uint16_t kType = kQualitySet;
    int32_t channel = 0;
    KXP2PLinkQualityBlock block{};
    template <class V>
    void Walk(V& v)
    {
        v.I32(channel);
        v.Check(ChannelValid(channel));
        v.Record(block);
    }
};
struct Logout : Empty {
    static constexpr uint16_t kType = kLogout;
};
struct DeviceInfoRequest : Empty {
    static constexpr uint16_t kType = kDeviceInfo;
};
struct DeviceInfoReply {
    KXP2PLinkDeviceInfo info{};
    template <class V>
    void Walk(V& v)
    {
        v.Record(info);
    }
};

struct Ptz : talvoro::linkcore::PtzCommand {
    static constexpr uint16_t kType = kPtz;
};

struct Subscribe {
    static constexpr uint16_t kType = kSubscribe;
    uint32_t mask = 0;
    template <class V>
    void Walk(V& v)
    {
        v.U32(mask);
    }
};
struct Event {
    static constexpr uint16_t kType = kEvent;
    int32_t code = 0, d[3] = {0, 0, 0};
    template <class V>
    void Walk(V& v)
    {
        v.I32(code);
        for (int32_t& x : d)
            v.I32(x);
    }
};
struct Status {
    static constexpr uint16_t kType = kStatus;
    int32_t status = 0;  // KXP2PLINK_STATUS_*
    template <class V>
    void Walk(V& v)
    {
        v.I32(status);
    }
};

struct Cgi {
    static constexpr uint16_t kType = kCgi;
    std::span<const uint8_t> text;  // the command in HTTP form
    template <class V>
    void Walk(V& v)
    {
        v.Tail(text, 1, kMaxCgiRequest);
    }
};
struct CgiReply {
    std::span<const uint8_t> text;  // the answer in HTTP form
    template <class V>
    void Walk(V& v)
    {
        v.Tail(text, 0, kMaxCgiReply);
    }
};

struct Search {
    static constexpr uint16_t kType = kSearch;
    int32_t channel = 0;
    uint32_t record_types = 0;  // 0: every type
    uint16_t year = 1970;
    uint8_t month = 1, day = 1;
    template <class V>
    void Walk(V& v)
    {
        v.I32(channel);
        v.U32(record_types);
        v.U16(year);
        v.U8(month);
        v.U8(day);
        v.Check(ChannelValid(channel) && talvoro::linkcore::DateValid(year, month, day));
    }
};
struct SearchEntry {
    int32_t channel = 0;
    uint32_t record_type = 0;
    uint32_t size_kib = 0;
    Time start, end;
    std::string name;
    template <class V>
    void Walk(V& v)
    {
        v.I32(channel);
        v.U32(record_type);
        v.U32(size_kib);
        start.Walk(v);
        end.Walk(v);
        v.Text(name, kFileNameField);
    }
};
struct SearchReply {
    std::vector<SearchEntry> entries;
    template <class V>
    void Walk(V& v)
    {
        v.List(entries, kMaxSearchEntries);
    }
};

struct DayMap {
    static constexpr uint16_t kType = kDayMap;
    int32_t channel = 0;
    uint16_t year = 1970, month = 1;
    template <class V>
    void Walk(V& v)
    {
        v.I32(channel);
        v.U16(year);
        v.U16(month);
        v.Check(ChannelValid(channel) && talvoro::linkcore::MonthValid(year, month));
    }
};
struct DayMapReply {
    std::array<uint8_t, 32> days{};  // '1' / '0' for days 1..32
    template <class V>
    void Walk(V& v)
    {
        v.Raw(days);
        for (uint8_t d : days)
            v.Check(d == '0' || d == '1');
    }
};

// Opens a live stream (first message of its connection).
struct LiveOpen {
    static constexpr uint16_t kType = kLiveOpen;
    Token token{};
    int32_t channel = 0;
    int32_t stream_type = KXP2PLINK_STREAM_MAIN;
    template <class V>
    void Walk(V& v)
    {
        v.Raw(token);
        v.I32(channel);
        v.I32(stream_type);
    }
};
struct Key {
    uint32_t key = 0;
    template <class V>
    void Walk(V& v)
    {
        v.U32(key);
    }
};
struct OnOff {
    uint32_t on = 0;
    template <class V>
    void Walk(V& v)
    {
        v.U32(on);
        v.Check(on <= 1);
    }
};
struct Audio : OnOff {
    static constexpr uint16_t kType = kAudio;
};

// A frame of a live or playback stream, or a playback stream's end record.
struct Frame {
    static constexpr uint16_t kType = kFrame;
    uint32_t generation = 0;  // playback: of the client's last play or seek; live: 0
    int32_t kind = 0;         // 1, 2, 8; 0x4000000 the end of a playback stream
    uint8_t codec = 0;
    uint32_t sequence = 0;
    int32_t value = 0;
    uint32_t seconds = 0;
    uint32_t sub_second = 0;  // microseconds live, milliseconds playback
    std::span<const uint8_t> payload;
    template <class V>
    void Walk(V& v)
    {
        v.U32(generation);
        v.I32(kind);
        v.U8(codec);
        v.U32(sequence);
        v.I32(value);
        v.U32(seconds);
        v.U32(sub_second);
        v.Check(kind == 1 || kind == 2 || kind == 8 || kind == 0x4000000);
        v.Check(sub_second < 1000000);
        // An end record carries nothing; a frame carries at least a byte.
        v.Tail(payload, kind == 0x4000000 ? 0 : 1, kind == 0x4000000 ? 0 : kMaxFrame);
    }
};

struct PlayOpen {
    static constexpr uint16_t kType = kPlayOpen;
    Token token{};
    int32_t channel = 0;
    uint32_t record_types = 0;
    Time start, end;
    template <class V>
    void Walk(V& v)
    {
        v.Raw(token);
        v.I32(channel);
        v.U32(record_types);
        start.Walk(v);
        end.Walk(v);
        v.Check(ChannelValid(channel));
    }
};
struct PlayOpenReply {
    uint32_t key = 0;
    Time first, last;
    template <class V>
    void Walk(V& v)
    {
        v.U32(key);
        first.Walk(v);
        last.Walk(v);
    }
};
constexpr uint32_t kFromCurrent = 0xFFFFFFFFu;
struct PlayControl {
    static constexpr uint16_t kType = kPlayControl;
    uint32_t generation = 0;
    uint32_t command = 0;         // 1 play, 2 pause
    uint32_t from = kFromCurrent;  // play: the frame to go on from (its sequence)
    template <class V>
    void Walk(V& v)
    {
        v.U32(generation);
        v.U32(command);
        v.U32(from);
        v.Check(command == 1 || command == 2);
    }
};
struct PlaySeek {
    static constexpr uint16_t kType = kPlaySeek;
    uint32_t generation = 0;
    Time time;
    template <class V>
    void Walk(V& v)
    {
        v.U32(generation);
        time.Walk(v);
    }
};
struct PlaySpeed {
    static constexpr uint16_t kType = kPlaySpeed;
    int32_t speed = 1;
    template <class V>
    void Walk(V& v)
    {
        v.I32(speed);
        v.Check((speed >= 0 && speed <= 16) || (speed >= -16 && speed <= -2));
    }
};

struct TalkOpen {
    static constexpr uint16_t kType = kTalkOpen;
    Token token{};
    int32_t channel = 0;
    int32_t audio_type = KXP2PLINK_TALK_G711U;
    template <class V>
    void Walk(V& v)
    {
        v.Raw(token);
        v.I32(channel);
        v.I32(audio_type);
    }
};
struct TalkControl : OnOff {
    static constexpr uint16_t kType = kTalkControl;
};
struct TalkAudio {
    static constexpr uint16_t kType = kTalkAudio;
    uint16_t audio_type = 0;
    std::span<const uint8_t> data;
    template <class V>
    void Walk(V& v)
    {
        v.U16(audio_type);
        v.Tail(data, 1, kMaxTalkBlock);
    }
};

// A download: the file at path ("folder/name") of the device.
struct FileGet {
    static constexpr uint16_t kType = kFileGet;
    Token token{};
    std::string path;
    template <class V>
    void Walk(V& v)
    {
        v.Raw(token);
        v.Text(path, kPathField);
        v.Check(!path.empty());
    }
};
struct FileSize {
    uint64_t size = 0;
    template <class V>
    void Walk(V& v)
    {
        v.U64(size);
    }
};
struct FileData {
    static constexpr uint16_t kType = kFileData;
    uint64_t offset = 0;
    std::span<const uint8_t> data;
    template <class V>
    void Walk(V& v)
    {
        v.U64(offset);
        v.Tail(data, 1, kMaxPiece);
    }
};
struct FileEnd {
    static constexpr uint16_t kType = kFileEnd;
    int32_t status = 0;  // 0 complete, else a KXP2PLINK_ERR_*
    template <class V>
    void Walk(V& v)
    {
        v.I32(status);
    }
};
// An upload: stored under name once complete.
struct FilePut {
    static constexpr uint16_t kType = kFilePut;
    Token token{};
    int32_t kind = KXP2PLINK_FILE_OTHER;
    uint64_t size = 0;
    std::string name;
    template <class V>
    void Walk(V& v)
    {
        v.Raw(token);
        v.I32(kind);
        v.U64(size);
        v.Text(name, kFileNameField + 1);
        v.Check(FileNameValid(name));
    }
};
struct FileDone : Empty {
    static constexpr uint16_t kType = kFileDone;
};

// ---- Proofs ---------------------------------------------------

// HMAC-SHA256 keyed with the password over a label, both nonces, the device
// id and the user: the password never crosses the wire, and a recorded
// exchange cannot be replayed against a fresh nonce.
Proof ClientProof(const std::string& password, const Nonce& device_nonce, const Nonce& client_nonce,
                  const std::string& device_id, const std::string& user);
Proof DeviceProof(const std::string& password, const Nonce& device_nonce, const Nonce& client_nonce,
                  const std::string& device_id, const std::string& user);
bool ProofEqual(const Proof& a, const Proof& b);  // constant time
bool RandomBytes(uint8_t* b, size_t n);

}  // namespace kxp2plink::wire
