/*
 * Turns the protocol's messages into bytes and back, checks values that come from outside, and
 * computes the proofs that both ends of a login exchange. Encoders fill a message struct and hand
 * it to Body; decoders let Parse fill one and copy the result out only when it succeeds, so a
 * false return means there is nothing to use. Message structs such as Sync list their fields in a
 * Walk template, which keeps the layout in one place. The proofs are keyed hashes over a label,
 * two nonces and the user name, and both sides must join these in the same order to agree.
 */
#include "wire.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tarnlink::wire {

std::vector<uint8_t> EncodeHelloRequest() { return Body(Hello{}); }
bool DecodeHelloRequest(std::span<const uint8_t> body, uint16_t* min_version, uint16_t* max_version)
{
    Hello h;
    if (!Parse(body, h))
        return false;
    *min_version = h.min_version;
    *max_version = h.max_version;
    return true;
}

std::vector<uint8_t> EncodeTalkAudio(uint16_t audio_type, std::span<const uint8_t> data)
{
    return Body(TalkAudio{audio_type, data});
}

std::vector<uint8_t> EncodeFramePush(int32_t record_type, std::span<const uint8_t> library_time,
                                     const MediaFrameHeader& h, std::span<const uint8_t> payload)
{
    // Works on a copy, because the length in the caller's header is replaced by the real payload
    // size. HistoryDataValid, for one, refuses a frame whose two lengths differ.
    MediaFrameHeader hh = h;
    hh.payload_length = uint32_t(payload.size());
    std::vector<uint8_t> frame(MEDIA_FRAME_HEADER_SIZE);
    media_frame_header_encode(&hh, frame.data());
    frame.insert(frame.end(), payload.begin(), payload.end());
    FramePush f;
    f.record_type = record_type;
    f.library_time = library_time;
    f.frame = frame;
    return Body(f);
}

std::vector<uint8_t> EncodeConfigSet(int32_t block, int32_t channel, std::span<const uint8_t> data)
{
    return Body(ConfigSetRequest{block, channel, data});
}

std::vector<uint8_t> EncodeU32(uint32_t v) { return Body(Scalar<uint32_t>{v}); }
std::vector<uint8_t> EncodeU64(uint64_t v) { return Body(Scalar<uint64_t>{v}); }

// Shared by the 32-bit and 64-bit decoders; the type of out selects the width that is read.
template <class T>
bool DecodeScalar(std::span<const uint8_t> body, T& out)
{
    Scalar<T> s;
    if (!Parse(body, s))
        return false;
    out = s.value;
    return true;
}
bool DecodeU32(std::span<const uint8_t> body, uint32_t& out) { return DecodeScalar(body, out); }
bool DecodeU64(std::span<const uint8_t> body, uint64_t& out) { return DecodeScalar(body, out); }

// ---- Recordings -----------------------------------------------------------------

bool ParseTimeText(std::span<const uint8_t> field, TarnlinkTime& out)
{
    // Reads fourteen digits, YYYYMMDDhhmmss: "20240131235959" gives 31 January 2024, 23:59:59. The
    // caller's time is written only after every check has passed.
    if (field.size() < kTimeTextDigits)
        return false;
    unsigned v[kTimeTextDigits];
    for (size_t i = 0; i < kTimeTextDigits; ++i) {
        if (field[i] < '0' || field[i] > '9')
            return false;
        v[i] = field[i] - '0';
    }
    // A field of exactly fourteen bytes needs no terminator, but a longer one must have a zero
    // right after the digits, so "202401312359590" is refused and not cut short.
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
    // The remainders hold each part to its width, so the text is always fourteen characters even
    // for values out of range: year 12024 is written as 2024.
    std::snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02u", unsigned(t.year % 10000), unsigned(t.month % 100),
                  unsigned(t.day % 100), unsigned(t.hour % 100), unsigned(t.minute % 100), unsigned(t.second % 100));
    // Clearing the whole field first ends the text and leaves no old bytes behind it. n must be at
    // least 1, since one byte is kept for the terminator; a 15-byte field just holds all the
    // digits.
    std::memset(field, 0, n);
    std::memcpy(field, text, std::min(n - 1, std::strlen(text)));
}

bool HistoryDataValid(int32_t record_type, std::span<const uint8_t> data)
{
    // A header block has its own layout and size limit, so it is checked apart. Every other record
    // must start with a frame header whose length matches the bytes that follow it; an end record
    // must then have no payload, and the rest must be of a media type.
    if (record_type == MEDIA_RECORD_HEADER_BLOCK) {
        StreamHeaderBlock b;
        return data.size() <= STREAM_HEADER_BLOCK_MAX &&
               stream_header_block_decode(data.data(), data.size(), &b, nullptr) == 0;
    }
    MediaFrameHeader h;
    if (media_frame_header_decode(data.data(), data.size(), &h) != 0 ||
        h.payload_length != data.size() - MEDIA_FRAME_HEADER_SIZE)
        return false;
    if (record_type == MEDIA_RECORD_DOWNLOAD_END)
        return h.payload_length == 0;
    return media_record_is_media(record_type);
}

std::vector<uint8_t> EncodeHistoryFrame(uint32_t generation, uint32_t index, int32_t record_type,
                                        std::span<const uint8_t> library_time, std::span<const uint8_t> data)
{
    return Body(HistoryFrame{generation, index, record_type, library_time, data});
}

