// The account management's decisions and actions, without widgets: which
// accounts the logged-in user sees and may change, the checks of the new
// account and the new password, and creating, deleting and re-passwording
// accounts with their log entries, announcements and device clean-up.
//
// Privilege 0 and 1 manage every local account of their own privilege or
// below (root and cloud users never listed); privilege 1 creates accounts
// of privilege 2 and 3 and changes passwords without an old one. Users of
// privilege 2 and 3 see only their own account, change only their own
// password (typing the old one) and delete nobody: a user without the
// management right must not be able to remove or take over his peers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "user_store.h"

namespace talvoro {

class DeviceRegistry;

// MSGSTRINGTABLE texts of the account dialogs.
namespace account_text {
inline constexpr int kFailed = 151;
inline constexpr int kNoneSelected = 169;
inline constexpr int kPasswordsDiffer = 170;
inline constexpr int kEmptyName = 171;
inline constexpr int kNameExists = 172;
inline constexpr int kSeveralSelected = 173;
inline constexpr int kWrongOldPassword = 396;
inline constexpr int kDeleteQuestion = 544;
}  // namespace account_text

class AccountPolicy {
public:
    explicit AccountPolicy(UserRecord current) : current_(std::move(current)) {}

    const UserRecord& Current() const { return current_; }
    // The user may manage other accounts (privilege 0 or 1).
    bool Manages() const { return current_.privilege <= 1; }

    // The accounts shown, in list order.
    std::vector<UserRecord> Listed(const UserList& list) const;
    bool CanCreate() const { return Manages(); }
    // The privileges a new account may get, first the default.
    std::vector<int> OfferedPrivileges() const;
    // Delete is offered for these rows: some, none of them one's own, and
    // only to a managing user.
    bool CanDelete(const std::vector<int32_t>& selected) const;
    // One row exactly, and for a user who does not manage only his own.
    bool CanModify(const std::vector<int32_t>& selected) const;
    // The old password is asked and checked.
    bool NeedsOldPassword() const { return !Manages(); }

    // The new-account dialog's Save: 0, or the text that keeps it open.
    int CheckNewAccount(const std::string& name, const std::string& password, const std::string& confirm,
                        const UserStore& store) const;
    // The change-password dialog's Save: 0, or the text that keeps it open.
    int CheckNewPassword(const std::string& old_password, const std::string& password, const std::string& confirm,
                         const UserStore& store) const;

private:
    UserRecord current_;
};

// The three actions on the store, the list, the log, the panels and the
// registry (may be null). Results: 0, an error code (ErrorBox) or, with
// *text_id set, a MSGSTRINGTABLE text.
class AccountActions {
public:
    AccountActions(UserList& list, UserStoreEnv env, DeviceRegistry* registry)
        : list_(list), store_(std::move(env)), registry_(registry)
    {
    }

    // record: name, password, privilege (one the policy offers, else -23).
    // On 0 its id is set, it is in the list, action 8 is logged and
    // UM_USER_LIST_CHANGED 1 / id sent.
    int Create(UserRecord& record) const;
    // Deletes the accounts with their devices and areas (refusing one's own
    // row and, for a user who does not manage, every row): action 10 a user,
    // the list entries marked, UM_USER_LIST_CHANGED 2 / the id list sent, the
    // registry's sessions and areas of those users dropped. -1 with text 151
    // when the store fails; nothing changes then.
    int Delete(const std::vector<int32_t>& ids, int* text_id) const;
    // Stores record.password for record.id; action 9 logged. -1 with 151 on
    // failure.
    int ChangePassword(const UserRecord& record, int* text_id) const;

    const UserStore& Store() const { return store_; }

private:
    void Log(int32_t action, const std::string& name) const;

    UserList& list_;
    UserStore store_;
    DeviceRegistry* registry_;
};

}  // namespace talvoro
