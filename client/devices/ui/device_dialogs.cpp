/*
 * Builds the small device dialogs and moves their input between the widgets and the objects that
 * judge or store it. KeyedDialog gives them common Enter, Escape and close handling, and RunDialog
 * runs them either modally or through a given runner. An OK or Save handler reads the boxes, has
 * the input checked where the dialog has a check, and on an error shows the message and stays
 * open. Accepted values are stored before done() ends the dialog, so the caller can read them from
 * the dialog object afterwards. The login list is different: it has no OK step and passes changes
 * to its editor at once.
 */
#include "device_dialogs.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStringList>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "check_selection.h"
#include "device_session.h"
#include "language.h"
#include "message_box.h"
#include "ui_texts.h"

namespace talvoro {

namespace {

constexpr int kModifyIpTitle = 151;
constexpr int kAutomaticCaption = 1262;
constexpr int kAdapterCaption = 1261;
// In the order address, mask, gateway; the CModifyIpDlg constructor walks this array in step with
// its control ids and box pointers.
constexpr int kAddressCaptions[3] = {1100, 1101, 1102};
constexpr int kAccountCaption = 1105;
constexpr int kPasswordCaption = 1106;
constexpr int kRenameTitle = 590;
constexpr int kAreaAddTitle = 153;
constexpr int kAreaRenameTitle = 32807;
constexpr int kDefaultLoginsTitle = 560;
constexpr int kAccountHeading = 163;
constexpr int kPasswordHeading = 566;
constexpr int kAddLoginTitle = 565;
constexpr int kLoginAccountCaption = 1164;
constexpr int kLoginPasswordCaption = 1165;
constexpr int kListColumnWidth = 150;
// What the password column shows for a set password; the same for every
// length, so the list gives nothing of the password away.
constexpr char kMaskedPassword[] = "******";

// The address dialog's rows (pixels): label, box, the rows' tops.
constexpr int kLabelX = 20, kLabelW = 130, kBoxX = 160, kBoxW = 250, kRowH = 24;
// Tops 35 pixels apart for, in order: the automatic box, adapter, address, mask, gateway, account
// and password. Code below picks rows by index, so a new row in the middle shifts those uses.
constexpr int kRowTops[] = {15, 50, 85, 120, 155, 190, 225};
constexpr int kButtonsTop = 265, kButtonW = 100, kButtonH = 28;
constexpr int kModifyIpW = 430, kModifyIpH = 310;
// The automatic layout is this much shorter.
constexpr int kAutomaticShrink = 80;

// Qt converts std::string as UTF-8 in both directions, so names outside ASCII survive the round
// trip.
QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

void ShowError(QWidget* owner, int text_id) { ShowMessageBox(kMsgStringTable, owner, text_id, mb::kOk | mb::kIconError); }

// The text id doubles as the control id, so FindCtrl can find a label too. A caption id equal to
// another control's id in the same dialog would make that lookup ambiguous.
QLabel* Label(QWidget* parent, int text_id)
{
    auto* l = WithCtrlId(new QLabel(Q(CtrlText(text_id)), parent), text_id);
    return l;
}

QPushButton* Button(QWidget* parent, int id, bool is_default)
{
    auto* b = WithCtrlId(new QPushButton(Q(CtrlText(id)), parent), id);
    // Qt makes buttons in a dialog auto-default, and such a button takes Enter itself when
    // focused. With this off, Enter on a focused Cancel goes on to the dialog and its OnEnter().
    b->setAutoDefault(false);
    b->setDefault(is_default);
    return b;
}

QLineEdit* Edit(QWidget* parent, int id, int max_chars, bool masked = false)
{
    auto* e = WithCtrlId(new QLineEdit(parent), id);
    // Qt counts UTF-16 units here, not bytes, so the UTF-8 string read from the box can be longer
    // than max_chars.
    e->setMaxLength(max_chars);
    if (masked)
        e->setEchoMode(QLineEdit::Password);
    return e;
}

QWidget* FindCtrl(const QWidget* dialog, int id)
{
    // Searches nested children as well and returns the first match. A widget without the property
    // reads as 0, so 0 is no usable control id.
    for (QWidget* w : dialog->findChildren<QWidget*>())
        if (w->property(kCtrlIdProperty).toInt() == id)
            return w;
    return nullptr;
}

}  // namespace

// Both ways return the dialog's result code, so callers compare it with kDialogOk without knowing
// which one ran.
int RunDialog(const DialogRunner& runner, QDialog& dialog) { return runner ? runner(dialog) : dialog.exec(); }

// ---- KeyedDialog ----

KeyedDialog::KeyedDialog(QWidget* parent) : QDialog(parent)
{
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
}

void KeyedDialog::keyPressEvent(QKeyEvent* event)
{
    // Neither key reaches QDialog, which would click the default button on Enter and call reject()
    // on Escape. The derived dialogs decide through OnEnter() and OnEscape() instead.
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        event->accept();
        OnEnter();
        break;
    case Qt::Key_Escape:
        event->accept();
        OnEscape();
        break;
    default:
        QDialog::keyPressEvent(event);
    }
}

