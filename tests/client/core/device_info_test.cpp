// Device information and configuration of a DeviceSession against the
// scripted device access library and device settings: capabilities and the
// event subscription they choose, device information and the upgrade stage,
// channel names and their renaming with the device's "^" part, PTZ
// configuration, alarm output, firmware upload, configuration file
// transfers with their row texts, the cloud devices' information refresh,
// the device log and the address change through the probe configuration.
#include "device_info_executors.h"
#include "fake_device_access.h"
#include "fake_device_settings.h"
#include "language.h"
#include "recording_port.h"
#include "text_ids.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <memory>

using namespace talvoro;
using client_test::FakeDeviceAccess;
using client_test::FakeDeviceSettings;
using client_test::RecordingPort;
using Message = RecordingPort::Message;

namespace {

// The page receives replies and upload progress, the list receives transfer texts; TransferTexts
// and the checks below select by these ids.
constexpr WindowId kPage = 55;
constexpr WindowId kList = 66;

// Fixture with scripted libraries and no device. Commands that a session posts stay in its queue,
// where QueuedKinds shows them; a test runs an executor itself through Run, on its own thread, so
// results can be checked as soon as the call returns. Library callbacks are likewise called by
// hand.
class DeviceInfoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ClientLanguage().SetFolder(std::string(TALVORO_SOURCE_DIR) + "/client/resources/lan", 0x409);
        ClientLanguage().SelectLanguage("0409");
    }

    void SetUp() override
    {
        // Run looks its executors up in this table, so it has to be filled before the first
        // command.
        RegisterCoreSessionExecutors(executors_);
        auto context = std::make_shared<DeviceContext>();
        // The context holds plain pointers to fixture members. Sessions are locals of the tests
        // and are gone before these members are destroyed.
        context->access = &fake_;
        context->settings = &settings_;
        context->executors = &executors_;
        context_ = context;
        settings_.FillDevice({"Gate^X", "Yard"});
    }

    // Id 7 is the one ListChanges is asked for. More than one channel makes a recorder; one or
    // none makes a camera, so Record(0) starts as a camera until its count is read.
    static DeviceRecord Record(uint32_t channels = 2)
    {
        DeviceRecord r;
        r.id = 7;
        r.address = "10.1.2.3";
        r.port = 6060;
        r.account = "admin";
        r.password = "secret";
        r.alias = "Gate";
        r.mac = "02-00-00-00-00-01";
        r.channel_count = channels;
        r.device_type = channels > 1 ? kDeviceRecorder : kDeviceCamera;
        r.firmware = "1.0.0";
        return r;
    }

    // Logs in on the calling thread. A failure is reported with EXPECT, since a function that
    // returns a value cannot use ASSERT.
    std::unique_ptr<DeviceSession> LoggedIn(const DeviceRecord& r)
    {
        auto s = std::make_unique<DeviceSession>(r, context_);
        EXPECT_EQ(s->KeepLoggedIn(), 0);
        return s;
    }

    void Run(DeviceSession& s, int kind, std::unique_ptr<CommandPayload> payload = nullptr)
    {
        SessionCommand c{kind, std::move(payload), nullptr, 0};
        executors_.Get(kind)(s, c);
    }

    // The port gathers relays of every session, so they are filtered by id; what remains are the
    // change codes in the order sent.
    std::vector<intptr_t> ListChanges(int id) const
    {
        std::vector<intptr_t> out;
        for (const Message& m : port_.Relays(kUmDeviceListChanged))
            if (m.wparam == id)
                out.push_back(m.lparam);
        return out;
    }

    // An error text is returned as a negative id, so that one list shows both the text and its
    // section. A payload of another type becomes 0 and breaks the comparison instead of vanishing
    // from it.
    std::vector<int> TransferTexts() const
    {
        std::vector<int> out;
        for (const Message& m : port_.Posts(kList, kUmConfigTransferText)) {
            auto* t = dynamic_cast<const ConfigTransferText*>(m.payload.get());
            out.push_back(t ? (t->section == kTransferErrorText ? -t->text_id : t->text_id) : 0);
        }
        return out;
    }

    // Reads the name from the device's side and not from the session's own copy. Channels count
    // from 0 but paths from 1: channel 0 is at "/Pictures/1/OSD".
    std::string DeviceName(int channel) const
    {
        return BlockText(settings_.Block(CUI_CMD_OSD, "/Pictures/" + std::to_string(channel + 1) + "/OSD"),
                         CUI_OSD_NAME_BLOCK + CUI_NAME_BLOCK_TEXT, CUI_NAME_TEXT_WIDTH);
    }

    FakeDeviceAccess fake_;
    FakeDeviceSettings settings_;
    RecordingPort port_;
    SessionExecutorTable executors_;
    std::shared_ptr<DeviceContext> context_;
};

