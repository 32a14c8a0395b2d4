// One login: its control connection, the worker thread that delivers
// events and logs in again after a loss, and its event subscriptions.
#pragma once

#include "link.h"
#include "tarnlink.h"
#include "wire.h"

#include <linkcore/login.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tarnlink {

struct SessionEvent {
    int code;
    int data[5];
};

class Session : public std::enable_shared_from_this<Session>,
                public talvoro::linkcore::LoginCore<Link, SessionEvent> {
public:
    Session(int id, const TarnlinkLoginInfo& info);
    ~Session() override;

    // First login, on the caller's thread; starts the worker on success.
    int Login();
    // Ends the login; waits for the worker unless called from it.
    void Logout();

    // A request over the control connection; OFFLINE while the device is away.
    int Request(uint16_t type, std::span<const uint8_t> body, std::vector<uint8_t>* payload = nullptr);

    // What a media connection needs: address, token, the media port that
    // the device announced. OFFLINE while away.
    int MediaTarget(std::string* host, wire::Token* token, uint16_t* media_port);
    // The same for a talk: the talk port the device announced, else its
    // media port.
    int TalkTarget(std::string* host, wire::Token* token, uint16_t* port);
    int id() const { return id_; }

    int Subscribe(int mask, TarnlinkEventProc cb, void* user);
    int SubscribeEx(int mask, TarnlinkEventExProc cb, void* user);
    int Unsubscribe(int mask);

    // The control connection's pushes and end (on its reader thread).
    void OnPush(const wire::Header& h, std::span<const uint8_t> body);
    void Lost();

private:
    using Event = SessionEvent;

    // Connects and logs in; on success the link runs and the session is online.
    int Connect() override;
    void Deliver(const Event& e) override;
    void Reconnected() override;
    Event OnlineNote() const override { return Event{TARNLINK_EVENT_ONLINE, {0, 0, 0, 0, 0}}; }
    int SendMask();

    const int id_;
    const std::string host_;
    const uint16_t port_;
    const std::string user_;
    std::string password_;

    // Guarded by the login's mu_.
    wire::Token token_{};
    uint16_t media_port_ = 0;
    uint16_t talk_port_ = 0;

    // Held around each event callback; recursive so a callback may
    // subscribe, unsubscribe or log out on its own thread.
    std::recursive_mutex cb_mu_;
    std::atomic<bool> ended_{false};  // set by Logout; read before each callback
    TarnlinkEventProc cb_ = nullptr;
    void* cb_user_ = nullptr;
    int cb_mask_ = 0;
    TarnlinkEventExProc cbx_ = nullptr;
    void* cbx_user_ = nullptr;
    int cbx_mask_ = 0;
};

}  // namespace tarnlink
