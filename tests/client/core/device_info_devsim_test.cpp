// Device information and configuration end to end: the device registry and
// its sessions over the real device access library (libOmnivane.so), the
// device-settings library (libconfiguration_ui_based_omnivane.so) and the
// network-client library's probe configuration, against an in-process
// device simulator: channel names and renaming, the AI-event subscription,
// PTZ configuration, the clock, the alarm output, firmware uploads and the
// upgrade stage across restarts, the device log, configuration files, an
// address change through the probe port, a device reporting more channels
// than a session holds, and a cloud device's information refresh.
#include "alarm_event.h"
#include "device_info_executors.h"
#include "device_settings_library.h"
#include "device_settings_port.h"
#include "devsim_registry.h"
#include "language.h"
#include "omnivane_device_access.h"
#include "recording_port.h"
#include "test_support.h"
#include "text_ids.h"

#include <tarnlink.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

using namespace talvoro;
using client_test::RecordingPort;
using Messages = std::vector<RecordingPort::Message>;

namespace {

// Posts are recorded with the window they went to, so two different ids let the helpers below tell
// the upload page's messages from the transfer list's.
constexpr WindowId kPage = 41;
constexpr WindowId kList = 42;

// A file that cannot be opened gives an empty vector, because the stream iterator starts at its
// end. A missing file thus shows up as a failed comparison with the expected bytes, not as an
// exception.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The stream is flushed and closed when it goes out of scope, so the file is complete before a
// command that opens it by path is posted.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

bool Relayed(const Messages& m, unsigned message, intptr_t wparam, intptr_t lparam)
{
    return client_test::CountRelays(m, message, wparam, lparam) > 0;
}

// Gives null when no such alarm was recorded; the tests use that both to wait for an alarm and to
// prove that one stayed away.
const AlarmEvent* Alarm(const Messages& m, uint32_t type, int channel) { return client_test::FindAlarm(m, type, channel); }

// The upload statuses posted to the page.
std::vector<int> UploadStatuses(const Messages& m)
{
    // The status is entry 1 of the progress values. The cast is to a reference, so a progress
    // message with another payload type throws and fails the test instead of being skipped.
    std::vector<int> out;
    for (const auto& x : m)
        if (!x.relay && x.window == kPage && x.message == kUmUploadProgress)
            out.push_back(dynamic_cast<const FirmwareUploadProgress&>(*x.payload).values[1]);
    return out;
}

// The texts posted for one row of the list.
std::vector<int> RowTexts(const Messages& m, int row)
{
    std::vector<int> out;
    for (const auto& x : m) {
        // Unlike the reference cast above, a pointer cast gives null for another payload type, so
        // other messages to the list are passed over.
        auto* t = !x.relay && x.window == kList ? dynamic_cast<const ConfigTransferText*>(x.payload.get()) : nullptr;
        if (t && t->row == row)
            out.push_back(t->text_id);
    }
    return out;
}

bool Has(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Fixture for the tests against the simulator. A test first adjusts options_, then calls
// StartDevice, then AddStoredDevice or builds a DeviceSession of its own. Sessions do their work
// in the background, so the tests wait either for a message in port_ or for a finished read
// counted in ran_ before they check a result.
class DeviceInfoDevsim : public ::testing::Test, protected client_test::DevsimRegistry {
protected:
    DeviceInfoDevsim() : DevsimRegistry("device_info_devsim") {}
    // gtest calls this once for the suite, before the first fixture is built, so the language
    // chosen here holds for each test.
    static void SetUpTestSuite()
    {
        ClientLanguage().SetFolder(std::string(TALVORO_SOURCE_DIR) + "/client/resources/lan", 0x409);
        ClientLanguage().SelectLanguage("0409");
    }

    void SetUp() override
    {
        // These are the defaults. A test's own changes must come before StartDevice, which hands
        // options_ to the simulator.
        options_ = client_test::LocalDevsimOptions(2);
        // Recordings long ago: today's device log holds only what happens now.
        options_.recordings.days = 1;
        // One day with one recording of one second leaves a single short recording, dated 1
        // January 2020.
        options_.recordings.per_day = 1;
        options_.recordings.seconds = 1;
        options_.recordings.year = 2020;
        options_.recordings.month = 1;
        options_.recordings.day = 1;

        // A failed ASSERT inside OpenDatabase returns from that function alone; this macro makes
        // SetUp stop as well.
        ASSERT_NO_FATAL_FAILURE(OpenDatabase());

        // The reads say when they ran.
        for (const int kind : {int(kCmdReadDeviceInfo), int(kCmdReadOsd), int(kCmdReadCapabilities)}) {
            // The executor in place is copied before it is replaced, and the wrapper calls that
            // copy. Fetching it from the table inside the wrapper would find the wrapper itself
            // and recurse.
            SessionExecutor inner = executors_.Get(kind);
            executors_.Set(kind, [this, inner, kind](DeviceSession& s, SessionCommand& c) {
                // The read runs first and is counted afterwards, so a test woken by the count
                // finds its effects in place. It also runs without mutex_ held, so Ran does not
                // block for the length of a device call.
                inner(s, c);
                std::lock_guard lock(mutex_);
                ++ran_[{kind, s.Id()}];
                cond_.notify_all();
            });
        }
        // The context is filled in before it is stored, since AddStoredDevice passes context_ to
        // the registry and other tests build sessions directly on it.
        auto context = OmnivaneContext();
        context->settings = &DeviceSettingsLibrary();
        context->probe_config = &TarnlinkProbeConfigAccess();
        context_ = context;
        panels_.Set();
    }
    void TearDown() override { CloseRegistry(); }

    void StartDevice()
    {
        ASSERT_TRUE(DevsimRegistry::StartDevice(options_));
        // devices_ keeps ownership and device_ just points at the newest simulator. The address
        // change test starts several in turn, and device_ follows the last one.
        device_ = devices_.back().get();
    }

    // A stored device of the simulator, loaded and started: its id.
    int AddStoredDevice(uint32_t channels)
    {
        // Needs a running simulator, as the row takes its port. The checks are EXPECT and not
        // ASSERT because gtest's ASSERT macros cannot be used in a function that returns a value.
        client_test::DeviceRow row;
        row.channels = int(channels);
        row.port = device_->port();
        int32_t id = 0;
        EXPECT_TRUE(AddDeviceRow(row, &id));
        // The row has to be in the database before the registry is loaded from it, and the
        // registry is loaded before the library starts.
        LoadRegistry(context_);
        EXPECT_TRUE(StartLibrary(2000));
        return int(id);
    }

    int Ran(int kind, int id)
    {
        std::lock_guard lock(mutex_);
        return ran_[{kind, id}];
    }
    // The condition is tested before sleeping, so a run that finished before the call counts too.
    // The number is a total since the test began, not a number of new runs. Gives false after 20
    // seconds.
    bool WaitRan(int kind, int id, int times = 1)
    {
        std::unique_lock lock(mutex_);
        return cond_.wait_for(lock, std::chrono::seconds(20), [&] { return ran_[{kind, id}] >= times; });
    }

    // With start 1 this begins an upload of the path; with start 0 and an empty path it stops the
    // current one. It returns once the command is queued, so the outcome has to be awaited through
    // the statuses posted to kPage.
    void Upload(DeviceSession& s, const std::string& path, int start = 1)
    {
        auto p = std::make_unique<FirmwareUploadPayload>();
        p->start = start;
        p->row = 0;
        p->window = kPage;
        p->path = path;
        s.PostCommand(kCmdFirmwareUpload, std::move(p));
    }

    // Takes the device away and back, and waits until the session has read
    // its information again.
    void Restart(int id)
    {
        // The count is taken before the device goes away. With one read done so far, the wait at
        // the end asks for a total of two, so the read from the first login cannot satisfy it.
        const int reads = Ran(kCmdReadDeviceInfo, id);
        device_->SetOnline(false);
        // The device comes back only after the session has noticed the loss; a shorter gap might
        // pass unseen and cause no new read. The port keeps its messages, so a test that restarts
        // twice must clear it in between, or the first loss would end this wait at once.
        ASSERT_TRUE(port_.WaitFor([&](const Messages& m) {
            return Relayed(m, kUmDeviceStatus, id, kLoginDeviceLost);
        }));
        device_->SetOnline(true);
        ASSERT_TRUE(WaitRan(kCmdReadDeviceInfo, id, reads + 1));
    }

    devsim::Options options_;
    testsupport::TempDir uploads_{"device_info_uploads"};
    devsim::Device* device_ = nullptr;
    RecordingPort port_;
    std::shared_ptr<DeviceContext> context_;
    std::mutex mutex_;
    std::condition_variable cond_;
    // Finished runs by command kind and session id, guarded by mutex_. A pair that has not run yet
    // reads as 0, since the lookup inserts it.
    std::map<std::pair<int, int>, int> ran_;
};

TEST_F(DeviceInfoDevsim, NamesRenamesEventsPtzClockAndAlarmOutput)
{
    options_.channel_names = {"Gate^X", "Yard"};
    options_.ai_events = true;
    options_.ptz_speed = 7;
    options_.time_zone = "GMT+08:00";
    StartDevice();
    const int id = AddStoredDevice(2);
    ASSERT_TRUE(port_.WaitFor([&](const Messages& m) { return Relayed(m, kUmDeviceChannelsLoaded, id, 0); }));
    SessionRef s = registry_->FindDevice(id);
    ASSERT_TRUE(s);
    EXPECT_EQ(GetChannelDisplayName(*s, 0), "Gate^X");
    EXPECT_EQ(GetChannelDisplayName(*s, 1), "Yard");
    // Index 4 lies beyond the two channels and falls back to a numbered name. Indexes count from 0
    // and the names from 1, hence 05.
    EXPECT_EQ(GetChannelDisplayName(*s, 4), "Channel 05");

    // The AI-event capability: the extended subscription, whose third value
    // is the channel.
    ASSERT_TRUE(WaitRan(kCmdReadCapabilities, id));
    EXPECT_TRUE(s->IsSubscribed());
    device_->RaiseEvent(DRSA_EVENT_AI, 0, 0, 2);
    // The first two event values are 0, so an alarm on channel 2 can only have taken its channel
    // from the third.
    ASSERT_TRUE(port_.WaitFor([](const Messages& m) { return Alarm(m, kAlarmHuman, 2) != nullptr; }));

    // The relay awaited after the rename is the same one that announced the first load. Without
    // this clear the wait would end before the rename was done.
    port_.Clear();
    ASSERT_EQ(s->PostMultiOsd(std::string("Door"), 0), 0);
    ASSERT_TRUE(port_.WaitFor([&](const Messages& m) { return Relayed(m, kUmDeviceChannelsLoaded, id, 0); }));
    // The part from "^" on belongs to the device: renaming "Gate^X" to "Door" stores "Door^X"
    // there, while the session shows the plain "Door".
    EXPECT_EQ(device_->ChannelName(0), "Door^X");
    EXPECT_EQ(GetChannelDisplayName(*s, 0), "Door");

    // Commands run in order: once the PTZ reply is there, the alarm output
    // was cleared.
    EXPECT_EQ(registry_->ClearAlarmOut({id}), 0);
    ASSERT_EQ(s->PostReadPtzConfig(kPage, 1), 0);
    ASSERT_TRUE(port_.WaitFor([](const Messages& m) {
        for (const auto& x : m)
            if (!x.relay && x.window == kPage && x.message == kUmSessionEvent)
                return true;
        return false;
    }));
    const auto reply = port_.Posts(kPage, kUmSessionEvent);
    ASSERT_EQ(reply.size(), 1u);
    // The 7 set in the options differs from the default speed of 5 that a session reports without
    // asking, so the value did come from the device.
    EXPECT_EQ(dynamic_cast<const ReadPtzConfigPayload&>(*reply[0].payload).value, 7);
    EXPECT_EQ(device_->AlarmOutClears(), 1);

    // The device's clock: UTC plus its zone of eight hours.
    ASSERT_EQ(s->SyncTime(), 0);
    // Eight hours are 28800 seconds. The tolerance of 2 covers whole-second rounding and the time
    // that passes between setting the clock and reading it.
    EXPECT_NEAR(double(device_->Clock()), double(std::time(nullptr) + 8 * 3600), 2.0);
}

TEST_F(DeviceInfoDevsim, WithoutTheAiCapabilityNoAiEventArrives)
{
    StartDevice();
    const int id = AddStoredDevice(2);
    // The subscription is made by this read, so the events must not be raised before it has run.
    ASSERT_TRUE(WaitRan(kCmdReadCapabilities, id));
    // The device sends an event only for the mask subscribed (23): the AI
    // event stays away, the alarm raised after it arrives.
    device_->RaiseEvent(DRSA_EVENT_AI, 0, 0, 2);
    device_->RaiseEvent(DRSA_EVENT_ALARM, 1, 1, 1);
    ASSERT_TRUE(port_.WaitFor([](const Messages& m) { return Alarm(m, kAlarmMotion, 1) != nullptr; }));
    // An absence cannot be awaited. The motion alarm raised second serves as the marker: once it
    // is recorded, an AI event sent before it would have been recorded too.
    EXPECT_EQ(Alarm(port_.Messages(), kAlarmHuman, 2), nullptr);
}

TEST_F(DeviceInfoDevsim, FirmwareUploadStagesAcrossRestartsAndTheDeviceLog)
{
    // The upload folder is what makes the simulator accept firmware; the refusal test below leaves
    // it unset.
    options_.upload_dir = uploads_.path();
    options_.identity.firmware = "1.0.0";
    StartDevice();
    const int id = AddStoredDevice(2);
    // The stage after a restart depends on comparing firmware versions, so the version the device
    // starts with has to be read before the upload.
    ASSERT_TRUE(WaitRan(kCmdReadDeviceInfo, id));
    SessionRef s = registry_->FindDevice(id);
    ASSERT_TRUE(s);

    // The same firmware: stage 1 after the upload, 2 after the restart.
    const auto same = Bytes(std::string(150000, 'f'));
    WriteFile(dir_.file("same.bin"), same);
    Upload(*s, dir_.file("same.bin"));
    ASSERT_TRUE(port_.WaitFor([](const Messages& m) { return Has(UploadStatuses(m), kUploadDone); }));
    // No further wait is made here, so this relies on the stage being stored before the done
    // status is posted.
    EXPECT_EQ(s->upgrade_stage.load(), 1);
    EXPECT_EQ(ReadFile(uploads_.file("same.bin")), same) << "in the device's folder, byte for byte";
    // Stopping a finished upload leaves the stage at 1, and the restart then turns it into 2.
    Upload(*s, "", 0);
    Restart(id);
    EXPECT_EQ(s->upgrade_stage.load(), 2);

    // A new firmware: 3, and the device runs it.
    port_.Clear();
    // The first line names the version the simulator reports after its restart. The file of plain
    // 'f' bytes above had no such line, so the device stayed at 1.0.0.
    WriteFile(dir_.file("new.bin"), Bytes("K2VFW 2.0.0\n" + std::string(1000, 'n')));
    Upload(*s, dir_.file("new.bin"));
    ASSERT_TRUE(port_.WaitFor([](const Messages& m) { return Has(UploadStatuses(m), kUploadDone); }));
    EXPECT_EQ(s->upgrade_stage.load(), 1);
    Restart(id);
    EXPECT_EQ(s->upgrade_stage.load(), 3);
    EXPECT_EQ(s->Record().firmware, "2.0.0");
    // The port was cleared after the first restart, so this list change stems from the second
    // upload.
    EXPECT_TRUE(Relayed(port_.Messages(), kUmDeviceListChanged, id, 9));

    // The device log lists both uploads, in order, after a login.
    LogSearchRequest request{};
    const time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // tm_year counts from 1900 and tm_mon from 0, hence the additions: 120 and 0 stand for January
    // 2020. The span runs from 00:00:00 to 23:59:59 of the local day.
    request.start = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 0, 0, 0};
    request.end = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 23, 59, 59};
    std::vector<LogSearchEntry> entries;
    ASSERT_EQ(s->QueryDeviceLog(request, &entries), 0);
    std::vector<std::pair<int, int>> kinds;
    for (const LogSearchEntry& e : entries)
        kinds.emplace_back(e.values[0], e.values[1]);
    const auto upload = std::make_pair(1, 1);
    // One entry for each of the two files; the stop and the restarts add none of this kind.
    ASSERT_EQ(std::count(kinds.begin(), kinds.end(), upload), 2);
    const auto first = std::find(kinds.begin(), kinds.end(), upload);
    // The search ends just before the first upload and returns that end when nothing matches, so a
    // different result means a login was found earlier.
    EXPECT_NE(std::find(kinds.begin(), first, std::make_pair(4, 304)), first) << "a login before the first upload";
}