TEST_F(DeviceInfoTest, CapabilitiesChooseTheEventSubscription)
{
    struct Case {
        const char* name;
        int protocol;
        uint32_t channels;
        bool ai;
        const char* subscribe;  // the call made
        int mask;
        int result;
        std::vector<intptr_t> relays;
    };
    // The mask 23 is 0x17, and with AI events the one bit 0x10000 is added, which gives 0x10017.
    // The extended callback is used for K2V with AI events; KXP2P gets the wider mask through the
    // plain one.
    const Case cases[] = {
        {"K2V with AI events: the extended callback", kProtocolK2V, 2, true, "SubscribeEventEx", 0x10017, 0, {}},
        {"K2V without", kProtocolK2V, 2, false, "SubscribeEvent", 23, 0, {}},
        {"KXP2P with AI events: the plain callback", kProtocolKXP2P, 2, true, "SubscribeEvent", 0x10017, 0, {13}},
        {"a camera", kProtocolK2V, 1, false, "SubscribeEvent", 23, 0, {8}},
        {"ONVIF: no settings call, still subscribed", kProtocolOnvif, 2, true, "SubscribeEvent", 23,
         kAppNotSupported, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.ClearCalls();
        settings_.ClearCalls();
        port_.Clear();
        settings_.FillDevice(std::vector<std::string>(c.channels, "cam"), "ETH0", c.ai);
        DeviceRecord r = Record(c.channels);
        r.protocol = c.protocol;
        auto s = LoggedIn(r);
        EXPECT_EQ(ReadCapabilities(*s), c.result);
        // Also holds for ONVIF, where the read itself returns an error: the subscription does not
        // depend on its success.
        ASSERT_EQ(fake_.Count(c.subscribe), 1);
        EXPECT_EQ(fake_.Calls(c.subscribe)[0].args[1], c.mask);
        EXPECT_EQ(ListChanges(7), c.relays);
        const auto gets = settings_.Calls(CUI_CMD_DEVICE_CAP, false);
        if (c.protocol == kProtocolOnvif) {
            EXPECT_TRUE(gets.empty());
            continue;
        }
        ASSERT_EQ(gets.size(), 1u);
        // A recorder's path names unit 1, a camera's path has no number.
        EXPECT_EQ(gets[0].path, c.channels > 1 ? "/System/DeviceCap/1" : "/System/DeviceCap");

        // After a logout the block is not read again, but the new login is
        // subscribed again with the same mask.
        s->Logout();
        ASSERT_EQ(s->KeepLoggedIn(), 0);
        EXPECT_EQ(ReadCapabilities(*s), 0);
        // The calls were not cleared since the first read, so a count of one proves that the
        // second came from what the session had kept.
        EXPECT_EQ(settings_.Calls(CUI_CMD_DEVICE_CAP, false).size(), 1u);
        ASSERT_EQ(fake_.Count(c.subscribe), 2);
        EXPECT_EQ(fake_.Calls(c.subscribe)[1].args[1], c.mask);
    }

    auto s = LoggedIn(Record());
    s->SetOffline(true);
    // Cleared after the login, so the check below sees just what the offline read does.
    fake_.ClearCalls();
    EXPECT_EQ(ReadCapabilities(*s), kAppDeviceOffline);
    EXPECT_EQ(fake_.Count("SubscribeEvent") + fake_.Count("SubscribeEventEx"), 0);
    // A block the device could not give is asked for again next time.
    s->SetOffline(false);
    // A queued result is used up by one call: the first read returns 7 and the second succeeds.
    // Both reach the device, which makes two calls, as the ONVIF case and the offline read made
    // none.
    settings_.QueueResult(CUI_CMD_DEVICE_CAP, 7);
    EXPECT_EQ(ReadCapabilities(*s), 7);
    EXPECT_EQ(ReadCapabilities(*s), 0);
    EXPECT_EQ(settings_.Calls(CUI_CMD_DEVICE_CAP, false).size(), 2u);
}

TEST_F(DeviceInfoTest, DeviceInformationFillsTheRecordAndTheUpgradeStage)
{
    DeviceInfo info{};
    std::strcpy(info.board_type, "NVR-8");
    // The line break in the serial number must be dropped on the way into the record, giving
    // "SN42".
    std::strcpy(info.serial_number, "SN\n42");
    std::strcpy(info.firmware_version, "2.0.0");
    std::strcpy(info.mac_address, "02:00:00:00:00:09");
    // The record's id has 19 characters, so the first 19 of the device's id are taken and the
    // final "LMN" is cut off.
    std::strcpy(info.device_id, "ABCDEF-123456-GHIJKLMN");
    info.channel_count = 4;
    fake_.SetDeviceInfo(info);

    DeviceRecord r = Record(0);
    // An empty MAC in the record lets the device's be seen to fill it, with the colons turned into
    // dashes.
    r.mac.clear();
    r.cloud_id = "abcdef-000000-GHIJK";
    auto s = LoggedIn(r);
    s->SetRestore(true);
    // Stage 1 means uploaded and waiting for the device to return. The record says 1.0.0 and the
    // device 2.0.0, so the read moves it on to 3.
    s->upgrade_stage.store(1);
    ASSERT_EQ(ReadDeviceInfo(*s), 0);
    const DeviceRecord got = s->Record();
    EXPECT_EQ(got.channel_count, 4u);
    EXPECT_EQ(got.board_type, "NVR-8");
    EXPECT_EQ(got.serial, "SN42");
    EXPECT_EQ(got.mac, "02-00-00-00-00-09");
    EXPECT_EQ(got.cloud_id, "ABCDEF-123456-GHIJK") << "the device's id over the record's length";
    EXPECT_EQ(got.firmware, "2.0.0");
    EXPECT_EQ(s->upgrade_stage.load(), 3) << "uploaded, and the device came back with another firmware";
    EXPECT_EQ(ListChanges(7), (std::vector<intptr_t>{9}));
    ASSERT_EQ(port_.Relays(kUmDeviceReady).size(), 1u);
    // The read both announces the device as ready and clears the restore mark.
    EXPECT_FALSE(s->Restore());
    EXPECT_EQ(s->QueuedKinds().back(), kCmdReadOsd) << "the names, now that the count is known";

    // The same firmware again: stage 1 becomes 2.
    s->upgrade_stage.store(1);
    ASSERT_EQ(ReadDeviceInfo(*s), 0);
    EXPECT_EQ(s->upgrade_stage.load(), 2);

    // A count beyond the session's 64 channels is not taken, and no name
    // buffers are made for it.
    info.channel_count = 200;
    fake_.SetDeviceInfo(info);
    // A new session is needed, since the first one already holds a count of 4.
    auto wide = LoggedIn(Record(0));
    ASSERT_EQ(ReadDeviceInfo(*wide), 0);
    EXPECT_EQ(wide->Record().channel_count, 0u);
    // With no channels counted there is nothing to read, and this is reported as a parameter
    // error.
    EXPECT_EQ(ReadOsd(*wide), kAppParameterError);
    EXPECT_TRUE(wide->channel_names.empty());
    EXPECT_TRUE(wide->osd_blocks.empty());

    fake_.QueueResult("GetDeviceInfo", 10218);
    EXPECT_EQ(ReadDeviceInfo(*s), 10218);
    s->SetOffline(true);
    EXPECT_EQ(ReadDeviceInfo(*s), kAppDeviceOffline);
}

TEST_F(DeviceInfoTest, ChannelNamesAndRenamesKeepTheDevicesPart)
{
    auto s = LoggedIn(Record(3));
    // The record counts three channels and the device is filled with two, which leaves the third
    // without a block.
    settings_.FillDevice({"Gate^X", "Yard"});  // the third channel has no OSD block
    EXPECT_EQ(GetChannelDisplayName(*s, 0), "Channel 01") << "before the names are read";
    ASSERT_EQ(ReadOsd(*s), 0);
    EXPECT_EQ(port_.Relays(kUmDeviceChannelsLoaded).size(), 1u);
    EXPECT_EQ(GetChannelDisplayName(*s, 0), "Gate^X");
    EXPECT_EQ(GetChannelDisplayName(*s, 1), "Yard");
    EXPECT_EQ(GetChannelDisplayName(*s, 2), "Channel 03");
    EXPECT_EQ(ReadOsd(*s), 0);
    // One call for each of the three channels. The second ReadOsd adds none, not even for the
    // channel whose block had failed.
    EXPECT_EQ(settings_.Calls(CUI_CMD_OSD, false).size(), 3u) << "read once";

    ASSERT_EQ(WriteOsd(*s, 0, "Door"), 0);
    // The session now shows "Door" without the suffix, so the "^X" has to survive elsewhere than
    // in the displayed name for the next rename to keep it.
    EXPECT_EQ(DeviceName(0), "Door^X");
    EXPECT_EQ(GetChannelDisplayName(*s, 0), "Door");
    // A second rename still keeps the device's part.
    ASSERT_EQ(WriteOsd(*s, 0, "Porch"), 0);
    EXPECT_EQ(DeviceName(0), "Porch^X");
    // One relay for the read and one for each of the two renames.
    EXPECT_EQ(port_.Relays(kUmDeviceChannelsLoaded).size(), 3u);

    // A channel whose block never came is read before it is written, not
    // written as zeros.
    EXPECT_EQ(WriteOsd(*s, 2, "Back"), FakeDeviceSettings::kNoBlock);
    EXPECT_TRUE(settings_.Calls(CUI_CMD_OSD, true).size() == 2u);
    EXPECT_EQ(WriteOsd(*s, 5, "None"), kAppParameterError);

    // The multi-line OSD block when the device has it, else the OSD block.
    ASSERT_EQ(WriteMultiOsd(*s, 1, "Lane"), 0);
    const auto multi = settings_.Calls(CUI_CMD_MULTI_OSD, true);
    ASSERT_EQ(multi.size(), 1u);
    EXPECT_EQ(BlockText(multi[0].data, CUI_MULTI_OSD_NAME, CUI_MULTI_OSD_NAME_WIDTH), "Lane");
    EXPECT_EQ(GetChannelDisplayName(*s, 1), "Lane");
    ASSERT_EQ(WriteMultiOsd(*s, 0, "Gate"), 0);
    // The calls were not cleared, so index 1 is the second multi-line write. It carries the
    // device's "^X" as the plain block does.
    EXPECT_EQ(BlockText(settings_.Calls(CUI_CMD_MULTI_OSD, true)[1].data, CUI_MULTI_OSD_NAME, CUI_MULTI_OSD_NAME_WIDTH),
              "Gate^X");
    EXPECT_EQ(GetChannelDisplayName(*s, 0), "Gate");

    // SetResult stays in force, unlike a queued result, so the multi-line block fails for the rest
    // of the test. A new session is used so that nothing kept from the earlier writes can hide
    // this.
    settings_.SetResult(CUI_CMD_MULTI_OSD, 7);
    auto other = LoggedIn(Record(2));
    // Puts back the names that the renames above changed.
    settings_.FillDevice({"Gate^X", "Yard"});
    ASSERT_EQ(ReadOsd(*other), 0);
    settings_.ClearCalls();
    ASSERT_EQ(WriteMultiOsd(*other, 0, "Door"), 0);
    // With the read of the multi-line block failing, no write to it is even tried.
    EXPECT_TRUE(settings_.Calls(CUI_CMD_MULTI_OSD, true).empty());
    EXPECT_EQ(DeviceName(0), "Door^X") << "through the OSD block instead";

    auto onvif = Record();
    onvif.protocol = kProtocolOnvif;
    EXPECT_EQ(ReadOsd(*LoggedIn(onvif)), kAppNotSupported);
}

TEST_F(DeviceInfoTest, PtzConfigurationAlarmOutput)
{
    auto s = LoggedIn(Record());
    std::vector<uint8_t> ptz(CUI_PTZ_CONFIG_SIZE, 0);
    PutBlockWord(ptz, CUI_PTZ_SPEED_SET, 1);
    PutBlockWord(ptz, CUI_PTZ_SPEED, 9);
    // Speed 9 differs from the default of 5, so the two replies can be told apart. Channel 1 is
    // found under number 2 in the path.
    settings_.SetBlock(CUI_CMD_PTZ_CONFIG, "/PTZ/2/Config", ptz);
    // This just queues the command, which no one runs here; the two replies counted below come
    // from the two Run calls.
    ASSERT_EQ(s->PostReadPtzConfig(kPage, 1), 0);
    auto p = std::make_unique<ReadPtzConfigPayload>();
    p->channel = 1;
    p->reply_window = kPage;
    Run(*s, kCmdReadPtzConfig, std::move(p));
    // Without the live capability the default speed comes back unread.
    s->EditRecord([](DeviceRecord& r) { r.capabilities = kCapPlayback; });
    p = std::make_unique<ReadPtzConfigPayload>();
    p->channel = 1;
    p->reply_window = kPage;
    Run(*s, kCmdReadPtzConfig, std::move(p));
    const auto replies = port_.Posts(kPage, kUmSessionEvent);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].wparam, SessionEventWord(kEvPtzConfig, 0));
    const auto* a = dynamic_cast<const ReadPtzConfigPayload*>(replies[0].payload.get());
    const auto* b = dynamic_cast<const ReadPtzConfigPayload*>(replies[1].payload.get());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->value, 9);
    EXPECT_EQ(a->device_id, 7);
    EXPECT_EQ(b->value, 5);
    // One device call for two replies: the second was answered with the default, without asking.
    EXPECT_EQ(settings_.Calls(CUI_CMD_PTZ_CONFIG, false).size(), 1u);

    auto clear = std::make_unique<ClearAlarmOutPayload>();
    Run(*s, kCmdClearAlarmOut, std::move(clear));
    const auto sets = settings_.Calls(CUI_CMD_ALARM_OUT_CLEAR, true);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].path, "/System/1/RemoteAlarmOutClear/0");
    // The clear is a write without data; the path alone tells the device what to do.
    EXPECT_EQ(sets[0].size, 0);
    s->SetOffline(true);
    Run(*s, kCmdClearAlarmOut, std::make_unique<ClearAlarmOutPayload>());
    // The count is still that of the online call, so the offline one sent nothing.
    EXPECT_EQ(settings_.Calls(CUI_CMD_ALARM_OUT_CLEAR, true).size(), 1u);
}

