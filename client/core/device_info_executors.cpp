#include "device_info_executors.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common_helpers.h"
#include "language.h"
#include "system/text.h"
#include "text_ids.h"

namespace talvoro {

namespace {

void Log(const char* what, int32_t id, int64_t value)
{
    std::fprintf(stderr, "[DeviceSession] %s (device %d, %lld)\n", what, int(id), static_cast<long long>(value));
}

void Relay(unsigned message, intptr_t wparam, intptr_t lparam) { PostRelayMessage(0, message, wparam, lparam); }

// A channel count the session's buffers and channel bits can hold.
bool ChannelCountOk(uint32_t count) { return count >= 1 && count <= uint32_t(kSessionChannelBits); }

// The refusals of every device-settings operation, in their order.
int SettingsRefusal(const DeviceSession& s)
{
    if (s.IsOffline() || s.LastLoginCode() != 0)
        return kAppDeviceOffline;
    if (s.Protocol() == kProtocolOnvif)
        return kAppNotSupported;
    if (!s.Context().settings)
        return kDeviceSettingsMissing;
    return 0;
}

bool StopOrClosing(const DeviceSession& s) { return s.IsStopped() || IsAppClosing(); }

std::string ChannelPath(const char* form, int channel)
{
    char path[64];
    std::snprintf(path, sizeof path, form, channel + 1);
    return path;
}

void ColonsToDashes(std::string& mac)
{
    for (char& c : mac)
        if (c == ':')
            c = '-';
}

// The part of a device's channel name from its first "^" on: the device
// keeps it for its own picture overlay.
std::string KeptPart(const std::string& name)
{
    const size_t at = name.find('^');
    return at == std::string::npos ? std::string() : name.substr(at);
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& all, size_t index, size_t size)
{
    if ((index + 1) * size > all.size())
        return {};
    return std::vector<uint8_t>(all.begin() + long(index * size), all.begin() + long((index + 1) * size));
}

void Store(std::vector<uint8_t>& all, size_t index, const std::vector<uint8_t>& part)
{
    if ((index + 1) * part.size() <= all.size())
        std::memcpy(all.data() + index * part.size(), part.data(), part.size());
}

// Under buffers_mutex: the channel's stored name block takes the name.
void StoreNameLocked(DeviceSession& s, size_t channel, const std::string& name)
{
    std::vector<uint8_t> block = Slice(s.channel_names, channel, CUI_NAME_BLOCK_SIZE);
    if (block.empty())
        return;
    PutBlockText(block, CUI_NAME_BLOCK_TEXT, name, CUI_NAME_TEXT_WIDTH);
    Store(s.channel_names, channel, block);
}

// ---- messages of the transfers ----

void PostTransferText(const ConfigTransferRow* row, int section, int text_id)
{
    if (!row)
        return;
    auto text = std::unique_ptr<ConfigTransferText>(new (std::nothrow) ConfigTransferText());
    if (!text)
        return;
    text->row = row->row;
    text->column = row->column;
    text->section = section;
    text->text_id = text_id;
    PostOwnedMessage(row->list_window, kUmConfigTransferText, row->row, std::move(text));
}

void PostUploadProgress(const DeviceSession& s, const int32_t (&values)[5])
{
    const WindowId window = s.upload_window.load();
    if (window == kNoWindow)
        return;
    auto progress = std::unique_ptr<FirmwareUploadProgress>(new (std::nothrow) FirmwareUploadProgress());
    if (!progress)
        return;
    std::memcpy(progress->values, values, sizeof values);
    PostOwnedMessage(window, kUmUploadProgress, s.upload_row.load(), std::move(progress));
}

// A file transfer's result that the device gave: not a connection that
// failed, was lost or timed out, nor one of this side's own codes.
bool UploadRefusal(int rc)
{
    switch (rc) {
    case DRSA_ERR_NOT_SUPPORTED:
    case DRSA_ERR_STREAM_TABLE:
        return true;
    case 10209:  // time-out
    case 10218:  // the device is away
    case 10241:  // connection lost
        return false;
    default:
        return rc >= DRSA_ERR_DEVICE_FIRST && rc <= DRSA_ERR_DEVICE_LAST;
    }
}

// Fills a file request's path field; false when the path does not fit.
bool PutPath(char (&field)[256], const std::string& path)
{
    if (path.empty() || path.size() >= sizeof field)
        return false;
    std::memset(field, 0, sizeof field);
    std::memcpy(field, path.data(), path.size());
    return true;
}

// ---- firmware upload ----

void StopFirmwareUpload(DeviceSession& s)
{
    const int handle = s.upload_handle.exchange(-1);
    if (handle != -1) {
        s.Access().FileUploadControl(handle, 2);
        s.Access().FileUploadDisconnect(handle);
    }
    s.upload_window.store(kNoWindow);
    s.upload_row.store(-1);
}

void ExecuteFirmwareUpload(DeviceSession& s, SessionCommand& command)
{
    const auto* p = dynamic_cast<const FirmwareUploadPayload*>(command.payload.get());
    if (!p)
        return;
    if (!p->start) {
        StopFirmwareUpload(s);
        return;
    }
    // An upload still open is ended first: a new one replaces its handle.
    StopFirmwareUpload(s);
    s.upgrade_stage.store(0);
    s.upload_window.store(p->window);
    s.upload_row.store(p->row);
    FileUploadRequest request{};
    request.kind = 1;
    std::memcpy(request.remote_name, kFirmwareFolder, sizeof kFirmwareFolder);
    int handle = -1;
    const int rc = PutPath(request.local_path, p->path) && !s.IsStopped()
                       ? s.Access().FileUploadConnect(&handle, s.LoginHandle(), &request)
                       : int(kAppParameterError);
    if (rc != 0 || handle < 0) {
        // A device that answered with a refusal is reachable: its reason is
        // told, not a failed connection.
        const bool refused = rc != 0 && UploadRefusal(rc);
        const int32_t values[5] = {0, refused ? kUploadRefused : kUploadCouldNotStart, 0, 0, refused ? rc : 0};
        PostUploadProgress(s, values);
        return;
    }
    s.upload_handle.store(handle);
    if (s.Access().FileUploadCB(handle, FirmwareUploadCallback, &s) != 0 || s.Access().FileUploadControl(handle, 1) != 0) {
        if (s.upload_handle.compare_exchange_strong(handle, -1))
            s.Access().FileUploadDisconnect(handle);
    }
}

// ---- configuration file transfer ----

// The session's slot for the row of its connected transfer of one direction
// (under config_rows_mutex).
std::shared_ptr<ConfigTransferRow>& HeldRow(DeviceSession& s, bool upload)
{
    return upload ? s.config_upload_row : s.config_download_row;
}

// Called once the connected transfer of that direction is disconnected: no
// callback of it follows. The row goes outside the lock.
void ReleaseRow(DeviceSession& s, bool upload)
{
    std::shared_ptr<ConfigTransferRow> gone;
    std::lock_guard lock(s.config_rows_mutex);
    gone.swap(HeldRow(s, upload));
}

void ExecuteConfigTransfer(DeviceSession& s, SessionCommand& command, bool upload)
{
    const auto* p = dynamic_cast<const ConfigTransferPayload*>(command.payload.get());
    const std::shared_ptr<ConfigTransferRow> shared = p ? p->row : nullptr;
    ConfigTransferRow* row = shared.get();
    if (!row)
        return;
    if (s.IsOffline() || s.LastLoginCode() != 0) {
        PostTransferText(row, kTransferErrorText, AppErrorTextId(kAppDeviceOffline));
        return;
    }
    if (s.IsStopped())
        return;
    std::atomic<int32_t>& state = upload ? s.config_upload_state : s.config_download_state;
    std::atomic<int32_t>& stored = upload ? s.config_upload_handle : s.config_download_handle;
    int32_t idle = 0;
    if (!state.compare_exchange_strong(idle, 1)) {
        PostTransferText(row, kTransferCtrlText, upload ? kTextUploadRunning : kTextDownloadRunning);
        return;
    }
    FileUploadRequest request{};
    request.kind = 3;
    bool ok = PutPath(request.local_path, row->path);
    if (upload)
        ok = ok && PutPath(request.remote_name, row->path);
    int handle = -1;
    IDeviceAccess& access = s.Access();
    const int rc = !ok      ? int(kAppParameterError)
                   : upload ? access.FileUploadConnect(&handle, s.LoginHandle(), &request)
                            : access.FileDownloadConnect(&handle, s.LoginHandle(), &request);
    if (rc != 0 || handle < 0) {
        state.store(0);
        PostTransferText(row, kTransferCtrlText, upload ? kTextUploadConnectFailed : kTextDownloadConnectFailed);
        return;
    }
    // Kept before the start: the callback may finish the transfer at once.
    // The row stays with the session until the transfer is disconnected.
    {
        std::lock_guard lock(s.config_rows_mutex);
        HeldRow(s, upload) = shared;
    }
    stored.store(handle);
    const bool started = upload ? access.FileUploadCB(handle, ConfigUploadCallback, row) == 0 &&
                                      access.FileUploadControl(handle, 1) == 0
                                : access.FileDownloadCB(handle, ConfigDownloadCallback, row) == 0 &&
                                      access.FileDownloadControl(handle, 1) == 0;
    if (!started) {
        if (stored.compare_exchange_strong(handle, -1)) {
            if (upload)
                access.FileUploadDisconnect(handle);
            else
                access.FileDownloadDisconnect(handle);
            ReleaseRow(s, upload);
        }
        state.store(0);
        PostTransferText(row, kTransferCtrlText, upload ? kTextUploadFailed : kTextDownloadFailed);
    }
}

// A finished transfer, on the worker: disconnected, its outcome shown.
void ExecuteCloseTransfer(DeviceSession& s, SessionCommand& command)
{
    const auto* p = dynamic_cast<const CloseTransferPayload*>(command.payload.get());
    if (!p)
        return;
    const bool upload = p->upload != 0;
    std::atomic<int32_t>& stored = upload ? s.config_upload_handle : s.config_download_handle;
    int32_t handle = p->handle;
    // Only the transfer that finished; a later one keeps its handle.
    if (stored.compare_exchange_strong(handle, -1)) {
        if (upload)
            s.Access().FileUploadDisconnect(p->handle);
        else
            s.Access().FileDownloadDisconnect(p->handle);
        ReleaseRow(s, upload);
        (upload ? s.config_upload_state : s.config_download_state).store(0);
    }
    const int text = upload ? (p->result == 0 ? kTextUploadSucceeded : kTextUploadFailed)
                            : (p->result == 0 ? kTextConfigurationObtained : kTextDownloadFailed);
    PostTransferText(p->row.get(), kTransferCtrlText, text);
}

// The end of a transfer, on the library's thread: closed on the worker.
void QueueCloseTransfer(ConfigTransferRow* row, bool upload, int handle, int result)
{
    DeviceSession* s = row->session;
    auto close = std::unique_ptr<CloseTransferPayload>(new (std::nothrow) CloseTransferPayload());
    if (!close)
        return;
    close->upload = upload ? 1 : 0;
    close->handle = handle;
    close->result = result;
    {
        std::lock_guard lock(s->config_rows_mutex);
        const std::shared_ptr<ConfigTransferRow>& held = HeldRow(*s, upload);
        if (held.get() == row)
            close->row = held;
    }
    (upload ? s->config_upload_state : s->config_download_state).store(2);
    s->PostCommand(kCmdCloseTransfer, std::move(close));
}

// ---- PTZ configuration, alarm output ----

void ExecuteReadPtzConfig(DeviceSession& s, SessionCommand& command)
{
    auto* p = dynamic_cast<ReadPtzConfigPayload*>(command.payload.get());
    if (!p)
        return;
    p->value = 5;
    p->device_id = s.Id();
    if ((s.Record().capabilities & kCapLive) != 0 && SettingsRefusal(s) == 0) {
        std::vector<uint8_t> b;
        if (GetBlock(*s.Context().settings, s.SettingsLogin(), CUI_CMD_PTZ_CONFIG,
                     ChannelPath("/PTZ/%d/Config", p->channel).c_str(), CUI_PTZ_CONFIG_SIZE, &b) == 0 &&
            BlockWord(b, CUI_PTZ_SPEED_SET) != 0)
            p->value = int32_t(BlockWord(b, CUI_PTZ_SPEED));
    }
    const WindowId window = p->reply_window;
    // The reply owns the payload from here on.
    command.payload.release();
    PostOwnedMessage(window, kUmSessionEvent, SessionEventWord(kEvPtzConfig, 0), std::unique_ptr<MessagePayload>(p));
}

void ExecuteClearAlarmOut(DeviceSession& s, SessionCommand& command)
{
    const auto* p = dynamic_cast<const ClearAlarmOutPayload*>(command.payload.get());
    if (!p || p->value != 1 || SettingsRefusal(s) != 0)
        return;
    s.Context().settings->Set(s.SettingsLogin(), CUI_CMD_ALARM_OUT_CLEAR, "/System/1/RemoteAlarmOutClear/0", nullptr,
                              0);
}

// Reads channel c's block of a command into *block when the session's copy
// did not come from the device.
int EnsureBlock(DeviceSession& s, int command, const char* form, size_t size, int channel, std::vector<uint8_t>* block)
{
    const bool multi = command == CUI_CMD_MULTI_OSD;
    {
        std::lock_guard lock(s.buffers_mutex);
        const uint64_t read = multi ? s.multi_osd_read : s.osd_read;
        if ((read >> channel) & 1) {
            *block = Slice(multi ? s.multi_osd_blocks : s.osd_blocks, size_t(channel), size);
            return block->empty() ? int(kAppParameterError) : 0;
        }
    }
    const int rc = GetBlock(*s.Context().settings, s.SettingsLogin(), command, ChannelPath(form, channel).c_str(),
                            size, block);
    if (rc != 0)
        return rc;
    std::lock_guard lock(s.buffers_mutex);
    std::vector<uint8_t>& all = multi ? s.multi_osd_blocks : s.osd_blocks;
    if ((size_t(channel) + 1) * size <= all.size()) {
        Store(all, size_t(channel), *block);
        (multi ? s.multi_osd_read : s.osd_read) |= uint64_t(1) << channel;
    }
    return 0;
}

}  // namespace

// ---- capabilities ----

int ReadCapabilities(DeviceSession& s)
{
    if (s.IsOffline() || s.LastLoginCode() != 0)
        return kAppDeviceOffline;
    if (s.Protocol() == kProtocolOnvif) {
        // No settings library call for ONVIF devices, but their events
        // (the notice that ends an ONVIF live stream) still need the
        // subscription.
        s.SubscribeEventsOnce(kEventMaskUsual);
        return kAppNotSupported;
    }
    if (IsAppClosing())
        return 0;
    bool read_before;
    {
        std::lock_guard lock(s.buffers_mutex);
        read_before = BlockWord(s.capability_block, CUI_CAP_READ) != 0;
    }
    int result = 0;
    if (!read_before) {
        if (!s.Context().settings) {
            result = kDeviceSettingsMissing;
        } else {
            const DeviceRecord r = s.Record();
            std::vector<uint8_t> block;
            result = GetBlock(*s.Context().settings, s.SettingsLogin(), CUI_CMD_DEVICE_CAP,
                              r.channel_count > 1 ? "/System/DeviceCap/1" : "/System/DeviceCap", CUI_DEVICE_CAP_SIZE,
                              &block);
            if (result == 0 && BlockWord(block, CUI_CAP_READ) != 0) {
                s.ai_events.store(platform::IEquals(BlockText(block, CUI_CAP_AI_TEXT, CUI_CAP_TEXT_WIDTH), "true"));
                {
                    std::lock_guard lock(s.buffers_mutex);
                    s.capability_block = std::move(block);
                }
                if (r.protocol == kProtocolKXP2P)
                    Relay(kUmDeviceListChanged, r.id, 13);
                if (r.device_type == kDeviceCamera)
                    Relay(kUmDeviceListChanged, r.id, 8);
            }
        }
    }
    // Every login subscribes again: a logout ended the former subscription.
    s.SubscribeEventsOnce(s.ai_events.load() ? kEventMaskWithAi : kEventMaskUsual);
    return result;
}

// ---- device information ----

int ReadDeviceInfo(DeviceSession& s)
{
    if (s.IsOffline() || s.LastLoginCode() != 0)
        return kAppDeviceOffline;
    if (s.IsStopped())
        return 0;
    DeviceInfo info{};
    const int rc = s.Access().GetDeviceInfo(s.LoginHandle(), &info);
    if (rc != 0)
        return rc;
    const auto text = [](const char* field, size_t size) { return std::string(field, strnlen(field, size)); };
    const std::string board_type = text(info.board_type, sizeof info.board_type);
    std::string serial = text(info.serial_number, sizeof info.serial_number);
    StripLineFeeds(serial);
    const std::string device_id = text(info.device_id, sizeof info.device_id);
    std::string mac = text(info.mac_address, sizeof info.mac_address);
    ColonsToDashes(mac);
    const std::string firmware = text(info.firmware_version, sizeof info.firmware_version);

    bool took_count = false;
    bool firmware_changed = false;
    DeviceRecord r;
    s.EditRecord([&](DeviceRecord& live) {
        if (live.channel_count == 0 && info.channel_count > 0) {
            if (ChannelCountOk(uint32_t(info.channel_count))) {
                live.channel_count = uint32_t(info.channel_count);
                took_count = true;
            } else {
                Log("channel count refused", live.id, info.channel_count);
            }
        }
        live.board_type = FitDeviceText(board_type, kBoardTypeChars);
        if (!serial.empty() && live.protocol != kProtocolOnvif)
            live.serial = FitDeviceText(serial, kSerialChars);
        const size_t n = live.cloud_id.size();
        if (!device_id.empty() && n > 0 &&
            !platform::IEquals(live.cloud_id, std::string_view(device_id).substr(0, n)))
            live.cloud_id = FitDeviceText(device_id.substr(0, n), kCloudIdChars);
        if (live.mac.empty())
            live.mac = FitDeviceText(mac, kMacChars);
        if (!platform::IEquals(firmware, live.firmware)) {
            live.firmware = FitDeviceText(firmware, kFirmwareChars);
            firmware_changed = true;
        }
        // Under the record lock with the firmware: ReadUpgradeView sees both.
        int stage = 1;
        s.upgrade_stage.compare_exchange_strong(stage, firmware_changed ? 3 : 2);
        r = live;
    });
    if (took_count) {
        if (s.Restore())
            Relay(kUmDeviceReady, 0, r.id);
        else if (s.AutoOpen())
            Relay(kUmAutoOpenVideo, 0, r.id);
        s.SetRestore(false);
        s.SetAutoOpen(false);
        // The names could not be read without a channel count.
        bool names;
        {
            std::lock_guard lock(s.buffers_mutex);
            names = !s.channel_names.empty();
        }
        if (!names)
            s.PostCommand(kCmdReadOsd);
    }
    if (firmware_changed) {
        if (r.origin == 0)
            Relay(kUmDeviceListChanged, r.id, 9);
        else if (took_count)
            Relay(kUmDeviceListChanged, r.id, 12 | (1 << 16));
    }
    return 0;
}

int RefreshCloudInformation(DeviceSession& s)
{
    if (s.Origin() != 1 || (s.info_flags.load() & 7) == 7 || s.LoginHandle() < 0 || s.IsStopped())
        return 0;
    if (const int refused = SettingsRefusal(s))
        return refused;
    s.AddRef();
    SessionRef hold(&s);
    IDeviceSettings& settings = *s.Context().settings;
    const DeviceSettingsLogin login = s.SettingsLogin();
    const uint16_t flags = s.info_flags.load();
    uint16_t now = 0;
    if (!(flags & 1)) {
        BasicInfo basic;
        if (ReadBasicInfo(settings, login, &basic) == 0 && basic.valid) {
            StripLineFeeds(basic.serial);
            s.EditRecord([&](DeviceRecord& r) {
                if (ChannelCountOk(basic.channels)) {
                    r.channel_count = basic.channels;
                    r.device_type = basic.channels < 2 ? kDeviceCamera : kDeviceRecorder;
                } else {
                    Log("channel count refused", r.id, basic.channels);
                }
                r.serial = FitDeviceText(basic.serial, kSerialChars);
                r.board_type = FitDeviceText(basic.board_type, kBoardTypeChars);
                r.firmware = FitDeviceText(basic.firmware, kFirmwareChars);
            });
            now |= 1;
            if (s.Restore())
                Relay(kUmDeviceReady, 0, s.Id());
            else if (s.AutoOpen())
                Relay(kUmAutoOpenVideo, 0, s.Id());
            s.SetRestore(false);
            s.SetAutoOpen(false);
        }
    }
    if (!(flags & 2) && !s.IsStopped()) {
        NetworkInfo network;
        if (ReadNetworkInfo(settings, login, &network) == 0 && network.valid) {
            ColonsToDashes(network.mac);
            s.EditRecord([&](DeviceRecord& r) {
                r.mac = FitDeviceText(network.mac, kMacChars);
                r.address = FitDeviceText(network.address, kAddressChars);
            });
            now |= 2;
        }
    }
    if (!(flags & 4) && !s.IsStopped()) {
        PortsInfo ports;
        if (ReadPorts(settings, login, &ports) == 0 && ports.valid) {
            s.EditRecord([&](DeviceRecord& r) {
                r.port = ports.command;
                r.http_port = ports.http;
                r.media_port = ports.media;
            });
            now |= 4;
        }
    }
    if (now) {
        s.info_flags.fetch_or(now);
        Relay(kUmDeviceListChanged, s.Id(), 12 + (intptr_t(now) << 16));
    }
    return 0;
}

// ---- channel names ----

int ReadOsd(DeviceSession& s)
{
    {
        std::lock_guard lock(s.buffers_mutex);
        if (!s.channel_names.empty())
            return 0;
    }
    if (StopOrClosing(s))
        return 0;
    if (const int refused = SettingsRefusal(s))
        return refused;
    const DeviceRecord r = s.Record();
    // The buffers are sized by the count; the session tracks 64 channels.
    if (!ChannelCountOk(r.channel_count)) {
        Log("no channel names for this channel count", r.id, r.channel_count);
        return kAppParameterError;
    }
    const size_t n = r.channel_count;
    std::vector<uint8_t> names(n * CUI_NAME_BLOCK_SIZE, 0);
    std::vector<uint8_t> osd(n * CUI_OSD_SIZE, 0);
    uint64_t read = 0;
    int last = 0;
    for (size_t c = 0; c < n && !StopOrClosing(s); ++c) {
        std::vector<uint8_t> block;
        last = GetBlock(*s.Context().settings, s.SettingsLogin(), CUI_CMD_OSD,
                        ChannelPath("/Pictures/%d/OSD", int(c)).c_str(), CUI_OSD_SIZE, &block);
        if (last != 0)
            continue;
        Store(osd, c, block);
        std::memcpy(names.data() + c * CUI_NAME_BLOCK_SIZE, block.data() + CUI_OSD_NAME_BLOCK, CUI_NAME_BLOCK_SIZE);
        read |= uint64_t(1) << c;
    }
    if (!read)
        return last;
    {
        std::lock_guard lock(s.buffers_mutex);
        if (!s.channel_names.empty())
            return 0;
        s.channel_names = std::move(names);
        s.osd_blocks = std::move(osd);
        s.osd_read = read;
    }
    Relay(kUmDeviceChannelsLoaded, s.Id(), 0);
    return 0;
}

int WriteOsd(DeviceSession& s, int channel, const std::string& name)
{
    size_t count;
    {
        std::lock_guard lock(s.buffers_mutex);
        count = s.channel_names.size() / CUI_NAME_BLOCK_SIZE;
    }
    if (count == 0)
        return kAppParameterError;  // the names were never read
    if (StopOrClosing(s))
        return 0;
    if (const int refused = SettingsRefusal(s))
        return refused;
    if (channel < 0 || size_t(channel) >= count)
        return kAppParameterError;
    std::vector<uint8_t> osd;
    if (const int rc = EnsureBlock(s, CUI_CMD_OSD, "/Pictures/%d/OSD", CUI_OSD_SIZE, channel, &osd))
        return rc;
    // The device's name as its OSD block holds it: the part from "^" on
    // stays on the device, however often the channel is renamed.
    const std::string old = BlockText(osd, CUI_OSD_NAME_BLOCK + CUI_NAME_BLOCK_TEXT, CUI_NAME_TEXT_WIDTH);
    PutBlockText(osd, CUI_OSD_NAME_BLOCK + CUI_NAME_BLOCK_TEXT, name + KeptPart(old), CUI_NAME_TEXT_WIDTH);
    const int rc = s.Context().settings->Set(s.SettingsLogin(), CUI_CMD_OSD,
                                             ChannelPath("/Pictures/%d/OSD", channel).c_str(), osd.data(),
                                             int(osd.size()));
    if (rc != 0)
        return rc;
    {
        std::lock_guard lock(s.buffers_mutex);
        Store(s.osd_blocks, size_t(channel), osd);
        StoreNameLocked(s, size_t(channel), name);
    }
    Relay(kUmDeviceChannelsLoaded, s.Id(), 0);
    return 0;
}

int WriteMultiOsd(DeviceSession& s, int channel, const std::string& name)
{
    if (StopOrClosing(s))
        return 0;
    if (const int refused = SettingsRefusal(s))
        return refused;
    const DeviceRecord r = s.Record();
    if (!ChannelCountOk(r.channel_count) || channel < 0 || uint32_t(channel) >= r.channel_count)
        return kAppParameterError;
    const size_t n = r.channel_count;
    bool have;
    {
        std::lock_guard lock(s.buffers_mutex);
        have = s.multi_osd_blocks.size() == n * CUI_MULTI_OSD_SIZE;
    }
    if (!have) {
        std::vector<uint8_t> all(n * CUI_MULTI_OSD_SIZE, 0);
        uint64_t read = 0;
        for (size_t c = 0; c < n && !StopOrClosing(s); ++c) {
            std::vector<uint8_t> block;
            if (GetBlock(*s.Context().settings, s.SettingsLogin(), CUI_CMD_MULTI_OSD,
                         ChannelPath("/Pictures/%d/MultiOSDV2", int(c)).c_str(), CUI_MULTI_OSD_SIZE, &block) == 0) {
                Store(all, c, block);
                read |= uint64_t(1) << c;
            }
        }
        if (read) {
            std::lock_guard lock(s.buffers_mutex);
            s.multi_osd_blocks = std::move(all);
            s.multi_osd_read = read;
        }
    }
    uint64_t read;
    std::vector<uint8_t> block;
    {
        std::lock_guard lock(s.buffers_mutex);
        read = s.multi_osd_read;
        block = Slice(s.multi_osd_blocks, size_t(channel), CUI_MULTI_OSD_SIZE);
    }
    // A channel whose block never came would be written as zeros.
    if (!((read >> channel) & 1) || block.empty())
        return WriteOsd(s, channel, name);
    const std::string old = BlockText(block, CUI_MULTI_OSD_NAME, CUI_MULTI_OSD_NAME_WIDTH);
    const std::string full = name + KeptPart(old);
    PutBlockText(block, CUI_MULTI_OSD_NAME, full, CUI_MULTI_OSD_NAME_WIDTH);
    const int rc = s.Context().settings->Set(s.SettingsLogin(), CUI_CMD_MULTI_OSD,
                                             ChannelPath("/Pictures/%d/MultiOSDV2", channel).c_str(), block.data(),
                                             int(block.size()));
    if (rc != 0)
        return rc;
    KeepWrittenMultiOsd(s, channel, name, block);
    return 0;
}

void KeepWrittenMultiOsd(DeviceSession& s, int channel, const std::string& name, const std::vector<uint8_t>& block)
{
    if (channel < 0 || block.size() != CUI_MULTI_OSD_SIZE)
        return;
    const std::string full = BlockText(block, CUI_MULTI_OSD_NAME, CUI_MULTI_OSD_NAME_WIDTH);
    {
        std::lock_guard lock(s.buffers_mutex);
        if (size_t(channel + 1) * CUI_MULTI_OSD_SIZE <= s.multi_osd_blocks.size()) {
            Store(s.multi_osd_blocks, size_t(channel), block);
            s.multi_osd_read |= uint64_t(1) << channel;
        }
        StoreNameLocked(s, size_t(channel), name);
        std::vector<uint8_t> osd = Slice(s.osd_blocks, size_t(channel), CUI_OSD_SIZE);
        if (!osd.empty()) {
            PutBlockText(osd, CUI_OSD_NAME_BLOCK + CUI_NAME_BLOCK_TEXT, full, CUI_NAME_TEXT_WIDTH);
            Store(s.osd_blocks, size_t(channel), osd);
        }
    }
    Relay(kUmDeviceChannelsLoaded, s.Id(), 0);
}

int TakeChannelName(DeviceSession& s, int channel, const std::vector<uint8_t>& block)
{
    const DeviceRecord r = s.Record();
    if (!ChannelCountOk(r.channel_count) || channel < 0 || uint32_t(channel) >= r.channel_count ||
        block.size() != CUI_MULTI_OSD_SIZE)
        return kAppParameterError;
    // The device shows the whole text, as a fresh read of its names would.
    KeepWrittenMultiOsd(s, channel, BlockText(block, CUI_MULTI_OSD_NAME, CUI_MULTI_OSD_NAME_WIDTH), block);
    return 0;
}

std::string GetChannelDisplayName(const DeviceSession& s, int channel)
{
    if (channel >= 0) {
        std::lock_guard lock(s.buffers_mutex);
        const std::vector<uint8_t> block = Slice(s.channel_names, size_t(channel), CUI_NAME_BLOCK_SIZE);
        std::string name = BlockText(block, CUI_NAME_BLOCK_TEXT, CUI_NAME_TEXT_WIDTH);
        if (!name.empty())
            return CleanLanguageText(name, CUI_NAME_TEXT_WIDTH);  // a device's bytes: valid UTF-8 only
    }
    std::string word;
    GetCtrlText(kChannelWordTextId, word);
    char text[300];
    std::snprintf(text, sizeof text, "%s %02d", word.c_str(), channel + 1);
    return text;
}

// ---- callbacks ----

namespace {

// The status of an upload callback as the pages read it (running 0, done
// 5, failures others): a KXP2P upload says done with 1, cancelled with 2
// and failed with 3.
int UploadStatusOf(const DeviceSession& s, int status)
{
    if (s.Protocol() != kProtocolKXP2P)
        return status;
    switch (status) {
    case 0: return kUploadRunning;
    case 1: return kUploadDone;
    case 2: return 1;   // cancelled
    default: return 6;  // the transfer failed
    }
}

}  // namespace

int FirmwareUploadCallback(int handle, int v1, int v2, int v3, int v4, int v5, void* user)
{
    auto* s = static_cast<DeviceSession*>(user);
    if (!s || handle != s->upload_handle.load())
        return 0;
    v2 = UploadStatusOf(*s, v2);
    // Could not start, and the device said why: it refused the upload.
    if (v2 == kUploadCouldNotStart && v5 != 0)
        v2 = kUploadRefused;
    if (v2 == kUploadDone) {
        int32_t none = 0;
        s->upgrade_stage.compare_exchange_strong(none, 1);
    } else if (v2 != kUploadRunning) {
        s->upgrade_stage.store(0);
    }
    const int32_t values[5] = {v1, v2, v3, v4, v5};
    PostUploadProgress(*s, values);
    return 0;
}

int ConfigDownloadCallback(int handle, int value1, int value2, void* user)
{
    auto* row = static_cast<ConfigTransferRow*>(user);
    if (!row || !row->session)
        return 0;
    DeviceSession& s = *row->session;
    if (s.config_download_state.load() == 2) {
        PostTransferText(row, kTransferCtrlText, kTextCleaningUp);
    } else if (value2 != 0) {
        PostTransferText(row, kTransferCtrlText, kTextDownloading);
    } else {
        // The end: the total, or a failure as a negative code.
        QueueCloseTransfer(row, false, handle, value1 < 0 ? value1 : 0);
    }
    return 0;
}

int ConfigUploadCallback(int handle, int, int v2, int, int, int, void* user)
{
    auto* row = static_cast<ConfigTransferRow*>(user);
    if (!row || !row->session)
        return 0;
    DeviceSession& s = *row->session;
    v2 = UploadStatusOf(s, v2);
    if (s.config_upload_state.load() == 2) {
        PostTransferText(row, kTransferCtrlText, kTextCleaningUp);
    } else if (v2 == kUploadRunning) {
        PostTransferText(row, kTransferCtrlText, kTextTransferring);
    } else {
        // The end: done, or the status of a failure.
        QueueCloseTransfer(row, true, handle, v2 == kUploadDone ? 0 : v2);
    }
    return 0;
}

// ---- operations of the caller's thread ----

int DeviceSession::QueryDeviceLog(const LogSearchRequest& request, std::vector<LogSearchEntry>* entries)
{
    int handle = -1;
    const int rc = Access().HistoryLogQueryConnect(&handle, LoginHandle(), &request);
    if (rc != 0)
        return rc;
    LogSearchEntry entry{};
    while (entries->size() < kMaxDeviceLogEntries && Access().HistoryLogQueryNext(handle, &entry) == 0) {
        entries->push_back(entry);
        entry = {};
    }
    Access().HistoryLogQueryDisconnect(handle);
    return 0;
}

namespace {

bool Ipv4(const std::string& text, uint32_t* host_order)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    *host_order = ntohl(a.s_addr);
    return true;
}

void DottedText(uint8_t* field, uint32_t host_order)
{
    in_addr a{};
    a.s_addr = htonl(host_order);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    std::memset(field, 0, 16);
    std::memcpy(field, text, std::min<size_t>(std::strlen(text), 15));
}

// The probe configuration inside the library's buffer.
constexpr size_t kProbeBufferSize = 65552;
constexpr size_t kProbeConfigAt = 2;
constexpr size_t kProbeLengthAt = 65536;
constexpr size_t kProbeConfigSize = 252;
constexpr size_t kProbeInterfacesAt = 10;
constexpr size_t kProbeInterfaceSize = 64;
constexpr size_t kProbePortAt = 216;
constexpr size_t kProbeCommandPortAt = 220;
constexpr size_t kProbeHttpPortAt = 222;
constexpr size_t kProbeFlagsAt = 240;
constexpr uint16_t kProbePort = 5555;

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

int DeviceSession::ChangeIpByProbe(uint32_t address, uint32_t netmask, uint32_t gateway)
{
    const DeviceRecord r = Record();
    if (r.origin != 0)
        return kAppNotSupported;
    uint32_t current = 0;
    if (Ipv4(r.address, &current) && current == address && probe_netmask.load() == netmask &&
        probe_gateway.load() == gateway)
        return 0;
    IProbeConfigAccess* probe = Context().probe_config;
    if (!probe)
        return kDeviceSettingsMissing;
    uint8_t mac[6];
    char tail;
    if (std::sscanf(r.mac.c_str(), "%hhx-%hhx-%hhx-%hhx-%hhx-%hhx%c", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4],
                    &mac[5], &tail) != 6)
        return kAppParameterError;
    // The account in a 32-byte field, then the password, each ended by a zero.
    char credentials[64] = {};
    std::memcpy(credentials, r.account.data(), std::min<size_t>(r.account.size(), 31));
    std::memcpy(credentials + 32, r.password.data(), std::min<size_t>(r.password.size(), 31));

