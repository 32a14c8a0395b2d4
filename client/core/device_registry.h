// DeviceRegistry: the client's one table of areas (device groups), devices
// and saved live cells. It fills itself from the local database, owns one
// DeviceSession per device, starts the sessions' workers, hands sessions and
// areas out with raised reference counts, checks and stores new devices,
// writes device and area changes to the database, tells the recording server
// of changed and removed devices, and frees stopped sessions and deleted
// areas with its reaper once nothing refers to them any more.
//
// Locks: the device lock guards the session list, the area lock the area
// list; no code holds both, and neither is held while a session's own
// operations or the device access library run. Any thread may call.
//
// Device passwords go to devtable sealed (LocalDatabase::SealSecret) and are
// opened when loaded; a password that cannot be sealed fails the save with
// -12 rather than storing no password, and one that does not open loads as
// empty (the login then reports a wrong password) with the device id logged.
//
// Results are AppErrorCodes (text_ids.h), -12 for every database failure, or
// DeviceResultCodes of a test login.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud_client.h"
#include "device_session.h"
#include "system/event.h"
#include "user_store.h"

namespace talvoro {

class LocalDatabase;

// Codes of the registry beside those of text_ids.h.
inline constexpr int kAppNoSuchArea = -32;

// The default area: never deleted.
inline constexpr int32_t kDefaultAreaId = 1;
// Change types of UM_DEVICE_LIST_CHANGED (lparam's low word).
inline constexpr intptr_t kDeviceListDeleted = 2;
// An area going away is told twice, with the area id: 4 first (the cells
// close their streams), then 5 (the pages drop the area and its devices).
inline constexpr intptr_t kDeviceListAreaRemoved = 4;
inline constexpr intptr_t kDeviceListAreaDeleted = 5;

// Limits for devices added while the client runs.
inline constexpr int kMaxDevices = 64;
inline constexpr int kMaxChannels = 256;
// Most characters of an area name.
inline constexpr size_t kAreaNameChars = 99;
// The name the default area is stored under.
inline constexpr char kDefaultAreaName[] = "default area";
// CTRLSTRINGTABLE text of the default area's local name.
inline constexpr int kDefaultAreaTextId = 409;

// An area as callers hand it in and get it back.
struct AreaRecord {
    uint8_t cloud = 0;  // 1: the area of a cloud account (negative id)
    int32_t id = 0;  // 0: not stored yet
    int32_t owner = 0;  // the local user who made it, or the cloud account's user id
    std::string name;
};

// One listed area; lookups hand it out pinned.
class Area {
public:
    explicit Area(const AreaRecord& record) : cloud_(record.cloud), id_(record.id), owner_(record.owner), name_(record.name) {}
    int32_t Id() const { return id_; }
    uint8_t Cloud() const { return cloud_; }
    int32_t Owner() const { return owner_; }
    std::string Name() const;
    void SetName(const std::string& name);
    bool Deleted() const { return deleted_.load() != 0; }
    int RefCount() const { return ref_count_.load(); }
    AreaRecord Record() const;

private:
    friend class DeviceRegistry;
    std::atomic<int32_t> deleted_{0};
    const uint8_t cloud_;
    std::atomic<int32_t> ref_count_{1};  // the list's own reference
    const int32_t id_;
    const int32_t owner_;
    mutable std::mutex name_mutex_;
    std::string name_;
};

class DeviceRegistry;

// A pinned area, released when it goes.
class AreaRef {
public:
    AreaRef() = default;
    AreaRef(DeviceRegistry* registry, Area* area) : registry_(registry), area_(area) {}
    ~AreaRef() { reset(); }
    AreaRef(AreaRef&& other) noexcept : registry_(other.registry_), area_(other.area_) { other.area_ = nullptr; }
    AreaRef& operator=(AreaRef&& other) noexcept;
    AreaRef(const AreaRef&) = delete;
    AreaRef& operator=(const AreaRef&) = delete;
    Area* get() const { return area_; }
    Area* operator->() const { return area_; }
    explicit operator bool() const { return area_ != nullptr; }
    void reset();

private:
    DeviceRegistry* registry_ = nullptr;
    Area* area_ = nullptr;
};

// One saved live cell (previewtable).
struct PreviewRow {
    int32_t area_id = 0;
    int32_t user_id = 0;
    int32_t device_id = 0;  // devUniqueId
    int32_t channel = 0;
    int32_t layout = 0;  // preview_layout: the cell's slot in the grid
};

struct DeviceRegistryOptions {
    std::shared_ptr<const DeviceContext> context;  // required: what the sessions are made with
    LocalDatabase* database = nullptr;  // null: GetLocalDatabase()
    std::function<int32_t()> current_user_id;  // the logged-in user's id; null: 0
    // Cloud accounts: the client's users (the cloud users among them), the
    // hosts and language that choose the cloud server and the factory of
    // cloud clients (null: the installed one). Without users, a cloud
    // account's devices cannot be added (-23) and changes are not sent.
    UserList* users = nullptr;
    CloudHosts cloud_hosts;
    std::function<std::string()> language_id;  // null: the client's current language
    CloudClientFactory cloud;
    int reaper_interval_ms = 200;
    // The destructor's longest wait for sessions to be released.
    int release_wait_ms = 5000;
};

// The three ports of SavePorts.
struct DevicePorts {
    uint16_t http = 0;
    uint16_t command = 0;
    uint16_t media = 0;
};

// Replaces every saved cell (previewtable) with rows; a row that cannot be
// written is left out. kAppDatabaseError when the table cannot be emptied.
int WritePreviewRows(LocalDatabase& db, const std::vector<PreviewRow>& rows);

class DeviceRegistry {
public:
    explicit DeviceRegistry(DeviceRegistryOptions options);
    // Stops the reaper, stops every session and waits (bounded) until their
    // workers and holders let go, then frees them. A session still held at
    // the end of the wait is left alone rather than freed under its holder.
    ~DeviceRegistry();
    DeviceRegistry(const DeviceRegistry&) = delete;
    DeviceRegistry& operator=(const DeviceRegistry&) = delete;