bool RecordSearch::TimesReadable(char (&start)[15], char (&end)[17])
{
    TarnlinkTime t;
    auto field = [](const char* f, size_t n) { return std::span(reinterpret_cast<const uint8_t*>(f), n); };
    // Both times are checked before EndText touches either, so a refused search keeps its fields
    // as they came. The parsed values are thrown away, as only their validity matters here.
    if (!ParseTimeText(field(start, sizeof start), t) || !ParseTimeText(field(end, sizeof end), t))
        return false;
    EndText(start);
    EndText(end);
    return true;
}

std::vector<uint8_t> EncodeRecordSearch(const TarnlinkRecordSearchRequest& r) { return Body(RecordSearch{r}); }
std::vector<uint8_t> EncodeLogSearch(const TarnlinkLogSearchRequest& r) { return Body(LogSearch{r}); }

// M is the message that wraps the request and knows its layout; Q is the plain struct, copied out
// of m.q.
template <class M, class Q>
bool DecodeSearch(std::span<const uint8_t> body, Q& out)
{
    M m;
    if (!Parse(body, m))
        return false;
    out = m.q;
    return true;
}
bool DecodeRecordSearch(std::span<const uint8_t> body, TarnlinkRecordSearchRequest& out)
{
    return DecodeSearch<RecordSearch>(body, out);
}
bool DecodeLogSearch(std::span<const uint8_t> body, TarnlinkLogSearchRequest& out)
{
    return DecodeSearch<LogSearch>(body, out);
}

namespace {

// A playback group: 2 to 16 keys.
struct Sync {
    std::vector<uint32_t> keys;
    template <class V>
    void Walk(V& v)
    {
        v.List(keys, kMaxSync, [](V& e, uint32_t& k) { e.U32(k); });
        // List sets the upper bound, so the lower one needs a check of its own: a group of one key
        // has nothing to play in step with.
        v.Check(keys.size() >= kMinSync);
    }
};
// Wraps the plain time struct, giving it the Walk that it lacks, so it can be sent as a message by
// itself.
struct Time {
    TarnlinkTime t{};
    template <class V>
    void Walk(V& v)
    {
        WalkTime(v, t);
    }
};

}  // namespace

std::vector<uint8_t> EncodeSync(std::span<const uint32_t> keys)
{
    return Body(Sync{std::vector<uint32_t>(keys.begin(), keys.end())});
}
bool DecodeSync(std::span<const uint8_t> body, std::vector<uint32_t>& keys)
{
    Sync s;
    if (!Parse(body, s))
        return false;
    keys = std::move(s.keys);
    return true;
}
std::vector<uint8_t> EncodeTime(const TarnlinkTime& t) { return Body(Time{t}); }
bool DecodeTime(std::span<const uint8_t> body, TarnlinkTime& out)
{
    Time t;
    if (!Parse(body, t))
        return false;
    out = t.t;
    return true;
}

// ---- File transfers -------------------------------------------------------------

bool FileNameValid(const std::string& name)
{
    // Refusing a leading dot rules out ".", ".." and hidden names. As the set below has no
    // separators, a valid name can't lead into another folder: "edvr-2.bin" passes, "../a" and
    // "a/b" do not.
    if (name.empty() || name.size() > kFileNameSize || name[0] == '.')
        return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-'))
            return false;
    return true;
}

std::vector<uint8_t> EncodeUploadData(uint32_t transfer, uint64_t offset, std::span<const uint8_t> bytes)
{
    return Body(UploadData{transfer, offset, bytes});
}
std::vector<uint8_t> EncodeCgiReply(uint32_t http_status, std::span<const uint8_t> body)
{
    return Body(CgiReply{http_status, body});
}

// ---- Probe configuration --------------------------------------------------------

bool DecodeProbeConfigRequest(std::span<const uint8_t> body, bool has_config, ProbeConfigRequest& out)
{
    ProbeConfigRequest start;
    // Whether a configuration is part of the message is told by the caller, so the flag has to be
    // in place before parsing begins.
    start.has_config = has_config;
    return ParseFrom(body, std::move(start), out);
}
bool DecodeProbeConfigReply(std::span<const uint8_t> payload, bool has_config, ProbeConfigReply& out)
{
    ProbeConfigReply start;
    start.has_config = has_config;
    return ParseFrom(payload, std::move(start), out);
}

// ---- Proofs ---------------------------------------------------------------------

namespace {

// HMAC-SHA-256 with the password as key, over label, a, b, user and the tails joined in that
// order; the label goes in without its terminating zero. Changing the order or a label breaks
// agreement with the other end. The hash writes 32 bytes, which Proof must have room for.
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
    const auto t = Body(target);
    // The target and configuration are hashed too, so the proof holds for this one request and not
    // for another target or changed settings. Separate labels keep a proof for reading from
    // passing as one for writing.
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
    // Differs from ClientProof in its label and in the order of the nonces, so a client's proof
    // sent back unchanged does not pass as the device's.
    return Hmac(password, "K2VL device", client_nonce, device_nonce, user);
}
// CRYPTO_memcmp takes the same time wherever the first difference lies, so the time of an answer
// doesn't show how much of a proof was right. Keep it in place of == or memcmp.
bool ProofEqual(const Proof& a, const Proof& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }
// On false the buffer must not be used as a nonce, since RAND_bytes has not filled it with random
// data.
bool RandomBytes(uint8_t* b, size_t n) { return RAND_bytes(b, int(n)) == 1; }

}  // namespace tarnlink::wire