    std::vector<uint8_t> buffer(kProbeBufferSize, 0);
    buffer[0] = 17;
    buffer[1] = 1;
    buffer[kProbeLengthAt] = uint8_t(kProbeConfigSize);
    const int kind = probe_kind.load();
    int rc = probe->DeviceProbeGetConfig(mac, kind, credentials, buffer.data());
    if (rc != 0)
        return rc;
    uint8_t* config = buffer.data() + kProbeConfigAt;
    uint8_t* entry = nullptr;
    for (size_t i = 0; i < 3 && !entry; ++i) {
        uint8_t* e = config + kProbeInterfacesAt + i * kProbeInterfaceSize;
        if (std::memcmp(e, mac, 6) == 0)
            entry = e;
    }
    // Without the device's own interface nothing is written.
    if (!entry)
        return kAppInvalidDevice;
    DottedText(entry + 6, address);
    DottedText(entry + 22, netmask);
    DottedText(entry + 38, gateway);
    std::memset(config + kProbeFlagsAt, 0, 4);
    buffer[0] = 18;
    buffer[1] = 1;
    buffer[kProbeLengthAt] = uint8_t(kProbeConfigSize);
    buffer[kProbeLengthAt + 1] = 0;
    if (Le16(config + kProbePortAt) == kProbePort && Le16(config + kProbeCommandPortAt) != 0 &&
        Le16(config + kProbeHttpPortAt) != 0)
        rc = probe->DeviceProbeSetConfig(mac, kind, credentials, buffer.data());
    return rc;
}