    // Loading, once, in this order; all rows whatever user is logged in. A
    // database error ends a load (0 or -12). Loaded devices get their worker
    // and the restore flag (the live page restores its cells after the first
    // login).
    int LoadPreviews();
    int LoadAreas();
    int LoadDevices();
    std::vector<PreviewRow> Previews() const;

    // The reaper: every interval frees stopped sessions whose count is 0 and
    // deleted areas whose count is 0 and to which no listed session belongs.
    void StartReaper();
    // One pass of the reaper, on the calling thread.
    void ReapOnce();

    // Lookups (pinned results; the caller's reference goes with the Ref).
    // Iteration: NextDevice({}) then NextDevice(std::move(last)) until none;
    // stopped sessions are passed over and end an iteration standing on one.
    SessionRef NextDevice(SessionRef previous);
    AreaRef NextArea(AreaRef previous);
    SessionRef FindDevice(int32_t id);
    // no_pin: the area's count is left as it was (the caller must not keep it).
    AreaRef FindArea(int32_t id, bool no_pin = false);
    void ReleaseArea(Area* area);
    std::string GetAreaName(int32_t id) const;
    bool IsCloudArea(int32_t id) const;
    bool AreaNameExists(std::string_view name) const;  // without case
    // A listed device has the record's address (without case) and login
    // port (an ONVIF camera's HTTP port, 0 being 80; the command port of the
    // others), and for KXP2P (either side) its device id too.
    bool AddressInUse(const DeviceRecord& record) const;
    // ONVIF (either side): AddressInUse's rule; otherwise the MACs when both
    // are set, else the serials, else the cloud ids; without case.
    bool DeviceExists(const DeviceRecord& record) const;
    // -52 when the listed devices' channels plus channels exceed 256, else
    // -53 when one more device would exceed 64, else 0.
    int CheckLimits(uint32_t channels) const;
    // The number of listed devices; 0, or by how many it exceeds 64.
    int CountDevices(int* count) const;

