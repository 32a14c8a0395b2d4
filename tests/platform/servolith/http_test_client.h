// A blocking HTTP client for tests of our loopback servers, on libcurl
// with time-outs set.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace testing_http {

struct Response {
    int curl_code = -1;  // CURLcode; 0 when a response came
    long status = 0;  // HTTP status
    std::string body;
};

// method "GET", "PUT", "POST", "DELETE" ...; body sent when not empty (or
// when send_empty_body). headers as "Name: value".
Response Send(uint16_t port, const std::string& method, const std::string& path, const std::string& body,
              const std::vector<std::string>& headers = {}, bool send_empty_body = false);

// The Schedora resource: PUT carries Content-Type application/xml as the
// client sends it; POST is curl's default form post, as the client sends it.
Response Put(uint16_t port, const std::string& body);
Response Post(uint16_t port, const std::string& body);

// A raw TCP connection to 127.0.0.1, for clients that do not behave: slow,
// partial or not HTTP at all.
class RawConnection {
public:
    explicit RawConnection(uint16_t port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool Connected() const { return connected_; }
    bool Send(const std::string& bytes);
    // True when the server closed the connection within timeout_ms (what it
    // sent before is read and dropped).
    bool ClosedWithin(int timeout_ms);
    // What the server sends until it closes the connection (or timeout_ms).
    std::string ReadAll(int timeout_ms);
    // The body of one answer with a Content-Length, the connection kept;
    // empty when it did not come whole within timeout_ms.
    std::string ReadAnswer(int timeout_ms);

private:
    // Reads until the server closes, timeout_ms passes, or (when given)
    // whole(what came) says enough came.
    std::string Read(int timeout_ms, bool* closed, bool (*whole)(const std::string&) = nullptr);

    int fd_ = -1;
    bool connected_ = false;
};

// Connections to 127.0.0.1 that send opening once connected (nothing when
// it is empty) and then nothing more, each opened again as soon as the
// server drops it (or its connect fails), from a thread of its own until
// the object goes. Needs that many descriptors.
class ConnectionFlood {
public:
    ConnectionFlood(uint16_t port, int connections, std::string opening = {});
    ~ConnectionFlood();
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    // Connections opened so far, the first ones included; false from
    // Started when the thread could not start.
    uint64_t Opened() const { return opened_; }
    bool Started() const { return started_; }

private:
    void Run(int connections);
    // The new socket, and whether its connect is still under way (the
    // opening is then sent once it can be written).
    int OpenOne(bool* connecting);
    void SendOpening(int fd);

    const uint16_t port_;
    const std::string opening_;
    int epoll_fd_ = -1;
    int stop_fd_ = -1;
    bool started_ = false;
    std::atomic<uint64_t> opened_{0};
    std::thread thread_;
};

}  // namespace testing_http
