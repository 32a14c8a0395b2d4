/*
 * Shows the account list and the two dialogs it opens, one for a new account and one for a new
 * password. The small dialogs only check the input and fill a UserRecord; the manager reads that
 * record after the dialog was accepted and hands it to actions_, which carries out the change. The
 * list is updated only once that has succeeded. Rows are tied to accounts by the id stored in
 * them, and syncing_ marks the times when the code itself changes rows, so that it can be told
 * from the operator's clicks.
 */
#include "account_dialogs.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app_widgets.h"
#include "check_selection.h"
#include "language.h"
#include "limit_edit.h"
#include "limit_line_edit.h"
#include "message_box.h"
#include "ui_texts.h"

namespace talvoro {

namespace {

constexpr int kManagerTemplate = 155;
constexpr int kChangePasswordTemplate = 156;
constexpr int kNewAccountTemplate = 157;
constexpr int kNameColumnText = 163;
constexpr int kPrivilegeColumnText = 164;
constexpr int kColumnWidth = 150;

// Takes the string as UTF-8; Text() below converts back the same way.
QString Q(const std::string& s) { return QString::fromStdString(s); }

LimitLineEdit* PasswordEdit(QWidget* parent, int id)
{
    auto* e = WithCtrlId(new LimitLineEdit(parent), id);
    e->setEchoMode(QLineEdit::Password);
    e->setMaxLength(int(kUserPasswordChars));
    e->SetLimits(LoginPasswordLimits());
    return e;
}

// Texts of every child with a ctrl_id, and the caption.
void ApplyTexts(QWidget* dialog, int caption)
{
    SetCtrlText(dialog, caption, CtrlTextKind::Window);
    // The search covers children at any depth but only those that exist already, so the
    // constructors call this after creating their widgets. Edits, combo boxes and lists carry ids
    // too and are skipped, since what they show is data, not a caption.
    for (QWidget* w : dialog->findChildren<QWidget*>()) {
        const QVariant id = w->property(kCtrlIdProperty);
        if (id.isValid() && !qobject_cast<QLineEdit*>(w) && !qobject_cast<QComboBox*>(w) &&
            !qobject_cast<QTreeWidget*>(w))
            SetCtrlText(dialog, id.toInt(), CtrlTextKind::DialogItem);
    }
}

void ShowError(QWidget* owner, int text_id)
{
    ShowMessageBox(kMsgStringTable, owner, text_id, mb::kOk | mb::kIconError);
}

std::string Text(const LimitLineEdit* e) { return e->text().toStdString(); }

}  // namespace

AccountDialogBase::AccountDialogBase(QWidget* parent) : QDialog(parent)
{
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
}

void AccountDialogBase::keyPressEvent(QKeyEvent* event)
{
    // Keys that are not swallowed keep QDialog's own handling, in which Escape rejects the dialog.
    if (!SwallowDialogKey(event))
        QDialog::keyPressEvent(event);
}

// ---- New account ----

NewAccountDialog::NewAccountDialog(const AccountPolicy& policy, const UserStore& store, QWidget* parent)
    : AccountDialogBase(parent), policy_(policy), store_(store)
{
    auto* grid = new QGridLayout(this);
    name_ = WithCtrlId(new LimitLineEdit(this), account_ctrl::kName);
    name_->setMaxLength(int(kUserNameChars));
    password_ = PasswordEdit(this, account_ctrl::kPassword);
    confirm_ = PasswordEdit(this, account_ctrl::kConfirm);
    privilege_ = WithCtrlId(new QComboBox(this), account_ctrl::kPrivilege);
    // The privilege number travels as item data and Save() reads it back from there, so the shown
    // text can be in any language.
    for (int p : policy_.OfferedPrivileges())
        privilege_->addItem(Q(CtrlText(PrivilegeNameTextId(p))), p);
    // With no privilege offered the box is empty and its index stays -1, which Save() tests.
    privilege_->setCurrentIndex(0);
    const int labels[] = {1164, 1165, 1166, 1167};
    QWidget* fields[] = {name_, password_, confirm_, privilege_};
    // labels and fields run in parallel: entry i of both forms row i. Rows 0 to 3 are taken, so
    // the buttons go into row 4 across both columns.
    for (int i = 0; i < 4; ++i) {
        grid->addWidget(WithCtrlId(new QLabel(this), labels[i]), i, 0);
        grid->addWidget(fields[i], i, 1);
    }
    auto* save = WithCtrlId(new QPushButton(this), account_ctrl::kSave);
    auto* cancel = WithCtrlId(new QPushButton(this), account_ctrl::kCancel);
    // Push buttons in a QDialog are auto-default, and Enter in an edit could otherwise press one.
    save->setAutoDefault(false);
    cancel->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(save);
    buttons->addWidget(cancel);
    grid->addLayout(buttons, 4, 0, 1, 2);
    connect(save, &QPushButton::clicked, this, [this] { Save(); });
    connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
    ApplyTexts(this, kNewAccountTemplate);
}

void NewAccountDialog::Save()
{
    const std::string name = Text(name_), password = Text(password_), confirm = Text(confirm_);
    // The policy returns the text id of its objection, 0 for none. On an objection the dialog
    // stays open with the input kept.
    if (const int text = policy_.CheckNewAccount(name, password, confirm, store_)) {
        ShowError(this, text);
        return;
    }
    if (privilege_->currentIndex() < 0)
        return;  // nothing may be created
    // Starts from an empty record, so only the three fields below come from the dialog and the
    // others, the id among them, hold their defaults.
    record_ = UserRecord{};
    record_.name = name;
    record_.password = password;
    record_.privilege = uint8_t(privilege_->currentData().toInt());
    accept();
}

// ---- New password ----

ChangePasswordDialog::ChangePasswordDialog(const AccountPolicy& policy, const UserStore& store, UserRecord record,
                                           QWidget* parent)
    : AccountDialogBase(parent), policy_(policy), store_(store), record_(std::move(record))
{
    auto* grid = new QGridLayout(this);
    old_ = PasswordEdit(this, account_ctrl::kOldPassword);
    new_ = PasswordEdit(this, account_ctrl::kNewPassword);
    confirm_ = PasswordEdit(this, account_ctrl::kNewConfirm);
    // The disabled field stays empty, and Save() still passes its text to the policy.
    old_->setEnabled(policy_.NeedsOldPassword());
    const int labels[] = {1254, 1157, 1158};
    LimitLineEdit* fields[] = {old_, new_, confirm_};
    for (int i = 0; i < 3; ++i) {
        grid->addWidget(WithCtrlId(new QLabel(this), labels[i]), i, 0);
        grid->addWidget(fields[i], i, 1);
    }
    auto* save = WithCtrlId(new QPushButton(this), account_ctrl::kSave);
    save->setAutoDefault(false);
    grid->addWidget(save, 3, 1, Qt::AlignRight);
    connect(save, &QPushButton::clicked, this, [this] { Save(); });
    ApplyTexts(this, kChangePasswordTemplate);
}

void ChangePasswordDialog::Save()
{
    if (const int text = policy_.CheckNewPassword(Text(old_), Text(new_), Text(confirm_), store_)) {
        ShowError(this, text);
        return;
    }
    // Only the password changes; id, name and privilege stay those of the record given to the
    // constructor.
    record_.password = Text(new_);
    accept();
}

// ---- The account list ----

AccountManagerDialog::AccountManagerDialog(UserList& users, const UserStoreEnv& env, DeviceRegistry* registry,
                                           QWidget* parent)
    : AccountDialogBase(parent), users_(users), policy_(CurrentUser()), actions_(users, env, registry)
{
    auto* layout = new QVBoxLayout(this);
    list_ = WithCtrlId(new QTreeWidget(this), account_ctrl::kList);
    list_->setRootIsDecorated(false);
    // In this mode a click toggles one row and leaves the others selected, which fits the check
    // boxes and lets several accounts be deleted together.
    list_->setSelectionMode(QAbstractItemView::MultiSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setColumnCount(2);
    list_->setHeaderLabels({Q(CtrlText(kNameColumnText)), Q(CtrlText(kPrivilegeColumnText))});
    list_->header()->resizeSection(0, kColumnWidth);
    list_->header()->resizeSection(1, kColumnWidth);
    layout->addWidget(list_);
    create_ = WithCtrlId(new QPushButton(this), account_ctrl::kCreate);
    delete_ = WithCtrlId(new QPushButton(this), account_ctrl::kDelete);
    modify_ = WithCtrlId(new QPushButton(this), account_ctrl::kModify);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    for (QPushButton* b : {create_, delete_, modify_}) {
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    layout->addLayout(buttons);
    connect(create_, &QPushButton::clicked, this, [this] { Create(); });
    connect(delete_, &QPushButton::clicked, this, [this] { Delete(); });
    connect(modify_, &QPushButton::clicked, this, [this] { Modify(); });
    // Connected before Fill() runs, so adding the first rows already raises these signals; Fill()
    // sets syncing_ for that time, and both handlers pass the flag to the mirror helpers.
    connect(list_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item) { OnItemChanged(item); });
    connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] { OnSelectionChanged(); });
    ApplyTexts(this, kManagerTemplate);
    Fill();
    resize(360, 300);
}

