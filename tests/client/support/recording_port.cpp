/*
 * Post, Relay and PostOwned each turn their arguments into one Message for Add, which alone
 * refuses, stores, wakes waiters and runs the hook. One mutex guards the list, the refusing flag
 * and the hook, and cond_ waits on it. Relays and Posts filter a copy from Messages(), so they
 * search without the lock.
 */
#include "recording_port.h"

#include <chrono>

namespace client_test {

using namespace talvoro;

RecordingPort::RecordingPort(bool install) : installed_(install)
{
    if (installed_)
        SetMessagePort(this);
}

RecordingPort::~RecordingPort()
{
    // Sets null and does not restore a port installed earlier, so the lifetimes of two installed
    // ports should not overlap.
    if (installed_)
        SetMessagePort(nullptr);
}

bool RecordingPort::Add(Message m)
{
    std::function<void(const Message&)> hook;
    {
        std::lock_guard lock(mutex_);
        if (refusing_)
            return false;  // m and its payload go here
        // Copied, not moved, because the hook still needs m; both copies share one payload.
        messages_.push_back(m);
        hook = hook_;
    }
    // Waiters wake before the hook runs, so WaitFor may return while the hook is still busy.
    cond_.notify_all();
    if (hook)
        hook(m);
    return true;
}

void RecordingPort::SetHook(std::function<void(const Message&)> hook)
{
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

bool RecordingPort::Post(WindowId window, unsigned message, intptr_t wparam, intptr_t lparam)
{
    return Add(Message{false, 0, window, message, wparam, lparam, nullptr});
}

bool RecordingPort::Relay(const RelayMessage& relay)
{
    return Add(Message{true, relay.send, kMainWindow, relay.message, relay.wparam, relay.lparam, relay.payload});
}

bool RecordingPort::PostOwned(WindowId window, unsigned message, intptr_t wparam,
                              std::unique_ptr<MessagePayload> payload)
{
    // Shared ownership lets copies of the message keep the payload alive even after Clear.
    return Add(Message{false, 0, window, message, wparam, 0, std::shared_ptr<MessagePayload>(std::move(payload))});
}

void RecordingPort::SetRefusing(bool refusing)
{
    std::lock_guard lock(mutex_);
    refusing_ = refusing;
}

std::vector<RecordingPort::Message> RecordingPort::Messages() const
{
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<RecordingPort::Message> RecordingPort::Relays(unsigned message) const
{
    std::vector<Message> out;
    for (const Message& m : Messages())
        if (m.relay && m.message == message)
            out.push_back(m);
    return out;
}

std::vector<RecordingPort::Message> RecordingPort::Posts(WindowId window, unsigned message) const
{
    std::vector<Message> out;
    for (const Message& m : Messages())
        if (!m.relay && m.window == window && m.message == message)
            out.push_back(m);
    return out;
}

bool RecordingPort::WaitFor(const std::function<bool(const std::vector<Message>&)>& pred, int timeout_ms) const
{
    std::unique_lock lock(mutex_);
    // pred runs with mutex_ held, so it must look only at its argument: calling Messages() or
    // Relays() from it would lock the mutex twice.
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(messages_); });
}

void RecordingPort::Clear()
{
    std::lock_guard lock(mutex_);
    messages_.clear();
}

int CountRelays(const std::vector<RecordingPort::Message>& messages, unsigned message, intptr_t wparam,
                intptr_t lparam)
{
    int n = 0;
    for (const auto& m : messages)
        n += m.relay && m.message == message && m.wparam == wparam && m.lparam == lparam;
    return n;
}

// The result points into a message's payload, so keep messages, or another copy of that message,
// alive while using it.
const AlarmEvent* FindAlarm(const std::vector<RecordingPort::Message>& messages, uint32_t type, int channel)
{
    for (const auto& m : messages) {
        // The cast gives null for an absent payload or one of another type, and the search goes
        // on.
        auto* a = m.relay && m.message == kUmAlarmEvent ? dynamic_cast<const AlarmEvent*>(m.payload.get()) : nullptr;
        if (a && a->alarm_type == type && a->channel == channel)
            return a;
    }
    return nullptr;
}

}  // namespace client_test
