// The record time bar offscreen: a grab over the simulator's records of
// types 1, 2, 4 and 8 (each span in its colour, the position line at the
// playing second), the hover line, the wheel and the double click.
#include "time_bar.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QTest>
#include <QWheelEvent>
#include <set>

#include "devsim_options.h"
#include "ui_test_support.h"

using namespace talvoro;

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new ui_test::QtEnvironment("time_bar"));

// 804 wide: the axis runs from 2 to 802, 108 s a pixel over the whole day.
constexpr int kWidth = 804;
constexpr int kMidStrip = 55;

HistoryTime ToHistoryTime(const TarnlinkTime& t)
{
    return {t.year, t.month, t.day, t.hour, t.minute, t.second};
}

class FakeHost : public TimeBarHost {
public:
    std::vector<TimeBarRecord> BarRecords(int64_t device_id, int channel) override
    {
        asked_device = device_id;
        asked_channel = channel;
        return records;
    }
    std::optional<int64_t> BarStreamTime(int64_t, int) override { return stream_time; }
    void SeekOrPlayAt(int64_t t) override { chosen.push_back(t); }

    std::vector<TimeBarRecord> records;
    std::optional<int64_t> stream_time;
    std::vector<int64_t> chosen;
    int64_t asked_device = -1;
    int asked_channel = -1;
};

QColor Pixel(const QImage& image, int x, int y) { return image.pixelColor(x, y); }

QColor ToQColor(TimeBarRgb c) { return QColor(c.r, c.g, c.b); }

}  // namespace

TEST(TimeBarUi, GrabShowsTheSimulatorsRecordsAndThePosition)
{
    // One day of four hour-long recordings on channel 0: types A, B, C, D.
    devsim::Options o = client_test::LocalDevsimOptions(1);
    o.recordings = {1, 4, 3600, 2024, 3, 14};
    devsim::Device device(o);
    std::string error;
    ASSERT_TRUE(device.Start(&error)) << error;
    HistoryRecordList list;
    std::set<int> types;
    for (const devsim::RecordingInfo& r : device.Recordings()) {
        if (r.channel != 0) continue;
        HistoryRecord record;
        record.head.value0 = 1;
        record.head.value2 = r.type;
        record.head.start = ToHistoryTime(r.start);
        record.head.end = ToHistoryTime(r.end);
        list.push_back(record);
        types.insert(r.type);
    }
    device.Stop();
    ASSERT_EQ(types, (std::set<int>{1, 2, 4, 8}));

    FakeHost host;
    host.records = TimeBarRecords(list);
    TimeBar bar;
    bar.SetHost(&host);
    bar.resize(kWidth, TimeBar::kHeight);
    bar.SetShown(7, 0);
    bar.show();
    ASSERT_EQ(bar.model().axis_right(), 802);

    // Playing the second recording, ten minutes in.
    const TimeBarRecord& playing = host.records[1];
    host.stream_time = playing.start + 600;
    const QImage shot = bar.grab().toImage();
    ASSERT_EQ(shot.size(), QSize(kWidth, TimeBar::kHeight));
    EXPECT_EQ(host.asked_device, 7);
    EXPECT_EQ(host.asked_channel, 0);

    const int position_x = bar.model().TimeToX(*host.stream_time);
    for (const TimeBarRecord& r : host.records) {
        SCOPED_TRACE(r.type);
        const int x1 = bar.model().TimeToX(r.start), x2 = bar.model().TimeToX(r.end);
        ASSERT_GT(x2 - x1, 20);  // an hour is 33 pixels
        for (int x = x1 + 1; x < x2; ++x) {
            if (x == position_x || x == position_x + 1) continue;
            EXPECT_EQ(Pixel(shot, x, kMidStrip), ToQColor(TimeBarRecordColour(r.type))) << x;
        }
        // One pixel inside the frame at the top and bottom.
        EXPECT_EQ(Pixel(shot, x1 + 2, TimeBarModel::kStripTop + 1), ToQColor(TimeBarRecordColour(r.type)));
        EXPECT_EQ(Pixel(shot, x1 + 2, TimeBarModel::kStripTop), QColor(Qt::black));
    }
    EXPECT_EQ(Pixel(shot, position_x, kMidStrip), QColor(128, 64, 64));
    EXPECT_EQ(Pixel(shot, position_x + 1, kMidStrip), QColor(128, 64, 64));
    EXPECT_NE(Pixel(shot, position_x + 2, kMidStrip), QColor(128, 64, 64));
    EXPECT_EQ(bar.position(), *host.stream_time);
    // No record before 06:00: the strip's grey inside its black frame.
    EXPECT_EQ(Pixel(shot, 100, kMidStrip), QColor(192, 192, 192));
    EXPECT_EQ(Pixel(shot, 2, kMidStrip), QColor(Qt::black));
    EXPECT_EQ(Pixel(shot, 100, TimeBar::kHeight - 1), QColor(Qt::black));
    // The ruler: the axis and a labelled tick at noon, on white.
    EXPECT_EQ(Pixel(shot, 100, TimeBarModel::kAxisY), QColor(Qt::black));
    EXPECT_EQ(Pixel(shot, 402, TimeBarModel::kAxisY - 11), QColor(Qt::black));
    EXPECT_EQ(Pixel(shot, 403, TimeBarModel::kAxisY - 11), QColor(Qt::white));
    EXPECT_EQ(Pixel(shot, 0, 0), QColor(Qt::white));
}

