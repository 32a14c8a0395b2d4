// Fuzz target of the KXP2P command answer's judge: the first byte picks a
// method, the rest is the answer. Whatever the bytes, the verdict is one of
// the documented codes and an answer is handed out only as a success.
#include "protocol/device_http.h"
#include "protocol/kxp2p_cgi.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char* kMethods[] = {"GET", "put", "POST", "DELETE", "", "G"};
    const std::string_view method = size ? kMethods[data[0] % 6] : "GET";
    const std::string_view answer(reinterpret_cast<const char*>(data) + (size ? 1 : 0), size ? size - 1 : 0);
    const Protocol::Kxp2pCgiVerdict v = Protocol::JudgeKxp2pCgiReply(method, answer);
    if (v.hand_out && (v.result != 0 || v.status_code))
        std::abort();
    if (!v.hand_out && !v.status_code && v.result != Protocol::kCgiRequestFailed &&
        v.result != Protocol::kCgiUnauthorized && v.result != Protocol::kCgiBadStatus &&
        v.result != Protocol::kCgiNotFound)
        std::abort();
    std::string request(reinterpret_cast<const char*>(data), size);
    const std::string m = Protocol::CgiRequestMethod(request.c_str(), int(request.size()));
    if (m.size() > 254 || m.find_first_of(" \t\r\n") != std::string::npos)
        std::abort();
    return 0;
}