TEST_F(DeviceInfoTest, FirmwareUploadStagesAndProgress)
{
    auto s = LoggedIn(Record());
    // Row 3 comes back as the wparam of each progress message, which tells the page which line to
    // update.
    const auto start = [&](const std::string& path) {
        auto p = std::make_unique<FirmwareUploadPayload>();
        p->start = 1;
        p->row = 3;
        p->window = kPage;
        p->path = path;
        Run(*s, kCmdFirmwareUpload, std::move(p));
    };
    const auto statuses = [&] {
        std::vector<int> out;
        for (const Message& m : port_.Posts(kPage, kUmUploadProgress))
            out.push_back(dynamic_cast<const FirmwareUploadProgress&>(*m.payload).values[1]);
        return out;
    };

    // Uses up one call, so the second start below connects normally.
    fake_.QueueResult("FileUploadConnect", 10218);
    start("/tmp/fw.bin");
    EXPECT_EQ(statuses(), (std::vector<int>{kUploadCouldNotStart})) << "one report: it could not start";
    EXPECT_EQ(s->upload_handle.load(), -1);

    port_.Clear();
    start("/tmp/fw.bin");
    const int handle = s->upload_handle.load();
    ASSERT_GE(handle, 0);
    EXPECT_TRUE(statuses().empty()) << "no report before the library's";
    // The test stands in for the library here: 100 of 200 bytes make 50 percent, and the last
    // argument is the session the callback reports for.
    FirmwareUploadCallback(handle, 100, kUploadRunning, 200, 50, 0, s.get());
    // A callback whose handle is not the current upload's must be ignored. Taken as ours, its
    // status would appear in the list compared below.
    FirmwareUploadCallback(handle + 1, 0, 3, 0, 0, 0, s.get());  // another upload's: not ours
    EXPECT_EQ(s->upgrade_stage.load(), 0);
    FirmwareUploadCallback(handle, 200, kUploadDone, 200, 100, 0, s.get());
    EXPECT_EQ(s->upgrade_stage.load(), 1);
    EXPECT_EQ(statuses(), (std::vector<int>{kUploadRunning, kUploadDone}));
    EXPECT_EQ(port_.Posts(kPage, kUmUploadProgress)[0].wparam, 3);
    FirmwareUploadCallback(handle, 0, 4, 200, 0, 0, s.get());
    EXPECT_EQ(s->upgrade_stage.load(), 0) << "a failure resets the stage";

    auto stop = std::make_unique<FirmwareUploadPayload>();
    // A payload left at its defaults has start 0 and so stops the upload: a control call for the
    // handle, then the disconnect, after which the handle is -1.
    Run(*s, kCmdFirmwareUpload, std::move(stop));
    EXPECT_EQ(s->upload_handle.load(), -1);
    ASSERT_EQ(fake_.Count("FileUploadDisconnect"), 1);
    EXPECT_EQ(fake_.Calls("FileUploadControl").back().args, (std::vector<int64_t>{handle, 2}));

    // A start that cannot begin disconnects again and reports nothing.
    port_.Clear();
    // The connect succeeds and the control call after it fails, so there is a connection to close;
    // this makes it the second disconnect.
    fake_.QueueResult("FileUploadControl", 10009);
    start("/tmp/fw.bin");
    EXPECT_EQ(s->upload_handle.load(), -1);
    EXPECT_EQ(fake_.Count("FileUploadDisconnect"), 2);
    EXPECT_TRUE(statuses().empty());
    // A path the request cannot hold is not sent.
    start(std::string(300, 'a'));
    // This is reported, unlike the failed control call just before. The port was cleared ahead of
    // both, so the one entry belongs to the long path.
    EXPECT_EQ(statuses(), (std::vector<int>{kUploadCouldNotStart}));
}

