/*
 * Builds the cloud service's HTTP requests, sends them, and turns the replies into records and the
 * program's error codes. The CloudRequest operations go through Operate: a failed precondition
 * ends the operation before anything is sent; otherwise one callback fills in the request, Run
 * sends it and a second callback parses the reply. The parsers share ReadCloudReply, which sorts a
 * reply into transport failure, refusal or acceptance, and they hand out data only on acceptance.
 * Finish maps that outcome to the returned error.
 */
#include "cloud_request.h"

#include <json/json.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "common_helpers.h"
#include "language.h"
#include "system/text.h"
#include "text_ids.h"

namespace talvoro {

namespace {

// Begins and ends with a slash, so the paths given to Url carry no leading one.
constexpr char kPathBase[] = "/k2v/api/mgr/";
// Texts of the request's own (account, password) are not cut, only made
// valid UTF-8; the reply cap bounds what comes back.
constexpr size_t kUncut = size_t(4) << 20;

// Valid UTF-8 (bad bytes become U+FFFD), cut at a NUL and to chars
// characters: what a fixed text field of the record can hold.
std::string Field(std::string_view text, size_t chars) { return CleanLanguageText(text, chars); }

// A missing key and a value that is not an object both give the shared null, so callers can look
// up without testing first. The reference otherwise points into object, which must outlive it.
const Json::Value& Member(const Json::Value& object, const char* key)
{
    static const Json::Value kNull;
    // jsoncpp's find does not accept arrays, numbers or strings.
    if (!object.isObject())
        return kNull;
    const Json::Value* v = object.find(key, key + std::char_traits<char>::length(key));
    return v ? *v : kNull;
}

std::string StringMember(const Json::Value& object, const char* key)
{
    const Json::Value& v = Member(object, key);
    // A number or a bool counts as absent here, although asString would convert it.
    return v.isString() ? v.asString() : std::string();
}

// Out-of-range values stop at the nearest limit instead of wrapping: 3000000000 becomes
// 2147483647.
int32_t ClampInt32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// The decimal text rule: leading blanks, a sign, digits up to the first
// other character. nullopt when no digit follows.
std::optional<int64_t> DecimalText(const std::string& text)
{
    // An empty or all-blank text gives npos, which is tested before each use of i as an index.
    size_t i = text.find_first_not_of(" \t");
    if (i != std::string::npos && (text[i] == '-' || text[i] == '+'))
        ++i;
    // The digit must follow the sign directly: "+5" passes, "- 5" does not.
    if (i == std::string::npos || i >= text.size() || text[i] < '0' || text[i] > '9')
        return std::nullopt;
    return ParseSettingInt(text);
}

// "code" as a number or a decimal text. Anything else (missing, null,
// true, an array or an object) says nothing about the outcome.
std::optional<int> CodeOf(const Json::Value& code)
{
    if (code.isInt())
        return code.asInt();
    // Fractions and integers too large for int come here: 1.5 gives 1 and 1e10 gives INT32_MAX.
    // The limits are tested before the cast because casting an out-of-range double to int is
    // undefined.
    if (code.isNumeric()) {
        const double d = code.asDouble();
        if (std::isnan(d))
            return std::nullopt;
        return d >= double(INT32_MAX) ? INT32_MAX : d <= double(INT32_MIN) ? INT32_MIN : int(d);
    }
    if (code.isString())
        if (const auto v = DecimalText(code.asString()))
            return ClampInt32(*v);
    return std::nullopt;
}

// Strict JSON (no comments, nothing after the value); false when the body
// is not JSON.
bool ParseJson(const std::string& body, Json::Value* root)
try {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = false;
    // Without this the reader would stop after the first value, and {"code":0} followed by other
    // text would pass as an acceptance.
    builder["failIfExtra"] = true;
    // Rejects NaN and Infinity, which are not JSON.
    builder["allowSpecialFloats"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(body.data(), body.data() + body.size(), root, &errors);
} catch (const Json::Exception&) {
    return false;  // nested deeper than the reader's stack limit
}

// A token as a text: up to a NUL, as the device logins take it.
std::string TokenText(const std::string& s) { return s.substr(0, s.find('\0')); }

std::string JsonString(const Json::StreamWriterBuilder& writer, std::string_view text)
{
    return Json::writeString(writer, Json::Value(std::string(text)));
}

// A JSON object whose members are all strings, in the order given.
std::string JsonObject(std::initializer_list<std::pair<const char*, std::string>> members)
{
    Json::StreamWriterBuilder writer;
    // An empty indentation makes the writer add no line breaks.
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    // A Json::Value would sort the members by key, so braces, commas and colons are written here
    // and jsoncpp only quotes and escapes the strings.
    std::string out = "{";
    for (const auto& [key, value] : members) {
        // Before the first member out holds just the brace, so no comma is written.
        if (out.size() > 1)
            out += ',';
        out += JsonString(writer, key);
        out += ':';
        out += JsonString(writer, Field(value, kUncut));
    }
    out += '}';
    return out;
}

}  // namespace

// The host goes into the URL unescaped, so characters that would end the host part, such as '/',
// '?', '@' or a ':' outside brackets, are refused. Only the characters are checked, not whether
// the name or address is well formed.
bool IsHostName(const std::string& host)
{
    if (host.empty())
        return false;
    // The first character outside the set must be the closing bracket at the very end: "[::1]"
    // passes, "[]" fails the size test and "[::1]x]" stops too early.
    if (host.front() == '[')  // an IPv6 literal
        return host.size() > 2 && host.back() == ']' &&
               host.find_first_not_of("0123456789abcdefABCDEF:.", 1) == host.size() - 1;
    return host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
           std::string::npos;
}

namespace {

// Records hold service ids with the sign turned, so -15 is sent as "15". Widening to 64 bits first
// keeps INT32_MIN from overflowing.
std::string Negated(int32_t id) { return std::to_string(-int64_t(id)); }

// An outcome without a usable reply: CloudResultToError looks at transport first and then ignores
// the reply code.
CloudReply Transport(int transport)
{
    CloudReply r;
    r.transport = transport;
    return r;
}

}  // namespace

int CloudResultToError(int transport, int reply_code)
{
    if (transport == kCloudHttpFailed)
        return kAppNetworkError;
    // Failed checks, such as a missing app key or a bad port, arrive here as transport values and
    // all give the same error.
    if (transport != kCloudReplyRead)
        return kAppParameterError;
    switch (reply_code) {
    case kCloudAccepted:
        return kAppOk;
    case kCloudServiceError:
        return kAppCloudServiceError;
    case kCloudRefusedData1:
    case 5:  // no parser gives it; it shares 4's meaning
        return kAppParameterError;
    case kCloudNoAccount:
        return kAppCloudNoAccount;
    case kCloudWrongPassword:
        return kAppCloudWrongPassword;
    case kCloudDeviceAdded:
        return kAppDeviceAlreadyAdded;
    case kCloudHostRefused3:
        return kAppCloudReply23;
    case kCloudHostRefused2:
        return kAppCloudReply24;
    default:
        // kCloudRefused, the fallback of CheckCloudReply, ends up here.
        return kAppRequestFailed;
    }
}

// Explains a refusal by the first character of data, whose meaning depends on the operation: '2'
// is a wrong password for a login but an already added device for an add. ReadCloudReply calls
// this only for a nonzero code; a 0 would come out as a refusal too.
int CheckCloudReply(int kind, int code, const Json::Value& data)
{
    // Only a JSON string counts. The number 2 or missing data gives '\0' and so the general
    // refusal.
    const char first = data.isString() && !data.asString().empty() ? data.asString()[0] : '\0';
    switch (kind) {
    case kCloudKindLogin:
        // Only the login gives -1 a meaning of its own; for the other kinds it is a general
        // refusal.
        if (code == -1)
            return kCloudServiceError;
        if (code == 1 && first == '1')
            return kCloudRefusedData1;
        if (code == 1 && first == '2')
            return kCloudWrongPassword;
        if (code == 1 && first == '3')
            return kCloudNoAccount;
        break;
    case kCloudKindAddDevice:
        if (code == 1 && first == '1')
            return kCloudRefusedData1;
        if (code == 1 && first == '2')
            return kCloudDeviceAdded;
        break;
    case kCloudKindModifyDevice:
        if (code == 1 && first == '1')
            return kCloudRefusedData1;
        break;
    case kCloudKindAddHost:
        if (code == 1 && first == '1')
            return kCloudRefusedData1;
        if (code == 1 && first == '2')
            return kCloudHostRefused2;
        if (code == 1 && first == '3')
            return kCloudHostRefused3;
        break;
    default:
        break;
    }
    return kCloudRefused;
}

// Sets bit n - 1 for each number n from 1 to 6: "1,3" gives 1 | 4 = 5. Other numbers are passed
// over, so "1,9,3" gives 5 as well.
int32_t ParseCloudFlagList(std::string_view text)
{
    int32_t mask = 0;
    size_t i = 0;
    while (i < text.size()) {
        const size_t start = i;
        int64_t n = 0;
        // The cap at 1000 keeps a long digit run from overflowing, and a capped number is still
        // outside 1 to 6.
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            n = std::min<int64_t>(n * 10 + (text[i] - '0'), 1000);
        if (i == start)
            break;  // not a number: the list ends here
        if (n >= 1 && n <= 6)
            mask |= int32_t(1) << (n - 1);
        // Whatever single character follows a number is taken as the separator. Two in a row end
        // the list, so "1,,3" gives 1.
        ++i;  // the separator
    }
    return mask;
}

std::string CloudUrlEncode(std::string_view text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // A plain char may be negative, and c >> 4 would then index before the table. Bytes are
        // encoded one by one, so a two-byte UTF-8 character becomes two escapes such as "%C3%A9",
        // and a blank becomes "%20".
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// The common first step of the parsers: HTTP status, then body, then "code", and only for code 0
// the data. kind matters only for explaining a nonzero code.
CloudReply ReadCloudReply(int32_t http_result, const std::string& body, int kind, Json::Value* data)
{
    // A redirect or an error status counts as a network failure even when its body holds valid
    // JSON.
    if (http_result < 200 || http_result > 299)
        return Transport(kCloudHttpFailed);
    if (body.empty())
        return Transport(kCloudNoRecord);
    CloudReply r;
    Json::Value root;
    // A proxy's or portal's page, or a reply without a code, says nothing
    // about the request: it is no acceptance.
    std::optional<int> code;
    if (ParseJson(body, &root) && root.isObject())
        code = CodeOf(Member(root, "code"));
    if (!code) {
        // The request may or may not have taken effect, so this is reported as trouble of the
        // service and not as a refusal.
        r.reply_code = kCloudServiceError;
        return r;
    }
    r.code = *code;
    const Json::Value& d = Member(root, "data");
    if (r.code != 0) {
        r.reply_code = CheckCloudReply(kind, r.code, d);
        return r;
    }
    // d refers into root, which ends with this function, so the caller gets a copy. The acceptance
    // itself is what r has held since it was made; only r.code was set.
    if (data)
        *data = d;
    return r;
}

CloudReply ParseCloudLoginReply(int32_t http_result, const std::string& body, std::string* user_id)
{
    Json::Value data;
    const CloudReply r = ReadCloudReply(http_result, body, kCloudKindLogin, &data);
    // A userId that is missing or not a string gives an empty text, but the login still counts as
    // accepted.
    if (r.transport == kCloudReplyRead && r.reply_code == kCloudAccepted && user_id)
        *user_id = StringMember(data, "userId");
    return r;
}

CloudReply ParseCloudDeviceListReply(int32_t http_result, const std::string& body, std::vector<CloudDevice>* devices)
{
    Json::Value data;
    CloudReply r = ReadCloudReply(http_result, body, kCloudKindCodeOnly, &data);
    // On failure the caller's list stays as it was.
    if (r.transport != kCloudReplyRead || r.reply_code != kCloudAccepted)
        return r;
    std::vector<CloudDevice> list;
    // Accepted data that is not an array gives an empty list, not an error.
    if (data.isArray()) {
        list.reserve(data.size());
        // An element that is not an object still adds a device, with id 0 and empty texts, because
        // Member gives null for each key.
        for (const Json::Value& e : data) {
            CloudDevice d;
            d.origin = 1;
            d.protocol = 1;  // KXP2P
            // guest and rights keep -1 for an entry without a token.
            d.guest = -1;
            d.rights = -1;
            const Json::Value& id = Member(e, "id");
            // The id is stored with its sign turned, 15 as -15. INT32_MIN has no 32-bit
            // counterpart and gives 0, as does a missing or non-integer id.
            d.id = id.isInt() && id.asInt() != INT32_MIN ? -id.asInt() : 0;
            d.did = Field(StringMember(e, "did"), kCloudDidChars);
            d.alias = Field(StringMember(e, "alias"), kCloudAliasChars);
            d.account = Field(StringMember(e, "username"), kCloudAccountChars);
            d.pwd = Field(StringMember(e, "pwd"), kCloudPwdChars);
            const std::string token = TokenText(StringMember(e, "attr1"));
            // attr2 and attr3 are read only when there is a token.
            if (!token.empty()) {
                d.token = token;
                const int64_t guest = DecimalText(StringMember(e, "attr3")).value_or(0);
                // Clamped before narrowing, so "40000" gives 32767 and does not wrap to a negative
                // number.
                d.guest = int16_t(std::clamp<int64_t>(guest, INT16_MIN, INT16_MAX));
                d.rights = ParseCloudFlagList(StringMember(e, "attr2"));
                // With guest 0, an empty flag list gives -1 as for an entry without a token; with
                // any other guest value the 0 is kept.
                if (d.guest == 0 && d.rights == 0)
                    d.rights = -1;
            }
            list.push_back(std::move(d));
        }
    }
    if (devices)
        *devices = std::move(list);
    return r;
}

CloudReply ParseCloudFindReply(int32_t http_result, const std::string& body, CloudAccountInfo* info)
{
    Json::Value data;
    const CloudReply r = ReadCloudReply(http_result, body, kCloudKindCodeOnly, &data);
    if (r.transport != kCloudReplyRead || r.reply_code != kCloudAccepted || !data.isObject() || !info)
        return r;
    const Json::Value& count = Member(data, "loginCount");
    // A missing or non-integer count leaves the field alone.
    if (count.isInt())
        info->login_count = count.asInt();
    const struct {
        const char* key;
        std::string* field;
        size_t chars;
    } texts[] = {
        {"mobile", &info->mobile, kCloudInfoTextChars},
        {"country", &info->country, kCloudInfoTextChars},
        {"createTime", &info->creation_time, kCloudInfoTextChars},
        {"lastLoginTime", &info->last_login_time, kCloudInfoTextChars},
        {"updateTime", &info->update_time, kCloudInfoTextChars},
        {"email", &info->email, kCloudEmailChars},
    };
    // A member that is missing or not a string leaves its field as it was; StringMember would
    // blank it.
    for (const auto& t : texts)
        if (const Json::Value& v = Member(data, t.key); v.isString())
            *t.field = Field(v.asString(), t.chars);
    return r;
}

CloudReply ParseCloudAddDeviceReply(int32_t http_result, const std::string& body, int32_t* id)
{
    Json::Value data;
    const CloudReply r = ReadCloudReply(http_result, body, kCloudKindAddDevice, &data);
    // The data value itself is the new id, stored with its sign turned as in the device list.
    // Anything but an integer gives 0, though the reply stays accepted.
    if (r.transport == kCloudReplyRead && r.reply_code == kCloudAccepted && id)
        *id = data.isInt() && data.asInt() != INT32_MIN ? -data.asInt() : 0;
    return r;
}

CloudReply ParseCloudModifyDeviceReply(int32_t http_result, const std::string& body)
{
    return ReadCloudReply(http_result, body, kCloudKindModifyDevice, nullptr);
}

CloudReply ParseCloudRemoveDeviceReply(int32_t http_result, const std::string& body)
{
    return ReadCloudReply(http_result, body, kCloudKindCodeOnly, nullptr);
}

CloudReply ParseCloudAddHostReply(int32_t http_result, const std::string& body, std::string* token)
{
    Json::Value data;
    CloudReply r = ReadCloudReply(http_result, body, kCloudKindAddHost, &data);
    if (r.transport != kCloudReplyRead || r.reply_code != kCloudAccepted)
        return r;
    // The token is the whole point of this reply, so an acceptance without one is turned into a
    // service error and *token is left alone.
    const std::string text = data.isString() ? TokenText(data.asString()) : std::string();
    if (text.empty())
        r.reply_code = kCloudServiceError;
    else if (token)
        *token = text;
    return r;
}

CloudReply ParseCloudQueryHostReply(int32_t http_result, const std::string& body, std::string_view account,
                                    int* binding)
{
    Json::Value data;
    const CloudReply r = ReadCloudReply(http_result, body, kCloudKindCodeOnly, &data);
    if (r.transport != kCloudReplyRead || r.reply_code != kCloudAccepted || !binding)
        return r;
    // A missing or empty account means that no account holds the host. Names are compared without
    // regard to case. On a failed reply *binding is not written.
    const std::string bound = StringMember(data, "account");
    *binding = bound.empty() ? kCloudUnbound : platform::IEquals(bound, account) ? kCloudBoundToThis
                                                                                  : kCloudBoundToOther;
    return r;
}

// ---- CloudRequest ----

CloudRequest::CloudRequest(std::string host, int port, const CloudServiceSettings& service, HttpOptions http)
    : app_key_(service.app_key), host_(std::move(host)), port_(port),
      scheme_(service.scheme == "http" ? "http" : "https"), http_(std::move(http))
{
    // The service's setting replaces whatever ca_file the caller put into http.
    http_.ca_file = service.ca_file;
}

// A null password keeps the one set before; it does not clear it.
void CloudRequest::SetAccount(std::string_view account, const std::string* password)
{
    account_ = Field(account, kUncut);
    if (password)
        password_ = Field(*password, kUncut);
}

// The first failing test decides the result. An empty password is not tested, so Login sends it as
// it is.
int CloudRequest::Check(bool needs_account) const
{
    if (app_key_.empty())
        return kCloudNoAppKey;
    if (!IsHostName(host_))
        return kCloudNoHost;
    if (port_ <= 0 || port_ > 65535)
        return kCloudNoPort;
    if (needs_account && account_.empty())
        return kCloudEmptyAccount;
    // Doubles as "nothing wrong" and must be 0, because Operate and AddDevice test the result as a
    // condition.
    return kCloudReplyRead;
}

// path is added as it stands, so variable parts must be encoded by the caller, as Login does with
// the app key.
std::string CloudRequest::Url(std::string_view path) const
{
    return scheme_ + "://" + host_ + ":" + std::to_string(port_) + kPathBase + std::string(path);
}

void CloudRequest::Run(HttpRequestInfo& request, bool json) const
{
    // A new client for each request, so no header or connection state carries over from an earlier
    // one.
    HttpClient client(http_);
    client.SetHeader("*/*", kHttpAccept);
    client.SetHeader("UTF-8", kHttpAcceptCharset);
    client.SetHeader("en-US,en;q=0.9", kHttpAcceptLanguage);
    client.SetHeader("gzip, deflate", kHttpAcceptEncoding);
    client.SetHeader("keep-alive", kHttpConnection);
    if (json)
        client.SetHeader("application/json", kHttpContentType);
    // The outcome is left in request, where the parse callbacks read result and reply.
    client.Execute(request);
}

int CloudRequest::Finish(const char* operation, const CloudReply& reply) const
{
    const int rc = CloudResultToError(reply.transport, reply.reply_code);
    // The operation and its result only: URLs, bodies and replies carry
    // passwords and tokens.
    if (rc != kAppOk)
        std::fprintf(stderr, "cloud %s: %d\n", operation, rc);
    return rc;
}

int CloudRequest::Operate(const char* operation, int precondition, const std::function<void(HttpRequestInfo&)>& build,
                          const std::function<CloudReply(const HttpRequestInfo&)>& parse)
{
    // build does not run after a failed precondition, so the build callbacks may use their device
    // pointer without a null test.
    if (precondition)
        return Finish(operation, Transport(precondition));
    // Covers building, sending and parsing. Exceptions other than bad_alloc pass on to the caller.
    try {
        HttpRequestInfo request;
        build(request);
        // The method chosen by build decides whether the JSON content type is sent.
        Run(request, request.method == kHttpPost);
        return Finish(operation, parse(request));
    } catch (const std::bad_alloc&) {
        return Finish(operation, Transport(kCloudOutOfMemory));
    }
}

std::string CloudRequest::AccountQuery() const
{
    // The random tail makes each address different, so a cache does not answer with an earlier
    // reply.
    return "?sn=" + CloudUrlEncode(app_key_) + "&account=" + CloudUrlEncode(account_) + "&_" + RandomAlphanumeric(10);
}

// Cuts the texts to the same limits as the device list reader. In the body "account" is the cloud
// account, while the device's own login name goes as "username".
std::string CloudRequest::DeviceBody(const CloudDevice& device, bool with_id) const
{
    const std::string did = Field(device.did, kCloudDidChars);
    const std::string username = Field(device.account, kCloudAccountChars);
    const std::string pwd = Field(device.pwd, kCloudPwdChars);
    const std::string alias = Field(device.alias, kCloudAliasChars);
    if (with_id)
        return JsonObject({{"id", Negated(device.id)},
                           {"account", account_},
                           {"did", did},
                           {"username", username},
                           {"pwd", pwd},
                           {"alias", alias},
                           {"sn", app_key_}});
    return JsonObject(
        {{"account", account_}, {"did", did}, {"username", username}, {"pwd", pwd}, {"alias", alias}, {"sn", app_key_}});
}

int CloudRequest::Login()
{
    // Cleared first, so a failed login does not leave the user id of an earlier one behind.
    reply_.clear();
    // Operate calls both callbacks before it returns, so they may capture by reference.
    return Operate(
        "Login", Check(true),
        [&](HttpRequestInfo& r) {
            r.method = kHttpGet;
            r.url = Url("terminal/loginVerify/" + CloudUrlEncode(app_key_)) + "?account=" + CloudUrlEncode(account_) +
                    "&password=" + CloudUrlEncode(password_) + "&mid=" + RandomAlphanumeric(10);
        },
        [&](const HttpRequestInfo& r) {
            std::string user_id;
            const CloudReply reply = ParseCloudLoginReply(r.result, r.reply, &user_id);
            if (reply.transport == kCloudReplyRead && reply.reply_code == kCloudAccepted)
                reply_ = std::move(user_id);
            return reply;
        });
}

int CloudRequest::FindDevicesByAccount(std::vector<CloudDevice>* devices)
{
    return Operate(
        "FindDevicesByAccount", Check(true),
        [&](HttpRequestInfo& r) {
            r.method = kHttpGet;
            r.url = Url("userDevice/findByAccount") + AccountQuery();
        },
        [&](const HttpRequestInfo& r) { return ParseCloudDeviceListReply(r.result, r.reply, devices); });
}

int CloudRequest::FindTerminal(CloudAccountInfo* info)
{
    return Operate(
        "FindTerminal", Check(true),
        [&](HttpRequestInfo& r) {
            r.method = kHttpGet;
            r.url = Url("terminal/find") + AccountQuery();
        },
        [&](const HttpRequestInfo& r) { return ParseCloudFindReply(r.result, r.reply, info); });
}

int CloudRequest::AddDevice(CloudDevice* device)
{
    int check = Check(true);
    // A failed Check is reported ahead of a null device; ModifyDevice and RemoveDevice test the
    // pointer first.
    if (!check && !device)
        check = kCloudNoRecord;
    return Operate(
        "AddDevice", check,
        [&](HttpRequestInfo& r) {
            r.method = kHttpPost;
            r.url = Url("userDevice/addDevice");
            // Sent without an id, since the service gives the new device its id in the reply.
            r.body = DeviceBody(*device, false);
        },
        [&](const HttpRequestInfo& r) {
            // device->id changes only on acceptance, so a refused add leaves the record as it was.
            int32_t id = 0;
            const CloudReply reply = ParseCloudAddDeviceReply(r.result, r.reply, &id);
            if (reply.transport == kCloudReplyRead && reply.reply_code == kCloudAccepted)
                device->id = id;
            return reply;
        });
}

int CloudRequest::ModifyDevice(const CloudDevice* device)
{
    return Operate(
        "ModifyDevice", device ? Check(true) : int(kCloudNoRecord),
        [&](HttpRequestInfo& r) {
            r.method = kHttpPost;
            r.url = Url("userDevice/modify");
            r.body = DeviceBody(*device, true);
        },
        [&](const HttpRequestInfo& r) { return ParseCloudModifyDeviceReply(r.result, r.reply); });
}

int CloudRequest::RemoveDevice(const CloudDevice* device)
{
    // The remove names the device alone: no account is needed.
    return Operate(
        "RemoveDevice", device ? Check(false) : int(kCloudNoRecord),
        [&](HttpRequestInfo& r) {
            r.method = kHttpGet;
            // Turns the sign back: a record with id -15 asks for "userDevice/remove/15".
            r.url = Url("userDevice/remove/" + Negated(device->id));
        },
        [&](const HttpRequestInfo& r) { return ParseCloudRemoveDeviceReply(r.result, r.reply); });
}

int CloudRequest::AddHost(CloudDevice* device)
{
    int check = Check(true);
    if (!check && !device)
        check = kCloudNoRecord;
    return Operate(
        "AddHost", check,
        [&](HttpRequestInfo& r) {
            r.method = kHttpPost;
            r.url = Url("new/addHost");
            r.body = JsonObject({{"account", account_}, {"did", Field(device->did, kCloudDidChars)}, {"sn", app_key_}});
        },
        [&](const HttpRequestInfo& r) {
            std::string token;
            // An accepted reply without a token comes back as a service error, so the old token is
            // not replaced by an empty one.
            const CloudReply reply = ParseCloudAddHostReply(r.result, r.reply, &token);
            // The record owns its token: the new one replaces the old.
            if (reply.transport == kCloudReplyRead && reply.reply_code == kCloudAccepted)
                device->token = std::move(token);
            return reply;
        });
}

int CloudRequest::QueryHost(const CloudDevice* device, int* binding)
{
    // The account is required although it is not sent: the parser compares it with the account in
    // the reply.
    int check = Check(true);
    if (!check && !device)
        check = kCloudNoRecord;
    return Operate(
        "QueryHost", check,
        [&](HttpRequestInfo& r) {
            r.method = kHttpGet;
            r.url = Url("new/queryHost") + "?did=" + CloudUrlEncode(Field(device->did, kCloudDidChars));
        },
        [&](const HttpRequestInfo& r) {
            // A reply that fails still writes kCloudUnbound to *binding, while a failed
            // precondition leaves it untouched, so the returned code has to be looked at first.
            int b = kCloudUnbound;
            const CloudReply reply = ParseCloudQueryHostReply(r.result, r.reply, account_, &b);
            if (binding)
                *binding = b;
            return reply;
        });
}

}  // namespace talvoro
