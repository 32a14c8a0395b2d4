// The seam to the client of the cloud web interface. The client core only
// declares the calls it makes; the program installs a factory at start-up
// that builds the real client (client/cloud), tests install a scripted one.
// Without a factory every cloud call gives -23, as an unconfigured client
// would.
//
// One CloudClient is the context of one call sequence (set the account,
// log in, then device calls); it is used by one thread at a time. Results
// are AppErrorCodes: 0, or -13, -14, -23, -34 to -37, -74, -75 as the
// service and the transport answer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace talvoro {

struct AppSettings;
struct CloudHosts;
// The device registry's record of one device (defined with the registry).
struct DeviceRecord;

class CloudClient {
public:
    virtual ~CloudClient() = default;

    // Account name and, when given, password (UTF-8). Cannot fail.
    virtual void SetAccount(const std::string& account, const std::string* password) = 0;
    // Logs the account in; on success the service's user id is kept.
    virtual int Login() = 0;
    // The user id of the last successful login ("" before one).
    virtual std::string UserId() const = 0;

    // The account's devices (origin 1, negated cloud id as id).
    virtual int FindDevicesByAccount(std::vector<DeviceRecord>* devices) = 0;
    // Registers the device; the id the service gives lands in the record.
    virtual int AddDevice(DeviceRecord& device) = 0;
    virtual int ModifyDevice(const DeviceRecord& device) = 0;
    virtual int RemoveDevice(const DeviceRecord& device) = 0;
    // Binds the device's cloud id (and serial) to the account.
    virtual int AddHost(DeviceRecord& device) = 0;
    // status: where the device id is bound: 0 to no account, 1 to another
    // account, 2 to this one.
    virtual int QueryHost(const DeviceRecord& device, int* status) = 0;
};

// Host and port of the cloud server the settings and language choose.
struct CloudEndpoint {
    std::string host;
    int port = 0;
};
CloudEndpoint ChooseCloudEndpoint(const AppSettings& settings, std::string_view language_id, const CloudHosts& hosts);

using CloudClientFactory = std::function<std::unique_ptr<CloudClient>(const CloudEndpoint& endpoint)>;

// Installs the process's factory (null removes it); any thread may call.
void SetCloudClientFactory(CloudClientFactory factory);
// A new client for the endpoint; null without a factory.
std::unique_ptr<CloudClient> MakeCloudClient(const CloudEndpoint& endpoint);
// A new client for the endpoint that the settings and the language choose
// (language_id null: the client's current language), made by factory (null:
// the installed one); null without a factory.
std::unique_ptr<CloudClient> NewCloudClient(const AppSettings& settings,
                                            const std::function<std::string()>& language_id,
                                            const CloudHosts& hosts, const CloudClientFactory& factory);

}  // namespace talvoro