TEST_F(DeviceInfoTest, ConfigurationTransfersWriteTheirRowTexts)
{
    auto s = LoggedIn(Record());
    // One row serves all transfers of this test. The callbacks get it as a plain pointer, so it
    // has to outlive them.
    const auto row = std::make_shared<ConfigTransferRow>(ConfigTransferRow{kList, 4, 2, s.get(), "/tmp/device.cfg"});
    const auto run = [&](int kind) {
        auto p = std::make_unique<ConfigTransferPayload>();
        p->row = row;
        Run(*s, kind, std::move(p));
    };
    // A running download refuses a second one with text 678 alone.
    run(kCmdConfigDownload);
    const int handle = s->config_download_handle.load();
    ASSERT_GE(handle, 0);
    EXPECT_EQ(s->config_download_state.load(), 1);
    run(kCmdConfigDownload);
    EXPECT_EQ(TransferTexts(), (std::vector<int>{kTextDownloadRunning}));
    EXPECT_EQ(fake_.Count("FileDownloadConnect"), 1);
    ASSERT_EQ(port_.Posts(kList, kUmConfigTransferText)[0].wparam, 4);

    // The second argument is the number of bytes so far, or a negative value for a failure; the
    // third is 1 while the transfer runs and 0 when it has ended.
    ConfigDownloadCallback(handle, 65536, 1, row.get());
    ConfigDownloadCallback(handle, 70000, 0, row.get());
    EXPECT_EQ(s->config_download_state.load(), 2);
    // The state is already 2, closing, so a second end must add no text and queue no further
    // close.
    ConfigDownloadCallback(handle, 70000, 0, row.get());  // while it closes
    // The callback does not close the connection itself but queues a command for it, which the
    // test then runs by hand.
    ASSERT_EQ(s->QueuedKinds().back(), kCmdCloseTransfer);
    auto close = std::make_unique<CloseTransferPayload>();
    close->handle = handle;
    close->row = row;
    Run(*s, kCmdCloseTransfer, std::move(close));
    EXPECT_EQ(s->config_download_state.load(), 0);
    EXPECT_EQ(s->config_download_handle.load(), -1);
    EXPECT_EQ(fake_.Calls("FileDownloadDisconnect").size(), 1u);
    // The final text appears after the close and not when the last bytes arrive, since the result
    // in the close payload decides between success and failure.
    EXPECT_EQ(TransferTexts(),
              (std::vector<int>{kTextDownloadRunning, kTextDownloading, kTextCleaningUp, kTextConfigurationObtained}));

    // A download that ended in a failure says so.
    port_.Clear();
    run(kCmdConfigDownload);
    const int failed = s->config_download_handle.load();
    ConfigDownloadCallback(failed, -7, 0, row.get());
    close = std::make_unique<CloseTransferPayload>();
    close->handle = failed;
    // The failure code travels in the close payload. The callback itself adds no text for a failed
    // download, so one entry remains.
    close->result = -7;
    close->row = row;
    Run(*s, kCmdCloseTransfer, std::move(close));
    EXPECT_EQ(TransferTexts(), (std::vector<int>{kTextDownloadFailed}));

    // Uploads: running, then done or failed.
    port_.Clear();
    run(kCmdConfigUpload);
    const int up = s->config_upload_handle.load();
    ASSERT_GE(up, 0);
    ConfigUploadCallback(up, 10, kUploadRunning, 20, 50, 0, row.get());
    ConfigUploadCallback(up, 20, kUploadDone, 20, 100, 0, row.get());
    EXPECT_EQ(s->config_upload_state.load(), 2);
    close = std::make_unique<CloseTransferPayload>();
    // Marks the close as an upload's, so the upload handle is closed and the upload texts are
    // used.
    close->upload = 1;
    close->handle = up;
    close->row = row;
    Run(*s, kCmdCloseTransfer, std::move(close));
    EXPECT_EQ(TransferTexts(), (std::vector<int>{kTextTransferring, kTextUploadSucceeded}));

    // Connections that fail, and a session that is offline.
    port_.Clear();
    fake_.QueueResult("FileUploadConnect", 10218);
    run(kCmdConfigUpload);
    // Here the connect succeeds and the step after it fails, which gives the general download text
    // and not a connection error.
    fake_.QueueResult("FileDownloadCB", 10009);
    run(kCmdConfigDownload);
    s->SetOffline(true);
    run(kCmdConfigDownload);
    EXPECT_EQ(TransferTexts(), (std::vector<int>{kTextUploadConnectFailed, kTextDownloadFailed,
                                                 -AppErrorTextId(kAppDeviceOffline)}));
    // Failed starts must return the states to 0; a state left at 1 would make later transfers be
    // refused as already running.
    EXPECT_EQ(s->config_download_state.load(), 0);
    EXPECT_EQ(s->config_upload_state.load(), 0);
}

