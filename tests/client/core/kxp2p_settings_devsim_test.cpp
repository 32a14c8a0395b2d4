// A KXP2P device's settings end to end: the device registry and its
// session over the real device access library (libOmnivane.so, KXP2P
// through the simulator's rendezvous service) and the device-settings
// library (libconfiguration_ui_based_omnivane.so), against an in-process
// device simulator with its KXP2P side (one channel: the import is for
// KXP2P devices of one channel): the capability block and device
// information read after the login, the channel renamed, the configuration
// file exported and imported byte for byte (the export after the import
// brings the imported file back), a firmware upload, and the device's own album
// listed.
#include "album_remote.h"
#include "device_info_executors.h"
#include "device_settings_library.h"
#include "devsim_registry.h"
#include "language.h"
#include "recording_port.h"
#include "test_support.h"
#include "text_ids.h"

#include <gtest/gtest.h>
#include <omnivane.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

using namespace talvoro;
using client_test::RecordingPort;
using Messages = std::vector<RecordingPort::Message>;

namespace {

// The filters below sort the recorded messages by these ids: kList is the window named in
// configuration transfers, kPage the one named in the firmware upload.
constexpr WindowId kPage = 41;
constexpr WindowId kList = 42;
// Goes both into the simulator's options and into the did column of the device row. The two must
// match, because the row has neither an address nor a port to reach the device by.
constexpr char kP2pId[] = "KXSET-0000-0002-ABC";

// A file that can't be opened gives an empty vector, just like an empty file, so a caller that
// compares two reads should also check that there is something in them.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The stream closes on return, so the bytes are written out before a test hands the path on. A
// failed write isn't reported here; it shows up only in a later comparison.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool Has(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The texts posted for one row of the configuration list.
std::vector<int> RowTexts(const Messages& m, int row)
{
    std::vector<int> out;
    for (const auto& x : m) {
        // The pointer cast gives null for another payload type, so other messages to the list are
        // skipped instead of failing the test.
        auto* t = !x.relay && x.window == kList ? dynamic_cast<const ConfigTransferText*>(x.payload.get()) : nullptr;
        if (t && t->row == row)
            out.push_back(t->text_id);
    }
    return out;
}

// The upload statuses posted to the page.
std::vector<int> UploadStatuses(const Messages& m)
{
    std::vector<int> out;
    // Unlike the cast in RowTexts, the reference cast below throws std::bad_cast if a progress
    // message carries another payload type, which fails the test.
    for (const auto& x : m)
        if (!x.relay && x.window == kPage && x.message == kUmUploadProgress)
            out.push_back(dynamic_cast<const FirmwareUploadProgress&>(*x.payload).values[1]);
    return out;
}

// Each test gets its own simulator, database and registry. SetUp returns only once the device has
// logged in and its capabilities and channel texts have been read, so a test can use s_ at once.
// The wrapped executors count finished commands in ran_, and WaitRan waits on those counts.
class Kxp2pSettingsDevsim : public ::testing::Test, protected client_test::DevsimRegistry {
protected:
    Kxp2pSettingsDevsim() : DevsimRegistry("kxp2p_settings_devsim") {}
    static void SetUpTestSuite()
    {
        ClientLanguage().SetFolder(std::string(TALVORO_SOURCE_DIR) + "/client/resources/lan", 0x409);
        ClientLanguage().SelectLanguage("0409");
    }
    void SetUp() override
    {
        devsim::Options o = client_test::LocalDevsimOptions(1);
        o.channel_names = {"Gate^X"};
        o.identity.firmware = "1.0.0";
        o.upload_dir = uploads_.path();
        o.remote_album = true;
        o.p2p = true;
        o.p2p_device_id = kP2pId;
        ASSERT_TRUE(StartDevice(o));
        // devices_ keeps the ownership; this is only a shortcut to the simulator just started.
        device_ = devices_.back().get();
        // The deployment's rendezvous service, read at the library's start.
        ::setenv("TALVORO_KXP2P_SERVICE", device_->p2p_access().c_str(), 1);
        // A fatal assertion inside a helper leaves only that helper, so this check is what stops
        // SetUp as well.
        ASSERT_NO_FATAL_FAILURE(OpenDatabase());
        // The wrappers go in before the registry is loaded and the library started, so the
        // commands of the very first login are counted too.
        for (const int kind : {int(kCmdReadDeviceInfo), int(kCmdReadOsd), int(kCmdReadCapabilities)}) {
            SessionExecutor inner = executors_.Get(kind);
            executors_.Set(kind, [this, inner, kind](DeviceSession& s, SessionCommand& c) {
                // The real executor runs first and outside the lock: a count then means the
                // results are in place, and a slow command doesn't block WaitRan.
                inner(s, c);
                std::lock_guard lock(mutex_);
                ++ran_[kind];
                cond_.notify_all();
            });
        }
        client_test::DeviceRow row;
        row.alias = "p2p";
        row.ip = "";
        row.port = 0;
        row.channels = 1;
        row.protocol = kProtocolKXP2P;
        row.type = 1;
        ASSERT_TRUE(AddDeviceRow(row, &id_));
        // Uses the id that AddDeviceRow has just filled in, and has to come before LoadRegistry so
        // that the session is built from a row with its did.
        ASSERT_EQ(db_->Execute("UPDATE devtable SET did = ?1 WHERE id = ?2", {std::string(kP2pId), id_}), 0);
        auto context = OmnivaneContext();
        context->settings = &DeviceSettingsLibrary();
        panels_.Set();
        LoadRegistry(context);
        ASSERT_TRUE(StartLibrary(2000));
        ASSERT_TRUE(WaitRan(kCmdReadCapabilities)) << "the KXP2P login never read its capabilities";
        ASSERT_TRUE(WaitRan(kCmdReadOsd));
        s_ = registry_->FindDevice(id_);
        ASSERT_TRUE(s_);
    }
    void TearDown() override
    {
        // The fixture lets go of its session before the registry that it came from is closed.
        s_ = {};
        CloseRegistry();
        // The next test's start-up reads its own rendezvous service.
        DRSA_CleanUp();
        ::unsetenv("TALVORO_KXP2P_SERVICE");
    }
    // Counts add up from SetUp on and are never reset, so a kind that has already run returns at
    // once; to wait for a further run, pass a higher number of times.
    bool WaitRan(int kind, int times = 1)
    {
        std::unique_lock lock(mutex_);
        return cond_.wait_for(lock, std::chrono::seconds(20), [&] { return ran_[kind] >= times; });
    }

