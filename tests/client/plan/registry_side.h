// The client side of registry_schedora_test: a device registry over a
// temporary database and the scripted device access library. Kept apart
// because the device access library's records and the recording server's
// headers share names and cannot meet in one file.
#pragma once

#include <memory>
#include <string>

#include "device_record.h"

namespace client_test {

class RegistrySide {
public:
    explicit RegistrySide(const std::string& database_path);
    ~RegistrySide();
    int AddDevice(talvoro::DeviceRecord& record);  // without test login or address check
    int SaveIp(const std::string& address, int id);
    void RemoveAreaDevices(int area_id);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace client_test
