/*
 * Implements the native login and account details dialogs, plus the helpers that read language,
 * settings and server from a CloudDialogEnv with a fallback for what is absent. Both dialogs
 * follow one path: a blocking cloud call goes through a CloudCallGate, its report is posted to the
 * dialog's GuiCallQueue, and a completion method updates the widgets. The flag running_ spans the
 * time from start to report and tells who still has to hide the busy indicator. Ending a dialog
 * closes the gate first, so late reports change nothing. The login writes into a record owned by
 * the caller, which must be set before Login and outlive the dialog's run.
 */
#include "cloud_dialogs.h"

#include <QAction>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include "app_settings.h"
#include "app_widgets.h"
#include "busy_indicator.h"
#include "device_dialogs.h"
#include "gui_call_queue.h"
#include "language.h"
#include "message_box.h"
#include "qr_bitmap.h"
#include "text_ids.h"
#include "ui_texts.h"

namespace talvoro {

// The env's own function wins, then the client's current language; with neither, the id is empty.
std::string CloudDialogLanguage(const CloudDialogEnv& env)
{
    if (env.language_id)
        return env.language_id();
    if (auto current = ClientLanguage().Current())
        return current->id;
    return {};
}

AppSettings CloudDialogSettings(const CloudDialogEnv& env) { return env.settings ? env.settings->Settings() : AppSettings{}; }

CloudServiceSettings CloudDialogService(const CloudDialogEnv& env)
{
    return env.settings ? env.settings->CloudSettings() : CloudServiceSettings{};
}

// An endpoint function in the env replaces the whole lookup. Otherwise the server is put into a
// copy of the settings, so asking for a server's address never changes the stored choice.
CloudEndpoint CloudDialogEndpoint(const CloudDialogEnv& env, int cloud_server, const std::string& language)
{
    if (env.endpoint)
        return env.endpoint(cloud_server, language);
    AppSettings s = CloudDialogSettings(env);
    s.cloud_server = uint8_t(cloud_server);
    return ChooseCloudEndpoint(s, language, CloudDialogService(env).hosts);
}

// Starts from the current settings and changes one field, so the others keep their values;
// SetSettings has to come before WriteSettings for the new value to be the one written.
void SaveCloudServer(const CloudDialogEnv& env, int cloud_server)
{
    if (!env.settings)
        return;
    AppSettings s = env.settings->Settings();
    s.cloud_server = uint8_t(cloud_server);
    env.settings->SetSettings(s);
    env.settings->WriteSettings();
}

namespace {

QString Text(int id) { return QString::fromStdString(CtrlText(id)); }

}  // namespace

// A window at (100, 50) whose cursor moved by (-120, 10) asks for (-20, 60); KeepPopupInside then
// corrects that against the area.
QPoint DraggedWindowPosition(const QRect& window, const QPoint& cursor_move, const QRect& area)
{
    const QrPoint p = KeepPopupInside(window.x() + cursor_move.x(), window.y() + cursor_move.y(), window.width(),
                                      window.height(), area.x(), area.y(), area.width(), area.height());
    return {p.x, p.y};
}

// ---- CCloudLoginXP ----

CCloudLoginXP::CCloudLoginXP(CloudDialogEnv env, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), env_(std::move(env)),
      calls_(std::make_unique<GuiCallQueue>())
{
    GuiCallQueue* q = calls_.get();
    // The gate posts through a raw pointer to the queue. calls_ is declared before gate_, so
    // members are destroyed with the gate first and the queue outlives it; keep that order.
    gate_ = std::make_unique<CloudCallGate>([q](std::function<void()> call) { q->Post(std::move(call)); });
    setWindowTitle(Text(cloudctl::kTitle));
    resize(455, 150);

    title_ = WithCtrlId(new QLabel(Text(cloudctl::kTitle), this), cloudctl::kTitle);
    title_->setStyleSheet("color: white; background: transparent;");
    account_label_ = WithCtrlId(new QLabel(Text(cloudctl::kAccountLabel), this), cloudctl::kAccountLabel);
    password_label_ = WithCtrlId(new QLabel(Text(cloudctl::kPasswordLabel), this), cloudctl::kPasswordLabel);
    for (QLabel* l : {account_label_, password_label_})
        l->setStyleSheet("color: black; background: transparent;");
    account_ = WithCtrlId(new QLineEdit(this), cloudctl::kAccount);
    account_->setMaxLength(kCloudLoginAccountChars);
    password_ = WithCtrlId(new QLineEdit(this), cloudctl::kPassword);
    password_->setMaxLength(kCloudLoginPasswordChars);
    password_->setEchoMode(QLineEdit::Password);
    login_ = WithCtrlId(new QPushButton(Text(cloudctl::kLogin), this), cloudctl::kLogin);
    connect(login_, &QPushButton::clicked, this, [this] { Login(); });

    // Image buttons: white is the images' background in every state.
    const QString flat = "QToolButton { border: none; background: white; }"
                         "QToolButton::menu-indicator { image: none; }";
    server_ = WithCtrlId(new QToolButton(this), cloudctl::kServer);
    server_->setIcon(QIcon(LoadAppBitmap("server.png")));
    server_->setStyleSheet(flat);
    menu_ = new QMenu(server_);
    // Only the command numbers matter here, so the choice passed in is arbitrary. Captions and
    // check marks are filled in by PrepareServerMenu each time the menu opens.
    for (const CloudServerMenuEntry& e : CloudServerMenu(1)) {
        QAction* a = menu_->addAction(QString());
        a->setData(e.command);
        a->setCheckable(true);
        connect(a, &QAction::triggered, this, [this, command = e.command] { ChooseServer(command); });
    }
    connect(menu_, &QMenu::aboutToShow, this, [this] { PrepareServerMenu(); });
    server_->setMenu(menu_);
    server_->setPopupMode(QToolButton::InstantPopup);
    close_ = WithCtrlId(new QToolButton(this), cloudctl::kClose);
    close_->setIcon(QIcon(LoadAppBitmap("close.png")));
    close_->setStyleSheet(flat);
    close_->setToolTip(Text(cloudctl::kCloseTip));
    connect(close_, &QToolButton::clicked, this, [this] { CloseWindow(); });

    // A login without a visit to the menu uses this choice, worked out from the saved settings,
    // the language and the configured hosts.
    choice_ = CloudServerChoice(CloudDialogSettings(env_), Language(), CloudDialogService(env_).hosts);
    Layout();
    account_->setFocus();
}

CCloudLoginXP::~CCloudLoginXP()
{
    // Covers a dialog destroyed without done(). After done() running_ is already false, so the
    // indicator is not hidden a second time.
    gate_->Close();
    if (running_)
        HideBusyIndicator();
}

std::string CCloudLoginXP::Language() const { return CloudDialogLanguage(env_); }

CloudEndpoint CCloudLoginXP::Endpoint(int cloud_server) const { return CloudDialogEndpoint(env_, cloud_server, Language()); }

// The right-hand controls are placed from the right edge. At a width of 455 the server button
// starts at 412, exactly where the title (10 + 402) ends, and the close button at 432.
void CCloudLoginXP::Layout()
{
    const int w = width();
    close_->setGeometry(w - 23, 5, 13, 13);
    server_->setGeometry(w - 43, 4, 15, 15);
    title_->setGeometry(10, 0, w - 53, kCloudLoginBandHeight);
    account_label_->setGeometry(20, 44, 90, 22);
    account_->setGeometry(115, 44, 200, 22);
    password_label_->setGeometry(20, 80, 90, 22);
    password_->setGeometry(115, 80, 200, 22);
    login_->setGeometry(w - 120, 58, 100, 30);
}

void CCloudLoginXP::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    Layout();
}

