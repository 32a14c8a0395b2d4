/*
 * Turns each Schedora operation into one blocking HTTP exchange with the recording server on the
 * loopback interface and maps the outcome to an error code. Commands run through Command and
 * queries through Query, list queries by way of ListQuery; both write the document, hand it to
 * Transfer and judge the reply. The public functions therefore only choose the operation, the
 * record and the type of the result. The state that calls share is the process-wide endpoint,
 * which is copied out under a mutex before an exchange starts, so the lock is not held during a
 * transfer.
 */
#include "schedora_client.h"

#include "system/curl_easy.h"
#include "system/socket_owner.h"

#include <unistd.h>

#include <mutex>
#include <string_view>

#include "schedora/schedora_documents.h"

namespace talvoro {

using namespace schedora;

namespace {

// One HTTP exchange: PUT for commands, POST for queries. 0, kSchedoraNoHandle
// or kSchedoraNetworkError. The recording server answers every request its
// handler saw with 200; its own refusals (403 Origin or Host, 404 another
// resource, 413 body too large) and anything another program on the port
// says come with other statuses and empty bodies, which a command would
// otherwise count as success.
// Called once connected, before a byte of the request goes out: any user
// may listen on a free loopback port, and the request may carry device
// passwords, so it goes only to a listener of this process's own user.
int OnlyToOwnAccount(void* refused, char* server_ip, char* client_ip, int server_port, int client_port)
{
    // The server's end of the connection is named first, since the question is who owns that
    // socket, not this process's own end.
    const auto owner = platform::TcpSocketOwner(server_ip, server_port, client_ip, client_port);
    // An owner that cannot be found counts as a foreign one: only a known, equal user id lets the
    // request go out.
    if (owner && *owner == geteuid())
        return CURL_PREREQFUNC_OK;
    *static_cast<bool*>(refused) = true;
    // The abort makes curl_easy_perform fail like any other error; the flag set just before is
    // what lets Transfer tell this refusal from a network failure.
    return CURL_PREREQFUNC_ABORT;
}

// Assigns body only on success, so after an error the caller's string is as it was. The text must
// stay alive until the function returns, because curl reads it in place.
int Transfer(const SchedoraEndpoint& endpoint, bool put, const std::string& text, std::string& body)
{
    platform::CurlEasy h;
    if (!h.curl)
        return kSchedoraNoHandle;
    const std::string url = "http://127.0.0.1:" + std::to_string(endpoint.port) + "/Schedora";
    platform::CappedReply reply;
    reply.limit = endpoint.max_reply_bytes;
    // No "Expect: 100-continue" round trip for larger bodies.
    h.headers = curl_slist_append(h.headers, "Expect:");
    // Without this header curl would label the body application/x-www-form-urlencoded; queries
    // keep that default.
    if (put)
        h.headers = curl_slist_append(h.headers, "Content-Type: application/xml");
    CURL* c = h.curl;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    // A proxy from the environment must not see loopback requests.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // Calls may come from any thread, so curl must not use signals for its time-outs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, endpoint.connect_timeout_ms);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, endpoint.transfer_timeout_ms);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // CURLOPT_POST already makes curl send a body; this replaces only the method word, so commands
    // and queries share the rest of the path.
    if (put)
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
    // curl keeps this pointer and makes no copy. The length is given separately on the next line,
    // so it does not depend on a terminating zero.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, text.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(text.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, platform::CappedReply::Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
    // The callback writes to this local through a pointer, which holds because curl_easy_perform
    // returns only when the exchange is over.
    bool foreign = false;
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &OnlyToOwnAccount);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &foreign);
    if (curl_easy_perform(c) != CURLE_OK)
        return foreign ? kSchedoraNotOwnServer : kSchedoraNetworkError;
    long status = 0;
    // curl reports CURLE_OK for HTTP error statuses too, as CURLOPT_FAILONERROR is not set. So the
    // range is tested here: 204 passes, 403 becomes kSchedoraNetworkError.
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 200 || status > 299)
        return kSchedoraNetworkError;
    body = std::move(reply.body);
    return 0;
}

// A non-empty body that is not a Schedora document did not come from the
// recording server; it is a failed transfer, not a success without status.
bool IsSchedoraDocument(const ParsedSchedoraReply& reply) { return reply.root != nullptr; }

// StatusCode 0 is success; a StatusCode of 3, for instance, comes out as -5.
int ReplyStatus(const ParsedSchedoraReply& reply)
{
    return reply.StatusCode == 0 ? 0 : SchedoraStatusToError(reply.StatusCode);
}

