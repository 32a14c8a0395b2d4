// The device page's bridge to the settings window over the real registry
// and libOmnivane.so against the device simulator, with a scripted window
// that raises the library's events through the callback it was given: the
// refusals (unknown id, an ONVIF camera not reached, offline, no channel yet, the menu's right and
// selection), an address change that moves the simulator and the session,
// a port change that keeps the command port, a password event
// for another account, PTZ settings relayed to the panels, and the online
// state told to the open window once per change.
#include "device_settings_bridge.h"

#include <QTableWidget>
#include <cstring>

#include "device_session.h"
#include "device_settings.h"
#include "devmgr_dlg.h"
#include "devsim_registry.h"
#include "event_wait.h"
#include "language.h"
#include "message_hub.h"
#include "recording_server_seam.h"
#include "text_ids.h"
#include "ui_test_support.h"
#include "user_store.h"

using namespace talvoro;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("device_settings_devsim"));

using client_test::WaitUntil;

// Expected box texts are looked up by error code in the loaded language, so the checks compare
// codes and hold no wording of their own.
std::string ErrorText(int code) { return ClientLanguage().LanguageText("ERRORDESCRIPTION", ErrorTextId(code)); }

// Stands in for the settings window and the main window around a real registry, page and bridge.
// The scripted window runs inside the show call, so whatever a test puts in window_script_ happens
// while OpenDeviceSettings is still on the stack and the window counts as open. What the bridge
// hands out is kept in login_, told_ and relays_ for the test to check afterwards.
class DeviceSettingsDevsim : public ::testing::Test, protected client_test::DevsimRegistry {
protected:
    DeviceSettingsDevsim() : DevsimRegistry("device_settings_devsim") {}
    void SetUp() override
    {
        ASSERT_TRUE(StartDevice(client_test::LocalDevsimOptions(2)));
        device_ = devices_[0].get();
        ASSERT_NO_FATAL_FAILURE(OpenDatabase());
        id_ = Insert("sim", 0, 3, "127.0.0.1", int(device_->port()));
        onvif_ = Insert("onvif", 2, 1, "127.0.0.9", 80);

        // The capability step subscribes the device's events, the loss among
        // them; the tests that take the device away wait for it.
        executors_.Set(kCmdReadCapabilities, [this](DeviceSession& s, SessionCommand&) {
            // A session that is already subscribed counts as well, so a repeated capability step
            // does not matter. The flag is only ever set, never cleared: it tells of the first
            // subscription, not of the present state.
            if (s.SubscribeEventsOnce(kEventMaskUsual) == 0 || s.IsSubscribed())
                subscribed_ = true;
        });
        // The rows and the executor have to be in place by now: the tests look up the sessions by
        // the ids inserted above, and the executor sets the flag SetUp waits for at its end.
        ASSERT_NO_FATAL_FAILURE(LoadRegistry(OmnivaneContext()));

        hub_.Install();
        // The main window hands every relay to the page, as to every panel,
        // and the test keeps a copy.
        ASSERT_TRUE(hub_.OpenMainWindow(&main_owner_, [this](const HubMessage& m) {
            // The cast gives null for a missing payload as well as for one of another type, so
            // both are dropped along with the other messages.
            const auto* relay = dynamic_cast<const RelayPayload*>(m.payload.get());
            if (m.message != kUmRelay || !relay)
                return;
            // The copy is taken before the page sees the relay and also while there is no page,
            // which is the case until the end of SetUp and again in TearDown.
            relays_.push_back(relay->relay);
            if (page_)
                page_->HandleMessage(
                    {relay->relay.message, relay->relay.wparam, relay->relay.lparam, relay->relay.payload});
        }));
        SetAdminUser();

        SettingsWindowCalls calls;
        // The login block is copied whole, with the callback and user pointer that Raise needs
        // later. Returning 0 lets the bridge go on to show.
        calls.set_login_param = [this](const CuiLoginParam& login, const std::vector<uint8_t>&) {
            login_ = login;
            return 0;
        };
        // Counts before running the script, so a script already sees its own opening in shows_.
        // Without a script the window closes at once.
        calls.show = [this] {
            ++shows_;
            if (window_script_)
                window_script_();
            return 0;
        };
        calls.notify_status = [this](int online) { told_.push_back(online); };
        // The bridge comes before the page because the page's commands are installed with a
        // reference to it.
        bridge_ = std::make_unique<DeviceSettingsBridge>(*registry_, calls);
        DevicePageEnv env;
        env.registry = registry_.get();
        env.hub = &hub_;
        InstallDeviceSettingsCommands(env.commands, *bridge_);
        page_ = std::make_unique<CDevmgrDlg>(env);
        page_->resize(1024, 600);
        page_->show();

        ASSERT_TRUE(StartLibrary(1000));
        // Online alone is not enough, as the subscription is a separate step. Without the second
        // condition a test could take the device away before its events are subscribed.
        ASSERT_TRUE(WaitUntil([&] { return Online() && subscribed_.load(); }));
    }
    void TearDown() override
    {
        // The port test's seam captures that test's local variables, so it is replaced before
        // anything else goes. Then the order of SetUp is reversed: the page, whose commands refer
        // to the bridge, then the bridge, which refers to the registry, then the registry.
        SetRecordingServerSeam({});
        page_.reset();
        bridge_.reset();
        CloseRegistry();
        ClearCurrentUser();
    }

