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
        messages_.push_back(m);
        hook = hook_;
    }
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
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(messages_); });
}

void RecordingPort::Clear()
{
    std::lock_guard lock(mutex_);
    messages_.clear();
}

}  // namespace client_test
