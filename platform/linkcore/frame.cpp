#include "frame.h"

#include <algorithm>
#include <cstring>

namespace talvoro::linkcore {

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

std::vector<uint8_t> Message(const Format& f, uint8_t kind, uint16_t type, uint32_t id, std::span<const uint8_t> body)
{
    std::vector<uint8_t> out(kHeaderSize + body.size());
    std::memcpy(out.data(), f.magic, 4);
    out[4] = f.version;
    out[5] = kind;
    PutLe(out.data() + 6, type, 2);
    PutLe(out.data() + 8, id, 4);
    PutLe(out.data() + 12, body.size(), 4);
    if (!body.empty())
        std::memcpy(out.data() + kHeaderSize, body.data(), body.size());
    return out;
}

std::vector<uint8_t> ReplyBody(int32_t status, std::span<const uint8_t> payload)
{
    std::vector<uint8_t> out(4 + payload.size());
    PutLe(out.data(), uint32_t(status), 4);
    if (!payload.empty())
        std::memcpy(out.data() + 4, payload.data(), payload.size());
    return out;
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
    std::memcpy(Room(n), data, n);
    Commit(n);
}

uint8_t* Parser::Room(size_t n)
{
    // Drop what was handed out before growing, so the buffer holds at most
    // one message and one read's worth of bytes.
    if (at_ > 0) {
        if (end_ > at_)
            std::memmove(buf_.data(), buf_.data() + at_, end_ - at_);
        end_ -= at_;
        at_ = 0;
    }
    if (buf_.size() < end_ + n)
        buf_.resize(end_ + n);
    return buf_.data() + end_;
}

void Parser::Commit(size_t got)
{
    if (!failed())
        end_ = std::min(buf_.size(), end_ + got);
}

Parser::Result Parser::Next(Header& header, std::span<const uint8_t>& body)
{
    if (failed())
        return failed_;
    const size_t avail = end_ - at_;
    if (avail == 0)
        return kNeedMore;
    const uint8_t* p = buf_.data() + at_;
    // The magic is checked as soon as its bytes are in, so a stream of
    // another protocol fails at once instead of waiting for a whole header.
    if (std::memcmp(p, format_.magic, std::min<size_t>(avail, 4)) != 0)
        return failed_ = kBadMagic;
    if (avail < kHeaderSize)
        return kNeedMore;
    Header h;
    h.version = p[4];
    h.kind = p[5];
    h.type = uint16_t(GetLe(p + 6, 2));
    h.id = uint32_t(GetLe(p + 8, 4));
    h.body_length = uint32_t(GetLe(p + 12, 4));
    if (h.version != format_.version) {
        // The body of another version is not ours to read.
        header = h;
        body = {};
        return failed_ = kWrongVersion;
    }
    if (h.kind > format_.max_kind)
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

}  // namespace talvoro::linkcore
