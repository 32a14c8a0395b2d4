// The remote tab's Convert through the album's own widgets, against an
// in-process device simulator with an album of raw recordings, reached
// through the real device access library and the device-settings library:
// the selected recordings still on the device are downloaded one by one and
// then converted, one already here goes to the converter at once, other
// videos are left out, a failed download converts nothing, a batch cut
// short by its area's deletion leaves nothing to convert later (the busy
// indicator up while it ran); every MP4 is judged by ffprobe.
#include "album.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateTimeEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "album_panel.h"
#include "busy_indicator.h"
#include "converter_dialog.h"
#include "device_settings_library.h"
#include "devsim_registry.h"
#include "frame_builder.h"
#include "language.h"
#include "main_window_env.h"
#include "test_clips.h"
#include "ui_test_support.h"
#include "ui_texts.h"
#include "user_store.h"

namespace talvoro {
namespace {

namespace fs = std::filesystem;

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("album_convert_devsim"));

constexpr int kWaitMs = 60000;

QPushButton* Button(QWidget* parent, int id)
{
    for (QPushButton* b : parent->findChildren<QPushButton*>())
        if (b->property(kCtrlIdProperty).toInt() == id)
            return b;
    return nullptr;
}

class AlbumConvertDevsim : public ::testing::Test, protected client_test::DevsimRegistry {
protected:
    AlbumConvertDevsim() : DevsimRegistry("album_convert_devsim") {}
    void SetUp() override
    {
        SetAppClosing(false);
        devsim::Options o = client_test::LocalDevsimOptions(1);
        o.web = true;
        o.remote_album = true;
        ASSERT_TRUE(StartDevice(o));
        device_ = devices_[0].get();
        ASSERT_NE(device_->web_port(), 0) << "the simulator's web port did not start";
        const auto frames = testsupport::ClipFrames("h264_352x288_baseline.h264");
        ASSERT_FALSE(frames.empty());
        video_frames_ = 0;
        for (const auto& f : frames)
            video_frames_ += media_frame_type_is_video(f.header.frame_type) ? 1 : 0;
        for (const char* name : kNames) {
            devsim::AlbumFile f;
            f.picture = false;
            f.folder = "/album/records";
            f.name = name;
            f.time = "20240131 120000";
            f.end_time = "20240131 121000";
            f.path = dir_.file(std::string("device_") + name);
            if (fs::path(name).extension() == ".prv")
                ASSERT_TRUE(framebuilder::WriteFrameStreamFile(f.path, frames));
            else
                std::ofstream(f.path) << "not a raw recording";
            device_->AddAlbumFile(f);
        }
        ASSERT_TRUE(StartLibrary(5000));
        ASSERT_NO_FATAL_FAILURE(OpenDatabase());
        client_test::DeviceRow row;
        row.alias = "Sim";
        row.port = device_->port();
        row.channels = 1;
        row.type = 1;
        ASSERT_TRUE(AddDeviceRow(row, &id_));
        ASSERT_EQ(db_->Execute("UPDATE devtable SET http_port = ?1 WHERE id = ?2", {int(device_->web_port()), id_}), 0);
        auto context = OmnivaneContext();
        context->settings = &DeviceSettingsLibrary();
        ASSERT_NO_FATAL_FAILURE(LoadRegistry(context));
        SetCurrentUser(ui_test::AdminUser());
        // Online, its serial known (the album's folder) and its capability
        // block read (the remote tab).
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                SessionRef s = registry_->FindDevice(id_);
                if (!s || !s->IsOnline() || s->Record().serial.empty())
                    return false;
                std::lock_guard lock(s->buffers_mutex);
                return AlbumHasStorage(s->capability_block);
            },
            kWaitMs))
            << "the simulator never came online with its album";
        settings_.record_path = dir_.file("rec");
        settings_.snap_path = dir_.file("snap");
        settings_.media_path = dir_.file("media");
        local_folder_ = AlbumDayFolder(settings_.record_path, {2024, 1, 31},
                                       DeviceFolderName(registry_->FindDevice(id_)->Record()), 0);
    }
    void TearDown() override
    {
        album_.reset();
        CloseRegistry();
        ClearCurrentUser();
    }

    Album& MakeAlbum()
    {
        AlbumEnv env;
        env.registry = registry_.get();
        env.settings = [this] { return settings_; };
        env.open_player = [this](const std::string& p) { played_.push_back(p); };
        album_ = std::make_unique<Album>(std::move(env));
        album_->resize(1000, 600);
        album_->show();
        ui_test::Flush();
        return *album_;
    }
    // The remote tab's videos of 2024-01-31, searched with the search button.
    ::testing::AssertionResult SearchRemote(Album& a)
    {
        if (!a.HasRemoteTab())
            return ::testing::AssertionFailure() << "no remote tab";
        a.ShowRemoteTab();
        a.StartPicker()->setDateTime(QDateTime(QDate(2024, 1, 31), QTime(0, 0, 0)));
        a.EndPicker()->setDateTime(QDateTime(QDate(2024, 1, 31), QTime(23, 59, 59)));
        a.KindBox()->setCurrentIndex(1);
        Button(&a, 1207)->click();
        if (!QTest::qWaitFor([&] { return !a.Busy(); }, kWaitMs))
            return ::testing::AssertionFailure() << "the search never ended";
        if (a.RemoteRows().size() != std::size(kNames))
            return ::testing::AssertionFailure() << a.RemoteRows().size() << " rows";
        return ::testing::AssertionSuccess();
    }
    int RowOf(const Album& a, const std::string& name)
    {
        for (size_t i = 0; i < a.RemoteRows().size(); ++i)
            if (a.RemoteRows()[i].name == name)
                return int(i);
        return -1;
    }
    void Select(Album& a, const std::vector<std::string>& names)
    {
        a.RemoteList()->clearSelection();
        for (const std::string& n : names)
            a.RemoteList()->selectRow(RowOf(a, n));
    }
    std::set<std::string> SelectedNames(const Album& a)
    {
        std::set<std::string> out;
        for (const QModelIndex& i : a.RemoteList()->selectionModel()->selectedRows())
            out.insert(a.RemoteRows()[size_t(i.row())].name);
        return out;
    }

    static constexpr const char* kNames[] = {"1_20240131120000.prv", "1_20240131120500.prv", "1_20240131121000.prv",
                                             "1_20240131121500.avi"};
    devsim::Device* device_ = nullptr;
    int32_t id_ = 0;
    int video_frames_ = 0;
    AppSettings settings_;
    std::string local_folder_;
    std::unique_ptr<Album> album_;
    std::vector<std::string> played_;
};

