// LivePage: the live-view tab of the main window. The left panel (250
// wide, hidden and shown by the button at its edge) holds the device tab
// (the tree of areas, devices and channels with their state icons; the
// group tab stays empty: nothing fills a group list) and the PTZ button
// with the PTZ panel (280 high, hidden at start). Right of it the live
// grid, under the grid a 40-pixel toolbar of eight image buttons, and at
// the bottom the alarm list (100 high, hideable), which follows the same
// messages as the alarm tab.
//
// Control ids as property "ctrl_id": 1018 tabs, 1019 hide/show, 1020 PTZ
// button, 1021 close all, 1022 snapshot all, 1023 record all, 1024 sound,
// 1025 layout menu, 1033 full screen, 1206 hide/show alarm list, 1286 next
// screen, 1031 device tree, 1032 group tree, 1085 alarm list.
//
// Escape goes through an event filter on the application: a first press
// (not a repeat) while the grid is full screen brings it back.
//
// Closing (the main window's close of its panels): the open cells are
// saved as the user's preview rows, the layout and the two hidden states
// go to the settings (app_layouttype, app_tabwidth, app_alarmheigh), then
// every cell is closed.
#pragma once

#include <QIcon>
#include <QWidget>
#include <atomic>
#include <functional>
#include <map>
#include <memory>

#include "alarm_panel.h"
#include "device_settings_messages.h"
#include "device_tree_items.h"
#include "live_grid.h"
#include "main_window.h"
#include "ptz_panel.h"

class QMenu;
class QPushButton;
class QTabWidget;
class QTableView;
class QTreeWidget;
class QTreeWidgetItem;

namespace talvoro {

class SkinButton;

namespace live_ctrl {
inline constexpr int kTabs = 1018;
inline constexpr int kHideLeft = 1019;
inline constexpr int kPtzButton = 1020;
inline constexpr int kCloseAll = 1021;
inline constexpr int kSnapshotAll = 1022;
inline constexpr int kRecordAll = 1023;
inline constexpr int kSound = 1024;
inline constexpr int kLayoutMenu = 1025;
inline constexpr int kFullScreen = 1033;
inline constexpr int kHideAlarms = 1206;
inline constexpr int kNextScreen = 1286;
inline constexpr int kDeviceTree = 1031;
inline constexpr int kGroupTree = 1032;
inline constexpr int kAlarmList = 1085;
}  // namespace live_ctrl

// Cell menu commands.
namespace live_cmd {
inline constexpr int kStopPreview = 32771;
inline constexpr int kSound = 32772;
inline constexpr int kSnapshot = 32773;
inline constexpr int kRecord = 32774;
inline constexpr int kOwnRatio = 32777;
inline constexpr int kFill = 32778;
inline constexpr int kFullScreen = 32780;
inline constexpr int kHigh = 32782;
inline constexpr int kStandard = 32783;
inline constexpr int kSmooth = 32784;
inline constexpr int kTalk = 32785;
inline constexpr int kZoom = 32787;
inline constexpr int kRemoteConfig = 32833;
inline constexpr int kDeviceTalk = 32840;
inline constexpr int kChannelTalk = 32841;
inline constexpr int kRename = 32859;
inline constexpr int kOpenArea = 32827;
inline constexpr int kCloseArea = 32828;
inline constexpr int kAreaMain = 32835;
inline constexpr int kAreaSub = 32836;
}  // namespace live_cmd

struct LivePageEnv {
    PanelContext panel;
    // Rename of a channel (the device dialog); null: nothing.
    std::function<void(QWidget* owner, int32_t device_id, int channel, const std::string& name)> rename_channel;
    // The grid's environment beyond what the page fills in (tests: stream
    // seams); the page sets the registry, settings, user and main window.
    LiveGridEnv grid;
};

class LivePage : public QWidget, public device_tree::PageTree {
public:
    explicit LivePage(LivePageEnv env, QWidget* parent = nullptr);
    ~LivePage() override;

    // The main window's messages to the page; false for others.
    bool HandleMessage(const HubMessage& m);

    // Toolbar and panel toggles.
    void SetLeftPanelVisible(bool visible);
    void SetAlarmListVisible(bool visible);
    void SetPtzPanelVisible(bool visible);
    bool LeftPanelVisible() const { return left_width_ > 0; }
    bool AlarmListVisible() const { return alarm_height_ > 0; }

    // The cell menu of the focused cell, built as it is shown (for tests:
    // the caller owns the menu).
    QMenu* BuildCellMenu();
    void RunCellCommand(int command);
    // The tree's double click on an item.
    void OpenTreeItem(QTreeWidgetItem* item);
    // Fills the device tree from the registry.
    void FillTree();

    LiveGrid& grid() { return *grid_; }
    AlarmTableModel* alarm_model() const { return alarm_model_; }
    QTableView* alarm_view() const { return alarm_view_; }
    QWidget* left_panel() const { return left_; }
    PtzPanel* ptz_panel() const { return ptz_; }
    SkinButton* ToolButton(int id) const;

    // The close: preview rows, settings, all cells closed.
    void SaveAndClose();

    static constexpr int kLeftWidth = 250;
    static constexpr int kPtzHeight = 280;
    static constexpr int kAlarmHeight = 100;
    static constexpr int kToolbarHeight = 40;
    static constexpr int kHideColumn = 12;
    static constexpr int kPtzButtonHeight = 26;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Layout();
    void BuildToolbar();
    void RefreshDeviceIcons(int32_t device_id);
    void OnFocus(LiveCell* cell);
    void ApplyPtzSettings(const PtzSettingsPayload& record);
    void UpdateSoundButton();
    void ToggleSound();
    void ToggleRecordAll();
    void ShowLayoutMenu();
    void ShowTreeMenu(const QPoint& pos);
    void Talk(int mode);
    void ShowResult(int code);
    DeviceSession* FocusedSession() const;
    const AppSettings Settings() const;

    LivePageEnv env_;
    std::atomic<LiveCell*> focus_{nullptr};
    int left_width_ = kLeftWidth;
    int ptz_height_ = 0;
    int alarm_height_ = kAlarmHeight;
    bool busy_ = false;
    bool record_all_ = false;
    bool closed_ = false;
    QWidget* left_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QTreeWidget* groups_ = nullptr;
    QPushButton* ptz_button_ = nullptr;
    PtzPanel* ptz_ = nullptr;
    SkinButton* hide_left_ = nullptr;
    std::map<int, SkinButton*> tools_;
    std::unique_ptr<LiveGrid> grid_;
    AlarmTableModel* alarm_model_ = nullptr;
    QTableView* alarm_view_ = nullptr;
};

// The main window's factory of the live page.
PanelFactory MakeLivePageFactory(std::function<void(LivePageEnv&)> adjust = {});

}  // namespace talvoro
