#include <servolith/connection_gate.h>
#include <servolith/servolith.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "http_test_client.h"
#include "system/event.h"

namespace fs = std::filesystem;
using testing_http::Send;

namespace {

// Echoes "<method>:<body>"; answers nothing for an empty body.
struct Recorder {
    std::atomic<int> calls{0};
    std::atomic<int> releases{0};
    std::mutex mutex;
    std::string last_method;
};

int EchoHandler(servolith::IRequest* request, void* context, const char* method, char** reply)
{
    auto* rec = static_cast<Recorder*>(context);
    if (!request && !method) {
        ++rec->releases;
        std::free(*reply);
        *reply = nullptr;
        return 0;
    }
    ++rec->calls;
    size_t length = 0;
    const char* body = request->GetBody(&length);
    {
        std::lock_guard lock(rec->mutex);
        rec->last_method = method;
    }
    if (!body)
        return 0;
    std::string text = std::string(method) + ":" + std::string(body, length);
    *reply = strdup(text.c_str());
    return 0;
}

// The handler gets its reply back once the answer is sent, which may be a
// moment after the client has it: waits for the count to reach `expected`
// (5 s at most) and answers it.
int ReleasesOnceSettled(const std::atomic<int>& releases, int expected)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (releases < expected && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return releases;
}

class ServolithTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("servolith_" + std::to_string(getpid()));
        fs::create_directories(root_);
        std::ofstream(root_ / "secret.txt") << "not for the web";
        servolith::ServolithLimits limits;
        limits.max_body_bytes = 1000;
        web_ = servolith::Servolith("127.0.0.1", "0", root_.c_str(), limits);
        ASSERT_NE(web_, nullptr);
        ASSERT_TRUE(web_->RegisterHandler("Schedora", &EchoHandler, &rec_));
        port_ = web_->Port();
        ASSERT_NE(port_, 0);
        loop_ = std::thread([this] { web_->Run(); });
    }
    void TearDown() override
    {
        servolith::ServolithDestroy(web_);
        if (loop_.joinable())
            loop_.join();
        fs::remove_all(root_);
    }

    fs::path root_;
    Recorder rec_;
    servolith::IWebem* web_ = nullptr;
    uint16_t port_ = 0;
    std::thread loop_;
};

TEST_F(ServolithTest, HandlerGetsMethodAndBodyAndFreesItsReply)
{
    auto r = Send(port_, "PuT", "/Schedora?x=1", "<a/>");
    ASSERT_EQ(r.curl_code, 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "PuT:<a/>");
    EXPECT_EQ(rec_.calls, 1);
    EXPECT_EQ(ReleasesOnceSettled(rec_.releases, 1), 1);

    // No reply text: an empty 200 answer, and nothing to release.
    r = Send(port_, "GET", "/Schedora", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(rec_.calls, 2);
    EXPECT_EQ(rec_.releases, 1);
}

TEST_F(ServolithTest, GuardsRefuseBeforeTheHandler)
{
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> headers;
        std::string body;
        long status;
    };
    const Case cases[] = {
        {"other resource", "/Other", {}, "x", 404},
        {"below the resource", "/Schedora/x", {}, "x", 404},
        {"a file of the document root", "/secret.txt", {}, "", 404},
        {"the root itself", "/", {}, "", 404},
        {"resource name in another case", "/schedora", {}, "x", 404},
        {"a web page's request", "/Schedora", {"Origin: http://example.com"}, "x", 403},
        {"a foreign host", "/Schedora", {"Host: example.com"}, "x", 403},
        {"a name that only starts like loopback", "/Schedora", {"Host: 127.0.0.1.example.com"}, "x", 403},
        {"localhost with a bad port", "/Schedora", {"Host: localhost:80x"}, "x", 403},
        {"no host", "/Schedora", {"Host:"}, "x", 403},
        {"body over the cap", "/Schedora", {}, std::string(1001, 'a'), 413},
        {"chunked body over the cap", "/Schedora", {"Transfer-Encoding: chunked"}, std::string(5000, 'a'), 413},
        {"localhost with a port", "/Schedora", {"Host: localhost:1234"}, "x", 200},
        {"IPv6 loopback", "/Schedora", {"Host: [::1]:7777"}, "x", 200},
        {"body at the cap", "/Schedora", {}, std::string(1000, 'a'), 200},
    };
    int expected_calls = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Send(port_, "POST", c.path, c.body, c.headers);
        ASSERT_EQ(r.curl_code, 0);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200)
            ++expected_calls;
        else
            EXPECT_EQ(r.body.find("not for the web"), std::string::npos);
        EXPECT_EQ(rec_.calls, expected_calls);
    }
}

