// The album as the main window's album tab, offscreen, over a registry with
// a scripted device access library: the tab makes the panel, and device
// list changes told the way their senders tell them (the device workers,
// the device page's area commands) reach the album's tree.
#include "album_panel.h"

#include <gtest/gtest.h>

#include <QTreeWidget>
#include <cstring>

#include "album_fixture.h"
#include "device_workers.h"
#include "main_window_env.h"
#include "ui_test_support.h"
#include "user_store.h"

namespace talvoro {
namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("album_panel"));

// The tree as "area/device/channel" lines, in tree order.
std::vector<std::string> TreeLines(const QTreeWidget& tree)
{
    std::vector<std::string> out;
    for (int a = 0; a < tree.topLevelItemCount(); ++a) {
        const QTreeWidgetItem* area = tree.topLevelItem(a);
        out.push_back(area->text(0).toStdString());
        for (int d = 0; d < area->childCount(); ++d) {
            const QTreeWidgetItem* device = area->child(d);
            out.push_back(area->text(0).toStdString() + "/" + device->text(0).toStdString() + "/" +
                          std::to_string(device->childCount()));
        }
    }
    return out;
}

class AlbumPanelTest : public AlbumRegistryFixture {
protected:
    AlbumPanelTest() : AlbumRegistryFixture("album_panel") {}
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(AlbumRegistryFixture::SetUp());
        gate_ = AddDevice("Gate", 2);
        SetCurrentUser(testing_support::MakeUser(2, "admin", 1));
        hub_ = std::make_unique<QtMessageHub>();
        hub_->Install();
        MainWindowEnv env = ui_test::TestMainWindowEnv(hub_.get(), registry_.get(), &users_, nullptr, db_.get());
        env.user_store.password_iterations = testing_support::kTestIterations;
        window_ = std::make_unique<MainWindow>(std::move(env));
        window_->SetPanelFactory(panel::kAlbum, MakeAlbumPanelFactory());
        window_->show();
        window_->SelectPanel(panel::kAlbum);
        album_ = dynamic_cast<Album*>(window_->Panel(panel::kAlbum));
    }
    void TearDown() override
    {
        window_.reset();
        hub_.reset();
        AlbumRegistryFixture::TearDown();
    }
    int32_t AddDevice(const std::string& alias, uint32_t channels)
    {
        ++devices_;
        DeviceRecord r = AlbumDevice(alias, channels, "SN-" + alias, "02-00-00-00-00-0" + std::to_string(devices_),
                                     "10.0.0." + std::to_string(devices_));
        EXPECT_EQ(registry_->AddDevice(r, false, false), 0);
        return r.id;
    }
    // Lets every posted message reach the panel.
    void Deliver()
    {
        ui_test::RunUntil([&] { return hub_->Pending() == 0; });
        ui_test::Flush();
    }
    std::vector<std::string> Tree() { return TreeLines(*album_->Tree()); }

    std::unique_ptr<QtMessageHub> hub_;
    UserList users_;
    std::unique_ptr<MainWindow> window_;
    Album* album_ = nullptr;
    int32_t gate_ = 0;
    int devices_ = 0;
};

TEST_F(AlbumPanelTest, TheAlbumTabIsTheAlbum)
{
    ASSERT_NE(album_, nullptr) << "the album tab shows the album panel";
    EXPECT_TRUE(album_->Initialised());
    EXPECT_TRUE(album_->isVisible());
    EXPECT_EQ(album_->parentWidget(), window_.get());
    EXPECT_EQ(Tree(), (std::vector<std::string>{"default area", "default area/Gate/2"}));
    EXPECT_EQ(album_->CurrentDevice(), gate_);
    EXPECT_EQ(album_->CurrentChannel(), 0);
}

