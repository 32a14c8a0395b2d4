// The message hub, offscreen: order and thread of handling, sends from the
// GUI thread and from workers, closing that lets waiting senders go,
// messages to closed windows, and payloads freed whichever way a message
// ends.
#include "message_hub.h"

#include "counted_alarm.h"

#include <gtest/gtest.h>

#include "ui_test_support.h"

#include <QApplication>
#include <QEventLoop>
#include <QThread>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace talvoro {
namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::QtEnvironment("message_hub_test"));

using Counted = client_test::CountedAlarm;
using client_test::FreedAlarms;

using ui_test::RunUntil;

// Written by the handlers and read by the test without a lock, which holds as long as handling
// stays on the GUI thread. off_thread records a breach of that.
struct Received {
    std::vector<HubMessage> messages;
    bool off_thread = false;
};

// The handler keeps a reference, so the Received must outlive the last message handled for its
// window. Messages are copied with their shared payload, which therefore stays alive as long as
// the record does.
HubHandler Recorder(Received& r)
{
    return [&r](const HubMessage& m) {
        // Or-ed in, so that a single call on a wrong thread stays visible whatever the later calls
        // do.
        r.off_thread |= QThread::currentThread() != QCoreApplication::instance()->thread();
        r.messages.push_back(m);
    };
}

class HubTest : public ::testing::Test {
protected:
    // The closing flag is shared by the whole process. Resetting it here also covers a test that
    // stopped early at a failed ASSERT, so the next one does not start with its posts refused.
    void TearDown() override { SetAppClosing(false); }
    // Members are destroyed in reverse order, so owner_ goes first, while the hub that has its
    // window open still exists.
    QtMessageHub hub_;
    QObject owner_;
};

TEST_F(HubTest, PostsFromManyThreadsAreHandledInOrderOnTheGuiThread)
{
    // The free functions such as PostWindowMessage reach this hub only once it is installed. Tests
    // that call hub_ directly can do without.
    hub_.Install();
    Received main, panel;
    ASSERT_TRUE(hub_.OpenMainWindow(&owner_, Recorder(main)));
    QObject panel_owner;
    const WindowId id = hub_.OpenWindow(&panel_owner, Recorder(panel));
    EXPECT_GT(id, kMainWindow);
    EXPECT_NE(hub_.OpenWindow(nullptr, {}), id) << "ids are never given twice";
    EXPECT_FALSE(hub_.OpenMainWindow(&owner_, {})) << "one main window";

    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                PostWindowMessage(kMainWindow, 0x600, t, i);
                PostWindowMessage(id, 0x601, t, i);
            }
        });
    // After the joins all 4 x 500 messages for each window are queued, and no event has been
    // handled here yet, so the count of 0 below is exact.
    for (auto& p : posters)
        p.join();
    EXPECT_EQ(main.messages.size(), 0u) << "nothing is handled on the posting threads";
    RunUntil([&] { return hub_.Pending() == 0; });
    for (Received* r : {&main, &panel}) {
        ASSERT_EQ(r->messages.size(), size_t(kThreads * kEach));
        EXPECT_FALSE(r->off_thread);
        // Order is promised per posting thread, not between threads. next[t] is the number
        // expected from thread t: after its messages 0 and 1, next[t] is 2, whatever the other
        // threads sent in between.
        std::vector<intptr_t> next(kThreads, 0);
        for (const HubMessage& m : r->messages)
            EXPECT_EQ(m.lparam, next[m.wparam]++) << "thread " << m.wparam;
    }
    // The port is global while the hub ends with this test, so the pointer has to be taken back
    // before the hub is gone.
    SetMessagePort(nullptr);
}

TEST_F(HubTest, ASendFromTheGuiThreadIsADirectCall)
{
    Received main;
    hub_.OpenMainWindow(&owner_, Recorder(main));
    // The post waits for the event loop, which does not run before RunUntil. The send on the next
    // line therefore overtakes it.
    hub_.PostTo(kMainWindow, {0x600, 1, 0, nullptr});
    EXPECT_TRUE(hub_.SendTo(kMainWindow, {0x601, 2, 0, nullptr}));
    ASSERT_EQ(main.messages.size(), 1u) << "the send ran at once, before the queued post";
    EXPECT_EQ(main.messages[0].message, 0x601u);
    RunUntil([&] { return main.messages.size() == 2; });
    EXPECT_FALSE(hub_.SendTo(99, {0x601, 0, 0, nullptr})) << "no such window";
}