// The close button (and a Cancel that closes) ends the dialog with 2.
void KeyedDialog::closeEvent(QCloseEvent* event)
{
    // QDialog's own handler is left out on purpose of the result code: it would go through
    // reject(), which gives 0.
    event->accept();
    done(kDialogCancel);
}

// ---- IpAddressEdit ----

IpAddressEdit::IpAddressEdit(QWidget* parent) : QLineEdit(parent)
{
    // Takes up to four groups of zero to three digits, so a half-typed "192.168." is acceptable at
    // every keystroke. It doesn't limit the range: 999 can be typed, and Value() deals with it.
    setValidator(new QRegularExpressionValidator(QRegularExpression(R"(^\d{0,3}(\.\d{0,3}){0,3}$)"), this));
}

uint32_t IpAddressEdit::Value() const
{
    const QStringList parts = text().split('.');
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t part = i < parts.size() ? std::min(parts[i].toUInt(), 255u) : 0;
        value = (value << 8) | part;
    }
    return value;
}

// Zero is shown as an empty box, and Value() turns an empty box back into 0.
void IpAddressEdit::SetValue(uint32_t address) { setText(address == 0 ? QString() : Q(AddressText(address))); }

// ---- CModifyIpDlg ----

CModifyIpDlg::CModifyIpDlg(const ProbeEntry& row, INetworkInfo& network, QWidget* parent)
    : KeyedDialog(parent), form_(row, network.Adapters())
{
    setWindowTitle(Q(CtrlText(kModifyIpTitle)));
    automatic_ = WithCtrlId(new QCheckBox(Q(CtrlText(kAutomaticCaption)), this), dlgctl::kAutomatic);
    automatic_->setGeometry(kLabelX, kRowTops[0], kBoxX + kBoxW - kLabelX, kRowH);

    Label(this, kAdapterCaption)->setGeometry(kLabelX, kRowTops[1], kLabelW, kRowH);
    adapters_ = WithCtrlId(new QComboBox(this), dlgctl::kAdapters);
    adapters_->setGeometry(kBoxX, kRowTops[1], kBoxW, kRowH);
    for (const NetworkAdapter& a : form_.Adapters())
        adapters_->addItem(Q(a.name));
    // Set before the signals are connected, so the first selection doesn't run the adapter
    // handler.
    adapters_->setCurrentIndex(form_.SelectedAdapter());
    // Matches the unchecked automatic box; OnAutomatic() enables the list.
    adapters_->setEnabled(false);

    const int ids[3] = {dlgctl::kAddress, dlgctl::kMask, dlgctl::kGateway};
    // Pointers to the member fields, so that one loop can create the three boxes and still leave
    // each in its own member.
    IpAddressEdit** boxes[3] = {&address_, &mask_, &gateway_};
    for (int i = 0; i < 3; ++i) {
        QLabel* label = Label(this, kAddressCaptions[i]);
        label->setGeometry(kLabelX, kRowTops[2 + i], kLabelW, kRowH);
        *boxes[i] = WithCtrlId(new IpAddressEdit(this), ids[i]);
        (*boxes[i])->setGeometry(kBoxX, kRowTops[2 + i], kBoxW, kRowH);
        // Label and box are collected together, because OnAutomatic() hides and shows them as one
        // group.
        address_rows_.push_back(label);
        address_rows_.push_back(*boxes[i]);
    }

    QLabel* account_label = Label(this, kAccountCaption);
    account_ = Edit(this, dlgctl::kAccount, int(kModifyIpLoginChars));
    account_->setText(Q(form_.account));
    QLabel* password_label = Label(this, kPasswordCaption);
    password_ = Edit(this, dlgctl::kPassword, int(kModifyIpLoginChars), true);
    account_row_ = {account_label, account_};
    password_row_ = {password_label, password_};
    QPushButton* ok = Button(this, dlgctl::kOk, true);
    QPushButton* cancel = Button(this, dlgctl::kCancel, false);
    buttons_ = {ok, cancel};

    // The places of the unchecked layout. OnAutomatic() works from these and not from current
    // positions, so repeated toggling doesn't make the rows drift.
    account_top_ = kRowTops[5];
    password_top_ = kRowTops[6];
    buttons_top_ = kButtonsTop;
    height_ = kModifyIpH;
    // Expects the label first and the box second in the row.
    auto place = [](const std::vector<QWidget*>& row, int top) {
        row[0]->setGeometry(kLabelX, top, kLabelW, kRowH);
        row[1]->setGeometry(kBoxX, top, kBoxW, kRowH);
    };
    place(account_row_, account_top_);
    place(password_row_, password_top_);
    // The buttons end flush with the boxes: OK spans 200 to 300 and Cancel 310 to 410, where 410
    // is kBoxX + kBoxW.
    ok->setGeometry(kBoxX + kBoxW - 2 * kButtonW - 10, buttons_top_, kButtonW, kButtonH);
    cancel->setGeometry(kBoxX + kBoxW - kButtonW, buttons_top_, kButtonW, kButtonH);
    setFixedSize(kModifyIpW, height_);
    ShowValues();

    connect(automatic_, &QCheckBox::toggled, this, [this](bool on) { OnAutomatic(on); });
    connect(adapters_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Qt reports -1 when no entry is current. Skipping the adapter already selected keeps
        // typed addresses from being overwritten.
        if (index < 0 || index == form_.SelectedAdapter())
            return;
        form_.SelectAdapter(index);
        ShowValues();
    });
    connect(ok, &QPushButton::clicked, this, [this] { Ok(); });
    // close() leads to closeEvent(), so Cancel and the close box give the same result.
    connect(cancel, &QPushButton::clicked, this, [this] { close(); });
}

