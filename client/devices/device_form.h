// DeviceForm: what the add-device dialog (CInsertDeviceDlg) decides without
// drawing. It holds the dialog's DeviceRecord and the boxes' texts, enables
// and limits; the widget shows View() and writes the operator's typing back
// through Edit(), and calls ChangeProtocol / ChangeArea on a list pick.
//
// Modes: 1 the devices selected in the probe list (the record's
// channel_count carries how many rows are selected), 2 modify one device,
// 3 add a device by hand (OK adds it through the registry).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_record.h"

namespace talvoro {

inline constexpr int kFormAddProbed = 1;
inline constexpr int kFormModify = 2;
inline constexpr int kFormAddManual = 3;

// The address box of a KXP2P device holds its device id.
inline constexpr size_t kFormDeviceIdChars = 63;
// What the port box shows for a record whose port is 0; an ONVIF camera
// answers on its HTTP port.
inline constexpr uint16_t kFormDefaultPort = 6060;
inline constexpr uint16_t kFormOnvifPort = 80;

// Control ids of the dialog; captions are CTRLSTRINGTABLE texts of the same key.
namespace insctl {
inline constexpr int kAlias = 1058;
inline constexpr int kProtocol = 1051;
inline constexpr int kAddress = 1091;
inline constexpr int kPort = 1089;
inline constexpr int kAccount = 1048;
inline constexpr int kPassword = 1049;
inline constexpr int kArea = 1050;
inline constexpr int kOk = 1052;
inline constexpr int kCancel = 1053;
inline constexpr int kAliasLabel = 1059;
inline constexpr int kProtocolLabel = 1057;
inline constexpr int kAddressLabel = 1092;
inline constexpr int kPortLabel = 1090;
inline constexpr int kAccountLabel = 1054;
inline constexpr int kPasswordLabel = 1055;
inline constexpr int kAreaLabel = 1056;
}  // namespace insctl

struct DeviceFormArea {
    int32_t id = 0;
    std::string name;
    bool cloud = false;
};

// The protocol list's items, in order: the label and the ProtocolKind.
struct DeviceFormProtocol {
    const char* label;
    int32_t protocol;
};
inline constexpr DeviceFormProtocol kFormProtocols[] = {
    {"K2V", kProtocolK2V}, {"KXP2P", kProtocolKXP2P}, {"ONVIF", kProtocolOnvif}};

struct DeviceFormView {
    std::string alias;
    std::string address;  // the address, or the device id for KXP2P
    std::string port;
    std::string account;
    std::string password;
    int32_t protocol = kProtocolK2V;
    int area_index = -1;  // into Areas(); -1 none
    bool alias_enabled = true;
    bool address_enabled = true;
    bool protocol_enabled = true;
    bool area_enabled = true;
    size_t address_limit = kAddressChars;
    int address_label = 139;  // CTRLSTRINGTABLE: 139 IP, 141 device id
    int focus = insctl::kAlias;  // the box the dialog starts in
};

// What OK ends in. close: the dialog ends with 1; otherwise one box is
// shown (message_id of message_section, or ShowErrorBox of error) and the
// dialog stays open with what was typed.
struct DeviceFormOutcome {
    bool close = false;
    int error = 0;
    std::string_view message_section;
    int message_id = 0;
    int32_t added_id = 0;  // mode 3: the new device, to be announced (type 1)

    bool operator==(const DeviceFormOutcome&) const = default;
};

class DeviceForm {
public:
    // record: the device (mode 2) or the first probed row (mode 1); areas in
    // the registry's order; cloud_users: a cloud account is signed in (mode 3
    // only chooses the text of a refused add by it).
    DeviceForm(int mode, const DeviceRecord& record, std::vector<DeviceFormArea> areas, bool cloud_users = false);

    int Mode() const { return mode_; }
    // CTRLSTRINGTABLE: 327 add probed, 245 modify, 204 add by hand.
    int TitleTextId() const;
    const std::vector<DeviceFormArea>& Areas() const { return areas_; }
    const DeviceFormView& View() const { return view_; }
    DeviceFormView& Edit() { return view_; }
    // The operator picked a protocol (ProtocolKind) or an area (index).
    void ChangeProtocol(int32_t protocol);
    void ChangeArea(int index);

    // OK. Mode 3 adds a copy of the record through add (busy is told true
    // before and false after); the record then holds the new device's id.
    DeviceFormOutcome Accept(const std::function<int(DeviceRecord&)>& add = {},
                             const std::function<void(bool)>& busy = {});
    // The record as the dialog leaves it (read after OK).
    const DeviceRecord& Record() const { return record_; }

    // The alias proposed for a probed device: for KXP2P the device id's part
    // between its first and second "-", else the whole id; the address for
    // the other protocols.
    static std::string ProposeAlias(const DeviceRecord& record, int32_t protocol);
    // The port box: empty is 0; decimal 0 to 65535; anything else none.
    static std::optional<uint16_t> ParsePort(std::string_view text);
    // A device id typed with a suffix after a comma keeps the part before
    // the last comma.
    static std::string CutDeviceId(std::string_view text);

private:
    void ProtocolChanged();
    // The port of the record that the box edits for a protocol.
    uint16_t RecordPort(int32_t protocol) const;
    uint16_t DefaultPort(int32_t protocol) const;
    bool CloudArea(int index) const;
    bool RecordInCloudArea() const;
    uint32_t ProbeRows() const { return record_.channel_count; }

    int mode_;
    DeviceRecord record_;
    std::vector<DeviceFormArea> areas_;
    bool cloud_users_;
    DeviceFormView view_;
};

}  // namespace talvoro