TEST_F(DeviceInfoTest, CloudInformationRefresh)
{
    settings_.FillDevice({"a", "b", "c", "d"}, "WIFI");
    DeviceRecord r = Record(0);
    r.origin = 1;
    r.protocol = kProtocolKXP2P;
    r.id = -9;
    auto s = LoggedIn(r);
    s->SetAutoOpen(true);
    ASSERT_EQ(RefreshCloudInformation(*s), 0);
    const DeviceRecord got = s->Record();
    EXPECT_EQ(got.channel_count, 4u);
    // The record began as a camera with no channels; reading four of them also changes its type.
    EXPECT_EQ(got.device_type, kDeviceRecorder);
    EXPECT_EQ(got.serial, "SIM0000001");
    EXPECT_EQ(got.mac, "02-00-00-00-00-02") << "the wireless interface is the active one";
    EXPECT_EQ(got.address, "10.9.9.9");
    EXPECT_EQ(got.port, 6060);
    EXPECT_EQ(got.http_port, 8080);
    EXPECT_EQ(got.media_port, 6061);
    EXPECT_EQ(s->info_flags.load(), 7);
    // The relay packs two values: the code 12 in the low 16 bits and the flags 7 above them,
    // together 458764.
    EXPECT_EQ(ListChanges(-9), (std::vector<intptr_t>{12 + (7 << 16)}));
    EXPECT_EQ(port_.Relays(kUmAutoOpenVideo).size(), 1u);
    settings_.ClearCalls();
    EXPECT_EQ(RefreshCloudInformation(*s), 0);
    EXPECT_TRUE(settings_.Calls().empty()) << "all read";

    // Only what is still missing is asked for again; a database device never.
    auto partial = LoggedIn(r);
    // Bit 1 says the basic information is already there, so it is not asked for. The ports fail
    // once and leave bit 4 unset: 1 + 2 gives 3. The refresh still returns 0, and the missing part
    // can be fetched by a later one.
    partial->info_flags.store(1);
    settings_.QueueResult(CUI_CMD_PORTS, 7);
    ASSERT_EQ(RefreshCloudInformation(*partial), 0);
    EXPECT_EQ(partial->info_flags.load(), 3);
    EXPECT_TRUE(settings_.Calls(CUI_CMD_BASIC_INFO, false).empty());
    settings_.ClearCalls();
    // This record keeps its default origin, so it counts as a database device.
    EXPECT_EQ(RefreshCloudInformation(*LoggedIn(Record(0))), 0);
    EXPECT_TRUE(settings_.Calls().empty());
}

