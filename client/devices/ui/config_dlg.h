// CConfigDlg: the configuration dialog of the device page over
// ConfigTransferList, in export (0) or import (1) mode. The path box
// (1498), Browse (1499), Start (1500) and the list (1503: device name, file
// path, status); a white background. The close box, Enter and Escape close
// it.
//
// It opens a hub window of its own: the sessions post their row texts
// (kUmConfigTransferText) to it, and once the dialog is gone the hub drops
// them. The rows' transfer records are shared with the queued commands, so
// closing during a transfer frees nothing a transfer still uses.
#pragma once

#include <QDialog>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_messages.h"
#include "config_transfer.h"
#include "devmgr_dlg.h"

class QLineEdit;
class QTableWidget;

namespace talvoro {

class DeviceRegistry;
class QtMessageHub;
class SkinButton;
struct HubMessage;

namespace cfgctl {
inline constexpr int kPath = 1498;
inline constexpr int kBrowse = 1499;
inline constexpr int kStart = 1500;
inline constexpr int kList = 1503;
}  // namespace cfgctl

// The pickers and the clock; tests give their own.
struct ConfigDlgSeams {
    // A folder (export); none on Cancel.
    std::function<std::optional<std::string>(QWidget* owner, const std::string& title)> pick_folder;
    // An .xml file to open (import); none on Cancel.
    std::function<std::optional<std::string>(QWidget* owner)> pick_file;
    std::function<std::tm()> now;  // local time
    // Sees every text a session posts, as it arrives (tests).
    std::function<void(int row, const RowText& text)> on_text;
};

class CConfigDlg : public QDialog {
public:
    // The devices of ids that the registry has, in order.
    CConfigDlg(int mode, DeviceRegistry& registry, QtMessageHub& hub, const std::vector<int32_t>& ids,
               ConfigDlgSeams seams = {}, QWidget* parent = nullptr);
    // The rows' sessions as given (null ones are left out).
    CConfigDlg(int mode, std::vector<SessionRef> sessions, QtMessageHub& hub, ConfigDlgSeams seams = {},
               QWidget* parent = nullptr);
    ~CConfigDlg() override;

    void Browse();
    void Start();
    void HandleMessage(const HubMessage& message);

    WindowId OwnWindow() const { return own_window_; }
    const ConfigTransferList& List() const { return list_; }
    QTableWidget* Table() const { return table_; }
    QLineEdit* PathBox() const { return path_; }
    SkinButton* BrowseButton() const { return browse_; }
    SkinButton* StartButton() const { return start_; }
    std::string CellText(int row, int column) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void RenderRow(int row);
    // Import of a file exported from another device: the operator's Yes,
    // asked naming both (true without such rows).
    bool ForeignFileConfirmed();

    QtMessageHub& hub_;
    ConfigDlgSeams seams_;
    WindowId own_window_ = kNoWindow;
    ConfigTransferList list_;
    QLineEdit* path_ = nullptr;
    SkinButton* browse_ = nullptr;
    SkinButton* start_ = nullptr;
    QTableWidget* table_ = nullptr;
};

// The device page's hook for the configuration dialog (modal).
std::function<void(QWidget* page, int mode, const std::vector<int32_t>& ids)> ConfigDialogCommand(
    DeviceRegistry& registry, QtMessageHub& hub);

}  // namespace talvoro
