// One live cell offscreen against an in-process device simulator through
// the real device access library: open with one operation-log row,
// pictures on the surface, the picture size and title, a switch to the
// main stream and back, a JPEG
// snapshot announced with UM_FILE_SAVED, and local recording in short
// files that ffprobe reads (H.264 with A-law, covers beside them), cut by
// the device going offline and resumed when it is back.
#include "devsim.h"
#include "devsim_library.h"
#include "devsim_options.h"
#include "live_cell_widget.h"
#include "message_hub.h"
#include "op_log.h"
#include "test_support.h"
#include "ui_test_support.h"

#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using namespace talvoro;
namespace fs = std::filesystem;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("live_cell_devsim"));

constexpr int kWaitMs = 20000;

class LiveCellDevsim : public ::testing::Test {
protected:
    void SetUp() override
    {
        devsim::Options o = client_test::LocalDevsimOptions(1);
        device_ = std::make_unique<devsim::Device>(o);
        std::string error;
        ASSERT_TRUE(device_->Start(&error)) << error;

        ASSERT_EQ(library_.Start(), 0);
        IDeviceAccess& access = *library_.context->access;
        access.SetAttribute(1, 1000);
        access.SetAttribute(2, 1000);
        access.SetAttribute(4, 50);

        hub_ = std::make_unique<QtMessageHub>();
        hub_->Install();
        hub_->OpenMainWindow(&main_owner_, [this](const HubMessage& m) {
            if (m.message == kUmOpLogWrite)
                if (auto* e = dynamic_cast<const OpLogPayload*>(m.payload.get()))
                    op_log_.push_back(e->entry.appaction);
            if (m.message != kUmRelay)
                return;
            if (auto* r = dynamic_cast<const RelayPayload*>(m.payload.get()))
                if (auto* saved = dynamic_cast<const SavedFilePayload*>(r->relay.payload.get()))
                    saved_.push_back(saved->path);
        });

        library_.context->worker_wait_ms = 200;
        library_.context->flag_wait_ms = 200;
        DeviceRecord d = client_test::DevsimRecord(device_->port(), 1);
        // The serial devsim reports: the login reads it into the record.
        d.serial = "SIM0000001";
        session_ = std::make_unique<DeviceSession>(d, library_.context);
        session_->StartWorker();
        ASSERT_TRUE(QTest::qWaitFor([&] { return session_->IsOnline(); }, kWaitMs));

        settings_.snap_path = dir_.file("snap");
        settings_.record_path = dir_.file("rec");
        LiveCellEnv env;
        env.settings = [this] { return settings_; };
        cell_ = std::make_unique<LiveCellWidget>(*hub_, 0, env);
        cell_->resize(400, 320);
        cell_->show();
    }
    void TearDown() override
    {
        if (cell_ && cell_->cell().IsOpen()) {
            cell_->cell().CloseLive();
            QTest::qWaitFor([&] { return cell_->cell().Session() == nullptr; }, kWaitMs);
        }
        cell_.reset();
        session_->Stop();
        session_.reset();
        hub_.reset();
        device_->Stop();
    }

    LiveCell& Cell() { return cell_->cell(); }

    void Open()
    {
        Cell().SetOpening();
        ASSERT_EQ(Cell().OpenLive(kOpenByUser, session_.get(), 0), 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return Cell().IsOpen() && cell_->surface().Pictures() > 0; }, kWaitMs));
    }

    QImage Grab() { return cell_->surface().grab().toImage(); }

    std::unique_ptr<devsim::Device> device_;
    client_test::DevsimLibrary library_;
    std::unique_ptr<QtMessageHub> hub_;
    QObject main_owner_;
    std::vector<std::string> saved_;
    std::vector<int> op_log_;  // the actions of the rows written, in order
    std::unique_ptr<DeviceSession> session_;
    testsupport::TempDir dir_{"live_cell_devsim"};
    AppSettings settings_;
    std::unique_ptr<LiveCellWidget> cell_;
};

// An open the device refuses (the record lists a second channel the
// simulator does not serve) shows its error and writes no "Open live view"
// row; the next open that succeeds writes one.
TEST_F(LiveCellDevsim, FailedOpenWritesNoOpenRow)
{
    DeviceRecord d = client_test::DevsimRecord(device_->port(), 2);
    d.serial = "SIM0000001";
    DeviceSession two(d, library_.context);
    two.StartWorker();
    ASSERT_TRUE(QTest::qWaitFor([&] { return two.IsOnline(); }, kWaitMs));
    Cell().SetOpening();
    ASSERT_EQ(Cell().OpenLive(kOpenByUser, &two, 1), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Cell().Session() == nullptr; }, kWaitMs)) << "the open failed";
    const std::string title = cell_->title().text().toStdString();
    EXPECT_NE(title, "");
    QTest::qWait(50);
    EXPECT_EQ(std::count(op_log_.begin(), op_log_.end(), int(kOpLiveOpen)), 0)
        << "title " << title << ", rows: " << ::testing::PrintToString(op_log_);
    Cell().CloseLive();  // no retry of it while the next one opens
    Open();
    QTest::qWait(50);
    EXPECT_EQ(std::count(op_log_.begin(), op_log_.end(), int(kOpLiveOpen)), 1)
        << "rows: " << ::testing::PrintToString(op_log_);
    two.Stop();
}

