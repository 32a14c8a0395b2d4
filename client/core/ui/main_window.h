// MainWindow: the client's one top-level window (frameless, 1200 x 728)
// and the hub of its private messages. It owns the panel table, the alarm
// list and the alarm filter; panels, cells and workers reach it only by
// messages (QtMessageHub, where it is window kMainWindow).
//
// The panel table, in table order (tab button, template, rights any of
// which admits the user, 0 none):
//   1074 live view 656 0x8      1077 device management 137 0x2
//   1080 settings 154 -         1075 playback 158 0x10
//   1076 album 159 0x10         1078 logs 160 0x40
//   1079 alarms 161 -           1081 recording plan 637 0x4
// A panel is made by its factory when its tab is first chosen (device
// management and the recording plan at Start); settings and logs have
// factories here, the others show a placeholder until their factory is
// set. Panels live as long as the window.
//
// Messages to the main window: UM_RELAY (forwarded to every panel that
// exists, in table order, sent or posted by the record's send flag; one
// payload shared by all; an alarm goes to the alarm list first),
// UM_ALARM_EVENT (the alarm list: a trimmed record goes to the panels as
// UM_ALARM_REMOVE 1 / its address before the new one as UM_ALARM_EVENT
// address / 0; filtered types are kept but not shown; ignored, and freed,
// while closing), UM_ALARM_FILTER, UM_ALARM_REMOVE, UM_OPLOG_WRITE (written
// with InsertOpLog), UM_LIVE_ERROR (to the live page), UM_PLAYBACK_EVENT (to
// the playback page), UM_BUSY (active panels disabled, tabs dead).
//
// The start-up and shut-down sequences are the program's: it builds the
// registry, the user list and the settings, hands them over in
// MainWindowEnv, calls Start, and decides what closing does (on_close).
#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QWidget>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "alarm_list.h"
#include "app_messages.h"
#include "login_model.h"
#include "message_hub.h"
#include "op_log.h"
#include "options_panel.h"
#include "user_store.h"

class QLabel;
class QWindow;

namespace talvoro {

class ClientSettings;
class DeviceRegistry;
class MainWindow;
class SkinButton;

// Tab buttons and the panels' templates.
namespace panel {
inline constexpr int kLive = 1074;
inline constexpr int kPlayback = 1075;
inline constexpr int kAlbum = 1076;
inline constexpr int kDevices = 1077;
inline constexpr int kLogs = 1078;
inline constexpr int kAlarms = 1079;
inline constexpr int kSettings = 1080;
inline constexpr int kRecordingPlan = 1081;
inline constexpr int kLiveTemplate = 656;
inline constexpr int kPlaybackTemplate = 158;
}  // namespace panel

// Caption controls.
namespace caption {
inline constexpr int kClose = 1082;
inline constexpr int kMaximize = 1083;
inline constexpr int kMinimize = 1084;
inline constexpr int kLogOut = 1251;
inline constexpr int kHelp = 1256;
inline constexpr int kTitle = 1087;
inline constexpr int kUserName = 1241;
inline constexpr int kLogo = 1010;
}  // namespace caption

// Posted to every panel after the main window moved (0 / 0).
inline constexpr unsigned kUmMainWindowMoved = 0x0003;
// MSGSTRINGTABLE texts of the main window.
inline constexpr int kNoPermissionTextId = 205;
inline constexpr int kLogOutQuestionTextId = 388;

// What a panel's factory gets.
struct PanelContext {
    MainWindow* main = nullptr;  // also the panel's parent
    QtMessageHub* hub = nullptr;
    DeviceRegistry* registry = nullptr;
    UserList* users = nullptr;
    ClientSettings* settings = nullptr;
    const UserStoreEnv* user_store = nullptr;
};

// A made panel: its widget (a child of the main window, owned by it) and
// the handler of the messages it is sent (may be empty).
struct PanelInstance {
    QWidget* widget = nullptr;
    HubHandler handler;
};
using PanelFactory = std::function<PanelInstance(const PanelContext&)>;

// A made panel whose messages go to its HandleMessage(const HubMessage&).
template <class Panel>
PanelInstance MessagePanel(Panel* panel)
{
    return PanelInstance{panel, [panel](const HubMessage& m) { panel->HandleMessage(m); }};
}

// The factory of a page made from an Env whose `panel` is the factory's
// context; adjust (may be empty) changes the Env before the page is made.
template <class Page, class Env>
PanelFactory MakePageFactory(std::function<void(Env&)> adjust)
{
    return [adjust = std::move(adjust)](const PanelContext& c) {
        Env env;
        env.panel = c;
        if (adjust)
            adjust(env);
        return MessagePanel(new Page(std::move(env), c.main));
    };
}

struct MainWindowEnv {
    QtMessageHub* hub = nullptr;  // required; installed by the program
    DeviceRegistry* registry = nullptr;
    UserList* users = nullptr;
    ClientSettings* settings = nullptr;
    UserStoreEnv user_store;  // the account dialogs, the log-out
    LoginModelEnv login;  // the login after a log-out
    // Runs the login after a log-out; true when a user logged in. Null:
    // the login dialog, its language fixed.
    std::function<bool(QWidget* main)> run_login;
    // Writes UM_OPLOG_WRITE's entries; null: InsertOpLog.
    std::function<void(const OpLogEntry&)> write_op_log;
    // The window is asked to close (caption button, a cancelled re-login,
    // the update watcher): the shut-down. False keeps the window open.
    // Null: it closes.
    std::function<bool()> on_close;
    // Dialogs of other components that the settings panel opens.
    SettingsDialogs settings_dialogs;
    // Hands a press on the window's own surface to the window system's
    // move (no edges) or sizing; false when it cannot. Null: the platform's
    // (QWindow::startSystemMove / startSystemResize).
    std::function<bool(QWindow* window, Qt::Edges edges)> system_move_resize;
};

// Which edges of a window of this size a point (window coordinates) lies
// on, with a border of that many pixels; none inside.
Qt::Edges FrameEdgesAt(const QSize& size, const QPoint& pos, int border = 5);

class MainWindow : public QWidget {
public:
    static constexpr int kWidth = 1200;
    static constexpr int kHeight = 728;
    static constexpr int kCaptionHeight = 23;
    static constexpr int kLogoHeight = 80;

