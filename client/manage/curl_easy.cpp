/*
 * Sets up libcurl before the first easy handle is made, releases a handle together with its header
 * list, and gathers a reply block by block up to a limit.
 */
#include "curl_easy.h"

#include <mutex>

namespace talvoro {

void EnsureCurlGlobalInit()
{
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

CurlEasy::CurlEasy()
{
    EnsureCurlGlobalInit();
    curl = curl_easy_init();
}

CurlEasy::~CurlEasy()
{
    curl_slist_free_all(headers);
    if (curl)
        curl_easy_cleanup(curl);
}

size_t CollectCurlReply(char* data, size_t size, size_t count, void* user)
{
    auto* reply = static_cast<CurlReply*>(user);
    const size_t n = size * count;
    if (reply->only_2xx_of) {
        long status = 0;
        curl_easy_getinfo(reply->only_2xx_of, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299)
            return n;
    }
    // Comparing with the room left avoids a sum that could wrap. With limit 100 and 90 bytes held,
    // a block of 20 exceeds the remaining 10 and none of it is stored.
    if (n > reply->limit - reply->body.size()) {
        reply->overflow = true;
        return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    }
    reply->body.append(data, n);
    return n;
}

}  // namespace talvoro
