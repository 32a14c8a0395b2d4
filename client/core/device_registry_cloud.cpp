// The device registry's cloud accounts: their areas, held only in memory,
// and their devices, whose changes go to the cloud service.
#include "device_registry.h"

#include <new>

#include "app_settings.h"
#include "local_database.h"
#include "text_ids.h"

namespace talvoro {

namespace {

// Ids of cloud areas: -2, -3, ... for the life of the process.
std::atomic<int32_t> g_last_cloud_area{-1};

}  // namespace

std::unique_ptr<CloudClient> DeviceRegistry::NewCloudClient(const UserRecord* account) const
{
    std::unique_ptr<CloudClient> client =
        talvoro::NewCloudClient(Settings(), options_.language_id, options_.cloud_hosts, options_.cloud);
    if (client && account)
        client->SetAccount(account->name, &account->password);
    return client;
}

int DeviceRegistry::AddCloudArea(const std::string& account, int32_t user_id, int32_t* area_id)
{
    if (!Settings().cloud_account)
        return 0;
    AreaRecord area;
    area.cloud = 1;
    area.id = g_last_cloud_area.fetch_sub(1) - 1;
    area.owner = user_id;
    area.name = account;
    if (const int rc = AddArea(area))
        return rc;
    // Sent: the record lives on this stack while the panels handle it.
    PostRelayMessage(1, kUmDeviceListChanged, reinterpret_cast<intptr_t>(&area), 6);
    if (area_id)
        *area_id = area.id;
    return 0;
}

int DeviceRegistry::LoadCloudDevices(const std::string& account, int32_t user_id, int32_t area_id, bool restore)
{
    if (!Settings().cloud_account)
        return 0;
    std::unique_ptr<CloudClient> client = NewCloudClient(nullptr);
    if (!client)
        return kAppParameterError;
    client->SetAccount(account, nullptr);
    std::vector<DeviceRecord> devices;
    if (const int rc = client->FindDevicesByAccount(&devices))
        return rc;
    for (DeviceRecord& d : devices) {
        // The account may be gone meanwhile: its area with it.
        if (!FindArea(area_id, true))
            break;
        d.area_id = area_id;
        d.user_id = user_id;
        d.device_type = kDeviceCamera;
        d.kept_login = -1;
        FitDeviceRecord(d);
        auto* session = new (std::nothrow) DeviceSession(d, context_);
        if (!session)
            return kAppMemoryLimit;
        AppendSession(session, restore);
        PostRelayMessage(0, kUmDeviceListChanged, d.id, 1);
    }
    return 0;
}

int DeviceRegistry::AddCloudDevice(DeviceRecord& record)
{
    record.origin = 1;
    record.capabilities = -1;
    if (record.cloud_id.empty())
        return kAppInvalidDeviceId;
    int32_t owner = 0;
    {
        AreaRef area = FindArea(record.area_id);
        if (!area)
            return kAppNoSuchArea;
        owner = area->Owner();
    }
    UserRecord account;
    if (owner != 0) {
        const std::optional<UserRecord> user = options_.users ? options_.users->Find(owner) : std::nullopt;
        if (!user || !user->clouduser)
            return kAppParameterError;
        account = *user;
    }
    if (const int rc = CheckCloudBinding(account, record))
        return rc;
    bool bind = false;
    if (const int rc = CloudTestLogin(record, &bind))
        return rc;
    // The test login's handle is the new session's, or is logged out.
    const auto fail = [&](int code) {
        LogoutKeptLogin(record);
        return code;
    };
    DeriveAlias(record);
    std::unique_ptr<CloudClient> client = NewCloudClient(&account);
    if (!client)
        return fail(kAppParameterError);
    if (const int rc = client->AddDevice(record))
        return fail(rc);
    record.user_id = owner;
    if (bind)
        BindCloudDevice(account, record);
    FitDeviceRecord(record);
    return ListNewDevice(record);
}

int DeviceRegistry::CloudUserOf(const DeviceRecord& record, UserRecord* user) const
{
    const std::optional<UserRecord> found = options_.users ? options_.users->Find(record.user_id) : std::nullopt;
    if (!found)
        return 1;
    if (!found->clouduser)
        return kAppParameterError;
    *user = *found;
    return 0;
}

int DeviceRegistry::ModifyCloudDevice(const DeviceRecord& record)
{
    UserRecord user;
    if (const int rc = CloudUserOf(record, &user))
        return rc == 1 ? 0 : rc;
    std::unique_ptr<CloudClient> client = NewCloudClient(&user);
    return client ? client->ModifyDevice(record) : int(kAppParameterError);
}

int DeviceRegistry::RemoveCloudDevice(const DeviceRecord& record)
{
    UserRecord user;
    if (const int rc = CloudUserOf(record, &user))
        return rc == 1 ? 0 : rc;
    if (std::unique_ptr<CloudClient> client = NewCloudClient(&user))
        client->RemoveDevice(record);
    return 0;
}

int DeviceRegistry::RemoveCloudArea(int32_t area_id)
{
    int32_t owner = 0;
    {
        AreaRef area = FindArea(area_id);
        if (!area)
            return 0;
        owner = area->Owner();
    }
    UserStoreEnv env;
    env.db = &Db();
    env.settings = [this] { return Settings(); };
    UserStore(env).DeleteUsers({owner}, false);
    if (options_.users)
        UserStore::MarkUsersDeleted(*options_.users, {owner});
    return 0;
}

int DeviceRegistry::CheckCloudBinding(const UserRecord& account, const DeviceRecord& record)
{
    std::unique_ptr<CloudClient> client = NewCloudClient(&account);
    if (!client)
        return kAppParameterError;
    int status = 0;
    if (const int rc = client->QueryHost(record, &status))
        return rc;
    if (status == 2)
        return kAppDeviceAlreadyAdded;
    if (status == 1)
        return kAppBoundToOtherAccount;
    return 0;
}

int DeviceRegistry::CloudTestLogin(DeviceRecord& record, bool* bind)
{
    DeviceSession probe(record, context_);
    int handle = -1;
    const int rc = probe.LoginOnce(&handle);
    if (rc == kLoginCloudIdUnknown)
        return kAppInvalidDeviceId;
    if (handle >= 0) {
        record.kept_login = int(uint32_t(handle) | kKeptLoginBit);
        *bind = false;
    } else if (rc == kLoginCloudRefused) {
        *bind = true;
    }
    return 0;
}

int DeviceRegistry::BindCloudDevice(const UserRecord& account, DeviceRecord& record)
{
    std::unique_ptr<CloudClient> client = NewCloudClient(&account);
    return client ? client->AddHost(record) : int(kAppParameterError);
}

}  // namespace talvoro
