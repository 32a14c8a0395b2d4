// The decisions of the small device dialogs, without a widget: the address
// dialog's values and checks (ModifyIpForm), the channel rename
// (PostChannelName), the area name check and the default device logins
// (DefaultLoginEditor). The Qt dialogs in ui/device_dialogs.h show them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app_settings.h"
#include "device_registry.h"  // kAreaNameChars
#include "network_info.h"
#include "probe_entry.h"

namespace talvoro {

class DeviceSession;

// MSGSTRINGTABLE texts of the dialogs' checks.
namespace dlgmsg {
inline constexpr int kAccountEmpty = 147;
inline constexpr int kAddressEmpty = 152;
inline constexpr int kMaskEmpty = 153;
inline constexpr int kGatewayEmpty = 154;
inline constexpr int kAddressInvalid = 155;
inline constexpr int kMaskInvalid = 156;
inline constexpr int kGatewayInvalid = 157;
inline constexpr int kAdapterUnusable = 552;
inline constexpr int kAreaNameEmpty = 159;
inline constexpr int kAreaNameExists = 160;
inline constexpr int kSelectEntry = 169;
inline constexpr int kLoginAccountEmpty = 171;
}  // namespace dlgmsg

inline constexpr size_t kModifyIpLoginChars = 31;  // account and password
inline constexpr size_t kChannelNameChars = 1024;
inline constexpr size_t kAddDefaultLoginChars = 30;

struct AddressValues {
    uint32_t address = 0;  // host byte order; 0 an empty control
    uint32_t netmask = 0;
    uint32_t gateway = 0;

    bool operator==(const AddressValues&) const = default;
};

// The address an adapter suggests: its last octet 0, 254 or 255 becomes 2,
// any other goes up by one; the higher octets stay.
uint32_t SuggestedAddress(uint32_t adapter_address);

// The address dialog: opened with the first selected probe row, it offers
// the next address with the row's mask and gateway; the automatic box takes
// the values an adapter of this machine suggests instead, unchecking it
// brings the opening values back.
class ModifyIpForm {
public:
    ModifyIpForm(const ProbeEntry& row, const std::vector<NetworkAdapter>& adapters);

    // The listed adapters (AdapterListed), in the system's order.
    const std::vector<NetworkAdapter>& Adapters() const { return adapters_; }
    int SelectedAdapter() const { return selected_; }  // -1: none listed
    bool Automatic() const { return automatic_; }
    // Checked: the suggestion of the selected adapter (with none listed the
    // controls stay empty). Unchecked: the opening values.
    void SetAutomatic(bool on);
    // Another adapter chosen; its suggestion while the box is checked.
    void SelectAdapter(int index);

    const AddressValues& Values() const { return values_; }
    const AddressValues& Opening() const { return opening_; }
    // The controls as the user left them.
    void SetValues(const AddressValues& values) { values_ = values; }

    // 0, or the MSGSTRINGTABLE text of the first check that fails, in the
    // dialog's order: account, empty address, gateway and mask, then the
    // address and gateway rules, then the mask rule. While the box is
    // checked every address failure reads 552; the mask rule keeps 156.
    int Check() const;

    std::string account = "admin";
    std::string password;  // may be empty

private:
    void Suggest();

    std::vector<NetworkAdapter> adapters_;
    int selected_ = -1;
    bool automatic_ = false;
    AddressValues opening_;
    AddressValues values_;
};

// The rename dialog's OK: when the device is logged in the name goes to it
// as the channel's on-screen title (true); otherwise it is dropped.
bool PostChannelName(DeviceSession& session, int channel, const std::string& name);

// The area dialog's OK: 0, 159 for an empty name, 160 when an area of
// that name exists (compared without case; a rename to the area's own
// name is refused too).
int AreaNameCheck(std::string_view name, const std::function<bool(std::string_view)>& name_exists);

// The add-login dialog's Save: 0, or 171 for an empty account.
int DefaultLoginCheck(std::string_view account);

// The default device logins and auto_openvideo as the default-login dialog
// changes them: each change goes to config.ini at once. Should the list not
// be written (no key file to seal the passwords with) the settings keep the
// list config.ini holds and the change gives kAppWriteFileFailed.
class DefaultLoginEditor {
public:
    explicit DefaultLoginEditor(ClientSettings& settings) : settings_(settings) {}

    std::vector<DefaultDeviceLogin> Logins() const { return settings_.DefaultUsers(); }
    // Appends one login: 0 or kAppWriteFileFailed.
    int Add(const std::string& user, const std::string& password);
    // Removes the logins at these list positions: 0, kAppWriteFileFailed,
    // or 169 (nothing removed) when none is given.
    int Remove(const std::vector<size_t>& positions);

    bool AutoOpen() const { return settings_.Settings().auto_openvideo != 0; }
    // Stores the flag and writes the settings (a failed write is not told).
    void SetAutoOpen(bool on);

private:
    int Store(std::vector<DefaultDeviceLogin> logins);

    ClientSettings& settings_;
};

}  // namespace talvoro
