// clientseed: writes into a client folder ($TALVORO_HOME or --home) what an
// operator would have done once: a K2V device in the default area, one
// saved live cell per channel (restored at the next start) and admin's
// automatic login. Everything goes through the client core (the device
// registry, the user store), so the files are exactly the client's.
//
//   clientseed --home DIR --address 127.0.0.1 --port 6060 --user admin
//              --password secret --channels 2 [--name Simulator]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app_messages.h"
#include "common_helpers.h"
#include "device_registry.h"
#include "local_database.h"
#include "omnivane_device_access.h"
#include "user_store.h"

using namespace talvoro;

namespace {

constexpr int32_t kAdminId = 2;

int Usage()
{
    std::fprintf(stderr,
                 "usage: clientseed --home DIR --address HOST --port N --user NAME --password TEXT "
                 "--channels N [--name ALIAS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string home, address, user, password, name = "Simulator";
    long port = 0, channels = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--home")
            home = value;
        else if (key == "--address")
            address = value;
        else if (key == "--port")
            port = std::strtol(value, nullptr, 10);
        else if (key == "--user")
            user = value;
        else if (key == "--password")
            password = value;
        else if (key == "--channels")
            channels = std::strtol(value, nullptr, 10);
        else if (key == "--name")
            name = value;
        else
            return Usage();
    }
    if (argc % 2 == 0 || address.empty() || port < 1 || port > 65535 || channels < 1 || channels > 64)
        return Usage();
    if (!home.empty())
        setenv("TALVORO_HOME", home.c_str(), 1);
    InitAppEnvironment();
    LocalDatabase& db = GetLocalDatabase();
    if (!db.IsOpen()) {
        std::fprintf(stderr, "clientseed: the client's database cannot be opened\n");
        return 1;
    }

    // The sessions' workers wait for a library start that never comes here.
    auto context = std::make_shared<DeviceContext>();
    context->access = &OmnivaneDeviceAccess();
    DeviceRegistryOptions options;
    options.context = context;
    options.current_user_id = [] { return kAdminId; };
    auto registry = std::make_unique<DeviceRegistry>(options);
    registry->LoadAreas();
    DeviceRecord device;
    device.protocol = kProtocolK2V;
    device.area_id = kDefaultAreaId;
    device.user_id = kAdminId;
    device.address = address;
    device.port = uint16_t(port);
    device.account = user;
    device.password = password;
    device.alias = name;
    device.channel_count = uint32_t(channels);
    // The kind the device itself tells (as a probe answer or its basic
    // information would): a recorder from two channels on. Remote
    // configuration is offered by kind.
    device.device_type = channels < 2 ? kDeviceCamera : kDeviceRecorder;
    if (const int rc = registry->AddDevice(device, false, true)) {
        std::fprintf(stderr, "clientseed: the device was not added (%d)\n", rc);
        return 1;
    }
    std::vector<PreviewRow> cells;
    for (int c = 0; c < channels; ++c)
        cells.push_back({kDefaultAreaId, kAdminId, device.id, c, c});
    if (const int rc = WritePreviewRows(db, cells)) {
        std::fprintf(stderr, "clientseed: the live cells were not saved (%d)\n", rc);
        return 1;
    }
    SetAppClosing(true);  // the registry's sessions end without waiting
    registry.reset();

    if (const int rc = UserStore().SaveLoginFlags(kAdminId, false, true)) {
        std::fprintf(stderr, "clientseed: admin's automatic login was not saved (%d)\n", rc);
        return 1;
    }
    std::printf("clientseed: device %d with %ld channels, admin logs in automatically\n", device.id, channels);
    return 0;
}