// Answers "<path>|<peer address>" with status 202 and two headers, one of
// them holding a line break (dropped).
int TreeHandler(servolith::IRequest* request, void*, const char* method, char** reply)
{
    if (!request && !method) {
        std::free(*reply);
        *reply = nullptr;
        return 0;
    }
    char peer[INET_ADDRSTRLEN] = "?";
    const sockaddr* a = request->GetPeer();
    if (a && a->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, peer, sizeof peer);
    request->SetStatus(202);
    request->AddHeader("Allow", "POST");
    request->AddHeader("X-Split", "a\r\nX-Injected: 1");
    *reply = strdup((std::string(request->GetPath()) + "|" + peer).c_str());
    return 0;
}

TEST_F(ServolithTest, ASubtreeHandlerSeesPathAndPeerAndSetsStatusAndHeaders)
{
    EXPECT_FALSE(web_->RegisterHandler("a/b", &TreeHandler, nullptr));
    EXPECT_FALSE(web_->RegisterHandler("/tree", &TreeHandler, nullptr));
    ASSERT_TRUE(web_->RegisterHandler("tree/", &TreeHandler, nullptr));
    auto r = Send(port_, "POST", "/tree/ab12?q=1", "x");
    ASSERT_EQ(r.curl_code, 0);
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body, "/tree/ab12|127.0.0.1");
    EXPECT_EQ(Send(port_, "POST", "/tree/", "x").status, 404) << "nothing below the name";
    EXPECT_EQ(Send(port_, "POST", "/tree", "x").status, 404) << "the subtree's name alone is no resource";
    EXPECT_EQ(Send(port_, "POST", "/Schedora/x", "x").status, 404) << "an exact name serves no subtree";

    testing_http::RawConnection raw(port_);
    ASSERT_TRUE(raw.Connected());
    ASSERT_TRUE(raw.Send("POST /tree/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx"));
    const std::string answer = raw.ReadAll(5000);
    EXPECT_NE(answer.find("\r\nAllow: POST\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("X-Injected"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("X-Split"), std::string::npos) << answer;
}

TEST_F(ServolithTest, ConcurrentClientsAllGetTheirOwnAnswer)
{
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int i = 0; i < 16; ++i) {
        clients.emplace_back([&, i] {
            for (int k = 0; k < 10; ++k) {
                const std::string body = std::to_string(i) + "-" + std::to_string(k);
                auto r = Send(port_, "POST", "/Schedora", body);
                good += (r.status == 200 && r.body == "POST:" + body) ? 1 : 0;
            }
        });
    }
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(good, 160);
    EXPECT_EQ(ReleasesOnceSettled(rec_.releases, 160), 160);
}

const std::string kSlowStart = "POST /Schedora HTTP/1.1\r\nHost: 127.0.0.1\r\n";

// Ends the test binary when its scope is still open after the time given: a
// server thread that never stops would otherwise hold the test (in the
// server's destruction) until the ctest time-out.
class HangGuard {
public:
    explicit HangGuard(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (cond_.wait_for(lock, limit, [this] { return done_; }))
                  return;
              std::fprintf(stderr, "%s: still running after %llds, ending the test binary\n",
                           ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                           static_cast<long long>(limit.count()));
              std::_Exit(1);
          })
    {
    }
    ~HangGuard()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cond_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool done_ = false;
    std::thread thread_;
};

// A server with the limits given, answering "ok" to every request.
class LimitedServer {
public:
    explicit LimitedServer(const servolith::ServolithLimits& limits, servolith::RequestHandler handler = &Ok,
                           void* context = nullptr)
    {
        web_ = servolith::Servolith("127.0.0.1", "0", "./", limits);
        if (!web_)
            return;
        web_->RegisterHandler("Schedora", handler, context);
        loop_ = std::thread([this] { web_->Run(); });
    }
    ~LimitedServer()
    {
        servolith::ServolithDestroy(web_);
        if (loop_.joinable())
            loop_.join();
    }
    uint16_t Port() const { return web_ ? web_->Port() : 0; }

    static int Ok(servolith::IRequest* request, void*, const char* method, char** reply)
    {
        if (!request && !method) {
            std::free(*reply);
            return 0;
        }
        *reply = strdup("ok");
        return 0;
    }

private:
    HangGuard guard_{std::chrono::seconds(60)};  // first: it outlives the server
    servolith::IWebem* web_ = nullptr;
    std::thread loop_;
};

