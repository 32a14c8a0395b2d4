/*
 * Connects the device registry and the recording server seam to the Schedora calls. Records are
 * converted to the server's device form, and each seam function asks for the endpoint when it is
 * called.
 */
#include "registry_schedora.h"

namespace talvoro {

SchedoraDevice ToSchedoraDevice(const DeviceRecord& r)
{
    SchedoraDevice d;
    d.id = uint32_t(r.id);
    // A fixed strategy; the plan controller puts its current one in before it sends a device.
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
    // Each lambda owns a copy of endpoint, so the seam can outlive this call.
    seam.modify_device = [endpoint](const DeviceRecord& r) {
        return SchedoraModifyDevice(endpoint(), ToSchedoraDevice(r));
    };
    seam.remove_devices = [endpoint](const schedora::DeviceRemoveRequest& request) {
        return SchedoraRemoveDevices(endpoint(), request);
    };
    seam.list_record_files = [endpoint](const schedora::RecordSearchRequest& request,
                                        std::vector<schedora::RecordFileRow>& out) {
        std::optional<std::vector<schedora::RecordFileRow>> rows;
        const int rc = SchedoraListRecordFiles(endpoint(), request, rows);
        // A missing list becomes an empty one; only the returned code tells a failure from no
        // files.
        out = rows ? std::move(*rows) : std::vector<schedora::RecordFileRow>{};
        return rc;
    };
    seam.month_map = [endpoint](schedora::RecordMonthMap& map) { return SchedoraGetMonthMap(endpoint(), map); };
    return seam;
}

void InstallRecordingServerSeam(std::function<SchedoraEndpoint()> endpoint)
{
    SetRecordingServerSeam(MakeRecordingServerSeam(std::move(endpoint)));
}

}  // namespace talvoro
