// CClientManager: the pool of 512 logins; a LoginHandle is an index. Each
// slot has a state word: free, logging in, used, logging out. Only used
// slots are reachable by operations, and an operation holds its session
// through a SessionRef, which a logout waits for.
#pragma once

#include "application/client.h"
#include "application/state_words.h"

#include <drsa_types.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace DRSA_ApplicationLayer {

class CProtocolTable;

// An operation's hold on a used session.
class SessionRef {
public:
    SessionRef() = default;
    explicit SessionRef(CClient* c) : client_(c) {}
    SessionRef(SessionRef&& o) noexcept : client_(o.client_) { o.client_ = nullptr; }
    SessionRef& operator=(SessionRef&&) = delete;
    ~SessionRef()
    {
        if (client_)
            client_->Ops().Leave();
    }
    explicit operator bool() const { return client_ != nullptr; }
    CClient* operator->() const { return client_; }
    CClient& operator*() const { return *client_; }

private:
    CClient* client_ = nullptr;
};

class CClientManager {
public:
    static constexpr int kSize = DRSA_MAX_LOGINS;
    enum : int { kFree = 1, kUsed = 2, kLoggingIn = 3, kLoggingOut = 4 };

    explicit CClientManager(const CProtocolTable* protocols);

    int Init();  // allocation allowed
    // No allocation from now on (logins starting later fail with 10007).
    void StopAllocating();
    // Waits until no slot is logging in or being logged out by another thread.
    void WaitSettled();
    // Every slot free (the service has logged them out); 1 when not initialised.
    int Uninit();
    // The first free slot in index order becomes logging in; 1 when none or
    // not initialised.
    int Alloc(int* index);
    // A logging-in slot becomes used.
    int Publish(int index);
    // A used slot becomes logging out; the caller then owns the logout.
    // 1 when it is not used.
    int BeginLogout(int index);
    // Any slot becomes free; waiters on a logout wake.
    int Free(int index);
    // A used session with its operations gate entered, or empty.
    SessionRef Acquire(int index);
    // While the slot is being logged out by another thread, waits until that
    // logout has ended: a close that lost the race to a logout returns only
    // once its stream is gone. Returns at once inside a callback (a library
    // thread must not wait for a logout that waits for it).
    void WaitWhileLoggingOut(int index);
    int State(int index) const;
    int Count() const;  // slots not free
    CClient& At(int index) { return clients_[index]; }

private:
    // Leaf lock: guards the state words only. It is taken before a
    // session's GateLock (Acquire), never after.
    mutable std::mutex mutex_;
    std::condition_variable freed_;  // a slot left logging in or logging out
    bool initialised_ = false;
    StateWords<kSize> state_;
    std::unique_ptr<CClient[]> clients_;
};

// Marks the calling thread as running the logout of a slot, so that closes
// it makes meanwhile (callbacks of that logout) do not wait for it.
class LogoutScope {
public:
    explicit LogoutScope(int index);
    ~LogoutScope();
    LogoutScope(const LogoutScope&) = delete;
    LogoutScope& operator=(const LogoutScope&) = delete;
    static bool Running(int index);

private:
    int previous_;
};

}  // namespace DRSA_ApplicationLayer