TEST_F(DeviceInfoTest, DeviceLogEntriesInOrder)
{
    auto s = LoggedIn(Record());
    int next = 0;
    fake_.SetHook("HistoryLogQueryNext", [&](const client_test::DeviceCall&) { ++next; });
    fake_.QueueResult("HistoryLogQueryNext", 0);
    fake_.QueueResult("HistoryLogQueryNext", 0);
    // The first two calls each deliver an entry and the third, with a nonzero result, ends the
    // list. That is the normal end, so the query as a whole returns 0.
    fake_.QueueResult("HistoryLogQueryNext", 17);
    std::vector<LogSearchEntry> entries(1);  // the caller's list is appended to
    ASSERT_EQ(s->QueryDeviceLog(LogSearchRequest{}, &entries), 0);
    // One entry the caller already had plus two from the device.
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_EQ(next, 3);
    EXPECT_EQ(fake_.Count("HistoryLogQueryDisconnect"), 1);
    fake_.QueueResult("HistoryLogQueryConnect", 10218);
    EXPECT_EQ(s->QueryDeviceLog(LogSearchRequest{}, &entries), 10218);
    // Still one: a query that could not connect has nothing to disconnect.
    EXPECT_EQ(fake_.Count("HistoryLogQueryDisconnect"), 1);
}