TEST_F(AlbumConvertDevsim, ConvertDownloadsWhatIsMissingThenConvertsIt)
{
    // The second recording is here already, as an earlier download left it.
    fs::create_directories(local_folder_);
    fs::copy_file(dir_.file(std::string("device_") + kNames[1]), local_folder_ + "/" + kNames[1]);

    Album& a = MakeAlbum();
    ASSERT_TRUE(SearchRemote(a));
    ASSERT_TRUE(a.RemoteRows()[size_t(RowOf(a, kNames[1]))].downloaded);
    QPushButton* convert = Button(&a, 1367);
    ASSERT_TRUE(convert);
    ASSERT_TRUE(convert->isVisible()) << "videos show the convert button";

    // The first recording (on the device), the second (here) and the AVI;
    // the third stays unselected.
    Select(a, {kNames[0], kNames[1], kNames[3]});
    convert->click();
    // The one already here is listed at once; the AVI is deselected; the
    // one on the device stays selected and downloads.
    ASSERT_NE(a.Converter(), nullptr) << "Convert opened no converter";
    EXPECT_TRUE(a.Converter()->isVisible());
    ASSERT_GE(a.Converter()->Queue().Total(), 1);
    EXPECT_EQ(a.Converter()->Queue().Jobs()[0].name, kNames[1]);
    EXPECT_EQ(a.Converter()->Queue().Jobs()[0].folder, local_folder_);
    EXPECT_EQ(SelectedNames(a), std::set<std::string>{kNames[0]});
    EXPECT_TRUE(a.RemoteRows()[size_t(RowOf(a, kNames[0]))].convert_after_download);

    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return a.Converter()->Queue().Total() == 2 && a.Converter()->Queue().AllDone() && !a.Busy(); },
        kWaitMs))
        << a.Converter()->Queue().Total() << " jobs";
    const RemoteAlbumFile& fetched = a.RemoteRows()[size_t(RowOf(a, kNames[0]))];
    EXPECT_TRUE(fetched.downloaded);
    EXPECT_FALSE(fetched.convert_after_download);
    EXPECT_EQ(testsupport::ReadFileText(local_folder_ + "/" + kNames[0]),
              testsupport::ReadFileText(dir_.file(std::string("device_") + kNames[0])));
    EXPECT_FALSE(fs::exists(local_folder_ + "/" + kNames[2])) << "an unselected row was downloaded";
    EXPECT_FALSE(fs::exists(local_folder_ + "/" + kNames[3])) << "the AVI was downloaded";
    EXPECT_TRUE(played_.empty()) << "a converted download was opened too";

    std::set<std::string> names;
    for (const ConvertJob& job : a.Converter()->Queue().Jobs()) {
        SCOPED_TRACE(job.name);
        names.insert(job.name);
        EXPECT_EQ(job.state, JobState::Done);
        EXPECT_EQ(job.folder, local_folder_);
        const std::string mp4 = settings_.media_path + "/" + job.output;
        const std::string probe = testsupport::Probe(mp4, "stream=codec_name,width,height,nb_frames", false, "v:0");
        EXPECT_EQ(testsupport::ProbeValue(probe, "codec_name"), "h264") << probe;
        EXPECT_EQ(testsupport::ProbeValue(probe, "width"), "352");
        EXPECT_EQ(testsupport::ProbeValue(probe, "nb_frames"), std::to_string(video_frames_));
    }
    EXPECT_EQ(names, (std::set<std::string>{kNames[0], kNames[1]}));
}

