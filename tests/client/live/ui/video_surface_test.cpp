// The video surface fed by a live Framix port, as the device access library
// feeds a cell: the picture it holds (what snapshots of the cell read) is
// the decoded picture converted at the surface's size, row for row, at the
// picture's own size, a whole fraction of it, an odd height and a larger
// size; the widget paints it unscaled and upright. A picture a library
// hands over in its own memory is shown as well, and converted pictures
// after it still are; a closed port leaves the idle colour. Inside a
// window, the paint converts the picture straight into the window's
// buffer: the same pixels, a rubber band drawn on them, and not one pixel
// of the window around the surface touched.
#include "framix.h"
#include "live_cell.h"
#include "test_clips.h"
#include "ui_test_support.h"
#include "video.h"
#include "video_surface.h"

#include <QBackingStore>
#include <QPainter>
#include <QTest>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <cstring>
#include <string>
#include <vector>

using namespace talvoro;

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new ui_test::QtEnvironment("video_surface"));

constexpr int kWaitMs = 20000;

// The rows that differ between a shown picture and the converter's own
// output (BGRA, stride bytes a row) at the same size; empty when none do.
std::string DifferentRows(const QImage& shown, const framix::Image& ref)
{
    if (shown.width() != ref.width || shown.height() != ref.height)
        return "size " + std::to_string(shown.width()) + "x" + std::to_string(shown.height());
    std::string rows;
    for (int y = 0; y < ref.height; ++y)
        if (std::memcmp(shown.constScanLine(y), ref.data + size_t(y) * size_t(ref.stride), size_t(ref.width) * 4))
            rows += std::to_string(y) + " ";
    return rows;
}

class VideoSurfaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        frames_ = testsupport::ClipFrames("h264_352x288_baseline.h264");
        ASSERT_GE(frames_.size(), 7u);
        surface_.show();
        OpenPort();
    }
    void TearDown() override
    {
        if (port_ < 0)
            return;
        // The port keeps its colours for the next test that locks it.
        Framix_ChangeBright(port_, 64);
        Framix_ChangeContrast(port_, 64);
        Framix_UnlockPort(port_);
    }

    // A new live port playing into the surface, from the clip's start.
    void OpenPort()
    {
        decoder_.Close();
        ASSERT_TRUE(decoder_.Ensure(MEDIA_CODEC_H264, true));
        fed_ = decoded_ = 0;
        port_ = Framix_LockNewPort();
        ASSERT_GE(port_, 0);
        const std::vector<uint8_t> header = framebuilder::Serialize({}, true);
        ASSERT_TRUE(Framix_SetStreamOpenMode(port_, 0));
        ASSERT_TRUE(Framix_OpenStream(port_, nullptr, 0, 1u << 20));
        ASSERT_TRUE(Framix_Play(port_, surface_.Sink()));
        ASSERT_TRUE(Framix_InputData(port_, header.data(), unsigned(header.size())));
    }

    // Feeds the frames up to i to the port and waits until the surface
    // shows frame i (the port holds the first until the second tells the
    // frame rate); ref gets frame i decoded and converted at the surface's
    // size.
    void Show(size_t i, framix::Image& ref, const framix::ScaleSettings& settings = {})
    {
        const uint64_t expected = surface_.Pictures() + (i + 1 - fed_);
        for (; fed_ <= i; ++fed_) {
            const std::vector<uint8_t> bytes = framebuilder::Serialize({frames_[fed_]}, false);
            ASSERT_TRUE(Framix_InputData(port_, bytes.data(), unsigned(bytes.size())));
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return surface_.Pictures() == expected; }, kWaitMs))
            << "frame " << i << ", pictures " << surface_.Pictures();
        const AVFrame* picture = nullptr;
        for (; decoded_ <= i; ++decoded_) {
            ASSERT_TRUE(decoder_.Send(frames_[decoded_].payload.data(), frames_[decoded_].payload.size(),
                                      int64_t(decoded_)));
            picture = decoder_.Receive();
            ASSERT_NE(picture, nullptr) << "frame " << decoded_;
        }
        ASSERT_TRUE(scaler_.Convert(picture, settings, surface_.width(), surface_.height(), false, ref));
    }

    std::vector<framebuilder::Frame> frames_;
    framix::Decoder decoder_;
    framix::Scaler scaler_;
    QWidget window_;  // before the surface: a surface put in it goes first
    VideoSurface surface_;
    int port_ = -1;
    size_t fed_ = 0, decoded_ = 0;
};

TEST_F(VideoSurfaceTest, ShowsEachPictureAsConvertedAtTheSurfacesSize)
{
    struct Case {
        int width, height;
    };
    // The clip's own 352x288, half of it, an odd height, larger; then back
    // to a size shown before (the buffers it had are reused).
    const Case cases[] = {{352, 288}, {176, 144}, {201, 151}, {640, 361}, {176, 144}};
    size_t frame = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        surface_.resize(c.width, c.height);
        framix::Image ref;
        Show(frame++, ref);
        if (HasFatalFailure())
            return;
        const QImage shown = surface_.CurrentPicture();
        EXPECT_EQ(DifferentRows(shown, ref), "");
        // Painted as it is: the same pixels, upright, nothing scaled.
        const QImage painted = surface_.grab().toImage().convertToFormat(QImage::Format_RGB32);
        EXPECT_TRUE(painted == shown.convertToFormat(QImage::Format_RGB32)) << "the painted picture differs";
    }
}

// A cell's zoom drag: the rubber band it has, if any.
struct Band {
    bool on = false;
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    bool RubberBand(int* a, int* b, int* c, int* d) const
    {
        *a = x1, *b = y1, *c = x2, *d = y2;
        return on;
    }
};