TEST(TimeBarUi, WithoutAnOpenCellNoPositionUntilChosen)
{
    FakeHost host;
    TimeBar bar;
    bar.SetHost(&host);
    bar.resize(kWidth, TimeBar::kHeight);
    bar.show();
    QImage shot = bar.grab().toImage();
    for (int x = 3; x < 802; ++x) ASSERT_EQ(Pixel(shot, x, kMidStrip), QColor(192, 192, 192)) << x;

    // The hover line follows the pointer over the strip, white.
    QTest::mouseMove(&bar, QPoint(300, kMidStrip));
    EXPECT_TRUE(bar.model().hover());
    shot = bar.grab().toImage();
    EXPECT_EQ(Pixel(shot, 300, kMidStrip), QColor(Qt::white));
    EXPECT_EQ(bar.model().HoverText(), "08:56:24");

    // A double click chooses the time; it is drawn while no cell is open.
    QTest::mouseDClick(&bar, Qt::LeftButton, {}, QPoint(402, kMidStrip));
    ASSERT_EQ(host.chosen, (std::vector<int64_t>{43200}));
    EXPECT_EQ(bar.position(), 43200);
    QTest::mouseMove(&bar, QPoint(300, 10));
    EXPECT_FALSE(bar.model().hover());
    shot = bar.grab().toImage();
    EXPECT_EQ(Pixel(shot, 402, kMidStrip), QColor(128, 64, 64));
    EXPECT_EQ(Pixel(shot, 300, kMidStrip), QColor(192, 192, 192));
    // Outside the strip a double click chooses nothing.
    QTest::mouseDClick(&bar, Qt::LeftButton, {}, QPoint(402, 20));
    EXPECT_EQ(host.chosen.size(), 1u);
}

