// The playback grid offscreen: one cell at (2, 2) sized to the grid less 5
// pixels in RGB 72, 78, 92 on white; the cell's hub window takes the file
// end (the last record's end closes the busy indicator) and the grid's the
// cell's focus.
#include "playback_grid.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QTest>

#include "ui_test_support.h"

using namespace talvoro;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::QtEnvironment("playback_grid"));

// Runs the hub's queued deliveries until pred holds.
bool RunUntil(const std::function<bool()>& pred)
{
    for (int i = 0; i < 200 && !pred(); ++i)
        QTest::qWait(5);
    return pred();
}

}  // namespace

TEST(PlaybackGridUi, OneCellPlacedAndPainted)
{
    QtMessageHub hub;
    hub.Install();
    int busy_closed = 0;
    PlaybackCellEnv env;
    env.close_busy = [&] { ++busy_closed; };
    PlaybackGrid grid(hub, nullptr, env);
    grid.resize(400, 300);
    grid.show();
    EXPECT_EQ(grid.cellWidget().geometry(), QRect(2, 2, 395, 295));
    EXPECT_EQ(grid.cellWidget().surface().geometry(), QRect(0, 0, 395, 295));
    EXPECT_EQ(grid.model().cells().size(), 1u);
    EXPECT_EQ(grid.model().focused(), &grid.cell());
    EXPECT_FALSE(grid.cell().IsOpen());
    EXPECT_EQ(grid.cell().GetSpeedExponent(), 0xFFFF);

    const QImage shot = grid.grab().toImage();
    const QColor cell(72, 78, 92);
    EXPECT_EQ(shot.pixelColor(1, 1), QColor(Qt::white));
    EXPECT_EQ(shot.pixelColor(2, 2), cell);
    EXPECT_EQ(shot.pixelColor(396, 296), cell);
    EXPECT_EQ(shot.pixelColor(397, 297), QColor(Qt::white));
    EXPECT_EQ(shot.pixelColor(399, 299), QColor(Qt::white));

    // A file end with no record after it: the cell stays idle and the
    // page's busy indicator is closed.
    PostWindowMessage(grid.cellWidget().Window(), kUmPlayFileEnd, 0, 0);
    ASSERT_TRUE(RunUntil([&] { return busy_closed == 1; }));
    EXPECT_FALSE(grid.cell().Advancing());

    // A release on the surface focuses the cell through the grid's window.
    grid.model().SetFocusCell(nullptr);
    QTest::mouseClick(&grid.cellWidget().surface(), Qt::LeftButton, {}, QPoint(50, 50));
    ASSERT_TRUE(RunUntil([&] { return grid.model().focused() == &grid.cell(); }));
}
