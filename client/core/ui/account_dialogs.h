// The account management dialogs over AccountPolicy and AccountActions
// (account_policy.h): the list of accounts (155) with Create, Delete and
// Modify, the new account (157) and the new password (156). Control ids as
// property "ctrl_id", texts CTRLSTRINGTABLE under those ids, boxes
// MSGSTRINGTABLE (error codes through ShowErrorBox). Enter and Escape do
// nothing; the window's close button cancels.
//
// Password boxes take the characters the login's password box takes, so
// every password set here can be typed at the login; at most 63 of them.
#pragma once

#include <QDialog>
#include <functional>
#include <vector>

#include "account_policy.h"

class QComboBox;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace talvoro {

class DeviceRegistry;
class LimitLineEdit;

namespace account_ctrl {
inline constexpr int kList = 1149;
inline constexpr int kCreate = 1150;
inline constexpr int kModify = 1151;
inline constexpr int kDelete = 1152;
inline constexpr int kName = 1159;
inline constexpr int kPassword = 1160;
inline constexpr int kConfirm = 1161;
inline constexpr int kPrivilege = 1162;
inline constexpr int kSave = 1156;
inline constexpr int kCancel = 1053;
inline constexpr int kOldPassword = 1253;
inline constexpr int kNewPassword = 1153;
inline constexpr int kNewConfirm = 1154;
}  // namespace account_ctrl

// A base for the three: Enter and Escape do nothing.
class AccountDialogBase : public QDialog {
public:
    explicit AccountDialogBase(QWidget* parent);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

class NewAccountDialog : public AccountDialogBase {
public:
    NewAccountDialog(const AccountPolicy& policy, const UserStore& store, QWidget* parent = nullptr);
    // Save: the checks (a failed one shows its box and keeps the dialog).
    void Save();
    // Name, password and privilege once accepted.
    const UserRecord& Record() const { return record_; }

    LimitLineEdit* NameBox() const { return name_; }
    LimitLineEdit* PasswordBox() const { return password_; }
    LimitLineEdit* ConfirmBox() const { return confirm_; }
    QComboBox* PrivilegeBox() const { return privilege_; }

private:
    const AccountPolicy& policy_;
    const UserStore& store_;
    UserRecord record_;
    LimitLineEdit* name_ = nullptr;
    LimitLineEdit* password_ = nullptr;
    LimitLineEdit* confirm_ = nullptr;
    QComboBox* privilege_ = nullptr;
};

class ChangePasswordDialog : public AccountDialogBase {
public:
    ChangePasswordDialog(const AccountPolicy& policy, const UserStore& store, UserRecord record,
                         QWidget* parent = nullptr);
    void Save();
    // The record with its new password once accepted.
    const UserRecord& Record() const { return record_; }

    LimitLineEdit* OldBox() const { return old_; }
    LimitLineEdit* NewBox() const { return new_; }
    LimitLineEdit* ConfirmBox() const { return confirm_; }

private:
    const AccountPolicy& policy_;
    const UserStore& store_;
    UserRecord record_;
    LimitLineEdit* old_ = nullptr;
    LimitLineEdit* new_ = nullptr;
    LimitLineEdit* confirm_ = nullptr;
};

class AccountManagerDialog : public AccountDialogBase {
public:
    // Runs a sub-dialog modally; tests answer it instead.
    using Runner = std::function<int(QDialog&)>;

    AccountManagerDialog(UserList& users, const UserStoreEnv& env, DeviceRegistry* registry,
                         QWidget* parent = nullptr);
    void SetRunner(Runner runner) { runner_ = std::move(runner); }

    void Create();
    void Delete();
    void Modify();

    // The ids of the listed rows and of the selected ones, in list order.
    std::vector<int32_t> ListedIds() const;
    std::vector<int32_t> SelectedIds() const;
    // Checks (and so selects) the row of that id.
    void SetChecked(int32_t id, bool checked);
    QTreeWidget* List() const { return list_; }
    QPushButton* CreateButton() const { return create_; }
    QPushButton* DeleteButton() const { return delete_; }
    QPushButton* ModifyButton() const { return modify_; }

private:
    void Fill();
    void AddRow(const UserRecord& user);
    void OnItemChanged(QTreeWidgetItem* item);
    void OnSelectionChanged();
    void UpdateButtons();
    int Run(QDialog& dialog);

    UserList& users_;
    AccountPolicy policy_;
    AccountActions actions_;
    Runner runner_;
    bool syncing_ = false;
    QTreeWidget* list_ = nullptr;
    QPushButton* create_ = nullptr;
    QPushButton* delete_ = nullptr;
    QPushButton* modify_ = nullptr;
};

}  // namespace talvoro
