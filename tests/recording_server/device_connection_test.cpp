// A device connection's login thread against a scripted device library.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "device_connection.h"
#include "recording_fakes.h"

namespace cantorel_test {
namespace {

using cantorel::CDeviceConnection;

// Drives a CDeviceConnection through logins, changed rows, permission and events, and checks both
// ends of it: FakeDevices records the logins, logouts and subscriptions the connection makes,
// RecordingListener the events it passes on. Open creates the connection, adds the listener and
// starts it; from then on tests wait on devices_.changed or listener_.signal before they assert,
// since the login happens on another thread. The listener locks its list because events can arrive
// while a test reads it. A connection is ended by MarkDeleted and then Join.
class RecordingListener final : public cantorel::IDeviceEventListener {
public:
    void OnDeviceEvent(int32_t event) override
    {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        // Sent after mutex_ is released: the predicates given to WaitFor take that mutex through
        // Saw or Events, so a waiter woken earlier would block on it.
        signal.Notify();
    }
    std::vector<int32_t> Events()
    {
        std::lock_guard lock(mutex_);
        // A copy made under the lock, so a test can walk it while further events arrive.
        return events_;
    }
    void Clear()
    {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    bool Saw(int32_t event)
    {
        std::lock_guard lock(mutex_);
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    }
    Signal signal;

private:
    std::mutex mutex_;
    std::vector<int32_t> events_;
};

// The three ports differ, so a login's port tells which field it was taken from.
cantorel::ServerDeviceRow Device(int32_t protocol)
{
    cantorel::ServerDeviceRow d;
    d.DeviceId = 5;
    d.StrategyId = 1;
    d.SerialNum = "S1";
    d.Address = "10.0.0.5";
    d.UserName = "admin";
    d.Password = "pw";
    d.CmdPort = 6060;
    d.HttpPort = 8080;
    d.MediaPort = 6061;
    d.ProtocolType = protocol;
    return d;
}

class ConnectionTest : public ::testing::Test {
protected:
    void Open(const cantorel::ServerDeviceRow& row, bool allowed = true)
    {
        connection_ = std::make_unique<CDeviceConnection>(row, allowed, devices_, barrier_);
        // Added before Start, or the online event of a quick login could be missed.
        connection_->AddListener(&listener_);
        connection_->Start();
    }
    bool LoggedIn()
    {
        // A handle of -1 means not logged in; 0 would count as a login.
        return devices_.changed.WaitFor([&] { return connection_->LoginHandle() != -1; });
    }
    void TearDown() override
    {
        // Null when a test never called Open. After the protocol test, which ends its connections
        // itself, this calls MarkDeleted and Join a second time on the last one, so both have to
        // bear repetition.
        if (connection_) {
            connection_->MarkDeleted();
            connection_->Join();
        }
    }

