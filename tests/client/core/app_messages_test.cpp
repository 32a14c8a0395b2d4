// Messages that own their payloads: whichever way a message is dropped, its
// payload is freed exactly once; a relay's payload is shared by its
// receivers and freed after the last of them. And the process's ready
// flags, which waiters leave on their stop condition.
#include "alarm_event.h"
#include "app_messages.h"
#include "counted_alarm.h"
#include "recording_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

using namespace talvoro;
using client_test::RecordingPort;

namespace {

using client_test::CountedAlarm;
using client_test::FreedAlarms;

// A port that knows no owned messages (the interface's default).
struct PlainPort : IMessagePort {
    bool Post(WindowId, unsigned, intptr_t, intptr_t) override { return true; }
    bool Relay(const RelayMessage&) override { return true; }
};

TEST(OwnedMessages, DroppedMessagesFreeTheirPayloadOnce)
{
    struct Case {
        const char* name;
        std::function<bool()> post;  // makes one payload and posts it
        bool delivered;
    };
    RecordingPort port(false);
    PlainPort plain;
    const auto relay = [] { return PostRelayPayload(0, kUmAlarmEvent, 0, std::make_shared<CountedAlarm>()); };
    const auto owned = [] {
        return PostOwnedMessage(5, kUmSessionEvent, SessionEventWord(19, 0), std::make_unique<CountedAlarm>());
    };
    const Case cases[] = {
        {"relay with no port installed", [&] { SetMessagePort(nullptr); return relay(); }, false},
        {"relay while closing",
         [&] {
             SetMessagePort(&port);
             SetAppClosing(true);
             const bool r = relay();
             SetAppClosing(false);
             return r;
         },
         false},
        {"relay the port refuses",
         [&] {
             SetMessagePort(&port);
             port.SetRefusing(true);
             const bool r = relay();
             port.SetRefusing(false);
             return r;
         },
         false},
        {"relay delivered, then the record dropped",
         [&] {
             SetMessagePort(&port);
             const bool r = relay();
             port.Clear();
             return r;
         },
         true},
        {"owned post to a port without owned messages",
         [&] {
             SetMessagePort(&plain);
             return owned();
         },
         false},
        {"owned post while closing",
         [&] {
             SetMessagePort(&port);
             SetAppClosing(true);
             const bool r = owned();
             SetAppClosing(false);
             return r;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreedAlarms() = 0;
        EXPECT_EQ(c.post(), c.delivered);
        port.Clear();
        EXPECT_EQ(FreedAlarms().load(), 1);
    }
    SetMessagePort(nullptr);
}

TEST(OwnedMessages, ABroadcastPayloadIsFreedOnceAfterItsLastReceiver)
{
    RecordingPort port;
    FreedAlarms() = 0;
    ASSERT_TRUE(PostRelayPayload(0, kUmAlarmEvent, 0, std::make_shared<CountedAlarm>()));
    // The hub hands the one record to every panel and drops its own copy.
    std::vector<std::deque<std::shared_ptr<MessagePayload>>> panels(3);
    {
        auto relayed = port.Relays(kUmAlarmEvent);
        ASSERT_EQ(relayed.size(), 1u);
        for (auto& inbox : panels)
            inbox.push_back(relayed[0].payload);
        port.Clear();
    }
    std::vector<std::thread> handlers;
    std::atomic<int> seen{0};
    for (size_t i = 0; i + 1 < panels.size(); ++i) {
        handlers.emplace_back([&, i] {
            auto* a = dynamic_cast<AlarmEvent*>(panels[i].front().get());
            seen += a && a->alarm_type == kAlarmNone;
            panels[i].pop_front();
        });
    }
    for (auto& t : handlers)
        t.join();
    EXPECT_EQ(seen.load(), 2);
    EXPECT_EQ(FreedAlarms().load(), 0) << "one receiver still holds it";
    panels.back().pop_front();
    EXPECT_EQ(FreedAlarms().load(), 1);
}

TEST(ProcessFlags, WaitersLeaveOnTheFlagTheirStopOrClosing)
{
    ProcessFlag flag;
    std::atomic<bool> stop{false};
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = flag.Wait([&] { return stop.load(); }, 60000) ? 1 : 0; });
    stop = true;
    flag.Wake();
    waiter.join();  // would take a minute without the wake
    EXPECT_EQ(result.load(), 0);

    std::thread setter([&] { flag.Set(); });
    EXPECT_TRUE(flag.Wait(nullptr, 60000));
    setter.join();
    flag.Clear();
    EXPECT_FALSE(flag.Wait(nullptr, 0));

    // Closing wakes the process's own flags at once.
    std::thread closing_waiter([&] { result = PanelsReady().Wait(nullptr, 60000) ? 1 : 0; });
    SetAppClosing(true);
    closing_waiter.join();
    SetAppClosing(false);
    EXPECT_EQ(result.load(), 0);
}

}  // namespace
