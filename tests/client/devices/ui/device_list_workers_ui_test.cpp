// The device page's hooks of the device list workers (DeviceListWorkers)
// offscreen, the page not shown: the delete worker's notification reaching
// the page through the hub, the busy calls through the GUI call queue, the
// page's close joining the workers and stopping the automatic add.
#include "insert_device_fixture.h"

#include "busy_indicator.h"

using namespace talvoro;
using insert_device_test::InsertDeviceTest;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("device_list_workers_ui"));

// The page's hooks: modify and delete through the workers, their
// notifications reaching the page; the page's close joins them.
TEST_F(InsertDeviceTest, PageHooksRunTheWorkers)
{
    workers_ = std::make_shared<DeviceListWorkers>(registry_.get());
    DevicePageEnv env;
    env.registry = registry_.get();
    env.hub = &hub_;
    workers_->Install(env.commands);
    env.workers = workers_;
    page_ = std::make_unique<CDevmgrDlg>(env);
    ASSERT_TRUE(page_->Control(devctl::kDelete)->isEnabled());
    ASSERT_GE(page_->DeviceRow(door_), 0);

    // Delete: the page drops the row when the worker's notification arrives.
    relays_.clear();
    env.commands.delete_devices(page_.get(), {door_});
    ui_test::RunUntil([&] { return workers_->Jobs()->Running() == 0 && page_->DeviceRow(door_) < 0; });
    EXPECT_LT(page_->DeviceRow(door_), 0);
    EXPECT_FALSE(registry_->FindDevice(door_));
    ASSERT_FALSE(relays_.empty());
    EXPECT_EQ(relays_.front().second, kDeviceListDeleted);

    // The busy indicator's show and hide reach the GUI thread through the queue.
    workers_->RunPendingCalls();
    EXPECT_EQ(BusyIndicatorWindow(), nullptr);
    page_.reset();  // the page's close
    EXPECT_EQ(workers_->Jobs(), nullptr);
    EXPECT_FALSE(workers_->Auto()->Offer({DeviceRecord{}}));  // stopped with the page
}

}  // namespace
