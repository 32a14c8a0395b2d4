// The event half against the simulated device and outside senders: pull
// points (create, pull, renew, unsubscribe; a held pull ended by a message,
// a cancel or an unsubscription), push subscriptions whose Notify messages
// reach the notification server, the push timer, and the server's answers
// to curl posting from outside. Every request and answer goes through
// xmllint and the namespace table.
#include "onvif_events.h"
#include "soap_support.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using devsim::OnvifFault;
using devsim::OnvifFaultKind;
using soaptest::CheckWire;
using soaptest::CurlStatus;

namespace {

using Clock = std::chrono::steady_clock;

// Gives the address in network byte order, the form inet_pton writes and Dotted reads back.
// http_srv_init gets it in this form, so no htonl may be added on the way.
uint32_t Loopback()
{
    in_addr a{};
    inet_pton(AF_INET, "127.0.0.1", &a);
    return a.s_addr;
}

// The reverse of Loopback: the number must be in network byte order. INET_ADDRSTRLEN leaves room
// for the longest dotted text and its final null.
std::string Dotted(uint32_t address)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// A descriptor on the subscription with this reference.
OnvifRequestDescriptor On(const devsim::OnvifDevice& device, const char* reference)
{
    OnvifRequestDescriptor d = soaptest::Descriptor(device);
    // The reference is cut if it is longer than the field, so a call on a very long one would go
    // out with a different address than the test passed in.
    std::snprintf(d.subscription_address, sizeof d.subscription_address, "%s", reference);
    return d;
}

// Takes the descriptor by value, so one pull leaves the caller's copy untouched; the error text
// written to it is lost, which is why callers check ok. The message list in the answer belongs to
// the caller, who releases it with onvif_free_Messages.
OnvifPullMessagesAnswer Pull(OnvifRequestDescriptor d, int* ok)
{
    OnvifPullMessagesRequest request{10, 10};
    OnvifPullMessagesAnswer answer{};
    *ok = onvif_PullMessages(&d, &request, &answer);
    return answer;
}

// Asks the device for a pull point and hands back its reference, which On then puts into later
// descriptors. The check is an EXPECT because an ASSERT can stand only in a function returning
// void; after a failure the test goes on with whatever the zeroed answer holds.
std::string Created(const devsim::OnvifDevice& device, int seconds = 600)
{
    OnvifRequestDescriptor d = soaptest::Descriptor(device);
    OnvifCreatePullPointRequest request{seconds};
    OnvifSubscriptionAnswer answer{};
    EXPECT_EQ(onvif_CreatePullPointSubscription(&d, &request, &answer), 1) << d.error;
    return answer.reference;
}

// Walks one pull point through its whole life on a new device per case. The second case has the
// device give out references on a host it cannot be reached at; the pulls, the renewal and the
// unsubscription must still arrive, so the client has to take the path from the reference and keep
// the host it already talks to.
TEST(EventsAgainstDevsim, APullPointIsCreatedPulledRenewedAndEnded)
{
    struct Case {
        const char* name;
        const char* xaddr_host;
    };
    const Case cases[] = {
        {"references on the device's own host", ""},
        // The reference names a host that must never get the request.
        {"references on 255.255.255.255", "255.255.255.255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        devsim::OnvifOptions o;
        o.xaddr_host = c.xaddr_host;
        auto device = soaptest::StartDevice(o);
        // A short hold lets the first pull, for which no event exists yet, come back empty without
        // slowing the test.
        device->SetPullHold(50);
        const std::string reference = Created(*device);
        // The device's own list must hold the same text the client read, and just one entry, so
        // creating a pull point made no second one.
        ASSERT_EQ(device->PullPoints(), std::vector<std::string>{reference});
        EXPECT_NE(reference.find("/onvif/subscription/pull/"), std::string::npos) << reference;

        int ok = 0;
        OnvifPullMessagesAnswer a = Pull(On(*device, reference.c_str()), &ok);
        ASSERT_EQ(ok, 1);
        EXPECT_EQ(a.messages.count, 0) << "nothing happened: the hold ended empty";
        // The hold may end in the next second of the device clock.
        EXPECT_NEAR(double(a.termination_time - a.current_time), 600, 1);
        // The list is released before the variable takes the next answer, as the assignment would
        // otherwise drop the pointer to it.
        onvif_free_Messages(&a.messages);

        // Both events are posted before the next pull, so a single answer must carry the two of
        // them in the order they were posted.
        device->PostEvent(devsim::OnvifMotionEvent(true));
        devsim::OnvifEventSpec other;
        other.topic = "tns1:Device/Trigger/DigitalInput";
        other.data = {{"LogicalState", "true"}};
        device->PostEvent(other);
        a = Pull(On(*device, reference.c_str()), &ok);
        ASSERT_EQ(ok, 1);
        ASSERT_EQ(a.messages.count, 2);
        EXPECT_STREQ(a.messages.messages[0].topic, "tns1:RuleEngine/CellMotionDetector/Motion");
        EXPECT_STREQ(a.messages.messages[0].data.items[0].name, "IsMotion");
        EXPECT_STREQ(a.messages.messages[0].data.items[0].value, "true");
        EXPECT_STREQ(a.messages.messages[0].source.items[0].value, "VideoSourceConfig_1");
        EXPECT_STREQ(a.messages.messages[1].topic, "tns1:Device/Trigger/DigitalInput");
        onvif_free_Messages(&a.messages);

        // A new descriptor is built for each call, so no error text or other state of an earlier
        // call can colour the next one.
        OnvifRequestDescriptor d = On(*device, reference.c_str());
        OnvifRenewRequest renew{60};
        OnvifRenewAnswer renewed{};
        ASSERT_EQ(onvif_Renew(&d, &renew, &renewed), 1) << d.error;
        // No tolerance is needed here, unlike after the pull: the answer to a renewal is not held,
        // and 60 is the term just asked for.
        EXPECT_EQ(renewed.termination_time - renewed.current_time, 60);

        d = On(*device, reference.c_str());
        ASSERT_EQ(onvif_Unsubscribe(&d), 1) << d.error;
        EXPECT_TRUE(device->PullPoints().empty());
        a = Pull(On(*device, reference.c_str()), &ok);
        EXPECT_EQ(ok, 0) << "the pull point is gone";
        // A second unsubscription must fail as well: the device knows the reference no longer, and
        // the client has to pass that refusal on instead of reporting success.
        d = On(*device, reference.c_str());
        EXPECT_EQ(onvif_Unsubscribe(&d), 0);

        for (const devsim::OnvifRequestLog& e : device->Requests()) {
            SCOPED_TRACE(e.operation);
            // Compares two truths, so it checks both directions: the creation must go to the event
            // service, and each other logged operation must go somewhere else, that is, to the
            // subscription's own path. The refused calls made after the end are held to the same
            // rule.
            EXPECT_EQ(e.path == "/onvif/event_service", e.operation == "CreatePullPointSubscription");
            // Every event request names its action and target in WS-Addressing headers.
            EXPECT_NE(e.body.find("wsa:Action>http://"), std::string::npos);
            EXPECT_NE(e.body.find("wsa:To>http://"), std::string::npos);
        }
        CheckWire(*device);
    }
}

// One pull point serves all three cases, so their order matters: the last case unsubscribes it,
// and any case added behind that one would have nothing left to pull from.
TEST(EventsAgainstDevsim, AHeldPullEndsAtOnceForAMessageACancelOrAnUnsubscription)
{
    auto device = soaptest::StartDevice({});
    // The hold is far longer than the ten seconds allowed below, so a pull that returns in time
    // was ended by the case's own action and not by the hold running out.
    device->SetPullHold(20000);
    const std::string reference = Created(*device);
    struct Case {
        const char* name;
        int ok;
        int messages;
    };
    const Case cases[] = {{"a message comes", 1, 1}, {"the call is cancelled", 0, 0}, {"the pull point is ended", 0, 0}};
    // One cancel object is shared by the three pulls. It must outlive each of them, so it is freed
    // after the loop, when every future has been collected.
    OnvifCancel* cancel = onvif_cancel_new();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnvifRequestDescriptor d = On(*device, reference.c_str());
        // The client's time-out is longer than the device's hold, so a pull that fails early
        // cannot have failed by timing out.
        d.timeout_ms = 30000;
        d.cancel = cancel;
        const auto start = Clock::now();
        // The pull blocks until the device answers, so it runs on a thread of its own while this
        // one triggers the end. The lambda holds its own copy of the descriptor, and it frees the
        // messages itself, returning just the result and the count.
        std::future<std::pair<int, int>> pulled = std::async(std::launch::async, [d] {
            int ok = 0;
            OnvifPullMessagesAnswer a = Pull(d, &ok);
            const int count = a.messages.count;
            onvif_free_Messages(&a.messages);
            return std::pair{ok, count};
        });
        // Waits until the device really holds the pull. Acting sooner could post the event or
        // cancel the call before the request arrived, and the case would then pass or fail without
        // a held pull being involved.
        ASSERT_TRUE(device->WaitForHeldPulls(1, 10000));
        // The action is picked from the case's data: success expected means an event, the word
        // "cancel" in the name means a cancel, and what remains is the unsubscription. Renaming
        // the second case can therefore change what it does.
        if (c.ok) {
            device->PostEvent(devsim::OnvifMotionEvent(true));
        } else if (std::string(c.name).find("cancel") != std::string::npos) {
            onvif_cancel(cancel);
        } else {
            OnvifRequestDescriptor u = On(*device, reference.c_str());
            EXPECT_EQ(onvif_Unsubscribe(&u), 1);
        }
        // Waits for the pull thread to finish, so the time measured below covers the whole pull.
        const auto [ok, messages] = pulled.get();
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(messages, c.messages);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "the hold did not run out";
        // Clears the cancel made in the second case; without this the third pull would start out
        // cancelled and never be held.
        onvif_cancel_reset(cancel);
    }
    onvif_cancel_free(cancel);
}

// Records what the notification server hands over; takes only the path
// "/subscription/good".
struct NotifyLog {
    // Guards entries. The handler appends while the test's thread waits for curl or the device, so
    // reads take this lock too.
    std::mutex mu;
    std::condition_variable cv;
    struct Entry {
        std::string path, sender, topic;
        int messages;
    };
    std::vector<Entry> entries;