// A download that fails converts nothing and drops the row's wish: the
// same row downloaded later with the download button only downloads.
TEST_F(AlbumConvertDevsim, AFailedDownloadConvertsNothing)
{
    Album& a = MakeAlbum();
    ASSERT_TRUE(SearchRemote(a));
    device_->SetAlbumTransferFault(1, 1000);  // the connection is cut after 1000 bytes
    Select(a, {kNames[0]});
    Button(&a, 1367)->click();
    ASSERT_TRUE(a.Busy()) << "no download started";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !a.Busy(); }, kWaitMs));
    const RemoteAlbumFile& row = a.RemoteRows()[size_t(RowOf(a, kNames[0]))];
    EXPECT_FALSE(row.downloaded);
    EXPECT_FALSE(row.convert_after_download);
    EXPECT_FALSE(fs::exists(local_folder_ + "/" + kNames[0]));
    EXPECT_EQ(a.Converter(), nullptr);

    device_->SetAlbumTransferFault(0, 0);
    Select(a, {kNames[0]});
    Button(&a, 1285)->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !a.Busy(); }, kWaitMs));
    EXPECT_TRUE(row.downloaded);
    EXPECT_TRUE(fs::exists(local_folder_ + "/" + kNames[0]));
    EXPECT_EQ(a.Converter(), nullptr) << "a plain download converted";
}

// A batch of three downloads to convert, its device's area deleted while
// the first transfer stands half-way: the batch ends, no row it did not
// finish keeps its wish to be converted (a later plain download would
// convert it), no half file lies under a row's name, nothing is converted;
// the busy indicator shows while the batch runs.
TEST_F(AlbumConvertDevsim, ABatchCutShortLeavesNothingToConvert)
{
    Album& a = MakeAlbum();
    ASSERT_TRUE(SearchRemote(a));
    device_->SetAlbumTransferFault(2, 1000);  // the transfer stands still after 1000 bytes
    Select(a, {kNames[0], kNames[1], kNames[2]});
    Button(&a, 1367)->click();
    ASSERT_TRUE(a.Busy()) << "no download started";
    EXPECT_NE(BusyIndicatorWindow(), nullptr) << "no busy indicator while the batch runs";
    const std::string part = local_folder_ + "/" + kNames[0] + ".part";
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(part) && fs::file_size(part) >= 1000; }, kWaitMs))
        << "the first download never got under way";

    SessionRef s = registry_->FindDevice(id_);
    ASSERT_TRUE(s);
    const int32_t area = s->AreaId();
    s.reset();
    HubMessage deleted;
    deleted.message = kUmDeviceListChanged;
    deleted.wparam = area;
    deleted.lparam = album_change::kAreaDeleted;
    EXPECT_TRUE(a.HandleMessage(deleted));
    device_->SetAlbumTransferFault(0, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !a.Busy(); }, kWaitMs)) << "the batch never ended";
    ui_test::Flush();
    EXPECT_EQ(BusyIndicatorWindow(), nullptr);
    for (const char* name : {kNames[0], kNames[1], kNames[2]}) {
        SCOPED_TRACE(name);
        const int row = RowOf(a, name);
        ASSERT_GE(row, 0);
        EXPECT_FALSE(a.RemoteRows()[size_t(row)].convert_after_download);
        EXPECT_FALSE(a.RemoteRows()[size_t(row)].downloaded);
        EXPECT_FALSE(fs::exists(local_folder_ + "/" + name)) << "a file that is not whole took the row's name";
    }
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(a.Converter(), nullptr) << "something was converted";
}

// What Convert answers without anything to convert, before any converter
// window exists: no download starts and no window opens.
TEST_F(AlbumConvertDevsim, NothingToConvert)
{
    Album& a = MakeAlbum();
    ASSERT_TRUE(SearchRemote(a));
    struct Case {
        const char* name;
        std::vector<std::string> selected;
        int text_id;  // the message box's MSGSTRINGTABLE text
    };
    const Case cases[] = {
        {"nothing selected", {}, 404},
        {"only a video that is no raw recording", {kNames[3]}, 561},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui_test::ScriptedPresenter boxes;
        Select(a, c.selected);
        Button(&a, 1367)->click();
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].text, MsgText(c.text_id));
        EXPECT_EQ(a.Converter(), nullptr);
        EXPECT_FALSE(a.Busy()) << "a download started";
    }
    EXPECT_FALSE(fs::exists(local_folder_));
}

}  // namespace
}  // namespace talvoro
