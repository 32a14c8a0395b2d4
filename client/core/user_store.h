// Local user accounts and their rights: the record of one account, the
// in-memory UserList, the logged-in CurrentUser and the store over
// usertable of the local database.
//
// Accounts: privilege 1 (every right), 2 (live view, playback, album and
// logs) or 3 (live view only); privilege 0 is the built-in root row (id 1),
// whose digest is made over the database password setting, a known value:
// the store never loads it, never checks a password against it and never
// changes it, so nobody logs in as root. Cloud users (clouduser 1) stand
// for an account of the cloud service added by a local user (inheritid);
// their pwd holds the cloud password sealed with the key file, and they
// are never chosen at a login.
//
// Passwords of local users are stored with HashPassword and checked with
// VerifyPassword (password_digest.h); an older digest is replaced by the
// current form when its password has been typed correctly.
//
// Texts are UTF-8; names hold at most 199 characters, passwords 63.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud_client.h"
#include "common_helpers.h"
#include "password_digest.h"

namespace talvoro {

class LocalDatabase;
struct AppSettings;

inline constexpr size_t kUserNameChars = 199;
inline constexpr size_t kUserPasswordChars = 63;
inline constexpr size_t kMaxLocalUsers = 16;
inline constexpr int32_t kRootUserId = 1;

// UserRights bits and what each guards.
namespace rights {
inline constexpr uint32_t kPtzControl = 0x001;
inline constexpr uint32_t kDeviceManagement = 0x002;
inline constexpr uint32_t kRecordingPlan = 0x004;
inline constexpr uint32_t kLiveView = 0x008;
inline constexpr uint32_t kPlaybackAlbum = 0x010;
inline constexpr uint32_t kLogs = 0x040;
inline constexpr uint32_t kDeviceSettings = 0x200;
}  // namespace rights

// CTRLSTRINGTABLE text of a privilege's name (0..3), 0 for others.
int PrivilegeNameTextId(int privilege);

// One account.
struct UserRecord {
    uint8_t keeppwd = 0;  // remember the password was chosen at the last login
    uint8_t auto_login = 0;  // automatic login was chosen at the last login
    uint8_t privilege = 0;
    uint8_t clouduser = 0;
    uint8_t cloud_logged_in = 0;  // cloud users: the cloud login of this run succeeded
    uint8_t cloud_area_added = 0;  // cloud users: the synchronisation added its area
    int32_t inheritid = 0;  // cloud users: the local user who added it
    int32_t id = 0;  // usertable id
    std::string name;
    // Cloud users: the cloud password. Local users: empty once loaded; the
    // new password while a dialog hands the record to InsertUser or
    // SetUserPassword.
    std::string password;

    bool operator==(const UserRecord&) const = default;
};

class UserRef;

// Accounts in usertable order and the id of the last user. Every walk and
// change holds the list's one lock, so the user-interface thread and the
// cloud synchronisation thread may share a list. An entry marked deleted
// stays linked while a UserRef holds it and is unlinked and freed at the
// last release; lookups no longer find it.
class UserList {
public:
    UserList() = default;
    ~UserList();
    UserList(const UserList&) = delete;
    UserList& operator=(const UserList&) = delete;

    void Append(UserRecord record);
    // A copy of the entry with that id (none for deleted entries). Holds
    // no reference: the copy stays valid whatever happens to the entry.
    std::optional<UserRecord> Find(int32_t id) const;
    // Copies of the entries not marked deleted, in list order.
    std::vector<UserRecord> Entries() const;
    // Entries the predicate accepts, not counting deleted ones.
    size_t Count(const std::function<bool(const UserRecord&)>& accept) const;
    // Local (non-cloud) entries, deleted ones still held included.
    size_t LocalCount() const;

    // The row with the greatest last_login at the load; 0 for none.
    int32_t LastUserId() const;
    void SetLastUserId(int32_t id);

    // Changes the entry with that id under the lock; false when none.
    bool Update(int32_t id, const std::function<void(UserRecord&)>& change);
    // Pins the entry with that id; an empty reference when none.
    UserRef Acquire(int32_t id);
    // Pins the first entry, in list order, that the predicate accepts.
    UserRef AcquireFirst(const std::function<bool(const UserRecord&)>& accept);
    // Marks the entry deleted; unlinked at once when nobody holds it.
    void MarkDeleted(int32_t id);

private:
    friend class UserRef;
    struct Node {
        UserRecord record;
        bool deleted = false;
        int refs = 0;  // holders beside the list
    };
    // Under mutex_: lowers the count and frees a deleted entry at 0.
    void ReleaseLocked(std::list<Node>::iterator node);

    mutable std::mutex mutex_;
    std::list<Node> nodes_;
    int32_t last_user_id_ = 0;
};

// A held entry of a UserList (a raised reference count); move-only,
// released by Release or the destructor. It must not outlive its list.
class UserRef {
public:
    UserRef() = default;
    ~UserRef() { Release(); }
    UserRef(UserRef&& other) noexcept;
    UserRef& operator=(UserRef&& other) noexcept;
    UserRef(const UserRef&) = delete;
    UserRef& operator=(const UserRef&) = delete;

