// Fills the client core's cloud-client seam (cloud_client.h) with
// CloudRequest. The program installs the factory at start-up:
//   SetCloudClientFactory(MakeCloudRequestFactory(settings.CloudSettings(), DeviceRecordBinding()));
// The core then reaches the cloud service only through the seam.
#pragma once

#include <functional>
#include <vector>

#include "cloud_client.h"
#include "cloud_request.h"

namespace talvoro {

// How the client core's device record maps onto what the service knows of
// a device. Without it every device call gives -23 and sends nothing.
struct CloudDeviceBinding {
    // The record's cloud fields (id, did, alias, login, token...).
    std::function<CloudDevice(const DeviceRecord&)> to_cloud;
    // Writes what an operation changed (id after AddDevice, token after
    // AddHost) back into the record.
    std::function<void(const CloudDevice&, DeviceRecord&)> update;
    // Appends a new record made from a listed cloud device.
    std::function<void(const CloudDevice&, std::vector<DeviceRecord>*)> append;

    bool Complete() const { return to_cloud && update && append; }
};

// The binding of the client core's DeviceRecord: guest, rights
// (capabilities), protocol, id (the service's id negated, as the device list
// gives it), token, alias, account, password and device id (cloud_id) each
// way; an operation's result brings back the id and the token; a listed
// device becomes a cloud device's record (origin 1), cut to its limits.
CloudDeviceBinding DeviceRecordBinding();

// Clients for the endpoint the caller chose, with the service's key,
// scheme and trust from [Cloud].
CloudClientFactory MakeCloudRequestFactory(CloudServiceSettings service, CloudDeviceBinding devices = {},
                                           HttpOptions http = {});

}  // namespace talvoro
