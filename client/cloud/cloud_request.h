// The client's side of the cloud service's web interface: log an account
// in, list its devices and details, add, modify and remove cloud devices,
// bind a device id to the account and ask where a device id is bound.
//
// A CloudRequest carries one account's context; each operation is one
// HTTP exchange (HttpClient) with a JSON reply, mapped to an AppErrorCode:
// 0, or -13, -14, -23, -34 to -37, -74, -75 (CloudResultToError). It is used
// by one thread and blocks it for the whole exchange; nothing is retried.
// Only the operation's name and its result are ever logged (stderr): never
// a URL, query, body, token or password.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app_settings.h"
#include "http_client.h"

namespace Json {
class Value;
}

namespace talvoro {

// Text limits in characters (the service's fields less their terminator).
inline constexpr size_t kCloudAliasChars = 63;
inline constexpr size_t kCloudAccountChars = 31;
inline constexpr size_t kCloudPwdChars = 31;
inline constexpr size_t kCloudDidChars = 63;
inline constexpr size_t kCloudInfoTextChars = 19;
inline constexpr size_t kCloudEmailChars = 517;

// What the cloud service knows of one device: the fields of the client's
// device record that the operations read or write.
struct CloudDevice {
    uint8_t origin = 0;  // 1 a cloud device
    int16_t guest = 0;  // guest flag: not 0 the account is a guest of the device
    int32_t rights = 0;  // rights mask (ParseCloudFlagList); -1 all rights
    int32_t protocol = 0;  // ProtocolKind; 1 KXP2P
    int32_t id = 0;  // the cloud id negated
    std::string token;  // the device's cloud token; "" none
    std::string alias;
    std::string account;  // the device's login
    std::string pwd;  // its password: kept in the record only, never shown or logged
    std::string did;  // the device id of the P2P service

    bool operator==(const CloudDevice&) const = default;
};

// The account's details (FindTerminal). Texts UTF-8, cut to their limits.
struct CloudAccountInfo {
    int32_t login_count = 0;
    std::string mobile, country, update_time, last_login_time, creation_time;  // kCloudInfoTextChars
    std::string email;  // kCloudEmailChars

