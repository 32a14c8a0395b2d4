// A scripted cloud client for tests of the client core: it records every
// call and answers with the results queued for it (0 once the queue is
// empty). Device calls record the call and answer; on success the device
// list hands out the script's devices and an added device gets the
// script's id (when set); they touch the record no further. Install it
// with a factory that hands out clients sharing one script:
//   auto script = std::make_shared<testsupport::CloudScript>();
//   env.cloud = testsupport::ScriptedCloudFactory(script);
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud_client.h"
#include "device_record.h"

namespace testsupport {

struct CloudCall {
    std::string what;  // "SetAccount", "Login", "AddDevice", ...
    std::string account;  // SetAccount: the account and password given
    std::string password;
    bool has_password = false;
    std::string host;  // endpoint of the client that made the call
    int port = 0;
};

class CloudScript {
public:
    // Results answered by the next calls named what, in order.
    void Queue(const std::string& what, std::vector<int> results)
    {
        std::lock_guard lock(mutex_);
        for (int r : results)
            results_.push_back({what, r});
    }
    std::vector<CloudCall> Calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int Answer(const CloudCall& call)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        for (auto it = results_.begin(); it != results_.end(); ++it)
            if (it->first == call.what) {
                const int r = it->second;
                results_.erase(it);
                return r;
            }
        return 0;
    }

    std::string user_id = "cloud-user-1";  // kept by a successful login
    int query_host_status = 0;  // QueryHost's status
    std::vector<talvoro::DeviceRecord> devices;  // FindDevicesByAccount's answer
    int32_t added_id = 0;  // the id AddDevice gives; 0: the record's stays

private:
    mutable std::mutex mutex_;
    std::deque<std::pair<std::string, int>> results_;
    std::vector<CloudCall> calls_;
};

class ScriptedCloudClient : public talvoro::CloudClient {
public:
    ScriptedCloudClient(std::shared_ptr<CloudScript> script, talvoro::CloudEndpoint endpoint)
        : script_(std::move(script)), endpoint_(std::move(endpoint))
    {
    }

    void SetAccount(const std::string& account, const std::string* password) override
    {
        CloudCall c = Call("SetAccount");
        c.account = account;
        c.has_password = password != nullptr;
        if (password)
            c.password = *password;
        script_->Answer(c);
    }
    int Login() override
    {
        const int rc = script_->Answer(Call("Login"));
        if (rc == 0)
            user_id_ = script_->user_id;
        return rc;
    }
    std::string UserId() const override { return user_id_; }
    int FindDevicesByAccount(std::vector<talvoro::DeviceRecord>* devices) override
    {
        const int rc = script_->Answer(Call("FindDevicesByAccount"));
        if (rc == 0 && devices)
            devices->insert(devices->end(), script_->devices.begin(), script_->devices.end());
        return rc;
    }
    int AddDevice(talvoro::DeviceRecord& device) override
    {
        const int rc = script_->Answer(Call("AddDevice"));
        if (rc == 0 && script_->added_id != 0)
            device.id = script_->added_id;
        return rc;
    }
    int ModifyDevice(const talvoro::DeviceRecord&) override { return script_->Answer(Call("ModifyDevice")); }
    int RemoveDevice(const talvoro::DeviceRecord&) override { return script_->Answer(Call("RemoveDevice")); }
    int AddHost(talvoro::DeviceRecord&) override { return script_->Answer(Call("AddHost")); }
    int QueryHost(const talvoro::DeviceRecord&, int* status) override
    {
        if (status)
            *status = script_->query_host_status;
        return script_->Answer(Call("QueryHost"));
    }

private:
    CloudCall Call(const char* what) const
    {
        CloudCall c;
        c.what = what;
        c.host = endpoint_.host;
        c.port = endpoint_.port;
        return c;
    }

    std::shared_ptr<CloudScript> script_;
    talvoro::CloudEndpoint endpoint_;
    std::string user_id_;
};

inline talvoro::CloudClientFactory ScriptedCloudFactory(std::shared_ptr<CloudScript> script)
{
    return [script](const talvoro::CloudEndpoint& endpoint) -> std::unique_ptr<talvoro::CloudClient> {
        return std::make_unique<ScriptedCloudClient>(script, endpoint);
    };
}

}  // namespace testsupport
