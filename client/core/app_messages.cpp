/*
 * Routes private window messages through one installed port and holds the flags that threads wait
 * on during start-up and shut-down. The post helpers ask Port() for the target; it gives null
 * while no port is installed or once closing has begun, and the message is then dropped.
 * SetAppClosing raises the closing flag, tells the port, then wakes the waiters of both ready
 * flags, whose Wait tests the closing flag too.
 */
#include "app_messages.h"

#include <chrono>

namespace talvoro {

namespace {
std::atomic<IMessagePort*> g_port{nullptr};
std::atomic<bool> g_closing{false};

IMessagePort* Port()
{
    if (g_closing.load(std::memory_order_acquire))
        return nullptr;
    return g_port.load(std::memory_order_acquire);
}
}  // namespace

void SetMessagePort(IMessagePort* port) { g_port.store(port, std::memory_order_release); }

void SetAppClosing(bool closing)
{
    // Stored before the wakes below: a woken waiter tests IsAppClosing again and would go back to
    // sleep if it still read false.
    g_closing.store(closing, std::memory_order_release);
    if (closing) {
        // Reads g_port directly, because Port() already returns null at this point.
        if (IMessagePort* p = g_port.load(std::memory_order_acquire))
            p->Closing();
        LibraryReady().Wake();
        PanelsReady().Wake();
    }
}

bool IsAppClosing() { return g_closing.load(std::memory_order_acquire); }

namespace {
std::atomic<int> g_recording_cells{0};
}

void AddRecordingCell(int delta) { g_recording_cells.fetch_add(delta); }
int RecordingCellCount() { return g_recording_cells.load(); }

void PostRelayMessage(int send_flag, unsigned message, intptr_t wparam, intptr_t lparam)
{
    if (IMessagePort* p = Port())
        p->Relay(RelayMessage{send_flag, message, wparam, lparam, nullptr});
}

void PostSessionEvent(intptr_t lparam, intptr_t wparam, WindowId window)
{
    if (IMessagePort* p = Port())
        p->Post(window, kUmSessionEvent, wparam, lparam);
}

void PostPlaybackEvent(intptr_t lparam, intptr_t wparam)
{
    if (IMessagePort* p = Port())
        p->Post(kMainWindow, kUmPlaybackEvent, wparam, lparam);
}

void PostWindowMessage(WindowId window, unsigned message, intptr_t wparam, intptr_t lparam)
{
    if (IMessagePort* p = Port())
        p->Post(window, message, wparam, lparam);
}

bool PostRelayPayload(int send_flag, unsigned message, intptr_t wparam, std::shared_ptr<MessagePayload> payload)
{
    IMessagePort* p = Port();
    if (!p)
        return false;
    // The record is the message; whatever the port does with it, the
    // payload lives exactly as long as the copies of it.
    return p->Relay(RelayMessage{send_flag, message, wparam, 0, std::move(payload)});
}

bool PostOwnedMessage(WindowId window, unsigned message, intptr_t wparam, std::unique_ptr<MessagePayload> payload)
{
    IMessagePort* p = Port();
    if (!p)
        return false;
    return p->PostOwned(window, message, wparam, std::move(payload));
}

void ProcessFlag::Set()
{
    {
        std::lock_guard lock(mutex_);
        // Stored under the mutex although the flag is atomic. Otherwise the store and the notify
        // could fall between a waiter's test and its sleep, and the wake-up would be lost.
        set_.store(true, std::memory_order_release);
    }
    cond_.notify_all();
}

void ProcessFlag::Clear()
{
    {
        std::lock_guard lock(mutex_);
        set_.store(false, std::memory_order_release);
    }
    cond_.notify_all();
}

bool ProcessFlag::IsSet() const { return set_.load(std::memory_order_acquire); }

void ProcessFlag::Wake()
{
    // Taking the lock orders the waker's earlier writes (its stop flag)
    // before the waiter's next look at them.
    { std::lock_guard lock(mutex_); }
    cond_.notify_all();
}

bool ProcessFlag::Wait(const std::function<bool()>& stop, int timeout_ms) const
{
    std::unique_lock lock(mutex_);
    // stop runs with mutex_ held, so it must not call Set, Clear or Wake on this same flag.
    const auto done = [&] { return IsSet() || IsAppClosing() || (stop && stop()); };
    if (timeout_ms < 0)
        cond_.wait(lock, done);
    else
        cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
    // Tells the state of the flag, not why the wait ended: stop, closing and time-out give false
    // unless the flag is set as well.
    return IsSet();
}

ProcessFlag& LibraryReady()
{
    static ProcessFlag flag;
    return flag;
}

void SetLibraryReady() { LibraryReady().Set(); }
bool IsLibraryReady() { return LibraryReady().IsSet(); }

ProcessFlag& PanelsReady()
{
    static ProcessFlag flag;
    return flag;
}

void SetPanelsReady(bool ready)
{
    if (ready)
        PanelsReady().Set();
    else
        PanelsReady().Clear();
}

bool ArePanelsReady() { return PanelsReady().IsSet(); }

}  // namespace talvoro
