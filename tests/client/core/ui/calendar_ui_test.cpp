// The calendar control on an offscreen display: opening, navigation by its
// buttons, clicks, and the painted marks.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <vector>

#include "calendar.h"
#include "ui_test_support.h"

namespace talvoro {
namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("calendar_ui_test"));

// A fixed date in place of the system clock, so the title, the shown month and the place of
// today's marker are the same on each run.
const CalendarModel::Clock kToday = [] { return CalendarDate{2026, 12, 15}; };

// The cell rectangle of a day in the painted grid.
QRect CellOfDay(const Calendar& c, int day)
{
    // The first cell holding the day wins. Its index gives column i % 7 and row i / 7, so index 16
    // is column 2, row 2. A day that no cell holds gives an empty rectangle, whose pixel count is
    // 0.
    for (int i = 0; i < CalendarModel::kCells; ++i)
        if (c.Model().Cells()[i].day == day)
            return QRect(CalendarModel::kPaintLeft + (i % 7) * CalendarModel::kStepX,
                         CalendarModel::kPaintTop + (i / 7) * CalendarModel::kStepY, CalendarModel::kCellWidth,
                         CalendarModel::kCellHeight);
    return {};
}

template <typename Match>
int CountPixels(const QImage& image, const QRect& r, Match match)
{
    int n = 0;
    // QRect's bottom() and right() are the last row and column inside the rectangle, hence <= in
    // both loops. The rectangle must lie within the image.
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            n += match(QColor(image.pixel(x, y)));
    return n;
}

int CountColour(const QImage& image, const QRect& r, QRgb colour)
{
    // Both sides pass through QColor::rgb(), which sets alpha to opaque, so alpha plays no part.
    // The match is exact: a blended edge pixel does not count.
    return CountPixels(image, r, [colour](const QColor& c) { return c.rgb() == QColor(colour).rgb(); });
}

TEST(CalendarUi, OpensAndNavigatesWithItsButtons)
{
    QWidget owner;
    owner.resize(300, 300);
    Calendar calendar(&owner, 10, 20, kToday);
    calendar.SetDefaultYearRange();
    std::vector<int> codes;
    calendar.SetOwnerNotify([&](int code) { codes.push_back(code); });
    owner.show();
    // Closed, the control lies 18 pixels below the y it was given (20 becomes 38) and is 20 high;
    // the popup makes it 210.
    EXPECT_EQ(calendar.geometry(), QRect(10, 38, 250, 20));
    EXPECT_TRUE(calendar.findChild<QLabel*>()->text().endsWith("15 / 12 / 2026"));

    calendar.OpenPopup();
    EXPECT_EQ(calendar.height(), 210);
    const auto buttons = calendar.findChildren<QPushButton*>();
    QPushButton* next_month = nullptr;
    // The button is known by its text and its x of 88 together, so a change to the layout has to
    // be followed here.
    for (QPushButton* b : buttons)
        if (b->isVisible() && b->text() == ">" && b->x() == 88)
            next_month = b;
    ASSERT_NE(next_month, nullptr);
    QTest::mouseClick(next_month, Qt::LeftButton);
    int day = 0, month = 0, year = 0;
    calendar.GetDate(&day, &month, &year);
    // The month button wraps within the year: from 15/12/2026 it goes to 15/1/2026, not to 2027.
    EXPECT_EQ(std::vector<int>({day, month, year}), std::vector<int>({15, 1, 2026}));

    // A click on day 20's cell picks it and tells the owner.
    QTest::mouseClick(&calendar, Qt::LeftButton, {}, CellOfDay(calendar, 20).center());
    calendar.GetDate(&day, &month, &year);
    EXPECT_EQ(day, 20);
    // The step to the next month told the owner nothing; the opening and the picked day are the
    // two codes.
    EXPECT_EQ(codes, (std::vector<int>{kCalendarViewOpened, kCalendarDayPicked}));
    EXPECT_TRUE(calendar.findChild<QLabel*>()->text().endsWith("20 / 01 / 2026"));
}

TEST(CalendarUi, MarkedDaysArePaintedInTheirColour)
{
    QWidget owner;
    owner.resize(300, 300);
    Calendar calendar(&owner, 0, 0, kToday);
    owner.show();
    calendar.OpenPopup();
    std::array<uint8_t, 31> marks{};
    std::array<uint32_t, 31> colours{};
    // The arrays are indexed by day - 1: entries 2 and 16 are days 3 and 17. The low byte of a
    // colour is its blue.
    marks[2] = marks[16] = 1;
    colours[2] = colours[16] = 0x0000FF;
    // Marks have to be set after OpenPopup, which clears them.
    calendar.SetDayMarks(marks, colours);
    const QImage image = calendar.grab().toImage();
    if (qEnvironmentVariableIsSet("CALENDAR_GRAB"))
        image.save(qEnvironmentVariable("CALENDAR_GRAB"));
    ASSERT_EQ(image.size(), QSize(250, 210));
    const QRgb blue = qRgb(0, 0, 255);
    EXPECT_GT(CountColour(image, CellOfDay(calendar, 3), blue), 0);
    EXPECT_GT(CountColour(image, CellOfDay(calendar, 17), blue), 0);
    EXPECT_EQ(CountColour(image, CellOfDay(calendar, 4), blue), 0);
    // The blue of the whole picture equals that of the two cells, so no mark is painted outside
    // them.
    EXPECT_EQ(CountColour(image, image.rect(), blue),
              CountColour(image, CellOfDay(calendar, 3), blue) + CountColour(image, CellOfDay(calendar, 17), blue));

    // Today's marker (red) sits on day 15, drawn from our image.
    const auto reddish = [](const QColor& c) { return c.red() > 180 && c.green() < 110 && c.blue() < 110; };
    EXPECT_GT(CountPixels(image, CellOfDay(calendar, 15), reddish), 0);
    // The cell is shrunk by 2 pixels on each side, so a marker touching the rim of its neighbour
    // does not fail the check.
    EXPECT_EQ(CountPixels(image, CellOfDay(calendar, 14).adjusted(2, 2, -2, -2), reddish), 0);
    // Opening again clears the marks.
    calendar.OpenPopup();
    EXPECT_EQ(CountColour(calendar.grab().toImage(), CellOfDay(calendar, 3), blue), 0);
}

}  // namespace
}  // namespace talvoro
