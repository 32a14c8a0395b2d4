// A playback stream: its own media connection, whose reader thread calls
// the frame callback with the recording's frames, header blocks and, at the
// end, the end record.
//
// Pausing and jumping must not let a frame of before the change through
// after the call returns, though the device may have sent some already.
// So each play and each jump carries a new generation number, the device
// stamps every frame with the generation it plays for, and frames of an
// older generation are dropped here. A pause remembers the index of the
// last frame delivered; the next play asks the device to go on right after
// it, so frames dropped while pausing are sent again.
#pragma once

#include "link.h"
#include "stream.h"
#include "tarnlink.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnlink {

class HistoryStream final : public MediaStream, public std::enable_shared_from_this<HistoryStream> {
public:
    HistoryStream(int id, int login, const TarnlinkHistoryRequest& req) : id_(id), login_(login), req_(req) {}

    // Connects and attaches; record_types 0 plays every type.
    int Open(const std::string& host, uint16_t port, const wire::Token& token, uint32_t record_types);
    void Close() override;
    int MediaControl(int command) override;
    int SetCallback(TarnlinkStreamProc cb, void* user) override;
    StreamKind kind() const override { return StreamKind::Playback; }
    int login() const override { return login_; }
    void OnPush(const wire::Header& h, std::span<const uint8_t> body) override;
    void OnLinkEnded() override { ended_ = true; }

    int Position(int mode, const TarnlinkTime& t);
    int SetSpeed(int speed);
    // The last stream header block received (the default before one came).
    std::vector<uint8_t> HeaderBlock() const;
    uint32_t key() const { return key_; }

private:
    int Request(uint16_t type, std::span<const uint8_t> body);

    const int id_;
    const int login_;
    const TarnlinkHistoryRequest req_;
    uint32_t key_ = 0;
    std::shared_ptr<Link> link_;
    std::atomic<bool> ended_{false};

    mutable std::mutex block_mu_;
    std::vector<uint8_t> block_;

    // Held around each frame callback; recursive so the callback may
    // control or close its own stream. Guards everything below.
    std::recursive_mutex cb_mu_;
    TarnlinkStreamProc cb_ = nullptr;
    void* cb_user_ = nullptr;
    bool playing_ = false;
    bool closed_ = false;
    uint32_t generation_ = 0;
    bool have_last_ = false;  // a frame was delivered since the last jump
    uint32_t last_index_ = 0;
};

// Whether a <= b as times of one clock.
bool TimeNotAfter(const TarnlinkTime& a, const TarnlinkTime& b);

}  // namespace tarnlink