    testsupport::TempDir uploads_{"kxp2p_settings_uploads"};
    devsim::Device* device_ = nullptr;
    int32_t id_ = 0;
    SessionRef s_;
    RecordingPort port_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::map<int, int> ran_;
};

TEST_F(Kxp2pSettingsDevsim, CapabilitiesInformationAndARename)
{
    {
        // Held only for this block, so the waits further down don't keep the session from its
        // buffers.
        std::lock_guard lock(s_->buffers_mutex);
        ASSERT_EQ(s_->capability_block.size(), size_t(CUI_DEVICE_CAP_SIZE));
        EXPECT_NE(BlockWord(s_->capability_block, CUI_CAP_READ), 0u);
        EXPECT_EQ(BlockText(s_->capability_block, CUI_CAP_ALBUM_TEXT, CUI_CAP_TEXT_WIDTH), "true");
    }
    // SetUp doesn't wait for this command, so the firmware version may not have arrived yet.
    ASSERT_TRUE(WaitRan(kCmdReadDeviceInfo));
    EXPECT_EQ(s_->Record().firmware, "1.0.0");
    EXPECT_EQ(GetChannelDisplayName(*s_, 0), "Gate^X");

    // Drops the channels-loaded relays of the login, which would otherwise end the wait below
    // before the rename is done.
    port_.Clear();
    ASSERT_EQ(s_->PostMultiOsd(std::string("Door"), 0), 0);
    ASSERT_TRUE(port_.WaitFor([&](const Messages& m) {
        return client_test::CountRelays(m, kUmDeviceChannelsLoaded, id_, 0) > 0;
    }));
    // Only "Door" was sent, yet the device's name keeps the "^X" that followed "Gate", while the
    // client shows the bare text.
    EXPECT_EQ(device_->ChannelName(0), "Door^X");
    EXPECT_EQ(GetChannelDisplayName(*s_, 0), "Door");
}

TEST_F(Kxp2pSettingsDevsim, ConfigurationExportImportAndFirmwareTravelWhole)
{
    const auto exported = std::make_shared<ConfigTransferRow>(
        ConfigTransferRow{kList, 0, 1, s_.get(), dir_.file("device.cfg")});
    ASSERT_EQ(s_->PostConfigDownload(exported), 0);
    ASSERT_TRUE(port_.WaitFor([](const Messages& m) { return Has(RowTexts(m, 0), kTextConfigurationObtained); }))
        << "row texts " << ::testing::PrintToString(RowTexts(port_.Messages(), 0));
    auto changed = ReadFile(dir_.file("device.cfg"));
    EXPECT_EQ(changed, device_->ConfigurationFile());
    // back() on an empty vector is undefined, so the test has to stop here if nothing was
    // exported.
    ASSERT_FALSE(changed.empty());
    // XOR with a nonzero value always changes the byte (0x00 becomes 0x55) and keeps the length,
    // so the imported file is sure to differ from the exported one.
    changed.back() ^= 0x55;
    WriteFile(dir_.file("changed.cfg"), changed);
    // Row 1 keeps the import's texts apart from those of the export in row 0.
    const auto up = std::make_shared<ConfigTransferRow>(ConfigTransferRow{kList, 1, 1, s_.get(), dir_.file("changed.cfg")});
    ASSERT_EQ(s_->PostConfigUpload(up), 0);
    ASSERT_TRUE(port_.WaitFor([](const Messages& m) { return Has(RowTexts(m, 1), kTextUploadSucceeded); }))
        << "row texts " << ::testing::PrintToString(RowTexts(port_.Messages(), 1));
    EXPECT_EQ(device_->ConfigurationFile(), changed);
    // The first export's success text for row 0 is still recorded and would satisfy the next wait
    // at once. The same request is posted again, so device.cfg is overwritten.
    port_.Clear();
    ASSERT_EQ(s_->PostConfigDownload(exported), 0);
    ASSERT_TRUE(port_.WaitFor([](const Messages& m) { return Has(RowTexts(m, 0), kTextConfigurationObtained); }));
    EXPECT_EQ(ReadFile(dir_.file("device.cfg")), changed);
    EXPECT_FALSE(std::ifstream(dir_.file("device.cfg.part"))) << "no partial file is left";

    const std::vector<uint8_t> firmware(150000, 'f');
    WriteFile(dir_.file("fw.bin"), firmware);
    auto p = std::make_unique<FirmwareUploadPayload>();
    p->start = 1;
    p->row = 0;
    p->window = kPage;
    p->path = dir_.file("fw.bin");
    s_->PostCommand(kCmdFirmwareUpload, std::move(p));
    ASSERT_TRUE(port_.WaitFor([](const Messages& m) { return Has(UploadStatuses(m), kUploadDone); }));
    EXPECT_EQ(ReadFile(uploads_.file("fw.bin")), firmware) << "in the device's folder, byte for byte";
    EXPECT_EQ(s_->upgrade_stage.load(), 1);
}

TEST_F(Kxp2pSettingsDevsim, TheDevicesAlbumIsListed)
{
    devsim::AlbumFile f;
    f.picture = true;
    f.folder = "/album/pictures";
    f.name = "gate.jpg";
    // Noon on 31 January 2024, inside the range counted below, which runs from 00:00:00 to
    // 23:59:59 of that day.
    f.time = "20240131 120000";
    f.path = dir_.file("gate.jpg");
    // No size is set in the album entry; the 4096 expected at the end is the length of this file.
    WriteFile(f.path, std::vector<uint8_t>(4096, 'j'));
    device_->AddAlbumFile(f);

    IAlbumLibrary& library = AlbumDeviceLibrary();
    // The album library works with the login the session already holds, so this comes before the
    // count and the listing.
    ASSERT_EQ(library.SetLoginparam(AlbumLoginParamFor(s_->Record(), s_->LoginHandle())), 0);
    RemotePageResult r;
    ASSERT_EQ(CountRemoteFiles(library, true, {2024, 1, 31, 0, 0, 0}, {2024, 1, 31, 23, 59, 59}, &r), 0);
    EXPECT_EQ(r.total, 1);
    AlbumPlaces places;
    places.snap_path = dir_.file("snap");
    places.record_path = dir_.file("rec");
    places.day = {2024, 1, 31};
    places.device_folder = DeviceFolderName(s_->Record());
    std::vector<RemoteAlbumFile> rows;
    ASSERT_EQ(LoadRemotePage(library, true, 1, true, places, &rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "gate.jpg");
    EXPECT_EQ(rows[0].size, 4096u);
}

}  // namespace
