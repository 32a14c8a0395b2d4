// CUpgradeDevice: the firmware upgrade dialog of the device page over
// FirmwareUpgradeTable. Label 1277, path box 1275, Browse 1274, Start 1276
// and the list 1273 (number, alias, address or device id, current version,
// new version, status); rows that cannot be upgraded or failed are red.
// Resizable: the label sits top left, the buttons top right, the path box
// between them, the list fills the rest.
//
// It opens a hub window of its own and, when shown, posts
// UM_REGISTER_NOTIFY_WINDOW to the device page, which forwards the
// capability notices (UM_DEVICE_LIST_CHANGED type 13); the sessions post
// UM_UPLOAD_PROGRESS to it. Timer 4 ticks every 5 s while rows run. The
// close box is refused (518) while an upgrade runs; Enter and Escape do
// nothing.
#pragma once

#include <QDialog>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_messages.h"
#include "firmware_upgrade.h"

class QLabel;
class QLineEdit;
class QTableWidget;

namespace talvoro {

class DeviceRegistry;
class QtMessageHub;
class SkinButton;
struct HubMessage;

namespace upgctl {
inline constexpr int kList = 1273;
inline constexpr int kBrowse = 1274;
inline constexpr int kPath = 1275;
inline constexpr int kStart = 1276;
inline constexpr int kLabel = 1277;
}  // namespace upgctl

inline constexpr int kUpgradeDialogResult = 2;

struct UpgradeDlgSeams {
    // An existing file (.bin, .gz or any); none on Cancel.
    std::function<std::optional<std::string>(QWidget* owner)> pick_file;
    std::function<int64_t()> now;  // seconds; null: the system clock
    int64_t limit_seconds = kUpgradeLimitSeconds;
    int timer_ms = kUpgradeTimerMs;
};

class CUpgradeDevice : public QDialog {
public:
    // devices: the registry's in the product (RegistryUpgradeDevices).
    CUpgradeDevice(IUpgradeDevices& devices, QtMessageHub& hub, const std::vector<int32_t>& ids,
                   WindowId device_page, UpgradeDlgSeams seams = {}, QWidget* parent = nullptr);
    ~CUpgradeDevice() override;

    void Browse();
    void Start();
    void Tick();
    void HandleMessage(const HubMessage& message);
    // The close box: false (and 518 shown) while an upgrade runs.
    bool TryClose();
    void reject() override;

    WindowId OwnWindow() const { return own_window_; }
    const FirmwareUpgradeTable& Model() const { return table_; }
    QTableWidget* Table() const { return list_; }
    QTimer& Timer() { return timer_; }
    QWidget* Control(int ctrl_id) const;
    std::string CellText(int row, int column) const;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void Render();
    void Layout();

    QtMessageHub& hub_;
    UpgradeDlgSeams seams_;
    WindowId device_page_;
    WindowId own_window_ = kNoWindow;
    bool registered_ = false;
    FirmwareUpgradeTable table_;
    QTimer timer_;
    QLabel* label_ = nullptr;
    QLineEdit* path_ = nullptr;
    SkinButton* browse_ = nullptr;
    SkinButton* start_ = nullptr;
    QTableWidget* list_ = nullptr;
};

// The device page's hook for the upgrade dialog (modal; registered with the
// page, whose own window it finds through the page widget).
std::function<void(QWidget* page, const std::vector<int32_t>& ids)> UpgradeDialogCommand(DeviceRegistry& registry,
                                                                                          QtMessageHub& hub);

}  // namespace talvoro
