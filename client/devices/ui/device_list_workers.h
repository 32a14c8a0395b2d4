// DeviceListWorkers: the device page's add, modify, delete and cloud
// account workers and its automatic add, as the page's DevicePageCommands
// hooks (Install) and the probe's hand-off (InstallProbe).
//
// The page starts it (Start, on the GUI thread, once its probe runs) and
// stops it when it closes (Stop): the automatic add and every job still
// running are joined. What the jobs show (busy indicator, message boxes,
// the probe's wake) reaches the GUI thread through a GuiCallQueue; calls
// still queued when the page closes are dropped.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "devmgr_dlg.h"
#include "device_workers.h"

namespace talvoro {

class GuiCallQueue;

class DeviceListWorkers : public IPageWorkers {
public:
    explicit DeviceListWorkers(DeviceRegistry* registry, AutoAddOptions auto_add = {});
    ~DeviceListWorkers() override;

    // The hooks add_device, modify_device, delete_devices and add_probed.
    void Install(DevicePageCommands& commands);
    // The probe's offer and wake of the automatic add.
    void InstallProbe(ProbeEngineOptions& options);

    void Start(QWidget* page, std::function<void()> wake_probe) override;
    void Stop() override;

    // After a successful cloud login: its worker.
    void AddCloudAccount(std::unique_ptr<CloudAccountJob> job);
    AutoAdder* Auto() const { return auto_.get(); }
    DeviceWorkers* Jobs() const { return jobs_.get(); }
    // The GUI calls the jobs handed over so far, run now (tests).
    void RunPendingCalls();

private:
    bool AddDevice(QWidget* page, bool cloud_users);
    void ModifyDevice(QWidget* page, const DeviceRecord& device);
    void AddProbed(QWidget* page, const std::vector<ProbeEntry>& rows);
    WorkerUi Ui();

    DeviceRegistry* registry_;
    AutoAddOptions auto_options_;
    QPointer<QWidget> page_;
    std::function<void()> wake_probe_;
    std::unique_ptr<GuiCallQueue> calls_;
    std::unique_ptr<DeviceWorkers> jobs_;
    std::unique_ptr<AutoAdder> auto_;  // made at once: the probe may offer rows before Start
};

}  // namespace talvoro