    // A static function with a plain signature, so it can be registered as a callback; the log
    // comes back through the user pointer. Its result decides the HTTP status the sender sees:
    // nonzero gives 200, zero gives 404, as the table of outside senders expects.
    static int Handler(const OnvifNotify* n, void* user)
    {
        auto* log = static_cast<NotifyLog*>(user);
        {
            std::lock_guard<std::mutex> lock(log->mu);
            // Copies the texts into strings, so an entry does not depend on the notification after
            // the call. A Notify without messages has no first topic to read, so the topic is left
            // empty then.
            log->entries.push_back({n->path, Dotted(n->sender_ipv4),
                                    n->messages.count ? n->messages.messages[0].topic : "", n->messages.count});
        }
        log->cv.notify_all();
        return std::string(n->path) == "/subscription/good";
    }
    // Takes the lock itself, so it must not be called by code that already holds mu: the mutex is
    // not recursive.
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mu);
        return entries.size();
    }
};

// Runs a notification server on loopback for the lifetime of the object, with its log registered
// as the handler's user pointer. That pointer refers to a member, so the object must stay where it
// is while the server runs.
class Server {
public:
    explicit Server(int per_sender_limit = 0)
    {
        // The callback is registered before the server starts, so the first request already finds
        // a handler.
        onvif_set_event_notify_cb(&NotifyLog::Handler, &log);
        // Port 0 leaves the choice to the system; the number actually bound is written to port,
        // from which Url builds its addresses.
        EXPECT_EQ(http_srv_init(&server_, Loopback(), 0, per_sender_limit, &port), 0);
    }
    ~Server()
    {
        // The server stops first and the callback is cleared after it. The log is destroyed later
        // still, as members go after the destructor's body, so the handler never sees a dead log.
        http_srv_deinit(&server_);
        onvif_set_event_notify_cb(nullptr, nullptr);
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    NotifyLog log;
    uint16_t port = 0;

private:
    HttpServer* server_ = nullptr;
};

// Follows a push subscription end to end: the subscription names this server's URL as its
// consumer, posted events come back as HTTP requests to it, and both sides' records are compared.
// The lifetime then ends by the reference, as with a pull point.
TEST(EventsAgainstDevsim, PushedNotifyMessagesReachTheServerFromTheDevicesAddress)
{
    Server server;
    auto device = soaptest::StartDevice({});
    OnvifRequestDescriptor d = soaptest::Descriptor(*device);
    OnvifSubscribeRequest request{};
    std::snprintf(request.consumer, sizeof request.consumer, "%s", server.Url("/subscription/good").c_str());
    request.initial_termination_seconds = 60;
    OnvifSubscriptionAnswer sub{};
    ASSERT_EQ(onvif_Subscribe(&d, &request, &sub), 1) << d.error;
    EXPECT_EQ(sub.termination_time - sub.current_time, 60);
    EXPECT_EQ(device->PushConsumers(), std::vector<std::string>{request.consumer});

    device->PostEvent(devsim::OnvifMotionEvent(true));
    device->PostEvent(devsim::OnvifMotionEvent(false, "State"));
    // Delivery happens in the background, so the log is read after the device has recorded two
    // notifications.
    ASSERT_TRUE(device->WaitForNotifies(2, 10000));
    {
        // The lock is confined to this block and released before the test makes its further calls.
        std::lock_guard<std::mutex> lock(server.log.mu);
        ASSERT_EQ(server.log.entries.size(), 2u);
        for (const NotifyLog::Entry& e : server.log.entries) {
            EXPECT_EQ(e.path, "/subscription/good");
            EXPECT_EQ(e.sender, "127.0.0.1");
            EXPECT_EQ(e.topic, "tns1:RuleEngine/CellMotionDetector/Motion");
            EXPECT_EQ(e.messages, 1);
        }
    }
    std::vector<std::string> bodies;
    for (const devsim::OnvifNotifyLog& n : device->Notifies()) {
        // The status is the server's answer as the device saw it: 200 follows from the handler
        // accepting "/subscription/good".
        EXPECT_EQ(n.status, 200);
        bodies.push_back(n.body);
    }
    EXPECT_EQ(soaptest::Xmllint(bodies), "");

    OnvifRequestDescriptor r = On(*device, sub.reference);
    OnvifRenewRequest renew{60};
    OnvifRenewAnswer renewed{};
    EXPECT_EQ(onvif_Renew(&r, &renew, &renewed), 1) << r.error;
    r = On(*device, sub.reference);
    ASSERT_EQ(onvif_Unsubscribe(&r), 1);
    EXPECT_TRUE(device->PushConsumers().empty());
    CheckWire(*device);
}

// Keeps a subscription alive by the timer, then makes its renewal fail and waits for the loss
// report. The tuning and the callback are global, so both are put back at the end for later tests.
TEST(EventsAgainstDevsim, TheTimerRenewsEachSubscriptionAndReportsOneItLost)
{
    // The device counts terms in whole seconds: a term of two seconds
    // renewed every quarter of it never runs out between renewals.
    onvif_event_timer_tune(0.25, 20);
    auto device = soaptest::StartDevice({});
    device->SetSubscriptionTerm(2);
    struct Lost {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::string> references;
    } lost;
    // The lambda captures nothing, so it converts to a function pointer, and lost travels as the
    // user pointer. As lost is local to the test, the callback has to be cleared before the test
    // returns.
    onvif_set_subscribe_disconnect_cb(
        [](const OnvifRequestDescriptor* s, void* user) {
            auto* l = static_cast<Lost*>(user);
            std::lock_guard<std::mutex> lock(l->mu);
            l->references.push_back(s->subscription_address);
            l->cv.notify_all();
        },
        &lost);

    OnvifRequestDescriptor d = soaptest::Descriptor(*device);
    OnvifSubscribeRequest request{};
    // Nothing needs to listen at this address: no event is posted in this test, so the device has
    // nothing to deliver there.
    std::snprintf(request.consumer, sizeof request.consumer, "http://127.0.0.1:9/subscription/x");
    OnvifSubscriptionAnswer sub{};
    ASSERT_EQ(onvif_Subscribe(&d, &request, &sub), 1);
    // The descriptor given to the timer must carry the subscription's reference and its term,
    // since the timer sends the renewals from it and reports the reference when one is lost.
    OnvifRequestDescriptor kept = On(*device, sub.reference);
    kept.termination_seconds = 2;
    ASSERT_EQ(onvif_event_timer_init(&kept), 1);
    // Three renewals in well under the time-out, each keeping the
    // subscription alive.
    ASSERT_TRUE(device->WaitForRequests("Renew", 3, 10000));
    EXPECT_FALSE(device->PushConsumers().empty());

    // From here on a renewal is answered with a fault, which the timer must report as a lost
    // subscription.
    device->SetFault("Renew", OnvifFault{OnvifFaultKind::Receiver, 0, 1});
    {
        std::unique_lock<std::mutex> lock(lost.mu);
        // The condition is tested under the lock before waiting, so a report that came in earlier
        // is not missed, and a spurious wake-up does not end the wait.
        ASSERT_TRUE(lost.cv.wait_for(lock, std::chrono::seconds(10), [&] { return !lost.references.empty(); }));
        EXPECT_EQ(lost.references, std::vector<std::string>{sub.reference});
    }
    EXPECT_EQ(onvif_event_timer_deinit(&kept), 0) << "a lost subscription has left the timer";

    // The timer must take the same descriptor again after a loss. Removing it now gives 1, which
    // shows that the 0 above came from the entry being gone.
    ASSERT_EQ(onvif_event_timer_init(&kept), 1);
    EXPECT_EQ(onvif_event_timer_deinit(&kept), 1);
    onvif_set_subscribe_disconnect_cb(nullptr, nullptr);
    onvif_event_timer_tune(0.5, 1000);
    CheckWire(*device);
}

// Each case runs curl once and compares the HTTP status, then checks whether the request got as
// far as the handler. A refusal with no new log entry shows that the server turned the request
// away by itself.
TEST(EventServer, OutsideSendersGetTheDocumentedStatus)
{
    Server server;
    testsupport::TempDir dir("notify");
    // Writes a body to a file and returns "@" with its path, the form in which curl's
    // --data-binary reads a file unchanged. The stream is a temporary, closed at the end of its
    // statement, so the file is complete before curl opens it.
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir.file(name), std::ios::binary) << text;
        return "@" + dir.file(name);
    };
    const std::string notify =
        "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:w=\"http://docs.oasis-open.org/wsn/b-2\">"
        "<s:Body><w:Notify><w:NotificationMessage><w:Topic>tns1:RuleEngine/CellMotionDetector/Motion</w:Topic>"
        "</w:NotificationMessage></w:Notify></s:Body></s:Envelope>";
    const std::string good = write("good", notify);
    const std::string doctype = write("doctype", "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY a \"b\">]>" + notify);
    // Blanks after the root element are still well-formed XML, so the size alone can be the reason
    // for the 413: the 65536 blanks plus the message are past 64 KiB.
    const std::string big = write("big", notify + std::string(64 * 1024, ' '));
    // Well-formed SOAP with another operation in its body, so the 400 must come from the missing
    // Notify and not from a parse error.
    const std::string other = write("other", "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
                                             "<s:Body><Renew/></s:Body></s:Envelope>");
    // Sent in the first case alone; the second is accepted without it, so the server must not
    // insist on this content type.
    const std::string type = "Content-Type: application/soap+xml";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        long status;
        bool reaches_handler;
    };
    // The order counts: the checks on the senders below take the first two entries of the log for
    // the first two cases. Three cases reach the handler, one of them refused by it, which gives
    // the three entries expected at the end.
    const Case cases[] = {
        {"a Notify for a subscription the handler knows", {"-H", type, "--data-binary", good, server.Url("/subscription/good")}, 200, true},
        {"from another loopback address", {"--interface", "127.0.0.2", "--data-binary", good, server.Url("/subscription/good")}, 200, true},
        {"a Notify the handler refuses", {"--data-binary", good, server.Url("/subscription/stale")}, 404, true},
        {"another path", {"--data-binary", good, server.Url("/onvif/device_service")}, 404, false},
        {"the bare subscription path", {"--data-binary", good, server.Url("/subscription")}, 404, false},
        {"the subscription folder", {"--data-binary", good, server.Url("/subscription/")}, 404, false},
        {"GET", {server.Url("/subscription/good")}, 405, false},
        {"PUT", {"-X", "PUT", "--data-binary", good, server.Url("/subscription/good")}, 405, false},
        {"a document type", {"--data-binary", doctype, server.Url("/subscription/good")}, 400, false},
        {"no Notify", {"--data-binary", other, server.Url("/subscription/good")}, 400, false},
        {"an empty body", {"-X", "POST", server.Url("/subscription/good")}, 400, false},
        {"a body past 64 KiB", {"--data-binary", big, server.Url("/subscription/good")}, 413, false},
        {"a web page's request", {"-H", "Origin: http://example.com", "--data-binary", good, server.Url("/subscription/good")}, 403, false},
    };
    size_t handled = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CurlStatus(c.args), c.status);
        // A bool adds 0 or 1, so this is the running total of requests the handler should have
        // seen.
        handled += c.reaches_handler;
        EXPECT_EQ(server.log.size(), handled);
    }
    // With the lock held, the entries are counted directly; the log's own size() would lock the
    // same mutex again.
    std::lock_guard<std::mutex> lock(server.log.mu);
    ASSERT_EQ(server.log.entries.size(), 3u);
    EXPECT_EQ(server.log.entries[0].sender, "127.0.0.1");
    EXPECT_EQ(server.log.entries[1].sender, "127.0.0.2") << "the sender is the connection's own address";
}

// A failed start must give a negative result and leave the handle null, so there is nothing to
// stop for it.
TEST(EventServer, ASecondServerOnTheSamePortFailsAndTheFirstServesOn)
{
    Server first;
    HttpServer* second = nullptr;
    EXPECT_LT(http_srv_init(&second, Loopback(), first.port, 2), 0);
    EXPECT_EQ(second, nullptr);
    EXPECT_LT(http_srv_init(&second, 0, 0, 2), 0) << "no address: no server on every interface";
    // A plain GET is answered with 405, which is enough to show that the first server still takes
    // requests after the two failed starts.
    EXPECT_EQ(CurlStatus({first.Url("/subscription/good")}), 405);
}

}  // namespace
