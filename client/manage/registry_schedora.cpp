/*
 * Connects the device registry to the recording server calls. Each path turns a DeviceRecord into
 * a SchedoraDevice through ToSchedoraDevice, either for a modify request or, with the channel
 * count added, for a PlanDevice. InstallRecordingServerSeam builds the seam and registers it.
 */
#include "registry_schedora.h"

#include "device_registry.h"

namespace talvoro {

SchedoraDevice ToSchedoraDevice(const DeviceRecord& r)
{
    SchedoraDevice d;
    d.id = uint32_t(r.id);
    d.strategy = uint32_t(kRegistryStrategyId);
    d.cmd_port = r.port;
    d.http_port = r.http_port;
    d.media_port = r.media_port;
    d.protocol = r.protocol;
    d.mac = r.mac;
    d.account = r.account;
    d.password = r.password;
    d.device_id = r.cloud_id;
    d.address = r.address;
    d.serial = r.serial;
    return d;
}

RecordingServerSeam MakeRecordingServerSeam(std::function<SchedoraEndpoint()> endpoint)
{
    RecordingServerSeam seam;
    // The endpoint is asked for at each call, not when the seam is built, so a changed endpoint
    // applies from the next request on.
    seam.modify_device = [endpoint](const DeviceRecord& r) {
        return SchedoraModifyDevice(endpoint(), ToSchedoraDevice(r));
    };
    seam.remove_devices = [endpoint](const schedora::DeviceRemoveRequest& request) {
        return SchedoraRemoveDevices(endpoint(), request);
    };
    return seam;
}

namespace {

PlanDevice PlanDeviceOf(const DeviceRecord& r)
{
    return {ToSchedoraDevice(r), int32_t(r.channel_count)};
}

}  // namespace

std::optional<PlanDevice> RegistryPlanDevices::Find(uint32_t id)
{
    // Reverses the uint32_t cast made in ToSchedoraDevice, so an id taken from a SchedoraDevice
    // finds its record again.
    SessionRef s = registry_.FindDevice(int32_t(id));
    if (!s)
        return std::nullopt;
    return PlanDeviceOf(s->Record());
}

std::vector<PlanDevice> RegistryPlanDevices::All()
{
    std::vector<PlanDevice> out;
    // An empty reference starts the walk and an empty result ends it; each step hands the current
    // session back to get the next one.
    for (SessionRef s = registry_.NextDevice({}); s; s = registry_.NextDevice(std::move(s)))
        out.push_back(PlanDeviceOf(s->Record()));
    return out;
}

void InstallRecordingServerSeam(std::function<SchedoraEndpoint()> endpoint)
{
    SetRecordingServerSeam(MakeRecordingServerSeam(std::move(endpoint)));
}

}  // namespace talvoro
