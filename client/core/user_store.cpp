/*
 * Keeps accounts in usertable, mirrors them in a shared list whose entries can be pinned, and
 * holds one process-wide logged-in user. LoadUsers fills the list from the table; later changes go
 * to the table first and to the list in a separate step, which for InsertUser and DeleteUsers is
 * left to the caller. SetCurrentUser has to run before AddCloudUser and CloudReLogin, because both
 * take the owner of cloud accounts from the current user. The list and the current user each have
 * their own mutex.
 */
#include "user_store.h"

#include <ctime>
#include <utility>

#include "app_settings.h"
#include "local_database.h"
#include "system/text.h"
#include "text_ids.h"

namespace talvoro {

// The text ids do not follow the privilege order: 0 gives 168, while 1 to 3 give 165 to 167.
int PrivilegeNameTextId(int privilege)
{
    switch (privilege) {
    case 0:
        return 168;
    case 1:
        return 165;
    case 2:
        return 166;
    case 3:
        return 167;
    default:
        return 0;
    }
}

// ---- UserList ----

UserList::~UserList()
{
    // Holders must be gone by now; a reference outliving its list is a bug
    // of the holder, so nothing here waits for it.
    std::lock_guard lock(mutex_);
    nodes_.clear();
}

void UserList::Append(UserRecord record)
{
    std::lock_guard lock(mutex_);
    // Nothing looks for an entry with the same id, so loading twice into one list would double its
    // entries.
    nodes_.push_back(Node{std::move(record)});
}

std::optional<UserRecord> UserList::Find(int32_t id) const
{
    std::lock_guard lock(mutex_);
    for (const Node& n : nodes_)
        if (!n.deleted && n.record.id == id)
            return n.record;
    return std::nullopt;
}

std::vector<UserRecord> UserList::Entries() const
{
    std::lock_guard lock(mutex_);
    std::vector<UserRecord> out;
    for (const Node& n : nodes_)
        if (!n.deleted)
            out.push_back(n.record);
    return out;
}

// accept runs with the list's mutex held. The mutex is not recursive, so the predicate must not
// call back into the list.
size_t UserList::Count(const std::function<bool(const UserRecord&)>& accept) const
{
    std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const Node& n : nodes_)
        if (!n.deleted && accept(n.record))
            ++count;
    return count;
}

// A deleted local entry that is still pinned keeps counting towards the user limit until its last
// holder lets go.
size_t UserList::LocalCount() const
{
    std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const Node& n : nodes_)
        if (!n.record.clouduser)
            ++count;
    return count;
}

int32_t UserList::LastUserId() const
{
    std::lock_guard lock(mutex_);
    return last_user_id_;
}

void UserList::SetLastUserId(int32_t id)
{
    std::lock_guard lock(mutex_);
    last_user_id_ = id;
}

bool UserList::Update(int32_t id, const std::function<void(UserRecord&)>& change)
{
    std::lock_guard lock(mutex_);
    for (Node& n : nodes_)
        if (!n.deleted && n.record.id == id) {
            // Runs under the lock on the entry itself, so change must neither call the list nor
            // keep the reference after it returns.
            change(n.record);
            return true;
        }
    return false;
}

UserRef UserList::Acquire(int32_t id)
{
    return AcquireFirst([id](const UserRecord& r) { return r.id == id; });
}

UserRef UserList::AcquireFirst(const std::function<bool(const UserRecord&)>& accept)
{
    std::lock_guard lock(mutex_);
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it)
        if (!it->deleted && accept(it->record)) {
            ++it->refs;
            // The iterator can be kept in the reference because a std::list leaves iterators valid
            // when other nodes are added or erased, and the raised count keeps this node from
            // being erased.
            return UserRef(this, it, it->record.id);
        }
    return {};
}

void UserList::MarkDeleted(int32_t id)
{
    std::lock_guard lock(mutex_);
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it)
        if (!it->deleted && it->record.id == id) {
            // Has to be set before ReleaseLocked, which erases only marked nodes. Without holders
            // the count goes 0, 1, 0 and the node is erased here; with one holder it goes 1, 2, 1
            // and the node stays until that holder releases it.
            it->deleted = true;
            // As taking a reference and dropping it: the last holder frees it.
            ++it->refs;
            ReleaseLocked(it);
            // The node may be gone now, so the loop must not advance the iterator.
            return;
        }
}

// The caller must not use the iterator afterwards, since the node may have been erased. An entry
// that is not marked stays in the list at count 0.
void UserList::ReleaseLocked(std::list<Node>::iterator node)
{
    if (--node->refs == 0 && node->deleted)
        nodes_.erase(node);
}

// ---- UserRef ----

