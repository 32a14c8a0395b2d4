// Feeds arbitrary bytes as the cloud page's cookie text. Whatever it holds,
// the parse reads it or refuses it whole: a refused cookie leaves the record
// as it was, a read one leaves texts of valid UTF-8 within their limits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud_dialog_model.h"

namespace {

using namespace talvoro;

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

// Characters of valid UTF-8 text; -1 when it is not.
long Utf8Chars(const std::string& s)
{
    long chars = 0;
    for (size_t i = 0; i < s.size(); ++chars) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size())
            return -1;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return -1;
        i += len;
    }
    return chars;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    CloudPageResult before;
    before.opttype = -1;
    before.status = 1;
    before.username = "before";
    before.password = "before-pw";
    CloudPageResult r = before;
    const int parse = ParseCloudPageResult(&r, text);
    Check(parse >= kCloudCookieRead && parse <= kCloudCookieRefused);
    if (parse != kCloudCookieRead) {
        Check(r.opttype == before.opttype && r.status == before.status && r.username == before.username &&
              r.password == before.password);
        return 0;
    }
    const long user = Utf8Chars(r.username), pw = Utf8Chars(r.password);
    Check(user >= 0 && size_t(user) <= kCloudPageUserChars);
    Check(pw >= 0 && size_t(pw) <= kCloudPagePasswordChars);
    CloudPageResult step_record = before;
    (void)DecideCloudPageStep(&step_record, text);
    return 0;
}