TEST(ServolithUnderSlowClients, SixtyFourTricklingConnectionsDoNotLockOthersOut)
{
    // The production limits: the slow clients keep sending well inside the
    // idle time-out, one header line at a time.
    LimitedServer server{servolith::ServolithLimits{}};
    ASSERT_NE(server.Port(), 0);
    std::vector<std::unique_ptr<testing_http::RawConnection>> slow;
    for (int i = 0; i < 64; ++i) {
        slow.push_back(std::make_unique<testing_http::RawConnection>(server.Port()));
        ASSERT_TRUE(slow.back()->Connected());
        ASSERT_TRUE(slow.back()->Send(kSlowStart));
    }
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        auto r = Send(server.Port(), "POST", "/Schedora", "x");
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "ok");
        EXPECT_LT(took, std::chrono::seconds(2));
        for (auto& c : slow)
            c->Send("X-Slow: " + std::to_string(round) + "\r\n");
    }
}

TEST(ServolithUnderSlowClients, ARequestThatTricklesPastTheDeadlineLosesItsConnection)
{
    // With as many threads as slots, a thread's share of the slots was one
    // connection; slow connections handed over at once overfilled a share.
    for (const unsigned threads : {4u, 8u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        servolith::ServolithLimits limits;
        limits.request_deadline_ms = 300;
        limits.connection_limit = 8;
        limits.threads = threads;
        LimitedServer server(limits);
        ASSERT_NE(server.Port(), 0);
        // Every slot taken by a client that never stops sending header lines;
        // beside them ones that send nothing at all (the listener defers
        // those for a second: they take no slot meanwhile).
        std::vector<std::unique_ptr<testing_http::RawConnection>> slow;
        for (int i = 0; i < 12; ++i) {
            slow.push_back(std::make_unique<testing_http::RawConnection>(server.Port()));
            if (i < 8)
                slow.back()->Send(kSlowStart);
        }
        std::atomic<bool> done{false};
        std::thread trickle([&] {
            while (!done) {
                for (size_t i = 0; i < 8; ++i)
                    slow[i]->Send("X-Slow: 1\r\n");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        // While the slots are full, a newcomer that sends only the start of
        // its request is refused at once; one whose request came whole
        // takes the slot of the trickler that has kept its own longest.
        testing_http::RawConnection partial(server.Port());
        ASSERT_TRUE(partial.Send(kSlowStart));
        EXPECT_TRUE(partial.ClosedWithin(2000));
        EXPECT_EQ(Send(server.Port(), "POST", "/Schedora", "x").status, 200);
        // The others are closed once the deadline has passed.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (size_t i = 0; i < slow.size(); ++i) {
            const auto left = end - std::chrono::steady_clock::now();
            const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
            EXPECT_TRUE(slow[i]->ClosedWithin(int(std::max<int64_t>(left_ms, 1)))) << "connection " << i;
        }
        done = true;
        trickle.join();
        auto r = Send(server.Port(), "POST", "/Schedora", "x");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "ok");
    }
}

TEST(ServolithUnderSlowClients, BytesThatAreNoHttpRequestAreClosedAtOnce)
{
    // Far from both the deadline and the idle time-out.
    servolith::ServolithLimits limits;
    limits.request_deadline_ms = 60000;
    limits.connection_timeout_s = 60;
    LimitedServer server(limits);
    ASSERT_NE(server.Port(), 0);
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"a TLS ClientHello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
        {"a NUL byte", std::string(1, '\0')},
        {"a blank", " GET / HTTP/1.1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_http::RawConnection client(server.Port());
        ASSERT_TRUE(client.Send(c.bytes));
        EXPECT_TRUE(client.ClosedWithin(2000));
    }
    // An empty line before the request line is tolerated.
    testing_http::RawConnection client(server.Port());
    ASSERT_TRUE(client.Send("\r\nPOST /Schedora HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n"
                            "Connection: close\r\n\r\nx"));
    const std::string answer = client.ReadAll(5000);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 2), "ok");
}

// A handler that takes longer than the request deadline keeps its
// connection: only the time to send the request counts.
struct SlowHandler {
    platform::Event entered{true};
    platform::Event release{true};
    std::atomic<int> releases{0};
};

