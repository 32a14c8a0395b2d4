/*
 * Carries messages from any thread to window handlers through one queue that is emptied on the GUI
 * thread. PostTo and SendTo put an entry in with Enqueue, which schedules a Drain; Drain pops
 * entries one by one, and Deliver looks the window up again and runs its handler. A send made on
 * the GUI thread skips the queue, so it can overtake messages posted earlier. The window table and
 * the queue have a mutex each; the hub does not hold both at once, and handlers run under neither.
 */
#include "message_hub.h"

#include <QThread>

namespace talvoro {

// A sender waiting on another thread for its handler.
struct QtMessageHub::SendWait {
    enum State { kWaiting, kHandled, kDropped };
    std::mutex mutex;
    std::condition_variable cond;
    State state = kWaiting;

    // The state changes under the mutex, so a sender that has tested it but not yet begun to wait
    // cannot miss the wake-up. The caller's shared_ptr keeps this object alive through notify_all
    // even if the sender has already returned.
    void Finish(State s)
    {
        {
            std::lock_guard lock(mutex);
            state = s;
        }
        cond.notify_all();
    }
};

QtMessageHub::QtMessageHub(QObject* parent) : QObject(parent) {}

QtMessageHub::~QtMessageHub()
{
    if (installed_)
        SetMessagePort(nullptr);
    std::deque<Entry> gone;
    {
        std::lock_guard lock(queue_mutex_);
        closing_ = true;
        // Swapped out so that senders are woken and payloads freed without the queue lock.
        gone.swap(queue_);
    }
    for (Entry& e : gone)
        if (e.wait)
            e.wait->Finish(SendWait::kDropped);
}

void QtMessageHub::Install()
{
    installed_ = true;
    SetMessagePort(this);
}

bool QtMessageHub::OnGuiThread() const { return QThread::currentThread() == thread(); }

WindowId QtMessageHub::OpenWindow(QObject* owner, HubHandler handler)
{
    WindowId id;
    {
        std::lock_guard lock(windows_mutex_);
        id = next_id_++;
        windows_[id] = std::make_shared<const Window>(Window{std::move(handler)});
    }
    // With the hub as context object the connection ends with the hub, so an owner that outlives
    // it does not call into a destroyed one.
    if (owner)
        connect(owner, &QObject::destroyed, this, [this, id] { CloseWindow(id); });
    return id;
}

bool QtMessageHub::OpenMainWindow(QObject* owner, HubHandler handler)
{
    {
        std::lock_guard lock(windows_mutex_);
        if (windows_.count(kMainWindow))
            return false;
        windows_[kMainWindow] = std::make_shared<const Window>(Window{std::move(handler)});
    }
    if (owner)
        connect(owner, &QObject::destroyed, this, [this] { CloseWindow(kMainWindow); });
    return true;
}

void QtMessageHub::CloseWindow(WindowId window)
{
    // Declared outside the lock so that the handler and its captures are destroyed after the mutex
    // is released; a destructor that calls the hub would otherwise deadlock.
    std::shared_ptr<const Window> gone;
    {
        std::lock_guard lock(windows_mutex_);
        auto it = windows_.find(window);
        if (it == windows_.end())
            return;
        gone = std::move(it->second);
        windows_.erase(it);
    }
    // Its queued messages are dropped when their turn comes; senders waiting
    // for it are let go now.
    ReleaseSenders([window](const Entry& e) { return e.window == window; });
}

void QtMessageHub::ReleaseSenders(const std::function<bool(const Entry&)>& pred)
{
    std::vector<std::shared_ptr<SendWait>> released;
    {
        std::lock_guard lock(queue_mutex_);
        for (auto it = queue_.begin(); it != queue_.end();) {
            if (it->wait && pred(*it)) {
                released.push_back(std::move(it->wait));
                it = queue_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& w : released)
        w->Finish(SendWait::kDropped);
}

bool QtMessageHub::IsOpen(WindowId window) const { return Find(window) != nullptr; }

std::shared_ptr<const QtMessageHub::Window> QtMessageHub::Find(WindowId window) const
{
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(window);
    return it == windows_.end() ? nullptr : it->second;
}

bool QtMessageHub::IsClosing() const
{
    std::lock_guard lock(queue_mutex_);
    return closing_;
}

bool QtMessageHub::Refusing() const { return IsAppClosing() || IsClosing(); }

size_t QtMessageHub::Pending() const
{
    std::lock_guard lock(queue_mutex_);
    return queue_.size();
}

bool QtMessageHub::Enqueue(Entry entry)
{
    // Only an early refusal: the window may still close before the entry is queued, which Deliver
    // catches by looking it up again.
    if (!IsOpen(entry.window))
        return false;
    bool schedule = false;
    {
        std::lock_guard lock(queue_mutex_);
        // Tested under the lock that Closing takes to set the flag, so a waiting send is either
        // queued in time for Closing to release it or refused here.
        if (closing_ || IsAppClosing())
            return false;
        queue_.push_back(std::move(entry));
        // Three posts before the GUI thread gets a turn schedule one Drain: the first finds the
        // flag false, the other two find it true.
        schedule = !drain_scheduled_;
        drain_scheduled_ = true;
    }
    if (schedule)
        gui_calls_.Post([this] { Drain(); });
    return true;
}

void QtMessageHub::Drain()
{
    size_t count;
    {
        std::lock_guard lock(queue_mutex_);
        // Cleared before any handler runs, so a message posted by a handler schedules a Drain of
        // its own.
        drain_scheduled_ = false;
        count = queue_.size();
    }
    for (size_t i = 0; i < count; ++i) {
        Entry e;
        {
            std::lock_guard lock(queue_mutex_);
            // The count is only an upper limit: a handler may close a window, which takes entries
            // off, or run an event loop in which a nested Drain empties the queue.
            if (queue_.empty())
                break;
            e = std::move(queue_.front());
            queue_.pop_front();
        }
        Deliver(e);
    }
    bool schedule = false;
    {
        std::lock_guard lock(queue_mutex_);
        if (!queue_.empty() && !drain_scheduled_) {
            drain_scheduled_ = true;
            schedule = true;
        }
    }
    if (schedule)
        gui_calls_.Post([this] { Drain(); });
}

void QtMessageHub::Deliver(Entry& e)
{
    // This reference keeps the handler alive while it runs, even if it closes its own window.
    const std::shared_ptr<const Window> w = Find(e.window);
    if (!w || !w->handler) {
        if (e.wait)
            e.wait->Finish(SendWait::kDropped);
        return;
    }
    w->handler(e.message);
    if (e.wait)
        e.wait->Finish(SendWait::kHandled);
}

bool QtMessageHub::PostTo(WindowId window, HubMessage message)
{
    if (Refusing())
        return false;
    return Enqueue(Entry{window, std::move(message), nullptr});
}

bool QtMessageHub::SendTo(WindowId window, HubMessage message)
{
    if (Refusing())
        return false;
    // Waiting here would block the very thread that has to drain the queue, so the handler is
    // called directly.
    if (OnGuiThread()) {
        const std::shared_ptr<const Window> w = Find(window);
        if (!w || !w->handler)
            return false;
        w->handler(message);
        return true;
    }
    auto wait = std::make_shared<SendWait>();
    if (!Enqueue(Entry{window, std::move(message), wait}))
        return false;
    std::unique_lock lock(wait->mutex);
    wait->cond.wait(lock, [&] { return wait->state != SendWait::kWaiting; });
    return wait->state == SendWait::kHandled;
}

bool QtMessageHub::Post(WindowId window, unsigned message, intptr_t wparam, intptr_t lparam)
{
    return PostTo(window, HubMessage{message, wparam, lparam, nullptr});
}

bool QtMessageHub::Relay(const RelayMessage& relay)
{
    auto record = std::make_shared<RelayPayload>();
    record->relay = relay;
    HubMessage m{kUmRelay, 0, 0, std::move(record)};
    return relay.send ? SendTo(kMainWindow, std::move(m)) : PostTo(kMainWindow, std::move(m));
}

bool QtMessageHub::PostOwned(WindowId window, unsigned message, intptr_t wparam,
                             std::unique_ptr<MessagePayload> payload)
{
    return PostTo(window, HubMessage{message, wparam, 0, std::shared_ptr<MessagePayload>(std::move(payload))});
}

void QtMessageHub::Closing()
{
    {
        // Set before the sweep, so that no new sender can queue itself behind it and be left
        // waiting.
        std::lock_guard lock(queue_mutex_);
        closing_ = true;
    }
    ReleaseSenders([](const Entry&) { return true; });
}

}  // namespace talvoro
