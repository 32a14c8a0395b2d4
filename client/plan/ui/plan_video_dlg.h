// CPlanVideoDlg: the main window's recording-plan panel over PlanController.
// The global group (mode and storage lists, the root list with its check
// boxes) and the channel group (the tree of areas, devices and channels,
// the week editor, the enable box, the pens, Copy); Save. Captions come
// from CTRLSTRINGTABLE by control id.
//
// The load rounds run on a PlanLoader; their end reaches the page through
// a GuiCallQueue. Closing the page (or destroying it) stops the loader and
// joins it before anything it uses goes; the loader and an open picker
// hold the controller themselves.
//
// Device notifications change the tree and the plan, then go on to the
// picker that registered with UM_REGISTER_NOTIFY_WINDOW: types 2, 3, 6 and
// 7 (wparam names memory that lives only while the page handles them) with
// a send, the others with a post. The registry announces a deleted device
// as type 2 with its id in wparam; the picker is given the zero-terminated
// list it reads.
#pragma once

#include <QColor>
#include <QRect>
#include <QStandardItemModel>
#include <QWidget>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_messages.h"
#include "channel_copy_picker.h"
#include "main_window.h"
#include "plan_controller.h"
#include "plan_loader.h"
#include "plan_storage.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QTreeView;
class QTimer;
class QTreeWidget;
class QToolButton;

namespace talvoro {

class CRecordTimeCfg;
class GuiCallQueue;
class QtMessageHub;
struct HubMessage;

inline constexpr QRgb kPlanRootColour = 0xFF19BEFD;  // 25, 190, 253

// Control ids (their CTRLSTRINGTABLE captions share them).
namespace plan_ctrl {
inline constexpr int kGlobalGroup = 1418;
inline constexpr int kChannelGroup = 1419;
inline constexpr int kMode = 1420;
inline constexpr int kStorage = 1421;
inline constexpr int kTree = 1422;
inline constexpr int kCopy = 1423;
inline constexpr int kSave = 1425;
inline constexpr int kModeLabel = 1431;
inline constexpr int kStorageLabel = 1432;
inline constexpr int kNoRecordLabel = 1433;
inline constexpr int kNormalLabel = 1434;
inline constexpr int kEventLabel = 1435;
inline constexpr int kEnableLabel = 1436;
inline constexpr int kEventPen = 1478;
inline constexpr int kNormalPen = 1479;
inline constexpr int kNoRecordPen = 1480;
inline constexpr int kAutoNote = 1482;
inline constexpr int kRoots = 1483;
inline constexpr int kEnable = 1484;
}  // namespace plan_ctrl

// Tree item data: the level and the area id, device id or channel.
inline constexpr int kPlanLevelRole = Qt::UserRole + 1;
inline constexpr int kPlanIdRole = Qt::UserRole + 2;

// Runs the picker for a source channel; the chosen destinations (empty when
// nothing was chosen).
using PlanPickerRunner =
    std::function<std::vector<schedora::CopyDestination>(QWidget* page, int32_t device, int32_t channel)>;

struct PlanPageEnv {
    const IPickerSource* source = nullptr;  // required: the tree
    std::shared_ptr<PlanController> plan;  // required
    std::vector<PlanRoot> roots;
    QtMessageHub* hub = nullptr;  // the picker's registration and forwarding
    std::function<WindowId()> own_window;  // the page's hub window
    std::function<bool()> clean_records;  // CleanRecords of a removal
    int round_ms = kPlanRoundMs;
    bool start_loader = true;
    PlanPickerRunner run_picker;  // null: CChannelCopyDlg, modal
};

class CPlanVideoDlg : public QWidget {
public:
    explicit CPlanVideoDlg(PlanPageEnv env, QWidget* parent = nullptr);
    ~CPlanVideoDlg() override;  // Close

    // Stops the load rounds and waits for the load thread.
    void Close();
    // Handles a message to the page's window.
    void HandleMessage(const HubMessage& message);

