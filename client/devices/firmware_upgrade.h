// The firmware upgrade dialog's rules without drawing: FirmwareUpgradeTable
// holds the rows, the chosen file, the running count and the time of the
// last Start, and applies the start-up statuses, Browse, Start, the upload
// progress, the 5 s tick, the capability notices and Close. The clock and
// the time limit (300 s) are given, so tests run it without waiting.
//
// It reaches the devices through IUpgradeDevices (RegistryUpgradeDevices
// over the DeviceRegistry in the product): a device's description at
// start-up and after its capabilities were read, and a session for each
// upgradable row, whose firmware text and upgrade stage are read as one
// (DeviceSession::ReadUpgradeView).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_messages.h"
#include "device_info_executors.h"
#include "device_session.h"

namespace talvoro {

class DeviceRegistry;

inline constexpr int kUpgradeTimerMs = 5000;
inline constexpr int64_t kUpgradeLimitSeconds = 300;
// MSGSTRINGTABLE
inline constexpr int kNoPackageMessage = 514;
inline constexpr int kBadPackageMessage = 513;
inline constexpr int kUpgradeRunningMessage = 518;

// Row states.
inline constexpr int kUpgradeIdle = 0;  // also succeeded or transferred
inline constexpr int kUpgradeRunning = -1;
inline constexpr int kUpgradeFailed = 1;
inline constexpr int kUpgradeSameVersion = 2;

// A device as the table lists it.
struct UpgradeDevice {
    int32_t id = 0;
    int32_t protocol = 0;
    std::string alias;
    std::string where;  // the device id of a KXP2P device, else the address
    std::string firmware;
    bool online = false;  // offline flag clear and last login 0
    // The capability entry for the upgrade: none while the capabilities
    // are not read; "" when unknown; "false" when not upgradable.
    std::optional<std::string> upgrade_entry;
};

// An upgradable row's device.
class IUpgradeSession {
public:
    virtual ~IUpgradeSession() = default;
    virtual DeviceSession::UpgradeView View() const = 0;
    // Kind 1: the upload of path, reported to window as row.
    virtual void QueueUpload(int32_t row, WindowId window, const std::string& path) = 0;
    // Kind 0: ends the upload.
    virtual void QueueClose() = 0;
};

class IUpgradeDevices {
public:
    virtual ~IUpgradeDevices() = default;
    virtual std::optional<UpgradeDevice> Describe(int32_t id) = 0;
    // Held while the row keeps it (the session's reference).
    virtual std::shared_ptr<IUpgradeSession> Session(int32_t id) = 0;
};

// The registry's devices and sessions.
class RegistryUpgradeDevices : public IUpgradeDevices {
public:
    explicit RegistryUpgradeDevices(DeviceRegistry& registry) : registry_(registry) {}
    std::optional<UpgradeDevice> Describe(int32_t id) override;
    std::shared_ptr<IUpgradeSession> Session(int32_t id) override;

private:
    DeviceRegistry& registry_;
};
// The capability entry of a session (none until read).
std::optional<std::string> UpgradeEntryOf(const DeviceSession& session);

// A status column text: a text id (0: empty) of CTRLSTRINGTABLE, or of
// ERRORDESCRIPTION with error; with a percent "%s: %.2f%%", with a reason
// "%s: %s"; a reason with a "%s" of its own takes the detail, a text of
// ERRORDESCRIPTION (the device's refusal).
struct UpgradeStatus {
    int32_t id = 0;
    bool error = false;
    std::optional<double> percent;
    int32_t reason = 0;
    int32_t detail = 0;

    bool operator==(const UpgradeStatus&) const = default;
};
// text(section error?, id) gives a text of the language file.
std::string FormatUpgradeStatus(const UpgradeStatus& status,
                                const std::function<std::string(bool error, int id)>& text);
std::string FormatUpgradeStatus(const UpgradeStatus& status);  // the client's language
// The reason text of a progress status (502-508, 686, 687); 0 for 0 and others.
int UploadStatusTextId(int status);

// The size of a file in bytes; 0 when it cannot be read.
uint64_t FirmwareFileSize(const std::string& path);

struct FirmwareUpgradeOptions {
    std::function<int64_t()> now;  // seconds; null: the system clock
    int64_t limit_seconds = kUpgradeLimitSeconds;
    WindowId window = kNoWindow;  // receives UM_UPLOAD_PROGRESS
};

class FirmwareUpgradeTable {
public:
    struct Row {
        int32_t state = kUpgradeIdle;
        bool finish_pending = false;
        // Transferred and running again: only now does the device's answer
        // after its restart count.
        bool restarting = false;
        int32_t device_id = 0;
        int32_t protocol = 0;
        std::shared_ptr<IUpgradeSession> session;  // null: not upgradable
        std::string version;
        std::string alias, where;
        std::string current;  // column 3
        std::string next;     // column 4
        UpgradeStatus status;  // column 5
    };

    FirmwareUpgradeTable(IUpgradeDevices& devices, FirmwareUpgradeOptions options);

    // Start-up: a row for every id found that is not ONVIF, in order.
    void Fill(const std::vector<int32_t>& ids);
    const std::vector<Row>& Rows() const { return rows_; }
    // Drawn in red: not upgradable, failed, or the same version.
    bool Red(size_t row) const;

    bool Running() const { return running_ != 0; }
    int RunningCount() const { return running_; }
    bool TimerOn() const { return timer_on_; }
    const std::string& Path() const { return path_; }
    uint64_t FileSize() const { return size_; }

    // Browse: ignored (false) while running.
    bool ChooseFile(const std::string& path, uint64_t size);
    // Start: 514 without a file, 513 for a file of size 0 (MSGSTRINGTABLE);
    // 0 otherwise, also when ignored while running.
    int Start();
    // UM_UPLOAD_PROGRESS for row; false when no such row.
    bool OnProgress(int32_t row, const FirmwareUploadProgress& progress);
    // UM_DEVICE_LIST_CHANGED type 13 for device_id: the status rule again for its
    // KXP2P rows not yet upgradable; true when a row changed.
    bool OnCapabilitiesRead(int32_t device_id);
    // Timer 4.
    void Tick();
    // Close: 518 while running (MSGSTRINGTABLE); else 0 and the timer stops.
    // The sessions go with the table.
    int Close();

private:
    void SetStartStatus(Row& row, const UpgradeDevice& device);
    int64_t Now() const;

    IUpgradeDevices& devices_;
    FirmwareUpgradeOptions options_;
    std::vector<Row> rows_;
    std::string path_;
    uint64_t size_ = 0;
    int running_ = 0;
    int64_t started_ = 0;
    bool timer_on_ = false;
};

}  // namespace talvoro
