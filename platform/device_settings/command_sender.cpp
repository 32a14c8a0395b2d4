// CCommonComandSender: one command as one configuration block: a K2V
// configuration message, or over KXP2P and ONVIF an HTTP exchange of its
// bytes.
#include "device_settings.h"
#include "login_param.h"
#include "transfer.h"

#include <omnivane.h>
#include <tarnlink.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace {

enum class Way { kGet, kSet };

// Where a command's path points: the channel of the K2V block, or no
// match.
struct Target {
    bool ok = false;
    int32_t channel = -1;
};

// A decimal number 1..max without sign or leading zero at the start of s;
// its length in *used, 0 when none.
int LeadingNumber(std::string_view s, int max, size_t* used)
{
    *used = 0;
    if (s.empty() || s[0] < '1' || s[0] > '9')
        return 0;
    int n = 0;
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        n = n * 10 + (s[i] - '0');
        if (n > max)
            return 0;
        ++i;
    }
    *used = i;
    return n;
}

// path equal to prefix + number + suffix: the number less one.
Target Numbered(std::string_view path, std::string_view prefix, std::string_view suffix, int max)
{
    if (path.substr(0, prefix.size()) != prefix)
        return {};
    path.remove_prefix(prefix.size());
    size_t used = 0;
    const int n = LeadingNumber(path, max, &used);
    if (n == 0 || path.substr(used) != suffix)
        return {};
    return {true, n - 1};
}

constexpr int kMaxChannels = 256;

Target Resolve(int command, Way way, const char* path_text)
{
    const bool has_path = path_text && path_text[0] != '\0';
    const std::string_view path = has_path ? std::string_view(path_text) : std::string_view();
    const bool get = way == Way::kGet;
    switch (command) {
    case CUI_CMD_DEVICE_CAP:
        if (!get)
            return {};
        if (path == "/System/DeviceCap")
            return {true, -1};
        return Numbered(path, "/System/DeviceCap/", "", kMaxChannels);
    case CUI_CMD_BASIC_INFO:
    case CUI_CMD_TIME_ZONE:
    case CUI_CMD_DISKS:
    case CUI_CMD_ACTIVE_INTERFACE:
        return get && !has_path ? Target{true, -1} : Target{};
    // The settings window writes the ports, an interface's network block,
    // a channel's PTZ configuration and the account block.
    case CUI_CMD_PORTS:
        return !has_path ? Target{true, -1} : Target{};
    case CUI_CMD_ACCOUNT:
        return !get && !has_path ? Target{true, -1} : Target{};
    case CUI_CMD_TIME:
        return !get && !has_path ? Target{true, -1} : Target{};
    case CUI_CMD_NTP:
    case CUI_CMD_ALARM_IO:
        return !has_path ? Target{true, -1} : Target{};
    case CUI_CMD_FORMAT_DISK:
        return get ? Target{} : Numbered(path, "/Storage/Disks/", "/Format", CUI_DISKS_MAX);
    case CUI_CMD_NETWORK:
        return Numbered(path, "/Network/Interfaces/", "", 3);
    case CUI_CMD_PTZ_CONFIG:
        return Numbered(path, "/PTZ/", "/Config", kMaxChannels);
    case CUI_CMD_OSD:
        return Numbered(path, "/Pictures/", "/OSD", kMaxChannels);
    case CUI_CMD_MULTI_OSD:
        return Numbered(path, "/Pictures/", "/MultiOSDV2", kMaxChannels);
    case CUI_CMD_MAIN_STREAM:
        return Numbered(path, "/Streams/", "/Main", kMaxChannels);
    case CUI_CMD_SUB_STREAM:
        return Numbered(path, "/Streams/", "/Sub", kMaxChannels);
    case CUI_CMD_PICTURE:
        return Numbered(path, "/Pictures/", "/Color", kMaxChannels);
    case CUI_CMD_MOTION:
        return Numbered(path, "/Alarm/", "/Motion", kMaxChannels);
    case CUI_CMD_ALARM_OUT_CLEAR:
        return !get && path == "/System/1/RemoteAlarmOutClear/0" ? Target{true, -1} : Target{};
    case CUI_CMD_FORCE_IFRAME:
        return get ? Target{} : Numbered(path, "/System/", "/RemoteForceIFrame", kMaxChannels);
    default:
        return {};
    }
}

// The commands that carry no block of their own.
bool Blockless(int command)
{
    return command == CUI_CMD_ALARM_OUT_CLEAR || command == CUI_CMD_FORCE_IFRAME || command == CUI_CMD_FORMAT_DISK;
}

