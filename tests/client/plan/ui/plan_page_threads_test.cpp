// The recording-plan page while its load thread runs: notifications
// handled and the page closed in the middle of the rounds (run by the
// thread sanitizer's stage; the page is not shown, so Qt's own painting
// threads stay out of it).
#include <gtest/gtest.h>

#include <QComboBox>

#include "plan_page_fixture.h"

using namespace talvoro;
using client_test::FakePickerSource;
using plan_test::Fixture;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("plan_page_threads"));

using F = FakePickerSource;

// Notifications while the rounds run on the load thread, then the page
// closes in the middle of them (the thread sanitizer's stage runs this).
TEST(PlanPageThreadsTest, ClosingDuringTheLoadRounds)
{
    Fixture f(1, {}, 50, 1000, false);  // the server never answers within the rounds
    for (int i = 0; i < 20; ++i) {
        DeviceRecord r = f.source.Find(F::kCamera)->record;
        f.page->HandleMessage({kUmDeviceListChanged, reinterpret_cast<intptr_t>(&r), 3, nullptr});
        f.page->HandleMessage({kUmDeviceStatus, F::kNvr, 0, nullptr});
        f.page->Calls().RunPending();
    }
    f.page.reset();  // stops and joins the loader
    EXPECT_FALSE(f.plan->Loaded());
    EXPECT_EQ(f.plan.use_count(), 1) << "the loader let the controller go";
}

// The rounds end (the strategy, the plans and the disk map read on the
// load thread) while the page handles notifications that reach the same
// server and plans.
TEST(PlanPageThreadsTest, RoundsEndWhileNotificationsArrive)
{
    Fixture f(2, {{1, 1, 0b01, 2}}, 2, 3, false);
    int handled = 0;
    ui_test::RunUntil([&] {
        DeviceRecord r = f.source.Find(F::kCamera)->record;
        f.page->HandleMessage({kUmDeviceListChanged, reinterpret_cast<intptr_t>(&r), 3, nullptr});
        f.page->HandleMessage({kUmDeviceListChanged, F::kNvr, 1, nullptr});
        ++handled;
        f.page->Calls().RunPending();
        return f.page->LoadDone();
    });
    EXPECT_GT(handled, 0);
    EXPECT_TRUE(f.plan->Loaded());
    EXPECT_EQ(f.page->ModeList()->currentData().toInt(), 2);
    EXPECT_EQ(f.plan->DiskMap().DiskMap, 0b01u);
    f.page.reset();
}

}  // namespace
