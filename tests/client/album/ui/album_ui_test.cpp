// The album panel offscreen over a registry with one device (scripted
// device access library): the right it needs, the local album of a day
// (real JPEGs and a raw recording), thumbnails with the play overlay,
// delete to the trash (the row goes only when the file went), and convert.
#include "album.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateTimeEdit>
#include <QLineEdit>
#include <QListWidget>
#include <QTableWidget>
#include <thread>
#include <QTabWidget>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <mutex>
#include <filesystem>

#include "album_fixture.h"
#include "app_widgets.h"
#include "converter_dialog.h"
#include "frame_builder.h"
#include "test_clips.h"
#include "ui_test_support.h"
#include "user_store.h"

namespace talvoro {
namespace {

namespace fs = std::filesystem;

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("album_ui"));

// Each test fills the folders or changes the user first and builds its album afterwards, because
// the user's rights and the device's capability block have to be in place when the panel is made.
// One device, Gate, with two channels and serial SN1, stands in the default area.
class AlbumTest : public AlbumRegistryFixture {
protected:
    AlbumTest() : AlbumRegistryFixture("album_ui") {}
    void SetUp() override
    {
        // An ASSERT in the base SetUp only leaves that function. The wrapper makes this SetUp stop
        // too, so nothing below runs on a registry that failed to load.
        ASSERT_NO_FATAL_FAILURE(AlbumRegistryFixture::SetUp());
        DeviceRecord r = AlbumDevice("Gate", 2, "SN1", "02-00-00-00-00-01", "10.0.0.9");
        ASSERT_EQ(registry_->AddDevice(r, false, false), 0);
        // AddDevice puts the new id into the record it is given, so the id is read after the call.
        device_id_ = r.id;
        settings_.snap_path = temp_.file("snap");
        settings_.record_path = temp_.file("rec");
        settings_.media_path = temp_.file("media");
        // User 2 is the user the registry was opened for and the owner of the default area.
        SetCurrentUser(testing_support::MakeUser(2, "admin", 1));
    }
    void TearDown() override
    {
        // The album holds a raw pointer to the registry, so it has to go before the base TearDown
        // resets the registry.
        album_.reset();
        AlbumRegistryFixture::TearDown();
    }
    // Builds and shows the album without a device-settings library, which the remote tests need
    // and therefore set up themselves. Without an argument the trash function stays empty; a test
    // passes its own to decide whether a delete succeeds.
    Album& MakeAlbum(std::function<bool(const std::string&)> trash = {})
    {
        AlbumEnv env;
        env.registry = registry_.get();
        // The settings are copied at each call, so the album gets them as they stand then and not
        // as they were when it was built.
        env.settings = [this] { return settings_; };
        env.open_player = [this](const std::string& p) { played_.push_back(p); };
        env.move_to_trash = std::move(trash);
        album_ = std::make_unique<Album>(std::move(env));
        album_->resize(1000, 600);
        album_->show();
        ui_test::Flush();
        return *album_;
    }
    // Searches 11:00:00 to 12:59:59 of 31 January 2024 and returns once the album is no longer
    // busy, so the caller can check the rows straight away. A file stamped 12:05:00 falls inside,
    // one stamped 14:00:00 outside. The tab that is showing decides whether local files or the
    // device are searched.
    void SearchDay(Album& a, uint32_t kind)
    {
        a.StartPicker()->setDateTime(QDateTime(QDate(2024, 1, 31), QTime(11, 0, 0)));
        a.EndPicker()->setDateTime(QDateTime(QDate(2024, 1, 31), QTime(12, 59, 59)));
        a.KindBox()->setCurrentIndex(kind == kAlbumPictures ? 0 : 1);
        a.Search();
        ui_test::RunUntil([&] { return !a.Busy(); });
    }
    // Sorted by bytes, so the checks do not depend on the listing order; a name ending in .JPG
    // comes before the same name ending in .jpg.
    std::vector<std::string> ShownNames(const Album& a)
    {
        std::vector<std::string> out;
        for (const auto& f : a.Shown())
            out.push_back(f.name);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Takes the path from AlbumDayFolder, so the test files lie where the album looks for them.
    // The day matches SearchDay and the serial matches the device from SetUp; change one and the
    // searches come back empty.
    std::string Folder(const std::string& base, int channel)
    {
        const std::string f = AlbumDayFolder(base, {2024, 1, 31}, "SN1", channel);
        fs::create_directories(f);
        return f;
    }

    int32_t device_id_ = 0;
    AppSettings settings_;
    std::unique_ptr<Album> album_;
    // Paths handed to the player, in the order they were opened.
    std::vector<std::string> played_;
};

TEST_F(AlbumTest, OnlyWithTheAlbumRight)
{
    // Replaces the user from SetUp before the album is made.
    SetCurrentUser(testing_support::MakeUser(3, "guest", 3));
    // Pins the rights this privilege stands for, so a change to the mapping shows up here and not
    // as a puzzling failure below.
    ASSERT_EQ(UserRightsForPrivilege(3), 0x88u);
    Album& a = MakeAlbum();
    EXPECT_FALSE(a.Initialised());
    EXPECT_EQ(a.Tree(), nullptr);
    EXPECT_TRUE(a.findChildren<QWidget*>(Qt::FindDirectChildrenOnly).isEmpty()) << "an empty panel";
}

TEST_F(AlbumTest, ListsTheDayAndChannelWithThumbnails)
{
    Album& a = MakeAlbum();
    ASSERT_TRUE(a.Initialised());
    EXPECT_EQ(a.CurrentDevice(), device_id_);
    EXPECT_EQ(a.CurrentChannel(), 0);
    EXPECT_FALSE(a.HasRemoteTab()) << "no storage capability";
    ASSERT_EQ(a.Tree()->topLevelItemCount(), 1);
    ASSERT_EQ(a.Tree()->topLevelItem(0)->child(0)->childCount(), 2);
    // Channel 0 is current at the start. Moving to channel 1 lets the file put into channel 0's
    // folder below show that other channels are left out.
    a.ChooseChannel(device_id_, 1);

    const std::string pics = Folder(settings_.snap_path, 1);
    const std::string jpg = pics + "/3_20240131120000.JPG";
    ASSERT_EQ(testsupport::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=64x36", "-frames:v", "1",
                                jpg})
                  .status,
              0);
    // Of the four pictures two must be listed: the two of 12:00:00, whose names differ only in the
    // case of the extension. The one of 14:00:00 is past the end of the search and the last lies
    // under channel 0.
    fs::copy_file(jpg, pics + "/3_20240131120000.jpg");
    fs::copy_file(jpg, pics + "/3_20240131140000.jpg");
    fs::copy_file(jpg, Folder(settings_.snap_path, 0) + "/3_20240131120000.jpg");
    SearchDay(a, kAlbumPictures);
    EXPECT_EQ(ShownNames(a), (std::vector<std::string>{"3_20240131120000.JPG", "3_20240131120000.jpg"}));
    EXPECT_EQ(a.LocalList()->count(), 2);

