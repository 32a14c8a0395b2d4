// A TCP peer on 127.0.0.1 whose every connection is played by a script:
// the device or service that answers a link library's tests badly on
// purpose.
#pragma once

#include <sockets.h>

#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace talvoro_test