    // Changes.
    // Checks (-29 KXP2P without cloud id, -52/-53, -32 no such area, -21
    // address in use with address_check, -13 duplicate, 10213 failed test
    // login with test_login), derives the alias, stores the row and adds the
    // session; record gets the new id and a kept test login. The limits are
    // checked again as the session is listed, under the same lock: of two
    // devices added at once for the last place, the second gets -52/-53,
    // its row removed and its test login logged out.
    int AddDevice(DeviceRecord& record, bool test_login, bool address_check);
    // A device given by address and login: its identity is read from it
    // first (-15 when it names neither serial nor MAC).
    int AddDeviceWithLogin(DeviceRecord& record);
    // database: a cloud device goes to devtable too; otherwise to the cloud.
    int SaveDevice(DeviceRecord& record, bool database);
    int SaveFirmware(int32_t id);
    int SavePorts(const DevicePorts& ports, int32_t id);
    int SaveIp(const std::string& address, int32_t id);
    // Only when user equals the device's account (without case); the
    // worker then logs in again with the new password.
    int SavePassword(const std::string& user, const std::string& password, int32_t id);
    int DeleteDeviceRow(int32_t id);
    void RemoveDevices(const std::vector<int32_t>& ids);
    // A LAN probe answer: bit 0 the address, bit 1 the firmware was taken
    // over by the listed device with its MAC; 0 when there is none. An
    // address no device can be reached at (0.0.0.0, a broadcast, a
    // link-local one for a device reached on another) is not taken.
    int MergeProbedDevice(DeviceRecord& probed);
    // resolved: the device at the probed address answers again; otherwise,
    // when the answer names another MAC and serial than the listed device's
    // (an ONVIF answer names no MAC), the listed one goes offline.
    void UpdateIpConflict(const DeviceRecord& probed, bool resolved);
    // One id: 0 or -16 (not online); several: 0.
    int SyncTime(const std::vector<int32_t>& ids);
    // One id: -20, -16 or 0; several: 0.
    int ClearAlarmOut(const std::vector<int32_t>& ids);
    void StopAll();
    void WakeAll();
    // Starts the workers of the first 64 listed sessions that have none.
    void StartWorkers();

    // Areas.
    int AddArea(AreaRecord& area, const std::optional<std::string>& name = std::nullopt);
    // The first area's id; else area 1 is made as "default area" and shown
    // with the given name.
    int32_t EnsureDefaultArea(const AreaRecord& display);
    // Area 1, while named "default area", takes the local name in memory.
    void RenameDefaultArea(const std::string& name);
    int RenameArea(const AreaRecord& area);
    int DeleteArea(int32_t id);
    void MarkAreaDeleted(int32_t id);
    void RemoveAreaDevices(int32_t id);
    // The devices and areas of deleted users (their rows already gone):
    // their cells are told to close, their sessions stop (the reaper logs
    // them out), their areas are marked deleted, the panels hear of each
    // (UM_DEVICE_LIST_CHANGED id / 2, area id / 4 then 5) and the recording server
    // of the devices. The default area stays whoever made it.
    void DropUsersData(const std::vector<int32_t>& user_ids);

    // ---- Cloud accounts (device_registry_cloud.cpp) ----
    // Each cloud account is an area held only in memory (ids -2, -3, ...
    // from a process-wide counter), its devices cloud devices (origin 1);
    // their changes go to the cloud service, never to areatable or
    // devtable. The cloud calls run on the caller's thread with the
    // account's name and password; their codes come back unchanged.
    //
    // With the setting cloud_account on: a cloud area for the account,
    // appended and announced (UM_DEVICE_LIST_CHANGED 6 with the area
    // record, sent: handled before the call returns); its id in *area_id.
    int AddCloudArea(const std::string& account, int32_t user_id, int32_t* area_id);
    // With cloud_account on: the account's devices as sessions of the area
    // (device type 1, restore as given), each announced (1); the load stops
    // at the next device once the area is gone. 0 or the service's code.
    int LoadCloudDevices(const std::string& account, int32_t user_id, int32_t area_id, bool restore);
    // A device for the cloud account of its area: -29 without cloud id,
    // -32 no such area, -23 its owner is no cloud user, the binding check,
    // the test login, the service's add (which gives the id), a binding
    // when the test login asked for one; then its session. The test
    // login's handle, when one was made, is kept for the session or logged
    // out on a failure.
    int AddCloudDevice(DeviceRecord& record);
    // The device's changes and its removal, with the account whose user id
    // the record carries: 0 without such a user, -23 when it is no cloud
    // user. A removal answers 0 whatever the service said.
    int ModifyCloudDevice(const DeviceRecord& record);
    int RemoveCloudDevice(const DeviceRecord& record);
    // The area's account is deleted as a user (usertable and the list).
    int RemoveCloudArea(int32_t area_id);
    // Where the device's cloud id is bound: -13 to this account already,
    // -76 to another one, 0 to none; or the service's code.
    int CheckCloudBinding(const UserRecord& account, const DeviceRecord& record);
    // A one-shot login of the device: 10245 gives -29; a login made is kept
    // in the record (bit 31); 10249 sets *bind (the device id must be bound
    // to the account first); otherwise 0.
    int CloudTestLogin(DeviceRecord& record, bool* bind);
    int BindCloudDevice(const UserRecord& account, DeviceRecord& record);