    explicit operator bool() const { return list_ != nullptr; }
    int32_t id() const { return id_; }
    // A copy of the entry as it is now.
    UserRecord Record() const;
    void Release();

private:
    friend class UserList;
    UserRef(UserList* list, std::list<UserList::Node>::iterator node, int32_t id)
        : list_(list), node_(node), id_(id)
    {
    }
    UserList* list_ = nullptr;
    std::list<UserList::Node>::iterator node_{};
    int32_t id_ = 0;
};

// ---- The logged-in user ----

// Copies the user (without its password) into CurrentUser and sets the
// rights from its privilege. Written at a login, read from any thread.
void SetCurrentUser(const UserRecord& user);
// No user logged in (id 0, no rights).
void ClearCurrentUser();
UserRecord CurrentUser();
uint32_t CurrentUserRights();
// True when the current user's rights hold every bit of mask.
bool CurrentUserHasRights(uint32_t mask);

// ---- The store ----

// What the store works with; empty members take the process's own.
struct UserStoreEnv {
    LocalDatabase* db = nullptr;  // GetLocalDatabase()
    // The settings read (cloud_account, cloud_server); defaults otherwise.
    std::function<AppSettings()> settings;
    // Id of the current language ("0804" chooses the server for China);
    // the client's current language otherwise.
    std::function<std::string()> language_id;
    // Seconds since 1970; the system clock otherwise.
    std::function<int64_t()> now;
    CloudHosts cloud_hosts;
    // Cloud clients; MakeCloudClient (the installed factory) otherwise.
    CloudClientFactory cloud;
    int password_iterations = kPasswordIterations;
};

// The operations on usertable. Every statement takes its values as bound
// parameters. Cheap to build; all members run on the caller's thread.
class UserStore {
public:
    explicit UserStore(UserStoreEnv env = {});

    // Appends every row with privilege above 0 in table order (the
    // password only for cloud users, opened from its sealed form) and sets
    // the last user: the greatest last_login, the first of equal rows, never
    // 0 or empty. 0 or the database's failure code.
    int LoadUsers(UserList& list) const;
    // Local user: -54 at the limit, then the password's digest. Cloud user:
    // the sealed cloud password (-12 when it cannot be sealed). Inserts the
    // row (keeppwd 0) and sets record.id from the insert; -12 on failure.
    // The caller appends the record to the list.
    int InsertUser(const UserList& list, UserRecord& record) const;
    // -54 when the list holds 16 or more local entries, else 0.
    int CheckUserLimit(const UserList& list) const;
    // Any row of that name, root and cloud users included; names that differ
    // only in the case of ASCII letters count as the same. False when the
    // query fails.
    bool UserNameExists(const std::string& name) const;
    // True when the local user (privilege above 0) with that id has this
    // password; the empty password also matches the older digest over 32
    // zero bytes. A match on an older digest stores the current form.
    bool CheckUserPassword(const std::string& password, int32_t id) const;
    // Local users: stores the digest of record.password; cloud users: 0,
    // nothing written. 0 or the database's code (-12 without a salt).
    int SetUserPassword(const UserRecord& record) const;
    // keeppwd, auto_login and last_login (now, decimal seconds since 1970).
    int SaveLoginFlags(int32_t id, bool keeppwd, bool auto_login) const;
    int ClearAutoLogin(int32_t id) const;
    // Deletes the accounts (root excepted); unless keep_data, also their
    // devices and areas, the default area (id 1) excepted. The first
    // statement's failure is returned; the others' results are not.
    int DeleteUsers(const std::vector<int32_t>& ids, bool keep_data) const;
    static void MarkUsersDeleted(UserList& list, const std::vector<int32_t>& ids);

    // 0 when cloud_account is off; else the cloud users not deleted.
    int CountCloudUsers(const UserList& list) const;
    // Adds a cloud user for the current user (its privilege, inheritid its
    // id). 0 and nothing done when cloud_account is off. With login_first
    // the account logs in to the cloud service first; its failure is
    // returned. On success the entry is appended and its id given.
    int AddCloudUser(UserList& list, const std::string& account, const std::string& password, int32_t* id,
                     bool login_first) const;
    // One step of the cloud synchronisation: logs in the first cloud user of
    // the current user not logged in yet. done: 1 when there was none (or
    // cloud_account is off). On success entry holds the user (the caller
    // releases it when done with it); an account the service refuses
    // (-36, -37) is removed from usertable and the list, its areas and
    // devices kept. Returns the login's result.
    int CloudReLogin(UserList& list, UserRef* entry, int* done) const;

    LocalDatabase& Database() const;

private:
    AppSettings Settings() const;
    std::unique_ptr<CloudClient> NewCloudClient() const;
    int64_t Now() const;

    UserStoreEnv env_;
};

}  // namespace talvoro