TEST_F(AlbumPanelTest, DeviceListChangesReachTheTree)
{
    ASSERT_NE(album_, nullptr);
    // Added: the registry has it, then the panels hear of it.
    const int32_t yard = AddDevice("Yard", 1);
    PostRelayMessage(0, kUmDeviceListChanged, yard, album_change::kDeviceAdded);
    Deliver();
    EXPECT_EQ(Tree(), (std::vector<std::string>{"default area", "default area/Gate/2", "default area/Yard/1"}));

    // Renamed: the panels are told before the session takes the record.
    SessionRef s = registry_->FindDevice(yard);
    ASSERT_TRUE(s);
    DeviceRecord renamed = s->Record();
    s = {};
    renamed.alias = "Back yard";
    ASSERT_EQ(RunModifyDevice(*registry_, registry_->FindDevice(yard)->Record(), renamed, {}), 0);
    Deliver();
    EXPECT_EQ(Tree(), (std::vector<std::string>{"default area", "default area/Gate/2", "default area/Back yard/1"}));
    EXPECT_EQ(album_->CurrentDevice(), gate_) << "a rename keeps the current channel";

    // Deleted (the current device among them): told before the registry
    // lets them go; the first device left becomes current.
    album_->ChooseChannel(gate_, 1);
    RunDeleteDevices(*registry_, {gate_}, {});
    Deliver();
    EXPECT_EQ(Tree(), (std::vector<std::string>{"default area", "default area/Back yard/1"}));
    EXPECT_EQ(album_->CurrentDevice(), yard);
    EXPECT_EQ(album_->CurrentChannel(), 0);

    // Areas: added and renamed once the registry has them, dropped while
    // it still has it.
    AreaRecord area;
    area.name = "North";
    ASSERT_EQ(registry_->AddArea(area), 0);
    PostRelayMessage(1, kUmDeviceListChanged, reinterpret_cast<intptr_t>(&area), album_change::kAreaAdded);
    Deliver();
    EXPECT_EQ(Tree(), (std::vector<std::string>{"default area", "default area/Back yard/1", "North"}));
    area.name = "North gate";
    ASSERT_EQ(registry_->RenameArea(area), 0);
    PostRelayMessage(1, kUmDeviceListChanged, reinterpret_cast<intptr_t>(&area), album_change::kAreaRenamed);
    Deliver();
    EXPECT_EQ(Tree().back(), "North gate");
    PostRelayMessage(1, kUmDeviceListChanged, area.id, kDeviceListAreaRemoved);
    PostRelayMessage(1, kUmDeviceListChanged, area.id, album_change::kAreaDeleted);
    Deliver();
    EXPECT_EQ(Tree(), (std::vector<std::string>{"default area", "default area/Back yard/1"}));
    // What the device page does after telling the panels.
    ASSERT_EQ(registry_->DeleteArea(area.id), 0);
    registry_->RemoveAreaDevices(area.id);
    registry_->MarkAreaDeleted(area.id);

    // The last device gone: no current channel.
    RunDeleteDevices(*registry_, {yard}, {});
    Deliver();
    EXPECT_EQ(Tree(), std::vector<std::string>{"default area"});
    EXPECT_EQ(album_->CurrentDevice(), 0);
}

// The devices of deleted users go the way deleted devices go: the panels
// get the id list they read for type 2.
TEST_F(AlbumPanelTest, DevicesOfDeletedUsersLeaveTheTree)
{
    ASSERT_NE(album_, nullptr);
    ASSERT_EQ(registry_->FindDevice(gate_)->Record().user_id, 2);
    registry_->DropUsersData({2});
    Deliver();
    EXPECT_EQ(Tree(), std::vector<std::string>{"default area"});
    EXPECT_EQ(album_->CurrentDevice(), 0);
}

// The capability block read after the album chose the device: the device
// state change brings the remote tab; renames of other devices keep it.
TEST_F(AlbumPanelTest, TheRemoteTabFollowsTheDevicesStorage)
{
    ASSERT_NE(album_, nullptr);
    EXPECT_FALSE(album_->HasRemoteTab());
    {
        SessionRef s = registry_->FindDevice(gate_);
        std::lock_guard lock(s->buffers_mutex);
        s->capability_block.assign(600, 0);
        std::memcpy(s->capability_block.data() + 148, "true", 4);
    }
    PostRelayMessage(0, kUmDeviceListChanged, gate_ + 1, album_change::kDeviceState);
    Deliver();
    EXPECT_FALSE(album_->HasRemoteTab()) << "another device's state";
    PostRelayMessage(0, kUmDeviceListChanged, gate_, album_change::kDeviceState);
    Deliver();
    EXPECT_TRUE(album_->HasRemoteTab());
    const int32_t yard = AddDevice("Yard", 1);
    PostRelayMessage(0, kUmDeviceListChanged, yard, album_change::kDeviceAdded);
    Deliver();
    EXPECT_TRUE(album_->HasRemoteTab()) << "the current device stays current";
    EXPECT_EQ(album_->CurrentDevice(), gate_);
}

}  // namespace
}  // namespace talvoro