    explicit MainWindow(MainWindowEnv env);
    ~MainWindow() override;

    // Fills a slot of the panel table; before the panel is made.
    void SetPanelFactory(int button, PanelFactory factory);
    // Makes device management and the recording plan, selects the live
    // page (device management instead when no device is listed and the
    // user may manage devices) and sets the panels-ready flag.
    void Start();

    // The tab handler: nothing while busy; 205 without the rights.
    void SelectPanel(int button);
    void SwitchUser();
    void ToggleMaximize();
    // The logged-in user's name beside the caption buttons.
    void SetUserName(const std::string& name);
    // Tab placement changes of the start-up (the recording plan's tab
    // before the settings tab, or hidden).
    void SwapTabs(int first, int second);
    void SetTabVisible(int button, bool visible);
    // For the shut-down: hides every made panel; closes them (each gets its
    // close event, in table order).
    void HidePanels();
    void ClosePanels();
    // Writes an operation-log entry of the current user now (the window's
    // own entries: log-in, log-out, quit; also while closing).
    void WriteOpLog(int32_t action);

    // The handler of the messages to the main window.
    void HandleMessage(const HubMessage& message);

    AlarmList& Alarms() { return alarms_; }
    bool Busy() const { return busy_.load(); }
    bool Maximized() const { return maximized_; }
    int ActivePanel() const;  // its button, 0 for none
    QWidget* Panel(int button) const;  // null until made
    WindowId PanelWindow(int button) const;  // kNoWindow until made
    SkinButton* TabButton(int button) const;
    SkinButton* CaptionButton(int id) const;
    QtMessageHub& Hub() const { return *env_.hub; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    struct Row {
        int button = 0;
        int template_id = 0;
        uint32_t rights = 0;
        int caption_text = 0;
        std::array<const char*, 3> images{};  // pointed at, normal, selected
        PanelFactory factory;
        bool created = false;
        bool active = false;
        QWidget* widget = nullptr;
        WindowId window = kNoWindow;
        SkinButton* tab = nullptr;
    };

    Row* FindRow(int button);
    const Row* FindRow(int button) const;
    void CreatePanel(Row& row);
    PanelInstance MakePlaceholder(const Row& row);
    void ShowTabImages(Row& row, bool selected);
    void BuildCaption();
    void ApplyTexts();
    void Layout();
    // A point (window coordinates) on the shown panel.
    bool OverPanel(const QPoint& pos) const;
    // To every panel that exists, in table order.
    void PostToPanels(const HubMessage& m);
    void SendToPanels(const HubMessage& m);
    void PostToTemplate(int template_id, const HubMessage& m);
    void Forward(const RelayMessage& relay);
    void OnAlarm(const HubMessage& m);
    void OnBusy(bool busy);
    bool RunLogin();

    MainWindowEnv env_;
    UserStoreEnv user_store_;  // what the panels get
    std::vector<Row> rows_;
    AlarmList alarms_;
    std::atomic<bool> busy_{false};
    bool hub_window_ = false;  // registered as kMainWindow
    bool maximized_ = false;
    QRect normal_geometry_;
    int name_width_ = 0;
    QWidget* logo_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* user_name_ = nullptr;
    std::array<SkinButton*, 5> caption_buttons_{};  // close, max, min, log out, help
    std::vector<int> tab_order_;  // buttons left to right
    bool dragging_ = false;
    QPoint drag_offset_;
};

}  // namespace talvoro