TEST_F(DeviceInfoDevsim, AnUploadTheDeviceRefusesIsReportedOnce)
{
    StartDevice();  // no upload folder: the device takes no firmware
    const int id = AddStoredDevice(2);
    ASSERT_TRUE(WaitRan(kCmdReadDeviceInfo, id));
    SessionRef s = registry_->FindDevice(id);
    WriteFile(dir_.file("fw.bin"), Bytes("firmware"));
    Upload(*s, dir_.file("fw.bin"));
    ASSERT_TRUE(port_.WaitFor([](const Messages& m) { return !UploadStatuses(m).empty(); }));
    // The stop runs after everything the upload could still report.
    Upload(*s, "", 0);
    // The speed read is a marker. Commands of a session run in order, so its reply shows that the
    // stop ahead of it has finished and no more statuses can follow.
    ASSERT_EQ(s->PostReadPtzConfig(kPage, 0), 0);
    ASSERT_TRUE(port_.WaitFor([](const Messages& m) {
        for (const auto& x : m)
            if (!x.relay && x.window == kPage && x.message == kUmSessionEvent)
                return true;
        return false;
    }));
    // Refused, with the device's reason: not a connection that failed.
    EXPECT_EQ(UploadStatuses(port_.Messages()), (std::vector<int>{kUploadRefused}));
    for (const auto& x : port_.Messages())
        if (!x.relay && x.window == kPage && x.message == kUmUploadProgress) {
            // Entry 4 carries the device's own error code, which tells a refusal from a lost
            // connection.
            EXPECT_EQ(dynamic_cast<const FirmwareUploadProgress&>(*x.payload).values[4], DRSA_ERR_NOT_SUPPORTED);
        }
    EXPECT_EQ(s->upgrade_stage.load(), 0);
}

