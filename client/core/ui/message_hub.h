// QtMessageHub: the client's private messages on Qt, behind the port of
// app_messages.h. Windows (the main window as kMainWindow, panels and cells
// under ids the hub gives) register a handler; messages to them are handled
// in the order they were posted, one at a time, on the GUI thread (the
// thread the hub was made on).
//
// - A post from any thread is queued; it returns at once.
// - A send from the GUI thread is a direct call of the handler. From any
//   other thread the sender waits until the handler has run; no blocking
//   queued connection is used, so a GUI thread that waits in a local event
//   loop still handles it.
// - Once closing begins (SetAppClosing, or Closing), posts and sends are
//   refused, and senders still waiting are let go with their messages
//   taken off the queue (those may point into the sender's stack). A send
//   whose handler is already running finishes first.
// - A message to a window that is closed (or closes before its turn) is
//   dropped. Dropped messages free their payloads; a delivered payload
//   lives as long as some receiver holds it.
// - UM_RELAY carries its RelayMessage as the payload RelayPayload; a relay
//   with the send flag is sent to the main window, others are posted.
//
// Library callbacks only post (or send from their own threads): nothing
// here runs a handler on a thread other than the GUI thread.
#pragma once

#include <QObject>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "app_messages.h"
#include "gui_call_queue.h"

namespace talvoro {

struct HubMessage {
    unsigned message = 0;
    intptr_t wparam = 0;
    intptr_t lparam = 0;
    std::shared_ptr<MessagePayload> payload;
};

using HubHandler = std::function<void(const HubMessage&)>;

// The payload of UM_RELAY: the record the sender made.
struct RelayPayload : MessagePayload {
    RelayMessage relay;
};

class QtMessageHub : public QObject, public IMessagePort {
public:
    explicit QtMessageHub(QObject* parent = nullptr);
    // Uninstalls itself when installed, lets waiting senders go and drops
    // what is queued.
    ~QtMessageHub() override;

    // SetMessagePort(this); the destructor undoes it.
    void Install();

    // A window with its handler; owner's destruction closes it. The ids of
    // OpenWindow start at 1 and are never given twice.
    WindowId OpenWindow(QObject* owner, HubHandler handler);
    // The main window (kMainWindow); false when one is open.
    bool OpenMainWindow(QObject* owner, HubHandler handler);
    void CloseWindow(WindowId window);
    bool IsOpen(WindowId window) const;

    // Any thread; false (and the payload freed) when the message was not
    // queued: closing, or the window is not open.
    bool PostTo(WindowId window, HubMessage message);
    // Any thread; true once the handler ran, false when it did not and will
    // not (closing, window closed).
    bool SendTo(WindowId window, HubMessage message);

    // IMessagePort.
    bool Post(WindowId window, unsigned message, intptr_t wparam, intptr_t lparam) override;
    bool Relay(const RelayMessage& relay) override;
    bool PostOwned(WindowId window, unsigned message, intptr_t wparam,
                   std::unique_ptr<MessagePayload> payload) override;
    void Closing() override;

    bool IsClosing() const;
    // Messages queued and not handled yet.
    size_t Pending() const;
    bool OnGuiThread() const;

private:
    struct Window {
        HubHandler handler;
    };
    struct SendWait;
    struct Entry {
        WindowId window = kNoWindow;
        HubMessage message;
        std::shared_ptr<SendWait> wait;  // a waiting sender
    };

    bool Enqueue(Entry entry);
    // Handles the messages queued when it starts (later ones get a new turn,
    // so a busy poster does not starve the event loop).
    void Drain();
    void Deliver(Entry& entry);
    std::shared_ptr<const Window> Find(WindowId window) const;
    bool Refusing() const;
    // Takes the waiting sends that pred picks off the queue and lets their
    // senders go (under no lock of the caller).
    void ReleaseSenders(const std::function<bool(const Entry&)>& pred);

    mutable std::mutex windows_mutex_;
    std::map<WindowId, std::shared_ptr<const Window>> windows_;
    WindowId next_id_ = 1;

    mutable std::mutex queue_mutex_;
    std::deque<Entry> queue_;
    bool drain_scheduled_ = false;
    bool closing_ = false;
    bool installed_ = false;
    GuiCallQueue gui_calls_;
};

}  // namespace talvoro
