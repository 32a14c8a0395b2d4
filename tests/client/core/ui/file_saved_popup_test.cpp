// The file-saved popup offscreen: its picture (title band, stretched
// picture, white elsewhere), the close timer (injected) with and without a
// drag, a drag past the edge of a work area that does not start at (0, 0),
// and the link of a picture.
#include "file_saved_popup.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QTest>

#include "common_helpers.h"
#include "ui_test_support.h"

namespace talvoro {
namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("file_saved_popup"));

// A timer that never waits: it keeps what the popup asked for, and the test calls the callback
// itself. The popup takes over the timer, so the state is shared with the fixture and can still be
// read once the popup is gone.
class FakeTimer : public PopupTimer {
public:
    struct State {
        int ms = 0;
        bool active = false;
        int starts = 0;
        std::function<void()> fire;
    };
    explicit FakeTimer(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void Start(int ms, std::function<void()> fire) override
    {
        s_->ms = ms;
        s_->active = true;
        ++s_->starts;
        s_->fire = std::move(fire);
    }
    // Leaves ms and the callback as they were; active alone tells whether the timer runs.
    void Stop() override { s_->active = false; }

private:
    std::shared_ptr<State> s_;
};

// It covers x 100 to 799 and y 50 to 549, so a 300 x 206 popup can have its corner at x 100 to 500
// and y 50 to 344.
const QRect kArea(100, 50, 700, 500);  // does not start at (0, 0)

// Makes popups whose surroundings are replaced: a fixed work area, the fake timer, and two lists
// in place of opening files and folders. One timer state serves each popup of a test, so a test
// ends one popup before it makes the next.
class PopupTest : public ::testing::Test {
protected:
    FileSavedPopup* Make(const std::string& path, SavedFileKind kind = SavedFileKind::Picture)
    {
        FileSavedPopupEnv env;
        env.work_area = [](QPoint) { return kArea; };
        env.timer = std::make_unique<FakeTimer>(timer_);
        // This and the next callback capture the fixture, so a popup must not outlive its test.
        env.open_file = [this](const std::string& p) { opened_.push_back(p); };
        env.show_in_folder = [this](const std::string& p) { shown_.push_back(p); };
        // Nobody deletes this pointer: the popup deletes itself once closed. The tests keep it in
        // a QPointer, which turns null at that moment.
        auto* popup = new FileSavedPopup(path, kind, std::move(env));
        popup->show();
        ui_test::Flush();
        return popup;
    }
    // Fires the timer as its time would have come.
    void Fire()
    {
        ASSERT_TRUE(timer_->active);
        // Cleared before the call, so a Start made by the callback would still show as active. The
        // callback is run from the shared state, which the fixture keeps alive while the popup
        // goes.
        timer_->active = false;
        timer_->fire();
        ui_test::Flush();
    }

