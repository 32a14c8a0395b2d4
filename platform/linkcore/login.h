// One login of a device link: its control connection (a link of type L),
// and the worker thread that delivers the login's notes (events, status
// changes) in order and logs in again after a loss, every reconnect time.
// The link library says how it connects, what it delivers and what a
// device forgets with its old connection.
//
// Lock order: mu_ before the link's locks; no note is delivered with mu_ held.
#pragma once

#include "library_frame.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace talvoro::linkcore {

template <class L, class Note>
class LoginCore {
public:
    virtual ~LoginCore()
    {
        if (worker_.joinable())
            worker_.detach();
    }

protected:
    explicit LoginCore(const std::atomic<int>& reconnect_ms) : reconnect_ms_(reconnect_ms) {}

    // Connects and logs in; on success the link runs (see Adopt): ok (0)
    // or the library's error.
    virtual int Connect() = 0;
    virtual void Deliver(const Note& n) = 0;
    // After logging in again: what the device forgot with the old connection.
    virtual void Reconnected() = 0;
    virtual Note OnlineNote() const = 0;

    // The first login, on the caller's thread; starts the worker on success.
    template <class Self>
    int Begin(std::shared_ptr<Self> self)
    {
        const int rc = Connect();
        if (rc != 0)
            return rc;
        worker_ = StartThread(std::move(self), [](Self& s) { s.Work(); });
        return 0;
    }

    // A link whose pushes go to self->OnPush and whose loss to self->Lost,
    // while self lives.
    template <class Self, class... Args>
    static std::shared_ptr<L> LinkFor(std::weak_ptr<Self> weak, Args&&... args)
    {
        return std::make_shared<L>(
            std::forward<Args>(args)...,
            [weak](const auto& h, std::span<const uint8_t> body) {
                if (auto s = weak.lock())
                    s->OnPush(h, body);
            },
            [weak](int) {
                if (auto s = weak.lock())
                    s->Lost();
            });
    }

    // Makes link the login's connection and starts it, with take(), under
    // the login's lock, taking what the login reply said; false (the link
    // closed) when the login ended meanwhile.
    template <class Take>
    bool Adopt(const std::shared_ptr<L>& link, Take take)
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!stop_) {
                link_ = link;
                take();
                online_ = true;
                link->Start();
                return true;
            }
        }
        link->Close();
        return false;
    }

    // Ends the login: the link to say goodbye on and close (null when there
    // is none or the login had ended already, then *first is false). also()
    // runs under the login's lock.
    template <class Also>
    std::shared_ptr<L> End(bool* first, Also also)
    {
        std::lock_guard<std::mutex> lock(mu_);
        *first = !stop_;
        if (stop_)
            return nullptr;
        stop_ = true;
        also();
        online_ = false;
        cv_.notify_all();
        return std::move(link_);
    }
    // After End: closes the link and waits for the worker, unless called
    // from it (a logout from a callback: the worker ends after it).
    void Finish(const std::shared_ptr<L>& link)
    {
        if (link)
            link->Close();
        JoinOrDetach(worker_);
    }

    // The running connection; null while the device is away.
    std::shared_ptr<L> Current()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return online_ ? link_ : nullptr;
    }

public:
    // The connection ended by itself: off line until the worker logs in again.
    void Lost(const Note& offline)
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_ || !online_)
            return;
        online_ = false;
        lost_ = true;
        link_.reset();
        notes_.push_back(offline);
        cv_.notify_all();
    }

    void Queue(const Note& n)
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_)
            return;
        // A caller that never takes its notes must not grow the queue without end.
        if (notes_.size() >= 4096)
            notes_.pop_front();
        notes_.push_back(n);
        cv_.notify_all();
    }

    void Work()
    {
        std::unique_lock<std::mutex> lock(mu_);
        while (!stop_) {
            if (!notes_.empty()) {
                const Note n = notes_.front();
                notes_.pop_front();
                lock.unlock();
                Deliver(n);
                lock.lock();
                continue;
            }
            if (lost_) {
                lock.unlock();
                const int rc = Connect();
                if (rc == 0)
                    Reconnected();
                lock.lock();
                if (stop_)
                    break;
                if (rc == 0) {
                    lost_ = false;
                    notes_.push_back(OnlineNote());
                } else {
                    cv_.wait_for(lock, std::chrono::milliseconds(reconnect_ms_.load()), [this] { return stop_; });
                }
                continue;
            }
            cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_ || lost_ || !notes_.empty(); });
        }
    }

protected:
    std::mutex mu_;  // guards the state below and the library's own login state
    std::condition_variable cv_;
    std::shared_ptr<L> link_;
    bool online_ = false;
    bool lost_ = false;
    bool stop_ = false;

private:
    const std::atomic<int>& reconnect_ms_;
    std::deque<Note> notes_;
    std::thread worker_;
};

}  // namespace talvoro::linkcore
