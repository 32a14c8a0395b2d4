#include "firmware_upgrade.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "cui_blocks.h"
#include "device_registry.h"
#include "device_settings_port.h"
#include "language.h"
#include "system/text.h"
#include "text_ids.h"

namespace talvoro {

namespace {

// CTRLSTRINGTABLE
constexpr int kTextReadingInfo = 623;
constexpr int kTextAttributesUnread = 660;
constexpr int kTextUploading = 509;
constexpr int kTextUpgradeFailed = 510;
constexpr int kTextUploadDone = 506;
constexpr int kTextUpgrading = 517;
constexpr int kTextUpgradeSucceeded = 515;
constexpr int kTextSameVersion = 516;
constexpr int kTextTimedOut = 527;
constexpr int kTextRefusedByDevice = 687;  // "refused by the device (%s)"
// ERRORDESCRIPTION
constexpr int kTextDeviceOffline = 437;
constexpr int kTextNotSupported = 422;

class RegistryUpgradeSession : public IUpgradeSession {
public:
    explicit RegistryUpgradeSession(SessionRef session) : session_(std::move(session)) {}
    DeviceSession::UpgradeView View() const override { return session_->ReadUpgradeView(); }
    void QueueUpload(int32_t row, WindowId window, const std::string& path) override
    {
        auto p = std::make_unique<FirmwareUploadPayload>();
        p->start = 1;
        p->row = row;
        p->window = window;
        p->path = path;
        session_->PostCommand(kCmdFirmwareUpload, std::move(p));
    }
    void QueueClose() override
    {
        auto p = std::make_unique<FirmwareUploadPayload>();
        p->start = 0;
        session_->PostCommand(kCmdFirmwareUpload, std::move(p));
    }

private:
    SessionRef session_;
};

}  // namespace

std::optional<std::string> UpgradeEntryOf(const DeviceSession& s)
{
    std::lock_guard lock(s.buffers_mutex);
    if (BlockWord(s.capability_block, CUI_CAP_READ) == 0)
        return std::nullopt;
    return BlockText(s.capability_block, CUI_CAP_UPGRADE_TEXT, CUI_CAP_TEXT_WIDTH);
}

std::optional<UpgradeDevice> RegistryUpgradeDevices::Describe(int32_t id)
{
    SessionRef s = registry_.FindDevice(id);
    if (!s)
        return std::nullopt;
    const DeviceRecord r = s->Record();
    UpgradeDevice d;
    d.id = r.id;
    d.protocol = r.protocol;
    d.alias = r.alias;
    d.where = r.protocol == kProtocolKXP2P ? r.cloud_id : r.address;
    d.firmware = s->ReadUpgradeView().firmware;
    d.online = s->IsOnline();
    d.upgrade_entry = UpgradeEntryOf(*s);
    return d;
}

std::shared_ptr<IUpgradeSession> RegistryUpgradeDevices::Session(int32_t id)
{
    SessionRef s = registry_.FindDevice(id);
    if (!s)
        return nullptr;
    return std::make_shared<RegistryUpgradeSession>(std::move(s));
}

std::string FormatUpgradeStatus(const UpgradeStatus& st, const std::function<std::string(bool error, int id)>& text)
{
    if (st.id == 0)
        return {};
    const std::string main = text(st.error, st.id);
    char buffer[600];
    if (st.percent) {
        std::snprintf(buffer, sizeof buffer, "%s: %.2f%%", main.c_str(), *st.percent);
        return buffer;
    }
    if (st.reason != 0) {
        std::string reason = text(false, st.reason);
        // The language file's text is no format: its "%s" is replaced, not printed.
        if (const size_t at = reason.find("%s"); st.detail != 0 && at != std::string::npos)
            reason.replace(at, 2, text(true, st.detail));
        return main + ": " + reason;
    }
    return main;
}

std::string FormatUpgradeStatus(const UpgradeStatus& st)
{
    return FormatUpgradeStatus(st, [](bool error, int id) {
        std::string out;
        GetLanguageText(error ? "ERRORDESCRIPTION" : "CTRLSTRINGTABLE", id, out);
        return out;
    });
}

int UploadStatusTextId(int status)
{
    switch (status) {
    case 1: return 502;
    case 2: return 503;
    case 3: return 504;
    case 4: return 505;
    case 5: return kTextUploadDone;
    case 6: return 507;
    case 7: return 508;
    case 8: return 686;
    case kUploadRefused: return kTextRefusedByDevice;
    default: return 0;
    }
}

uint64_t FirmwareFileSize(const std::string& path)
{
    struct stat st{};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return uint64_t(st.st_size);
}

FirmwareUpgradeTable::FirmwareUpgradeTable(IUpgradeDevices& devices, FirmwareUpgradeOptions options)
    : devices_(devices), options_(std::move(options))
{
}

int64_t FirmwareUpgradeTable::Now() const { return options_.now ? options_.now() : int64_t(std::time(nullptr)); }

void FirmwareUpgradeTable::SetStartStatus(Row& row, const UpgradeDevice& d)
{
    row.status = {};
    if (!d.online)
        row.status = {kTextDeviceOffline, true};
    else if (d.protocol == kProtocolKXP2P && !d.upgrade_entry)
        row.status = {kTextReadingInfo, false};
    else if (d.protocol == kProtocolKXP2P && d.upgrade_entry->empty())
        row.status = {kTextAttributesUnread, false};
    else if (d.protocol == kProtocolKXP2P && platform::IEquals(*d.upgrade_entry, "false"))
        row.status = {kTextNotSupported, true};
    if (row.status.id == 0 && !row.session)
        row.session = devices_.Session(row.device_id);
}

void FirmwareUpgradeTable::Fill(const std::vector<int32_t>& ids)
{
    for (const int32_t id : ids) {
        const std::optional<UpgradeDevice> d = devices_.Describe(id);
        if (!d || d->protocol == kProtocolOnvif)
            continue;
        Row row;
        row.device_id = d->id;
        row.protocol = d->protocol;
        row.alias = d->alias;
        row.where = d->where;
        row.current = d->firmware;
        row.version = d->firmware;
        SetStartStatus(row, *d);
        rows_.push_back(std::move(row));
    }
}

bool FirmwareUpgradeTable::Red(size_t i) const
{
    const Row& r = rows_.at(i);
    return !r.session || r.state == kUpgradeFailed || r.state == kUpgradeSameVersion;
}

bool FirmwareUpgradeTable::ChooseFile(const std::string& path, uint64_t size)
{
    if (running_ != 0)
        return false;
    path_ = path;
    size_ = size;
    return true;
}

int FirmwareUpgradeTable::Start()
{
    if (running_ != 0)
        return 0;
    if (path_.empty())
        return kNoPackageMessage;
    if (size_ == 0)
        return kBadPackageMessage;
    running_ = 0;
    for (size_t i = 0; i < rows_.size(); ++i) {
        Row& r = rows_[i];
        if (!r.session)
            continue;
        r.state = kUpgradeRunning;
        r.finish_pending = false;
        r.restarting = false;
        r.version = r.session->View().firmware;
        r.session->QueueUpload(int32_t(i), options_.window, path_);
        r.status = {kTextUpgrading, false};
        r.current = r.version;
        r.next.clear();
        ++running_;
    }
    if (running_ > 0) {
        timer_on_ = true;
        started_ = Now();
    }
    return 0;
}

bool FirmwareUpgradeTable::OnProgress(int32_t row, const FirmwareUploadProgress& p)
{
    if (row < 0 || size_t(row) >= rows_.size())
        return false;
    Row& r = rows_[size_t(row)];
    const int status = p.values[1];
    if (status == kUploadRunning) {
        // The library counts in 32 bits; the file size is kept in 64.
        const double sent = double(uint32_t(p.values[0]));
        r.status = {kTextUploading, false, size_ ? sent * 100.0 / double(size_) : 0.0};
    } else if (status == kUploadDone) {
        r.status = {kTextUploadDone, false};
        // Only a running row waits for the restart; a late report for a
        // row that already failed must not start it again.
        if (r.state == kUpgradeRunning) {
            r.state = kUpgradeIdle;
            r.finish_pending = true;
        }
    } else if (r.state == kUpgradeRunning) {
        r.state = kUpgradeFailed;
        r.finish_pending = true;
        // Nothing was installed: no new version to show.
        r.next.clear();
        r.status = {kTextUpgradeFailed, false, std::nullopt, UploadStatusTextId(status),
                    status == kUploadRefused ? DeviceErrorTextId(p.values[4]) : 0};
        --running_;
    } else {
        r.status = {};
    }
    return true;
}

bool FirmwareUpgradeTable::OnCapabilitiesRead(int32_t device_id)
{
    bool changed = false;
    for (Row& r : rows_) {
        // A row that is upgradable already keeps its status: a later notice
        // must not wipe the outcome of an upgrade.
        if (r.device_id != device_id || r.protocol != kProtocolKXP2P || r.session)
            continue;
        const std::optional<UpgradeDevice> d = devices_.Describe(device_id);
        if (!d)
            continue;
        SetStartStatus(r, *d);
        changed = true;
    }
    return changed;
}

void FirmwareUpgradeTable::Tick()
{
    const bool limit = Now() - started_ >= options_.limit_seconds;
    if (limit || running_ == 0)
        timer_on_ = false;
    for (Row& r : rows_) {
        if (!r.session)
            continue;
        const DeviceSession::UpgradeView view = r.session->View();
        if (r.state == kUpgradeRunning && !platform::IEquals(view.firmware, r.version)) {
            r.state = kUpgradeIdle;
            r.status = {kTextUpgradeSucceeded, false};
            r.next = view.firmware;
            r.version = view.firmware;
            --running_;
        } else if (r.state == kUpgradeRunning && r.restarting && view.stage == 2) {
            r.state = kUpgradeSameVersion;
            r.status = {kTextSameVersion, false};
            r.next = view.firmware;
            r.version = view.firmware;
            --running_;
        }
        if (r.finish_pending) {
            r.finish_pending = false;
            if (r.state == kUpgradeIdle) {
                r.state = kUpgradeRunning;
                r.restarting = true;
            }
            r.session->QueueClose();
        }
        if (limit && r.state == kUpgradeRunning) {
            r.state = kUpgradeFailed;
            r.status = {kTextTimedOut, false};
            r.next = view.firmware;
            --running_;
        }
    }
}

int FirmwareUpgradeTable::Close()
{
    if (running_ != 0)
        return kUpgradeRunningMessage;
    timer_on_ = false;
    return 0;
}

}  // namespace talvoro