// A runner_ that is set supplies the dialog's result in place of the modal exec().
int AccountManagerDialog::Run(QDialog& dialog) { return runner_ ? runner_(dialog) : dialog.exec(); }

void AccountManagerDialog::Fill()
{
    syncing_ = true;
    list_->clear();
    for (const UserRecord& u : policy_.Listed(users_))
        AddRow(u);
    syncing_ = false;
    // Called explicitly because the buttons must be right even for a list that has come up empty
    // or without a selection.
    UpdateButtons();
}

void AccountManagerDialog::AddRow(const UserRecord& user)
{
    // Passing list_ as parent appends the row and gives the tree ownership of it. The item is in
    // the tree from here on, so the changes below raise itemChanged; callers set syncing_ around
    // AddRow for this reason.
    auto* item = new QTreeWidgetItem(list_, {Q(user.name), Q(CtrlText(PrivilegeNameTextId(user.privilege)))});
    // The only link from a row to its account: the id lookups below read it, and names are never
    // compared.
    item->setData(0, Qt::UserRole, user.id);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(0, Qt::Unchecked);
}

std::vector<int32_t> AccountManagerDialog::ListedIds() const
{
    std::vector<int32_t> out;
    for (int i = 0; i < list_->topLevelItemCount(); ++i)
        out.push_back(list_->topLevelItem(i)->data(0, Qt::UserRole).toInt());
    return out;
}

