// The export dialog offscreen: the proposed range in its pickers, the
// refusals of range and path, the free space of the chosen folder, a local
// export to its end with the boxes it shows, an output that cannot be
// made, and a close while an export runs.
#include <gtest/gtest.h>

#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <optional>
#include <QPushButton>
#include <filesystem>

#include "app_widgets.h"
#include "export_dialog.h"
#include "export_test_support.h"
#include "frame_builder.h"
#include "language.h"
#include "test_clips.h"
#include "text_ids.h"
#include "ui_test_support.h"

namespace talvoro {
namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("export_dialog_ui_test"));

std::string Msg(int id) { return ClientLanguage().LanguageText(kMsgStringTable, id); }

std::tm At(int hour, int minute)
{
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 15;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

using export_test::FileRecord;
using export_test::Local;

class ExportDialogTest : public ::testing::Test {
protected:
    ExportContext Context(int hour, int minute)
    {
        ExportContext c;
        c.local = true;
        c.year = 2026;
        c.month = 12;
        c.day = 15;
        c.local_now = [hour, minute] { return At(hour, minute); };
        c.search = [this](HistoryRecordList& out) {
            out = records_;
            return 0;
        };
        return c;
    }
    // A raw recording from 10:00:00 on.
    void AddRawRecord(int loops = 1)
    {
        const auto frames = export_test::ClipFrom(Local(10, 0, 0), loops);
        ASSERT_TRUE(framebuilder::WriteFrameStreamFile(dir_.file("a.prv"), frames));
        records_.push_back(FileRecord(dir_.file("a.prv"), Local(10, 0, 0), frames.back().header.seconds + 1));
    }
    static std::string LabelOf(ExportDialog& d, int id)
    {
        for (QLabel* l : d.findChildren<QLabel*>())
            if (l->property("ctrl_id").toInt() == id)
                return l->text().toStdString();
        return "";
    }
    static std::string ButtonText(ExportDialog& d)
    {
        for (QPushButton* b : d.findChildren<QPushButton*>())
            if (b->property("ctrl_id").toInt() == 575)
                return b->text().toStdString();
        return "";
    }
    // Clicks part `part` (0 hours, 1 minutes, 2 seconds) of the time box
    // `id` where its digits are and types `digits` there, as the operator.
    static void Type(ExportDialog& d, int id, int part, const char* digits)
    {
        QDateTimeEdit* box = nullptr;
        for (QDateTimeEdit* e : d.findChildren<QDateTimeEdit*>())
            if (e->property("ctrl_id").toInt() == id)
                box = e;
        ASSERT_TRUE(box);
        QLineEdit* text = box->findChild<QLineEdit*>();
        ASSERT_TRUE(text);
        const QFontMetrics fm = text->fontMetrics();
        const int x = text->contentsRect().left() + 2 + fm.horizontalAdvance(text->text().left(3 * part)) +
                      fm.horizontalAdvance(QStringLiteral("0")) / 2;
        QTest::mouseClick(text, Qt::LeftButton, {}, QPoint(x, text->height() / 2));
        const QDateTimeEdit::Section want[] = {QDateTimeEdit::HourSection, QDateTimeEdit::MinuteSection,
                                               QDateTimeEdit::SecondSection};
        ASSERT_EQ(box->currentSection(), want[part]) << "the click missed the part";
        QTest::keyClicks(text, digits);
    }
    void RunUntilIdle(ExportDialog& d)
    {
        ui_test::RunUntil([&] { return !d.Running(); });
        ui_test::Flush();
    }

    testsupport::ZoneScope zone_{"<+03>-3"};
    testsupport::TempDir dir_{"export_dialog_ui_test"};
    HistoryRecordList records_;
    ui_test::ScriptedPresenter boxes_;
};

TEST_F(ExportDialogTest, ProposedRanges)
{
    struct Case {
        int hour, minute;
        DateTime start, end;
    };
    const Case cases[] = {{0, 5, {2026, 12, 15, 0, 0, 0}, {2026, 12, 15, 0, 5, 0}},
                          {14, 30, {2026, 12, 15, 14, 20, 0}, {2026, 12, 15, 14, 30, 0}}};
    for (const Case& c : cases) {
        ExportDialog d(Context(c.hour, c.minute));
        const DateTime s = d.RangeStart(), e = d.RangeEnd();
        EXPECT_EQ(std::vector<int>({s.day, s.hour, s.minute, s.second}),
                  std::vector<int>({c.start.day, c.start.hour, c.start.minute, c.start.second}));
        EXPECT_EQ(std::vector<int>({e.day, e.hour, e.minute, e.second}),
                  std::vector<int>({c.end.day, c.end.hour, c.end.minute, c.end.second}));
    }
    ExportContext bar = Context(14, 30);
    bar.hour = 9;
    bar.minute = 3;
    bar.second = 4;
    ExportDialog d(bar);
    EXPECT_EQ(d.RangeEnd().hour, 9);
    EXPECT_EQ(d.RangeStart().minute, 53);
}

TEST_F(ExportDialogTest, RefusalsOfPathAndRange)
{
    ExportDialog d(Context(14, 30));
    d.StartStop();  // no path
    d.SetOutputPath(dir_.file("missing/out.mp4"));
    d.StartStop();
    d.SetOutputPath(dir_.file("out.mp4"));
    d.SetRange({2026, 12, 15, 23, 0, 0}, {2026, 12, 16, 1, 0, 0});
    d.StartStop();
    d.SetRange({2026, 12, 15, 10, 0, 0}, {2026, 12, 15, 10, 0, 0});
    d.StartStop();
    const std::string invalid_path = ClientLanguage().LanguageText(kErrorDescription, ErrorTextId(kAppInvalidPath));
    EXPECT_EQ(boxes_.Texts(), (std::vector<std::string>{invalid_path, invalid_path, Msg(590), Msg(590)}));
    EXPECT_FALSE(d.Running());
    // The chosen folder's free space, in MB or GB.
    const std::string unit = LabelOf(d, 596);
    EXPECT_TRUE(unit == "GB" || unit == "MB") << unit;
    EXPECT_FALSE(LabelOf(d, 581).empty());
}

// Answers the save dialog with a path and keeps what it was asked.
class StubChooser : public SaveFileChooser {
public:
    StubChooser() { previous_ = SetSaveFileChooser(this); }
    ~StubChooser() override { SetSaveFileChooser(previous_); }
    std::optional<std::string> Choose(QWidget*, const SaveFileRequest& request) override
    {
        asked = request;
        return answer;
    }
    std::optional<std::string> answer;
    SaveFileRequest asked;

private:
    SaveFileChooser* previous_ = nullptr;
};

TEST_F(ExportDialogTest, BrowseProposesAnMp4AndShowsTheFreeSpace)
{
    StubChooser chooser;
    chooser.answer = dir_.file("chosen.mp4");
    ExportDialog d(Context(14, 30));
    d.Browse();
    EXPECT_EQ(chooser.asked.default_extension, "mp4");
    EXPECT_EQ(chooser.asked.filter, "MP4 Files (*.MP4)|*.MP4|All Files (*.*)|*.*||");
    EXPECT_TRUE(chooser.asked.proposed_name.ends_with(".mp4")) << chooser.asked.proposed_name;
    for (QLineEdit* e : d.findChildren<QLineEdit*>()) {
        if (e->property("ctrl_id").toInt() == 582) {
            EXPECT_EQ(e->text().toStdString(), dir_.file("chosen.mp4"));
        }
    }
    EXPECT_FALSE(LabelOf(d, 581).empty());
}

TEST_F(ExportDialogTest, LocalExportToItsEnd)
{
    AddRawRecord();
    ExportDialog d(Context(14, 30));
    d.SetOutputPath(dir_.file("out.mp4"));
    d.SetRange({2026, 12, 15, 9, 59, 0}, {2026, 12, 15, 10, 30, 0});
    boxes_.answers = {kIdNo};
    d.StartStop();
    EXPECT_EQ(ButtonText(d), CtrlText(587));
    RunUntilIdle(d);
    EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{Msg(355)});
    EXPECT_EQ(LabelOf(d, 597), "100%");
    EXPECT_EQ(ButtonText(d), CtrlText(575));
    EXPECT_GT(std::filesystem::file_size(dir_.file("out.mp4")), 0u);
}

