// LoginDialog: the borderless login window shown at start (unless the last
// user logs in automatically) and after a log-out. It shows a LoginModel:
// a user list (1009), the password box (1001, a LimitLineEdit taking
// 0-9, a-z, A-Z, at most 63 characters, no context menu and no paste), the
// language list (1002), image check boxes for "remember password" (1008)
// and "automatic login" (1309), and the image buttons Login (1003) and
// Cancel (1004). Texts are CTRLSTRINGTABLE texts under the controls' ids
// (property "ctrl_id"); a wrong password shows MSGSTRINGTABLE 131.
//
// Use: construct, LoadLoginUsers; when it reports an automatic login,
// CurrentUser is set and the dialog is not shown; otherwise exec():
// Accepted means CurrentUser is set, Rejected that the operator gave up.
// Enter and Escape do nothing; the window is moved by dragging its
// background. It paints "login_bk_img.png", then "login_kb_ctrl.png",
// both stretched over the window, from the folder "image".
#pragma once

#include <QCheckBox>
#include <QColor>
#include <QDialog>
#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QToolButton>
#include <memory>

#include "login_model.h"

class QComboBox;
class QLabel;

namespace talvoro {

class LimitLineEdit;

// A push button drawn with one image while the mouse is over it and
// another otherwise (stretched), its text in white on top.
class ImageButton : public QToolButton {
public:
    ImageButton(const char* hover_image, const char* normal_image, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap hover_;
    QPixmap normal_;
};

// A check box drawn as a "checked" or "unchecked" image with its text
// beside it (white unless set), in every state.
class ImageCheckBox : public QCheckBox {
public:
    ImageCheckBox(const char* checked_image, const char* unchecked_image, QWidget* parent = nullptr);
    void SetTextColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QPixmap checked_;
    QPixmap unchecked_;
    QColor text_color_ = Qt::white;
};

class LoginDialog : public QDialog {
public:
    explicit LoginDialog(LoginModelEnv env = {}, QWidget* parent = nullptr);
    ~LoginDialog() override;

    // Loads the dialog's users (see LoginModel::LoadLoginUsers).
    int LoadLoginUsers(bool* automatic);
    // The login after a log-out keeps the language.
    void SetLanguageEnabled(bool enabled);
    LoginModel& Model() { return model_; }

    // The controls, by id, for the main window's and the tests' use.
    QComboBox* UserBox() const { return user_box_; }
    LimitLineEdit* PasswordBox() const { return password_; }
    QComboBox* LanguageBox() const { return language_box_; }
    QCheckBox* RememberBox() const { return remember_; }
    QCheckBox* AutoLoginBox() const { return auto_login_; }
    QToolButton* LoginButton() const { return login_; }
    QToolButton* CancelButton() const { return cancel_; }

    // The size of the background image (a fixed size when it is missing).
    static QSize DefaultSize();

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void Initialise();
    void ApplyTexts();
    // Shows the model's state in the controls.
    void Sync();
    void OnLogin();

    LoginModel model_;
    bool initialised_ = false;
    QImage background_;
    QImage controls_;
    QComboBox* user_box_ = nullptr;
    LimitLineEdit* password_ = nullptr;
    QComboBox* language_box_ = nullptr;
    ImageCheckBox* remember_ = nullptr;
    ImageCheckBox* auto_login_ = nullptr;
    ImageButton* login_ = nullptr;
    ImageButton* cancel_ = nullptr;
    QLabel* labels_[3] = {};
    bool dragging_ = false;
    QPoint drag_offset_;
};

}  // namespace talvoro
