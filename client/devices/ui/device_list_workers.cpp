/*
 * Connects the device page to its background work: the hooks run the dialogs on the GUI thread and
 * hand the confirmed records to a DeviceWorkers object that lives from Start to Stop. The
 * AutoAdder exists from construction on and is only started and stopped here. Whatever a job wants
 * to show travels as a closure through one GuiCallQueue, which Start makes before the jobs and
 * Stop frees after joining them. Outside that span no hook hands over any work.
 */
#include "device_list_workers.h"

#include "busy_indicator.h"
#include "device_registry.h"
#include "gui_call_queue.h"
#include "insert_device_dlg.h"
#include "language.h"
#include "message_box.h"

namespace talvoro {

namespace {

constexpr int kNoAreaText = 161;      // MSGSTRINGTABLE
constexpr int kNothingSelected = 142;

}  // namespace

DeviceListWorkers::DeviceListWorkers(DeviceRegistry* registry, AutoAddOptions auto_add)
    : registry_(registry), auto_options_(std::move(auto_add))
{
    // A registry the caller put into the options is kept; otherwise the automatic add works on the
    // same one as the page.
    if (!auto_options_.registry)
        auto_options_.registry = registry_;
    auto_ = std::make_unique<AutoAdder>(auto_options_);
}

DeviceListWorkers::~DeviceListWorkers() { Stop(); }

void DeviceListWorkers::Install(DevicePageCommands& commands)
{
    commands.add_device = [this](QWidget* page, bool cloud_users) { return AddDevice(page, cloud_users); };
    commands.modify_device = [this](QWidget* page, const DeviceRecord& d) { ModifyDevice(page, d); };
    commands.delete_devices = [this](QWidget*, const std::vector<int32_t>& ids) {
        if (jobs_)
            jobs_->Delete(ids);
    };
    commands.add_probed = [this](QWidget* page, const std::vector<ProbeEntry>& rows) { AddProbed(page, rows); };
}

void DeviceListWorkers::InstallProbe(ProbeEngineOptions& options)
{
    // The hooks hold the bare AutoAdder pointer, so the probe must have ended before this object
    // is destroyed.
    AutoAdder* adder = auto_.get();
    options.auto_add = [adder](const std::vector<DeviceRecord>& records) { return adder->Offer(records); };
    options.wake_auto_add = [adder] { adder->Wake(); };
}

void DeviceListWorkers::Start(QWidget* page, std::function<void()> wake_probe)
{
    // calls_ doubles as the started flag: a second Start without a Stop changes nothing.
    if (calls_)
        return;
    page_ = page;
    wake_probe_ = std::move(wake_probe);
    calls_ = std::make_unique<GuiCallQueue>();
    // Ui() captures the queue's pointer, so the queue has to exist before the jobs are made.
    jobs_ = std::make_unique<DeviceWorkers>(registry_, Ui());
    auto_->Start();
}

void DeviceListWorkers::Stop()
{
    if (!calls_)
        return;
    // A worker may be waiting for the GUI thread to take a notification it
    // sends, so the GUI thread keeps handling events while it waits here.
    const bool ran = jobs_ && jobs_->Started() > 0;
    RunWhileBusy([this] {
        auto_->Stop();
        if (jobs_)
            jobs_->Join();
    });
    // The jobs hold closures that point at the queue, so they go first.
    jobs_.reset();
    calls_.reset();
    // A hide still queued went with the queue.
    if (ran)
        HideBusyIndicator();
}

void DeviceListWorkers::RunPendingCalls()
{
    if (calls_)
        calls_->RunPending();
}

void DeviceListWorkers::AddCloudAccount(std::unique_ptr<CloudAccountJob> job)
{
    if (jobs_)
        jobs_->AddCloudAccount(std::move(job));
}

// Each call is handed to the GUI thread; the queue lives until every job
// has been joined.
WorkerUi DeviceListWorkers::Ui()
{
    GuiCallQueue* q = calls_.get();
    WorkerUi ui;
    ui.show_busy = [this, q] {
        q->Post([this] { ShowBusyIndicator(page_); });
    };
    ui.hide_busy = [q] { q->Post([] { HideBusyIndicator(); }); };
    // The box is copied into the closure, because the worker's own object may be gone when the GUI
    // thread gets to it.
    ui.show_box = [this, q](const MessageBoxModel& box) {
        q->Post([this, box] { PresentMessageBox(page_, box); });
    };
    ui.wake_probe = [this, q] {
        q->Post([this] {
            if (wake_probe_)
                wake_probe_();
        });
    };
    return ui;
}

bool DeviceListWorkers::AddDevice(QWidget* page, bool cloud_users)
{
    CInsertDeviceDlg dlg(registry_, kFormAddManual, {}, cloud_users, page);
    return dlg.exec() == 1;
}

void DeviceListWorkers::ModifyDevice(QWidget* page, const DeviceRecord& device)
{
    CInsertDeviceDlg dlg(registry_, kFormModify, device, false, page);
    // jobs_ is tested after the dialog: its event loop can let the page close, and Stop drops the
    // jobs.
    if (dlg.exec() != 1 || !jobs_)
        return;
    jobs_->Modify(device, dlg.Record());
}

void DeviceListWorkers::AddProbed(QWidget* page, const std::vector<ProbeEntry>& rows)
{
    if (!jobs_)
        return;
    if (!registry_->NextArea({})) {
        ShowMessageBox(kMsgStringTable, page, kNoAreaText, mb::kOk | mb::kIconError);
        if (auto* devmgr = dynamic_cast<CDevmgrDlg*>(page))
            devmgr->RunCommand(devctl::kAddArea);
        return;
    }
    if (rows.empty()) {
        ShowMessageBox(kMsgStringTable, page, kNothingSelected, mb::kOk | mb::kIconError);
        return;
    }
    // The first row fills the form: its address stands in as the alias and channel_count carries
    // the number of rows, so three probed rows give 3.
    DeviceRecord first = rows.front().record;
    first.alias = first.address;
    first.channel_count = uint32_t(rows.size());
    CInsertDeviceDlg dlg(registry_, kFormAddProbed, first, false, page);
    if (dlg.exec() != 1)
        return;
    const DeviceRecord& typed = dlg.Record();
    std::vector<ProbeEntry> entries = rows;
    for (ProbeEntry& e : entries) {
        e.record.account = typed.account;
        e.record.password = typed.password;
        e.record.alias = typed.alias;
        e.record.area_id = typed.area_id;
        e.record.protocol = typed.protocol;
        // A typed port counts for a single row only. With two rows on ports 8000 and 9000 and 5000
        // typed, both keep their own; a typed 0 leaves the probed port as well.
        if (rows.size() == 1 && typed.port > 0)
            e.record.port = typed.port;
    }
    jobs_->AddProbed(std::move(entries));
}

}  // namespace talvoro
