// Judging a KXP2P device's answer to a command transfer. The device (its
// library) hands back the whole answer in HTTP form; the adapter hands the
// buffer to the caller only for a 200 without a device status element.
#pragma once

#include <string>
#include <string_view>

namespace Protocol {

struct Kxp2pCgiVerdict {
    int result = 0;            // the DeviceResultCode, unless status_code
    bool status_code = false;  // the answer held <statusCode>: device_code, still to be translated
    int device_code = 0;
    bool hand_out = false;     // 200 without <statusCode>: the caller gets the answer (result 0)
};

// The request's method: its first line (up to CR or LF, at most length - 1
// characters) cut at the first white space, at most 254 characters.
std::string CgiRequestMethod(const char* request, int length);

// The answer's first line (up to CR or LF, at most 1,023 characters) must
// hold "HTTP" and a space after it; the status is the number after the
// line's first space. Empty line, no "HTTP", another status than 200, or a
// method other than GET, PUT and POST (any case) give 10222; status 0
// gives 10220, 401 10221, 404, 500 and 501 give 10240.
Kxp2pCgiVerdict JudgeKxp2pCgiReply(std::string_view method, std::string_view reply);

}  // namespace Protocol
