/*
 * Holds the state of the add and modify device dialog: the record being edited and the view with
 * its texts, limits and enabled flags. The constructor fills the view according to the mode, and
 * every protocol change, including one forced by picking a cloud area, ends in ProtocolChanged,
 * which reloads the address box. Accept checks the boxes and builds the new record aside. It
 * replaces record_ only on success, so a refused OK leaves both record and typed text as they
 * were.
 */
#include "device_form.h"

#include <charconv>

#include "device_session.h"
#include "language.h"
#include "text_ids.h"

namespace talvoro {

namespace {

constexpr int kTextIp = 139;
constexpr int kTextDeviceId = 141;
constexpr int kAccountEmpty = 147;  // MSGSTRINGTABLE
constexpr int kSignInToCloud = 687;  // ERRORDESCRIPTION
constexpr int kAddUnderCloud = 688;

// Decides whether the address box stands for the record's cloud_id or its address, both when the
// box is loaded and when it is read back.
bool UsesDeviceId(int32_t protocol) { return protocol == kProtocolKXP2P; }

}  // namespace

DeviceForm::DeviceForm(int mode, const DeviceRecord& record, std::vector<DeviceFormArea> areas, bool cloud_users)
    : mode_(mode), record_(record), areas_(std::move(areas)), cloud_users_(cloud_users)
{
    // Adding by hand starts from a default record, so nothing of a record passed in reaches the
    // new device.
    if (mode_ == kFormAddManual) {
        record_ = DeviceRecord{};
        record_.kept_login = -1;
    }
    view_.area_index = areas_.empty() ? -1 : 0;
    view_.protocol = kProtocolK2V;
    view_.account = "admin";
    if (mode_ == kFormModify) {
        view_.area_enabled = false;
        view_.protocol_enabled = false;
        view_.account = FitDeviceText(record_.account, kAccountChars);
        view_.password = FitDeviceText(record_.password, kPasswordChars);
        view_.alias = FitDeviceText(record_.alias, kAliasChars);
        view_.port = std::to_string(RecordPort(record_.protocol));
        for (size_t i = 0; i < areas_.size(); ++i)
            if (areas_[i].id == record_.area_id) {
                view_.area_index = int(i);
                break;
            }
        view_.protocol = record_.protocol;
    } else if (mode_ == kFormAddProbed) {
        view_.focus = insctl::kPassword;
        view_.protocol = record_.protocol;
        // With several rows selected the alias box is locked; ProtocolChanged proposes an alias
        // only when exactly one is.
        view_.alias_enabled = ProbeRows() <= 1;
    } else if (mode_ == kFormAddManual) {
        view_.protocol = kProtocolKXP2P;
    }
    if (mode_ != kFormModify) {
        // A record port of 0 is shown as the protocol's default, 80 for ONVIF and 6060 otherwise.
        const uint16_t port = RecordPort(view_.protocol);
        view_.port = std::to_string(port == 0 ? DefaultPort(view_.protocol) : port);
    }
    // This must come last: the address label, limit and text follow view_.protocol, which the
    // branches above have just set.
    ProtocolChanged();
}

uint16_t DeviceForm::RecordPort(int32_t protocol) const
{
    // ONVIF logins go to the HTTP port; the command port is K2V's.
    return protocol == kProtocolOnvif ? record_.http_port : record_.port;
}

uint16_t DeviceForm::DefaultPort(int32_t protocol) const
{
    return protocol == kProtocolOnvif ? kFormOnvifPort : kFormDefaultPort;
}

int DeviceForm::TitleTextId() const
{
    switch (mode_) {
    case kFormAddProbed: return 327;
    case kFormModify: return 245;
    default: return 204;
    }
}

bool DeviceForm::CloudArea(int index) const
{
    // An index of -1 or past the end counts as no cloud area.
    return index >= 0 && size_t(index) < areas_.size() && areas_[size_t(index)].cloud;
}

bool DeviceForm::RecordInCloudArea() const
{
    // This goes by the area id stored in the record, not by the list selection; an id missing from
    // areas_ counts as not cloud.
    for (const DeviceFormArea& a : areas_)
        if (a.id == record_.area_id)
            return a.cloud;
    return false;
}

void DeviceForm::ChangeProtocol(int32_t protocol)
{
    // A port box still holding the other protocol's proposal proposes this one's.
    if (view_.port == std::to_string(DefaultPort(view_.protocol)))
        view_.port = std::to_string(DefaultPort(protocol));
    // The old protocol has to stay in place until here because the port test above reads it. Going
    // from K2V to ONVIF turns 6060 into 80, while a typed 8000 stays.
    view_.protocol = protocol;
    ProtocolChanged();
}

void DeviceForm::ProtocolChanged()
{
    view_.address_enabled = !(mode_ == kFormAddProbed || (mode_ == kFormModify && RecordInCloudArea()));
    // The proposal differs between protocols, so each switch writes the alias box anew, over typed
    // text too.
    if (mode_ == kFormAddProbed && ProbeRows() == 1)
        view_.alias = ProposeAlias(record_, view_.protocol);
    // The box is reloaded from the record: what was typed for the other
    // protocol is no address or id of this one.
    if (UsesDeviceId(view_.protocol)) {
        view_.address_label = kTextDeviceId;
        view_.address_limit = kFormDeviceIdChars;
        view_.address = FitDeviceText(record_.cloud_id, kFormDeviceIdChars);
    } else {
        view_.address_label = kTextIp;
        view_.address_limit = kAddressChars;
        view_.address = FitDeviceText(record_.address, kAddressChars);
    }
}

void DeviceForm::ChangeArea(int index)
{
    view_.area_index = index;
    if (CloudArea(index)) {
        // A cloud account holds only devices reached through the P2P service.
        ChangeProtocol(kProtocolKXP2P);
        view_.protocol_enabled = false;
    } else {
        // Leaving a cloud area unlocks the protocol list but keeps KXP2P selected until another is
        // picked.
        view_.protocol_enabled = true;
    }
}

DeviceFormOutcome DeviceForm::Accept(const std::function<int(DeviceRecord&)>& add,
                                     const std::function<void(bool)>& busy)
{
    DeviceFormOutcome out;
    if (view_.account.empty()) {
        out.message_section = kMsgStringTable;
        out.message_id = kAccountEmpty;
        return out;
    }
    // The record's port is 16 bits: a number outside them would be sought
    // on a port nobody typed.
    const std::optional<uint16_t> port = ParsePort(view_.port);
    if (!port) {
        out.error = kAppParameterError;
        return out;
    }
    // All edits go into this copy; the early returns below drop it and leave record_ untouched.
    DeviceRecord r = record_;
    r.account = FitDeviceText(view_.account, kAccountChars);
    r.password = FitDeviceText(view_.password, kPasswordChars);
    r.alias = FitDeviceText(view_.alias, kAliasChars);
    // Only the chosen protocol's port is replaced. An ONVIF login on 80 sets http_port and leaves
    // the record's command port alone.
    if (view_.protocol == kProtocolOnvif)
        r.http_port = *port;
    else
        r.port = *port;
    // With no area selected the record keeps the area id it had.
    if (view_.area_index >= 0 && size_t(view_.area_index) < areas_.size())
        r.area_id = areas_[size_t(view_.area_index)].id;
    r.protocol = view_.protocol;
    if (UsesDeviceId(r.protocol))
        r.cloud_id = CutDeviceId(FitDeviceText(view_.address, kFormDeviceIdChars));
    else
        r.address = FitDeviceText(view_.address, kAddressChars);

    if (mode_ == kFormAddManual) {
        // The test runs on the stored form, after CutDeviceId: ",x" is cut to nothing and refused
        // here, before add is called.
        if ((UsesDeviceId(r.protocol) ? r.cloud_id : r.address).empty()) {
            out.error = kAppInvalidAddress;
            return out;
        }
        // The callback may change its copy freely, since only the id is taken back from it.
        DeviceRecord copy = r;
        if (busy)
            busy(true);
        const int result = add ? add(copy) : kAppParameterError;
        if (busy)
            busy(false);
        // This refusal is shown as a text that depends on whether a cloud account is signed in;
        // other failures are passed on as error codes.
        if (result == kLoginCloudRefused) {
            out.message_section = kErrorDescription;
            out.message_id = cloud_users_ ? kAddUnderCloud : kSignInToCloud;
            return out;
        }
        if (result != 0) {
            out.error = result;
            return out;
        }
        r.id = copy.id;
        out.added_id = copy.id;
    }
    record_ = r;
    out.close = true;
    return out;
}

std::string DeviceForm::ProposeAlias(const DeviceRecord& record, int32_t protocol)
{
    if (!UsesDeviceId(protocol))
        return FitDeviceText(record.address, kAliasChars);
    // The middle part of an id such as AB-CD-EF: at least one character
    // before the first "-" and at least one after it, up to the next "-".
    const std::string& id = record.cloud_id;
    // "AB-CD-EF" and "AB-CD" both give "CD". "-CD" has nothing before the dash and "AB--EF"
    // nothing between the two, so each falls through to the whole id.
    const size_t first = id.find('-');
    if (first != std::string::npos && first > 0) {
        const size_t end = id.find('-', first + 1);
        const std::string middle = id.substr(first + 1, end == std::string::npos ? std::string::npos : end - first - 1);
        if (!middle.empty())
            return FitDeviceText(middle, kAliasChars);
    }
    return FitDeviceText(id, kAliasChars);
}

std::optional<uint16_t> DeviceForm::ParsePort(std::string_view text)
{
    if (text.empty())
        return uint16_t(0);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars accepts neither a sign nor leading blanks here, and the end test refuses trailing
    // characters as in "80x". "65536" parses but fails the range test.
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535)
        return std::nullopt;
    return uint16_t(value);
}

std::string DeviceForm::CutDeviceId(std::string_view text)
{
    // Only the last suffix goes: "ID,a,b" becomes "ID,a", and a text without a comma is returned
    // whole.
    const size_t comma = text.rfind(',');
    return std::string(comma == std::string_view::npos ? text : text.substr(0, comma));
}

}  // namespace talvoro