    // Returns the new row's id. A failed insert is only recorded as a failure and leaves the id to
    // AddDeviceRow, starting from 0, because a function that returns a value cannot use the ASSERT
    // macros.
    int32_t Insert(const std::string& alias, int protocol, int type, const std::string& ip, int port)
    {
        client_test::DeviceRow row;
        row.alias = alias;
        row.protocol = protocol;
        row.type = type;
        row.ip = ip;
        row.port = port;
        int32_t id = 0;
        EXPECT_TRUE(AddDeviceRow(row, &id));
        return id;
    }
    bool Online()
    {
        // The reference lives only for this call, so polling leaves nothing behind that would
        // disturb the reference count compared in RefusalsOpenNothing. An unknown device reads as
        // offline.
        SessionRef s = registry_->FindDevice(id_);
        return s && s->IsOnline();
    }
    DeviceRecord Record()
    {
        SessionRef s = registry_->FindDevice(id_);
        return s ? s->Record() : DeviceRecord{};
    }
    std::string Cell(int column) const
    {
        // The row is looked up on each call rather than remembered. A device not in the list, or a
        // cell without an item, reads as an empty string.
        const int row = page_->DeviceRow(id_);
        const QTableWidgetItem* item = row >= 0 ? page_->DeviceList()->item(row, column) : nullptr;
        return item ? item->text().toStdString() : "";
    }
    // Raises an event of the open window through the login's callback.
    void Raise(int32_t type, const std::vector<uint8_t>& block)
    {
        // The callback is empty until the bridge has passed its login block, so this works from a
        // window script or after an opening. A failure here returns from this helper only, not
        // from the test.
        ASSERT_TRUE(login_.callback);
        login_.callback(type, 0, block.data(), login_.user);
    }
    int Relays(unsigned message, int32_t device_id) const
    {
        int n = 0;
        // The comparison yields 0 or 1, so a relay is counted only when both the message and the
        // device id match.
        for (const RelayMessage& r : relays_)
            n += r.message == message && r.lparam == device_id;
        return n;
    }
    void Select(const std::vector<int32_t>& ids)
    {
        QTableWidget* list = page_->DeviceList();
        list->clearSelection();
        // Selections add up, and the Rows flag widens the index in column 0 to its whole row. An
        // empty list of ids therefore leaves nothing selected, and two ids leave two rows.
        for (int32_t id : ids)
            list->selectionModel()->select(list->model()->index(page_->DeviceRow(id), 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
        ui_test::Flush();
    }

    // Not owned: it points into devices_.
    devsim::Device* device_ = nullptr;
    QObject main_owner_;
    QtMessageHub hub_;
    std::unique_ptr<DeviceSettingsBridge> bridge_;
    std::unique_ptr<CDevmgrDlg> page_;
    std::atomic<bool> subscribed_{false};
    int32_t id_ = 0, onvif_ = 0;
    CuiLoginParam login_{};
    int shows_ = 0;
    std::function<void()> window_script_;
    std::vector<int> told_;
    std::vector<RelayMessage> relays_;
    ui_test::ScriptedPresenter boxes_;
};

TEST_F(DeviceSettingsDevsim, RefusalsOpenNothing)
{
    struct Case {
        const char* name;
        // Called only when its case is reached, so the channel count is not zeroed until the two
        // earlier cases have run.
        std::function<int32_t()> prepare;  // the device id to open
        int code;
    };
    // Taken through a temporary reference that is itself counted. The check at the end reads it in
    // the same way, so the two numbers can be compared directly.
    const int refs = registry_->FindDevice(id_)->RefCount();
    const Case cases[] = {
        {"unknown id", [] { return 999; }, kAppInvalidDevice},
        {"ONVIF camera not reached", [this] { return onvif_; }, kAppDeviceOffline},
        {"no channel yet",
         [this] {
             registry_->FindDevice(id_)->EditRecord([](DeviceRecord& r) { r.channel_count = 0; });
             return id_;
         },
         kAppFetchingDeviceInfo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes_.boxes.clear();
        EXPECT_EQ(bridge_->OpenDeviceSettings(page_.get(), c.prepare()), c.code);
        ASSERT_EQ(boxes_.Texts(), std::vector<std::string>{ErrorText(c.code)});
    }
    // The channels are put back first, so that the next refusal can only come from the device
    // being offline and not from the missing channel count.
    registry_->FindDevice(id_)->EditRecord([](DeviceRecord& r) { r.channel_count = 2; });
    device_->SetOnline(false);
    ASSERT_TRUE(WaitUntil([&] { return !Online(); }));
    boxes_.boxes.clear();
    EXPECT_EQ(bridge_->OpenDeviceSettings(page_.get(), id_), kAppDeviceOffline);
    EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{ErrorText(kAppDeviceOffline)});
    EXPECT_EQ(shows_, 0);
    EXPECT_EQ(bridge_->SettingsDeviceId(), 0);
    // No reference of the refusals is left behind.
    EXPECT_EQ(registry_->FindDevice(id_)->RefCount(), refs);
}

TEST_F(DeviceSettingsDevsim, TheMenuChecksRightAndSelectionTheRelayedRequestDoesNot)
{
    Select({});
    page_->RunCommand(devmenu::kRemoteConfig);
    Select({id_, onvif_});
    page_->RunCommand(devmenu::kRemoteConfig);
    // One box for each command, in order: 142 for the empty selection, 149 for two selected rows.
    EXPECT_EQ(boxes_.Texts(), (std::vector<std::string>{MsgText(142), MsgText(149)}));
    EXPECT_EQ(shows_, 0);

    Select({id_});
    page_->RunCommand(devmenu::kRemoteConfig);
    EXPECT_EQ(shows_, 1);

    // An operator whose privilege lacks the settings right (0x200).
    UserRecord viewer;
    viewer.id = 3;
    viewer.name = "viewer";
    viewer.privilege = 2;
    SetCurrentUser(viewer);
    boxes_.boxes.clear();
    page_->RunCommand(devmenu::kRemoteConfig);
    // Privilege 2 has no bit in common with 0x200, so the menu refuses although exactly one device
    // is selected, the same selection that opened the window for the administrator.
    EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{MsgText(205)});
    EXPECT_EQ(shows_, 1);
    // The live page checked the right before it asked.
    PostRelayMessage(0, kUmOpenDeviceSettings, 0, id_);
    // The viewer is still the current user, so the count going from 1 to 2 shows that this path
    // does not ask for the right again. The request is posted, hence the wait.
    ASSERT_TRUE(WaitUntil([&] { return shows_ == 2; }));
}

TEST_F(DeviceSettingsDevsim, TheLoginParametersNameTheSession)
{
    bridge_->OpenDeviceSettings(page_.get(), id_);
    ASSERT_EQ(shows_, 1);
    SessionRef s = registry_->FindDevice(id_);
    EXPECT_EQ(login_.login_mode, 1);
    EXPECT_EQ(login_.protocol, 1);
    EXPECT_EQ(login_.device_type, 3);
    EXPECT_EQ(login_.channel_count, 2);
    EXPECT_EQ(login_.port, device_->port());
    // The window is given the session's own login handle.
    // AnAddressChangeMovesTheDeviceAndItsSession relies on this to send commands on that login.
    EXPECT_EQ(login_.login_handle, s->LoginHandle());
    EXPECT_STREQ(login_.account, "admin");
    EXPECT_STREQ(login_.password, "secret");
    EXPECT_STREQ(login_.address, "127.0.0.1");
    EXPECT_EQ(std::u16string(login_.language), u"0409");
    // The device id is held only while show runs. The port test sees it set from inside its
    // script, and here it is back to 0 after the return.
    EXPECT_EQ(bridge_->SettingsDeviceId(), 0);
}

TEST_F(DeviceSettingsDevsim, APortChangeKeepingTheCommandPortLogsInAgain)
{
    std::vector<DeviceRecord> told_server;
    RecordingServerSeam seam;
    // With the server reported as running, the changed record is expected to reach modify_device,
    // exactly once.
    seam.is_running = [] { return true; };
    seam.modify_device = [&](const DeviceRecord& r) {
        told_server.push_back(r);
        return 0;
    };
    SetRecordingServerSeam(seam);
    const std::string port_column = Cell(6);
    const int logins = device_->stats().logins;
    window_script_ = [&] {
        EXPECT_EQ(bridge_->SettingsDeviceId(), id_);
        std::vector<uint8_t> ports(CUI_PORTS_SIZE, 0);
        // Command and media ports repeat the port the simulator already listens on, so only the
        // HTTP port differs and the device can still be reached for the new login.
        const uint32_t http = 8081, command = device_->port(), media = device_->port();
        std::memcpy(ports.data() + 4, &http, 4);
        std::memcpy(ports.data() + 8, &command, 4);
        std::memcpy(ports.data() + 12, &media, 4);
        Raise(CUI_EVENT_PORTS, ports);
    };
    bridge_->OpenDeviceSettings(page_.get(), id_);
    EXPECT_EQ(Record().http_port, 8081);
    // The list's port column must stay as it was, since the command port did not change.
    EXPECT_EQ(Cell(6), port_column);
    ASSERT_EQ(told_server.size(), 1u);
    EXPECT_EQ(told_server[0].http_port, 8081);
    EXPECT_EQ(Relays(kUmCloseDeviceStreams, id_), 1);
    // A higher login count shows that a new login took place, and Online that the session is
    // usable again. Checking Online alone could pass on the old session.
    ASSERT_TRUE(WaitUntil([&] { return device_->stats().logins >= logins + 1 && Online(); }));
    int32_t stored = 0;
    // The database is read separately from the record in memory, as either could be updated
    // without the other.
    ASSERT_EQ(db_->QueryInt("SELECT http_port FROM devtable WHERE id = ?1", {id_}, &stored), 0);
    EXPECT_EQ(stored, 8081);
}

TEST_F(DeviceSettingsDevsim, AnAddressChangeMovesTheDeviceAndItsSession)
{
    const int logins = device_->stats().logins;
    window_script_ = [&] {
        // What the window does: the device's network block written through
        // the library on the session's login, then the event.
        _CUI_LOGIN_PARAM l{};
        l.login_mode = 1;
        l.protocol = kCuiProtocolK2V;
        l.login_handle = login_.login_handle;
        CCommonComandSender sender;
        ASSERT_EQ(sender.Init(&l), 0);
        std::vector<uint8_t> net(CUI_NETWORK_SIZE, 0);
        int size = int(net.size());
        // The current block is read first and only the address in it is changed, so the other
        // network settings are written back as they were. The size filled in here is passed on to
        // Set.
        ASSERT_EQ(sender.Get(CUI_CMD_NETWORK, 0, 0, "/Network/Interfaces/1", net.data(), &size), 0);
        // The field is cleared before the copy because the 9 bytes copied carry no terminating
        // zero, and a longer old address would otherwise leave its tail behind.
        std::memset(net.data() + CUI_NETWORK_ADDRESS, 0, CUI_NETWORK_ADDRESS_WIDTH);
        std::memcpy(net.data() + CUI_NETWORK_ADDRESS, "127.0.0.2", 9);
        ASSERT_EQ(sender.Set(CUI_CMD_NETWORK, 0, 0, "/Network/Interfaces/1", net.data(), &size, 0), 0);
        Raise(CUI_EVENT_ADDRESS, net);
    };
    bridge_->OpenDeviceSettings(page_.get(), id_);
    EXPECT_EQ(Record().address, "127.0.0.2");
    EXPECT_EQ(Cell(3), "127.0.0.2");
    EXPECT_EQ(Relays(kUmCloseDeviceStreams, id_), 1);
    ASSERT_TRUE(WaitUntil([&] { return device_->stats().logins >= logins + 1 && Online(); }));
    int32_t moved = 0;
    // The address is part of the condition, so the count is 1 if the stored row has moved and 0 if
    // it has not.
    ASSERT_EQ(db_->QueryInt("SELECT count(*) FROM devtable WHERE id = ?1 AND ip = '127.0.0.2'", {id_}, &moved), 0);
    EXPECT_EQ(moved, 1);
}

TEST_F(DeviceSettingsDevsim, APasswordEventForAnotherAccountChangesNothing)
{
    const int logins = device_->stats().logins;
    const int handle = registry_->FindDevice(id_)->LoginHandle();
    window_script_ = [&] {
        std::vector<uint8_t> account(CUI_ACCOUNT_SIZE, 0);
        // The session is logged in as admin, so this account name does not match and the new
        // password that follows must not be taken over.
        std::memcpy(account.data() + 8, "operator", 8);
        std::memcpy(account.data() + 40, "other", 5);
        Raise(CUI_EVENT_PASSWORD, account);
    };
    bridge_->OpenDeviceSettings(page_.get(), id_);
    EXPECT_EQ(Record().password, "secret");
    // An unchanged handle shows that the session was not logged in again. The login count below
    // confirms it from the device's side.
    EXPECT_EQ(registry_->FindDevice(id_)->LoginHandle(), handle);
    EXPECT_EQ(Relays(kUmCloseDeviceStreams, id_), 0);
    ui_test::Flush();
    EXPECT_EQ(device_->stats().logins, logins);
}

TEST_F(DeviceSettingsDevsim, PtzSettingsReachThePanels)
{
    std::vector<uint8_t> block(CUI_PTZ_CONFIG_SIZE, 0);
    block[CUI_PTZ_SPEED] = 7;
    window_script_ = [&] { Raise(CUI_EVENT_PTZ, block); };
    bridge_->OpenDeviceSettings(page_.get(), id_);
    const RelayMessage* ptz = nullptr;
    for (const RelayMessage& r : relays_)
        if (r.message == kUmPtzSettings)
            ptz = &r;
    // Points into relays_ and holds only as long as that vector does not grow. With several
    // matches it would be the last one.
    ASSERT_TRUE(ptz);
    EXPECT_EQ(ptz->send, 1);
    const auto* record = dynamic_cast<const PtzSettingsPayload*>(ptz->payload.get());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->channel, 0);
    EXPECT_EQ(record->device_id, id_);
    // The whole block is compared, not just the speed byte, so the panels must receive it
    // unaltered.
    EXPECT_EQ(record->block, block);
}

TEST_F(DeviceSettingsDevsim, TheOpenWindowIsToldOnceOfEachChange)
{
    window_script_ = [&] {
        device_->SetOnline(false);
        ASSERT_TRUE(WaitUntil([&] { return !told_.empty(); }));
        device_->SetOnline(true);
        // Waiting for at least two entries and then flushing gives a repeated notice the chance to
        // arrive. The exact comparison with {0, 1} after the window closes would then fail on it.
        ASSERT_TRUE(WaitUntil([&] { return told_.size() >= 2 && Online(); }));
        ui_test::Flush();
    };
    bridge_->OpenDeviceSettings(page_.get(), id_);
    EXPECT_EQ(told_, (std::vector<int>{0, 1}));
    // Closed: further changes are not told.
    device_->SetOnline(false);
    ASSERT_TRUE(WaitUntil([&] { return !Online(); }));
    ui_test::Flush();
    // The device has gone offline once more, yet the count stays at the two changes seen while the
    // window was open.
    EXPECT_EQ(told_.size(), 2u);
}

}  // namespace
