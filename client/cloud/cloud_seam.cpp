/*
 * Adapts CloudRequest to the client core's CloudClient interface. A device call first checks that
 * the binding is complete, converts the DeviceRecord to a CloudDevice, runs the blocking exchange
 * and passes its error code back unchanged. Results reach the caller's record or list only after
 * kAppOk. Clients from one factory share one read-only binding, while each has its own
 * CloudRequest and so its own account context.
 */
#include "cloud_seam.h"

#include "device_record.h"
#include "text_ids.h"

namespace talvoro {

namespace {

class CloudRequestClient : public CloudClient {
public:
    CloudRequestClient(const CloudEndpoint& endpoint, const CloudServiceSettings& service,
                       std::shared_ptr<const CloudDeviceBinding> devices, const HttpOptions& http)
        : request_(endpoint.host, endpoint.port, service, http), devices_(std::move(devices))
    {
    }

    void SetAccount(const std::string& account, const std::string* password) override
    {
        request_.SetAccount(account, password);
    }
    // Needs no binding, so logging in works even with the default, empty CloudDeviceBinding.
    int Login() override { return request_.Login(); }
    std::string UserId() const override { return request_.UserId(); }

    int FindDevicesByAccount(std::vector<DeviceRecord>* devices) override
    {
        // Calling an empty std::function throws std::bad_function_call, so this test must come
        // before any use of the binding.
        if (!devices_->Complete() || !devices)
            return kAppParameterError;
        // A local list keeps the caller's vector untouched on failure; on success the devices are
        // added behind whatever it already holds.
        std::vector<CloudDevice> list;
        const int rc = request_.FindDevicesByAccount(&list);
        if (rc == kAppOk)
            for (const CloudDevice& d : list)
                devices_->append(d, devices);
        return rc;
    }
    int AddDevice(DeviceRecord& device) override
    {
        if (!devices_->Complete())
            return kAppParameterError;
        // The request changes this copy, so a failed add leaves the caller's record as it was.
        CloudDevice d = devices_->to_cloud(device);
        const int rc = request_.AddDevice(&d);
        if (rc == kAppOk)
            devices_->update(d, device);
        return rc;
    }
    int ModifyDevice(const DeviceRecord& device) override
    {
        if (!devices_->Complete())
            return kAppParameterError;
        const CloudDevice d = devices_->to_cloud(device);
        return request_.ModifyDevice(&d);
    }
    int RemoveDevice(const DeviceRecord& device) override
    {
        if (!devices_->Complete())
            return kAppParameterError;
        const CloudDevice d = devices_->to_cloud(device);
        return request_.RemoveDevice(&d);
    }
    int AddHost(DeviceRecord& device) override
    {
        if (!devices_->Complete())
            return kAppParameterError;
        CloudDevice d = devices_->to_cloud(device);
        const int rc = request_.AddHost(&d);
        if (rc == kAppOk)
            devices_->update(d, device);
        return rc;
    }
    int QueryHost(const DeviceRecord& device, int* status) override
    {
        if (!devices_->Complete())
            return kAppParameterError;
        const CloudDevice d = devices_->to_cloud(device);
        return request_.QueryHost(&d, status);
    }

private:
    CloudRequest request_;
    std::shared_ptr<const CloudDeviceBinding> devices_;
};

}  // namespace

CloudDeviceBinding DeviceRecordBinding()
{
    CloudDeviceBinding b;
    b.to_cloud = [](const DeviceRecord& r) {
        CloudDevice d;
        d.origin = r.origin;
        d.guest = r.guest;
        d.rights = r.capabilities;
        d.protocol = r.protocol;
        // Both sides hold the negated id, so it is copied without a sign change: cloud id 57 is
        // -57 in either struct.
        d.id = r.id;
        d.token = r.cloud_token;
        d.alias = r.alias;
        d.account = r.account;
        d.pwd = r.password;
        d.did = r.cloud_id;
        return d;
    };
    b.update = [](const CloudDevice& d, DeviceRecord& r) {
        // Both fields are written after either operation. The one the operation left alone returns
        // with its own value only because to_cloud copied it in first.
        r.id = d.id;
        r.cloud_token = d.token;
    };
    b.append = [](const CloudDevice& d, std::vector<DeviceRecord>* list) {
        DeviceRecord r;
        r.origin = 1;
        r.guest = d.guest;
        r.capabilities = d.rights;
        r.protocol = d.protocol;
        r.id = d.id;
        r.cloud_token = d.token;
        r.alias = d.alias;
        r.account = d.account;
        r.password = d.pwd;
        r.cloud_id = d.did;
        // Must follow the text assignments, since it works on the filled record.
        FitDeviceRecord(r);
        list->push_back(std::move(r));
    };
    return b;
}

CloudClientFactory MakeCloudRequestFactory(CloudServiceSettings service, CloudDeviceBinding devices, HttpOptions http)
{
    // Shared ownership keeps the binding alive for clients that outlast the factory.
    auto binding = std::make_shared<const CloudDeviceBinding>(std::move(devices));
    return [service = std::move(service), binding, http = std::move(http)](
               const CloudEndpoint& endpoint) -> std::unique_ptr<CloudClient> {
        return std::make_unique<CloudRequestClient>(endpoint, service, binding, http);
    };
}

}  // namespace talvoro