    const std::string vids = Folder(settings_.record_path, 1);
    ASSERT_TRUE(framebuilder::WriteFrameStreamFile(vids + "/1_20240131120500.prv",
                                                   testsupport::ClipFrames("h264_352x288_baseline.h264")));
    SearchDay(a, kAlbumVideos);
    EXPECT_EQ(ShownNames(a), (std::vector<std::string>{"1_20240131120500.prv"}));

    // A video without its cover: the stand-in picture with the overlay centred.
    const QImage thumb = MakeAlbumThumbnail(a.Shown()[0]);
    const QImage icon = LoadAppImage("VideoIcon.png").convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(thumb.size(), QSize(256, 144));
    ASSERT_EQ(icon.size(), QSize(256, 144));
    for (QPoint p : {QPoint(0, 0), QPoint(255, 143), QPoint(20, 72), QPoint(128, 5)})
        EXPECT_EQ(thumb.pixel(p), icon.pixel(p)) << p.x() << "," << p.y();
    // The mask drops the alpha byte and compares colour alone.
    EXPECT_EQ(thumb.pixel(128, 72) & 0xFFFFFF, 0xFFFFFFu) << "the overlay's white triangle at the centre";
    EXPECT_NE(icon.pixel(128, 72) & 0xFFFFFF, 0xFFFFFFu);
    // With its cover: the cover stretched, the overlay over it.
    fs::copy_file(jpg, vids + "/1_20240131120500.cover");
    // The same entry is used without a new search, so the cover has to be looked up when the
    // thumbnail is made. It carries the video's name with the extension .cover.
    const QImage covered = MakeAlbumThumbnail(a.Shown()[0]);
    // Limits instead of exact values, because JPEG is lossy and pure red does not come back as
    // exactly 255, 0, 0.
    EXPECT_GT(qRed(covered.pixel(2, 2)), 240) << std::hex << covered.pixel(2, 2);
    EXPECT_LT(qBlue(covered.pixel(2, 2)), 20) << std::hex << covered.pixel(2, 2);
    EXPECT_EQ(covered.pixel(128, 72) & 0xFFFFFF, 0xFFFFFFu);

