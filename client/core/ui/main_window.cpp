#include "main_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <ctime>
#include <iterator>

#include "app_widgets.h"
#include "busy_indicator.h"
#include "common_helpers.h"
#include "device_registry.h"
#include "language.h"
#include "log_panel.h"
#include "login_dialog.h"
#include "message_box.h"
#include "skin_button.h"
#include "ui_texts.h"

namespace talvoro {

namespace {

const QColor kCaptionColor(0x48, 0x4E, 0x5C);
const QColor kFrameColor(0x19, 0xBF, 0xFD);
constexpr int kFrame = 2;
constexpr int kTabLeft = 270;
constexpr int kTabWidth = 116;
constexpr int kPanelTop = 123;  // caption and logo band
constexpr int kPanelMargin = 10;
constexpr int kMainIconWidth = 270;

struct RowSpec {
    int button;
    int template_id;
    uint32_t rights;
    int caption_text;
    std::array<const char*, 3> images;
};

const RowSpec kPanelTable[] = {
    {panel::kLive, panel::kLiveTemplate, rights::kLiveView, 206, {"realtimein.png", "realtimeout.png", "realtime_sel.png"}},
    {panel::kDevices, 137, rights::kDeviceManagement, 209, {"devmgrin.png", "devmgrout.png", "devmgr_sel.png"}},
    {panel::kSettings, 154, 0, 212, {"settingsin.png", "settingsout.png", "settings_sel.png"}},
    {panel::kPlayback, panel::kPlaybackTemplate, rights::kPlaybackAlbum, 207,
     {"remotein.png", "remoteout.png", "remote_sel.png"}},
    {panel::kAlbum, 159, rights::kPlaybackAlbum, 208, {"albumin.png", "albumout.png", "album_sel.png"}},
    {panel::kLogs, 160, rights::kLogs, 210, {"login.png", "logout.png", "log_sel.png"}},
    {panel::kAlarms, 161, 0, 211, {"alarmin.png", "alarmout.png", "alarm_sel.png"}},
    {panel::kRecordingPlan, 637, rights::kRecordingPlan, 564, {"SchedoraIn.png", "SchedoraOut.png", "Schedora_sel.png"}},
};

// Caption buttons right to left: id, image, tooltip text.
struct CaptionSpec {
    int id;
    const char* image;
    int tip;
};
const CaptionSpec kCaptionButtons[] = {
    {caption::kClose, "close.png", 399},  {caption::kMaximize, "max.png", 400}, {caption::kMinimize, "min.png", 402},
    {caption::kLogOut, "log_out.png", 403}, {caption::kHelp, "help.png", 405},
};
constexpr int kRestoreTip = 401;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The logo band: "gradient.png" stretched over it, "MainIcon.png" scaled
// down (never up) into 270 x 80 and centred there.
class LogoBand : public QWidget {
public:
    explicit LogoBand(QWidget* parent)
        : QWidget(parent), gradient_(LoadAppImage("gradient.png")), icon_(LoadAppImage("MainIcon.png"))
    {
        setProperty(kCtrlIdProperty, caption::kLogo);
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        if (gradient_.isNull())
            p.fillRect(rect(), kCaptionColor);
        else
            p.drawImage(rect(), gradient_);
        if (icon_.isNull())
            return;
        const FitBox box{0, 0, kMainIconWidth, height()};
        const FitBox r = FitRect(box, icon_.width(), icon_.height());
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRect(r.left, r.top, r.right - r.left, r.bottom - r.top), icon_);
    }

private:
    QImage gradient_;
    QImage icon_;
};

// A panel that is not built yet: white, with its tab's name.
class PlaceholderPanel : public QWidget {
public:
    PlaceholderPanel(const QString& name, QWidget* parent) : QWidget(parent), name_(name) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), Qt::white);
        p.setPen(QColor(0x80, 0x80, 0x80));
        p.drawText(rect(), Qt::AlignCenter, name_);
    }

private:
    QString name_;
};