UserRef::UserRef(UserRef&& other) noexcept
    : list_(std::exchange(other.list_, nullptr)), node_(other.node_), id_(std::exchange(other.id_, 0))
{
}

UserRef& UserRef::operator=(UserRef&& other) noexcept
{
    // Without this test, moving a reference onto itself would release the pin and lose the entry.
    if (this != &other) {
        // Gives back the entry held so far; overwriting the members first would leave its count
        // raised for good.
        Release();
        list_ = std::exchange(other.list_, nullptr);
        node_ = other.node_;
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

// Also works for an entry marked deleted meanwhile, as the pin keeps the node. An empty reference
// gives a default record with id 0.
UserRecord UserRef::Record() const
{
    if (!list_)
        return {};
    std::lock_guard lock(list_->mutex_);
    return node_->record;
}

void UserRef::Release()
{
    if (!list_)
        return;
    {
        std::lock_guard lock(list_->mutex_);
        list_->ReleaseLocked(node_);
    }
    // Makes a second Release, such as the one in the destructor, do nothing, so the count is
    // lowered once per pin.
    list_ = nullptr;
    id_ = 0;
}

// ---- CurrentUser ----

namespace {

// Guards both the user and the rights, so a login or logout replaces the two in one step.
std::mutex g_current_mutex;
UserRecord g_current_user;
uint32_t g_current_rights = 0;

int64_t SystemNow() { return int64_t(std::time(nullptr)); }

std::string Cut(const std::string& text, size_t chars) { return std::string(platform::Utf8PrefixChars(text, chars)); }

// The two codes on which CloudReLogin removes an account; other failures leave it in place.
bool IsCloudLoginRefusal(int code) { return code == kAppCloudNoAccount || code == kAppCloudWrongPassword; }

}  // namespace

void SetCurrentUser(const UserRecord& user)
{
    std::lock_guard lock(g_current_mutex);
    g_current_user = user;
    // Copies handed out by CurrentUser therefore carry no password.
    g_current_user.password.clear();
    g_current_rights = UserRightsForPrivilege(user.privilege);
}

void ClearCurrentUser()
{
    std::lock_guard lock(g_current_mutex);
    g_current_user = UserRecord{};
    g_current_rights = 0;
}

UserRecord CurrentUser()
{
    std::lock_guard lock(g_current_mutex);
    return g_current_user;
}

uint32_t CurrentUserRights()
{
    std::lock_guard lock(g_current_mutex);
    return g_current_rights;
}

// Every bit has to be there: with rights 0x018 a mask of 0x010 passes, but 0x012 gives 0x010 and
// fails. A mask of 0 passes even with nobody logged in.
bool CurrentUserHasRights(uint32_t mask) { return (CurrentUserRights() & mask) == mask; }

// ---- UserStore ----

UserStore::UserStore(UserStoreEnv env) : env_(std::move(env)) {}

LocalDatabase& UserStore::Database() const { return env_.db ? *env_.db : GetLocalDatabase(); }

// Asked anew at each call, so a changed cloud_account takes effect at the next operation.
AppSettings UserStore::Settings() const { return env_.settings ? env_.settings() : AppSettings{}; }

int64_t UserStore::Now() const { return env_.now ? env_.now() : SystemNow(); }

std::unique_ptr<CloudClient> UserStore::NewCloudClient() const
{
    // The namespace is needed because the member of the same name hides the free function.
    return talvoro::NewCloudClient(Settings(), env_.language_id, env_.cloud_hosts, env_.cloud);
}

int UserStore::LoadUsers(UserList& list) const
{
    // The rows are read by column number below, so the order of the selected columns and the
    // indexes must change together.
    Recordset set;
    const int rc = Database().OpenRecordset(
        "SELECT id, name, privilege, keeppwd, clouduser, pwd, inheritid, auto_login, last_login "
        "FROM usertable WHERE privilege > 0 ORDER BY id",
        {}, &set);
    // Nothing has been appended yet, so a failed query leaves the list and its last user
    // untouched.
    if (rc != 0)
        return rc;
    int32_t last_id = 0;
    int64_t last_login = 0;
    for (const DbRow& row : set.rows) {
        UserRecord r;
        r.id = int32_t(row[0].AsInt());
        r.name = Cut(row[1].AsText(), kUserNameChars);
        r.privilege = uint8_t(row[2].AsInt());
        r.keeppwd = uint8_t(row[3].AsInt());
        r.clouduser = uint8_t(row[4].AsInt());
        // For a local user the pwd column is a digest and is not copied into the record.
        if (r.clouduser) {
            std::string plain;
            // A value that no longer opens (another key) leaves the account
            // without a password; its cloud login then fails and says so.
            if (Database().OpenSecret(row[5].AsText(), &plain))
                r.password = Cut(plain, kUserPasswordChars);
        }
        r.inheritid = int32_t(row[6].AsInt());
        r.auto_login = uint8_t(row[7].AsInt());
        const int64_t login = row[8].AsInt();
        // Starting from 0 with a strict comparison skips accounts that never logged in and keeps
        // the lowest id among equals: ids 2, 3 and 4 with logins 0, 500 and 500 give 3.
        if (login > last_login) {
            last_login = login;
            last_id = r.id;
        }
        list.Append(std::move(r));
    }
    list.SetLastUserId(last_id);
    return 0;
}

int UserStore::CheckUserLimit(const UserList& list) const
{
    // With 15 local entries one more is accepted, with 16 it is refused. Cloud users do not count.
    return list.LocalCount() >= kMaxLocalUsers ? kAppUserLimit : kAppOk;
}

int UserStore::InsertUser(const UserList& list, UserRecord& record) const
{
    // Cut in the caller's record itself, so that the entry it appends later matches the stored
    // row.
    record.name = Cut(record.name, kUserNameChars);
    record.password = Cut(record.password, kUserPasswordChars);
    std::string stored;
    if (!record.clouduser) {
        // Checked before hashing, so a refused user does not cost the digest's iterations.
        if (const int rc = CheckUserLimit(list))
            return rc;
        stored = HashPassword(record.password, env_.password_iterations);
        if (stored.empty())
            return kAppDatabaseError;
    } else {
        stored = Database().SealSecret(record.password);
        // Without a key the password cannot be kept sealed; storing it empty
        // would lose the account's login, storing it plain would expose it.
        if (stored.empty() && !record.password.empty())
            return kAppDatabaseError;
    }
    int64_t id = 0;
    // The id comes from this insert: a cloud account may carry the name of
    // a local user, so a read-back by name could find another row.
    const int rc = Database().Execute(
        "INSERT INTO usertable (name, pwd, privilege, keeppwd, clouduser, inheritid) VALUES (?1, ?2, ?3, 0, ?4, ?5)",
        {record.name, stored, int(record.privilege), int(record.clouduser), record.inheritid}, &id);
    // Checked before narrowing, since record ids are int32_t.
    if (rc != 0 || id <= 0 || id > INT32_MAX)
        return kAppDatabaseError;
    record.id = int32_t(id);
    record.keeppwd = 0;
    return kAppOk;
}

bool UserStore::UserNameExists(const std::string& name) const
{
    int32_t count = 0;
    if (Database().QueryInt("SELECT count(*) FROM usertable WHERE name = ?1 COLLATE NOCASE", {name}, &count) != 0)
        return false;
    return count > 0;
}

bool UserStore::CheckUserPassword(const std::string& password, int32_t id) const
{
    Recordset set;
    // Root (privilege 0) and cloud users never pass: root's digest is made
    // over a known setting, and a cloud user's pwd is no digest.
    if (Database().OpenRecordset("SELECT pwd FROM usertable WHERE id = ?1 AND privilege > 0 "
                                 "AND (clouduser IS NULL OR clouduser = 0)",
                                 {id}, &set) != 0 ||
        set.rows.empty())
        return false;
    const std::string stored = set.rows[0][0].AsText();
    // Cut to the same length as when the password was stored; of 70 typed characters the first 63
    // count in both places.
    const std::string typed = Cut(password, kUserPasswordChars);
    if (!VerifyPassword(stored, typed))
        return false;
    // An upgrade is possible only here, where the typed password is known to be right; the digest
    // alone does not give it back.
    if (NeedsRehash(stored)) {
        const std::string current = HashPassword(typed, env_.password_iterations);
        // Only when the row still holds what was checked; a failure keeps
        // the older digest, which still verifies.
        if (!current.empty())
            Database().Execute("UPDATE usertable SET pwd = ?1 WHERE id = ?2 AND pwd = ?3", {current, id, stored});
    }
    return true;
}

int UserStore::SetUserPassword(const UserRecord& record) const
{
    // A cloud user's pwd holds the sealed cloud password, which a digest would destroy.
    if (record.clouduser)
        return kAppOk;
    const std::string stored = HashPassword(Cut(record.password, kUserPasswordChars), env_.password_iterations);
    if (stored.empty())
        return kAppDatabaseError;
    return Database().Execute("UPDATE usertable SET pwd = ?1 WHERE id = ?2 AND privilege > 0", {stored, record.id});
}

// The new last_login is what makes LoadUsers report this account as the last user, unless another
// row has a later time.
int UserStore::SaveLoginFlags(int32_t id, bool keeppwd, bool auto_login) const
{
    return Database().Execute("UPDATE usertable SET keeppwd = ?1, auto_login = ?2, last_login = ?3 WHERE id = ?4",
                              {int(keeppwd), int(auto_login), std::to_string(Now()), id});
}

int UserStore::ClearAutoLogin(int32_t id) const
{
    return Database().Execute("UPDATE usertable SET auto_login = 0 WHERE id = ?1", {id});
}

int UserStore::DeleteUsers(const std::vector<int32_t>& ids, bool keep_data) const
{
    if (ids.empty())
        return kAppOk;
    DbParams params;
    std::string list;
    for (int32_t id : ids) {
        // Only placeholders go into the SQL: three ids give "?, ?, ?". The same text and params
        // then serve all the statements below.
        list += list.empty() ? "?" : ", ?";
        params.emplace_back(int64_t(id));
    }
    const int rc = Database().Execute("DELETE FROM usertable WHERE privilege > 0 AND id IN (" + list + ")", params);
    // Devices and areas are touched only after the accounts have been deleted without an error.
    if (rc != 0 || keep_data)
        return rc;
    Database().Execute("DELETE FROM devtable WHERE userid IN (" + list + ")", params);
    // The default area outlives its owner: the registry keeps it as the
    // home of devices without an area of their own.
    Database().Execute("DELETE FROM areatable WHERE id <> 1 AND userid IN (" + list + ")", params);
    return kAppOk;
}

// Changes the list only; the rows are removed by DeleteUsers.
void UserStore::MarkUsersDeleted(UserList& list, const std::vector<int32_t>& ids)
{
    for (int32_t id : ids)
        list.MarkDeleted(id);
}

int UserStore::CountCloudUsers(const UserList& list) const
{
    if (!Settings().cloud_account)
        return 0;
    return int(list.Count([](const UserRecord& r) { return r.clouduser != 0; }));
}

int UserStore::AddCloudUser(UserList& list, const std::string& account, const std::string& password, int32_t* id,
                            bool login_first) const
{
    if (!Settings().cloud_account)
        return kAppOk;
    // Logging in before anything is written means that a failed login leaves neither a row nor a
    // list entry.
    if (login_first) {
        std::unique_ptr<CloudClient> cloud = NewCloudClient();
        if (!cloud)
            return kAppParameterError;
        cloud->SetAccount(account, &password);
        if (const int rc = cloud->Login())
            return rc;
    }
    // Supplies the privilege and the owner of the new account, so a user must be logged in by now.
    const UserRecord current = CurrentUser();
    UserRecord r;
    r.privilege = current.privilege;
    r.clouduser = 1;
    // CloudReLogin therefore passes this entry over. The flag is not stored, so after the next
    // load the account is due for a login again.
    r.cloud_logged_in = 1;
    r.inheritid = current.id;
    r.name = account;
    r.password = password;
    if (const int rc = InsertUser(list, r))
        return rc;
    if (id)
        *id = r.id;
    // Reached only once the row is stored and InsertUser has filled in the id.
    list.Append(std::move(r));
    return kAppOk;
}

int UserStore::CloudReLogin(UserList& list, UserRef* entry, int* done) const
{
    // Lets a caller pass the same entry at each step: the pin from the step before is dropped
    // first.
    if (entry)
        entry->Release();
    if (done)
        *done = 1;
    if (!Settings().cloud_account)
        return kAppOk;
    // Read before the search, so the predicate does not take the current user's mutex while the
    // list is locked.
    const int32_t owner = CurrentUser().id;
    UserRef held = list.AcquireFirst([owner](const UserRecord& r) {
        return r.clouduser && r.inheritid == owner && !r.cloud_logged_in;
    });
    if (!held)
        return kAppOk;
    if (done)
        *done = 0;
    // A copy, so the login below runs without the list's lock and other threads can go on using
    // the list.
    const UserRecord user = held.Record();
    std::unique_ptr<CloudClient> cloud = NewCloudClient();
    // Stays the result when no cloud client can be made.
    int rc = kAppParameterError;
    if (cloud) {
        cloud->SetAccount(user.name, &user.password);
        rc = cloud->Login();
    }
    if (rc != 0) {
        // Dropped before the entry is marked, so that MarkDeleted can unlink it at once if nobody
        // else holds it.
        held.Release();
        if (IsCloudLoginRefusal(rc)) {
            // Only the account row goes; its areas and devices stay.
            DeleteUsers({user.id}, true);
            MarkUsersDeleted(list, {user.id});
        }
        // After any other failure the entry stays without the logged-in flag, so the next call
        // tries the same account again. done remains 0.
        return rc;
    }
    // Goes through Update because Record gives only a copy. The flag makes the next call move on
    // to the following account.
    list.Update(user.id, [](UserRecord& r) { r.cloud_logged_in = 1; });
    // Hands the pin to the caller; without entry it is released on return.
    if (entry)
        *entry = std::move(held);
    return rc;
}

}  // namespace talvoro