    // A raw recording opens in the player.
    a.OpenRow(0);
    EXPECT_EQ(played_, std::vector<std::string>{vids + "/1_20240131120500.prv"});
}

// A double-click on an MP4 where no desktop opener is installed says why
// nothing opens.
TEST_F(AlbumTest, DoubleClickWithoutAnOpenerSaysWhy)
{
    Album& a = MakeAlbum();
    const std::string vids = Folder(settings_.record_path, 0);
    // The clip has to be made before PATH is changed, since ffmpeg is itself found through PATH.
    ASSERT_EQ(testsupport::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=blue:s=64x36", "-frames:v", "5",
                                vids + "/1_20240131120500.mp4"})
                  .status,
              0);
    SearchDay(a, kAlbumVideos);
    ASSERT_EQ(a.LocalList()->count(), 1);
    const std::string empty = temp_.file("no_programs");
    fs::create_directories(empty);
    // Copied into a string, because the pointer from getenv may not stay valid after setenv. An
    // unset PATH becomes an empty one.
    const std::string path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", empty.c_str(), 1);
    ui_test::ScriptedPresenter boxes;
    emit a.LocalList()->itemDoubleClicked(a.LocalList()->item(0));
    // Put back before the first ASSERT, which would leave the function on failure and pass the
    // empty PATH on to later tests.
    setenv("PATH", path.c_str(), 1);
    ASSERT_EQ(boxes.boxes.size(), 1u) << "nothing opened and nothing said";
    EXPECT_EQ(boxes.boxes[0].text, MsgText(702));
    EXPECT_TRUE(played_.empty());
}

TEST_F(AlbumTest, DeleteRemovesTheRowOnlyWhenTheFileWentToTheTrash)
{
    bool trash_works = false;
    std::vector<std::string> trashed;
    // Refuses without touching the file until trash_works is set. After that it notes the path and
    // deletes the file, and fs::remove returns true because the file was there.
    Album& a = MakeAlbum([&](const std::string& p) {
        if (!trash_works)
            return false;
        trashed.push_back(p);
        return fs::remove(p);
    });
    const std::string pics = Folder(settings_.snap_path, 0);
    ASSERT_EQ(testsupport::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=blue:s=64x36", "-frames:v", "1",
                                pics + "/1_20240131120000.jpg"})
                  .status,
              0);
    SearchDay(a, kAlbumPictures);
    ASSERT_EQ(a.LocalList()->count(), 1);
    ui_test::ScriptedPresenter boxes;
    a.DeleteSelected();
    EXPECT_EQ(boxes.boxes.size(), 1u) << "nothing selected: message 404";
    a.LocalList()->item(0)->setSelected(true);
    a.DeleteSelected();
    EXPECT_EQ(a.LocalList()->count(), 1) << "the trash refused: the row stays";
    EXPECT_TRUE(fs::exists(pics + "/1_20240131120000.jpg"));
    trash_works = true;
    // No new selection is made, so this also shows that the refused delete left the row selected.
    a.DeleteSelected();
    EXPECT_EQ(a.LocalList()->count(), 0);
    EXPECT_TRUE(a.Shown().empty());
    EXPECT_EQ(trashed, std::vector<std::string>{pics + "/1_20240131120000.jpg"});
}

TEST_F(AlbumTest, ConvertHandsRawRecordingsToTheConverter)
{
    Album& a = MakeAlbum();
    const std::string vids = Folder(settings_.record_path, 0);
    const auto frames = testsupport::ClipFrames("h264_352x288_baseline.h264");
    ASSERT_TRUE(framebuilder::WriteFrameStreamFile(vids + "/1_20240131120500.prv", frames));
    ASSERT_TRUE(framebuilder::WriteFrameStreamFile(vids + "/1_20240131120600.prv", frames));
    SearchDay(a, kAlbumVideos);
    ASSERT_EQ(a.LocalList()->count(), 2);
    a.LocalList()->selectAll();
    a.ConvertSelected();
    ASSERT_NE(a.Converter(), nullptr);
    EXPECT_TRUE(a.Converter()->isVisible());
    EXPECT_EQ(a.Converter()->Queue().Total(), 2);
    // AllDone also holds when jobs have failed, so the state of each job is checked afterwards.
    ui_test::RunUntil([&] { return a.Converter()->Queue().AllDone(); });
    for (const auto& job : a.Converter()->Queue().Jobs())
        EXPECT_EQ(job.state, JobState::Done) << job.name;
}

