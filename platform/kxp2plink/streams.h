// Live streams, playback streams and talks: each on a connection of its
// own, whose reader thread calls the object's callback with the object's
// callback lock held (recursive, so the callback may control or close its
// own object).
#pragma once

#include "library.h"
#include "link.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace kxp2plink {

class Session;

class MediaObject : public Object, public std::enable_shared_from_this<MediaObject> {
public:
    MediaObject(ObjectKind kind, int login) : kind_(kind), login_(login) {}
    ObjectKind kind() const override { return kind_; }
    int login() const override { return login_; }
    void Close() override;
    void SetId(int id);

protected:
    // Connects to the login's device and sends first (its token filled in).
    template <class M>
    int Open(Session& session, M first, std::vector<uint8_t>* payload);
    virtual void OnPush(const wire::Header& h, std::span<const uint8_t> body) = 0;
    // Reads a push of M's type into out: false for any other push (a
    // STREAM_END marks the object ended); one that does not read ends the
    // connection, as does Break.
    template <class M>
    bool Take(const wire::Header& h, std::span<const uint8_t> body, M& out)
    {
        if (h.type == wire::kStreamEnd)
            ended_ = true;
        if (h.type != M::kType)
            return false;
        if (wire::Parse(body, out))
            return true;
        Break();
        return false;
    }
    // The peer broke the framing: the object ends (from its own reader).
    void Break()
    {
        ended_ = true;
        link_->Close();
    }

    const ObjectKind kind_;
    const int login_;
    std::shared_ptr<Link> link_;
    std::atomic<bool> ended_{false};  // the connection ended by itself
    std::recursive_mutex cb_mu_;      // held around each callback
    bool closed_ = false;             // under cb_mu_
    int id_ = -1;                     // under cb_mu_

private:
    int OpenRaw(const std::string& host, uint16_t port, uint16_t type, const std::vector<uint8_t>& body,
                std::vector<uint8_t>* payload);
};

// A live or playback stream: frames into the header room, to the callback.
class FrameStream : public MediaObject {
public:
    using MediaObject::MediaObject;
    int SetCallback(KXP2PLinkFrameProc cb, void* user);

protected:
    // Precondition: cb_mu_ held, not closed, a callback set.
    void Deliver(const wire::Frame& f);
    KXP2PLinkFrameProc cb_ = nullptr;
    void* user_ = nullptr;
    std::vector<uint8_t> room_;  // the frame being delivered: header room and payload
};

class LiveStream final : public FrameStream {
public:
    explicit LiveStream(int login) : FrameStream(ObjectKind::Live, login) {}
    int Connect(Session& session, const KXP2PLinkLiveRequest& request);
    int SetAudio(bool on);

private:
    void OnPush(const wire::Header& h, std::span<const uint8_t> body) override;
    bool await_key_ = true;  // after a callback is set: frames from the next key frame
};

class PlaybackStream final : public FrameStream {
public:
    explicit PlaybackStream(int login) : FrameStream(ObjectKind::Playback, login) {}
    int Connect(Session& session, const wire::PlayOpen& open);
    int Control(int command);
    int Position(const wire::Time& t);
    int Speed(int speed);

private:
    void OnPush(const wire::Header& h, std::span<const uint8_t> body) override;
    // Under cb_mu_.
    uint32_t generation_ = 0;
    bool paused_ = true;
    bool delivered_ = false;  // a frame of the current position was delivered
    uint32_t next_ = 0;       // the sequence after the last delivered frame
};

class Talk final : public MediaObject {
public:
    explicit Talk(int login) : MediaObject(ObjectKind::Talk, login) {}
    int Connect(Session& session, int channel, int audio_type);
    int SetCallback(KXP2PLinkTalkProc cb, void* user);
    int Control(bool on);
    int Send(const KXP2PLinkVoiceData& audio);

private:
    void OnPush(const wire::Header& h, std::span<const uint8_t> body) override;
    int audio_type_ = 0;
    KXP2PLinkTalkProc cb_ = nullptr;
    void* user_ = nullptr;
};

}  // namespace kxp2plink