// ---- the table ----

void RegisterDeviceInfoExecutors(SessionExecutorTable& table)
{
    table.Set(kCmdClearAlarmOut, ExecuteClearAlarmOut);
    table.Set(kCmdReadDeviceInfo, [](DeviceSession& s, SessionCommand&) { ReadDeviceInfo(s); });
    table.Set(kCmdReadOsd, [](DeviceSession& s, SessionCommand&) { ReadOsd(s); });
    table.Set(kCmdReadCapabilities, [](DeviceSession& s, SessionCommand&) { ReadCapabilities(s); });
    table.Set(kCmdFirmwareUpload, ExecuteFirmwareUpload);
    table.Set(kCmdConfigDownload, [](DeviceSession& s, SessionCommand& c) { ExecuteConfigTransfer(s, c, false); });
    table.Set(kCmdConfigUpload, [](DeviceSession& s, SessionCommand& c) { ExecuteConfigTransfer(s, c, true); });
    table.Set(kCmdCloseTransfer, ExecuteCloseTransfer);
    table.Set(kCmdReadPtzConfig, ExecuteReadPtzConfig);
    table.Set(kCmdWriteMultiOsd, [](DeviceSession& s, SessionCommand& c) {
        if (const auto* p = dynamic_cast<const WriteMultiOsdPayload*>(c.payload.get()))
            WriteMultiOsd(s, p->channel, p->text);
    });
}

}  // namespace talvoro
