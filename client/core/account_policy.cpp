/*
 * Decides what the current user may do with accounts and carries it out. AccountPolicy answers
 * from a copy of one user record and changes nothing. AccountActions builds a new policy from
 * CurrentUser() for each action, so a change of login counts at once. Create and Delete write the
 * store first, then bring the list, the panels and the log into line, so a store failure leaves
 * those untouched.
 */
#include "account_policy.h"

#include <algorithm>
#include <ctime>

#include "app_messages.h"
#include "device_registry.h"
#include "op_log.h"
#include "text_ids.h"

namespace talvoro {

std::vector<UserRecord> AccountPolicy::Listed(const UserList& list) const
{
    std::vector<UserRecord> out;
    for (const UserRecord& r : list.Entries()) {
        if (r.clouduser || r.privilege == 0)
            continue;
        // A user of privilege 1 gets the rows of privilege 1, 2 and 3, his own included; one of
        // privilege 2 gets just the row with his id.
        if (Manages() ? r.privilege >= current_.privilege : r.id == current_.id)
            out.push_back(r);
    }
    return out;
}

std::vector<int> AccountPolicy::OfferedPrivileges() const
{
    std::vector<int> out;
    // Privilege 0 is offered 1, 2, 3; privilege 1 gets 2, 3; privilege 3 gets nothing. Privilege 2
    // still gets 3 here, which is why Create asks CanCreate as well.
    for (int p = std::max(1, current_.privilege + 1); p <= 3; ++p)
        out.push_back(p);
    return out;
}

bool AccountPolicy::CanDelete(const std::vector<int32_t>& selected) const
{
    return Manages() && !selected.empty() &&
           std::find(selected.begin(), selected.end(), current_.id) == selected.end();
}

bool AccountPolicy::CanModify(const std::vector<int32_t>& selected) const
{
    return selected.size() == 1 && (Manages() || selected[0] == current_.id);
}

// The first failed check picks the text, so the store is asked about the name only once the typed
// fields agree.
int AccountPolicy::CheckNewAccount(const std::string& name, const std::string& password, const std::string& confirm,
                                   const UserStore& store) const
{
    if (name.empty())
        return account_text::kEmptyName;
    if (password != confirm)
        return account_text::kPasswordsDiffer;
    if (store.UserNameExists(name))
        return account_text::kNameExists;
    return 0;
}

int AccountPolicy::CheckNewPassword(const std::string& old_password, const std::string& password,
                                    const std::string& confirm, const UserStore& store) const
{
    // For a managing user the test stops at NeedsOldPassword, and old_password is ignored.
    if (NeedsOldPassword() && !store.CheckUserPassword(old_password, current_.id))
        return account_text::kWrongOldPassword;
    if (password != confirm)
        return account_text::kPasswordsDiffer;
    return 0;
}

void AccountActions::Log(int32_t action, const std::string& name) const
{
    OpLogEntry e = MakeOpLogEntry(action, std::time(nullptr));
    e.append = name;
    PostOpLogEntry(std::move(e));
}

int AccountActions::Create(UserRecord& record) const
{
    const AccountPolicy policy(CurrentUser());
    const std::vector<int> offered = policy.OfferedPrivileges();
    if (!policy.CanCreate() || std::find(offered.begin(), offered.end(), record.privilege) == offered.end())
        return kAppParameterError;
    record.clouduser = 0;
    if (const int rc = store_.InsertUser(list_, record))
        return rc;
    // The copy is cleared, not the caller's record, which keeps its password.
    UserRecord listed = record;
    listed.password.clear();  // the list keeps no local password
    list_.Append(listed);
    PostRelayMessage(1, kUmUserListChanged, 1, record.id);
    Log(oplog::kUserAdded, record.name);
    return 0;
}

int AccountActions::Delete(const std::vector<int32_t>& ids, int* text_id) const
{
    const AccountPolicy policy(CurrentUser());
    if (!policy.CanDelete(ids)) {
        // An empty selection gets its own text whoever asks; one's own row or a missing right
        // gives the general failure.
        if (text_id)
            *text_id = ids.empty() ? account_text::kNoneSelected : account_text::kFailed;
        return -1;
    }
    // Names are collected while the entries are still unmarked, for the log afterwards. An id not
    // in the list is logged with an empty name.
    std::vector<std::string> names;
    for (int32_t id : ids) {
        const std::optional<UserRecord> r = list_.Find(id);
        names.push_back(r ? r->name : std::string());
    }
    if (store_.DeleteUsers(ids, false) != 0) {
        if (text_id)
            *text_id = account_text::kFailed;
        return -1;
    }
    for (const std::string& name : names)
        Log(oplog::kUserDeleted, name);
    UserStore::MarkUsersDeleted(list_, ids);
    // Zero-terminated, lent to the panels for the duration of the send.
    std::vector<int32_t> list = ids;
    // Ids 4 and 7 go out as 4, 7, 0; the receiver gets no count, so the 0 marks the end.
    list.push_back(0);
    PostRelayMessage(1, kUmUserListChanged, 2, reinterpret_cast<intptr_t>(list.data()));
    if (registry_)
        registry_->DropUsersData(ids);
    return 0;
}

int AccountActions::ChangePassword(const UserRecord& record, int* text_id) const
{
    const AccountPolicy policy(CurrentUser());
    // The id goes in as a selection of one, so a user who does not manage passes only with his
    // own. The store is not touched when the policy refuses.
    if (!policy.CanModify({record.id}) || store_.SetUserPassword(record) != 0) {
        if (text_id)
            *text_id = account_text::kFailed;
        return -1;
    }
    Log(oplog::kPasswordChanged, record.name);
    return 0;
}

}  // namespace talvoro
