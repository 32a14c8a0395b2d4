// PlaybackPage: the playback tab of the main window. The left column (250
// wide) holds the source selector (device or local, local at start), the
// tree of areas, devices and channels with check boxes, the record-type
// legend, the search button and the calendar (its month view kept open,
// days with recordings marked blue). Right of it the playback grid with its
// one cell, under the grid a 40-pixel toolbar (play, pause, stop, sound,
// faster, slower, snapshot, export; the speed label right-aligned) and at
// the bottom the record time bar.
//
// The decisions are PlaybackPageModel's (client/playback/playback_page_model.h);
// this widget holds the controls and runs what those decisions ask. The
// cell's reports arrive as UM_PLAYBACK_EVENT through the main window; all
// of it runs on the GUI thread. While a recording plays the time bar
// redraws its strip once a second (its own QTimer).
//
// Control ids as property "ctrl_id": see playback_ctrl below.
#pragma once

#include <QIcon>
#include <QWidget>
#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "calendar.h"
#include "device_tree_items.h"
#include "export_dialog.h"
#include "main_window.h"
#include "playback_grid.h"
#include "playback_page_model.h"
#include "time_bar.h"

class QComboBox;
class QLabel;
class QMenu;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace talvoro {

class SkinButton;

namespace playback_ctrl {
inline constexpr int kTree = 1202;
inline constexpr int kSearch = 1203;
inline constexpr int kPlay = 1232;
inline constexpr int kPause = 1214;
inline constexpr int kStop = 1216;
inline constexpr int kSound = 1218;
inline constexpr int kFaster = 1220;
inline constexpr int kSlower = 1221;
inline constexpr int kSnapshot = 1223;
inline constexpr int kDownload = 1229;
inline constexpr int kRecord = 1291;
inline constexpr int kLegendOther = 1209;
inline constexpr int kLegendType2 = 1210;
inline constexpr int kLegendType4 = 1211;
inline constexpr int kLegendType8 = 1212;
inline constexpr int kRecordTypes = 1213;
inline constexpr int kSourceLabel = 1300;
inline constexpr int kSource = 1301;
inline constexpr int kSpeedLabel = 1239;
}  // namespace playback_ctrl

// Cell menu commands.
namespace playback_cmd {
inline constexpr int kSound = 32846;
inline constexpr int kSnapshot = 32847;
inline constexpr int kZoom = 32849;
}  // namespace playback_cmd

struct PlaybackPageEnv {
    PanelContext panel;
    // The cell's environment beyond what the page fills in (snap_path from
    // the settings, the busy indicator's close).
    PlaybackCellEnv cell;
    // Today for the calendar; null: the system's date.
    CalendarModel::Clock today;
    // Runs the export dialog over the context; null: a modal ExportDialog.
    std::function<void(QWidget* owner, ExportContext context)> run_export;
    std::chrono::milliseconds export_idle_timeout{10000};
};

class PlaybackPage : public QWidget, public device_tree::PageTree, public IFCalendarEvent, public TimeBarHost {
public:
    explicit PlaybackPage(PlaybackPageEnv env, QWidget* parent = nullptr);
    ~PlaybackPage() override;

    // The main window's messages to the page; false for others.
    bool HandleMessage(const HubMessage& m);

    // The toolbar's and the search button's operations.
    void Search();
    void Play();
    void Pause();
    void Stop();
    void ToggleSound();
    void Faster();
    void Slower();
    void Snapshot();
    void ToggleZoom();
    void ExportByTime();

    // The tree: a change of the current item or a click on a check box.
    void SelectTreeItem(QTreeWidgetItem* item);
    void SelectFirstChannel();
    // The source selector's item (0 device, 1 local).
    void SetSource(int index);
    bool Local() const;

    // The cell menu, built as it is shown (the caller owns it).
    QMenu* BuildCellMenu();
    void RunCellCommand(int command);

    // What the export dialog is given.
    ExportContext MakeExportContext();

    // The close of the page: every cell closed, the refresh stopped, the
    // time bar reset.
    void ClosePage();

    // TimeBarHost.
    std::vector<TimeBarRecord> BarRecords(int64_t device_id, int channel) override;
    std::optional<int64_t> BarStreamTime(int64_t device_id, int channel) override;
    void SeekOrPlayAt(int64_t seconds_of_day) override;

    // IFCalendarEvent.
    void OnDateChanged(const void* calendar, int change_kind, int year, int month, int day) override;
    int OnDateClicked(const void* calendar, int year, int month, int day) override;

    PlaybackGrid& grid() { return *grid_; }
    TimeBar& time_bar() { return *time_bar_; }
    Calendar& calendar() { return *calendar_; }
    QComboBox* source() const { return source_; }
    QLabel* speed_label() const { return speed_; }
    QPushButton* search_button() const { return search_; }
    SkinButton* Button(int id) const;
    const PlaybackChoice& choice() const { return choice_; }
    const PageDate& date() const { return date_; }
    // Fills the tree from the registry; the choice stays when its device
    // is still listed.
    void FillTree();
    // The speed label from an exponent (kNoSpeedLabel: empty).
    void ShowSpeedLabel(int exponent);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildButtons();
    void LayOut();
    void RefreshDeviceIcons(int32_t device_id);
    // The tree's check marks from the choice (no selection events).
    void SyncChecks();
    // The month marks of the chosen channel (cleared when not asked).
    void QueryMonthMarks();
    void ClearMarks();
    void SetDayMarks(uint32_t day_bits);
    void AfterChoiceChanged();
    void StartRefresh();
    void StopRefresh();
    void UpdateSoundButton();
    PlaybackCell* ChosenCell();
    void ShowBusy();
    void CloseBusy();
    void ShowResult(int code);
    void OnPlaybackEvent(const HubMessage& m);
    void OnDeviceListChanged(const HubMessage& m);
    void ShowCellMenu();
    AppSettings Settings() const;

    PlaybackPageEnv env_;
    PlaybackChoice choice_{{}};
    PageDate date_;
    QLabel* source_label_ = nullptr;
    QComboBox* source_ = nullptr;
    QLabel* record_types_ = nullptr;
    QPushButton* search_ = nullptr;
    Calendar* calendar_ = nullptr;
    QLabel* speed_ = nullptr;
    std::map<int, SkinButton*> buttons_;
    // The record-type legend's texts, beside its squares.
    std::map<int, QLabel*> legend_texts_;
    TimeBar* time_bar_ = nullptr;
    PlaybackGrid* grid_ = nullptr;
    std::string speed_prefix_;
    bool syncing_ = false;
    bool busy_ = false;
    bool closed_ = false;
    bool initialised_ = false;
};

// The main window's factory of the playback page.
PanelFactory MakePlaybackPageFactory(std::function<void(PlaybackPageEnv&)> adjust = {});

}  // namespace talvoro
