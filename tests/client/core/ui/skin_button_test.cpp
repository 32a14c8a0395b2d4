// Skinned buttons, offscreen: the image a state draws and the one-pixel
// shift of a pressed button with edges, self-managed clicks (none on a
// release outside), click repeat driven through its timers, the action
// button's reports, the tooltip texts.
#include "skin_button.h"

#include <gtest/gtest.h>

#include "ui_test_support.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>
#include <memory>
#include <vector>

namespace talvoro {
namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::QtEnvironment("skin_button_test"));

// A 20 x 20 face: white with one red pixel at (5, 5); the other faces are
// plain colours.
SkinImageList Faces()
{
    // The red pixel is a marker: where it turns up in a grabbed picture tells by how much the face
    // was moved.
    QImage normal(20, 20, QImage::Format_ARGB32);
    normal.fill(Qt::white);
    normal.setPixel(5, 5, qRgb(255, 0, 0));
    auto list = std::make_shared<std::vector<QPixmap>>();
    list->push_back(QPixmap::fromImage(normal));
    // Indices 1, 2 and 3 become green, blue and gray, so the colour of a drawn button tells which
    // image was used.
    for (QColor c : {QColor(Qt::green), QColor(Qt::blue), QColor(Qt::gray)}) {
        QPixmap p(20, 20);
        p.fill(c);
        list->push_back(p);
    }
    return list;
}