TEST_F(DeviceInfoDevsim, ConfigurationFilesDownloadAndUpload)
{
    StartDevice();
    const int id = AddStoredDevice(2);
    ASSERT_TRUE(WaitRan(kCmdReadOsd, id));
    SessionRef s = registry_->FindDevice(id);
    // The row is shared because the transfer goes on using it after the post returns. It holds the
    // session as a plain pointer, so the reference in s must last until the transfer has ended.
    const auto first = std::make_shared<ConfigTransferRow>(ConfigTransferRow{kList, 0, 1, s.get(), dir_.file("device.cfg")});
    const auto second = std::make_shared<ConfigTransferRow>(ConfigTransferRow{kList, 1, 1, s.get(), dir_.file("second.cfg")});
    // Queued back to back: the second finds the first running.
    ASSERT_EQ(s->PostConfigDownload(first), 0);
    ASSERT_EQ(s->PostConfigDownload(second), 0);
    ASSERT_TRUE(port_.WaitFor([](const Messages& m) { return Has(RowTexts(m, 0), kTextConfigurationObtained); }));
    // The first download has finished by now, so if the second had been started or queued for
    // later, its row would hold more than the refusal.
    EXPECT_EQ(RowTexts(port_.Messages(), 1), (std::vector<int>{kTextDownloadRunning}));
    const auto file = ReadFile(dir_.file("device.cfg"));
    EXPECT_EQ(file, device_->ConfigurationFile());

    auto changed = file;
    // XOR with a nonzero value is certain to change the byte, and the file keeps its length.
    changed.back() ^= 0x55;
    WriteFile(dir_.file("changed.cfg"), changed);
    const auto up = std::make_shared<ConfigTransferRow>(ConfigTransferRow{kList, 2, 1, s.get(), dir_.file("changed.cfg")});
    ASSERT_EQ(s->PostConfigUpload(up), 0);
    ASSERT_TRUE(port_.WaitFor([](const Messages& m) { return Has(RowTexts(m, 2), kTextUploadSucceeded); }));
    // Row 0 already holds the text of the first download; without the clear the next wait would
    // end before the new file arrived.
    port_.Clear();
    ASSERT_EQ(s->PostConfigDownload(first), 0);
    ASSERT_TRUE(port_.WaitFor([](const Messages& m) { return Has(RowTexts(m, 0), kTextConfigurationObtained); }));
    EXPECT_EQ(ReadFile(dir_.file("device.cfg")), changed);
}