TEST(TimeBarUi, WheelZoomsAroundThePointerAndResetShowsTheDay)
{
    FakeHost host;
    TimeBar bar;
    bar.SetHost(&host);
    bar.resize(kWidth, TimeBar::kHeight);
    bar.show();
    auto turn = [&](int delta, int x) {
        QWheelEvent wheel(QPointF(x, kMidStrip), bar.mapToGlobal(QPointF(x, kMidStrip)), QPoint(), QPoint(0, delta),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(&bar, &wheel);
    };
    turn(120, 402);
    EXPECT_EQ(bar.model().level(), 4);
    EXPECT_EQ(bar.model().view_start(), 21600);
    // In at the right end keeps 18:00 there, down to level 0 and no further.
    for (int i = 0; i < 6; ++i) turn(120, 802);
    EXPECT_EQ(bar.model().level(), 0);
    EXPECT_EQ(bar.model().view_start(), 64800 - 2700);
    // Out from 23:15-24:00 with the pointer mid-axis.
    bar.model().SetView(0, 83700);
    turn(-120, 402);
    EXPECT_EQ(bar.model().level(), 1);
    EXPECT_EQ(bar.model().view_start(), 81000);  // 22:30-24:00
    // The ruler redrawn: 23:15 is a minute tick mid-axis, 23:18 labelled.
    const QImage shot = bar.grab().toImage();
    EXPECT_EQ(Pixel(shot, 402, TimeBarModel::kAxisY - 7), QColor(Qt::black));
    EXPECT_EQ(Pixel(shot, 402, TimeBarModel::kAxisY - 11), QColor(Qt::white));
    EXPECT_EQ(Pixel(shot, bar.model().TimeToX(83880), TimeBarModel::kAxisY - 11), QColor(Qt::black));

    bar.SetShown(3, 1);
    bar.Reset();
    EXPECT_EQ(bar.device_id(), 0);
    EXPECT_EQ(bar.channel(), 0);
    EXPECT_EQ(bar.model().level(), 5);
    EXPECT_EQ(bar.model().view_start(), 0);
}

// The ruler's labels as painted: each a whole "HH:MM" (its ink as wide as
// the font makes one, not cut at the bar's edge) and apart from the next,
// at the bar's usual width and at narrow ones where they used to run into
// each other.
TEST(TimeBarUi, RulerLabelsAreWholeAndApart)
{
    struct Case {
        const char* name;
        int width;
        int level;
        int64_t start;
    };
    const Case cases[] = {
        {"whole day, 804 wide", 804, 5, 0},
        {"whole day, 404 wide", 404, 5, 0},
        {"whole day, 204 wide", 204, 5, 0},
        {"45 minutes from 23:15, 304 wide", 304, 0, 83700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        TimeBar bar;
        bar.SetHost(&host);
        bar.resize(c.width, TimeBar::kHeight);
        bar.model().SetView(c.level, c.start);
        bar.show();
        const QImage shot = bar.grab().toImage();
        const QFontMetrics fm(bar.font());
        const int advance = fm.horizontalAdvance(QStringLiteral("00:00"));
        // Columns with ink in the label band (above the longest tick).
        std::vector<bool> ink(c.width, false);
        for (int x = 0; x < c.width; ++x)
            for (int y = TimeBarModel::kLabelY; y < TimeBarModel::kAxisY - TimeBarModel::kMajorTick - 1; ++y)
                ink[x] = ink[x] || qGray(shot.pixel(x, y)) < 200;
        // Runs of ink closer than 5 columns are one label.
        std::vector<std::pair<int, int>> runs;
        for (int x = 0; x < c.width; ++x) {
            if (!ink[x]) continue;
            if (!runs.empty() && x - runs.back().second <= 5)
                runs.back().second = x;
            else
                runs.push_back({x, x});
        }
        EXPECT_GE(runs.size(), 2u);
        for (const auto& [from, to] : runs) {
            SCOPED_TRACE(std::to_string(from) + ".." + std::to_string(to));
            EXPECT_GT(from, 0);
            EXPECT_LT(to, c.width - 1);
            EXPECT_LE(to - from + 1, advance);
            EXPECT_GE(to - from + 1, advance - 6);
        }
    }
}

// The pointer's time text, wherever the pointer is over the strip, leaves
// every ruler label clear and stays inside the bar.
TEST(TimeBarUi, PointerTimeIsClearOfTheRulerLabels)
{
    for (const int width : {kWidth, 1200 - 16}) {
        SCOPED_TRACE(width);
        FakeHost host;
        TimeBar bar;
        bar.SetHost(&host);
        bar.resize(width, TimeBar::kHeight);
        bar.show();
        const std::vector<QRect> labels = bar.LabelRects();
        ASSERT_GE(labels.size(), 2u);
        for (int x = 2; x < width - 2; x += 7) {
            QTest::mouseMove(&bar, QPoint(x, kMidStrip));
            const QRect text = bar.HoverTextRect();
            ASSERT_FALSE(text.isEmpty()) << x;
            EXPECT_TRUE(bar.rect().contains(text)) << x;
            EXPECT_LT(text.bottom(), TimeBarModel::kStripTop) << x;
            for (const QRect& label : labels)
                EXPECT_FALSE(text.intersects(label)) << "pointer at " << x << ", label at " << label.x();
        }
    }
}