QLabel* CaptionLabel(QWidget* parent, int id)
{
    auto* l = new QLabel(parent);
    l->setProperty(kCtrlIdProperty, id);
    l->setAttribute(Qt::WA_TranslucentBackground);
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    l->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return l;
}

}  // namespace

Qt::Edges FrameEdgesAt(const QSize& size, const QPoint& pos, int border)
{
    const int right = size.width() - 1, bottom = size.height() - 1;
    Qt::Edges edges;
    if (pos.x() <= border)
        edges |= Qt::LeftEdge;
    else if (pos.x() >= right - border)
        edges |= Qt::RightEdge;
    if (pos.y() <= border)
        edges |= Qt::TopEdge;
    else if (pos.y() >= bottom - border)
        edges |= Qt::BottomEdge;
    return edges;
}

MainWindow::MainWindow(MainWindowEnv env)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), env_(std::move(env)), user_store_(env_.user_store)
{
    setProperty(kCtrlIdProperty, 102);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);
    resize(kWidth, kHeight);
    if (QScreen* s = screen())
        move(s->availableGeometry().center() - QPoint(kWidth / 2, kHeight / 2));
    normal_geometry_ = geometry();

    logo_ = new LogoBand(this);
    for (const RowSpec& spec : kPanelTable) {
        Row row;
        row.button = spec.button;
        row.template_id = spec.template_id;
        row.rights = spec.rights;
        row.caption_text = spec.caption_text;
        row.images = spec.images;
        rows_.push_back(std::move(row));
    }
    // Tabs left to right in button order.
    for (int b = panel::kLive; b <= panel::kRecordingPlan; ++b)
        tab_order_.push_back(b);
    for (Row& row : rows_) {
        auto* tab = new SkinButton(this);
        tab->setProperty(kCtrlIdProperty, row.button);
        tab->SetSkinStyle(skin::kSelfManaged | skin::kSharedImages);
        tab->SetImages(LoadSkinImages({row.images[0], row.images[1], row.images[2]}), 1, -1, 0);
        tab->SetTextColor(Qt::white);
        tab->SetTextRect(QRect(0, 56, kTabWidth, 20));
        tab->resize(kTabWidth, kLogoHeight);
        tab->setCursor(Qt::PointingHandCursor);
        const int button = row.button;
        connect(tab, &QAbstractButton::clicked, this, [this, button] { SelectPanel(button); });
        row.tab = tab;
    }
    // The panels this window makes itself; the others come from the
    // factories their components set.
    SetPanelFactory(panel::kSettings, [this](const PanelContext& c) {
        if (!c.settings)
            return PanelInstance{};
        OptionsPanelEnv e;
        e.settings = c.settings;
        e.users = c.users;
        e.registry = c.registry;
        e.user_store = *c.user_store;
        e.dialogs = env_.settings_dialogs;
        return PanelInstance{new OptionsPanel(std::move(e), c.main), {}};
    });
    SetPanelFactory(panel::kLogs, [](const PanelContext& c) {
        auto* log = new LogPanel(c.users, OpLog(), c.main);
        return PanelInstance{log, [log](const HubMessage& m) { log->HandleMessage(m.message, m.wparam, m.lparam); }};
    });
    BuildCaption();
    ApplyTexts();
    hub_window_ = env_.hub->OpenMainWindow(this, [this](const HubMessage& m) { HandleMessage(m); });
    Layout();
}

MainWindow::~MainWindow()
{
    if (env_.hub) {
        if (hub_window_)
            env_.hub->CloseWindow(kMainWindow);
        for (Row& row : rows_)
            if (row.window != kNoWindow)
                env_.hub->CloseWindow(row.window);
    }
}