TEST_F(DeviceInfoDevsim, AddressChangeThroughTheProbePort)
{
    ASSERT_TRUE(StartLibrary(2000));
    struct Case {
        const char* name;
        uint16_t reported_probe_port;
        bool web;
        uint16_t http_port;
        const char* password;
        uint32_t address;
        int result;
        const char* ip_after;
    };
    const uint32_t kNew = 0x0A000009;  // 10.0.0.9
    // Result 0 does not by itself mean that the address was changed: it also comes back when
    // nothing is sent, as in the second, fourth and fifth case. ip_after therefore checks what the
    // device really holds.
    const Case cases[] = {
        {"probe port 5555, command and web ports named", 0, true, 80, "secret", kNew, 0, "10.0.0.9"},
        {"the address it has: nothing sent", 0, true, 80, "secret", 0x7F000001, 0, "127.0.0.1"},
        {"a wrong password", 0, true, 80, "wrong", kNew, TARNLINK_ERR_BAD_PASSWORD, "127.0.0.1"},
        {"another probe port", 5556, true, 80, "secret", kNew, 0, "127.0.0.1"},
        {"no web port", 0, false, 0, "secret", kNew, 0, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        options_.probe = true;
        // The probe port is left to be picked at the start and is read back below. The port the
        // device reports is a separate option, and it is the reported one that decides whether the
        // change is sent.
        options_.probe_port = 0;
        options_.probe_reported_port = c.reported_probe_port;
        options_.web = c.web;
        options_.identity.http_port = c.http_port;
        if (device_)
            device_->Stop();
        // Each case gets a new simulator, so an address changed by an earlier case does not carry
        // over. The one before is stopped first.
        StartDevice();
        Tarnlink_SetAttribute(TARNLINK_ATTR_PROBE_ADDRESS, 0x7F000001);
        // This can be set only after the start, when the simulator's probe port is known. The
        // library then sends its probes to the loopback address, 0x7F000001.
        Tarnlink_SetAttribute(TARNLINK_ATTR_PROBE_PORT, device_->probe_port());
        DeviceRecord r;
        r.address = "127.0.0.1";
        r.mac = options_.identity.mac;
        r.account = "admin";
        r.password = c.password;
        DeviceSession s(r, context_);
        s.probe_kind.store(1);
        // Mask and gateway equal the ones passed to the change below, so the address alone decides
        // whether there is anything to do.
        s.probe_netmask.store(0xFF000000);
        s.probe_gateway.store(0x7F000001);
        EXPECT_EQ(s.ChangeIpByProbe(c.address, 0xFF000000, 0x7F000001), c.result);
        EXPECT_STREQ(device_->ProbeConfig().interfaces[0].ip, c.ip_after);
    }
}

TEST_F(DeviceInfoDevsim, TooManyChannelsAreNotTaken)
{
    options_.reported_channels = 200;
    StartDevice();
    // The row is stored with no channels, so a count of 0 at the end shows that the reported 200
    // was refused.
    const int id = AddStoredDevice(0);
    ASSERT_TRUE(WaitRan(kCmdReadOsd, id));
    ASSERT_TRUE(WaitRan(kCmdReadDeviceInfo, id));
    SessionRef s = registry_->FindDevice(id);
    EXPECT_EQ(s->Record().channel_count, 0u);
    // The session's own thread uses these buffers under the same mutex. The lock is declared after
    // s and so is released before the session reference goes.
    std::lock_guard lock(s->buffers_mutex);
    EXPECT_TRUE(s->channel_names.empty());
    EXPECT_TRUE(s->osd_blocks.empty());
}

TEST_F(DeviceInfoDevsim, CloudInformationRefreshReadsTheActiveInterface)
{
    options_.active_interface = "WIFI";
    StartDevice();
    ASSERT_TRUE(StartLibrary(2000));
    DeviceRecord r;
    // Origin 1 makes this a cloud device; the refresh asks nothing for a database device.
    r.origin = 1;
    r.id = -5;
    r.address = "127.0.0.1";
    r.port = device_->port();
    r.account = "admin";
    r.password = "secret";
    DeviceSession s(r, context_);
    ASSERT_EQ(s.KeepLoggedIn(), 0);
    ASSERT_EQ(RefreshCloudInformation(s), 0);
    const DeviceRecord got = s.Record();
    EXPECT_EQ(got.mac, "02-00-00-00-00-02");
    EXPECT_EQ(got.address, "127.0.0.2");
    EXPECT_EQ(got.channel_count, 2u);
    EXPECT_EQ(got.serial, options_.identity.serial);
    EXPECT_EQ(got.port, device_->port());
    // 7 is 1 + 2 + 4, one bit for each part read. Bit 1 stands for the basic information and bit 4
    // for the ports.
    EXPECT_EQ(s.info_flags.load(), 7);
}

// A cloud device's ports change while it is away (an imported
// configuration names other ports): its next login reads them again, so the
// new media port is the one used from then on, without a client restart.
TEST_F(DeviceInfoDevsim, ANewLoginReadsTheChangedPortsAgain)
{
    StartDevice();
    const int id = AddStoredDevice(2);
    ASSERT_TRUE(WaitRan(kCmdReadOsd, id));
    DeviceRecord r;
    r.origin = 1;
    r.id = -6;
    r.address = "127.0.0.1";
    r.port = device_->port();
    r.account = "admin";
    r.password = "secret";
    DeviceSession cloud(r, context_);
    ASSERT_EQ(cloud.KeepLoggedIn(), 0);
    ASSERT_EQ(RefreshCloudInformation(cloud), 0);
    EXPECT_EQ(cloud.Record().media_port, device_->port());
    // With bit 4 set a further refresh would not ask for the ports, so the changed port can be
    // seen below only if the new login clears it.
    ASSERT_EQ(cloud.info_flags.load() & 4, 4);

    // The device's own configuration with another media port in its ports
    // block, imported through the listed device's session.
    std::vector<uint8_t> file = device_->ConfigurationFile();
    const uint16_t moved = uint16_t(device_->port() + 1);
    bool found = false;
    // The blocks start after 8 bytes. Each has a 12-byte header, with its number at offset 0 and
    // its data length at offset 8, followed by the data. A block at 8 with 20 bytes of data puts
    // the next one at 8 + 12 + 20 = 40. The condition keeps the header reads inside the file.
    for (size_t at = 8; at + 12 <= file.size();) {
        int32_t block = 0;
        uint32_t length = 0;
        // Copied, not read through a cast pointer, because a block may start at an offset that is
        // not aligned for a 32-bit value.
        std::memcpy(&block, &file[at], 4);
        std::memcpy(&length, &file[at + 8], 4);
        if (block == CUI_K2V_BLOCK_BASE + CUI_CMD_PORTS && length >= CUI_PORTS_SIZE) {
            // Stored low byte first: port 6061 is 0x17AD and becomes AD 17.
            file[at + 12 + CUI_PORTS_MEDIA] = uint8_t(moved & 0xFF);
            file[at + 12 + CUI_PORTS_MEDIA + 1] = uint8_t(moved >> 8);
            found = true;
        }
        at += 12 + length;
    }
    // Without this check an unchanged file would be imported and the failure would show up later
    // as a port that was not read again.
    ASSERT_TRUE(found) << "no ports block in the configuration file";
    WriteFile(dir_.file("moved.cfg"), file);
    SessionRef listed = registry_->FindDevice(id);
    const auto up = std::make_shared<ConfigTransferRow>(ConfigTransferRow{kList, 0, 1, listed.get(), dir_.file("moved.cfg")});
    ASSERT_EQ(listed->PostConfigUpload(up), 0);
    ASSERT_TRUE(port_.WaitFor([](const Messages& m) { return Has(RowTexts(m, 0), kTextUploadSucceeded); }));

    // The login uses the command port, which the import left alone, so the session can return to
    // the same simulator.
    cloud.Logout();
    ASSERT_EQ(cloud.KeepLoggedIn(), 0);
    ASSERT_EQ(RefreshCloudInformation(cloud), 0);
    EXPECT_EQ(cloud.Record().media_port, moved) << "the ports of before the login";
    EXPECT_EQ(cloud.info_flags.load() & 4, 4);
    cloud.Logout();
}

}  // namespace
