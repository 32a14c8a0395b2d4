// Feeds arbitrary bytes as a 200 reply body to every reply parser of the
// cloud web interface. Whatever the body holds, no parser throws, the
// reply is read (transport 0) with a code the error mapping knows, and
// every text that comes out is valid UTF-8 within its limit.
#include <cstdint>
#include <string>
#include <vector>

#include "cloud_request.h"
#include "fuzz_checks.h"

namespace {

using namespace talvoro;

using fuzz_checks::Check;
using fuzz_checks::Utf8Chars;

// The limit is held against the count from Utf8Chars, not against the byte size. The sign is
// tested before the cast, since a negative count would turn into a huge size_t.
void CheckText(const std::string& s, size_t limit)
{
    const long n = Utf8Chars(s);
    Check(n >= 0 && size_t(n) <= limit && s.find('\0') == std::string::npos);
}

// Ties the error mapping to the reply code both ways: code 0 must give error 0 and every other
// code a negative error, so no refusal can pass as a success.
void CheckRead(const CloudReply& r)
{
    Check(r.transport == 0);
    const int error = CloudResultToError(r.transport, r.reply_code);
    Check(error <= 0 && (r.reply_code == 0) == (error == 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The explicit length carries NUL bytes inside the input through to the parsers.
    const std::string body(reinterpret_cast<const char*>(data), size);

    std::string user_id;
    CheckRead(ParseCloudLoginReply(200, body, &user_id));

    std::vector<CloudDevice> devices;
    const CloudReply list = ParseCloudDeviceListReply(200, body, &devices);
    CheckRead(list);
    // A refused list must come back with no devices at all.
    Check(list.reply_code == 0 || devices.empty());
    for (const CloudDevice& d : devices) {
        Check(d.origin == 1 && d.protocol == 1);
        CheckText(d.did, kCloudDidChars);
        CheckText(d.alias, kCloudAliasChars);
        CheckText(d.account, kCloudAccountChars);
        CheckText(d.pwd, kCloudPwdChars);
        Check(d.token.find('\0') == std::string::npos);
        // Without a token both guest and rights must be -1; with one, rights is -1 or fits six
        // bits, 0 to 0x3F (63).
        if (d.token.empty())
            Check(d.guest == -1 && d.rights == -1);
        else
            Check(d.rights == -1 || (d.rights >= 0 && d.rights <= 0x3F));
    }

    CloudAccountInfo info;
    CheckRead(ParseCloudFindReply(200, body, &info));
    for (const std::string* t : {&info.mobile, &info.country, &info.update_time, &info.last_login_time,
                                 &info.creation_time})
        CheckText(*t, kCloudInfoTextChars);
    CheckText(info.email, kCloudEmailChars);

    // Starts at 1 so that a refused reply which still wrote an id would show.
    int32_t id = 1;
    const CloudReply added = ParseCloudAddDeviceReply(200, body, &id);
    CheckRead(added);
    Check(added.reply_code == 0 || id == 1);
    CheckRead(ParseCloudModifyDeviceReply(200, body));
    CheckRead(ParseCloudRemoveDeviceReply(200, body));
    std::string token;
    const CloudReply host = ParseCloudAddHostReply(200, body, &token);
    CheckRead(host);
    Check((host.reply_code == 0) == !token.empty());
    // Starts outside 0 to 2, so a success that leaves it unset fails the check below.
    int binding = -1;
    const CloudReply query = ParseCloudQueryHostReply(200, body, "viewer", &binding);
    CheckRead(query);
    Check(query.reply_code != 0 || (binding >= 0 && binding <= 2));
    return 0;
}