void MainWindow::BuildCaption()
{
    title_ = CaptionLabel(this, caption::kTitle);
    user_name_ = CaptionLabel(this, caption::kUserName);
    for (size_t i = 0; i < std::size(kCaptionButtons); ++i) {
        const CaptionSpec& spec = kCaptionButtons[i];
        auto* b = new SkinButton(this);
        b->setProperty(kCtrlIdProperty, spec.id);
        b->SetSkinStyle(skin::kSelfManaged);
        b->SetImages(LoadSkinImages({spec.image}), 0);
        b->resize(13, 13);
        b->setCursor(Qt::PointingHandCursor);
        caption_buttons_[i] = b;
    }
    connect(caption_buttons_[0], &QAbstractButton::clicked, this, [this] { close(); });
    connect(caption_buttons_[1], &QAbstractButton::clicked, this, [this] { ToggleMaximize(); });
    connect(caption_buttons_[2], &QAbstractButton::clicked, this, [this] { showMinimized(); });
    connect(caption_buttons_[3], &QAbstractButton::clicked, this, [this] { SwitchUser(); });
    connect(caption_buttons_[4], &QAbstractButton::clicked, this, [] { OpenHelpFile(); });
}

void MainWindow::ApplyTexts()
{
    SetVersionedTitle(this);
    title_->setText(windowTitle());
    for (size_t i = 0; i < std::size(kCaptionButtons); ++i)
        caption_buttons_[i]->SetTooltipText(CtrlText(kCaptionButtons[i].tip));
    // A help button with no help file to open would do nothing at all.
    CaptionButton(caption::kHelp)->setVisible(HasHelpFile());
    for (Row& row : rows_)
        row.tab->setText(Q(CtrlText(row.caption_text)));
}

void MainWindow::SetPanelFactory(int button, PanelFactory factory)
{
    if (Row* row = FindRow(button))
        row->factory = std::move(factory);
}

MainWindow::Row* MainWindow::FindRow(int button)
{
    for (Row& r : rows_)
        if (r.button == button)
            return &r;
    return nullptr;
}

const MainWindow::Row* MainWindow::FindRow(int button) const
{
    for (const Row& r : rows_)
        if (r.button == button)
            return &r;
    return nullptr;
}

int MainWindow::ActivePanel() const
{
    for (const Row& r : rows_)
        if (r.active)
            return r.button;
    return 0;
}

QWidget* MainWindow::Panel(int button) const
{
    const Row* r = FindRow(button);
    return r ? r->widget : nullptr;
}

WindowId MainWindow::PanelWindow(int button) const
{
    const Row* r = FindRow(button);
    return r ? r->window : kNoWindow;
}

SkinButton* MainWindow::TabButton(int button) const
{
    const Row* r = FindRow(button);
    return r ? r->tab : nullptr;
}

SkinButton* MainWindow::CaptionButton(int id) const
{
    for (size_t i = 0; i < std::size(kCaptionButtons); ++i)
        if (kCaptionButtons[i].id == id)
            return caption_buttons_[i];
    return nullptr;
}

PanelInstance MainWindow::MakePlaceholder(const Row& row)
{
    return PanelInstance{new PlaceholderPanel(Q(CtrlText(row.caption_text)), this), {}};
}

void MainWindow::CreatePanel(Row& row)
{
    if (row.created)
        return;
    PanelContext context{this, env_.hub, env_.registry, env_.users, env_.settings, &user_store_};
    PanelInstance made = row.factory ? row.factory(context) : PanelInstance{};
    if (!made.widget)
        made = MakePlaceholder(row);
    made.widget->setParent(this);
    made.widget->hide();
    row.widget = made.widget;
    row.window = env_.hub->OpenWindow(made.widget, std::move(made.handler));
    row.created = true;
    // Below the caption controls and the tabs.
    made.widget->lower();
    logo_->lower();
}

void MainWindow::Start()
{
    for (int b : {panel::kDevices, panel::kRecordingPlan})
        if (Row* row = FindRow(b))
            CreatePanel(*row);
    SelectPanel(panel::kLive);
    const bool no_device = !env_.registry || !env_.registry->NextDevice({});
    if (no_device && (CurrentUserRights() & rights::kDeviceManagement))
        SelectPanel(panel::kDevices);
    SetPanelsReady(true);
}

