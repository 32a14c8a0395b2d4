// A blocking HTTP client for tests of our loopback servers, on libcurl
// with time-outs set.
#pragma once

#include <cstdint>
#include <string>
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

}  // namespace testing_http
