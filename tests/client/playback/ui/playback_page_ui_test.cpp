// The playback page offscreen without devices: where its controls sit, its
// texts and images, the speed label, the cell menu of an idle cell, and
// what the playback events do to the calendar, the boxes and the label.
#include "playback_page.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "language.h"
#include "skin_button.h"
#include "text_ids.h"
#include "time_bar_model.h"
#include "ui_texts.h"
#include "ui_test_support.h"

using namespace talvoro;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("playback_page_ui"));

// Looks the wording up in the same language table by error code, so the box tests compare against
// the loaded language instead of fixed strings.
std::string ErrorText(int code)
{
    std::string text;
    GetLanguageText(kErrorDescription, ErrorTextId(code), text);
    return text;
}

// Each test gets a fresh page of 1200 by 700 with a fixed date, and the pixel numbers in the tests
// are worked out from that size. Tests drive the page through Event or its own methods, then read
// the widgets and boxes_.
class PlaybackPageUi : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The hub is installed before the page is built, and the page is handed a plain pointer to
        // it, so hub_ has to outlive page_.
        hub_.Install();
        PlaybackPageEnv env;
        env.panel.hub = &hub_;
        // A fixed today keeps the calendar on December 2026, a month of 31 days, whatever day the
        // tests run.
        env.today = [] { return CalendarDate{2026, 12, 15}; };
        page_ = std::make_unique<PlaybackPage>(std::move(env));
        page_->resize(1200, 700);
        page_->show();
        ui_test::Flush();
    }
    // The page goes first, while the hub it points to and the presenter still exist. The member
    // order below gives the same result, as page_ is declared last.
    void TearDown() override { page_.reset(); }

    // Packs the event into the low 16 bits and the value above them, so value 3 adds 3 << 16. The
    // page's handler is called directly, not through the hub, so a test can check the outcome on
    // the next line.
    void Event(int event, int value, int64_t lparam)
    {
        page_->HandleMessage({kUmPlaybackEvent, intptr_t(event | (value << 16)), intptr_t(lparam), nullptr});
    }
    // Returns the marked days in the order of the model's cells, skipping cells without a positive
    // day number. A wrong colour fails the test but the day is still returned, so the list
    // comparison stays meaningful.
    std::vector<int> MarkedDays() const
    {
        std::vector<int> days;
        for (const CalendarCell& c : page_->calendar().Model().Cells())
            if (c.marked && c.day > 0) {
                days.push_back(c.day);
                EXPECT_EQ(c.mark_colour, 0x0000FFu) << c.day;
            }
        return days;
    }

    QtMessageHub hub_;
    ui_test::ScriptedPresenter boxes_;
    std::unique_ptr<PlaybackPage> page_;
};

