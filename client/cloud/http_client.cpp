#include "http_client.h"

#include <memory>

#include "system/curl_easy.h"

namespace talvoro {

namespace {

constexpr const char* kHeaderNames[] = {
    "Accept",       "Accept-Language", "Accept-Encoding",  "Accept-Charset",   "Accept-Ranges",
    "User-Agent",   "Cookie",          "Content-Type",     "Date",             "Keep-Alive",
    "Connection",   "Set-Cookie",      "Content-Encoding", "Transfer-Encoding", "Content-Disposition",
    "Content-Transfer-Encoding", "Authorization",
};

const char* VerbOf(int32_t method)
{
    switch (method) {
    case kHttpPost:
        return "POST";
    case kHttpPut:
    case kHttpPutToo:
        return "PUT";
    default:
        return "GET";
    }
}

// The body of a 2xx answer, capped; the body of any other answer is read
// and dropped, as it will never be looked at.
struct Answer {
    platform::CappedReply body;
    CURL* curl = nullptr;
};

size_t CollectAnswer(char* data, size_t size, size_t count, void* user)
{
    auto* answer = static_cast<Answer*>(user);
    long status = 0;
    curl_easy_getinfo(answer->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        return size * count;
    return platform::CappedReply::Collect(data, size, count, &answer->body);
}

// True for an http:// or https:// URL libcurl can take apart.
bool IsHttpUrl(const std::string& url)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return false;
    char* scheme = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
        return false;
    const std::string s = scheme;
    curl_free(scheme);
    return s == "http" || s == "https";
}

}  // namespace

const char* HttpHeaderName(int id) { return id >= 0 && id <= kHttpAuthorization ? kHeaderNames[id] : nullptr; }

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) {}

HttpClient::~HttpClient() { Close(); }

void HttpClient::SetHeader(const std::string& value, int id)
{
    // A line break would end the header and start one of the value's own.
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return;
    if (const char* name = HttpHeaderName(id))
        headers_[name] = value;
}

uint32_t HttpClient::Execute(HttpRequestInfo& request)
{
    Send(request.body, VerbOf(request.method), request.url, request.reply);
    request.result = int32_t(status_);
    return status_;
}

uint32_t HttpClient::Send(const std::string& body, const char* verb, const std::string& url, std::string& reply)
{
    struct CloseAtEnd {
        HttpClient* self;
        ~CloseAtEnd() { self->Close(); }
    } close_at_end{this};
    if (!IsHttpUrl(url))
        return 1;

    platform::CurlEasy h;
    if (!h.curl) {
        status_ = kHttpTransportErrorBase + CURLE_FAILED_INIT;
        return status_;
    }
    bool listed = true;
    auto add = [&](const std::string& line) {
        curl_slist* more = listed ? curl_slist_append(h.headers, line.c_str()) : nullptr;
        listed = more != nullptr;
        if (more)
            h.headers = more;
    };
    for (const auto& [name, value] : headers_)
        add(name + ": " + value);
    // Only the headers that were set go out: libcurl would add its own
    // Accept, and wait for "100 Continue" before larger bodies.
    if (!headers_.count(kHeaderNames[kHttpAccept]))
        add("Accept:");
    add("Expect:");
    if (!listed) {
        status_ = kHttpTransportErrorBase + CURLE_OUT_OF_MEMORY;
        return status_;
    }

    Answer answer;
    answer.body.limit = options_.max_reply_bytes;
    answer.curl = h.curl;
    CURL* c = h.curl;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options_.total_timeout_ms);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Talvoro");
    // The header announces what we can take; this makes libcurl decode it
    // too, else a compressed body would reach the parser as it arrived.
    if (auto it = headers_.find(kHeaderNames[kHttpAcceptEncoding]); it != headers_.end())
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, it->second.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
    const std::string v = verb ? verb : "GET";
    if (v == "POST" || !body.empty()) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    }
    if (v != "POST" && (v != "GET" || !body.empty()))
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, v.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectAnswer);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);

    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    const bool ok_status = status >= 200 && status <= 299;
    // A non-2xx answer keeps its status even when its body went wrong: it
    // was never going to be read.
    if (rc != CURLE_OK && (ok_status || status == 0)) {
        status_ = kHttpTransportErrorBase + uint32_t(rc);
        return status_;
    }
    status_ = uint32_t(status);
    if (!ok_status)
        return 1;
    reply += answer.body.body;
    return 0;
}

void HttpClient::Close() { headers_.clear(); }

}  // namespace talvoro