// The device-settings library's album calls, scripted: count files of a
// kind, pages from them, downloads of a row's name as its own bytes.
class ScriptedAlbumLibrary : public IAlbumLibrary {
public:
    int SetLoginparam(const CuiLoginParam& p) override
    {
        login = p;
        return 0;
    }
    int SetQuery(bool, const CuiFileQueryAttr& a) override
    {
        query = a;
        return 0;
    }
    // Hands back the query last set, with the total for the asked kind filled in. The album works
    // out its page count from that total.
    int GetQuery(bool pictures, CuiFileQueryAttr* a) override
    {
        *a = query;
        a->total = pictures ? pictures_count : records;
        return 0;
    }
    // Reads the page number, counted from 1, out of the request text and writes up to 50 records
    // behind the first four bytes of the buffer. With 51 recordings, page 2 starts at i = 50 and
    // gets one record, 1_20240131100050.prv. The times of the query are not applied, so records
    // from 10:00:00 on come back for a search that starts at 11:00:00.
    int GetPage(bool pictures, void* buffer, const std::string& request) override
    {
        requests.push_back(request);
        int page = 0, type = 0;
        std::sscanf(request.c_str(), pictures ? "/SnapshotFileList/Pages/%d?Pathtype=%d" : "/RecordFileList/Pages/%d?Pathtype=%d",
                    &page, &type);
        const int total = pictures ? pictures_count : records;
        auto* out = static_cast<uint8_t*>(buffer) + 4;
        // i counts through the whole list and sets name and time, while n is the place within this
        // page.
        for (int i = (page - 1) * 50, n = 0; i < total && i < page * 50; ++i, ++n) {
            CuiRecordRecord r{};
            r.present = 1;
            std::snprintf(r.folder, sizeof r.folder, "/rec");
            std::snprintf(r.name, sizeof r.name, "1_20240131%06d.prv", 100000 + i);
            std::snprintf(r.start, sizeof r.start, "20240131 %06d", 100000 + i);
            r.size = 5;
            // Copied as bytes, since a position four bytes into the buffer need not be aligned for
            // the record.
            std::memcpy(out + n * sizeof r, &r, sizeof r);
        }
        return 0;
    }
    // Returns at once and reports from a thread of its own, so the receiver has to cope with calls
    // from outside the GUI thread. Nothing is written to disk here; the receiver gets the bytes
    // through the progress call.
    int HttpDownload(const std::string& url, const std::string&, const std::string&, CuiHttpDownloadProgress progress,
                     void* user) override
    {
        {
            // The lock ends with this block, before the thread starts, because the endless
            // download takes the same mutex.
            std::lock_guard lock(mutex);
            urls.push_back(url);
        }
        if (endless) {
            // As the library: data and idle reports until the receiver says
            // stop (or a few seconds have passed), then the end report.
            std::thread([this, progress, user] {
                for (int i = 0; i < 1000; ++i) {
                    // A nonzero answer to either report means stop. The stop is counted before the
                    // end report goes out, so anyone who has waited for the end finds it counted.
                    if (progress(1000000, "data", 4, user) != 0 || progress(1000000, nullptr, -1, user) != 0) {
                        std::lock_guard lock(mutex);
                        ++stopped;
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                }
                progress(0, nullptr, 0, user);
            }).detach();
            return 0;
        }
        std::thread([progress, user] {
            // All five bytes in one report, matching the size given in the record, then the end
            // report with no data and length 0.
            progress(5, "bytes", 5, user);
            progress(5, nullptr, 0, user);
        }).detach();
        return 0;
    }
    size_t Urls()
    {
        std::lock_guard lock(mutex);
        return urls.size();
    }
    bool endless = false;  // downloads that only end when stopped
    int stopped = 0;
    std::mutex mutex;
    CuiLoginParam login{};
    CuiFileQueryAttr query{};
    int pictures_count = 0, records = 0;
    std::vector<std::string> requests, urls;
};

TEST_F(AlbumTest, RemoteAlbumPagesDownloadsAndOpens)
{
    {
        // Done before the album is built, so the remote tab is there from the start. The zeros
        // behind the four letters end the text. The lock is declared after the session reference
        // and so is released before it.
        SessionRef s = registry_->FindDevice(device_id_);
        std::lock_guard lock(s->buffers_mutex);
        s->capability_block.assign(600, 0);
        std::memcpy(s->capability_block.data() + 148, "TRUE", 4);
    }
    {
        // Logged in and online, as the worker would have left it.
        SessionRef s = registry_->FindDevice(device_id_);
        s->SetOffline(false);
        s->SetLoginCode(0);
    }
    ScriptedAlbumLibrary library;
    // One more than a page holds, which gives a full first page and a second one with a single
    // row.
    library.records = 51;
    AlbumEnv env;
    env.registry = registry_.get();
    env.settings = [this] { return settings_; };
    env.open_player = [this](const std::string& p) { played_.push_back(p); };
    env.library = &library;
    album_ = std::make_unique<Album>(std::move(env));
    album_->resize(1000, 600);
    album_->show();
    ui_test::Flush();
    Album& a = *album_;
    ASSERT_TRUE(a.HasRemoteTab());
    // Has to come before SearchDay, so that the search goes to the device and not to the local
    // folders.
    a.ShowRemoteTab();
    SearchDay(a, kAlbumVideos);
    EXPECT_EQ(a.PageBox()->text().toStdString(), "1/2");
    EXPECT_EQ(a.RemoteList()->rowCount(), 50);
    EXPECT_EQ(a.RemoteList()->columnCount(), 6) << "videos show the end time";
    EXPECT_EQ(library.login.channel_count, 2);
    EXPECT_EQ(std::string(library.query.start), "20240131 110000");
    a.NextPage();
    ui_test::RunUntil([&] { return !a.Busy(); });
    EXPECT_EQ(a.PageBox()->text().toStdString(), "2/2");
    ASSERT_EQ(a.RemoteList()->rowCount(), 1);
    a.NextPage();  // beyond the last: nothing
    EXPECT_EQ(library.requests.back(), "/RecordFileList/Pages/2?Pathtype=0");

    // A double-click downloads the row into channel 0's folder of the day
    // and opens it.
    a.RemoteDoubleClick(0);
    ui_test::RunUntil([&] { return !played_.empty(); });
    const std::string target = settings_.record_path + "/2024_01_31/SN1/0/1_20240131100050.prv";
    EXPECT_EQ(played_.back(), target);
    EXPECT_EQ(testsupport::ReadFileText(target), "bytes");
    // Made up of the device's address, the record's folder and its name. The port is 0 here, not
    // the 6060 of the device record.
    EXPECT_EQ(library.urls.back(), "http://10.0.0.9:0/rec/1_20240131100050.prv");
    // The player can be called before the row is marked, so the mark and the list being enabled
    // again are waited for before the text is read.
    ui_test::RunUntil([&] { return a.RemoteRows()[0].downloaded && a.RemoteList()->isEnabled(); });
    EXPECT_EQ(a.RemoteList()->item(0, 5)->text().toStdString(), "Downloaded");
}

// Closing the album while a batch of downloads runs: the download under way
// is told to stop and the rest of the batch is not started, so the close
// does not wait for every file.
TEST_F(AlbumTest, ClosingDuringABatchDownloadStopsIt)
{
    {
        SessionRef s = registry_->FindDevice(device_id_);
        std::lock_guard lock(s->buffers_mutex);
        s->capability_block.assign(600, 0);
        std::memcpy(s->capability_block.data() + 148, "TRUE", 4);
        s->SetOffline(false);
        s->SetLoginCode(0);
    }
    ScriptedAlbumLibrary library;
    library.records = 3;
    // Set before the batch starts, so the first download is still running when the album is
    // closed.
    library.endless = true;
    AlbumEnv env;
    env.registry = registry_.get();
    env.settings = [this] { return settings_; };
    env.library = &library;
    album_ = std::make_unique<Album>(std::move(env));
    album_->resize(1000, 600);
    album_->show();
    ui_test::Flush();
    ASSERT_TRUE(album_->HasRemoteTab());
    album_->ShowRemoteTab();
    SearchDay(*album_, kAlbumVideos);
    ASSERT_EQ(album_->RemoteList()->rowCount(), 3);
    album_->RemoteList()->selectAll();
    album_->DownloadSelected();
    // The close is tested only once a download is really under way. Exactly one URL with three
    // rows selected shows that the batch takes them one after another.
    ui_test::RunUntil([&] { return library.Urls() == 1; });
    ASSERT_EQ(library.Urls(), 1u);

    album_.reset();
    EXPECT_EQ(library.Urls(), 1u) << "the rest of the batch was downloaded during the close";
    std::lock_guard lock(library.mutex);
    // One stop for the one download started; 0 would mean that the close had not waited for it to
    // be told.
    EXPECT_EQ(library.stopped, 1);
}

}  // namespace
}  // namespace talvoro