    static void DeriveAlias(DeviceRecord& record);
    // 19 characters, "-" at position 6 or 13 and nowhere else.
    static bool IsValidCloudId(std::string_view text);

    // Listed sessions that someone besides the registry and their worker
    // still holds (cells, lookups and jobs under way).
    int HeldSessions() const;
    // Listed entries, stopped or deleted ones included.
    size_t ListedSessions() const;
    size_t ListedAreas() const;
    const std::shared_ptr<const DeviceContext>& Context() const { return context_; }

private:
    struct ReleaseSignal;
    LocalDatabase& Db() const;
    int32_t CurrentUserId() const;
    // Under the device lock: a live session by id, pinned.
    SessionRef FindLocked(int32_t id) const;
    std::vector<SessionRef> Sessions(const std::function<bool(const DeviceSession&)>& pick) const;
    // The stored form of a password: "" for none; -12 when it cannot be sealed.
    int SealPassword(const std::string& plain, std::string* stored) const;
    int StorePassword(const DeviceRecord& record);  // devtable pwd, sealed
    void TellRecordingServer(const DeviceSession& session) const;
    // Operate 8 for removed devices (none of KXP2P), while the server runs.
    void TellRecordingServerRemoved(const std::vector<DeviceRecord>& removed) const;
    void StopSession(DeviceSession& session);
    int InsertDevice(DeviceRecord& record);
    // Appends a new session with the registry's reference and starts its
    // worker (restore as given, auto-open from the settings) while the
    // listed devices keep to the limits; false when left without one.
    bool AppendSession(DeviceSession* session, bool restore);
    // A listed session's restore flag, and its worker when within_limits.
    bool StartListed(DeviceSession* session, bool restore, bool within_limits);
    // CheckLimits under the device lock.
    int LimitsLocked(uint32_t channels) const;
    AppSettings Settings() const;
    // The session of a device just added, listed and started (it takes
    // over a kept test login); -22 when it cannot be made; -52 or -53 when
    // another device took the last place meanwhile (the row goes again and
    // the test login is logged out).
    int ListNewDevice(DeviceRecord& record);
    // Logs out a test login kept in the record (bit 31) and forgets it.
    void LogoutKeptLogin(DeviceRecord& record) const;
    // A cloud client for the endpoint of the settings, with the account set.
    std::unique_ptr<CloudClient> NewCloudClient(const UserRecord* account) const;
    // The cloud account a device record belongs to: 0 with *user set, 1
    // when there is none, -23 when its user is no cloud user.
    int CloudUserOf(const DeviceRecord& record, UserRecord* user) const;

    const DeviceRegistryOptions options_;
    std::shared_ptr<ReleaseSignal> released_;
    std::shared_ptr<const DeviceContext> context_;
    mutable std::mutex area_mutex_;
    std::list<std::unique_ptr<Area>> areas_;
    mutable std::mutex device_mutex_;
    std::list<DeviceSession*> sessions_;
    mutable std::mutex preview_mutex_;
    std::vector<PreviewRow> previews_;
    platform::Event reaper_stop_{true};
    std::thread reaper_;
};

}  // namespace talvoro
