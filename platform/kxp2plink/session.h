// One login: where the device is, its control connection, the worker that
// delivers status and event callbacks and logs in again after a loss.
#pragma once

#include "link.h"
#include "kxp2plink.h"
#include "wire.h"

#include <linkcore/login.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kxp2plink {

// A status change, else a device event.
struct SessionNote {
    bool status = false;
    int code = 0;
    int d[3] = {0, 0, 0};
};

class Session : public std::enable_shared_from_this<Session>,
                public talvoro::linkcore::LoginCore<Link, SessionNote> {
public:
    Session(int id, const KXP2PLinkLoginBlock& block);
    ~Session() override;

    // First login, on the caller's thread; starts the worker on success.
    int Login();
    // Ends the login; waits for the worker and a running callback unless
    // called from the worker itself.
    void Logout();

    // A request over the control connection: the device's status (payload
    // filled on 0) or the library's error; OFFLINE while the device is away.
    int Request(uint16_t type, std::span<const uint8_t> body, std::vector<uint8_t>* payload);
    template <class M>
    int Ask(const M& m, std::vector<uint8_t>* payload = nullptr)
    {
        return Request(M::kType, wire::Body(m), payload);
    }
    // Asks and reads the reply's payload into *reply (PROTOCOL when it is
    // not one).
    template <class M, class R>
    int AskFor(const M& m, R* reply)
    {
        std::vector<uint8_t> payload;
        const int rc = Ask(m, &payload);
        if (rc != KXP2PLINK_OK)
            return rc;
        return wire::Parse(payload, *reply) ? KXP2PLINK_OK : KXP2PLINK_ERR_PROTOCOL;
    }
    // Where a media connection goes and the token it presents; OFFLINE
    // while away.
    int MediaTarget(std::string* host, uint16_t* port, wire::Token* token);
    int channels() const { return channels_; }
    void Info(KXP2PLinkSessionInfo* info);

    int SetStatusCallback(KXP2PLinkStatusProc cb, void* user);
    int Subscribe(int mask, KXP2PLinkEventProc cb, void* user);
    int Unsubscribe(int mask);

    // The control connection's pushes and end (on its reader thread).
    void OnPush(const wire::Header& h, std::span<const uint8_t> body);
    void Lost();

private:
    using Note = SessionNote;

    // Finds the device, connects and logs in; on success the link runs.
    int Connect() override;
    void Deliver(const Note& n) override;
    void Reconnected() override;
    Note OnlineNote() const override;
    int SendMask(uint32_t mask);

    const int id_;
    const std::string device_id_;
    const std::string user_;
    std::string password_;
    const std::string role_;

    // Guarded by the login's mu_.
    std::string host_;
    uint16_t port_ = 0;
    wire::Token token_{};
    std::atomic<int> channels_{0};

    // Held around each status and event callback; recursive so a callback
    // may change the callbacks or log out on its own thread.
    std::recursive_mutex cb_mu_;
    std::atomic<bool> ended_{false};
    KXP2PLinkStatusProc status_cb_ = nullptr;
    void* status_user_ = nullptr;
    KXP2PLinkEventProc event_cb_ = nullptr;
    void* event_user_ = nullptr;
    std::atomic<uint32_t> event_mask_{0};
};

}  // namespace kxp2plink