QWidget* CCloudLoginXP::Control(int id) const
{
    for (QWidget* w : std::initializer_list<QWidget*>{title_, account_label_, password_label_, account_, password_,
                                                      login_, server_, close_})
        if (w->property(kCtrlIdProperty).toInt() == id)
            return w;
    return nullptr;
}

// Actions are matched by the command number stored in their data, not by position, so the order of
// the entries may change.
void CCloudLoginXP::PrepareServerMenu()
{
    const std::vector<CloudServerMenuEntry> entries = CloudServerMenu(choice_);
    for (QAction* a : menu_->actions())
        for (const CloudServerMenuEntry& e : entries)
            if (a->data().toInt() == e.command)
                a->setChecked(e.checked);
    for (const CloudServerMenuEntry& e : entries)
        SetMenuText(menu_, e.command, e.command);
}

// A command that stands for no server gives 0 and is ignored. A valid choice is saved at once,
// whether or not a login follows.
void CCloudLoginXP::ChooseServer(int command)
{
    const int server = CloudServerOfCommand(command);
    if (server == 0)
        return;
    choice_ = server;
    SaveCloudServer(env_, server);
}

// The title and the close button are left out on purpose: the user can still cancel while a login
// runs.
void CCloudLoginXP::ShowInputs(bool show)
{
    for (QWidget* w : std::initializer_list<QWidget*>{login_, account_label_, password_label_, password_, account_,
                                                      server_})
        w->setVisible(show);
}

