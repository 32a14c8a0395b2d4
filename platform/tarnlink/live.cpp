// Live streams: connect, media on and off, frame callbacks, key frames.
#include "live.h"

#include "library.h"
#include "session.h"

#include <cstring>

namespace tarnlink {

int LiveStream::Open(const std::string& host, uint16_t port, const wire::Token& token, const TarnlinkLiveRequest& req)
{
    wire::AttachRequest attach;
    attach.token = token;
    attach.channel = req.channel;
    attach.transport = req.transport;
    attach.stream = req.stream;
    std::vector<uint8_t> payload;
    // Live pushes may be gathered (the recording server asks for it); the
    // client's live view keeps the default of none.
    return OpenMediaLink(host, port, wire::kStreamAttach, wire::Body(attach), weak_from_this(), &payload,
                         &link_, /*gather=*/true);
}

void LiveStream::OnPush(const wire::Header& h, std::span<const uint8_t> body)
{
    if (h.type == wire::kStreamEnd) {
        ended_ = true;
        return;
    }
    if (h.type != wire::kFrame)
        return;
    wire::FramePush f;
    if (!wire::Parse(body, f)) {
        // A frame that lies about its length leaves the stream unframed.
        ended_ = true;
        link_->Close();
        return;
    }
    if (!media_record_is_media(f.record_type) && f.record_type != MEDIA_RECORD_DOWNLOAD_END)
        return;
    std::lock_guard<std::recursive_mutex> lock(cb_mu_);
    if (closed_ || !media_on_ || !cb_)
        return;
    // Frames the device sent before it saw a media-on can still be on the
    // wire; the device starts each media-on at a key frame, so wait for it.
    if (await_key_) {
        if (f.record_type == MEDIA_RECORD_KEY || f.record_type == MEDIA_RECORD_KEY_ALT)
            await_key_ = false;
        else if (f.record_type != MEDIA_RECORD_HEADER_BLOCK)
            return;
    }
    MediaFrameRecord rec;
    media_frame_record_fill(&rec, channel_, f.frame.data(), f.record_type);
    std::memcpy(rec.library_time, f.library_time.data(), sizeof rec.library_time);
    cb_(id_, &rec, cb_user_);
}

void LiveStream::Close()
{
    {
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        closed_ = true;
        cb_ = nullptr;
    }
    if (link_) {
        link_->Send(wire::kStreamEnd, {});
        link_->Close();
    }
}

int LiveStream::MediaControl(int command)
{
    if (command != 1 && command != 2)
        return TARNLINK_ERR_BAD_ARG;
    {
        // Off waits for a running callback, so none follows the return.
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        if (command == 1 && !media_on_)
            await_key_ = true;
        media_on_ = command == 1;
    }
    if (ended_ || !link_->alive())
        return TARNLINK_ERR_RECV;
    return link_->Send(wire::kMediaControl, wire::EncodeU32(uint32_t(command)));
}

int LiveStream::SetCallback(TarnlinkStreamProc cb, void* user)
{
    std::lock_guard<std::recursive_mutex> lock(cb_mu_);
    cb_ = cb;
    cb_user_ = user;
    return TARNLINK_OK;
}

// ---- Calls of the C face --------------------------------------------------------

int RealStreamConnect(int* stream, int login, const TarnlinkLiveRequest* req)
{
    if (!stream || !req)
        return TARNLINK_ERR_BAD_ARG;
    *stream = -1;
    if (req->transport != 1)
        return TARNLINK_ERR_NOT_SUPPORTED;
    if (!talvoro::linkcore::ChannelValid(req->channel, wire::kLastChannel))
        return TARNLINK_ERR_BAD_ARG;
    auto session = FindSession(login);
    if (!session)
        return TARNLINK_ERR_BAD_LOGIN;
    std::string host;
    wire::Token token;
    uint16_t media_port = 0;
    int rc = session->MediaTarget(&host, &token, &media_port);
    if (rc != TARNLINK_OK)
        return rc;
    if (req->media_port)
        media_port = req->media_port;
    return ConnectStream(
        stream, login, [&](int id) { return std::make_shared<LiveStream>(id, login, req->channel); },
        [&](LiveStream& s) { return s.Open(host, media_port, token, *req); });
}

int RealStreamDisconnect(int stream) { return RemoveStream(stream, StreamKind::Live); }

int StreamMediaControl(int stream, int command)
{
    auto s = FindStream(stream);
    return s ? s->MediaControl(command) : TARNLINK_ERR_BAD_STREAM;
}

int StreamMediaCB(int stream, TarnlinkStreamProc cb, void* user)
{
    auto s = FindStream(stream);
    return s ? s->SetCallback(cb, user) : TARNLINK_ERR_BAD_STREAM;
}

int ForceIFrame(int login, int channel)
{
    auto session = FindSession(login);
    if (!session)
        return TARNLINK_ERR_BAD_LOGIN;
    return session->Request(wire::kForceIFrame, wire::EncodeU32(uint32_t(channel)));
}

}  // namespace tarnlink