void MainWindow::SelectPanel(int button)
{
    if (busy_.load())
        return;
    Row* chosen = FindRow(button);
    if (!chosen)
        return;
    if (chosen->rights != 0 && (chosen->rights & CurrentUserRights()) == 0) {
        ShowMessageBox(kMsgStringTable, this, kNoPermissionTextId, mb::kOk | mb::kIconError);
        return;
    }
    for (Row& row : rows_) {
        if (&row == chosen) {
            CreatePanel(row);
            row.active = true;
            row.widget->show();
            ShowTabImages(row, true);
        } else {
            if (row.widget)
                row.widget->hide();
            row.active = false;
            ShowTabImages(row, false);
        }
    }
    Layout();
}

void MainWindow::ShowTabImages(Row& row, bool selected)
{
    // The selected tab shows its selected face whether pointed at or not.
    if (selected)
        row.tab->SetImageIndices(2, -1, 2);
    else
        row.tab->SetImageIndices(1, -1, 0);
}

void MainWindow::HidePanels()
{
    for (Row& row : rows_)
        if (row.widget)
            row.widget->hide();
}

void MainWindow::ClosePanels()
{
    for (Row& row : rows_)
        if (row.widget)
            row.widget->close();
}

void MainWindow::SetUserName(const std::string& name)
{
    user_name_->setText(Q(name));
    name_width_ = user_name_->fontMetrics().horizontalAdvance(user_name_->text());
    Layout();
}

void MainWindow::SwapTabs(int first, int second)
{
    auto a = std::find(tab_order_.begin(), tab_order_.end(), first);
    auto b = std::find(tab_order_.begin(), tab_order_.end(), second);
    if (a != tab_order_.end() && b != tab_order_.end())
        std::iter_swap(a, b);
    Layout();
}

void MainWindow::SetTabVisible(int button, bool visible)
{
    if (Row* row = FindRow(button))
        row->tab->setVisible(visible);
}

void MainWindow::Layout()
{
    const int w = width(), h = height();
    if (h <= 0 || !logo_)
        return;
    for (size_t i = 0; i < caption_buttons_.size(); ++i)
        caption_buttons_[i]->move(w - 22 * int(i + 1), 5);
    logo_->setGeometry(0, kCaptionHeight, w, kLogoHeight);
    title_->setGeometry(10, 0, w / 2, kCaptionHeight);
    user_name_->setGeometry(w - name_width_ - 132, 0, name_width_, kCaptionHeight);
    for (size_t i = 0; i < tab_order_.size(); ++i)
        if (Row* row = FindRow(tab_order_[i]))
            row->tab->move(kTabLeft + kTabWidth * int(i), kCaptionHeight);
    for (Row& row : rows_)
        if (row.active && row.widget)
            row.widget->setGeometry(kPanelMargin, kPanelTop, w - 2 * kPanelMargin, h - kPanelTop - 15);
    update();
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    Layout();
}

void MainWindow::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    PostToPanels({kUmMainWindowMoved, 0, 0, nullptr});
}

void MainWindow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const int w = width(), h = height();
    p.fillRect(0, 0, w, kCaptionHeight, kCaptionColor);
    p.fillRect(0, kCaptionHeight, w, h - kCaptionHeight, kFrameColor);
    p.fillRect(kFrame, kCaptionHeight, w - 2 * kFrame, h - kCaptionHeight - kFrame, Qt::white);
}

void MainWindow::ToggleMaximize()
{
    maximized_ = !maximized_;
    SkinButton* b = caption_buttons_[1];
    if (maximized_) {
        normal_geometry_ = geometry();
        b->SetImages(LoadSkinImages({"restore.png"}), 0);
        b->SetTooltipText(CtrlText(kRestoreTip));
        if (QScreen* s = screen())
            setGeometry(s->availableGeometry());
    } else {
        b->SetImages(LoadSkinImages({"max.png"}), 0);
        b->SetTooltipText(CtrlText(kCaptionButtons[1].tip));
        setGeometry(normal_geometry_);
    }
    b->resize(13, 13);
}