// The operator's way to a range: a click on a part of a time box and the
// digits typed there, hours as well as minutes; the export runs over the
// typed range. The free space shows the typed path's folder.
TEST_F(ExportDialogTest, TypedTimesAreTheRangeExportedAndTheFreeSpaceFollowsThePath)
{
    AddRawRecord();  // from 10:00:00 on
    ExportDialog d(Context(14, 30));  // proposed: 14:20:00 to 14:30:00, nothing recorded then
    d.show();
    d.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
    ASSERT_NO_FATAL_FAILURE(Type(d, 571, 0, "09"));
    ASSERT_NO_FATAL_FAILURE(Type(d, 571, 1, "59"));
    ASSERT_NO_FATAL_FAILURE(Type(d, 574, 0, "10"));
    ASSERT_NO_FATAL_FAILURE(Type(d, 574, 1, "30"));
    const DateTime s = d.RangeStart(), e = d.RangeEnd();
    EXPECT_EQ(std::vector<int>({s.hour, s.minute, s.second, e.hour, e.minute, e.second}),
              std::vector<int>({9, 59, 0, 10, 30, 0}));

    EXPECT_EQ(LabelOf(d, 581), "");
    QLineEdit* path = nullptr;
    for (QLineEdit* l : d.findChildren<QLineEdit*>())
        if (l->property("ctrl_id").toInt() == 582)
            path = l;
    ASSERT_TRUE(path);
    QTest::keyClicks(path, QString::fromStdString(dir_.file("out.mp4")));
    const std::string free_value = LabelOf(d, 581), unit = LabelOf(d, 596);
    EXPECT_GT(std::atof(free_value.c_str()), 0.0) << "free space \"" << free_value << "\"";
    EXPECT_TRUE(unit == "GB" || unit == "MB") << unit;

    // The export runs hidden, as the other exports here: Qt paints a shown
    // progress bar partly on its thread pool, which ThreadSanitizer cannot
    // follow.
    d.hide();
    boxes_.answers = {kIdNo};
    d.StartStop();
    RunUntilIdle(d);
    EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{Msg(355)}) << "not the typed range";
    EXPECT_GT(std::filesystem::file_size(dir_.file("out.mp4")), 0u);
}

