// A message port for client tests: records every post and relay (with its
// owned payload) and lets a test wait for what it expects without sleeping.
// Installed for its lifetime; it may refuse messages to show what happens
// to dropped ones.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "alarm_event.h"
#include "app_messages.h"

namespace client_test {

class RecordingPort : public talvoro::IMessagePort {
public:
    struct Message {
        bool relay = false;  // through UM_RELAY to the panels
        int send = 0;
        talvoro::WindowId window = talvoro::kMainWindow;
        unsigned message = 0;
        intptr_t wparam = 0;
        intptr_t lparam = 0;
        std::shared_ptr<talvoro::MessagePayload> payload;
    };

    // install: SetMessagePort(this) now and SetMessagePort(nullptr) at the end.
    explicit RecordingPort(bool install = true);
    ~RecordingPort() override;

    bool Post(talvoro::WindowId window, unsigned message, intptr_t wparam, intptr_t lparam) override;
    bool Relay(const talvoro::RelayMessage& relay) override;
    bool PostOwned(talvoro::WindowId window, unsigned message, intptr_t wparam,
                   std::unique_ptr<talvoro::MessagePayload> payload) override;

    // While refusing, every message is dropped and false returned.
    void SetRefusing(bool refusing);
    // Runs on the poster's thread after each message was recorded (without
    // the port's lock): a test may act in the middle of what posts.
    void SetHook(std::function<void(const Message&)> hook);
    std::vector<Message> Messages() const;
    // The relays of one message, in order.
    std::vector<Message> Relays(unsigned message) const;
    // The posts of one message to one window, in order.
    std::vector<Message> Posts(talvoro::WindowId window, unsigned message) const;
    // Waits until pred holds over the messages so far (notified on every
    // message); false after timeout_ms.
    bool WaitFor(const std::function<bool(const std::vector<Message>&)>& pred, int timeout_ms = 20000) const;
    void Clear();

private:
    bool Add(Message m);

    const bool installed_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    std::vector<Message> messages_;
    bool refusing_ = false;
    std::function<void(const Message&)> hook_;
};

// The relays of message with these values among messages.
int CountRelays(const std::vector<RecordingPort::Message>& messages, unsigned message, intptr_t wparam,
                intptr_t lparam);
// The first AlarmEvent relayed with that type and channel; null when none.
const talvoro::AlarmEvent* FindAlarm(const std::vector<RecordingPort::Message>& messages, uint32_t type, int channel);

}  // namespace client_test
