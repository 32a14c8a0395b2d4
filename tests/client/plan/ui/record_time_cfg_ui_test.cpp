// The week schedule editor offscreen: labels, mouse painting through Qt's
// events, and a grab saved as PNG and read back, sampled at every cell's
// centre.
#include "record_time_cfg.h"

#include <QLabel>
#include <QMouseEvent>
#include <QTest>
#include <set>
#include <utility>

#include "language.h"
#include "test_support.h"
#include "ui_test_support.h"
#include "ui_texts.h"

using namespace talvoro;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("record_time_cfg_ui"));

// A move with the left button held (QTest's moves carry no buttons).
void DragTo(QWidget& w, QPoint p, Qt::MouseButtons buttons = Qt::LeftButton)
{
    QMouseEvent move(QEvent::MouseMove, QPointF(p), w.mapToGlobal(QPointF(p)), Qt::NoButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &move);
}

std::set<std::pair<int, int>> Painted(const CRecordTimeCfg& w)
{
    std::set<std::pair<int, int>> out;
    for (int r = 0; r < kScheduleDays; ++r)
        for (int h = 0; h < kScheduleHours; ++h)
            if (w.Grid().Cell(r, h) != kRecordNone)
                out.insert({r, h});
    return out;
}

TEST(RecordTimeCfgUi, LayoutAndLabels)
{
    CRecordTimeCfg w;
    EXPECT_EQ(w.GridRect().size(), QSize(480, 210));
    QLabel* sunday = nullptr;
    QLabel* zero = nullptr;
    QLabel* last = nullptr;
    for (QLabel* l : w.findChildren<QLabel*>()) {
        const int id = l->property(kCtrlIdProperty).toInt();
        if (id == 1443)
            sunday = l;
        if (id == 1450)
            zero = l;
        if (id == 1474)
            last = l;
    }
    ASSERT_TRUE(sunday && zero && last);
    EXPECT_EQ(sunday->text().toStdString(), CtrlText(1443));
    EXPECT_FALSE(sunday->text().isEmpty());
    EXPECT_EQ(zero->text(), "0");
    EXPECT_EQ(last->text(), "24");
    // Sunday labels the top row, the hour labels sit over the column lines.
    EXPECT_TRUE(sunday->geometry().center().y() >= w.GridRect().top() &&
                sunday->geometry().center().y() < w.GridRect().top() + 30);
    EXPECT_EQ(zero->geometry().x() + 10, w.GridRect().left());
    EXPECT_EQ(last->geometry().x() + 10, w.GridRect().left() + 480);
    EXPECT_TRUE(QRect(QPoint(0, 0), w.size()).contains(w.GridRect()));
    EXPECT_TRUE(QRect(QPoint(0, 0), w.size()).contains(last->geometry()));
}

