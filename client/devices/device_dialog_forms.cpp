/*
 * Makes the decisions behind several small device dialogs: address values, name and account
 * checks, and the list of default logins. ModifyIpForm keeps its opening values apart from the
 * current ones, so the automatic box can be switched both ways, with Suggest supplying the
 * adapter's values. The checks return 0 or the id of a text to show. DefaultLoginEditor passes
 * every list change through Store, which renumbers, writes and, on failure, restores the list.
 */
#include "device_dialog_forms.h"

#include <algorithm>

#include "common_helpers.h"
#include "device_session.h"
#include "system/text.h"
#include "text_ids.h"

namespace talvoro {

uint32_t SuggestedAddress(uint32_t adapter_address)
{
    const uint32_t last = adapter_address & 0xFF;
    // A last octet of 253 gives 254, the highest result; from 254 on it restarts at 2, so the sum
    // never reaches 255 or carries into the next octet.
    const uint32_t next = last == 0 || last >= 254 ? 2 : last + 1;
    return (adapter_address & 0xFFFFFF00u) | next;
}

ModifyIpForm::ModifyIpForm(const ProbeEntry& row, const std::vector<NetworkAdapter>& adapters)
{
    for (const NetworkAdapter& a : adapters)
        if (AdapterListed(a.address))
            adapters_.push_back(a);
    // The index refers to the filtered adapters_, not to the list passed in.
    selected_ = adapters_.empty() ? -1 : 0;
    const uint32_t address = HostOrderAddress(row.record.address);
    // The next address; an unreadable one leaves the control empty.
    opening_.address = address != 0 ? address + 1 : 0;
    opening_.netmask = row.netmask;
    opening_.gateway = row.gateway;
    values_ = opening_;
}

void ModifyIpForm::SetAutomatic(bool on)
{
    // Both branches overwrite values_, so anything entered through SetValues is lost on a toggle.
    automatic_ = on;
    if (on)
        Suggest();
    else
        values_ = opening_;
}

void ModifyIpForm::SelectAdapter(int index)
{
    if (index < 0 || size_t(index) >= adapters_.size())
        return;
    selected_ = index;
    if (automatic_)
        Suggest();
}

void ModifyIpForm::Suggest()
{
    // With no adapter all three values become 0, which Check reports as kAdapterUnusable once an
    // account is present.
    if (selected_ < 0) {
        values_ = {};
        return;
    }
    const NetworkAdapter& a = adapters_[size_t(selected_)];
    values_ = {SuggestedAddress(a.address), a.netmask, a.gateway};
}

int ModifyIpForm::Check() const
{
    auto address_failure = [this](int text) { return automatic_ ? dlgmsg::kAdapterUnusable : text; };
    if (account.empty())
        return dlgmsg::kAccountEmpty;
    // The zero tests precede the validity rules so that an empty box gets its own text instead of
    // the one for an invalid value.
    if (values_.address == 0)
        return address_failure(dlgmsg::kAddressEmpty);
    if (values_.gateway == 0)
        return address_failure(dlgmsg::kGatewayEmpty);
    if (values_.netmask == 0)
        return address_failure(dlgmsg::kMaskEmpty);
    if (!IsValidIpAddress(AddressText(values_.address)))
        return address_failure(dlgmsg::kAddressInvalid);
    if (!IsValidIpAddress(AddressText(values_.gateway)))
        return address_failure(dlgmsg::kGatewayInvalid);
    if (!IsValidSubnetMask(values_.netmask))
        return dlgmsg::kMaskInvalid;
    return 0;
}

bool PostChannelName(DeviceSession& session, int channel, const std::string& name)
{
    // A handle with bit 31 set is a test login not yet adopted: not logged in.
    if (session.LoginHandle() < 0)
        return false;
    return session.PostMultiOsd(name, channel) == 0;
}

int AreaNameCheck(std::string_view name, const std::function<bool(std::string_view)>& name_exists)
{
    if (name.empty())
        return dlgmsg::kAreaNameEmpty;
    // Without a callback only the empty name is refused.
    if (name_exists && name_exists(name))
        return dlgmsg::kAreaNameExists;
    return 0;
}

int DefaultLoginCheck(std::string_view account) { return account.empty() ? dlgmsg::kLoginAccountEmpty : 0; }

int DefaultLoginEditor::Add(const std::string& user, const std::string& password)
{
    std::vector<DefaultDeviceLogin> logins = settings_.DefaultUsers();
    DefaultDeviceLogin login;
    login.user = std::string(platform::Utf8PrefixChars(user, kDefaultLoginChars));
    login.password = std::string(platform::Utf8PrefixChars(password, kDefaultLoginChars));
    logins.push_back(std::move(login));
    return Store(std::move(logins));
}

int DefaultLoginEditor::Remove(const std::vector<size_t>& positions)
{
    if (positions.empty())
        return dlgmsg::kSelectEntry;
    std::vector<DefaultDeviceLogin> logins = settings_.DefaultUsers();
    std::vector<DefaultDeviceLogin> kept;
    // Positions count from 0 in the list as read here; repeated or out-of-range ones do no harm.
    // Removing {0, 2} from four logins keeps the second and fourth, which Store renumbers 1 and 2.
    for (size_t i = 0; i < logins.size(); ++i)
        if (std::find(positions.begin(), positions.end(), i) == positions.end())
            kept.push_back(std::move(logins[i]));
    return Store(std::move(kept));
}

int DefaultLoginEditor::Store(std::vector<DefaultDeviceLogin> logins)
{
    // This snapshot has to be taken before SetDefaultUsers replaces the list, as it is what a
    // failed write restores.
    const std::vector<DefaultDeviceLogin> before = settings_.DefaultUsers();
    for (size_t i = 0; i < logins.size(); ++i)
        logins[i].number = int32_t(i + 1);  // the file's entries 1 to n
    settings_.SetDefaultUsers(std::move(logins));
    if (settings_.WriteDefaultUsers())
        return 0;
    // Nothing was written: the list goes back to what config.ini holds.
    settings_.SetDefaultUsers(before);
    return kAppWriteFileFailed;
}

void DefaultLoginEditor::SetAutoOpen(bool on)
{
    // The whole settings object is copied, changed and put back, so the other settings keep their
    // values.
    AppSettings s = settings_.Settings();
    s.auto_openvideo = on ? 1 : 0;
    settings_.SetSettings(s);
    settings_.WriteSettings();
}

}  // namespace talvoro
