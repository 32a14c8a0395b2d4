/*
 * Connects the client's device records to a settings window that uses the fixed-layout CUI
 * structures. SettingsOpenRefusal says whether the window may open, MakeSettingsLoginParam packs a
 * record into the login block, and WipeLoginParam clears that block, which holds the password,
 * once it is no longer needed. In the other direction, DecodeSettingsEvent turns the window's raw
 * event payloads into a SettingsEvent that owns its data.
 */
#include "device_settings_rules.h"

#include <algorithm>
#include <cstring>

#include "text_ids.h"

namespace talvoro {
namespace {

// Copies text into a zero-ended field of width bytes, cut on a UTF-8
// character boundary.
template <size_t N>
void PutField(char (&field)[N], const std::string& text)
{
    const std::string& fit = text;
    size_t n = std::min(fit.size(), N - 1);
    // Steps back while the first byte left out continues a character. With N = 4, "ab" plus a
    // two-byte letter is cut at 3, inside the letter, and moves back to 2. Text that fits is left
    // alone.
    while (n > 0 && n < fit.size() && (uint8_t(fit[n]) & 0xC0) == 0x80)
        --n;
    std::memcpy(field, fit.data(), n);
    field[n] = 0;
}

std::string FieldText(const uint8_t* p, size_t width)
{
    size_t n = 0;
    // A field filled to its full width has no zero byte, so width bounds the search.
    while (n < width && p[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

uint16_t Word16(const uint8_t* p)
{
    uint32_t v = 0;
    // Reads four bytes and keeps the low 16 bits, so all four must be readable; memcpy makes any
    // alignment acceptable.
    std::memcpy(&v, p, 4);
    return uint16_t(v);
}

}  // namespace

// The order picks the message: an offline device whose channel count is 0 is reported as offline,
// not as still being read.
int SettingsOpenRefusal(const DeviceRecord* device, bool online)
{
    if (!device)
        return kAppInvalidDevice;
    if (device->device_type != kDeviceCamera && device->device_type != kDeviceRecorder)
        return kSettingsNotSupported;
    if (!online)
        return kAppDeviceOffline;
    if (device->channel_count == 0)
        return kAppFetchingDeviceInfo;
    return 0;
}

CuiLoginParam MakeSettingsLoginParam(const DeviceRecord& device, int32_t login_handle, const std::string& language_id,
                                     SettingsWindowCallback callback, void* user)
{
    CuiLoginParam p;
    // Clears the padding as well, and supplies the zeros that follow the language text copied
    // below.
    std::memset(&p, 0, sizeof p);
    p.login_mode = 1;
    p.protocol = device.protocol == kProtocolKXP2P ? 2 : device.protocol == kProtocolOnvif ? 3 : 1;
    p.device_type = device.device_type;
    p.channel_count = int32_t(device.channel_count);
    p.port = device.port;
    p.http_port = device.http_port;
    p.second_port = device.media_port;
    p.login_handle = login_handle;
    for (size_t i = 0; i < language_id.size() && i < 9; ++i)
        p.language[i] = char16_t(uint8_t(language_id[i]));
    // Through uint8_t a byte such as 0xC3 widens to 0x00C3 and is not sign-extended.
    PutField(p.account, device.account);
    PutField(p.password, device.password);
    PutField(p.device_id, device.cloud_id);
    PutField(p.address, device.address);
    p.callback = callback;
    p.user = user;
    return p;
}

// The callback and user pointer go too, so the block cannot be used afterwards.
void WipeLoginParam(CuiLoginParam& param)
{
    // volatile: the wipe of a block about to go out of scope must stay.
    volatile unsigned char* p = reinterpret_cast<volatile unsigned char*>(&param);
    for (size_t i = 0; i < sizeof param; ++i)
        p[i] = 0;
}

SettingsEvent DecodeSettingsEvent(int32_t type, const void* payload)
{
    SettingsEvent e;
    // A null payload and an unknown type both give the default event, so callers need to check
    // kind first.
    if (!payload)
        return e;
    const auto* p = static_cast<const uint8_t*>(payload);
    switch (type) {
    case CUI_EVENT_ADDRESS:
    case CUI_EVENT_ADDRESS_ALT:
        e.kind = SettingsEvent::kAddress;
        e.address = FieldText(p + CUI_NETWORK_ADDRESS, CUI_NETWORK_ADDRESS_WIDTH);
        break;
    case CUI_EVENT_PORTS:
        e.kind = SettingsEvent::kPorts;
        e.http = Word16(p + CUI_PORTS_HTTP);
        e.command = Word16(p + CUI_PORTS_COMMAND);
        e.media = Word16(p + CUI_PORTS_MEDIA);
        break;
    case CUI_EVENT_PASSWORD:
        e.kind = SettingsEvent::kPassword;
        e.account = FieldText(p + CUI_ACCOUNT_NAME, CUI_ACCOUNT_TEXT_WIDTH);
        e.password = FieldText(p + CUI_ACCOUNT_PASSWORD, CUI_ACCOUNT_TEXT_WIDTH);
        break;
    case CUI_EVENT_PTZ:
        e.kind = SettingsEvent::kPtz;
        // Copies the block whole, so the event does not depend on the payload's lifetime. No
        // length comes with it: the payload must hold the full size for its type.
        e.ptz.assign(p, p + CUI_PTZ_CONFIG_SIZE);
        break;
    case CUI_EVENT_CHANNEL_NAME:
        e.kind = SettingsEvent::kChannelName;
        e.multi_osd.assign(p, p + CUI_MULTI_OSD_SIZE);
        break;
    default: break;
    }
    return e;
}

}  // namespace talvoro