TEST_F(PlaybackPageUi, LayoutOfTheColumnTheGridTheToolbarAndTheBar)
{
    // Grid right of the 250-pixel column, the toolbar band of 40 and the
    // bar of 70 under it.
    EXPECT_EQ(page_->grid().geometry(), QRect(260, 0, 940, 590));
    // The left edge is the 250 column plus a gap of 10, which leaves 1200 - 260 = 940. Downwards,
    // 590 of grid, 40 of toolbar and 70 of bar make up the 700.
    EXPECT_EQ(page_->time_bar().geometry(), QRect(260, 630, 940, 70));
    // Centres a 32-pixel button in the 40-pixel band: 590 + 4 = 594.
    const int tool_y = 590 + (40 - 32) / 2;
    int last_x = 260;
    for (int id : {playback_ctrl::kPlay, playback_ctrl::kPause, playback_ctrl::kStop, playback_ctrl::kSound,
                   playback_ctrl::kFaster, playback_ctrl::kSlower, playback_ctrl::kSnapshot,
                   playback_ctrl::kDownload}) {
        SCOPED_TRACE(id);
        SkinButton* b = page_->Button(id);
        // Stops the test here on a missing button, since the lines below dereference it.
        ASSERT_TRUE(b);
        EXPECT_TRUE(b->isVisible());
        EXPECT_EQ(b->y(), tool_y);
        EXPECT_GT(b->x(), last_x);  // one row, left to right, clear of the bar's column
        last_x = b->x();
        EXPECT_EQ(b->height(), 32);
        EXPECT_EQ(b->width(), id == playback_ctrl::kDownload ? 28 : 32);
        ASSERT_TRUE(b->Images());
        EXPECT_EQ(b->Images()->size(), 3u) << "grey, highlighted and usable faces";
        EXPECT_FALSE(b->Images()->front().isNull());
    }
    EXPECT_FALSE(page_->Button(playback_ctrl::kRecord)->isVisible());

    // The column: calendar at the bottom, open; search above it at full
    // width; the legend above, a square a line, each with its text to its
    // right; the tree above that.
    const Calendar& cal = page_->calendar();
    EXPECT_TRUE(cal.Model().IsOpen());
    // QRect's bottom is the last row inside the rectangle, so 699 means the calendar ends flush
    // with a page 700 high.
    EXPECT_EQ(cal.geometry().bottom(), 699);
    QPushButton* search = page_->search_button();
    EXPECT_EQ(search->width(), kPageLeftColumn);
    EXPECT_LT(search->geometry().bottom(), cal.y());
    const int legend[] = {playback_ctrl::kLegendOther, playback_ctrl::kLegendType2, playback_ctrl::kLegendType4,
                          playback_ctrl::kLegendType8};
    for (size_t i = 0; i < std::size(legend); ++i) {
        SCOPED_TRACE(legend[i]);
        SkinButton* b = page_->Button(legend[i]);
        EXPECT_EQ(b->size(), QSize(25, 25));
        EXPECT_LT(b->geometry().bottom(), search->y());
        if (i > 0) {
            EXPECT_EQ(b->x(), page_->Button(legend[i - 1])->x());
            EXPECT_GT(b->y(), page_->Button(legend[i - 1])->geometry().bottom());
        }
        // Its text, beside it, within the column.
        QLabel* text = nullptr;
        // The labels have no accessor, so each is found by its wording among the page's children.
        for (QLabel* l : page_->findChildren<QLabel*>())
            if (l->text().toStdString() == CtrlText(legend[i]))
                text = l;
        ASSERT_TRUE(text);
        EXPECT_TRUE(text->isVisible());
        EXPECT_EQ(text->y(), b->y());
        EXPECT_GT(text->x(), b->geometry().right());
        EXPECT_LE(text->geometry().right(), kPageLeftColumn);
    }
    EXPECT_LT(page_->tree()->geometry().bottom(), page_->Button(playback_ctrl::kLegendOther)->y());
    EXPECT_LE(page_->tree()->geometry().right(), kPageLeftColumn);
    EXPECT_LT(page_->source()->geometry().bottom(), page_->tree()->y());

    // The page follows its size.
    page_->resize(1000, 600);
    // The left edge and the two lower bands keep their size, and the grid takes the change: 1000 -
    // 260 = 740 and 600 - 40 - 70 = 490.
    EXPECT_EQ(page_->grid().geometry(), QRect(260, 0, 740, 490));
    EXPECT_EQ(page_->time_bar().geometry(), QRect(260, 530, 740, 70));
    EXPECT_EQ(page_->calendar().geometry().bottom(), 599);
}

