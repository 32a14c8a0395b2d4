/*
 * Adapts CloudRequest, which works on CloudDevice, to the CloudClient interface, which works on
 * DeviceRecord. The CloudDeviceBinding supplies the conversions: to_cloud before a request, update
 * or append after a successful one. The account calls need no conversion and go straight through.
 * MakeCloudRequestFactory packs the settings and the binding into a callable that builds one
 * client per endpoint.
 */
#include "cloud_seam.h"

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
    int Login() override { return request_.Login(); }
    std::string UserId() const override { return request_.UserId(); }

    int FindDevicesByAccount(std::vector<DeviceRecord>* devices) override
    {
        // Complete is tested before the binding is used, here and in the other device calls, so an
        // incomplete binding ends in kAppParameterError without a request being sent.
        if (!devices_->Complete() || !devices)
            return kAppParameterError;
        std::vector<CloudDevice> list;
        const int rc = request_.FindDevicesByAccount(&list);
        // Records are appended after whatever the caller's vector already holds. On a failed
        // request the vector is left as it was.
        if (rc == kAppOk)
            for (const CloudDevice& d : list)
                devices_->append(d, devices);
        return rc;
    }
    int AddDevice(DeviceRecord& device) override
    {
        if (!devices_->Complete())
            return kAppParameterError;
        CloudDevice d = devices_->to_cloud(device);
        const int rc = request_.AddDevice(&d);
        // The request works on the local d, and what it put there reaches the caller's record
        // through update, and only on success. AddHost follows the same pattern.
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

CloudClientFactory MakeCloudRequestFactory(CloudServiceSettings service, CloudDeviceBinding devices, HttpOptions http)
{
    // The clients share this one const binding, and each holds a reference to it, so a client may
    // outlive the factory that made it. The lambda copies its captures into each client rather
    // than moving them, so it can be called repeatedly.
    auto binding = std::make_shared<const CloudDeviceBinding>(std::move(devices));
    return [service = std::move(service), binding, http = std::move(http)](
               const CloudEndpoint& endpoint) -> std::unique_ptr<CloudClient> {
        return std::make_unique<CloudRequestClient>(endpoint, service, binding, http);
    };
}

}  // namespace talvoro
