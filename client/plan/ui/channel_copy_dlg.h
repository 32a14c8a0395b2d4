// CChannelCopyDlg: the modal picker of the channels to which one channel's
// recording plan is copied, over ChannelCopyPicker. A checkable tree of
// areas, devices and channels (control 1504), the Copy button (1505);
// channels the plan page already has a plan for are drawn in the plan
// colour. Copy and the close box both end the dialog with 2; Enter and
// Escape do nothing. The plan page reads Result() afterwards (empty when
// the dialog was closed without Copy).
//
// When shown it opens a hub window for itself and posts
// UM_REGISTER_NOTIFY_WINDOW (lparam its window id) to the plan page, which
// then forwards UM_DEVICE_LIST_CHANGED, UM_DEVICE_STATUS and
// UM_DEVICE_CHANNELS_LOADED to it. Records named by a forwarded message's
// wparam (types 2, 3, 6, 7) are read only during its handling, so the page
// forwards those with a send.
#pragma once

#include <QColor>
#include <QDialog>
#include <QIcon>
#include <QStandardItemModel>
#include <array>
#include <vector>

#include "app_messages.h"
#include "channel_copy_picker.h"

class QPushButton;
class QTreeView;

namespace talvoro {

class QtMessageHub;
struct HubMessage;

inline constexpr int kChannelCopyResult = 2;
inline constexpr QRgb kPlannedChannelColour = 0xFF19BFFD;  // 25, 191, 253

// Item data of the tree: the level and the area id, device id or channel.
inline constexpr int kPickerLevelRole = Qt::UserRole + 1;
inline constexpr int kPickerIdRole = Qt::UserRole + 2;
enum PickerLevel { kPickerLevelArea = 0, kPickerLevelDevice = 1, kPickerLevelChannel = 2 };

// The decoded form of a forwarded UM_DEVICE_LIST_CHANGED.
DeviceListNotice DecodeDeviceListChanged(intptr_t wparam, intptr_t lparam);

class CChannelCopyDlg : public QDialog {
public:
    CChannelCopyDlg(const IPickerSource& source, const IChannelPlans* plans, int32_t source_device,
                    int32_t source_channel, QWidget* parent = nullptr);
    ~CChannelCopyDlg() override;

    // The hub and the plan page's window to register with when shown.
    void SetNotifyOwner(QtMessageHub* hub, WindowId plan_page);
    WindowId OwnWindow() const { return own_window_; }

    const std::vector<schedora::CopyDestination>& Result() const { return result_; }
    const ChannelCopyPicker& Picker() const { return picker_; }
    QTreeView* Tree() const { return tree_; }
    QPushButton* CopyButton() const { return copy_; }
    QStandardItemModel* Model() const;
    // The item of a device, or of one of its channels (channel >= 0).
    QStandardItem* FindItem(int32_t device_id, int32_t channel = -1) const;

    // A forwarded notification (the hub window's handler).
    void HandleMessage(const HubMessage& message);

    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    class ItemModel;
    void OnCopy();
    void OnItemChanged(QStandardItem* item);
    void Rebuild();
    void SyncChecks();

    ChannelCopyPicker picker_;
    ItemModel* model_ = nullptr;
    QTreeView* tree_ = nullptr;
    QPushButton* copy_ = nullptr;
    std::array<QIcon, 5> icons_;
    std::vector<schedora::CopyDestination> result_;
    bool syncing_ = false;
    QtMessageHub* hub_ = nullptr;
    WindowId plan_page_ = kNoWindow;
    WindowId own_window_ = kNoWindow;
};

}  // namespace talvoro