TEST(RecordTimeCfgUi, MouseThroughQtEvents)
{
    CRecordTimeCfg w;
    w.SetPen(kRecordNormal);
    w.show();

    // Click and release in one cell: painted on release only.
    QTest::mousePress(&w, Qt::LeftButton, {}, w.CellCentre(1, 2));
    EXPECT_TRUE(Painted(w).empty());
    QTest::mouseRelease(&w, Qt::LeftButton, {}, w.CellCentre(1, 2));
    EXPECT_EQ(Painted(w), (std::set<std::pair<int, int>>{{1, 2}}));

    // Press outside the grid (on the labels), move in: nothing until the
    // release inside, which paints the cell under the cursor.
    CRecordTimeCfg outside;
    outside.SetPen(kRecordEvent);
    outside.show();
    QTest::mousePress(&outside, Qt::LeftButton, {}, QPoint(2, 2));
    DragTo(outside, outside.CellCentre(3, 3));
    DragTo(outside, outside.CellCentre(4, 6));
    EXPECT_TRUE(Painted(outside).empty());
    QTest::mouseRelease(&outside, Qt::LeftButton, {}, outside.CellCentre(4, 6));
    EXPECT_EQ(Painted(outside), (std::set<std::pair<int, int>>{{4, 6}}));
    EXPECT_EQ(outside.Grid().Cell(4, 6), kRecordEvent);

    // A drag from a cell to one three right and two down paints exactly
    // that rectangle.
    CRecordTimeCfg drag;
    drag.SetPen(kRecordNormal);
    drag.show();
    QTest::mousePress(&drag, Qt::LeftButton, {}, drag.CellCentre(2, 5));
    DragTo(drag, drag.CellCentre(4, 8));
    QTest::mouseRelease(&drag, Qt::LeftButton, {}, drag.CellCentre(4, 8));
    std::set<std::pair<int, int>> rect;
    for (int r = 2; r <= 4; ++r)
        for (int h = 5; h <= 8; ++h)
            rect.insert({r, h});
    EXPECT_EQ(Painted(drag), rect);

    // Moves without the button paint nothing.
    CRecordTimeCfg idle;
    idle.SetPen(kRecordNormal);
    idle.show();
    QTest::mousePress(&idle, Qt::LeftButton, {}, idle.CellCentre(0, 0));
    DragTo(idle, idle.CellCentre(3, 3), Qt::NoButton);
    EXPECT_TRUE(Painted(idle).empty());
}

TEST(RecordTimeCfgUi, GrabSavedAsPngShowsTheKinds)
{
    CRecordTimeCfg w;
    schedora::RecordChannelRow row;
    std::string alternating;
    for (int h = 0; h < 24; ++h)
        alternating += (h % 2) ? 'A' : '0';
    row.TimeSegment[0] = alternating;  // Sunday
    row.TimeSegment[1] = std::string(24, 'C');
    row.TimeSegment[2] = "BDaBDaBDaBDaBDaBDaBDaBDa";  // kept, drawn white
    row.TimeSegment[3] = std::string(24, 'x');
    row.TimeSegment[4] = std::string(12, 'A') + std::string(12, 'C');
    row.TimeSegment[5] = std::string(24, 'A');
    row.TimeSegment[6] = std::string(24, '0');
    w.SetWeekSchedule(row);
    w.show();

    testsupport::TempDir dir("record_time_cfg_ui");
    const QString path = QString::fromStdString(dir.file("week.png"));
    ASSERT_TRUE(w.grab().toImage().save(path, "PNG"));
    const QImage shot(path);
    ASSERT_FALSE(shot.isNull());
    ASSERT_EQ(shot.size(), w.size());

    int checked = 0;
    for (int r = 0; r < 7; ++r)
        for (int h = 0; h < 24; ++h) {
            const char letter = row.TimeSegment[size_t(r)][size_t(h)];
            const QRgb want = letter == 'A' ? kScheduleBlue : letter == 'C' ? kScheduleYellow : kScheduleWhite;
            const QPoint c = w.CellCentre(r, h);
            ASSERT_EQ(QColor(shot.pixel(c)).rgb(), QColor(want).rgb()) << "row " << r << " hour " << h;
            ++checked;
        }
    EXPECT_EQ(checked, 168);
    // Black grid lines: 25 vertical, 8 horizontal.
    const QRect g = w.GridRect();
    for (int k = 0; k <= 24; ++k)
        EXPECT_EQ(QColor(shot.pixel(g.left() + k * 20, g.top() + 15)).rgb(), QColor(Qt::black).rgb()) << k;
    for (int k = 0; k <= 7; ++k)
        EXPECT_EQ(QColor(shot.pixel(g.left() + 10, g.top() + k * 30)).rgb(), QColor(Qt::black).rgb()) << k;

    // B, D and a come back unchanged; unknown letters as 0.
    schedora::RecordChannelRow back;
    w.GetWeekSchedule(back);
    EXPECT_EQ(back.TimeSegment[2], row.TimeSegment[2]);
    EXPECT_EQ(back.TimeSegment[3], std::string(24, '0'));
}

}  // namespace
