// Talks: connect, audio both ways, media on and off.
#include "talk.h"

#include "internal.h"
#include "library.h"
#include "session.h"

namespace tarnlink {

int TalkStream::Open(const std::string& host, uint16_t port, const wire::Token& token, const TarnlinkTalkRequest& req)
{
    wire::TalkAttachRequest attach;
    attach.token = token;
    attach.channel = req.channel;
    attach.audio_type = req.audio_type;
    attach.transport = req.transport;
    std::vector<uint8_t> payload;
    // The link gets a weak reference because the talk owns the link; a strong one would make a
    // cycle that keeps both alive.
    return OpenMediaLink(host, port, wire::kTalkAttach, wire::Body(attach), weak_from_this(),
                         &payload, &link_);
}

void TalkStream::OnPush(const wire::Header& h, std::span<const uint8_t> body)
{
    // Only marks the talk: from then on Send and MediaControl answer ERR_RECV, and the link stays
    // until Close.
    if (h.type == wire::kStreamEnd) {
        ended_ = true;
        return;
    }
    if (h.type != wire::kTalkAudio)
        return;
    // Parsed before the media check, so a bad block ends the talk even while audio is off or no
    // callback is set.
    wire::TalkAudio a;
    if (!wire::Parse(body, a) || a.audio_type != audio_type_) {
        // A block that breaks its limits, or that nobody could decode,
        // leaves the talk unframed.
        ended_ = true;
        link_->Close();
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(cb_mu_);
    // Blocks that arrive now are dropped, not kept for later. media_on_ starts false, so nothing
    // reaches the callback before a MediaControl(1).
    if (closed_ || !media_on_ || !cb_)
        return;
    // The format and the audio are locals of this call, so the callback must copy what it wants to
    // keep.
    const int32_t format = audio_type_;
    cb_(id_, &format, 2, a.data.data(), int(a.data.size()), cb_user_);
}

void TalkStream::Close()
{
    {
        // Waits for a callback running on another thread. The lock ends before the link is closed,
        // so a reader waiting for it can go on, see closed_ and leave.
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        closed_ = true;
        cb_ = nullptr;
    }
    // Null when no connection was opened. The end message has to go out before the link closes.
    if (link_) {
        link_->Send(wire::kStreamEnd, {});
        link_->Close();
    }
}

int TalkStream::MediaControl(int command)
{
    if (command != 1 && command != 2)
        return TARNLINK_ERR_BAD_ARG;
    {
        // Off waits for a running callback, so none follows the return.
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        // Set before the command is sent, so the first block after switching on is not dropped. It
        // keeps the new value even if the talk has ended or the send fails.
        media_on_ = command == 1;
    }
    if (ended_ || !link_->alive())
        return TARNLINK_ERR_RECV;
    return link_->Send(wire::kMediaControl, wire::EncodeU32(uint32_t(command)));
}

int TalkStream::SetVoiceCallback(TarnlinkVoiceProc cb, void* user)
{
    // Callback and user change together under the lock, so a block never meets one without the
    // other. A null callback drops the audio.
    std::lock_guard<std::recursive_mutex> lock(cb_mu_);
    cb_ = cb;
    cb_user_ = user;
    return TARNLINK_OK;
}

// Does not look at media_on_: that switch gates the device's audio, not the caller's.
int TalkStream::Send(const TarnlinkVoiceBlock& block)
{
    if (!block.data || block.length == 0 || block.length > TARNLINK_TALK_BLOCK_MAX)
        return TARNLINK_ERR_BAD_ARG;
    if (ended_ || !link_->alive())
        return TARNLINK_ERR_RECV;
    return link_->Send(wire::kTalkAudio,
                       wire::EncodeTalkAudio(uint16_t(audio_type_), std::span<const uint8_t>(block.data, block.length)));
}

// ---- Calls of the C face --------------------------------------------------------

namespace {

// The kind check is what makes the cast valid; the id of a live or playback stream gives null, and
// the calls below answer BAD_STREAM.
std::shared_ptr<TalkStream> FindTalk(int talk)
{
    auto s = FindStream(talk);
    return s && s->kind() == StreamKind::Talk ? std::static_pointer_cast<TalkStream>(s) : nullptr;
}

}  // namespace

int VoiceStreamConnect(int* talk, int login, const TarnlinkTalkRequest* req)
{
    if (!talk || !req)
        return TARNLINK_ERR_BAD_ARG;
    *talk = -1;
    if (req->transport != 1)
        return TARNLINK_ERR_NOT_SUPPORTED;
    // Channel 0 is the device itself, n its channel n.
    if (!talvoro::linkcore::ChannelValid(req->channel, wire::kLastChannel + 1) ||
        !wire::TalkAudioTypeKnown(req->audio_type))
        return TARNLINK_ERR_BAD_ARG;
    auto session = FindSession(login);
    if (!session)
        return TARNLINK_ERR_BAD_LOGIN;
    std::string host;
    wire::Token token;
    uint16_t port = 0;
    int rc = session->TalkTarget(&host, &token, &port);
    if (rc != TARNLINK_OK)
        return rc;
    // A port in the request overrides the device's: with 8002 from TalkTarget, 0 keeps 8002 and
    // 9000 connects to 9000.
    if (req->port)
        port = req->port;
    // make_shared is needed here, as Open passes weak_from_this to the link.
    return ConnectStream(
        talk, login, [&](int id) { return std::make_shared<TalkStream>(id, login, req->audio_type); },
        [&](TalkStream& s) { return s.Open(host, port, token, *req); });
}

int VoiceStreamDisconnect(int talk) { return RemoveStream(talk, StreamKind::Talk); }

int VoiceStreamCB(int talk, TarnlinkVoiceProc cb, void* user)
{
    auto s = FindTalk(talk);
    return s ? s->SetVoiceCallback(cb, user) : TARNLINK_ERR_BAD_STREAM;
}

int VoiceStreamSend(int talk, const TarnlinkVoiceBlock* block)
{
    if (!block)
        return TARNLINK_ERR_BAD_ARG;
    auto s = FindTalk(talk);
    return s ? s->Send(*block) : TARNLINK_ERR_BAD_STREAM;
}

}  // namespace tarnlink