void Mouse(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButtons held)
{
    // A move is caused by no button, so its own button is NoButton while the held ones are passed
    // separately. Qt expects this difference between press, release and move.
    QMouseEvent e(type, at, w->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held,
                  Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}
void Press(QWidget* w, QPoint at = {10, 10}) { Mouse(w, QEvent::MouseButtonPress, at, Qt::LeftButton); }
void MoveTo(QWidget* w, QPoint at) { Mouse(w, QEvent::MouseMove, at, Qt::LeftButton); }
// The left button is the one released and therefore no longer counts as held.
void Release(QWidget* w, QPoint at = {10, 10}) { Mouse(w, QEvent::MouseButtonRelease, at, Qt::NoButton); }

// Records the repeat timers instead of running them.
class ScriptedButton : public SkinButton {
public:
    std::vector<std::pair<int, int>> started;  // id, ms
    std::vector<int> stopped;

protected:
    // The base class is not called, so no real timer runs. The test calls OnRepeatTimer itself and
    // does not depend on the clock.
    void StartRepeatTimer(int id, int ms) override { started.push_back({id, ms}); }
    void StopRepeatTimer(int id) override { stopped.push_back(id); }
};

TEST(SkinButton, EachStateDrawsItsImageAndANormalOnlyButtonShiftsWhenPressedWithEdges)
{
    SkinButton b;
    b.SetSkinStyle(skin::kSelfManaged | skin::kSizeToImage);
    b.SetImages(Faces(), 0, 1, 2, 3);
    EXPECT_EQ(b.size(), QSize(20, 20)) << "sized to its images";
    EXPECT_EQ(b.CurrentImage(), 0);
    b.setDown(true);
    EXPECT_EQ(b.CurrentImage(), 1);
    b.setDown(false);
    b.setEnabled(false);
    EXPECT_EQ(b.CurrentImage(), 3);
    b.setEnabled(true);
    // The pressed image is -1, meaning none, and index 7 lies beyond the four faces. Either way
    // the button must still draw something.
    b.SetImageIndices(0, -1, 7, -1);
    b.setDown(true);
    EXPECT_EQ(b.CurrentImage(), 0) << "missing and unknown images fall back to the normal one";

    SkinButton edged;
    // There are edges but no pressed image, and this pairing is what makes the face move: the red
    // pixel goes from (5, 5) to (6, 6).
    edged.SetSkinStyle(skin::kEdges);
    edged.SetImages(Faces(), 0);
    edged.resize(20, 20);
    QImage up = edged.grab().toImage();
    EXPECT_EQ(QColor(up.pixel(5, 5)), QColor(Qt::red));
    edged.setDown(true);
    QImage down = edged.grab().toImage();
    EXPECT_EQ(QColor(down.pixel(6, 6)), QColor(Qt::red));
    EXPECT_EQ(QColor(down.pixel(5, 5)), QColor(Qt::white));
    EXPECT_NE(down.pixel(0, 0), up.pixel(0, 0)) << "a sunken edge instead of a raised one";

    // With a pressed image nothing shifts.
    SkinButton plain;
    plain.SetImages(Faces(), 0, 1);
    plain.setDown(true);
    EXPECT_EQ(QColor(plain.grab().toImage().pixel(10, 10)), QColor(Qt::green));
}

TEST(SkinButton, SelfManagedButtonsClickOnlyOnAReleaseInside)
{
    SkinButton b;
    b.SetSkinStyle(skin::kSelfManaged);
    b.SetImages(Faces(), 0, 1, 2);
    b.resize(20, 20);
    int clicks = 0;
    QObject::connect(&b, &QAbstractButton::clicked, [&] { ++clicks; });

    Press(&b);
    EXPECT_TRUE(b.isDown());
    EXPECT_TRUE(b.Captured());
    // The button is 20 pixels wide, so x = 40 is outside. Moves still reach it because the press
    // captured the mouse.
    MoveTo(&b, {40, 10});
    EXPECT_FALSE(b.isDown()) << "pressed follows the pointer";
    Release(&b, {40, 10});
    // Clicks are posted in this mode, so without handling events first the count of 0 would prove
    // nothing.
    QApplication::processEvents();
    EXPECT_EQ(clicks, 0);

    Press(&b);
    // Leaving and coming back during one press must still end in a click, as only the place of the
    // release decides.
    MoveTo(&b, {40, 10});
    MoveTo(&b, {12, 12});
    EXPECT_TRUE(b.isDown());
    Release(&b);
    EXPECT_EQ(clicks, 0) << "the click is posted";
    QApplication::processEvents();
    EXPECT_EQ(clicks, 1);

    // The space key does nothing in this mode.
    b.setFocus();
    QTest::keyClick(&b, Qt::Key_Space);
    QApplication::processEvents();
    EXPECT_EQ(clicks, 1);

    // In the other mode it clicks.
    SkinButton other;
    other.SetSkinStyle(0);
    other.SetImages(Faces(), 0, 1, 2);
    // Both buttons add to the same counter, so the 2 expected below is the earlier click plus one
    // from the space key.
    QObject::connect(&other, &QAbstractButton::clicked, [&] { ++clicks; });
    QTest::keyClick(&other, Qt::Key_Space);
    EXPECT_EQ(clicks, 2);
}

TEST(SkinButton, ClickRepeatAfterTheDelayThenEveryIntervalNoneWhileOutside)
{
    ScriptedButton b;
    b.SetSkinStyle(skin::kSelfManaged | skin::kRepeat);
    b.SetImages(Faces(), 0);
    b.resize(20, 20);
    b.SetRepeatTiming(500, 40);
    int clicks = 0;
    QObject::connect(&b, &QAbstractButton::clicked, [&] { ++clicks; });

    // A press starts the delay timer and nothing else. The repeat timer follows when the delay is
    // over.
    Press(&b);
    ASSERT_EQ(b.started.size(), 1u);
    EXPECT_EQ(b.started[0], std::make_pair(skin::kDelayTimer, 500));
    // The end of the delay does three things: it stops its own timer, starts the one with the 40
    // ms interval, and clicks at once without waiting for the event loop.
    b.OnRepeatTimer(skin::kDelayTimer);
    EXPECT_EQ(clicks, 1) << "one click after the delay, sent at once";
    ASSERT_EQ(b.started.size(), 2u);
    EXPECT_EQ(b.started[1], std::make_pair(skin::kRepeatTimer, 40));
    EXPECT_EQ(b.stopped, std::vector<int>{skin::kDelayTimer});
    b.OnRepeatTimer(skin::kRepeatTimer);
    b.OnRepeatTimer(skin::kRepeatTimer);
    EXPECT_EQ(clicks, 3) << "one per interval";

    // Ticks outside the button are skipped but do not stop the timer, so repeating goes on as soon
    // as the pointer is back. The one stop counted so far is that of the delay timer.
    MoveTo(&b, {40, 10});
    b.OnRepeatTimer(skin::kRepeatTimer);
    b.OnRepeatTimer(skin::kRepeatTimer);
    EXPECT_EQ(clicks, 3) << "none while outside";
    EXPECT_EQ(b.stopped.size(), 1u) << "the timer runs on while held outside";
    MoveTo(&b, {10, 10});
    b.OnRepeatTimer(skin::kRepeatTimer);
    EXPECT_EQ(clicks, 4);

    // Four repeats and the posted click of the release make five. The tick that follows must add
    // nothing, and by then the repeat timer has been stopped.
    Release(&b);
    QApplication::processEvents();
    EXPECT_EQ(clicks, 5) << "the ordinary click of the release";
    b.OnRepeatTimer(skin::kRepeatTimer);
    EXPECT_EQ(clicks, 5);
    EXPECT_EQ(b.stopped.back(), skin::kRepeatTimer) << "released: the repeat stops";

    // A press released before the delay clicks once and repeats nothing.
    clicks = 0;
    Press(&b);
    Release(&b);
    // A delay timer that fires after the release finds the button up, so the single click counted
    // is the one from the release.
    b.OnRepeatTimer(skin::kDelayTimer);
    QApplication::processEvents();
    EXPECT_EQ(clicks, 1);
    EXPECT_GT(KeyboardRepeatIntervalMs(), 0);
    EXPECT_GT(KeyboardRepeatDelayMs(), 0);
}

TEST(SkinButton, ActionButtonReportsDownAndUpWithItsIdAndTipsComeAndGo)
{
    ActionButton b;
    b.SetSkinStyle(skin::kSelfManaged | skin::kSharedImages);
    b.SetImages(Faces(), 0, 1, 2);
    b.resize(20, 20);
    // The button reads the id it reports from this property, so it has to be set before the press.
    b.setProperty("ctrl_id", 1203);
    std::vector<std::pair<int, bool>> reports;
    b.SetActionHandler([&](int id, bool down) { reports.push_back({id, down}); });
    Press(&b);
    // The button already comes up when the pointer leaves it, and the release outside must not
    // report up again: there are exactly two reports.
    MoveTo(&b, {40, 40});
    Release(&b, {40, 40});
    const std::vector<std::pair<int, bool>> want = {{1203, true}, {1203, false}};
    EXPECT_EQ(reports, want) << "up is reported wherever the button comes up";

    EXPECT_TRUE(b.SetTooltipText("Up"));
    EXPECT_EQ(b.toolTip(), "Up");
    // An absent text removes the tooltip, and a later text must be able to bring it back.
    EXPECT_TRUE(b.SetTooltipText(std::nullopt));
    EXPECT_TRUE(b.toolTip().isEmpty());
    EXPECT_TRUE(b.SetTooltipText("Again"));
    EXPECT_EQ(b.toolTip(), "Again");

    TooltipLabel label;
    label.SetTipText("Start the client when the session starts");
    // Only containment is checked, so the label is free to add formatting around the text.
    EXPECT_TRUE(label.toolTip().contains("Start the client when the session starts"));
    label.SetTipText({});
    EXPECT_TRUE(label.toolTip().isEmpty());
    EXPECT_EQ(SkinFont().pixelSize(), 13);
}

}  // namespace
}  // namespace talvoro