IpAddressEdit* CModifyIpDlg::AddressBox(int id) const
{
    switch (id) {
    case dlgctl::kAddress: return address_;
    case dlgctl::kMask: return mask_;
    case dlgctl::kGateway: return gateway_;
    default: return nullptr;
    }
}

QWidget* CModifyIpDlg::Control(int id) const { return FindCtrl(this, id); }

// Copies from the form to the boxes; ReadValues() goes the other way. The form holds the values
// that are checked, so a change to it needs this call to become visible.
void CModifyIpDlg::ShowValues()
{
    address_->SetValue(form_.Values().address);
    mask_->SetValue(form_.Values().netmask);
    gateway_->SetValue(form_.Values().gateway);
}

void CModifyIpDlg::ReadValues()
{
    // Read in automatic mode too, although the boxes are hidden then. OnAutomatic() has put the
    // form's values into them, so hidden boxes hand back what the form gave.
    form_.SetValues({address_->Value(), mask_->Value(), gateway_->Value()});
    form_.account = S(account_->text());
    form_.password = S(password_->text());
}

// Switches between the two layouts. Checked, the shift is 190 - 85 = 105, so account goes from 190
// to 85 and password from 225 to 120; the buttons go from 265 to 155 and the height from 310 to
// 230.
void CModifyIpDlg::OnAutomatic(bool on)
{
    adapters_->setEnabled(on);
    for (QWidget* w : address_rows_)
        w->setVisible(!on);
    // Checked: the login rows take the rows of address and mask, the
    // buttons that of the gateway; unchecked: the saved places come back.
    const int shift = on ? kRowTops[5] - kRowTops[2] : 0;
    for (QWidget* w : account_row_)
        w->move(w->x(), account_top_ - shift);
    for (QWidget* w : password_row_)
        w->move(w->x(), password_top_ - shift);
    for (QWidget* w : buttons_)
        w->move(w->x(), on ? kRowTops[4] : buttons_top_);
    setFixedSize(kModifyIpW, on ? height_ - kAutomaticShrink : height_);
    // The form changes mode before the boxes are filled again, so they show the values of the new
    // mode. Addresses typed before the toggle are not read first and are replaced.
    form_.SetAutomatic(on);
    ShowValues();
}

