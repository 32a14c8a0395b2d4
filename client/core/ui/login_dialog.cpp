#include "login_dialog.h"

#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QWindow>

#include "app_widgets.h"
#include "limit_line_edit.h"
#include "message_box.h"
#include "ui_texts.h"

namespace talvoro {

namespace {

constexpr char kBackgroundImage[] = "login_bk_img.png";
constexpr char kControlsImage[] = "login_kb_ctrl.png";
const QSize kFallbackSize(440, 300);

void SetCtrlId(QWidget* w, int id) { w->setProperty(kCtrlIdProperty, id); }

QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// ---- ImageButton ----

// The faces keep their transparency: the rounded corners show the window's
// background rather than white.
ImageButton::ImageButton(const char* hover_image, const char* normal_image, QWidget* parent)
    : QToolButton(parent),
      hover_(QPixmap::fromImage(LoadAppImage(hover_image))),
      normal_(QPixmap::fromImage(LoadAppImage(normal_image)))
{
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

void ImageButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QPixmap& face = underMouse() && !hover_.isNull() ? hover_ : normal_;
    if (!face.isNull())
        p.drawPixmap(rect(), face);
    else
        p.fillRect(rect(), QColor(25, 191, 253));
    p.setPen(Qt::white);
    p.drawText(rect().translated(isDown() ? 1 : 0, isDown() ? 1 : 0), Qt::AlignCenter, text());
    if (hasFocus()) {
        p.setPen(QPen(Qt::white, 1, Qt::DotLine));
        p.drawRect(rect().adjusted(2, 2, -3, -3));
    }
}

// ---- ImageCheckBox ----

ImageCheckBox::ImageCheckBox(const char* checked_image, const char* unchecked_image, QWidget* parent)
    : QCheckBox(parent),
      checked_(QPixmap::fromImage(LoadAppImage(checked_image))),
      unchecked_(QPixmap::fromImage(LoadAppImage(unchecked_image)))
{
    setCursor(Qt::PointingHandCursor);
}

void ImageCheckBox::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    if (!isEnabled())
        p.setOpacity(0.5);
    const QPixmap& mark = isChecked() ? checked_ : unchecked_;
    int x = 0;
    if (!mark.isNull()) {
        p.drawPixmap(0, (height() - mark.height()) / 2, mark);
        x = mark.width() + 4;
    }
    p.setPen(text_color_);
    p.drawText(QRect(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

bool ImageCheckBox::hitButton(const QPoint& pos) const { return rect().contains(pos); }

void ImageCheckBox::SetTextColor(const QColor& color)
{
    text_color_ = color;
    update();
}

// ---- LoginDialog ----

QSize LoginDialog::DefaultSize()
{
    const QImage bk = LoadAppImage(kBackgroundImage);
    return bk.isNull() ? kFallbackSize : bk.size();
}

LoginDialog::LoginDialog(LoginModelEnv env, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), model_(std::move(env))
{
    background_ = LoadAppImage(kBackgroundImage);
    controls_ = LoadAppImage(kControlsImage);
    setFixedSize(background_.isNull() ? kFallbackSize : background_.size());

    // Laid out on the drawn panels of the controls image (440 x 300).
    const int labels_x = 60, boxes_x = 160, box_w = 220, box_h = 26;
    const int ids[3] = {login_ctrl::kUserLabel, login_ctrl::kPasswordLabel, login_ctrl::kLanguageLabel};
    for (int i = 0; i < 3; ++i) {
        labels_[i] = new QLabel(this);
        SetCtrlId(labels_[i], ids[i]);
        labels_[i]->setGeometry(labels_x, 86 + i * 40, boxes_x - labels_x - 8, box_h);
        labels_[i]->setAttribute(Qt::WA_TranslucentBackground);
        labels_[i]->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    }

    user_box_ = new QComboBox(this);
    SetCtrlId(user_box_, login_ctrl::kUser);
    user_box_->setGeometry(boxes_x, 86, box_w, box_h);

    password_ = new LimitLineEdit(this);
    SetCtrlId(password_, login_ctrl::kPassword);
    password_->setGeometry(boxes_x, 126, box_w, box_h);
    password_->setEchoMode(QLineEdit::Password);
    password_->setMaxLength(int(kUserPasswordChars));
    password_->SetLimits(LoginPasswordLimits());
    password_->SetPasteBlocked(true);
    password_->setContextMenuPolicy(Qt::NoContextMenu);

    language_box_ = new QComboBox(this);
    SetCtrlId(language_box_, login_ctrl::kLanguage);
    language_box_->setGeometry(boxes_x, 166, box_w, box_h);

    remember_ = new ImageCheckBox("check.png", "uncheck.png", this);
    SetCtrlId(remember_, login_ctrl::kRemember);
    remember_->setGeometry(labels_x, 204, 164, 22);
    auto_login_ = new ImageCheckBox("check.png", "uncheck.png", this);
    SetCtrlId(auto_login_, login_ctrl::kAutoLogin);
    auto_login_->setGeometry(labels_x + 170, 204, 170, 22);

    login_ = new ImageButton("bt_loginin.png", "bt_loginout.png", this);
    SetCtrlId(login_, login_ctrl::kLogin);
    login_->setGeometry(boxes_x, 242, 104, 32);
    cancel_ = new ImageButton("bt_loginin.png", "bt_loginout.png", this);
    SetCtrlId(cancel_, login_ctrl::kCancel);
    cancel_->setGeometry(boxes_x + 116, 242, 104, 32);

    connect(login_, &QToolButton::clicked, this, [this] { OnLogin(); });
    connect(cancel_, &QToolButton::clicked, this, [this] { reject(); });
    connect(user_box_, &QComboBox::activated, this, [this](int index) {
        model_.SelectUser(index);
        Sync();
    });
    connect(remember_, &QCheckBox::clicked, this, [this](bool checked) {
        model_.ClickRemember(checked);
        Sync();
    });
    connect(auto_login_, &QCheckBox::clicked, this, [this](bool checked) {
        model_.ClickAuto(checked);
        Sync();
    });
    connect(password_, &QLineEdit::textChanged, this,
            [this](const QString& text) { model_.SetPasswordText(text.toStdString()); });
    connect(language_box_, &QComboBox::activated, this, [this](int index) {
        if (model_.ChooseLanguage(index)) {
            ApplyTexts();
            update();
        }
        Sync();
    });
}

LoginDialog::~LoginDialog() = default;

int LoginDialog::LoadLoginUsers(bool* automatic) { return model_.LoadLoginUsers(automatic); }

void LoginDialog::SetLanguageEnabled(bool enabled)
{
    model_.SetLanguageEnabled(enabled);
    language_box_->setEnabled(enabled);
}

void LoginDialog::showEvent(QShowEvent* event)
{
    if (!initialised_)
        Initialise();
    QDialog::showEvent(event);
}

void LoginDialog::Initialise()
{
    initialised_ = true;
    ApplyTexts();
    model_.Open();
    language_box_->clear();
    for (const LanguageRecord& r : model_.Languages())
        language_box_->addItem(Q(r.name), Q(r.id));
    language_box_->setCurrentIndex(model_.SelectedLanguage());
    user_box_->clear();
    for (const LoginUserItem& u : model_.Users())
        user_box_->addItem(Q(u.name), u.id);
    user_box_->setCurrentIndex(model_.SelectedUser());
    SetVersionedTitle(this);
    Sync();
}

void LoginDialog::ApplyTexts()
{
    for (int id : kLoginTextIds)
        SetCtrlText(this, id, CtrlTextKind::DialogItem);
}

void LoginDialog::Sync()
{
    remember_->setChecked(model_.RememberChecked());
    auto_login_->setChecked(model_.AutoChecked());
    auto_login_->setEnabled(model_.AutoEnabled());
    language_box_->setEnabled(model_.LanguageEnabled());
    language_box_->setCurrentIndex(model_.SelectedLanguage());
    const QString password = Q(model_.PasswordText());
    if (password_->text() != password)
        password_->setText(password);
}

void LoginDialog::OnLogin()
{
    model_.SetPasswordText(password_->text().toStdString());
    switch (model_.Login()) {
    case LoginModel::LoginOutcome::NoUser:
        return;
    case LoginModel::LoginOutcome::WrongPassword:
        // The typed text stays for the operator to correct.
        ShowMessageBox(kMsgStringTable, this, kWrongPasswordTextId, mb::kOk | mb::kIconError);
        return;
    case LoginModel::LoginOutcome::Accepted:
        accept();
        return;
    }
}

void LoginDialog::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    if (background_.isNull())
        p.fillRect(rect(), QColor(25, 60, 110));
    else
        p.drawImage(rect(), background_);
    if (!controls_.isNull())
        p.drawImage(rect(), controls_);
    p.setPen(Qt::white);
    p.drawText(QRect(16, 8, width() - 32, 24), Qt::AlignLeft | Qt::AlignVCenter, windowTitle());
}

void LoginDialog::keyPressEvent(QKeyEvent* event)
{
    if (!SwallowDialogKey(event))
        QDialog::keyPressEvent(event);
}

void LoginDialog::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QDialog::mousePressEvent(event);
    // The window system moves the window where it can; otherwise follow
    // the mouse ourselves.
    if (windowHandle() && windowHandle()->startSystemMove())
        return;
    dragging_ = true;
    drag_offset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void LoginDialog::mouseMoveEvent(QMouseEvent* event)
{
    if (dragging_ && (event->buttons() & Qt::LeftButton))
        move(event->globalPosition().toPoint() - drag_offset_);
    else
        QDialog::mouseMoveEvent(event);
}

void LoginDialog::mouseReleaseEvent(QMouseEvent* event)
{
    dragging_ = false;
    QDialog::mouseReleaseEvent(event);
}

}  // namespace talvoro