// The request of a command's block (zero-filled: it is larger than any
// stack should carry); null without memory.
std::unique_ptr<TarnlinkConfigRequest> NewRequest(int command, const Target& target, int length)
{
    auto request = std::unique_ptr<TarnlinkConfigRequest>(new (std::nothrow) TarnlinkConfigRequest());
    if (request) {
        request->block = CUI_K2V_BLOCK_BASE + command;
        request->channel = target.channel;
        request->length = length;
    }
    return request;
}

// KXP2P and ONVIF logins carry no configuration message: the block travels
// as the body of an HTTP exchange over the login's command transfer.
constexpr size_t kMaxTransferRequest = 64 * 1024;  // the KXP2P library's bound, for both

std::string BlockTarget(const TarnlinkConfigRequest& r)
{
    return "/cgi-bin/configBlock.cgi?block=" + std::to_string(r.block) + "&channel=" + std::to_string(r.channel);
}

int CarriedGet(int login, TarnlinkConfigRequest& r)
{
    std::string body;
    const int rc = device_settings::TransferRequest(login, "GET " + BlockTarget(r) + "&length=" + std::to_string(r.length) +
                                       " HTTP/1.1\r\n\r\n",
                            &body);
    if (rc == DRSA_OK)
        std::memcpy(r.data, body.data(), std::min(body.size(), size_t(r.length)));
    return rc;
}

int CarriedSet(int login, const TarnlinkConfigRequest& r)
{
    std::string request = "PUT " + BlockTarget(r) +
                          " HTTP/1.1\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                          std::to_string(r.length) + "\r\n\r\n";
    if (request.size() + size_t(r.length) > kMaxTransferRequest)
        return DRSA_ERR_BAD_ARGUMENT;
    request.append(reinterpret_cast<const char*>(r.data), size_t(r.length));
    std::string body;
    return device_settings::TransferRequest(login, request, &body);
}

}  // namespace

int CCommonComandSender::Init(const _CUI_LOGIN_PARAM* login)
{
    if (!login || login->login_mode != 1)
        return DRSA_ERR_BAD_ARGUMENT;
    protocol_ = login->protocol;
    login_ = login->login_handle;
    ready_ = true;
    return DRSA_OK;
}

int CCommonComandSender::Get(int command, int, int, const char* path, void* buffer, int* size)
{
    if (!ready_)
        return DRSA_ERR_OUT_OF_ORDER;
    const Target target = Resolve(command, Way::kGet, path);
    if (!target.ok || !buffer || !size || *size < 1 || *size > TARNLINK_CONFIG_DATA_MAX)
        return DRSA_ERR_BAD_ARGUMENT;
    if (protocol_ != kCuiProtocolK2V && protocol_ != kCuiProtocolKXP2P && protocol_ != kCuiProtocolOnvif)
        return DRSA_ERR_NOT_SUPPORTED;
    auto request = NewRequest(command, target, *size);
    if (!request)
        return DRSA_ERR_NO_MEMORY;
    const int rc = protocol_ != kCuiProtocolK2V ? CarriedGet(login_, *request) : DRSA_GetConfigV3(login_, request.get());
    if (rc == DRSA_OK)
        std::memcpy(buffer, request->data, size_t(*size));
    return rc;
}

int CCommonComandSender::Set(int command, int, int, const char* path, const void* buffer, int* size, int direction)
{
    if (!ready_)
        return DRSA_ERR_OUT_OF_ORDER;
    const Target target = Resolve(command, Way::kSet, path);
    const int length = size ? *size : 0;
    const bool blockless = Blockless(command);
    if (!target.ok || direction != 0 || length < 0 || length > TARNLINK_CONFIG_DATA_MAX ||
        (!blockless && (length == 0 || !buffer)) || (length > 0 && !buffer))
        return DRSA_ERR_BAD_ARGUMENT;
    if (protocol_ != kCuiProtocolK2V && protocol_ != kCuiProtocolKXP2P && protocol_ != kCuiProtocolOnvif)
        return DRSA_ERR_NOT_SUPPORTED;
    // A configuration block holds at least one byte; a command without a
    // block sends a single zero.
    auto request = NewRequest(command, target, length > 0 ? length : 1);
    if (!request)
        return DRSA_ERR_NO_MEMORY;
    if (length > 0)
        std::memcpy(request->data, buffer, size_t(length));
    return protocol_ != kCuiProtocolK2V ? CarriedSet(login_, *request) : DRSA_SetConfigV3(login_, request.get());
}

extern "C" int LoadOmnivaneAndInitFunction(void) { return 0; }