    // The operator's actions.
    void SelectMode(int32_t mode);  // a choice in the mode list
    void ClickTree(const QModelIndex& index);
    void ClickEnable();
    void ClickPen(int32_t kind);
    int ClickSave();  // the code shown, 0 for none
    int ClickCopy();

    // For the owner's tests.
    PlanController& Plan() const { return *env_.plan; }
    QComboBox* ModeList() const { return mode_; }
    QComboBox* StorageList() const { return storage_; }
    QTreeWidget* Roots() const { return roots_; }
    QTreeView* Tree() const { return tree_; }
    QStandardItemModel* TreeModel() const;
    CRecordTimeCfg* Editor() const { return editor_; }
    QToolButton* EnableBox() const { return enable_; }
    QPushButton* CopyButton() const { return copy_; }
    QPushButton* SaveButton() const { return save_; }
    QGroupBox* GlobalGroup() const { return global_; }
    QGroupBox* ChannelGroup() const { return channel_; }
    QLabel* AutoNote() const { return note_; }
    // Beside Save: the confirmation of a save the server took, for a while.
    QLabel* SavedNote() const { return saved_; }
    QLabel* Pen(int32_t kind) const;
    QModelIndex FindItem(int32_t device_id, int32_t channel = -1) const;
    bool LoadDone() const { return load_done_; }  // the rounds' end reached the page
    WindowId NotifyWindow() const { return notify_.load(); }
    GuiCallQueue& Calls() const { return *calls_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class ItemModel;
    void Build();
    void OnLoaded();
    void Refresh();
    void ApplyMode();
    void Layout();
    void RebuildTree();
    void ShowPlan(uint32_t device_id, int32_t channel);
    void ShowEmptyWeek();
    void SetEnable(bool on);
    void MarkRoots();
    int32_t SelectedMode() const;
    uint32_t CheckedRoots() const;
    void OnDeviceListChanged(const HubMessage& message);
    void Forward(const HubMessage& message, bool send);
    int Show(int code);

    PlanPageEnv env_;
    ChannelCopyPicker tree_data_;
    std::unique_ptr<PlanLoader> loader_;
    GuiCallQueue* calls_ = nullptr;
    std::atomic<WindowId> notify_{kNoWindow};

    QGroupBox* global_ = nullptr;
    QGroupBox* channel_ = nullptr;
    QLabel* mode_label_ = nullptr;
    QComboBox* mode_ = nullptr;
    QLabel* storage_label_ = nullptr;
    QComboBox* storage_ = nullptr;
    QLabel* note_ = nullptr;
    QLabel* saved_ = nullptr;
    QTimer* saved_timer_ = nullptr;
    QTreeWidget* roots_ = nullptr;
    ItemModel* model_ = nullptr;
    QTreeView* tree_ = nullptr;
    CRecordTimeCfg* editor_ = nullptr;
    QToolButton* enable_ = nullptr;
    QLabel* enable_label_ = nullptr;
    std::array<QLabel*, 3> pens_{};  // event, normal, no recording
    std::array<QLabel*, 3> pen_labels_{};
    QPushButton* copy_ = nullptr;
    QPushButton* save_ = nullptr;
    bool load_done_ = false;
    bool enabled_ = false;
    int32_t pen_ = 1;
    // The selected tree item: a channel, a device (its channel 0) or none.
    bool channel_selected_ = false;
    bool device_selected_ = false;
    uint32_t selected_device_ = 0;
    int32_t selected_channel_ = 0;
};

// The program's factory of the panel: the registry's devices, the
// recording server at the endpoint given at each call, its storage roots
// from the config.ini of its folder (RecordingServerFolder of config_dir).
PanelFactory MakePlanPanelFactory(std::function<SchedoraEndpoint()> endpoint, std::string config_dir);

}  // namespace talvoro
