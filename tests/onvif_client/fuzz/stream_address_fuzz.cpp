// Fuzz target of the stream address rule: the first line is the login's
// address text, the rest a device's GetStreamUri answer. What must hold:
// an address handed out fits 511 characters, is an rtsp address, and is
// either the answer itself or one on the login's host with no user
// information left in it.
#include "onvif_rules.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    if (newline == std::string_view::npos)
        return 0;
    const std::string_view login = input.substr(0, newline);
    const std::string_view answer = input.substr(newline + 1);
    std::string out = "stale";
    if (!onvif::StreamAddress(answer, login, &out)) {
        Check(out.empty());
        return 0;
    }
    if (out.empty())
        return 0;
    Check(out.size() <= 511);
    Check(out.compare(0, 7, "rtsp://") == 0 || out.compare(0, 7, "RTSP://") == 0 || out == answer);
    if (out != answer) {
        const std::string host = login.find(':') != std::string_view::npos ? "[" + std::string(login) + "]"
                                                                            : std::string(login);
        const std::string start = "rtsp://" + host;
        Check(out.compare(0, start.size(), start) == 0);
        const std::string_view after(out.c_str() + start.size());
        Check(after.empty() || after.front() == ':' || after.front() == '/' || after.front() == '?' ||
              after.front() == '#');
        const size_t authority_end = after.find_first_of("/?#");
        Check(after.substr(0, authority_end).find('@') == std::string_view::npos);
    }
    return 0;
}
