/*
 * Runs the settings window modally for one device and turns what it reports into registry changes,
 * redrawn rows and session commands. OpenDeviceSettings copies what the window needs, hands over
 * the login with a pointer to a context on its own stack and blocks in show; Callback finds its
 * way back to the bridge through that context. settings_device_ is non-zero for just that time,
 * which refuses a second window and lets DeviceStatus pass on that device's changes. New addresses
 * and ports end by closing the device's streams and queueing a logout.
 */
#include "device_settings_bridge.h"

#include "devmgr_dlg.h"
#include "device_registry.h"
#include "device_info_executors.h"
#include "device_session.h"
#include "language.h"
#include "message_box.h"
#include "recording_server_seam.h"
#include "session_commands.h"

namespace talvoro {
namespace {

// The opener's context, on its stack while the window is open.
struct CallbackContext {
    int32_t zero = 0;
    int32_t device_id = 0;
    DeviceSettingsBridge* bridge = nullptr;
    QWidget* page = nullptr;
};

std::string CurrentLanguageId()
{
    const std::optional<LanguageRecord> current = ClientLanguage().Current();
    return current ? current->id : std::string();
}

}  // namespace

DeviceSettingsBridge::DeviceSettingsBridge(DeviceRegistry& registry, SettingsWindowCalls calls,
                                           std::function<void(QWidget*, int32_t)> refresh_row)
    : registry_(registry), calls_(std::move(calls)), refresh_row_(std::move(refresh_row))
{
    // Without a function from the caller the row is refreshed on the page itself; a page of
    // another class is left alone.
    if (!refresh_row_)
        refresh_row_ = [](QWidget* page, int32_t device_id) {
            if (auto* devices = dynamic_cast<CDevmgrDlg*>(page))
                devices->RefreshDeviceRow(device_id);
        };
}

int DeviceSettingsBridge::OpenDeviceSettings(QWidget* page, int32_t device_id)
{
    if (settings_device_ != 0 || !calls_.set_login_param || !calls_.show)
        return 0;  // one window at a time; a second request while open is dropped
    SessionRef s = registry_.FindDevice(device_id);
    DeviceRecord record;
    if (s)
        record = s->Record();
    // The code below uses s without a test, so SettingsOpenRefusal has to return non-zero for a
    // null record.
    const int refusal = SettingsOpenRefusal(s ? &record : nullptr, s && s->IsOnline());
    if (refusal != 0) {
        // The session is let go before the box, which would otherwise hold it until the user
        // answers.
        s = {};
        ShowErrorBox(refusal, page);
        return refusal;
    }
    std::vector<uint8_t> capability;
    {
        // The block is shared with other users of the session, so it is copied under their lock
        // and the window works from the copy.
        std::lock_guard lock(s->buffers_mutex);
        capability = s->capability_block;
    }
    CallbackContext context{0, device_id, this, page};
    // login carries the address of context, which stays valid because show returns before this
    // function does.
    CuiLoginParam login = MakeSettingsLoginParam(record, s->LoginHandle(), CurrentLanguageId(),
                                                 &DeviceSettingsBridge::Callback, &context);
    settings_device_ = device_id;
    // The window counts as told "online" at first, so updates of online, offline, offline, online
    // lead to two notices: 0, then 1.
    told_online_ = true;
    calls_.set_login_param(login, capability);
    WipeLoginParam(login);
    calls_.show();
    // The reference is held until the window has closed, so the session outlives every use of its
    // login handle there.
    s = {};
    settings_device_ = 0;
    return 0;
}

void DeviceSettingsBridge::DeviceStatus(int32_t device_id, bool online)
{
    if (settings_device_ == 0 || device_id != settings_device_ || online == told_online_)
        return;
    told_online_ = online;
    if (calls_.notify_status)
        calls_.notify_status(online ? 1 : 0);
}

int DeviceSettingsBridge::Callback(int32_t type, int32_t value, const void* payload, void* user)
{
    const auto* context = static_cast<const CallbackContext*>(user);
    if (context && context->bridge)
        context->bridge->HandleSettingsEvent(type, payload, context->device_id, context->page, value);
    return 0;
}

void DeviceSettingsBridge::HandleSettingsEvent(int32_t type, const void* payload, int32_t device_id, QWidget* page,
                                               int32_t value)
{
    const SettingsEvent e = DecodeSettingsEvent(type, payload);
    switch (e.kind) {
    case SettingsEvent::kAddress: {
        SessionRef s = registry_.FindDevice(device_id);
        if (!s)
            return;  // deleted while the window was open
        // Stored before the logout is queued, so a login that follows it finds the new address.
        registry_.SaveIp(e.address, device_id);
        if (refresh_row_)
            refresh_row_(page, device_id);
        PostRelayMessage(1, kUmCloseDeviceStreams, 0, device_id);
        s->PostCommand(kCmdLogout);
        return;
    }
    case SettingsEvent::kPorts: {
        SessionRef s = registry_.FindDevice(device_id);
        if (!s)
            return;
        // Read before SavePorts, as the comparison below decides whether the row is redrawn. If
        // other ports changed and this one did not, the row stays but the streams are still closed
        // and the logout still sent.
        const uint16_t old_port = s->Record().port;
        registry_.SavePorts(DevicePorts{e.http, e.command, e.media}, device_id);
        const DeviceRecord now = s->Record();
        if (now.protocol != kProtocolKXP2P && RecordingServerRunning()) {
            const RecordingServerSeam seam = GetRecordingServerSeam();
            if (seam.modify_device)
                seam.modify_device(now);
        }
        if (now.port != old_port && refresh_row_)
            refresh_row_(page, device_id);
        PostRelayMessage(1, kUmCloseDeviceStreams, 0, device_id);
        s->PostCommand(kCmdLogout);
        return;
    }
    case SettingsEvent::kPassword:
        // The registry stores it only for the device's own account, then
        // tells the recording server and the panels and logs in again.
        registry_.SavePassword(e.account, e.password, device_id);
        return;
    case SettingsEvent::kPtz: {
        // The settings go into a shared object of their own, since a posted message can be read
        // after the window's payload has gone.
        auto record = std::make_shared<PtzSettingsPayload>();
        record->channel = value;
        record->device_id = device_id;
        record->block = e.ptz;
        PostRelayPayload(1, kUmPtzSettings, 0, std::move(record));
        return;
    }
    case SettingsEvent::kChannelName:
        // The same notice as the device page's rename: tree and cell titles.
        if (SessionRef s = registry_.FindDevice(device_id))
            TakeChannelName(*s, value, e.multi_osd);
        return;
    case SettingsEvent::kIgnored: return;
    }
}

void InstallDeviceSettingsCommands(DevicePageCommands& commands, DeviceSettingsBridge& bridge)
{
    commands.remote_config = [&bridge](QWidget* page, int32_t device_id) { bridge.OpenDeviceSettings(page, device_id); };
    commands.settings_status = [&bridge](int32_t device_id, bool online) { bridge.DeviceStatus(device_id, online); };
}

}  // namespace talvoro