void MainWindow::changeEvent(QEvent* event)
{
    // The window manager's own maximise becomes ours, which fills the
    // available geometry and keeps the caption buttons right.
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMaximized)) {
        setWindowState(windowState() & ~Qt::WindowMaximized);
        if (!maximized_)
            ToggleMaximize();
    }
    QWidget::changeEvent(event);
}

void MainWindow::mousePressEvent(QMouseEvent* event)
{
    // A press a panel's widget passed up (it took no press of its own) is
    // not on the window's own surface: the window system would take the
    // pointer, and the panel's double click with it.
    if (event->button() != Qt::LeftButton || maximized_ || OverPanel(event->position().toPoint()))
        return QWidget::mousePressEvent(event);
    const Qt::Edges edges = FrameEdgesAt(size(), event->position().toPoint());
    if (QWindow* handle = windowHandle()) {
        const bool taken = env_.system_move_resize
                               ? env_.system_move_resize(handle, edges)
                               : (edges ? handle->startSystemResize(edges) : handle->startSystemMove());
        if (taken)
            return;
    }
    // Without the window system's help: follow the mouse (moving only).
    dragging_ = true;
    drag_offset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

bool MainWindow::OverPanel(const QPoint& pos) const
{
    for (const Row& row : rows_)
        if (row.active && row.widget && row.widget->isVisible() && row.widget->geometry().contains(pos))
            return true;
    return false;
}

void MainWindow::mouseMoveEvent(QMouseEvent* event)
{
    if (dragging_ && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPosition().toPoint() - drag_offset_);
        return;
    }
    if (!maximized_) {
        const Qt::Edges e = FrameEdgesAt(size(), event->position().toPoint());
        Qt::CursorShape shape = Qt::ArrowCursor;
        if (e == (Qt::LeftEdge | Qt::TopEdge) || e == (Qt::RightEdge | Qt::BottomEdge))
            shape = Qt::SizeFDiagCursor;
        else if (e == (Qt::RightEdge | Qt::TopEdge) || e == (Qt::LeftEdge | Qt::BottomEdge))
            shape = Qt::SizeBDiagCursor;
        else if (e & (Qt::LeftEdge | Qt::RightEdge))
            shape = Qt::SizeHorCursor;
        else if (e & (Qt::TopEdge | Qt::BottomEdge))
            shape = Qt::SizeVerCursor;
        setCursor(shape);
    }
    QWidget::mouseMoveEvent(event);
}

void MainWindow::mouseReleaseEvent(QMouseEvent* event)
{
    dragging_ = false;
    QWidget::mouseReleaseEvent(event);
}

void MainWindow::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && event->position().y() < kCaptionHeight) {
        ToggleMaximize();
        return;
    }
    QWidget::mouseDoubleClickEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (env_.on_close && !env_.on_close()) {
        event->ignore();
        return;
    }
    event->accept();
}

// ---- Messages ----

void MainWindow::PostToPanels(const HubMessage& m)
{
    for (const Row& row : rows_)
        if (row.window != kNoWindow)
            env_.hub->PostTo(row.window, m);
}

void MainWindow::SendToPanels(const HubMessage& m)
{
    for (const Row& row : rows_)
        if (row.window != kNoWindow)
            env_.hub->SendTo(row.window, m);
}

void MainWindow::PostToTemplate(int template_id, const HubMessage& m)
{
    for (const Row& row : rows_)
        if (row.template_id == template_id && row.window != kNoWindow)
            env_.hub->PostTo(row.window, m);
}

void MainWindow::Forward(const RelayMessage& relay)
{
    const HubMessage m{relay.message, relay.wparam, relay.lparam, relay.payload};
    if (relay.message == kUmAlarmEvent) {
        env_.hub->PostTo(kMainWindow, m);
        return;
    }
    if (relay.send)
        SendToPanels(m);
    else
        PostToPanels(m);
}

