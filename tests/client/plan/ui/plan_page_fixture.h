// The recording-plan page over a scripted recording server (plan_fakes.h)
// and registry (the picker's fake source), with the picker replaced by a
// recorder of its calls.
#pragma once

#include <memory>
#include <vector>

#include "fake_picker_source.h"
#include "message_hub.h"
#include "plan_fakes.h"
#include "plan_video_dlg.h"
#include "gui_call_queue.h"
#include "ui_test_support.h"

namespace plan_test {

using client_test::FakePickerSource;

// The registry's devices as the controller reads them.
class SourceDevices : public IPlanDevices {
public:
    // Keeps only a reference, so the source must outlive this object; in Fixture, source is
    // declared before devices and is therefore destroyed after it.
    explicit SourceDevices(const FakePickerSource& source) : source_(source) {}
    std::optional<PlanDevice> Find(uint32_t id) override
    {
        const auto d = source_.FindDevice(int32_t(id));
        if (!d)
            return std::nullopt;
        return Of(*d);
    }
    std::vector<PlanDevice> All() override
    {
        // Built afresh from the source on each call; nothing is cached here, so a device a test
        // adds midway needs no extra step in this class.
        std::vector<PlanDevice> out;
        for (const auto& d : source_.Devices())
            out.push_back(Of(d));
        return out;
    }

private:
    static PlanDevice Of(const PickerDeviceState& s)
    {
        PlanDevice d;
        d.device.id = uint32_t(s.record.id);
        d.device.protocol = s.record.protocol;
        d.device.address = s.record.address;
        d.channels = int32_t(s.record.channel_count);
        return d;
    }
    const FakePickerSource& source_;
};

std::vector<PlanRoot> TwoRoots()
{
    // The bits are those of a disk map: with the map 0b01 the page ticks root A and leaves root B
    // unticked.
    std::vector<PlanRoot> rows(2);
    rows[0].letter = 'A';
    rows[0].bit = 1;
    rows[1].letter = 'B';
    rows[1].bit = 2;
    for (auto& r : rows) {
        r.queried = true;
        // The cast comes before the shift because 50 << 30 does not fit a 32-bit int.
        r.figures = {uint64_t(50) << 30, uint64_t(100) << 30, 1};
    }
    return rows;
}

// Members are built from top to bottom and destroyed in reverse. The controller takes server,
// storage and devices, and the page gets pointers to source and hub, so page stands last and goes
// first.
struct Fixture {
    FakePickerSource source;
    FakeServer server;
    FakeStorage storage;
    SourceDevices devices{source};
    std::shared_ptr<PlanController> plan = std::make_shared<PlanController>(server, storage, devices);
    QtMessageHub hub;
    std::vector<int> picker_calls;
    std::unique_ptr<CPlanVideoDlg> page;

    // show: false keeps Qt's painting threads out of the thread sanitizer's
    // runs.
    explicit Fixture(int32_t mode, std::vector<schedora::DiskMapRow> maps = {}, int round_ms = 0,
                     int starts_after = 0, bool show = true)
    {
        source.AddStandardSet();
        // The server's script has to be complete before Open creates the page, whose load thread
        // reads it.
        server.strategies = {{0, 1, mode, "Default"}};
        server.disk_maps = std::move(maps);
        server.starts_after = starts_after;
        Open(round_ms, show);
    }
    void Open(int round_ms, bool show)
    {
        PlanPageEnv env;
        env.source = &source;
        env.plan = plan;
        env.roots = TwoRoots();
        env.hub = &hub;
        env.clean_records = [] { return true; };
        env.round_ms = round_ms;
        env.run_picker = [this](QWidget*, int32_t device, int32_t channel) {
            // Device and channel packed into one number: device 13, channel 1 is recorded as 1301.
            picker_calls.push_back(device * 100 + channel);
            return std::vector<schedora::CopyDestination>{};
        };
        // The page gets its share of plan through env while the fixture keeps its own, so a test
        // can still query the controller after page.reset().
        page = std::make_unique<CPlanVideoDlg>(std::move(env));
        page->resize(1180, 625);
        if (show)
            page->show();
    }
    // The load rounds are over and their end reached the page.
    void Loaded()
    {
        ui_test::RunUntil([&] {
            // Runs the calls queued for the page on the test's own thread before asking whether
            // the load is done.
            page->Calls().RunPending();
            return page->LoadDone();
        });
        ASSERT_TRUE(plan->Loaded());
        std::lock_guard lock(server.mutex);
        // Drops whatever the load rounds recorded, so that Ops() lists only the commands the test
        // itself causes.
        server.ops.clear();
    }
    std::vector<int> Ops()
    {
        std::lock_guard lock(server.mutex);
        return server.ops;
    }
    void Click(int32_t device, int32_t channel = -1) { page->ClickTree(page->FindItem(device, channel)); }
};

}  // namespace plan_test