TEST_F(LiveCellDevsim, PicturesTitleSwitchAndSnapshot)
{
    Open();
    EXPECT_EQ(cell_->title().text().toStdString(), "Gate-Channel 01");
    QTest::qWait(50);  // rows posted with the opened reply
    EXPECT_EQ(std::count(op_log_.begin(), op_log_.end(), int(kOpLiveOpen)), 1)
        << "one row per open; rows: " << ::testing::PrintToString(op_log_);
    EXPECT_TRUE(cell_->closeButton().isVisible());
    int w = 0, h = 0;
    GetStreamPictureSize(session_->Access(), Cell().DisplayHandle(), &w, &h);
    EXPECT_EQ(w, 352);
    EXPECT_EQ(h, 288);

    // Pictures change (a second of video apart) and are not the idle colour.
    const QImage a = Grab();
    const uint64_t shown = cell_->surface().Pictures();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cell_->surface().Pictures() >= shown + 25; }, kWaitMs));
    QTest::qWait(50);  // the queued repaint of the latest picture
    const QImage b = Grab();
    ASSERT_EQ(a.size(), b.size());
    EXPECT_NE(a, b);
    const QPoint centre(b.width() / 2, b.height() / 2);
    EXPECT_NE(b.pixelColor(centre).rgb() & 0xFFFFFF, kCellIdleColour);

    // To the main stream: one more stream at the device, and back.
    const int streams = device_->stats().open_streams;
    ASSERT_EQ(Cell().ToggleMainSub(false), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Cell().StreamType() == DRSA_STREAM_MAIN; }, kWaitMs));
    EXPECT_EQ(device_->stats().open_streams, streams + 1);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            GetStreamPictureSize(session_->Access(), Cell().DisplayHandle(), &w, &h, 1);
            return w == 640;
        },
        kWaitMs));
    EXPECT_EQ(h, 360);
    ASSERT_EQ(Cell().ToggleMainSub(false), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Cell().StreamType() == DRSA_STREAM_SUB; }, kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return device_->stats().open_streams == streams; }, kWaitMs));

    // Zoom: the rubber band being dragged is drawn on the pictures; the
    // released selection becomes the display region.
    Cell().SetZoomMode(true);
    VideoSurface& surface = cell_->surface();
    QTest::mousePress(&surface, Qt::LeftButton, {}, QPoint(50, 40));
    QTest::mouseMove(&surface, QPoint(250, 200));
    const uint64_t before_band = surface.Pictures();
    ASSERT_TRUE(QTest::qWaitFor([&] { return surface.Pictures() >= before_band + 3; }, kWaitMs));
    const QImage band = surface.CurrentPicture();
    ASSERT_FALSE(band.isNull());
    for (const QPoint p : {QPoint(50, 120), QPoint(250, 120), QPoint(150, 40), QPoint(150, 200)})
        EXPECT_EQ(band.pixel(p) & 0xFFFFFF, kRubberBandColour) << p.x() << "," << p.y();
    QTest::mouseRelease(&surface, Qt::LeftButton, {}, QPoint(250, 200));
    const DisplayRegion region = Cell().SavedRegion();
    EXPECT_NE(region, kFullRegion);
    EXPECT_EQ(region, LiveCell::SelectionRegion(surface.width(), surface.height(), Rect{50, 40, 250, 200}));
    Cell().SetZoomMode(false);

    // A snapshot: a JPEG at the stream's size, announced with its path.
    ASSERT_EQ(Cell().Snapshot(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !saved_.empty(); }, kWaitMs));
    ASSERT_EQ(saved_.size(), 1u);
    EXPECT_EQ(saved_[0].rfind(dir_.file("snap") + "/", 0), 0u) << saved_[0];
    EXPECT_NE(saved_[0].find("/SIM0000001/0/3_"), std::string::npos) << saved_[0];
    const std::string probe = testsupport::Probe(saved_[0], "stream=codec_name,width,height");
    EXPECT_EQ(testsupport::ProbeValue(probe, "codec_name"), "mjpeg") << probe;
    EXPECT_EQ(testsupport::ProbeValue(probe, "width"), "352");
    EXPECT_EQ(testsupport::ProbeValue(probe, "height"), "288");
}

