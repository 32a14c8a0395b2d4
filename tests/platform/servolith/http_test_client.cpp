#include "http_test_client.h"

#include <curl/curl.h>

namespace testing_http {

namespace {

size_t Collect(char* data, size_t size, size_t n, void* user)
{
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

struct CurlInit {
    CurlInit() { curl_global_init(CURL_GLOBAL_ALL); }
};

}  // namespace

Response Send(uint16_t port, const std::string& method, const std::string& path, const std::string& body,
              const std::vector<std::string>& headers, bool send_empty_body)
{
    static CurlInit init;
    Response r;
    CURL* curl = curl_easy_init();
    if (!curl)
        return r;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_slist* list = nullptr;
    for (const std::string& h : headers)
        list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!body.empty() || send_empty_body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    }
    if (list)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    r.curl_code = int(curl_easy_perform(curl));
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return r;
}

Response Put(uint16_t port, const std::string& body)
{
    return Send(port, "PUT", "/Schedora", body, {"Content-Type: application/xml"});
}

Response Post(uint16_t port, const std::string& body) { return Send(port, "POST", "/Schedora", body); }

}  // namespace testing_http