    testsupport::TempDir temp_{"popup"};
    std::shared_ptr<FakeTimer::State> timer_ = std::make_shared<FakeTimer::State>();
    std::vector<std::string> opened_, shown_;
};

TEST(PopupGeometry, CornerOfTheWorkAreaAndKeptInside)
{
    // The corner is the area's far edge less the popup's size: 100 + 700 - 300 = 500 and 50 + 500
    // - 206 = 344.
    EXPECT_EQ(FileSavedPopupRect(kArea), QRect(500, 344, 300, 206));
    EXPECT_EQ(FileSavedPopupRect(QRect(0, 0, 1920, 1040)), QRect(1620, 834, 300, 206));
    const struct {
        QRect in, out;
    } cases[] = {
        {{90, 60, 300, 206}, {100, 60, 300, 206}},     // past the left edge
        {{600, 60, 300, 206}, {500, 60, 300, 206}},    // past the right edge
        {{200, 10, 300, 206}, {200, 50, 300, 206}},    // above the top
        {{200, 400, 300, 206}, {200, 344, 300, 206}},  // below the bottom
        {{-500, 900, 300, 206}, {100, 344, 300, 206}},
        {{200, 100, 300, 206}, {200, 100, 300, 206}},  // inside: untouched
        // Larger than the area: the left and top edges win.
        {{0, 0, 800, 600}, {100, 50, 800, 600}},
    };
    // For the 800 x 600 case the right edge alone would ask for x 100 + 700 - 800 = 0 and the
    // bottom edge for y -50; the left and top limits override them, which gives (100, 50).
    for (const auto& c : cases)
        EXPECT_EQ(KeepInsideArea(c.in, kArea), c.out) << c.in.x() << "," << c.in.y();
}

TEST_F(PopupTest, DrawsTitleBandPictureAndWhite)
{
    // A picture of four colour quarters, stretched into the picture's place.
    QImage source(40, 20, QImage::Format_RGB32);
    source.fill(Qt::red);
    // Columns 20 to 39 turn blue and the others stay red, so the border lands in the middle of the
    // stretched picture, at x 10 + 140 = 150.
    for (int y = 0; y < 20; ++y)
        for (int x = 20; x < 40; ++x)
            source.setPixel(x, y, qRgb(0, 0, 255));
    const std::string path = temp_.file("3_20240131120000.jpg");
    // PNG data under a .jpg name: the picture can be drawn only if it is read by its content and
    // not by its extension.
    ASSERT_TRUE(source.save(QString::fromStdString(path), "PNG"));
    QPointer<FileSavedPopup> popup = Make(path);
    EXPECT_EQ(popup->geometry(), QRect(500, 344, 300, 206));

    // The children hidden, the popup's own drawing.
    for (QWidget* w : popup->findChildren<QWidget*>())
        w->hide();
    const QImage grab = popup->grab().toImage();
    ASSERT_EQ(grab.size(), QSize(300, 206));
    const QRgb band = 0xFF484E5C;
    // The band takes rows 0 to 22; row 23, checked next, is the first white one.
    for (int y : {0, 11, 22})
        for (int x : {0, 150, 299})
            EXPECT_EQ(grab.pixel(x, y), band) << x << "," << y;
    // The picture fills x 10 to 289 and y 33 to 172. These points lie left, right, above and below
    // it, and at the far corner.
    for (QPoint p : {QPoint(0, 23), QPoint(5, 100), QPoint(295, 100), QPoint(150, 30), QPoint(150, 180),
                     QPoint(299, 205)})
        EXPECT_EQ(grab.pixel(p), 0xFFFFFFFF) << p.x() << "," << p.y();
    // Left half red, right half blue over 280 x 140 from (10, 33).
    for (QPoint p : {QPoint(12, 35), QPoint(140, 170), QPoint(12, 170)})
        EXPECT_EQ(grab.pixel(p), 0xFFFF0000) << p.x() << "," << p.y();
    // The points keep clear of x 150, where stretching may blend the two colours.
    for (QPoint p : {QPoint(160, 35), QPoint(287, 170)})
        EXPECT_EQ(grab.pixel(p), 0xFF0000FF) << p.x() << "," << p.y();
    popup->close();
    ui_test::Flush();
}

TEST_F(PopupTest, ClosesThreeSecondsAfterShowingOrAfterADrag)
{
    // The file does not exist; the popup is shown and starts its timer all the same.
    QPointer<FileSavedPopup> left = Make(temp_.file("missing.jpg"));
    EXPECT_EQ(timer_->ms, 3000);
    Fire();
    EXPECT_TRUE(left.isNull()) << "closed and deleted by its timer";

    QPointer<FileSavedPopup> held = Make(temp_.file("missing.jpg"));
    const QPoint start = held->geometry().topLeft();
    // Row 10 is in the title band. The point held here is the one the moves below are measured
    // from.
    QTest::mousePress(held, Qt::LeftButton, {}, QPoint(100, 10));
    EXPECT_TRUE(held->Dragging());
    EXPECT_FALSE(timer_->active) << "held: the timer is stopped";
    // Dragged far past the right and bottom edges: kept inside the area.
    QMouseEvent move(QEvent::MouseMove, QPointF(100, 10), QPointF(start + QPoint(100, 10) + QPoint(900, 900)),
                     Qt::LeftButton, Qt::LeftButton, {});
    // Unclamped, the corner would go from (500, 344) to (1400, 1244); it is held at (500, 344).
    QCoreApplication::sendEvent(held, &move);
    EXPECT_EQ(held->geometry(), QRect(500, 344, 300, 206));
    QMouseEvent back(QEvent::MouseMove, QPointF(100, 10), QPointF(start + QPoint(100, 10) + QPoint(-2000, -2000)),
                     Qt::LeftButton, Qt::LeftButton, {});
    QCoreApplication::sendEvent(held, &back);
    EXPECT_EQ(held->geometry(), QRect(100, 50, 300, 206)) << "the area's own origin, not the screen's";
    QTest::mouseRelease(held, Qt::LeftButton, {}, QPoint(100, 10));
    EXPECT_FALSE(held->Dragging());
    EXPECT_TRUE(timer_->active);
    // The release starts the full three seconds again, not what was left of them.
    EXPECT_EQ(timer_->ms, 3000);
    Fire();
    EXPECT_TRUE(held.isNull());
}

TEST_F(PopupTest, LinkOfAPictureOpensIt)
{
    // The name holds characters that are markup in a link's text. The text must show them escaped,
    // while the callback must get the path unchanged.
    const std::string path = temp_.file("a<b>.jpg");
    QPointer<FileSavedPopup> popup = Make(path);
    EXPECT_TRUE(popup->Link()->text().contains(QStringLiteral("a&lt;b&gt;.jpg"))) << "the path is escaped";
    EXPECT_FALSE(popup->Link()->text().isEmpty());
    popup->ActivateLink();
    EXPECT_EQ(opened_, std::vector<std::string>{path});
    EXPECT_TRUE(shown_.empty());
    EXPECT_FALSE(popup.isNull()) << "the popup stays until its timer ends";
    popup->close();
    ui_test::Flush();

    // A video takes the other callback: it is shown in its folder, not opened.
    QPointer<FileSavedPopup> video = Make(temp_.file("x.mp4"), SavedFileKind::Video);
    video->ActivateLink();
    EXPECT_EQ(shown_, std::vector<std::string>{temp_.file("x.mp4")});
    video->close();
    ui_test::Flush();
}

TEST(CoverPath, ExtensionReplaced)
{
    EXPECT_EQ(CoverPathOf("/a/b/1_20240131120000.prv"), "/a/b/1_20240131120000.cover");
    // The dot of a folder name is no extension, so the new one is appended to the whole path.
    EXPECT_EQ(CoverPathOf("/a.b/noext"), "/a.b/noext.cover");
    EXPECT_EQ(CoverPathOf("x.mp4"), "x.cover");
}

}  // namespace
}  // namespace talvoro
