/*
 * Cuts a device's texts to their limits, picks the text that identifies it and turns that into a
 * folder name. Each choice falls through empty texts: cloud id, then serial, then MAC for the
 * identity, and serial, then MAC for the folder.
 */
#include "device_record.h"

#include "system/text.h"

namespace talvoro {

std::string FitDeviceText(std::string_view text, size_t max_chars)
{
    return std::string(platform::Utf8PrefixChars(text, max_chars));
}

void FitDeviceRecord(DeviceRecord& r)
{
    const struct {
        std::string* text;
        size_t limit;
    } fields[] = {
        {&r.mac, kMacChars},           {&r.alias, kAliasChars},     {&r.account, kAccountChars},
        {&r.password, kPasswordChars}, {&r.board_type, kBoardTypeChars}, {&r.firmware, kFirmwareChars},
        {&r.cloud_id, kCloudIdChars},  {&r.serial, kSerialChars},   {&r.probe_text, kProbeTextChars},
        {&r.address, kAddressChars},
    };
    for (const auto& f : fields)
        if (f.text->size() > f.limit)  // bytes >= characters: shorter texts fit
            *f.text = FitDeviceText(*f.text, f.limit);
}

std::string GetDeviceSerialOrMac(const DeviceRecord& r) { return r.serial.empty() ? r.mac : r.serial; }

std::string GetDeviceIdentityText(const DeviceRecord& r)
{
    if (!r.cloud_id.empty())
        return r.cloud_id;
    return GetDeviceSerialOrMac(r);
}

std::string DeviceFolderName(std::string_view serial, std::string_view mac)
{
    const std::string_view source = serial.empty() ? mac : serial;
    std::string name;
    name.reserve(source.size());
    // Stays true for an empty source as well, since the loop then does not run.
    bool only_dots = true;
    // Goes byte by byte: "NVR/01" gives "NVR_01", and a letter of two UTF-8 bytes gives two
    // underscores.
    for (char c : source) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        name.push_back(ok ? c : '_');
        only_dots = only_dots && name.back() == '.';
    }
    // "", "." and ".." would name the folder itself or its parent.
    if (only_dots)
        return "_";
    return name;
}

std::string DeviceFolderName(const DeviceRecord& r) { return DeviceFolderName(r.serial, r.mac); }

}  // namespace talvoro