// Does nothing while a login is running or when no record was set. The account goes into the
// record before it is checked, so a rejected one is stored there too.
void CCloudLoginXP::Login()
{
    if (running_ || !result_)
        return;
    const std::string account = CutToChars(account_->text().toStdString(), kCloudLoginAccountChars);
    result_->username = account;
    if (const int check = CloudLoginCheck(account)) {
        ShowErrorBox(check, this);
        return;
    }
    // After a failed attempt the record still holds the earlier password; it is wiped before the
    // assignment replaces it.
    WipeSecret(result_->password);
    result_->password = CutToChars(password_->text().toStdString(), kCloudLoginPasswordChars);
    running_ = true;
    ShowInputs(false);
    ShowBusyIndicator(this);
    CloudLoginCall login = env_.login ? env_.login : SeamCloudLogin();
    // The thread works on copies; the password's copy is wiped when it ends.
    gate_->Run(
        [login = std::move(login), endpoint = Endpoint(choice_), account, password = result_->password]() mutable {
            // The code is kept in r so that the wipe fits between the call and the return; the
            // lambda is mutable because captured copies are otherwise const. The endpoint was
            // resolved during capture, on the GUI thread, so the worker thread never touches the
            // dialog's env or choice.
            const int r = login(endpoint, account, password);
            WipeSecret(password);
            return r;
        },
        [this](int result) { LoginDone(result); });
}

void CCloudLoginXP::LoginDone(int result)
{
    // A report queued just before the dialog ended changes nothing.
    if (gate_->Closed())
        return;
    // Cleared before anything else, so that a retry is accepted and done() does not hide the
    // indicator again.
    running_ = false;
    HideBusyIndicator();
    // A failure brings the inputs back for another try and leaves the record's status as the
    // caller preset it, so closing afterwards still means Cancel.
    if (result != 0) {
        ShowInputs(true);
        ShowErrorBox(result, this);
        return;
    }
    if (result_) {
        result_->opttype = kCloudOpLoggedIn;
        result_->status = 0;
    }
    CloseWindow();
}

// The record alone decides the result: status 0, set by LoginDone, gives OK, and the preset 1
// gives Cancel.
void CCloudLoginXP::CloseWindow() { done(result_ && result_->status == 0 ? kDialogOk : kDialogCancel); }

// QDialog's accept and reject also end here, so every regular way out closes the gate and removes
// the indicator.
void CCloudLoginXP::done(int result)
{
    // From now on no report of the login reaches the record.
    gate_->Close();
    if (running_) {
        running_ = false;
        HideBusyIndicator();
    }
    QDialog::done(result);
}

void CCloudLoginXP::RunPendingCalls() { calls_->RunPending(); }

void CCloudLoginXP::closeEvent(QCloseEvent* event)
{
    // Ignored so that Qt does not carry out the close itself; CloseWindow ends the dialog and
    // picks the result from the record, where QDialog's own handler would reject.
    event->ignore();
    CloseWindow();
}

void CCloudLoginXP::keyPressEvent(QKeyEvent* event)
{
    // A swallowed key never reaches QDialog, whose default handling ends the dialog on Escape.
    if (SwallowDialogKey(event))
        return;
    QDialog::keyPressEvent(event);
}

void CCloudLoginXP::paintEvent(QPaintEvent*)
{
    // Painted straight into the backing store, which reaches the screen in
    // one step; an extra pixmap would only add a copy (and, for a face this
    // size, Qt's threaded image blending).
    QPainter p(this);
    // The order matters, as each fill covers part of the one before. At 455 by 150 the white area
    // starts at (2, 23) and measures 451 by 125, which leaves the frame colour 2 pixels wide at
    // the left, right and bottom.
    p.fillRect(rect(), QColor::fromRgba(kCloudLoginFrame));
    p.fillRect(0, 0, width(), kCloudLoginBandHeight, QColor::fromRgba(kCloudLoginBand));
    p.fillRect(kCloudLoginFrameWidth, kCloudLoginBandHeight, width() - 2 * kCloudLoginFrameWidth,
               height() - kCloudLoginBandHeight - kCloudLoginFrameWidth, Qt::white);
}

void CCloudLoginXP::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        dragging_ = true;
        // Global coordinates, because positions relative to the window would shift as the window
        // itself moves.
        last_cursor_ = event->globalPosition().toPoint();
    }
    QDialog::mousePressEvent(event);
}

void CCloudLoginXP::mouseMoveEvent(QMouseEvent* event)
{
    if (dragging_) {
        const QPoint cursor = event->globalPosition().toPoint();
        QScreen* screen = QGuiApplication::screenAt(cursor);
        // The cursor can be at a point that belongs to no screen. The dialog's own screen is tried
        // next, then the primary one, and last the window's present rectangle stands in as the
        // area.
        if (!screen)
            screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
        const QRect area = screen ? screen->availableGeometry() : QRect(pos(), size());
        move(DraggedWindowPosition(frameGeometry(), cursor - last_cursor_, area));
        // Advanced on every move, even when the window was held at an edge. If the cursor runs 30
        // pixels past the point where the window stopped and then returns by 10, the window
        // follows those 10 at once.
        last_cursor_ = cursor;
    }
    QDialog::mouseMoveEvent(event);
}