// "Original ratio" in a cell of 304 x 147 (a picture area of 304 x 127):
// the 352 x 288 sub stream is shown 155 x 127 between bars; when the
// stream's pictures become 640 x 360 they are shown 225 x 127; a reopen
// keeps the ratio. Judged by the pixels of the cell: bars beside the
// picture's edges, the picture inside them.
TEST_F(LiveCellDevsim, OriginalRatioHoldsAcrossReopenAndSizeChange)
{
    cell_->resize(304, 147);
    Open();
    ASSERT_EQ(Cell().SetKeepRatio(true), 0);
    // The picture of width `width` centred in the area: its edge columns
    // show video, the columns two pixels outside them the idle colour.
    const auto holds = [&](int width) {
        const int left = (304 - width) / 2, right = left + width - 1, row = 20 + 127 / 2;
        return QTest::qWaitFor(
            [&] {
                const QImage shown = cell_->grab().toImage();
                const auto idle = [&](int x) { return (shown.pixel(x, row) & 0xFFFFFF) == kCellIdleColour; };
                return cell_->surface().geometry() == QRect(left, 20, width, 127) && idle(left - 2) &&
                       !idle(left + 1) && !idle(right - 1) && idle(right + 2);
            },
            kWaitMs);
    };
    EXPECT_TRUE(holds(155)) << "the surface is at " << cell_->surface().x() << " width " << cell_->surface().width();

    std::string error;
    ASSERT_TRUE(device_->SetClip(0, 4, {"h264_640x360_high.h264", ""}, &error)) << error;
    EXPECT_TRUE(holds(225)) << "after the size change the surface is at " << cell_->surface().x() << " width "
                            << cell_->surface().width();

    ASSERT_EQ(Cell().CloseLive(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Cell().Session() == nullptr; }, kWaitMs));
    EXPECT_EQ(cell_->surface().geometry(), QRect(0, 20, 304, 127)) << "an idle cell fills its area";
    Open();
    EXPECT_TRUE(Cell().KeepRatio());
    EXPECT_TRUE(holds(225)) << "after the reopen the surface is at " << cell_->surface().x() << " width "
                            << cell_->surface().width();
}

TEST_F(LiveCellDevsim, RecordingInShortFilesAcrossAnOutage)
{
    settings_.record_length = 2;
    Open();
    ASSERT_EQ(Cell().StartRecording(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Cell().IsRecording(); }, kWaitMs));
    EXPECT_NE(cell_->title().text().toStdString().find("-Recording"), std::string::npos);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Cell().Recorder().FilesOpened() >= 2; }, kWaitMs));

    // The device goes away mid-file: the page shows mode 5, which closes
    // the file. Live streams do not outlive the loss: once the device is
    // back the page opens the cell again with the restore mark, and
    // recording goes on in a new file.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Cell().Recorder().FileOpen(); }, kWaitMs));
    device_->SetOnline(false);
    Cell().SetTitleMode(kTitleOffline);
    EXPECT_FALSE(Cell().Recorder().FileOpen());
    EXPECT_NE(cell_->title().text().toStdString().find("Device offline"), std::string::npos);
    const int before = Cell().Recorder().FilesOpened();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !session_->IsOnline(); }, kWaitMs));
    device_->SetOnline(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return session_->IsOnline(); }, kWaitMs));
    ASSERT_EQ(Cell().CloseLive(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Cell().Session() == nullptr; }, kWaitMs));
    EXPECT_EQ(RecordingCellCount(), 0);
    Cell().SetOpening();
    Cell().SetRestoreRecording(true);
    ASSERT_EQ(Cell().OpenLive(kOpenQuiet, session_.get(), 0), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Cell().Recorder().FilesOpened() > before; }, kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Cell().Recorder().FileBytes() > 0; }, kWaitMs));
    Cell().StopRecording();
    EXPECT_EQ(RecordingCellCount(), 0);

    std::vector<fs::path> files;
    for (auto& e : fs::recursive_directory_iterator(dir_.file("rec")))
        if (e.path().extension() == ".MP4")
            files.push_back(e.path());
    ASSERT_GE(files.size(), 3u);
    for (const auto& f : files) {
        SCOPED_TRACE(f.string());
        EXPECT_NE(f.string().find("/SIM0000001/0/2_"), std::string::npos);
        const std::string video = testsupport::Probe(f.string(), "stream=codec_name", false, "v:0");
        EXPECT_EQ(testsupport::ProbeValue(video, "codec_name"), "h264") << video;
        const std::string audio = testsupport::Probe(f.string(), "stream=codec_name", false, "a:0");
        EXPECT_EQ(testsupport::ProbeValue(audio, "codec_name"), "pcm_alaw") << audio;
        const std::string first = testsupport::Probe(f.string(), "frame=key_frame", false, "v:0");
        EXPECT_EQ(testsupport::ProbeValue(first, "key_frame"), "1") << "begins with a key frame";
        fs::path cover = f;
        cover.replace_extension(".cover");
        EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(cover); }, kWaitMs)) << cover;
    }
}

}  // namespace