// Runs the steps in order and stops at the first that fails. An empty request text ends the call
// before anything is sent.
int Command(const SchedoraEndpoint& endpoint, int32_t operate, const SchedoraRecord& record)
{
    const std::string text = WriteSchedoraRequest(operate, &record);
    if (text.empty())
        return kSchedoraNoRequest;
    std::string body;
    if (const int rc = Transfer(endpoint, true, text, body); rc != 0)
        return rc;
    if (body.empty())
        return 0;  // the answer of a command that succeeded
    const ParsedSchedoraReply reply = ReadSchedoraReply(body);
    if (!IsSchedoraDocument(reply))
        return kSchedoraNetworkError;
    return ReplyStatus(reply);
}

// A query's reply, read; 0 or the call's error.
int Query(const SchedoraEndpoint& endpoint, int32_t operate, const SchedoraRecord* record, SchedoraList& list,
          bool& has_list)
{
    // Cleared first, so each early return below reports that there is no list.
    has_list = false;
    const std::string text = WriteSchedoraRequest(operate, record);
    if (text.empty())
        return kSchedoraNoRequest;
    std::string body;
    if (const int rc = Transfer(endpoint, false, text, body); rc != 0)
        return rc;
    if (body.empty())
        return kSchedoraNetworkError;
    const ParsedSchedoraReply reply = ReadSchedoraReply(body);
    if (!IsSchedoraDocument(reply))
        return kSchedoraNetworkError;
    // The status is judged before the list is looked at, so a refusal that also carries rows
    // yields only its error.
    if (const int rc = ReplyStatus(reply); rc != 0)
        return rc;
    // A reply without a list is still a success, told apart by has_list staying false. A list the
    // reader refuses ends as a network error.
    switch (ReadSchedoraList(reply, operate, list)) {
    case ListRead::Read:
        has_list = true;
        return 0;
    case ListRead::Absent:
        return 0;
    case ListRead::Refused:
        break;
    }
    return kSchedoraNetworkError;
}

// Row must be the row type that ReadSchedoraList stores for this operation; with another type
// std::get throws instead of returning an error code.
template <typename Row>
int ListQuery(const SchedoraEndpoint& endpoint, int32_t operate, const SchedoraRecord* record,
              std::optional<std::vector<Row>>& out)
{
    // Emptied before the request, so a failed call cannot leave the rows of an earlier one behind.
    out.reset();
    SchedoraList list;
    bool has_list = false;
    const int rc = Query(endpoint, operate, record, list, has_list);
    if (rc == 0 && has_list)
        out = std::move(std::get<std::vector<Row>>(list));
    return rc;
}

// Guards g_endpoint as a whole. Without it a reader could get the port of one setting together
// with the limits of another.
std::mutex g_endpoint_mutex;
SchedoraEndpoint g_endpoint;

}  // namespace

void SetSchedoraEndpoint(const SchedoraEndpoint& endpoint)
{
    std::lock_guard lock(g_endpoint_mutex);
    g_endpoint = endpoint;
}

// Returns a copy, so a call already under way finishes with the endpoint it began with even when
// the setting changes.
SchedoraEndpoint CurrentSchedoraEndpoint()
{
    std::lock_guard lock(g_endpoint_mutex);
    return g_endpoint;
}

ServerDeviceRow ToServerDevice(const SchedoraDevice& device)
{
    ServerDeviceRow row;
    row.DeviceId = device.id;
    row.StrategyId = device.strategy;
    row.MediaPort = device.media_port;
    row.CmdPort = device.cmd_port;
    row.HttpPort = device.http_port;
    row.ProtocolType = device.protocol;
    row.Mac = device.mac;
    row.UserName = device.account;
    row.Password = device.password;
    // With protocol 0 or 2 the address is sent, and device_id appears nowhere in the row.
    row.Address = device.protocol == 1 ? device.device_id : device.address;
    row.SerialNum = device.serial;
    return row;
}

// The mapping is not reversible: statuses 8, 10 and 11 all give -31, and 7 and 12 both give -65.
// Code that needs the server's exact status must look at it before this step.
int SchedoraStatusToError(int32_t status)
{
    // Index: SchedoraStatus 0 to 14.
    static constexpr int kErrors[] = {0, -23, -63, -5, -64, -17, -11, -65, -31, -68, -31, -31, -65, -53, -52};
    // The table has 15 entries, so 14 is the last valid index; -1 and 15 both give
    // kSchedoraUnknownStatus. A new status needs its entry at the matching position.
    if (status < 0 || status >= int32_t(std::size(kErrors)))
        return kSchedoraUnknownStatus;
    return kErrors[status];
}

