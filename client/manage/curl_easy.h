// libcurl pieces the client's HTTP callers share: the one global set-up, an
// easy handle that frees itself, and a capped reply collector.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace talvoro {

// curl_global_init once per process; any thread may call.
void EnsureCurlGlobalInit();

struct CurlEasy {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    CurlEasy();  // EnsureCurlGlobalInit, then curl_easy_init (null on failure)
    ~CurlEasy();
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;
};

// The body of an answer, at most limit bytes: more ends the transfer
// (CURLE_WRITE_ERROR) with overflow set. With only_2xx_of set, the body of
// an answer whose status on that handle is outside 200..299 is read and
// dropped.
struct CurlReply {
    std::string body;
    size_t limit = 0;
    bool overflow = false;
    CURL* only_2xx_of = nullptr;
};
// CURLOPT_WRITEFUNCTION for a CurlReply given as CURLOPT_WRITEDATA.
size_t CollectCurlReply(char* data, size_t size, size_t count, void* reply);

}  // namespace talvoro