std::vector<int32_t> AccountManagerDialog::SelectedIds() const
{
    std::vector<int32_t> out;
    // Walking the rows gives the ids in list order, whatever order they were clicked in.
    for (int i = 0; i < list_->topLevelItemCount(); ++i)
        if (list_->topLevelItem(i)->isSelected())
            out.push_back(list_->topLevelItem(i)->data(0, Qt::UserRole).toInt());
    return out;
}

void AccountManagerDialog::SetChecked(int32_t id, bool checked)
{
    // syncing_ is not set here, so the change goes through OnItemChanged like a click by the
    // operator. An id that is not listed changes nothing.
    for (int i = 0; i < list_->topLevelItemCount(); ++i)
        if (list_->topLevelItem(i)->data(0, Qt::UserRole).toInt() == id)
            list_->topLevelItem(i)->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

// Check and selection move together, whichever the operator uses.
void AccountManagerDialog::OnItemChanged(QTreeWidgetItem* item)
{
    if (MirrorCheckToSelection(list_, item, syncing_))
        UpdateButtons();
}

void AccountManagerDialog::OnSelectionChanged()
{
    if (MirrorSelectionToChecks(list_, syncing_))
        UpdateButtons();
}

void AccountManagerDialog::UpdateButtons()
{
    const std::vector<int32_t> selected = SelectedIds();
    // The current user's own account blocks deletion even among others: with ids 3 and 5 selected
    // and 5 logged in, Delete is off, and Modify is off as well because two rows are selected.
    const bool own = std::find(selected.begin(), selected.end(), policy_.Current().id) != selected.end();
    create_->setEnabled(policy_.CanCreate());
    delete_->setEnabled(policy_.Manages() && !own);
    // Stays enabled with nothing selected; Modify() then answers with a message.
    modify_->setEnabled(selected.size() < 2);
}

void AccountManagerDialog::Create()
{
    if (!policy_.CanCreate())
        return;
    NewAccountDialog dialog(policy_, actions_.Store(), this);
    if (Run(dialog) != QDialog::Accepted)
        return;
    UserRecord record = dialog.Record();
    // The row is added after this call and from the same record object, so a refused account never
    // shows in the list.
    if (const int rc = actions_.Create(record)) {
        ShowErrorBox(rc, this);
        return;
    }
    syncing_ = true;
    AddRow(record);
    syncing_ = false;
    UpdateButtons();
}

void AccountManagerDialog::Delete()
{
    const std::vector<int32_t> ids = SelectedIds();
    if (ids.empty()) {
        ShowError(this, account_text::kNoneSelected);
        return;
    }
    // The second button, No, is the default, and any answer but Yes leaves the accounts alone.
    if (ShowMessageBox(kMsgStringTable, this, account_text::kDeleteQuestion,
                       mb::kYesNo | mb::kIconQuestion | mb::kDefButton2) != kIdYes)
        return;
    int text = 0;
    // On failure text holds the message to show, and the rows stay.
    if (actions_.Delete(ids, &text) != 0) {
        ShowError(this, text);
        return;
    }
    syncing_ = true;
    // Runs from the end so that a removal does not shift rows still to be visited: with rows 1 and
    // 3 selected, 3 goes first and 1 keeps its index.
    for (int i = list_->topLevelItemCount() - 1; i >= 0; --i)
        if (list_->topLevelItem(i)->isSelected())
            delete list_->takeTopLevelItem(i);
    syncing_ = false;
    UpdateButtons();
}

void AccountManagerDialog::Modify()
{
    const std::vector<int32_t> ids = SelectedIds();
    if (ids.size() != 1) {
        ShowError(this, ids.empty() ? account_text::kNoneSelected : account_text::kSeveralSelected);
        return;
    }
    // Looked up afresh by id, because the row holds no full record; an account no longer in users_
    // ends the action without a message.
    const std::optional<UserRecord> user = users_.Find(ids[0]);
    if (!user)
        return;
    ChangePasswordDialog dialog(policy_, actions_.Store(), *user, this);
    if (Run(dialog) != QDialog::Accepted)
        return;
    int text = 0;
    // The list needs no refresh on success: it shows name and privilege, and neither is changed by
    // the dialog.
    if (actions_.ChangePassword(dialog.Record(), &text) != 0)
        ShowError(this, text);
}

}  // namespace talvoro
