// Feeds arbitrary bytes as the cloud page's cookie text. Whatever it holds,
// the parse reads it or refuses it whole: a refused cookie leaves the record
// as it was, a read one leaves texts of valid UTF-8 within their limits.
#include <cstdint>
#include <string>

#include "cloud_dialog_model.h"
#include "fuzz_checks.h"

using namespace talvoro;
using fuzz_checks::Check;
using fuzz_checks::Utf8Chars;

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
