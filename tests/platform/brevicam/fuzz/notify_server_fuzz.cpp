// Fuzz target of the notification server's request handling: any bytes are
// written as they are to a server on the loopback address, as a sender on
// the network would, and the answer is read to its end. What must hold:
// no crash, an answer or a closed connection within the server's limits,
// and the notify handler reached only by a POST to a subscription path
// with a Notify in it.
#include "onvif_events.h"
#include "fuzz_checks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using fuzz_checks::Check;

int Handler(const OnvifNotify* n, void*)
{
    Check(n->path && std::string_view(n->path).starts_with("/subscription/"));
    Check(n->messages.count >= 0 && n->messages.count <= kOnvifMaxMessages);
    return 1;
}

// One server for every input, stopped at exit.
struct Server {
    HttpServer* server = nullptr;
    uint16_t port = 0;
    Server()
    {
        onvif_set_event_notify_cb(&Handler, nullptr);
        Check(http_srv_init(&server, htonl(INADDR_LOOPBACK), 0, 0, &port) == 0);
    }
    ~Server() { http_srv_deinit(&server); }
};

uint16_t ServerPort()
{
    static Server s;
    return s.port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint16_t port = ServerPort();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(fd >= 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;  // the server closed early: a refused request
        sent += size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    // An answer's head, or the close, comes within the server's request
    // deadline (a kept-alive connection is not waited out).
    // The wait is measured against a deadline, not per poll: libFuzzer's
    // own timer (SIGALRM, every timeout/2+1 s) interrupts a poll under way,
    // which is no silence of the server.
    char buffer[4096];
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answer.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        int ready;
        do {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            ready = ::poll(&p, 1, int(std::max<int64_t>(left.count(), 0)));
        } while (ready < 0 && errno == EINTR);
        Check(ready == 1);
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, size_t(n));
    }
    Check(answer.empty() || answer.starts_with("HTTP/1."));
    ::close(fd);
    return 0;
}