// The probe configuration of one device, as the library hands it over.
struct FakeProbe : IProbeConfigAccess {
    int DeviceProbeGetConfig(const uint8_t* mac, int kind, const char* credentials, void* buffer) override
    {
        // The credentials are two fields of 32 bytes, the account first and the password at offset
        // 32. strnlen stops at the field's end, so a text that fills it without a terminator is
        // not read past.
        gets.emplace_back(std::string(credentials, strnlen(credentials, 32)),
                          std::string(credentials + 32, strnlen(credentials + 32, 32)));
        std::memcpy(asked_mac, mac, 6);
        asked_kind = kind;
        if (get_result != 0)
            return get_result;
        auto* b = static_cast<uint8_t*>(buffer);
        // The first two bytes of the buffer are a header that the caller fills; the 252 bytes of
        // configuration follow it.
        std::memcpy(b + 2, config, sizeof config);
        return 0;
    }
    int DeviceProbeSetConfig(const uint8_t*, int, const char*, void* buffer) override
    {
        const auto* b = static_cast<const uint8_t*>(buffer);
        // Keeps header and configuration together, 254 bytes, so offsets in a sent block are 2
        // higher than in config.
        sent.emplace_back(b, b + 2 + sizeof config);
        return 0;
    }
    uint8_t config[252] = {};
    int get_result = 0;
    uint8_t asked_mac[6] = {};
    int asked_kind = 0;
    std::vector<std::pair<std::string, std::string>> gets;
    std::vector<std::vector<uint8_t>> sent;
};