int SlowHandle(servolith::IRequest* request, void* context, const char* method, char** reply)
{
    auto* h = static_cast<SlowHandler*>(context);
    if (!request && !method) {
        std::free(*reply);
        ++h->releases;
        return 0;
    }
    h->entered.Set();
    h->release.Wait(30000);
    *reply = strdup("late");
    return 0;
}

TEST(ServolithUnderSlowClients, TimeInTheHandlerDoesNotCountAgainstTheDeadline)
{
    servolith::ServolithLimits limits;
    limits.request_deadline_ms = 200;
    SlowHandler slow_handler;
    LimitedServer server(limits, &SlowHandle, &slow_handler);
    ASSERT_NE(server.Port(), 0);
    testing_http::Response answer;
    std::thread client([&] { answer = Send(server.Port(), "POST", "/Schedora", "x"); });
    ASSERT_TRUE(slow_handler.entered.Wait(10000));
    // The deadline passes while the handler runs: a connection opened after
    // the handler began is closed by it first.
    testing_http::RawConnection clock(server.Port());
    EXPECT_TRUE(clock.ClosedWithin(5000));
    slow_handler.release.Set();
    client.join();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "late");
}

TEST(ServolithLifetime, AReplyIsGivenBackWhenItsClientLeftWhileTheHandlerRan)
{
    SlowHandler slow_handler;
    LimitedServer server(servolith::ServolithLimits{}, &SlowHandle, &slow_handler);
    ASSERT_NE(server.Port(), 0);
    {
        testing_http::RawConnection gone(server.Port());
        ASSERT_TRUE(gone.Send("POST /Schedora HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\nx"));
        ASSERT_TRUE(slow_handler.entered.Wait(10000));
    }
    // The reply goes to a closed connection, or is never sent at all.
    slow_handler.release.Set();
    EXPECT_EQ(ReleasesOnceSettled(slow_handler.releases, 1), 1);
}

// A listening loopback socket on a free port, for a gate of a test's own;
// closed when it goes.
struct LoopbackListener {
    LoopbackListener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port = ntohs(addr.sin_port);
    }
    ~LoopbackListener()
    {
        if (fd >= 0)
            close(fd);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    bool Ok() const { return port != 0; }
    int fd = -1;
    uint16_t port = 0;
};

