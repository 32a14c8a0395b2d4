/*
 * Reduces a device's HTTP-form answer to a verdict. The method is cut from the outgoing request
 * and passed in with the reply, whose first line yields a status number; that number leads to a
 * result code, a device code or permission to hand the answer out. No state is kept between calls.
 */
#include "protocol/kxp2p_cgi.h"

#include "protocol/device_http.h"

#include <algorithm>
#include <cctype>

namespace Protocol {

namespace {

// Decimal digits at the start of s (after blanks), at most nine of them: a
// status line cannot make the number overflow.
int StatusNumber(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    int v = 0;
    for (size_t n = 0; i < s.size() && n < 9 && s[i] >= '0' && s[i] <= '9'; ++i, ++n)
        v = v * 10 + (s[i] - '0');
    return v;
}

bool SameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string CgiRequestMethod(const char* request, int length)
{
    if (!request || length <= 1)
        return {};
    // The last of the length bytes is not counted as text, so a length of 1 leaves nothing to
    // read.
    std::string_view line(request, size_t(length - 1));
    line = line.substr(0, line.find_first_of("\r\n"));
    line = line.substr(0, std::min<size_t>(line.find_first_of(" \t"), 254));
    // A zero inside the request ends its text.
    return std::string(line.substr(0, line.find('\0')));
}

Kxp2pCgiVerdict JudgeKxp2pCgiReply(std::string_view method, std::string_view reply)
{
    Kxp2pCgiVerdict v;
    std::string_view line = reply.substr(0, std::min<size_t>(reply.find_first_of("\r\n"), 1023));
    line = line.substr(0, line.find('\0'));
    const size_t http = line.find("HTTP");
    if (line.empty() || http == std::string_view::npos || line.find(' ', http) == std::string_view::npos) {
        v.result = kCgiBadStatus;
        return v;
    }
    // The line's first space counts, wherever HTTP stands: "HTTP/1.1 200 OK" gives 200, while "x
    // HTTP/1.1 200" finds no digit and gives 0.
    const int status = StatusNumber(line.substr(line.find(' ') + 1));
    // The method matters only for a 200; the search for a device code then covers the whole reply,
    // not just its first line.
    if (status == 0)
        v.result = kCgiRequestFailed;
    else if (status == 401)
        v.result = kCgiUnauthorized;
    else if (status == 404 || status == 500 || status == 501)
        v.result = kCgiNotFound;
    else if (status != 200 || !(SameText(method, "GET") || SameText(method, "PUT") || SameText(method, "POST")))
        v.result = kCgiBadStatus;
    else if (FindStatusCode(reply, &v.device_code))
        v.status_code = true;
    else
        v.hand_out = true;
    return v;
}

}  // namespace Protocol
