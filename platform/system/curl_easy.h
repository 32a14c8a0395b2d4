// What the project's libcurl clients share: an easy handle freed together
// with its header list, a reply body collected up to a cap, and the one
// global initialisation. Header-only; its users link libcurl themselves.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <mutex>
#include <string>

namespace platform {

// curl_global_init once per process, before the first easy handle.
inline void CurlGlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

struct CurlEasy {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;

    CurlEasy()
    {
        CurlGlobalInit();
        curl = curl_easy_init();
    }
    ~CurlEasy()
    {
        curl_slist_free_all(headers);
        if (curl)
            curl_easy_cleanup(curl);
    }
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;
};

// A reply body of at most limit bytes: set Collect as CURLOPT_WRITEFUNCTION
// with this as CURLOPT_WRITEDATA; a longer body ends the transfer with
// CURLE_WRITE_ERROR and sets overflow.
struct CappedReply {
    std::string body;
    size_t limit = 0;
    bool overflow = false;

    static size_t Collect(char* data, size_t size, size_t count, void* user)
    {
        auto* reply = static_cast<CappedReply*>(user);
        const size_t n = size * count;
        if (reply->body.size() + n > reply->limit) {
            reply->overflow = true;
            return 0;
        }
        reply->body.append(data, n);
        return n;
    }
};

}  // namespace platform