TEST_F(DeviceInfoTest, AddressChangeThroughTheProbeConfiguration)
{
    FakeProbe probe;
    context_->probe_config = &probe;
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    // Builds a configuration with two interfaces. Entries are 64 bytes long and start at offset
    // 10, with the MAC at 0, the address at 6, the mask at 22, the gateway at 38 and the name at
    // 54 of each. The wanted interface comes second, so taking the first without comparing MACs
    // would fail.
    const auto make = [&](uint16_t port216, uint16_t command, uint16_t http) {
        std::memset(probe.config, 0, sizeof probe.config);
        probe.config[4] = 2;
        std::memcpy(probe.config + 10, "\x02\x00\x00\x00\x00\x07", 6);  // another interface first
        std::memcpy(probe.config + 10 + 64, mac, 6);
        std::memcpy(probe.config + 10 + 64 + 54, "ETH0", 4);
        // Stored low byte first: 5555 is 0x15B3 and becomes B3 15.
        probe.config[216] = uint8_t(port216);
        probe.config[217] = uint8_t(port216 >> 8);
        // The low byte is enough here, as the cases differ in whether the port is zero: 6060 is
        // 0x17AC and gives AC.
        probe.config[220] = uint8_t(command);
        probe.config[222] = uint8_t(http);
        // A nonzero value, so that the clearing checked below can be seen.
        probe.config[240] = 9;
    };
    const uint32_t address = 0x0A010204, netmask = 0xFFFFFF00, gateway = 0x0A010201;
    // A new session for each call starts again from the record's address, whatever an earlier
    // change did. Mask and gateway match the ones passed in, so the address is the one difference.
    const auto session = [&] {
        auto s = std::make_unique<DeviceSession>(Record(), context_);
        s->probe_kind.store(1);
        s->probe_netmask.store(0xFFFFFF00);
        s->probe_gateway.store(0x0A010201);
        return s;
    };

    struct Case {
        const char* name;
        uint16_t port216, command, http;
        bool sent;
    };
    const Case cases[] = {
        {"probe port 5555 and both ports named", 5555, 6060, 80, true},
        {"another probe port", 5556, 6060, 80, false},
        {"no command port", 5555, 0, 80, false},
        {"no web port", 5555, 6060, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        probe.sent.clear();
        make(c.port216, c.command, c.http);
        EXPECT_EQ(session()->ChangeIpByProbe(address, netmask, gateway), 0);
        // The call returns 0 whether or not it sends, so the number of blocks sent is what tells
        // the cases apart.
        ASSERT_EQ(probe.sent.size(), c.sent ? 1u : 0u);
        if (!c.sent)
            continue;
        const std::vector<uint8_t>& b = probe.sent[0];
        EXPECT_EQ(b[0], 18);
        EXPECT_EQ(b[1], 1);
        // Header 2, start of the entries 10 and one entry of 64 put the second interface at offset
        // 76.
        const uint8_t* entry = b.data() + 2 + 10 + 64;
        EXPECT_STREQ(reinterpret_cast<const char*>(entry + 6), "10.1.2.4");
        EXPECT_STREQ(reinterpret_cast<const char*>(entry + 22), "255.255.255.0");
        EXPECT_STREQ(reinterpret_cast<const char*>(entry + 38), "10.1.2.1");
        EXPECT_EQ(b[2 + 240], 0) << "the flags word is cleared";
        EXPECT_EQ(b[2 + 10 + 6], 0) << "the other interface is left alone";
    }
    EXPECT_EQ(std::memcmp(probe.asked_mac, mac, 6), 0);
    EXPECT_EQ(probe.asked_kind, 1);
    EXPECT_EQ(probe.gets.back(), (std::pair<std::string, std::string>{"admin", "secret"}));

    probe.gets.clear();
    make(5555, 6060, 80);
    EXPECT_EQ(session()->ChangeIpByProbe(0x0A010203, netmask, gateway), 0) << "the same address";
    // The unchanged address is noticed before the device is asked for its configuration.
    EXPECT_TRUE(probe.gets.empty());
    probe.get_result = 22;
    EXPECT_EQ(session()->ChangeIpByProbe(address, netmask, gateway), 22);
    probe.get_result = 0;
    // With its MAC wiped the second entry no longer matches, and the first belongs to another
    // interface, so there is no entry to change.
    std::memset(probe.config + 10 + 64, 0, 6);
    EXPECT_EQ(session()->ChangeIpByProbe(address, netmask, gateway), kAppInvalidDevice);
    probe.sent.clear();
    DeviceRecord cloud = Record();
    cloud.origin = 1;
    EXPECT_EQ(DeviceSession(cloud, context_).ChangeIpByProbe(address, netmask, gateway), kAppNotSupported);
    // Covers the cloud device, which is turned down before anything is sent to it.
    EXPECT_TRUE(probe.sent.empty());
}

}  // namespace
