// A TCP peer on 127.0.0.1 whose every connection is played by a script:
// the device or service that answers a link library's tests badly on
// purpose; and what its scripts read the client with.
#pragma once

#include <linkcore/connection.h>
#include <sockets.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace talvoro_test {

// Accepts up to `connections` connections and runs the script on each, on
// a thread of its own, with the connection's number (0 first). The peer
// hangs up a connection when its script returns; the destructor hangs up
// the rest and waits for every script.
class ScriptedPeer {
public:
    using Script = std::function<void(int fd, int nth)>;

    explicit ScriptedPeer(Script script, int connections = INT_MAX) : script_(std::move(script))
    {
        fd_ = talvoro::sockets::ListenTcp("127.0.0.1", 0, &port_);
        thread_ = std::thread([this, connections] {
            for (int nth = 0; nth < connections; ++nth) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0)
                    return;
                std::lock_guard<std::mutex> lock(mu_);
                conns_.push_back(c);
                threads_.emplace_back([this, c, nth] {
                    script_(c, nth);
                    ::shutdown(c, SHUT_RDWR);
                });
            }
        });
    }
    ~ScriptedPeer()
    {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        std::lock_guard<std::mutex> lock(mu_);
        for (int c : conns_)
            ::shutdown(c, SHUT_RDWR);
        for (auto& t : threads_)
            t.join();
        for (int c : conns_)
            ::close(c);
        ::close(fd_);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    uint16_t port() const { return port_; }

private:
    Script script_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<int> conns_;
    std::vector<std::thread> threads_;
};

// Reads what a link library sends a scripted peer, under the link's wire
// rules (H: the link's header), each message within 3 s.
template <class H>
class RequestReader {
public:
    // max_body: the body limit of a fresh parser (AnswerNext's).
    RequestReader(const talvoro::linkcore::WireRules& rules, uint32_t max_body) : rules_(rules), max_body_(max_body) {}

    // The client's next message: true with its header (and body when asked).
    bool Read(int fd, talvoro::linkcore::Parser& p, H& h, std::vector<uint8_t>* body = nullptr) const
    {
        std::vector<uint8_t> b;
        const auto deadline = talvoro::sockets::Clock::now() + std::chrono::seconds(3);
        const bool ok = talvoro::linkcore::ReadMessage(rules_, fd, p, deadline, h, b) == rules_.codes.ok;
        if (body)
            *body = std::move(b);
        return ok;
    }
    // Reads the client's next request on a parser of its own and hands it
    // to answer(fd, header); false when none came.
    template <class Answer>
    bool AnswerNext(int fd, const Answer& answer) const
    {
        talvoro::linkcore::Parser p(rules_.format, max_body_);
        H h;
        if (!Read(fd, p, h))
            return false;
        answer(fd, h);
        return true;
    }

private:
    const talvoro::linkcore::WireRules& rules_;
    uint32_t max_body_;
};

// One row of a table of bad answers: what the peer does with the client's
// first request, and the error the client must end with.
template <class H>
struct BadAnswer {
    const char* name;
    std::function<void(int fd, const H& first)> answer;
    int expect;
};

}  // namespace talvoro_test