TEST_F(HubTest, ASendFromAWorkerReturnsAfterItsHandlerRan)
{
    hub_.Install();
    int stack_value = 0;  // what a sender lends for the duration of a send
    std::atomic<bool> handled{false};
    // This runs on the GUI thread and writes through the pointer in lparam to a variable the
    // sender lent. That is valid only because the sender is still blocked in its call.
    hub_.OpenMainWindow(&owner_, [&](const HubMessage& m) {
        auto* relay = dynamic_cast<RelayPayload*>(m.payload.get());
        ASSERT_TRUE(relay);
        EXPECT_EQ(m.message, kUmRelay);
        EXPECT_EQ(relay->relay.message, 0x49Bu);
        *reinterpret_cast<int*>(relay->relay.lparam) = 7;
        handled = true;
    });
    std::atomic<bool> returned{false};
    bool seen_after_return = false;
    std::thread worker([&] {
        // In spite of its name this call waits: it comes back once the handler has run, and the
        // two values read next prove it.
        PostRelayMessage(1, 0x49B, 2, reinterpret_cast<intptr_t>(&stack_value));
        seen_after_return = handled.load() && stack_value == 7;
        returned = true;
        // Wakes the GUI thread's event loop, which might otherwise sleep on although returned is
        // already true. For that reason it comes after the flag is set.
        QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::User));
    });
    RunUntil([&] { return returned.load(); });
    worker.join();
    EXPECT_TRUE(seen_after_return);
    SetMessagePort(nullptr);
}

TEST_F(HubTest, ClosingRefusesPostsAndLetsWaitingSendersGo)
{
    hub_.Install();
    Received main;
    hub_.OpenMainWindow(&owner_, Recorder(main));
    // The counter is shared by the tests of this program, so each test that reads it starts it
    // from zero.
    FreedAlarms() = 0;
    std::atomic<int> result{-1};
    std::thread worker([&] { result = hub_.SendTo(kMainWindow, {0x600, 0, 0, std::make_shared<Counted>()}); });
    // The GUI thread does not handle events here, so the sender waits.
    while (hub_.Pending() == 0)
        std::this_thread::yield();
    EXPECT_TRUE(hub_.PostTo(kMainWindow, {0x601, 0, 0, nullptr}));
    // Closing is what ends the wait. Without it the join below would block for good, as this
    // thread handles no events meanwhile.
    SetAppClosing(true);
    worker.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(FreedAlarms().load(), 1) << "the released send's payload is freed";
    EXPECT_FALSE(PostOwnedMessage(kMainWindow, 0x602, 0, std::make_unique<Counted>()));
    EXPECT_FALSE(hub_.PostTo(kMainWindow, {0x603, 0, 0, std::make_shared<Counted>()}));
    EXPECT_FALSE(hub_.SendTo(kMainWindow, {0x604, 0, 0, nullptr}));
    // Three payloads in all: one from the released send and one from each of the two refused
    // posts. The refused 0x604 carried none.
    EXPECT_EQ(FreedAlarms().load(), 3);
    // What was posted before closing is still handled; the send never is.
    RunUntil([&] { return hub_.Pending() == 0; });
    ASSERT_EQ(main.messages.size(), 1u);
    EXPECT_EQ(main.messages[0].message, 0x601u);
    SetMessagePort(nullptr);
}

TEST_F(HubTest, MessagesToAClosedWindowAreDroppedWithTheirPayloads)
{
    Received panel;
    // Held by pointer so that the test can destroy the owner at a chosen moment, which is what
    // closes the window.
    auto panel_owner = std::make_unique<QObject>();
    const WindowId id = hub_.OpenWindow(panel_owner.get(), Recorder(panel));
    FreedAlarms() = 0;
    EXPECT_TRUE(hub_.PostOwned(id, 0x600, 0, std::make_unique<Counted>()));
    EXPECT_TRUE(hub_.PostTo(id, {0x601, 0, 0, std::make_shared<Counted>()}));
    panel_owner.reset();  // the panel goes before its messages' turn
    EXPECT_FALSE(hub_.IsOpen(id));
    EXPECT_FALSE(hub_.PostOwned(id, 0x602, 0, std::make_unique<Counted>()));
    RunUntil([&] { return hub_.Pending() == 0; });
    EXPECT_TRUE(panel.messages.empty());
    // The two queued messages are dropped at their turn and the third was refused at once, which
    // makes three payloads freed and none delivered.
    EXPECT_EQ(FreedAlarms().load(), 3);

    // A delivered payload lives while its receiver keeps it.
    std::shared_ptr<MessagePayload> kept;
    QObject other;
    const WindowId keeper = hub_.OpenWindow(&other, [&](const HubMessage& m) { kept = m.payload; });
    FreedAlarms() = 0;
    hub_.PostOwned(keeper, 0x600, 0, std::make_unique<Counted>());
    RunUntil([&] { return hub_.Pending() == 0; });
    // The message has been handled and the queue is empty, yet nothing is freed, because kept
    // still shares the payload.
    EXPECT_EQ(FreedAlarms().load(), 0);
    kept.reset();
    EXPECT_EQ(FreedAlarms().load(), 1);
}

TEST_F(HubTest, ASenderWaitingForAWindowThatClosesIsLetGo)
{
    hub_.Install();
    auto panel_owner = std::make_unique<QObject>();
    Received panel;
    const WindowId id = hub_.OpenWindow(panel_owner.get(), Recorder(panel));
    std::atomic<int> result{-1};
    std::thread worker([&] { result = hub_.SendTo(id, {0x600, 0, 0, nullptr}); });
    // Waits until the send is really queued. If the window closed earlier, the send would simply
    // be refused and the wait would go untested.
    while (hub_.Pending() == 0)
        std::this_thread::yield();
    panel_owner.reset();
    worker.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(panel.messages.empty());
    SetMessagePort(nullptr);
}

}  // namespace
}  // namespace talvoro