void CModifyIpDlg::Ok()
{
    // Has to come before Check(), which judges the form and not the boxes. A nonzero result is a
    // text id, and the dialog stays open with the input kept.
    ReadValues();
    if (const int text = form_.Check()) {
        ShowError(this, text);
        return;
    }
    done(kDialogOk);
}



// ---- CModifyDevName ----

CModifyDevName::CModifyDevName(const std::string& current_name, int channel, DeviceSession& session,
                               QWidget* parent)
    : KeyedDialog(parent), channel_(channel), session_(session)
{
    setWindowTitle(Q(CtrlText(kRenameTitle)));
    auto* grid = new QGridLayout(this);
    old_name_ = Edit(this, dlgctl::kOldName, int(kChannelNameChars));
    old_name_->setText(Q(current_name));
    // Shown for comparison; Ok() sends just the new name.
    old_name_->setReadOnly(true);
    new_name_ = Edit(this, dlgctl::kNewName, int(kChannelNameChars));
    grid->addWidget(Label(this, dlgctl::kOldNameLabel), 0, 0);
    grid->addWidget(old_name_, 0, 1);
    grid->addWidget(Label(this, dlgctl::kNewNameLabel), 1, 0);
    grid->addWidget(new_name_, 1, 1);
    QPushButton* ok = Button(this, dlgctl::kOk, false);
    QPushButton* cancel = Button(this, dlgctl::kCancel, false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    grid->addLayout(buttons, 2, 0, 1, 2);
    resize(400, 200);
    new_name_->setFocus();
    connect(ok, &QPushButton::clicked, this, [this] { Ok(); });
    // This dialog ends with the button ids as its results, for Cancel here and for OK in Ok().
    connect(cancel, &QPushButton::clicked, this, [this] { done(dlgctl::kCancel); });
}

QWidget* CModifyDevName::Control(int id) const { return FindCtrl(this, id); }

void CModifyDevName::Ok()
{
    // Hands the name to the session for this channel and closes without waiting for an outcome.
    // The session is held by reference and must live as long as the dialog.
    PostChannelName(session_, channel_, S(new_name_->text()));
    done(dlgctl::kOk);
}



// ---- CAreaHandleDlg ----

CAreaHandleDlg::CAreaHandleDlg(std::function<bool(std::string_view)> name_exists, int mode, QWidget* parent)
    : KeyedDialog(parent), name_exists_(std::move(name_exists))
{
    // The mode affects nothing but the title; a value other than kRename gets the title for
    // adding.
    setWindowTitle(Q(CtrlText(mode == kRename ? kAreaRenameTitle : kAreaAddTitle)));
    auto* grid = new QGridLayout(this);
    edit_ = Edit(this, dlgctl::kAreaName, int(kAreaNameChars));
    grid->addWidget(Label(this, dlgctl::kAreaLabel), 0, 0);
    grid->addWidget(edit_, 0, 1);
    QPushButton* ok = Button(this, dlgctl::kOk, true);
    QPushButton* cancel = Button(this, dlgctl::kCancel, false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    grid->addLayout(buttons, 1, 0, 1, 2);
    resize(480, 140);
    connect(ok, &QPushButton::clicked, this, [this] { Ok(); });
    connect(cancel, &QPushButton::clicked, this, [this] { close(); });
}

void CAreaHandleDlg::Ok()
{
    const std::string name = S(edit_->text());
    // The callback lets the check ask for names already in use without the dialog knowing the
    // registry. A nonzero result is the text id of the message.
    if (const int text = AreaNameCheck(name, name_exists_)) {
        ShowError(this, text);
        return;
    }
    // Set after the check has passed, so a refused name never gets into name_.
    name_ = name;
    done(kDialogOk);
}



// ---- CAddDefaultUserDlg ----

CAddDefaultUserDlg::CAddDefaultUserDlg(QWidget* parent) : KeyedDialog(parent)
{
    setWindowTitle(Q(CtrlText(kAddLoginTitle)));
    auto* grid = new QGridLayout(this);
    account_ = Edit(this, dlgctl::kLoginAccount, int(kAddDefaultLoginChars));
    password_ = Edit(this, dlgctl::kLoginPassword, int(kAddDefaultLoginChars), true);
    grid->addWidget(Label(this, kLoginAccountCaption), 0, 0);
    grid->addWidget(account_, 0, 1);
    grid->addWidget(Label(this, kLoginPasswordCaption), 1, 0);
    grid->addWidget(password_, 1, 1);
    QPushButton* save = Button(this, dlgctl::kSave, true);
    QPushButton* cancel = Button(this, dlgctl::kCancel, false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(save);
    buttons->addWidget(cancel);
    grid->addLayout(buttons, 2, 0, 1, 2);
    resize(340, 180);
    connect(save, &QPushButton::clicked, this, [this] { Save(); });
    connect(cancel, &QPushButton::clicked, this, [this] { close(); });
}

void CAddDefaultUserDlg::Save()
{
    const std::string account = S(account_->text());
    // The check covers the account alone. An empty password is accepted, and the login list shows
    // it as an empty cell.
    if (const int text = DefaultLoginCheck(account)) {
        ShowError(this, text);
        return;
    }
    record_.user = account;
    record_.password = S(password_->text());
    done(kDialogOk);
}



// ---- CDefaultUserDlg ----

CDefaultUserDlg::CDefaultUserDlg(ClientSettings& settings, QWidget* parent) : KeyedDialog(parent), editor_(settings)
{
    setWindowTitle(Q(CtrlText(kDefaultLoginsTitle)));
    auto* column = new QVBoxLayout(this);
    list_ = WithCtrlId(new QTreeWidget(this), dlgctl::kLoginList);
    list_->setRootIsDecorated(false);
    // In this mode a click toggles a row without clearing the others, which fits the check boxes
    // that mirror the selection.
    list_->setSelectionMode(QAbstractItemView::MultiSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setHeaderLabels({Q(CtrlText(kAccountHeading)), Q(CtrlText(kPasswordHeading))});
    list_->header()->resizeSection(0, kListColumnWidth);
    list_->header()->resizeSection(1, kListColumnWidth);
    column->addWidget(list_);
    auto* row = new QHBoxLayout;
    QPushButton* add = Button(this, dlgctl::kAddLogin, false);
    QPushButton* remove = Button(this, dlgctl::kDeleteLogin, false);
    QPushButton* modify = Button(this, dlgctl::kModifyLogin, false);
    modify->hide();
    row->addWidget(add);
    row->addWidget(remove);
    row->addWidget(modify);
    row->addStretch();
    column->addLayout(row);
    auto_open_ = WithCtrlId(new QCheckBox(Q(CtrlText(dlgctl::kAutoOpen)), this), dlgctl::kAutoOpen);
    auto_open_->setChecked(editor_.AutoOpen());
    column->addWidget(auto_open_);
    resize(360, 330);
    // Filled before the signals below are connected, so building the list sets off no mirroring.
    Fill();

    connect(add, &QPushButton::clicked, this, [this] { Add(); });
    connect(remove, &QPushButton::clicked, this, [this] { Delete(); });
    // Uses clicked, which setChecked() doesn't emit, so the setting is written on the operator's
    // action and not when the box is initialised.
    connect(auto_open_, &QCheckBox::clicked, this, [this](bool on) { editor_.SetAutoOpen(on); });
    // The two handlers keep check marks and selection equal. Each changes what the other listens
    // to, so both take syncing_, the flag that Fill() and Add() also raise around their own
    // changes.
    connect(list_, &QTreeWidget::itemChanged, this,
            [this](QTreeWidgetItem* item) { MirrorCheckToSelection(list_, item, syncing_); });
    connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] { MirrorSelectionToChecks(list_, syncing_); });
}

QWidget* CDefaultUserDlg::Control(int id) const { return FindCtrl(this, id); }

// Rebuilds the list in the order of the editor's logins. Row numbers therefore serve as login
// indexes, which Delete() relies on; sorting the view would break that. Selection and check marks
// are lost.
void CDefaultUserDlg::Fill()
{
    syncing_ = true;
    list_->clear();
    for (const DefaultDeviceLogin& login : editor_.Logins())
        AddRow(login);
    syncing_ = false;
}

void CDefaultUserDlg::AddRow(const DefaultDeviceLogin& login)
{
    // Giving the list as parent appends the row at the end.
    auto* item = new QTreeWidgetItem(list_, {Q(login.user), login.password.empty() ? QString() : QString(kMaskedPassword)});
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(0, Qt::Unchecked);
}

// Returns indexes in ascending order: with the first and third of three rows selected, {0, 2};
// with none selected, an empty vector.
std::vector<size_t> CDefaultUserDlg::SelectedRows() const
{
    std::vector<size_t> out;
    for (int i = 0; i < list_->topLevelItemCount(); ++i)
        if (list_->topLevelItem(i)->isSelected())
            out.push_back(size_t(i));
    return out;
}

void CDefaultUserDlg::Add()
{
    CAddDefaultUserDlg dialog(this);
    if (RunDialog(runner_, dialog) != kDialogOk)
        return;
    if (const int rc = editor_.Add(dialog.Record().user, dialog.Record().password)) {
        ShowErrorBox(rc, this);
        // After an error the list is rebuilt from the editor, so it shows what the editor now
        // holds.
        Fill();
        return;
    }
    syncing_ = true;
    // Appends just the new row, which keeps the selection of the others. It relies on the editor
    // placing a new login last, and the flag keeps setting its check state from being mirrored.
    AddRow(editor_.Logins().back());
    syncing_ = false;
}

void CDefaultUserDlg::Delete()
{
    const std::vector<size_t> rows = SelectedRows();
    const int rc = editor_.Remove(rows);
    // This code is itself a text id and goes to ShowError(); the list and its selection stay
    // untouched. Other nonzero codes go to ShowErrorBox().
    if (rc == dlgmsg::kSelectEntry) {
        ShowError(this, rc);
        return;
    }
    if (rc != 0)
        ShowErrorBox(rc, this);
    // Runs after success and after a failed removal, since row numbers must match the editor's
    // logins again before the next Delete().
    Fill();
}



}  // namespace talvoro
