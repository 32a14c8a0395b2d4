#include "app_messages.h"

#include <atomic>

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
void SetAppClosing(bool closing) { g_closing.store(closing, std::memory_order_release); }
bool IsAppClosing() { return g_closing.load(std::memory_order_acquire); }

void PostRelayMessage(int send_flag, unsigned message, intptr_t wparam, intptr_t lparam)
{
    if (IMessagePort* p = Port())
        p->Relay(RelayMessage{send_flag, message, wparam, lparam});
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

}  // namespace talvoro