TEST_F(PlaybackPageUi, TextsTooltipsAndTheSource)
{
    QComboBox* source = page_->source();
    ASSERT_EQ(source->count(), 2);
    EXPECT_EQ(source->itemText(0).toStdString(), CtrlText(550));
    EXPECT_EQ(source->itemText(1).toStdString(), CtrlText(551));
    EXPECT_EQ(source->currentIndex(), 1);
    // The second entry is the one selected at start, and it goes with local playback.
    EXPECT_TRUE(page_->Local());
    EXPECT_EQ(page_->search_button()->text().toStdString(), CtrlText(1203));
    bool found_types = false, found_source = false;
    for (QLabel* l : page_->findChildren<QLabel*>()) {
        // Id and text must match on the same label. The flags gather over all labels, so the order
        // of the children doesn't matter.
        found_types |= l->property(kCtrlIdProperty).toInt() == playback_ctrl::kRecordTypes &&
                       l->text().toStdString() == CtrlText(1213);
        found_source |= l->property(kCtrlIdProperty).toInt() == playback_ctrl::kSourceLabel &&
                        l->text().toStdString() == CtrlText(1300);
    }
    EXPECT_TRUE(found_types);
    EXPECT_TRUE(found_source);
    // Pairs a control id with the id of the text its tooltip must show.
    struct Tip {
        int id, text;
    };
    for (const Tip& t : {Tip{playback_ctrl::kPlay, 386}, Tip{playback_ctrl::kPause, 317}, Tip{playback_ctrl::kStop, 318},
                         Tip{playback_ctrl::kSound, 213}, Tip{playback_ctrl::kFaster, 320},
                         Tip{playback_ctrl::kSlower, 321}, Tip{playback_ctrl::kSnapshot, 322},
                         Tip{playback_ctrl::kDownload, 324}, Tip{playback_ctrl::kLegendOther, 1209},
                         Tip{playback_ctrl::kLegendType2, 1210}, Tip{playback_ctrl::kLegendType4, 1211},
                         Tip{playback_ctrl::kLegendType8, 1212}}) {
        SCOPED_TRACE(t.id);
        const std::string text = CtrlText(t.text);
        // Without this, a text missing from the table could match an equally empty tooltip and
        // pass.
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(page_->Button(t.id)->toolTip().toStdString(), text);
    }
    // The legend's squares are the time bar's colours.
    struct Square {
        int id, type;
    };
    for (const Square& s : {Square{playback_ctrl::kLegendOther, 1}, Square{playback_ctrl::kLegendType2, 2},
                            Square{playback_ctrl::kLegendType4, 4}, Square{playback_ctrl::kLegendType8, 8}}) {
        const QImage shot = page_->Button(s.id)->grab().toImage();
        const TimeBarRgb want = TimeBarRecordColour(s.type);
        // Pixel 12, 12 is the middle of the 25-pixel square, away from its edges.
        EXPECT_EQ(shot.pixelColor(12, 12), QColor(want.r, want.g, want.b)) << s.id;
    }
}

TEST_F(PlaybackPageUi, SpeedLabelIsRightAligned)
{
    QLabel* label = page_->speed_label();
    EXPECT_TRUE(label->text().isEmpty());
    page_->ShowSpeedLabel(2);
    // The argument is a power of two, not the factor: 2 gives x4, 1 gives x2 and -1 gives 1/2.
    EXPECT_EQ(label->text().toStdString(), CtrlText(391) + ": x4");
    // A margin of 10 from the page's right edge, less one because QRect's right is the last column
    // inside: 1189.
    EXPECT_EQ(label->geometry().right(), 1200 - 10 - 1);
    // The label is exactly as wide as its text, so it has to be resized and moved with every
    // change of text to keep its right edge in place.
    EXPECT_EQ(label->width(), page_->fontMetrics().horizontalAdvance(label->text()));
    const int wide = label->width();
    page_->ShowSpeedLabel(-1);
    EXPECT_EQ(label->text().toStdString(), CtrlText(391) + ": 1/2");
    EXPECT_EQ(label->geometry().right(), 1200 - 10 - 1);
    // The longer "1/2" grows the label to the left, as the right edge was just found unchanged.
    EXPECT_GT(label->width(), wide);
    // Event 11 (stopped) empties it.
    Event(kPageEventStopped, 0, 0);
    EXPECT_TRUE(label->text().isEmpty());
    // The speed step travels in lparam, not in the value half of the message.
    Event(kPageEventSpeed, 0, 1);
    EXPECT_EQ(label->text().toStdString(), CtrlText(391) + ": x2");
    Event(kPageEventClosed, 0, 0);
    EXPECT_TRUE(label->text().isEmpty());
}