void CCloudLoginXP::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        dragging_ = false;
    QDialog::mouseReleaseEvent(event);
}

// ---- CCloudAccountInfoDlg ----

CCloudAccountInfoDlg::CCloudAccountInfoDlg(CloudDialogEnv env, QWidget* parent)
    : QDialog(parent), env_(std::move(env)), calls_(std::make_unique<GuiCallQueue>())
{
    GuiCallQueue* q = calls_.get();
    gate_ = std::make_unique<CloudCallGate>([q](std::function<void()> call) { q->Post(std::move(call)); });
    setWindowTitle(Text(cloudctl::kInfoTitle));
    auto* grid = new QGridLayout;
    for (int i = 0; i < 9; ++i) {
        // Index i ties together a label, its value field and the grid row, and Loaded fills the
        // fields by the same index: row 1 pairs label 1382 with field 1362.
        labels_[i] = WithCtrlId(new QLabel(Text(cloudctl::kInfoLabels[i]), this), cloudctl::kInfoLabels[i]);
        values_[i] = WithCtrlId(new QLineEdit(this), cloudctl::kInfoValues[i]);
        values_[i]->setEnabled(false);  // display only
        values_[i]->setMinimumWidth(220);
        grid->addWidget(labels_[i], i, 0);
        grid->addWidget(values_[i], i, 1);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // Both buttons merely end the dialog; the fields are disabled and nothing is read back from
    // them.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { done(kDialogOk); });
    connect(buttons, &QDialogButtonBox::rejected, this, [this] { done(kDialogCancel); });
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(buttons);
}

CCloudAccountInfoDlg::~CCloudAccountInfoDlg()
{
    gate_->Close();
    if (running_)
        HideBusyIndicator();
}

void CCloudAccountInfoDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Showing the dialog again after it was hidden does not start a second request.
    if (!started_)
        Load();
}

void CCloudAccountInfoDlg::ShowFields(bool show)
{
    for (int i = 0; i < 9; ++i) {
        labels_[i]->setVisible(show);
        values_[i]->setVisible(show);
    }
}

void CCloudAccountInfoDlg::Load()
{
    if (started_)
        return;
    // Never reset, so one dialog object asks once; after a failure a new dialog is needed to try
    // again.
    started_ = true;
    running_ = true;
    const std::string language = CloudDialogLanguage(env_);
    const int cloud_server = CloudDialogSettings(env_).cloud_server;
    const CloudEndpoint endpoint = CloudDialogEndpoint(env_, cloud_server, language);
    CloudFindCall find = env_.find;
    if (!find)
        find = RequestCloudFind(CloudDialogService(env_));
    ShowFields(false);
    ShowBusyIndicator(this);
    // Shared by the thread and the report, so the thread still has valid memory to write to when
    // the dialog is destroyed before the call returns.
    auto info = std::make_shared<CloudAccountInfo>();
    gate_->Run([find = std::move(find), endpoint, account = account_,
                info] { return find(endpoint, account, info.get()); },
               [this, info, host = endpoint.host](int result) { Loaded(result, *info, host); });
}

void CCloudAccountInfoDlg::Loaded(int result, const CloudAccountInfo& info, const std::string& host)
{
    if (gate_->Closed())
        return;
    running_ = false;
    HideBusyIndicator();
    // The fields return before the result is looked at, so after a failure the dialog stays open
    // with its values empty.
    ShowFields(true);
    if (result != 0) {
        // Every failure reads as a network error.
        ShowErrorBox(kAppNetworkError, this);
        return;
    }
    // The loop reads nine entries unchecked, so CloudAccountInfoFields has to return at least
    // nine, in the order of the labels.
    const std::vector<std::string> fields = CloudAccountInfoFields(account_, host, info);
    for (int i = 0; i < 9; ++i)
        values_[i]->setText(QString::fromStdString(fields[size_t(i)]));
}

void CCloudAccountInfoDlg::done(int result)
{
    // Closing the gate first cuts off a pending report; the dialog then ends without waiting for
    // the call.
    gate_->Close();
    if (running_) {
        running_ = false;
        HideBusyIndicator();
    }
    QDialog::done(result);
}

void CCloudAccountInfoDlg::RunPendingCalls() { calls_->RunPending(); }

}  // namespace talvoro