    bool operator==(const CloudAccountInfo&) const = default;
};

// What one reply says.
enum CloudReplyCode : int {
    kCloudAccepted = 0,
    kCloudRefused = 1,
    kCloudServiceError = 2,  // login code -1; add host without data; no usable reply
    kCloudRefusedData1 = 4,
    kCloudNoAccount = 7,
    kCloudWrongPassword = 20,
    kCloudDeviceAdded = 22,
    kCloudHostRefused3 = 23,
    kCloudHostRefused2 = 24,
};

// How an exchange went before its reply was read.
enum CloudTransport : int {
    kCloudReplyRead = 0,
    kCloudNoAppKey = 1,
    kCloudNoHost = 2,  // empty, or not a host name
    kCloudNoPort = 3,  // 0 or above 65535
    kCloudEmptyAccount = 4,
    kCloudNoRecord = 6,  // no record given, or an empty reply body
    kCloudHttpFailed = 7,  // a status outside 200..299 or a failed transfer
    kCloudOutOfMemory = 8,
};

// Which refinements of a refusal apply (CheckCloudReply).
enum CloudReplyKind : int {
    kCloudKindCodeOnly = 0,
    kCloudKindLogin = 1,
    kCloudKindAddDevice = 4,
    kCloudKindModifyDevice = 5,
    kCloudKindAddHost = 14,
};

int CloudResultToError(int transport, int reply_code);

// The reply code of a non-zero "code" for the kind, refined by the first
// character of data when data is a string.
int CheckCloudReply(int kind, int code, const Json::Value& data);

// "1,3" -> 0x5: numbers 1 to 6 set bits 0x1 to 0x20; others set nothing.
int32_t ParseCloudFlagList(std::string_view text);

// A reply after its HTTP status and body: the transport result, and when
// that is 0, the reply code and the members "code" and "data". A body that
// is not a JSON object with a "code" that is a number or a decimal text is
// a service error (reply code 2), not an acceptance.
struct CloudReply {
    int transport = kCloudReplyRead;
    int reply_code = kCloudAccepted;
    int code = 0;
};
CloudReply ReadCloudReply(int32_t http_result, const std::string& body, int kind, Json::Value* data);

// The reply parsers: each returns the CloudReply and fills its output only
// when the reply is accepted (reply_code 0).
CloudReply ParseCloudLoginReply(int32_t http_result, const std::string& body, std::string* user_id);
CloudReply ParseCloudDeviceListReply(int32_t http_result, const std::string& body, std::vector<CloudDevice>* devices);
CloudReply ParseCloudFindReply(int32_t http_result, const std::string& body, CloudAccountInfo* info);
CloudReply ParseCloudAddDeviceReply(int32_t http_result, const std::string& body, int32_t* id);
CloudReply ParseCloudModifyDeviceReply(int32_t http_result, const std::string& body);
CloudReply ParseCloudRemoveDeviceReply(int32_t http_result, const std::string& body);
CloudReply ParseCloudAddHostReply(int32_t http_result, const std::string& body, std::string* token);
CloudReply ParseCloudQueryHostReply(int32_t http_result, const std::string& body, std::string_view account,
                                    int* binding);

// Percent-encoding of the UTF-8 bytes; the unreserved characters of
// RFC 3986 (letters, digits, "-", ".", "_", "~") stay.
std::string CloudUrlEncode(std::string_view text);

// A host a URL may name: letters, digits, "." and "-", or an IPv6 literal
// in brackets.
bool IsHostName(const std::string& host);

// QueryHost's binding of a device id.
enum CloudBinding : int {
    kCloudUnbound = 0,
    kCloudBoundToOther = 1,
    kCloudBoundToThis = 2,
};

class CloudRequest {
public:
    // For the server chosen for the language and setting (see
    // ChooseCloudEndpoint), with the service's key, scheme and trust from
    // [Cloud]. http carries the time-outs; its ca_file is the settings'.
    CloudRequest(std::string host, int port, const CloudServiceSettings& service, HttpOptions http = {});

    // Account and, when given, password (UTF-8); without one the password
    // stays as it was.
    void SetAccount(std::string_view account, const std::string* password);

    int Login();
    // The user id of the last successful login ("" before one, or when the
    // service sent none).
    const std::string& UserId() const { return reply_; }

    // The account's devices; no password needed. On failure the list is
    // left as it was.
    int FindDevicesByAccount(std::vector<CloudDevice>* devices);
    // On success the record's id becomes the new cloud id negated.
    int AddDevice(CloudDevice* device);
    int ModifyDevice(const CloudDevice* device);
    int RemoveDevice(const CloudDevice* device);
    int FindTerminal(CloudAccountInfo* info);
    // Binds the record's did to the account; on success the record holds
    // the device's new token (an earlier one is replaced).
    int AddHost(CloudDevice* device);
    // binding: CloudBinding of the record's did.
    int QueryHost(const CloudDevice* device, int* binding);

private:
    // The first precondition that fails (transport result), or 0.
    int Check(bool needs_account) const;
    std::string Url(std::string_view path) const;
    // Sends the request with the five headers (and the JSON type for
    // bodies); the status lands in request.result.
    void Run(HttpRequestInfo& request, bool json) const;
    int Finish(const char* operation, const CloudReply& reply) const;
    // One operation: the precondition's transport result (0 to go on), the
    // request, the reply's parser; running out of memory is transport 8.
    int Operate(const char* operation, int precondition, const std::function<void(HttpRequestInfo&)>& build,
                const std::function<CloudReply(const HttpRequestInfo&)>& parse);
    // "?sn=<key>&account=<account>&_<nonce>"
    std::string AccountQuery() const;
    // The JSON body of an add or (with the id) a modify.
    std::string DeviceBody(const CloudDevice& device, bool with_id) const;

    std::string account_;
    std::string password_;
    std::string app_key_;
    std::string host_;
    std::string reply_;
    int port_ = 0;
    std::string scheme_;
    HttpOptions http_;
};

}  // namespace talvoro
