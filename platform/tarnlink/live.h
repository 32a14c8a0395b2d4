// A live stream: its own media connection, whose reader thread calls the
// frame callback.
#pragma once

#include "link.h"
#include "stream.h"
#include "tarnlink.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace tarnlink {

class LiveStream final : public MediaStream, public std::enable_shared_from_this<LiveStream> {
public:
    LiveStream(int id, int login, int channel) : id_(id), login_(login), channel_(channel) {}

    // Connects the media connection and attaches it to the stream.
    int Open(const std::string& host, uint16_t port, const wire::Token& token, const TarnlinkLiveRequest& req);
    // Closes the connection; no frame callback after the return (unless
    // called from this stream's own callback, which is then the last).
    void Close() override;
    int MediaControl(int command) override;
    int SetCallback(TarnlinkStreamProc cb, void* user) override;
    StreamKind kind() const override { return StreamKind::Live; }
    int login() const override { return login_; }
    void OnPush(const wire::Header& h, std::span<const uint8_t> body) override;
    void OnLinkEnded() override { ended_ = true; }

private:

    const int id_;
    const int login_;
    const int channel_;
    std::shared_ptr<Link> link_;
    std::atomic<bool> ended_{false};

    // Held around each frame callback; recursive so the callback may
    // control or close its own stream.
    std::recursive_mutex cb_mu_;
    TarnlinkStreamProc cb_ = nullptr;
    void* cb_user_ = nullptr;
    bool media_on_ = false;
    bool await_key_ = false;  // after media on: drop frames until a key frame
    bool closed_ = false;
};

}  // namespace tarnlink
