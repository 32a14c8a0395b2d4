// A loopback stand-in for the cloud service: libmicrohttpd on 127.0.0.1
// with an ephemeral port, plain or TLS. It records every request that
// arrived whole and answers with scripted replies, in order; once the
// script is empty it answers 200 {"code":0}. A reply marked gzip is
// compressed when the request accepts gzip.
//
// TestCertificates makes a CA, a server certificate for 127.0.0.1 and
// "localhost" signed by it, a self-signed one and one for another name,
// with the openssl command, in a temporary folder.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

struct MHD_Daemon;

namespace testsupport {

struct StubRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;  // the part before "?"
    std::string query;  // the part after "?", still encoded
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;

    // The header's value, "" when missing (names ignore case).
    std::string Header(const std::string& name) const;
};

struct StubReply {
    unsigned status = 200;
    std::string body;
    bool gzip = false;
    // Further headers of the reply (a redirect's Location, say); a
    // Content-Type of its own replaces the JSON one.
    std::vector<std::pair<std::string, std::string>> headers = {};
    // When set, the reply announces the whole body but the connection
    // breaks after this many bytes of it.
    std::optional<size_t> cut_after = std::nullopt;
};

struct StubTls {
    std::string cert_pem;
    std::string key_pem;
};

class CloudStub {
public:
    explicit CloudStub(std::optional<StubTls> tls = std::nullopt);
    ~CloudStub();
    CloudStub(const CloudStub&) = delete;
    CloudStub& operator=(const CloudStub&) = delete;

    bool Running() const { return daemon_ != nullptr; }
    int Port() const { return port_; }
    void Reply(StubReply reply);
    void Reply(std::string body) { Reply(StubReply{200, std::move(body), false}); }
    std::vector<StubRequest> Requests() const;
    size_t Count() const;
    void Clear();

private:
    friend struct CloudStubCallbacks;

    std::optional<StubTls> tls_;
    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::deque<StubReply> replies_;
    std::vector<StubRequest> requests_;
};

// Listens on 127.0.0.1 with an ephemeral port but never reads or answers:
// connections are made and then hang.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    int Port() const { return port_; }  // 0 when it could not listen

private:
    int fd_ = -1;
    int port_ = 0;
};

// Percent-decoding (no "+" rule); the pairs of a query in order, a name
// without "=" with an empty value.
std::string PercentDecode(const std::string& text);
std::vector<std::pair<std::string, std::string>> QueryPairs(const std::string& query);

class TestCertificates {
public:
    TestCertificates();
    bool Made() const { return made_; }
    const std::string& ca_file() const { return ca_file_; }
    StubTls server;  // signed by the CA, for 127.0.0.1 and localhost
    StubTls self_signed;  // for 127.0.0.1 and localhost, signed by itself
    StubTls other_name;  // signed by the CA, for other.example only

private:
    TempDir dir_{"cloud_certs"};
    std::string ca_file_;
    bool made_ = false;
};

}  // namespace testsupport