void MainWindow::OnAlarm(const HubMessage& m)
{
    // The message owns the record: ignoring it frees it.
    if (IsAppClosing())
        return;
    auto alarm = std::dynamic_pointer_cast<AlarmEvent>(m.payload);
    if (!alarm)
        return;
    const AlarmList::AddResult added = alarms_.Add(alarm);
    if (!added.kept)
        return;
    if (added.dropped) {
        const intptr_t address = reinterpret_cast<intptr_t>(added.dropped.get());
        PostToPanels({kUmAlarmRemove, 1, address, added.dropped});
    }
    if (added.show)
        PostToPanels({kUmAlarmEvent, reinterpret_cast<intptr_t>(alarm.get()), 0, alarm});
}

void MainWindow::OnBusy(bool busy)
{
    busy_.store(busy);
    for (Row& row : rows_)
        if (row.active && row.widget)
            row.widget->setEnabled(!busy);
}

void MainWindow::HandleMessage(const HubMessage& m)
{
    switch (m.message) {
    case kUmRelay:
        if (auto* record = dynamic_cast<const RelayPayload*>(m.payload.get()))
            Forward(record->relay);
        return;
    case kUmAlarmEvent:
        OnAlarm(m);
        return;
    case kUmAlarmFilter: {
        if (IsAppClosing())
            return;
        const uint32_t mask = alarms_.SetFilter(uint32_t(m.wparam), m.lparam);
        PostToPanels({kUmAlarmFilter, intptr_t(mask), m.lparam, nullptr});
        return;
    }
    case kUmAlarmRemove:
        alarms_.Clear();
        PostToPanels({kUmAlarmRemove, m.wparam, m.lparam, nullptr});
        return;
    case kUmOpLogWrite:
        if (auto* log = dynamic_cast<const OpLogPayload*>(m.payload.get())) {
            if (env_.write_op_log)
                env_.write_op_log(log->entry);
            else
                InsertOpLog(log->entry);
        }
        return;
    case kUmLiveError:
        PostToTemplate(panel::kLiveTemplate, {m.message, m.wparam, m.lparam, m.payload});
        return;
    case kUmPlaybackEvent:
        PostToTemplate(panel::kPlaybackTemplate, {m.message, m.wparam, m.lparam, m.payload});
        return;
    case kUmBusy:
        OnBusy(m.wparam != 0);
        return;
    default:
        return;
    }
}

// ---- Log-out and the next login ----

void MainWindow::WriteOpLog(int32_t action)
{
    const OpLogEntry entry = MakeOpLogEntry(action, std::time(nullptr));
    if (env_.write_op_log)
        env_.write_op_log(entry);
    else
        InsertOpLog(entry);
}

bool MainWindow::RunLogin()
{
    if (env_.run_login)
        return env_.run_login(this);
    LoginDialog dialog(env_.login);
    bool automatic = false;
    if (const int rc = dialog.LoadLoginUsers(&automatic)) {
        ShowErrorBox(rc, nullptr);
        return false;
    }
    // The log-out cleared the automatic login; the operator logs in again
    // in the language the client runs in.
    dialog.SetLanguageEnabled(false);
    return dialog.exec() == QDialog::Accepted;
}

void MainWindow::SwitchUser()
{
    if (ShowMessageBox(kMsgStringTable, this, kLogOutQuestionTextId, mb::kYesNo | mb::kIconQuestion | mb::kDefButton2) !=
        kIdYes)
        return;
    HidePanels();
    repaint();
    setEnabled(false);
    ShowBusyIndicator(this);
    WriteOpLog(oplog::kUserLogout);
    // Panels close their streams before another user comes.
    SendToPanels({kUmUserLoggingOut, 0, 0, nullptr});
    UserStore(user_store_).ClearAutoLogin(CurrentUser().id);
    hide();
    setEnabled(true);
    HideBusyIndicator();

    if (!RunLogin()) {
        SetAppClosing(true);
        QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
        return;
    }
    WriteOpLog(oplog::kUserLogin);
    SetUserName(CurrentUser().name);
    PostRelayMessage(0, kUmUserSwitched, 0, 0);
    show();
    SelectPanel(panel::kLive);
    update();
}

}  // namespace talvoro