    FakeDevices devices_;
    platform::Event barrier_{true, true};
    RecordingListener listener_;
    // Declared last and so destroyed first, while the listener it holds a pointer to still exists.
    std::unique_ptr<CDeviceConnection> connection_;
};

TEST(DeviceConnectionRules, FailedLoginsAreRetriedEvery10sThenLessOften)
{
    // Six failures stay at 10 s, then each doubles the delay: 20, 40, 80, 160. The eleventh would
    // give 320 and is capped at 300; 1000 checks that the cap holds for large counts.
    const std::pair<int, int> cases[] = {{1, 10}, {6, 10}, {7, 20}, {8, 40}, {9, 80}, {10, 160}, {11, 300}, {1000, 300}};
    for (auto [failures, seconds] : cases) {
        SCOPED_TRACE(failures);
        EXPECT_EQ(CDeviceConnection::RetryDelay(failures).count(), seconds);
    }
}

// K2V logins hear offline and online; ONVIF logins only that the main
// stream began to play; KXP2P logins nothing.
TEST_F(ConnectionTest, LogsInOnThePortOfItsProtocolAndSubscribesAsItsProtocolTells)
{
    struct Case {
        const char* name;
        int32_t protocol;
        int32_t port;
        size_t subscriptions;
        uint32_t mask;
        bool hears_offline;
    };
    // 23 is 16 + 4 + 2 + 1 and so includes 2 and 4, the values of the offline and online events;
    // 16 alone has neither.
    for (const Case& c : {Case{"K2V", 0, 6060, 1, 23, true}, {"KXP2P", 1, 6060, 0, 0, false},
                          {"ONVIF", 2, 8080, 1, 16, false}}) {
        SCOPED_TRACE(c.name);
        // The fake outlives each case, so subscriptions are compared as a difference.
        const size_t before = devices_.SubscriptionCount();
        // Without this, the online event of the case before would end the wait below at once.
        listener_.Clear();
        Open(Device(c.protocol));
        ASSERT_TRUE(LoggedIn());
        const auto login = devices_.LastLogin().values;
        EXPECT_EQ(login.port, c.port);
        EXPECT_EQ(login.http_port, 8080);
        EXPECT_EQ(login.protocol, c.protocol);
        EXPECT_EQ(login.address, "10.0.0.5");
        EXPECT_EQ(login.password, "pw");
        // A login is announced to the recorders as "back online", once its
        // events are subscribed (the login itself shows before that).
        EXPECT_TRUE(listener_.signal.WaitFor([&] { return listener_.Saw(cantorel::kDeviceEventOnline); }));
        EXPECT_EQ(devices_.SubscriptionCount() - before, c.subscriptions);
        if (c.subscriptions) {
            EXPECT_EQ(devices_.LastSubscribedMask(), c.mask);
        }
        // No wait follows these three, so the checks rely on Raise having delivered before it
        // returns.
        devices_.Raise(cantorel::kDeviceEventOffline);
        devices_.Raise(cantorel::kDeviceEventNotice, 0, cantorel::kNoticeStreamPlaying);  // the sub stream
        devices_.Raise(cantorel::kDeviceEventNotice, cantorel::kMainStreamIndex, cantorel::kNoticeStreamPlaying);
        EXPECT_EQ(listener_.Saw(cantorel::kDeviceEventOffline), c.hears_offline);
        EXPECT_EQ(listener_.Saw(cantorel::kMainStreamPlaying), c.subscriptions > 0);
        const std::vector<int32_t> events = listener_.Events();
        EXPECT_EQ(std::count(events.begin(), events.end(), cantorel::kMainStreamPlaying), c.subscriptions > 0 ? 1 : 0)
            << "the sub stream's is not told";
        connection_->MarkDeleted();
        connection_->Join();
        // Join returns only after the logout, so no wait is needed here.
        EXPECT_EQ(devices_.LiveLogins(), 0u);
    }
}

TEST_F(ConnectionTest, NewLoginValuesLogInAgainOnceStreamsAreReleased)
{
    Open(Device(0));
    ASSERT_TRUE(LoggedIn());
    int held = -1;
    // While this lease is held, the connection may not log out the handle it gave.
    const auto lease = connection_->AcquireStreamLogin(&held);
    ASSERT_NE(lease, 0u);
    ASSERT_EQ(held, devices_.LastLogin().handle);

    cantorel::ServerDeviceRow changed = Device(0);
    changed.Address = "10.0.0.99";
    connection_->Update(changed);
    // The recorders are told to let go; the login waits for them.
    ASSERT_TRUE(listener_.signal.WaitFor([&] { return listener_.Saw(cantorel::kConnectionDraining); }));
    // Starts at 0 so that the -1 below proves a refused call writes the handle too.
    int none = 0;
    EXPECT_EQ(connection_->AcquireStreamLogin(&none), 0u);
    EXPECT_EQ(none, -1);
    EXPECT_EQ(devices_.LogoutCount(), 0u);
    connection_->ReleaseStreamLogin(lease);
    ASSERT_TRUE(devices_.changed.WaitFor([&] { return devices_.LastLogin().values.address == "10.0.0.99"; }));
    EXPECT_EQ(devices_.LogoutCount(), 1u);
    EXPECT_EQ(devices_.logouts.front(), held);
    EXPECT_TRUE(LoggedIn());

    // Values other than the login's (the serial here) change no login.
    changed.SerialNum = "S2";
    const size_t logins = devices_.LoginCount();
    connection_->Update(changed);
    EXPECT_EQ(connection_->Row().SerialNum, "S2");
    EXPECT_EQ(devices_.LoginCount(), logins);
}

TEST_F(ConnectionTest, AFailingLoginTakesNewValuesAtOnce)
{
    devices_.login_result = 10213;
    Open(Device(0));
    ASSERT_TRUE(devices_.changed.WaitFor([&] { return devices_.LoginCount() >= 1; }));
    // Set before Update, so that the attempt Update triggers can succeed.
    devices_.login_result = 0;
    cantorel::ServerDeviceRow changed = Device(0);
    changed.Password = "right";
    // After one failure RetryDelay gives 10 s; Update has to cut that pause short.
    connection_->Update(changed);
    // Without waiting for the next retry.
    ASSERT_TRUE(devices_.changed.WaitFor([&] { return connection_->LoginHandle() != -1; }, 3000));
    EXPECT_EQ(devices_.LastLogin().values.password, "right");
}

TEST_F(ConnectionTest, PermissionEndsAndRestoresTheLogin)
{
    Open(Device(0), false);
    connection_->SetLoginAllowed(true);
    ASSERT_TRUE(LoggedIn());
    connection_->SetLoginAllowed(false);
    // The fake's count and the connection's handle live in two objects and one may change before
    // the other, so both are awaited.
    ASSERT_TRUE(devices_.changed.WaitFor(
        [&] { return devices_.LiveLogins() == 0 && connection_->LoginHandle() == -1; }));
    EXPECT_EQ(devices_.LogoutCount(), 1u);
    connection_->SetLoginAllowed(true);
    // The count of 2 shows a second login was made, not that the first handle lingered.
    EXPECT_TRUE(devices_.changed.WaitFor(
        [&] { return devices_.LoginCount() == 2 && connection_->LoginHandle() != -1; }));
}

TEST_F(ConnectionTest, DeviceEventsReachTheListenersUntilTheyLeave)
{
    Open(Device(0));
    ASSERT_TRUE(LoggedIn());
    // The login's own online event must be in the list first, or the order checked below could
    // vary.
    ASSERT_TRUE(listener_.signal.WaitFor([&] { return listener_.Events().size() == 1; }));
    devices_.Raise(cantorel::kDeviceEventOffline);
    devices_.Raise(cantorel::kDeviceEventOnline);
    devices_.Raise(1);  // an alarm: passed on, ignored by recorders
    // The first 4 comes from the login; 2, 4 and 1 are the three raised here, in order.
    EXPECT_EQ(listener_.Events(), (std::vector<int32_t>{4, 2, 4, 1}));
    connection_->RemoveListener(&listener_);
    devices_.Raise(cantorel::kDeviceEventOffline);
    EXPECT_EQ(listener_.Events().size(), 4u);
}

}  // namespace
}  // namespace cantorel_test
