// Playback streams: create, play and pause, jumps, speed, groups, and the
// header block that starts a raw recording.
#include "history.h"

#include "internal.h"
#include "library.h"
#include "session.h"

#include <cstring>
#include <tuple>

namespace tarnlink {

// Compares field by field from the year down, so 10:59:59 comes before 11:00:00 on the same day.
// Equal times give true; a strict "a is after b" is therefore !TimeNotAfter(a, b).
bool TimeNotAfter(const TarnlinkTime& a, const TarnlinkTime& b)
{
    return std::tie(a.year, a.month, a.day, a.hour, a.minute, a.second) <=
           std::tie(b.year, b.month, b.day, b.hour, b.minute, b.second);
}

int HistoryStream::Open(const std::string& host, uint16_t port, const wire::Token& token, uint32_t record_types)
{
    {
        // The default goes in before the link opens, because the device may push its own header
        // block as soon as it is attached and must not be overwritten.
        std::lock_guard<std::mutex> lock(block_mu_);
        block_.resize(STREAM_HEADER_BLOCK_SIZE);
        stream_header_block_default(block_.data());
    }
    wire::HistoryAttach a;
    a.token = token;
    a.channel = req_.channel;
    a.record_types = record_types;
    a.flags = req_.download == 1 ? wire::kHistoryUnpaced : 0;
    a.start = req_.start;
    a.end = req_.end;
    std::vector<uint8_t> payload;
    // The link gets a weak pointer, so it does not keep the stream alive; this needs the stream to
    // be owned by a shared_ptr already.
    int rc = OpenMediaLink(host, port, wire::kHistoryAttach, wire::Body(a), weak_from_this(), &payload,
                           &link_);
    wire::HistoryAttachReply reply;
    if (rc == TARNLINK_OK && !wire::Parse(payload, reply)) {
        link_->Close();
        rc = TARNLINK_ERR_PROTOCOL;
    }
    key_ = reply.key;
    return rc;
}

void HistoryStream::OnPush(const wire::Header& h, std::span<const uint8_t> body)
{
    if (h.type == wire::kStreamEnd) {
        ended_ = true;
        return;
    }
    if (h.type != wire::kHistoryFrame)
        return;
    wire::HistoryFrame f;
    if (!wire::Parse(body, f)) {
        // A frame that lies about its length leaves the stream unframed.
        ended_ = true;
        link_->Close();
        return;
    }
    // Held through the callback, which is what lets pause, SetCallback and Close wait for it. The
    // generation drops frames sent before the last play or seek: after a seek raises it from 4 to
    // 5, late frames marked 4 are ignored.
    std::lock_guard<std::recursive_mutex> lock(cb_mu_);
    if (closed_ || !playing_ || f.generation != generation_)
        return;
    MediaFrameRecord rec;
    if (f.record_type == MEDIA_RECORD_HEADER_BLOCK) {
        {
            // A lock of its own lets HeaderBlock read the block without waiting for a running
            // callback. Where both are held, cb_mu_ is taken first.
            std::lock_guard<std::mutex> block_lock(block_mu_);
            block_.assign(f.data.begin(), f.data.end());
        }
        std::memset(&rec, 0, sizeof rec);
        rec.library_value = req_.channel;
        // Points into the received frame, so a callback must copy what it wants to keep.
        rec.data = f.data.data();
        rec.length = int(f.data.size());
        rec.frame_type = MEDIA_RECORD_HEADER_BLOCK;
    } else {
        media_frame_record_fill(&rec, req_.channel, f.data.data(), f.record_type);
        // Counted even without a callback set, so a later play resumes after this frame. Header
        // blocks do not move the position.
        have_last_ = true;
        last_index_ = f.index;
    }
    std::memcpy(rec.library_time, f.library_time.data(), sizeof rec.library_time);
    if (cb_)
        cb_(id_, &rec, cb_user_);
}

int HistoryStream::Request(uint16_t type, std::span<const uint8_t> body)
{
    if (ended_ || !link_->alive())
        return TARNLINK_ERR_RECV;
    // A transport error wins; otherwise the caller gets the status the device answered.
    int32_t status = 0;
    const int rc = link_->Request(type, body, &status, nullptr);
    return rc != TARNLINK_OK ? rc : status;
}

int HistoryStream::MediaControl(int command)
{
    if (command != 1 && command != 2)
        return TARNLINK_ERR_BAD_ARG;
    wire::HistoryPlay play;
    {
        // Taking the lock waits for a running callback, so none follows a pause.
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        // Asking for the state the stream is already in succeeds without a request, so a repeated
        // play does not raise the generation.
        if ((command == 1) == playing_)
            return TARNLINK_OK;
        playing_ = command == 1;
        if (command == 1) {
            play.generation = ++generation_;
            // With last_index_ 41 play asks for 42, so no frame comes twice; before the first
            // frame or after a seek the device continues from its current position.
            play.from = have_last_ ? last_index_ + 1 : wire::kFromCurrent;
        }
    }
    // Not under the callback lock: the reply comes on the reader thread,
    // which may be waiting for that lock with a frame.
    return command == 1 ? Request(wire::kHistoryPlay, wire::Body(play)) : Request(wire::kHistoryPause, {});
}

int HistoryStream::Position(int mode, const TarnlinkTime& t)
{
    // Accepts start <= t < end: the start itself is allowed, the end is not.
    if (mode != TARNLINK_POSITION_TIME || !wire::TimeValid(t) || !TimeNotAfter(req_.start, t) ||
        TimeNotAfter(req_.end, t))
        return TARNLINK_ERR_BAD_ARG;
    wire::HistorySeek seek;
    seek.time = t;
    {
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        // Raised before the request goes out, so frames of the old position are dropped while the
        // answer is pending. The last index is forgotten too, or the next play would jump back to
        // it.
        seek.generation = ++generation_;
        have_last_ = false;
    }
    return Request(wire::kHistorySeek, wire::Body(seek));
}

int HistoryStream::SetSpeed(int speed)
{
    // Allows -64 to 64 except -1, and the unpaced value. Negative speeds travel in two's
    // complement: -2 is sent as 0xFFFFFFFE.
    if (speed != TARNLINK_SPEED_UNPACED && (speed < -64 || speed > 64 || speed == -1))
        return TARNLINK_ERR_BAD_ARG;
    return Request(wire::kHistorySpeed, wire::EncodeU32(uint32_t(speed)));
}

int HistoryStream::SetCallback(TarnlinkStreamProc cb, void* user)
{
    // Once this returns to another thread, the old callback no longer runs and its user data may
    // be released.
    std::lock_guard<std::recursive_mutex> lock(cb_mu_);
    cb_ = cb;
    cb_user_ = user;
    return TARNLINK_OK;
}

void HistoryStream::Close()
{
    {
        // The lock is let go before the link is closed, since the reader thread may be waiting for
        // it with a frame.
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        closed_ = true;
        cb_ = nullptr;
    }
    if (link_) {
        link_->Send(wire::kStreamEnd, {});
        link_->Close();
    }
}

std::vector<uint8_t> HistoryStream::HeaderBlock() const
{
    std::lock_guard<std::mutex> lock(block_mu_);
    return block_;
}

// ---- Calls of the C face --------------------------------------------------------

namespace {

std::shared_ptr<HistoryStream> FindHistory(int id)
{
    // Also null for the id of a stream that is not a playback stream, so callers answer
    // TARNLINK_ERR_BAD_STREAM for it.
    return std::dynamic_pointer_cast<HistoryStream>(FindStream(id));
}

}  // namespace

int HistoryStreamCreate(int* stream, int login, const void* request, int flags, bool multi_type)
{
    if (!stream || !request)
        return TARNLINK_ERR_BAD_ARG;
    *stream = -1;
    TarnlinkHistoryRequest req;
    std::memcpy(&req, request, sizeof req);
    // An end equal to the start is refused as well, so the range is never empty.
    if (flags != 0 || (req.mode != 0 && req.mode != 1) ||
        !talvoro::linkcore::ChannelValid(req.channel, wire::kLastChannel) || !wire::TimeValid(req.start) ||
        !wire::TimeValid(req.end) || TimeNotAfter(req.end, req.start) || req.download > 1)
        return TARNLINK_ERR_BAD_ARG;
    if (req.transport != 0 && req.transport != 1)
        return TARNLINK_ERR_NOT_SUPPORTED;
    auto session = FindSession(login);
    if (!session)
        return TARNLINK_ERR_BAD_LOGIN;
    std::string host;
    wire::Token token;
    uint16_t media_port = 0;
    int rc = session->MediaTarget(&host, &token, &media_port);
    if (rc != TARNLINK_OK)
        return rc;
    // Both lambdas capture locals by reference, so they may run only until ConnectStream returns.
    return ConnectStream(
        stream, login, [&](int id) { return std::make_shared<HistoryStream>(id, login, req); },
        [&](HistoryStream& s) { return s.Open(host, media_port, token, multi_type ? uint32_t(req.record_types) : 0); });
}

int HistoryStreamDestroy(int stream) { return RemoveStream(stream, StreamKind::Playback); }

int HistoryStreamCB(int stream, TarnlinkStreamProc cb, void* user)
{
    auto s = FindHistory(stream);
    return s ? s->SetCallback(cb, user) : TARNLINK_ERR_BAD_STREAM;
}

int HistoryStreamPosition(int stream, int mode, const void* position)
{
    if (!position)
        return TARNLINK_ERR_BAD_ARG;
    auto s = FindHistory(stream);
    if (!s)
        return TARNLINK_ERR_BAD_STREAM;
    TarnlinkTime t;
    std::memcpy(&t, position, sizeof t);
    return s->Position(mode, t);
}

int HistoryStreamSetSpeed(int stream, int speed)
{
    auto s = FindHistory(stream);
    return s ? s->SetSpeed(speed) : TARNLINK_ERR_BAD_STREAM;
}

int HistoryStreamSync(const int* streams, int count)
{
    if (!streams || count < int(wire::kMinSync) || count > int(wire::kMaxSync))
        return TARNLINK_ERR_BAD_ARG;
    std::vector<uint32_t> keys;
    int login = -1;
    for (int i = 0; i < count; ++i) {
        auto s = FindHistory(streams[i]);
        if (!s)
            return TARNLINK_ERR_BAD_STREAM;
        // The device groups the streams of one login only.
        if (i > 0 && s->login() != login)
            return TARNLINK_ERR_BAD_ARG;
        login = s->login();
        keys.push_back(s->key());
    }
    // The group request goes over the login's session, not the stream links, and names the streams
    // by the keys the device gave them in Open.
    auto session = FindSession(login);
    return session ? session->Request(wire::kHistorySync, wire::EncodeSync(keys)) : TARNLINK_ERR_BAD_LOGIN;
}

int HistoryStreamUnSync(int stream)
{
    auto s = FindHistory(stream);
    if (!s)
        return TARNLINK_ERR_BAD_STREAM;
    auto session = FindSession(s->login());
    return session ? session->Request(wire::kHistoryUnsync, wire::EncodeU32(s->key())) : TARNLINK_ERR_BAD_LOGIN;
}

int GetFileHeader(int value, void* buffer, void* length)
{
    if (!buffer || !length)
        return TARNLINK_ERR_BAD_ARG;
    int size;
    std::memcpy(&size, length, sizeof size);
    std::vector<uint8_t> block(STREAM_HEADER_BLOCK_SIZE);
    if (value == 0) {
        stream_header_block_default(block.data());
    } else {
        auto s = FindHistory(value);
        if (!s)
            return TARNLINK_ERR_BAD_STREAM;
        block = s->HeaderBlock();
    }
    // The device's block replaces the default whatever its size, so the room is checked against
    // the actual block. On failure neither buffer nor length is changed.
    if (size < int(block.size()))
        return TARNLINK_ERR_BAD_ARG;
    std::memcpy(buffer, block.data(), block.size());
    const int n = int(block.size());
    std::memcpy(length, &n, sizeof n);
    return TARNLINK_OK;
}

}  // namespace tarnlink
