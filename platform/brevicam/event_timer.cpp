// The push-subscription timer: one thread that renews each registered
// subscription when a share of its term has passed, and reports those
// whose renewal failed to the disconnect handler.
//
// Lock: Timer::mu guards the entries, the busy mark and the handler; it is
// never held across a request or a handler call.
#include "onvif_events.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultTermSeconds = 60;

struct Entry {
    const OnvifRequestDescriptor* key;  // the caller's pointer: its identity
    OnvifRequestDescriptor copy;
    int term_seconds;
    Clock::time_point due;
};

class Timer {
public:
    bool Add(const OnvifRequestDescriptor* d)
    {
        if (!d || !d->subscription_address[0])
            return false;
        auto e = std::unique_ptr<Entry>(new (std::nothrow) Entry{d, *d, 0, {}});
        if (!e)
            return false;
        e->copy.cancel = nullptr;
        e->term_seconds = d->termination_seconds > 0 ? d->termination_seconds : kDefaultTermSeconds;
        std::lock_guard<std::mutex> lock(mu_);
        e->due = Clock::now() + Wait(e->term_seconds);
        std::erase_if(entries_, [&](const std::unique_ptr<Entry>& x) { return x->key == d; });
        entries_.push_back(std::move(e));
        if (!thread_.joinable()) {
            stop_ = false;
            cancel_ = onvif_cancel_new();
            thread_ = std::thread([this] { Run(); });
        }
        cv_.notify_all();
        return true;
    }

    bool Remove(const OnvifRequestDescriptor* d)
    {
        std::unique_lock<std::mutex> lock(mu_);
        const size_t before = entries_.size();
        std::erase_if(entries_, [&](const std::unique_ptr<Entry>& x) { return x->key == d; });
        const bool found = entries_.size() != before;
        if (busy_ == d) {
            // Its renewal ends at once; no report follows, since the entry
            // is gone when it returns.
            onvif_cancel(cancel_);
            idle_cv_.wait(lock, [&] { return busy_ != d; });
        }
        return found;
    }

    void Shutdown()
    {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
            onvif_cancel(cancel_);
            thread = std::move(thread_);
        }
        cv_.notify_all();
        if (!thread.joinable())
            return;
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();  // a handler ending the library: the loop ends after it
            return;
        }
        thread.join();
        std::lock_guard<std::mutex> lock(mu_);
        onvif_cancel_free(cancel_);
        cancel_ = nullptr;
    }

    void SetHandler(onvif_subscribe_disconnect_fn handler, void* user)
    {
        std::lock_guard<std::mutex> lock(mu_);
        handler_ = handler;
        user_ = user;
    }

    void Tune(double share, int min_wait_ms)
    {
        share_.store(share);
        min_wait_ms_.store(min_wait_ms);
    }

private:
    Clock::duration Wait(int term_seconds) const
    {
        const auto wait = std::chrono::milliseconds(int64_t(term_seconds * 1000.0 * share_.load()));
        return std::max<Clock::duration>(wait, std::chrono::milliseconds(min_wait_ms_.load()));
    }

    void Run()
    {
        std::unique_lock<std::mutex> lock(mu_);
        while (!stop_) {
            Entry* next = nullptr;
            for (const auto& e : entries_)
                if (!next || e->due < next->due)
                    next = e.get();
            if (!next) {
                cv_.wait(lock, [&] { return stop_ || !entries_.empty(); });
                continue;
            }
            if (next->due > Clock::now()) {
                // A copy: the wait reads the time again after waking, and
                // the entry may have been removed meanwhile.
                const Clock::time_point due = next->due;
                cv_.wait_until(lock, due);
                continue;
            }
            busy_ = next->key;
            OnvifRequestDescriptor d = next->copy;
            d.cancel = cancel_;
            onvif_cancel_reset(cancel_);
            const int term = next->term_seconds;
            lock.unlock();
            OnvifRenewRequest request{term};
            OnvifRenewAnswer answer{};
            const bool renewed = onvif_Renew(&d, &request, &answer) == 1;
            lock.lock();
            auto it = std::find_if(entries_.begin(), entries_.end(),
                                   [&](const std::unique_ptr<Entry>& x) { return x->key == busy_; });
            if (it != entries_.end()) {
                if (renewed) {
                    // The device's own term when it gives one.
                    const int64_t granted = answer.current_time && answer.termination_time > answer.current_time
                                                ? answer.termination_time - answer.current_time
                                                : term;
                    (*it)->due = Clock::now() + Wait(int(std::min<int64_t>(granted, term)));
                } else {
                    const std::unique_ptr<Entry> lost = std::move(*it);
                    entries_.erase(it);
                    const onvif_subscribe_disconnect_fn handler = handler_;
                    void* user = user_;
                    lock.unlock();
                    if (handler)
                        handler(&lost->copy, user);
                    lock.lock();
                }
            }
            busy_ = nullptr;
            idle_cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;       // wakes the thread: new entries, stop
    std::condition_variable idle_cv_;  // a renewal or report has ended
    std::vector<std::unique_ptr<Entry>> entries_;
    const OnvifRequestDescriptor* busy_ = nullptr;  // key of the renewal under way
    OnvifCancel* cancel_ = nullptr;
    bool stop_ = false;
    std::thread thread_;
    onvif_subscribe_disconnect_fn handler_ = nullptr;
    void* user_ = nullptr;
    std::atomic<double> share_{0.5};
    std::atomic<int> min_wait_ms_{1000};
};

// Lives as long as the process; its thread is ended by
// onvif_event_timer_shutdown (the library's unload).
Timer& timer()
{
    static Timer* t = new Timer;
    return *t;
}

}  // namespace

int onvif_event_timer_init(const OnvifRequestDescriptor* subscription) { return timer().Add(subscription) ? 1 : 0; }

int onvif_event_timer_deinit(const OnvifRequestDescriptor* subscription)
{
    return timer().Remove(subscription) ? 1 : 0;
}

void onvif_event_timer_shutdown() { timer().Shutdown(); }

void onvif_event_timer_tune(double share, int min_wait_ms) { timer().Tune(share, min_wait_ms); }

void onvif_set_subscribe_disconnect_cb(onvif_subscribe_disconnect_fn handler, void* user)
{
    timer().SetHandler(handler, user);
}