// A folder typed into "Save to" (with or without its "/") takes the
// default file name in it, shown in the box, and the export lands there.
TEST_F(ExportDialogTest, TypedFolderTakesTheDefaultFileName)
{
    AddRawRecord();
    for (const std::string& folder : {dir_.file("typed"), dir_.file("slashed") + "/"}) {
        SCOPED_TRACE(folder);
        std::filesystem::create_directory(folder);
        ExportDialog d(Context(14, 30));
        d.SetRange({2026, 12, 15, 9, 59, 0}, {2026, 12, 15, 10, 30, 0});
        QLineEdit* path = nullptr;
        for (QLineEdit* l : d.findChildren<QLineEdit*>())
            if (l->property("ctrl_id").toInt() == 582)
                path = l;
        ASSERT_TRUE(path);
        QTest::keyClicks(path, QString::fromStdString(folder));
        boxes_.boxes.clear();
        boxes_.answers = {kIdNo};
        d.StartStop();
        RunUntilIdle(d);
        EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{Msg(355)});
        const std::filesystem::path file = path->text().toStdString();
        const std::string bare = folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder;
        EXPECT_EQ(file.parent_path().string(), bare);
        EXPECT_EQ(file.extension(), ".mp4");
        std::error_code ec;
        EXPECT_GT(std::filesystem::file_size(file, ec), 0u) << file;
    }
}

TEST_F(ExportDialogTest, OutputThatCannotBeMadeShows593)
{
    AddRawRecord();
    std::filesystem::create_directory(dir_.file("taken.mp4"));  // a folder where the file would go
    ExportDialog d(Context(14, 30));
    d.SetOutputPath(dir_.file("taken.mp4"));
    d.SetRange({2026, 12, 15, 9, 59, 0}, {2026, 12, 15, 10, 30, 0});
    d.StartStop();
    RunUntilIdle(d);
    EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{Msg(593)});
    EXPECT_EQ(LabelOf(d, 597), "0%");
}

TEST_F(ExportDialogTest, NothingInTheRangeShows592)
{
    AddRawRecord();
    ExportDialog d(Context(14, 30));
    d.SetOutputPath(dir_.file("out.mp4"));
    d.SetRange({2026, 12, 15, 11, 0, 0}, {2026, 12, 15, 12, 0, 0});
    d.StartStop();
    RunUntilIdle(d);
    EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{Msg(592)});
}

TEST_F(ExportDialogTest, CloseWhileRunningAsksFirst)
{
    AddRawRecord(40);
    ExportContext c = Context(14, 30);
    // The segment waits for more frames only this long once they stop.
    c.idle_timeout = std::chrono::milliseconds(200);
    ExportDialog d(c);
    d.SetOutputPath(dir_.file("out.mp4"));
    d.SetRange({2026, 12, 15, 9, 59, 0}, {2026, 12, 15, 11, 0, 0});
    d.StartStop();
    ASSERT_TRUE(d.Running());
    boxes_.answers = {kIdNo, kIdYes};
    d.reject();  // No: the export goes on
    EXPECT_TRUE(d.Running() || boxes_.Texts().size() > 1);
    d.reject();  // Yes: stopped, waited for
    EXPECT_FALSE(d.Running());
    ASSERT_GE(boxes_.Texts().size(), 1u);
    EXPECT_EQ(boxes_.Texts()[0], Msg(588));
    // A cancelled export shows no box of its own: 355 never came.
    for (const std::string& t : boxes_.Texts())
        EXPECT_NE(t, Msg(355));
}

}  // namespace
}  // namespace talvoro
