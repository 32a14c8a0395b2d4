// The cloud account's native dialogs over cloud_dialog_model.h:
//   CCloudLoginXP        account and password, the server menu, the login
//                        on a thread of its own; fills a CloudPageResult
//   CCloudAccountInfoDlg the details of a signed-in account
// Control ids as property "ctrl_id", captions CTRLSTRINGTABLE, codes
// through ShowErrorBox. The blocking cloud calls run through a
// CloudCallGate: their reports reach the dialog through a GuiCallQueue
// while it is open and are dropped once it has ended, and a dialog that
// ends never waits for its call.
#pragma once

#include <QDialog>
#include <QPoint>
#include <QRect>
#include <functional>
#include <memory>
#include <string>

#include "cloud_dialog_model.h"

class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QToolButton;

namespace talvoro {

class ClientSettings;
class GuiCallQueue;

namespace cloudctl {
// The native login.
inline constexpr int kAccount = 1407;
inline constexpr int kPassword = 1408;
inline constexpr int kLogin = 1409;
inline constexpr int kAccountLabel = 1411;
inline constexpr int kPasswordLabel = 1412;
inline constexpr int kServer = 1413;
inline constexpr int kTitle = 1414;
inline constexpr int kClose = 1415;
inline constexpr int kCloseTip = 399;
inline constexpr int kServerMenu = 636;
// The account details: title, labels 1381 to 1389 and their value fields.
inline constexpr int kInfoTitle = 610;
inline constexpr int kInfoLabels[9] = {1381, 1382, 1383, 1384, 1385, 1386, 1387, 1388, 1389};
inline constexpr int kInfoValues[9] = {1351, 1362, 1363, 1375, 1376, 1377, 1378, 1379, 1380};
}  // namespace cloudctl

// The native login's colours: the top band and the frame around the white
// inside.
inline constexpr QRgb kCloudLoginBand = 0xFF484E5C;
inline constexpr QRgb kCloudLoginFrame = 0xFF19BFFD;
inline constexpr int kCloudLoginBandHeight = 23;
inline constexpr int kCloudLoginFrameWidth = 2;

// What the dialogs consult; every member may stay empty.
struct CloudDialogEnv {
    ClientSettings* settings = nullptr;  // cloud_server read and written; null: defaults, nothing written
    std::function<std::string()> language_id;  // null: the client's current language
    // The server of a cloud_server value (0 by language); null: the [Cloud]
    // hosts on their ports.
    std::function<CloudEndpoint(int cloud_server, const std::string& language_id)> endpoint;
    CloudLoginCall login;  // null: through the client core's cloud seam
    CloudFindCall find;  // null: CloudRequest with the settings' [Cloud]
};

// Runs the web-page dialog on the page of mode for the record (the
// caller's, opttype -1); the dialog's result (1 OK, 0 Cancel).
using CloudWebPageRunner = std::function<int(QWidget* page, int mode, CloudPageResult* result)>;

// What the dialogs read from their env: the language's id, the settings,
// [Cloud], the server of a cloud_server value; SaveCloudServer writes
// cloud_server to config.ini (nothing without settings).
std::string CloudDialogLanguage(const CloudDialogEnv& env);
AppSettings CloudDialogSettings(const CloudDialogEnv& env);
CloudServiceSettings CloudDialogService(const CloudDialogEnv& env);
CloudEndpoint CloudDialogEndpoint(const CloudDialogEnv& env, int cloud_server, const std::string& language);
void SaveCloudServer(const CloudDialogEnv& env, int cloud_server);

// The window position after a drag: moved by the cursor's movement, then
// pulled back inside area.
QPoint DraggedWindowPosition(const QRect& window, const QPoint& cursor_move, const QRect& area);

class CCloudLoginXP : public QDialog {
public:
    explicit CCloudLoginXP(CloudDialogEnv env, QWidget* parent = nullptr);
    ~CCloudLoginXP() override;

    // The caller's record (opttype -1 and status 1 preset by the caller).
    void SetResult(CloudPageResult* result) { result_ = result; }
    int Choice() const { return choice_; }

    // The login button: the account and password into the record, -56 for
    // an empty account, else the login thread.
    void Login();
    bool LoginRunning() const { return running_; }
    // The server menu as it opens: texts of the language, the current
    // choice checked.
    QMenu* ServerMenu() const { return menu_; }
    void PrepareServerMenu();
    void ChooseServer(int command);
    // The close button and the window manager's close: Cancel unless the
    // record's status is 0.
    void CloseWindow();

    QWidget* Control(int id) const;
    QLineEdit* AccountBox() const { return account_; }
    QLineEdit* PasswordBox() const { return password_; }
    // The queued reports of the login thread, run now (tests).
    void RunPendingCalls();

    void done(int result) override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void LoginDone(int result);
    void ShowInputs(bool show);
    void Layout();
    std::string Language() const;
    CloudEndpoint Endpoint(int cloud_server) const;

    CloudDialogEnv env_;
    CloudPageResult* result_ = nullptr;
    int choice_ = 1;
    QLabel* title_ = nullptr;
    QLabel* account_label_ = nullptr;
    QLabel* password_label_ = nullptr;
    QLineEdit* account_ = nullptr;
    QLineEdit* password_ = nullptr;
    QPushButton* login_ = nullptr;
    QToolButton* server_ = nullptr;
    QToolButton* close_ = nullptr;
    QMenu* menu_ = nullptr;
    bool dragging_ = false;
    QPoint last_cursor_;
    bool running_ = false;
    std::unique_ptr<GuiCallQueue> calls_;
    std::unique_ptr<CloudCallGate> gate_;
};

class CCloudAccountInfoDlg : public QDialog {
public:
    explicit CCloudAccountInfoDlg(CloudDialogEnv env, QWidget* parent = nullptr);
    ~CCloudAccountInfoDlg() override;

    // Before the dialog runs: the account's name (its text in the device tree).
    void SetAccount(const std::string& account) { account_ = account; }
    // Starts the details' thread (done when the dialog is shown).
    void Load();
    bool Loading() const { return running_; }

    QLineEdit* Value(int index) const { return values_[index]; }
    QLabel* Label(int index) const { return labels_[index]; }
    void RunPendingCalls();

    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void Loaded(int result, const CloudAccountInfo& info, const std::string& host);
    void ShowFields(bool show);

    CloudDialogEnv env_;
    std::string account_;
    bool started_ = false;
    bool running_ = false;
    QLabel* labels_[9] = {};
    QLineEdit* values_[9] = {};
    std::unique_ptr<GuiCallQueue> calls_;
    std::unique_ptr<CloudCallGate> gate_;
};

}  // namespace talvoro