// The sockets a test's gate hands over, in order; the test starts and
// closes them as the server would.
class HandedSockets {
public:
    servolith::ConnectionGate::HandOver Taker()
    {
        return [this](int fd, const sockaddr*, socklen_t) {
            std::lock_guard lock(mu_);
            fds_.push_back(fd);
            return true;
        };
    }
    // The i-th socket handed over, waited for up to 5 s; -1 if none came.
    int Await(size_t i)
    {
        for (int wait = 0; wait < 500; ++wait) {
            {
                std::lock_guard lock(mu_);
                if (fds_.size() > i)
                    return fds_[i];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    std::mutex mu_;
    std::vector<int> fds_;
};

TEST(ServolithConnectionGate, ASocketTheServerClosesUnstartedIsClosedAndFreesItsSlot)
{
    // The server took the socket and closed it without ever starting it (as
    // libmicrohttpd does when a thread's share of the slots is full): the
    // client must see the end, and the slot must come free. No deadline, so
    // nothing else would close it.
    const LoopbackListener listener;
    ASSERT_TRUE(listener.Ok());
    servolith::GateLimits limits;
    limits.connection_limit = 1;
    limits.request_deadline_ms = 0;
    std::atomic<int> handed{0};
    {
        servolith::ConnectionGate gate(listener.fd, limits, [&](int fd, const sockaddr*, socklen_t) {
            ++handed;
            close(fd);
            return true;
        });
        ASSERT_TRUE(gate.Start());
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE("connection " + std::to_string(i));
            testing_http::RawConnection client(listener.port);
            ASSERT_TRUE(client.Send(kSlowStart));
            EXPECT_TRUE(client.ClosedWithin(5000));
        }
    }
    EXPECT_EQ(handed, 2) << "the first connection's slot never came free";
}

TEST(ServolithConnectionGate, AConnectionShutBeforeTheServerStartedItLeavesTheCountRight)
{
    // The server starts a connection only after the gate shut it at its
    // deadline (its thread was busy), then closes it. The gate's count of
    // open connections must come back to what is open: one too many would
    // call slots short and cut idle connections to the short deadline.
    const LoopbackListener listener;
    ASSERT_TRUE(listener.Ok());
    servolith::GateLimits limits;
    limits.connection_limit = 4;  // short of slots from 3 on
    limits.request_deadline_ms = 4000;
    limits.idle_when_short_ms = 100;
    HandedSockets handed;
    const std::string request = "POST /Schedora HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\nx";
    {
        servolith::ConnectionGate gate(listener.fd, limits, handed.Taker());
        ASSERT_TRUE(gate.Start());
        testing_http::RawConnection late(listener.port);
        ASSERT_TRUE(late.Send(request));
        const int late_fd = handed.Await(0);
        ASSERT_GE(late_fd, 0);
        EXPECT_TRUE(late.ClosedWithin(10000)) << "not shut at its deadline while unstarted";
        servolith::ConnectionGate::Tracked* t = gate.Started(late_fd);
        ASSERT_NE(t, nullptr);
        close(late_fd);
        gate.Closed(t);

        // Two served connections waiting for their next request: with two
        // of four slots taken they keep the whole deadline.
        std::vector<std::unique_ptr<testing_http::RawConnection>> idle;
        std::vector<servolith::ConnectionGate::Tracked*> tracked;
        for (size_t i = 0; i < 2; ++i) {
            idle.push_back(std::make_unique<testing_http::RawConnection>(listener.port));
            ASSERT_TRUE(idle.back()->Send(request));
            const int fd = handed.Await(i + 1);
            ASSERT_GE(fd, 0);
            tracked.push_back(gate.Started(fd));
            ASSERT_NE(tracked.back(), nullptr);
            servolith::ConnectionGate::RequestEnds(tracked.back());
        }
        for (auto& c : idle)
            EXPECT_FALSE(c->ClosedWithin(800)) << "cut to the short deadline: the count drifted";
        for (size_t i = 0; i < 2; ++i) {
            close(handed.Await(i + 1));
            gate.Closed(tracked[i]);
        }
    }
}

TEST(ServolithConnectionGate, WhenSlotsRunShortAKeptConnectionIsCutOnlyWhileItSendsNothing)
{
    // Three of four slots taken by connections whose first request was
    // served: the one that sends nothing more gets the short deadline, the
    // one sending its next request bit by bit keeps the whole one.
    const LoopbackListener listener;
    ASSERT_TRUE(listener.Ok());
    servolith::GateLimits limits;
    limits.connection_limit = 4;
    limits.request_deadline_ms = 3000;
    limits.idle_when_short_ms = 200;
    HandedSockets handed;
    const std::string request = "POST /Schedora HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\nx";
    {
        servolith::ConnectionGate gate(listener.fd, limits, handed.Taker());
        ASSERT_TRUE(gate.Start());
        std::vector<std::unique_ptr<testing_http::RawConnection>> kept;
        std::vector<servolith::ConnectionGate::Tracked*> tracked;
        for (size_t i = 0; i < 3; ++i) {
            kept.push_back(std::make_unique<testing_http::RawConnection>(listener.port));
            ASSERT_TRUE(kept.back()->Send(request));
            const int fd = handed.Await(i);
            ASSERT_GE(fd, 0);
            tracked.push_back(gate.Started(fd));
            ASSERT_NE(tracked.back(), nullptr);
            // Served: the handler ran, the answer went out.
            servolith::ConnectionGate::HandlerBegins(tracked.back());
            servolith::ConnectionGate::HandlerEnds(tracked.back());
            servolith::ConnectionGate::RequestEnds(tracked.back());
        }
        std::atomic<bool> done{false};
        std::thread trickle([&] {
            kept[1]->Send("POST /Schedora HTTP/1.1\r\n");
            while (!done) {
                kept[1]->Send("X-Slow: 1\r\n");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(kept[0]->ClosedWithin(1500)) << "a silent kept connection kept its slot";
        EXPECT_FALSE(kept[1]->ClosedWithin(1000)) << "a request under way was cut to the short deadline";
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
        EXPECT_TRUE(kept[1]->ClosedWithin(4000)) << "a request under way outlived the whole deadline";
        done = true;
        trickle.join();
        for (size_t i = 0; i < 3; ++i) {
            close(handed.Await(i));
            gate.Closed(tracked[i]);
        }
    }
}

// Answers the id of the server thread that runs it.
int ThreadIdHandler(servolith::IRequest* request, void*, const char* method, char** reply)
{
    if (!request && !method) {
        std::free(*reply);
        return 0;
    }
    std::ostringstream id;
    id << std::this_thread::get_id();
    *reply = strdup(id.str().c_str());
    return 0;
}

TEST(ServolithThreads, ConnectionsHeldAtOnceSpreadEvenlyOverTheThreads)
{
    // libmicrohttpd gives a handed-over socket to the thread its number
    // names (number mod threads), and the numbers a connection takes depend
    // on what else the process opens meanwhile: here a client socket, the
    // server's socket and its duplicate, and a few files per connection.
    for (const int files_between : {0, 1, 2, 3}) {
        SCOPED_TRACE("files opened between connections: " + std::to_string(files_between));
        servolith::ServolithLimits limits;
        limits.threads = 4;
        LimitedServer server(limits, &ThreadIdHandler);
        ASSERT_NE(server.Port(), 0);
        std::vector<std::unique_ptr<testing_http::RawConnection>> held;
        std::vector<int> files;
        std::map<std::string, int> per_thread;
        for (int i = 0; i < 8; ++i) {
            for (int f = 0; f < files_between; ++f)
                files.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
            held.push_back(std::make_unique<testing_http::RawConnection>(server.Port()));
            ASSERT_TRUE(held.back()->Send("POST /Schedora HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                          "Content-Length: 1\r\n\r\nx"));
            const std::string thread = held.back()->ReadAnswer(5000);
            ASSERT_FALSE(thread.empty()) << "connection " << i << " got no answer";
            ++per_thread[thread];
        }
        for (int fd : files)
            close(fd);
        EXPECT_EQ(per_thread.size(), 4u);
        for (const auto& [thread, connections] : per_thread)
            EXPECT_EQ(connections, 2) << "thread " << thread;
    }
}

TEST(ServolithLifetime, DestroyBeforeTheLoopStartsIsSafe)
{
    servolith::IWebem* web = servolith::Servolith("127.0.0.1", "0", "./");
    ASSERT_NE(web, nullptr);
    const uint16_t port = web->Port();
    servolith::ServolithDestroy(web);
    // The loop thread comes late: Run frees the instance and returns.
    std::thread late([web] { web->Run(); });
    late.join();
    EXPECT_NE(Send(port, "POST", "/Schedora", "x").curl_code, 0);
}

// The server's own "end" command stops the server from inside a handler:
// the stop must let that answer out rather than drop the connection.
TEST(ServolithLifetime, AStopAskedForByAHandlerLetsItsAnswerOut)
{
    struct Ending {
        servolith::IWebem* web = nullptr;
        std::thread stopper;
        std::atomic<bool> stop_begun{false};
    } ending;
    ending.web = servolith::Servolith("127.0.0.1", "0", "./");
    ASSERT_NE(ending.web, nullptr);
    auto handler = [](servolith::IRequest* request, void* context, const char*, char** reply) -> int {
        auto* e = static_cast<Ending*>(context);
        if (!request) {
            std::free(*reply);
            *reply = nullptr;
            return 0;
        }
        e->stopper = std::thread([e] {
            e->stop_begun = true;
            servolith::ServolithDestroy(e->web);
        });
        // The stop is under way before the answer is handed over.
        while (!e->stop_begun)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        *reply = strdup("ending");
        return 0;
    };
    ASSERT_TRUE(ending.web->RegisterHandler("End", handler, &ending));
    const uint16_t port = ending.web->Port();
    std::thread loop([web = ending.web] { web->Run(); });
    const testing_http::Response r = Send(port, "POST", "/End", "x");
    EXPECT_EQ(r.curl_code, 0);
    EXPECT_EQ(r.body, "ending");
    // The loop returns once the stop is through, and so after the handler
    // that set the stopper: only then may this thread look at it.
    loop.join();
    if (ending.stopper.joinable())
        ending.stopper.join();
}

TEST(ServolithLifetime, RefusesBadAddressesAndBusyPorts)
{
    EXPECT_EQ(servolith::Servolith("localhost", "0", "./"), nullptr);
    EXPECT_EQ(servolith::Servolith("127.0.0.1", "70000", "./"), nullptr);
    EXPECT_EQ(servolith::Servolith("127.0.0.1", "-1", "./"), nullptr);
    servolith::IWebem* first = servolith::Servolith("127.0.0.1", "0", "./");
    ASSERT_NE(first, nullptr);
    std::thread loop([first] { first->Run(); });
    const std::string port = std::to_string(first->Port());
    errno = 0;
    EXPECT_EQ(servolith::Servolith("127.0.0.1", port.c_str(), "./"), nullptr);
    EXPECT_EQ(errno, EADDRINUSE);
    servolith::ServolithDestroy(first);
    loop.join();
}

}  // namespace
