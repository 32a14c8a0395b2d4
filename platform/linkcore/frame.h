// The framing both device links share: a 16-byte header (four magic bytes,
// version, kind, type, id, body length; little-endian) in front of each
// body, the incremental parser both peers read sockets with, and replies
// whose body is a 32-bit status then the payload. A link names its own
// magic, version and the kinds it knows in a Format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace talvoro::linkcore {

constexpr size_t kHeaderSize = 16;

struct Format {
    uint8_t magic[4];
    uint8_t version;
    // A header whose kind byte is above this breaks the framing.
    uint8_t max_kind;
};

struct Header {
    uint8_t version = 0;
    uint8_t kind = 0;
    uint16_t type = 0;
    uint32_t id = 0;
    uint32_t body_length = 0;
};

void PutLe(uint8_t* p, uint64_t v, size_t n);
uint64_t GetLe(const uint8_t* p, size_t n);

// A whole message: header then body.
std::vector<uint8_t> Message(const Format& f, uint8_t kind, uint16_t type, uint32_t id, std::span<const uint8_t> body);
// A reply body: the status, then the payload.
std::vector<uint8_t> ReplyBody(int32_t status, std::span<const uint8_t> payload);
// Splits a reply body into status and payload; false when under 4 bytes.
bool SplitReply(std::span<const uint8_t> body, int32_t& status, std::span<const uint8_t>& payload);

// Splits a byte stream into messages. Bytes are appended as they arrive;
// Next hands out one complete message at a time. A stream that breaks the
// framing (bad magic, unknown kind, body over the limit) leaves the parser
// failed for good, with the reason in error(); the connection is then
// closed. A message of another version is framed (its header is read, its
// body not) and reported as kWrongVersion so that the peer can answer once
// and close.
class Parser {
public:
    enum Result { kNeedMore, kMessage, kBadMagic, kTooLong, kWrongVersion };

    Parser(const Format& format, uint32_t max_body) : format_(format), max_body_(max_body) {}
    void Append(const uint8_t* data, size_t n);
    // Room for n more bytes, to read into in place of a copy through
    // Append; Commit then takes the first `got` of them.
    uint8_t* Room(size_t n);
    void Commit(size_t got);
    // kMessage: header and body are valid until the next Append, Room or Next.
    Result Next(Header& header, std::span<const uint8_t>& body);
    bool failed() const { return failed_ != kNeedMore; }
    Result error() const { return failed_; }
    size_t buffered() const { return end_ - at_; }

private:
    Format format_;
    uint32_t max_body_;
    std::vector<uint8_t> buf_;  // its bytes from at_ to end_ are held; its size is only room
    size_t at_ = 0, end_ = 0;
    Result failed_ = kNeedMore;
};

// The parser of one link's format, made with the body limit alone.
template <const Format& F>
class ParserOf : public Parser {
public:
    explicit ParserOf(uint32_t max_body) : Parser(F, max_body) {}
};

}  // namespace talvoro::linkcore