TEST_F(VideoSurfaceTest, PaintsStraightIntoTheWindowsBufferAndOnlyOverItself)
{
    const QColor around(0x12, 0x34, 0x56);
    QPalette palette = window_.palette();
    palette.setColor(QPalette::Window, around);
    window_.setPalette(palette);
    window_.setAutoFillBackground(true);
    surface_.setParent(&window_);
    const QPoint at(13, 7);
    surface_.move(at);
    Band band;
    ASSERT_TRUE(Framix_RigisterDrawFun_Ex(port_, &CellRubberBandCallback<Band>, &band));
    struct Case {
        int width, height;
        int brightness, contrast;
        bool band;
    };
    // The clip's own size, odd widths and heights (the converter's groups
    // of 8 and pairs of rows end inside the surface), colours, a band.
    const Case cases[] = {
        {352, 288, 64, 64, false}, {201, 151, 64, 64, true}, {203, 150, 90, 40, false}, {176, 145, 64, 64, true}};
    size_t frame = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        window_.resize(c.width + 40, c.height + 30);
        surface_.resize(c.width, c.height);
        window_.show();
        band = Band{c.band, 5, 6, c.width - 7, c.height - 4};
        ASSERT_TRUE(Framix_ChangeBright(port_, c.brightness));
        ASSERT_TRUE(Framix_ChangeContrast(port_, c.contrast));
        framix::ScaleSettings settings;
        settings.brightness = c.brightness;
        settings.contrast = c.contrast;
        framix::Image ref;
        Show(frame++, ref, settings);
        ASSERT_FALSE(HasFatalFailure());
        QImage expected = QImage(ref.data, ref.width, ref.height, ref.stride, QImage::Format_RGB32).copy();
        if (c.band) {
            QPainter painter(&expected);
            painter.setPen(QPen(QColor::fromRgb(kRubberBandColour), 1));
            painter.drawRect(band.x1, band.y1, band.x2 - band.x1, band.y2 - band.y1);
            // The band is drawn after the picture is presented.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return (surface_.CurrentPicture().pixel(band.x1, band.y1 + 1) & 0xFFFFFF) == kRubberBandColour; },
                kWaitMs));
        }
        EXPECT_TRUE(surface_.CurrentPicture() == expected) << "the picture held differs";

        // A window just resized paints once it is exposed again.
        const uint64_t in_place = surface_.PaintsInPlace();
        window_.update();
        ASSERT_TRUE(QTest::qWaitFor([&] { return surface_.PaintsInPlace() > in_place; }, kWaitMs))
            << "the picture was not converted in the window's buffer";
        QPaintDevice* device = window_.backingStore()->paintDevice();
        ASSERT_EQ(device->devType(), int(QInternal::Image));
        const QImage buffer = static_cast<QImage*>(device)->convertToFormat(QImage::Format_RGB32);
        const QRect surface_rect(at, surface_.size());
        EXPECT_TRUE(buffer.copy(surface_rect) == expected) << "the painted picture differs";
        std::string touched;
        for (int y = 0; y < window_.height(); ++y)
            for (int x = 0; x < window_.width(); ++x)
                if (!surface_rect.contains(x, y) && buffer.pixel(x, y) != around.rgb()) {
                    touched += std::to_string(x) + "," + std::to_string(y) + " ";
                    y = window_.height();
                    break;
                }
        EXPECT_EQ(touched, "") << "the first window pixel around the surface that changed";
    }
    ASSERT_TRUE(Framix_RigisterDrawFun_Ex(port_, nullptr, nullptr));
}

TEST_F(VideoSurfaceTest, PicturesInALibrarysOwnMemoryAreCopied)
{
    surface_.resize(176, 144);
    framix::Image ref;
    Show(1, ref);
    ASSERT_FALSE(HasFatalFailure());

    // A picture in memory of the caller's, gone after the call: top half
    // red, bottom half blue.
    const int w = 176, h = 144, stride = w * 4 + 32;
    std::vector<uint8_t> pixels(size_t(stride) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = pixels.data() + size_t(y) * stride + size_t(x) * 4;
            p[0] = y < h / 2 ? 0 : 255;  // B
            p[1] = 0;
            p[2] = y < h / 2 ? 255 : 0;  // R
            p[3] = 255;
        }
    FramixPicture picture{};
    picture.data = pixels.data();
    picture.stride = stride;
    picture.width = w;
    picture.height = h;
    picture.format = FRAMIX_PIXEL_BGRA;
    surface_.Sink()->present(surface_.Sink()->user, &picture);
    pixels.assign(pixels.size(), 0);
    const QImage copied = surface_.CurrentPicture();
    ASSERT_EQ(copied.size(), QSize(w, h));
    EXPECT_EQ(copied.pixel(10, 10) & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(copied.pixel(10, h - 10) & 0xFFFFFF, 0x0000FFu);

    // The port's next pictures go on being shown as converted.
    for (size_t i = 2; i < 4; ++i) {
        Show(i, ref);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(DifferentRows(surface_.CurrentPicture(), ref), "") << "frame " << i;
    }
}

TEST_F(VideoSurfaceTest, AClosedPortLeavesTheIdleColourAndANewOneShowsAgain)
{
    surface_.resize(201, 151);
    framix::Image ref;
    Show(1, ref);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Framix_UnlockPort(port_));
    port_ = -1;
    EXPECT_TRUE(surface_.CurrentPicture().isNull());
    const QImage idle = surface_.grab().toImage();
    EXPECT_EQ(idle.pixel(100, 75) & 0xFFFFFF, kCellIdleColour);

    OpenPort();
    ASSERT_FALSE(HasFatalFailure());
    Show(1, ref);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(DifferentRows(surface_.CurrentPicture(), ref), "");
}

}  // namespace