int SchedoraListStrategies(const SchedoraEndpoint& endpoint, std::optional<std::vector<StrategyRow>>& out)
{
    return ListQuery(endpoint, kOpListStrategies, nullptr, out);
}

int SchedoraListChannels(const SchedoraEndpoint& endpoint, std::optional<std::vector<RecordChannelRow>>& out)
{
    return ListQuery(endpoint, kOpListChannels, nullptr, out);
}

int SchedoraListDiskMaps(const SchedoraEndpoint& endpoint, std::optional<std::vector<DiskMapRow>>& out)
{
    return ListQuery(endpoint, kOpListDiskMaps, nullptr, out);
}

int SchedoraListRecordFiles(const SchedoraEndpoint& endpoint, const RecordSearchRequest& request,
                            std::optional<std::vector<RecordFileRow>>& out)
{
    const SchedoraRecord record = request;
    return ListQuery(endpoint, kOpSearchRecordFiles, &record, out);
}

// The map is both request and result. It is overwritten only after a successful reply with a list,
// so on an error the caller still has the request fields.
int SchedoraGetMonthMap(const SchedoraEndpoint& endpoint, RecordMonthMap& map)
{
    const SchedoraRecord record = map;
    SchedoraList list;
    bool has_list = false;
    const int rc = Query(endpoint, kOpMonthDataMap, &record, list, has_list);
    if (rc != 0)
        return rc;
    if (!has_list)
        return kSchedoraNetworkError;  // the reply answers another Operate
    map = std::get<RecordMonthMap>(list);
    return 0;
}

int SchedoraAddStrategy(const SchedoraEndpoint& endpoint, const StrategyRow& strategy)
{
    return Command(endpoint, kOpAddStrategy, strategy);
}

int SchedoraModifyStrategy(const SchedoraEndpoint& endpoint, const StrategyRow& strategy)
{
    return Command(endpoint, kOpModifyStrategy, strategy);
}

// Devices pass through ToServerDevice here and in SchedoraModifyDevice, so both commands choose
// the Address by the same rule.
int SchedoraAddDevice(const SchedoraEndpoint& endpoint, const SchedoraDevice& device)
{
    return Command(endpoint, kOpAddDevice, ToServerDevice(device));
}

int SchedoraModifyDevice(const SchedoraEndpoint& endpoint, const SchedoraDevice& device)
{
    return Command(endpoint, kOpModifyDevice, ToServerDevice(device));
}

int SchedoraRemoveDevices(const SchedoraEndpoint& endpoint, const DeviceRemoveRequest& request)
{
    return Command(endpoint, kOpRemoveDevices, request);
}

int SchedoraAddChannel(const SchedoraEndpoint& endpoint, const RecordChannelRow& channel)
{
    return Command(endpoint, kOpAddChannel, channel);
}

int SchedoraModifyChannel(const SchedoraEndpoint& endpoint, const RecordChannelRow& channel)
{
    return Command(endpoint, kOpModifyChannel, channel);
}

int SchedoraCopyChannel(const SchedoraEndpoint& endpoint, const ChannelCopyRequest& request)
{
    return Command(endpoint, kOpCopyChannel, request);
}

int SchedoraAddDiskMap(const SchedoraEndpoint& endpoint, const DiskMapRow& map)
{
    return Command(endpoint, kOpAddDiskMap, map);
}

int SchedoraModifyDiskMap(const SchedoraEndpoint& endpoint, const DiskMapRow& map)
{
    return Command(endpoint, kOpModifyDiskMap, map);
}

int SchedoraSetGlobalFlag(const SchedoraEndpoint& endpoint, const GlobalFlagRequest& request)
{
    return Command(endpoint, kOpGlobalFlag, request);
}

// This and the overloads below read the endpoint at each call, so a new port takes effect with the
// next request.
int SchedoraSetGlobalFlag(const GlobalFlagRequest& request)
{
    return SchedoraSetGlobalFlag(CurrentSchedoraEndpoint(), request);
}

int SchedoraModifyDevice(const SchedoraDevice& device)
{
    return SchedoraModifyDevice(CurrentSchedoraEndpoint(), device);
}

int SchedoraRemoveDevices(const DeviceRemoveRequest& request)
{
    return SchedoraRemoveDevices(CurrentSchedoraEndpoint(), request);
}

int SchedoraListRecordFiles(const RecordSearchRequest& request, std::optional<std::vector<RecordFileRow>>& out)
{
    return SchedoraListRecordFiles(CurrentSchedoraEndpoint(), request, out);
}

int SchedoraGetMonthMap(RecordMonthMap& map) { return SchedoraGetMonthMap(CurrentSchedoraEndpoint(), map); }

}  // namespace talvoro