TEST_F(PlaybackPageUi, EventsMarkTheMonthAndShowTheirBoxes)
{
    // Days 3 and 17 in blue, painted so.
    Event(kPageEventMonthMarks, 0, (1 << 2) | (1 << 16));
    // Bit n of lparam stands for day n + 1, so bits 2 and 16 come out as days 3 and 17.
    EXPECT_EQ(MarkedDays(), (std::vector<int>{3, 17}));
    // Closed for good clears them.
    Event(kPageEventClosed, 0, 0);
    EXPECT_TRUE(MarkedDays().empty());

    // A search: nothing found warns with 523; a failure shows its error;
    // records found without a play request say nothing.
    Event(kPageEventSearchFinished, 0, 0);
    ASSERT_EQ(boxes_.boxes.size(), 1u);
    EXPECT_EQ(boxes_.boxes[0].text, MsgText(523));
    EXPECT_EQ(boxes_.boxes[0].icon, MessageIcon::Warning);
    // The error arrives here as its low 16 bits, 65516 for -20, and must still count as a failure
    // although the number is positive.
    Event(kPageEventSearchFinished, 0, -20 & 0xFFFF);
    ASSERT_EQ(boxes_.boxes.size(), 2u);
    EXPECT_EQ(boxes_.boxes[1].icon, MessageIcon::Error);
    // The value half holds the number of records found and lparam the error, so 3 and 0 is a
    // success and the box count stays at 2.
    Event(kPageEventSearchFinished, 3, 0);
    EXPECT_EQ(boxes_.boxes.size(), 2u);
    // An open that failed shows its error and starts no refresh.
    Event(kPageEventOpened, 0, -16);
    EXPECT_EQ(boxes_.boxes.size(), 3u);
    EXPECT_FALSE(page_->time_bar().refreshing());
}

TEST_F(PlaybackPageUi, IdleCellMenuAndButtonsWithoutAChoice)
{
    // The caller owns the menu that is returned.
    std::unique_ptr<QMenu> menu(page_->BuildCellMenu());
    const QList<QAction*> actions = menu->actions();
    ASSERT_EQ(actions.size(), 3);
    struct Item {
        int command, text;
    };
    // Each action carries its command in its data, and the order here is the order in the menu.
    const Item want[] = {{playback_cmd::kSound, 213}, {playback_cmd::kSnapshot, 322}, {playback_cmd::kZoom, 555}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(actions[i]->data().toInt(), want[i].command);
        EXPECT_EQ(actions[i]->text().toStdString(), CtrlText(want[i].text));
        EXPECT_FALSE(actions[i]->isEnabled());
    }
    // Snapshot and zoom on an idle cell answer with their errors.
    page_->RunCellCommand(playback_cmd::kSnapshot);
    page_->RunCellCommand(playback_cmd::kZoom);
    ASSERT_EQ(boxes_.boxes.size(), 2u);
    EXPECT_EQ(boxes_.boxes[0].text, ErrorText(kAppLiveNotOpen));
    EXPECT_EQ(boxes_.boxes[1].text, ErrorText(kAppNotSupported));
    // Guards against both lookups giving the same text, which would let the two checks above pass
    // without telling the errors apart.
    EXPECT_NE(boxes_.boxes[0].text, boxes_.boxes[1].text);
    // With nothing chosen the buttons do nothing.
    boxes_.boxes.clear();
    page_->Play();
    page_->Search();
    page_->ExportByTime();
    EXPECT_TRUE(boxes_.boxes.empty());
    // The incomplete choice is the condition under which the three calls stay silent, and they
    // must leave it incomplete.
    EXPECT_FALSE(page_->choice().Complete());
}

}  // namespace
