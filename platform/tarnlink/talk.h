// A talk: its own connection to the device, which carries audio blocks
// both ways; the reader thread hands the device's blocks to the callback
// while the device's audio is on.
#pragma once

#include "link.h"
#include "stream.h"
#include "tarnlink.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace tarnlink {

class TalkStream final : public MediaStream, public std::enable_shared_from_this<TalkStream> {
public:
    TalkStream(int id, int login, int32_t audio_type) : id_(id), login_(login), audio_type_(audio_type) {}

    int Open(const std::string& host, uint16_t port, const wire::Token& token, const TarnlinkTalkRequest& req);
    // No callback after the return (unless called from this talk's own
    // callback, which is then the last).
    void Close() override;
    // 1 on, 2 off (no callback after the return).
    int MediaControl(int command) override;
    int SetCallback(TarnlinkStreamProc, void*) override { return TARNLINK_ERR_BAD_STREAM; }
    int SetVoiceCallback(TarnlinkVoiceProc cb, void* user);
    int Send(const TarnlinkVoiceBlock& block);
    StreamKind kind() const override { return StreamKind::Talk; }
    int login() const override { return login_; }
    void OnPush(const wire::Header& h, std::span<const uint8_t> body) override;
    void OnLinkEnded() override { ended_ = true; }

private:
    const int id_;
    const int login_;
    const int32_t audio_type_;
    std::shared_ptr<Link> link_;
    std::atomic<bool> ended_{false};

    // Held around each callback; recursive so the callback may control or
    // close its own talk.
    std::recursive_mutex cb_mu_;
    TarnlinkVoiceProc cb_ = nullptr;
    void* cb_user_ = nullptr;
    bool media_on_ = false;
    bool closed_ = false;
};

}  // namespace tarnlink
