// The login dialog, the limited edit box and the log panel, offscreen: what
// the dialog draws, the password box's protection, the boxes it shows, the
// language switch, and a log search delivered from its worker, filtered
// and exported.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTableView>
#include <QTest>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "app_messages.h"
#include "app_settings.h"
#include "app_widgets.h"
#include "language.h"
#include "limit_line_edit.h"
#include "../client_test_support.h"
#include "local_database.h"
#include "log_panel.h"
#include "login_dialog.h"
#include "message_box.h"
#include "test_support.h"
#include "text_ids.h"
#include "ui_texts.h"
#include "user_store.h"

namespace fs = std::filesystem;

// Readable failure messages for Qt texts.
void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace talvoro {
namespace {

// One QApplication and one program folder (TALVORO_HOME) for the run: the
// shipped English file, a second language, the images and the settings.
class UiEnvironment : public ::testing::Environment {
public:
    // The order matters: the platform, the time zone and TALVORO_HOME are set before QApplication
    // is built, and the language is selected once the folder holds its files.
    void SetUp() override
    {
        // A platform chosen from outside is kept, so the tests can also be run on a real display.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // Log times are shown in local time; the tests read them in UTC.
        qputenv("TZ", "UTC");
        // Makes the C library take over the TZ value just set.
        tzset();
        home_ = std::make_unique<testsupport::TempDir>("login_ui");
        const fs::path home = home_->path();
        fs::create_directories(home / "lan");
        fs::create_directories(home / "config");
        fs::copy_file(fs::path(TALVORO_SOURCE_DIR) / "client/resources/lan/English.ini", home / "lan/English.ini");
        // Three texts are enough: the language test reads the user name label (1005) and the login
        // button (1003) from this file.
        std::ofstream(home / "lan/Zhongwen.ini")
            << "[language]\nid=0804\nname=Zhongwen\n[CTRLSTRINGTABLE]\n1005=Yonghu\n1006=Mima\n1003=Denglu\n";
        // Without the recursive option this copies the files directly in the image folder, not
        // those of its subfolders.
        fs::copy(fs::path(TALVORO_BIN_DIR) / "image", home / "image");
        qputenv("TALVORO_HOME", QByteArray::fromStdString(home.string()));
        app_ = std::make_unique<QApplication>(argc_, argv_);
        SelectLanguage();
    }
    void TearDown() override
    {
        // The application goes before the folder that its images and settings come from.
        app_.reset();
        home_.reset();
    }

private:
    std::unique_ptr<testsupport::TempDir> home_;
    // QApplication keeps references to argc and argv, so these must live as long as it does and
    // cannot be locals of SetUp. The name is a writable array, and the list ends with a null
    // pointer.
    int argc_ = 1;
    char name_[32] = "login_ui_test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};
::testing::Environment* const g_ui = ::testing::AddGlobalTestEnvironment(new UiEnvironment);

using testing_support::MakeUser;

// Takes the place of the message box display for its lifetime. Each box is stored and answered at
// once with its default button, so no modal window holds up the test. The former presenter is put
// back at the end, so nested ones must end in reverse order.
class RecordingPresenter : public MessageBoxPresenter {
public:
    RecordingPresenter() { previous_ = SetMessageBoxPresenter(this); }
    ~RecordingPresenter() override { SetMessageBoxPresenter(previous_); }
    int Present(QWidget*, const MessageBoxModel& box) override
    {
        boxes.push_back(box);
        return box.default_button;
    }
    std::vector<MessageBoxModel> boxes;

private:
    MessageBoxPresenter* previous_ = nullptr;
};

// Gives each test its own database and starts it with nobody logged in. The language and the
// settings in TALVORO_HOME are shared by the whole run, so a test that changes them has to restore
// them.
class UiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db_ = testing_support::OpenTestDatabase(temp_.file(kLocalDatabaseFile));
        ClearCurrentUser();
    }
    // The current user is global state and would otherwise carry over to the next test.
    void TearDown() override { ClearCurrentUser(); }

    LoginModelEnv Env()
    {
        LoginModelEnv env;
        // A plain pointer: the fixture owns the database, and the dialogs are locals of the test
        // body, so they end first.
        env.users.db = db_.get();
        env.users.password_iterations = testing_support::kTestIterations;
        return env;  // the client's language and settings of TALVORO_HOME
    }

    // Finds a label by the control id stored as a property, not by its text, so it still works
    // after a language change. A label without the property reads as 0; no match gives null.
    QLabel* Label(QWidget* w, int id)
    {
        for (QLabel* l : w->findChildren<QLabel*>())
            if (l->property(kCtrlIdProperty).toInt() == id)
                return l;
        return nullptr;
    }

    // Declared before the database, so it is destroyed after it: the file is closed before its
    // folder is removed.
    testsupport::TempDir temp_{"login_ui_db"};
    std::unique_ptr<LocalDatabase> db_;
};

TEST_F(UiTest, LoginDialogDrawsItsImagesAtItsSize)
{
    LoginDialog dialog(Env());
    ASSERT_EQ(dialog.LoadLoginUsers(nullptr), 0);
    dialog.show();
    const QImage background = LoadAppImage("login_bk_img.png");
    ASSERT_FALSE(background.isNull());
    EXPECT_EQ(dialog.size(), background.size());
    EXPECT_TRUE(dialog.windowFlags() & Qt::FramelessWindowHint);
    const QImage shot = dialog.grab().toImage();
    ASSERT_EQ(shot.size(), background.size());
    const int r = shot.width() - 1, b = shot.height() - 1;
    // Equal opposite corners, together with the equal size, show the background drawn from the top
    // left without an offset.
    EXPECT_EQ(QColor(shot.pixel(0, 0)), QColor(background.pixel(0, 0)));
    EXPECT_EQ(QColor(shot.pixel(r, b)), QColor(background.pixel(r, b)));
    // The colour of the image file itself; a new background image needs a new value here.
    EXPECT_EQ(QColor(shot.pixel(0, 0)), QColor(10, 30, 60));
    // Texts and title come from the language file.
    EXPECT_EQ(Label(&dialog, 1005)->text(), "User name");
    EXPECT_EQ(dialog.LoginButton()->text(), "Log in");
    EXPECT_TRUE(dialog.windowTitle().startsWith("Talvoro_v")) << dialog.windowTitle().toStdString();
    EXPECT_EQ(dialog.UserBox()->count(), 1);
    EXPECT_EQ(dialog.UserBox()->currentText(), "admin");
    EXPECT_FALSE(dialog.AutoLoginBox()->isEnabled());
    // Automatic login depends on the remember box: ticking that one enables it, and unticking it
    // both clears and disables it.
    QTest::mouseClick(dialog.RememberBox(), Qt::LeftButton);
    EXPECT_TRUE(dialog.AutoLoginBox()->isEnabled());
    QTest::mouseClick(dialog.AutoLoginBox(), Qt::LeftButton);
    EXPECT_TRUE(dialog.AutoLoginBox()->isChecked());
    QTest::mouseClick(dialog.RememberBox(), Qt::LeftButton);
    EXPECT_FALSE(dialog.AutoLoginBox()->isChecked());
    EXPECT_FALSE(dialog.AutoLoginBox()->isEnabled());
    // Escape and Enter do not end it.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QTest::keyClick(&dialog, Qt::Key_Return);
    EXPECT_TRUE(dialog.isVisible());
}

TEST_F(UiTest, ImagesComeFromTheImageFolderOnly)
{
    const QImage check = LoadAppImage("check.png");
    ASSERT_FALSE(check.isNull());
    // The corner of this image is fully transparent, which makes it the right pixel to show below
    // that a bitmap is drawn over white.
    EXPECT_EQ(qAlpha(check.pixel(0, 0)), 0);
    const QImage face = LoadAppBitmap("check.png").toImage();
    EXPECT_EQ(face.size(), check.size());
    EXPECT_EQ(QColor(face.pixel(0, 0)), QColor(Qt::white));  // drawn over white
    EXPECT_TRUE(LoadAppImage("../lan/English.ini").isNull());
    EXPECT_TRUE(LoadAppImage("missing.png").isNull());
    EXPECT_TRUE(LoadAppBitmap("missing.png").isNull());
}

TEST_F(UiTest, DraggingTheBackgroundMovesTheDialog)
{
    LoginDialog dialog(Env());
    dialog.LoadLoginUsers(nullptr);
    dialog.move(100, 100);
    dialog.show();
    const QPoint start = dialog.pos();
    const QPoint inside(10, 60);
    QMouseEvent press(QEvent::MouseButtonPress, inside, dialog.mapToGlobal(inside), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    // The events go straight to the dialog, so no child under the point can take them.
    QApplication::sendEvent(&dialog, &press);
    const QPoint to = inside + QPoint(30, 20);
    // A move has no button of its own: the held left button is given in the second, the state
    // argument.
    QMouseEvent move(QEvent::MouseMove, to, dialog.mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&dialog, &move);
    // The dialog has moved by now, so mapToGlobal puts the release another (30, 20) further on.
    // The position checked below therefore also shows that a release does not move the window.
    QMouseEvent release(QEvent::MouseButtonRelease, to, dialog.mapToGlobal(to), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(&dialog, &release);
    EXPECT_EQ(dialog.pos(), start + QPoint(30, 20));
}

TEST_F(UiTest, PasswordBoxMasksAndRefusesPasteAndForeignCharacters)
{
    LoginDialog dialog(Env());
    dialog.LoadLoginUsers(nullptr);
    dialog.show();
    LimitLineEdit* box = dialog.PasswordBox();
    EXPECT_EQ(box->echoMode(), QLineEdit::Password);
    EXPECT_EQ(box->contextMenuPolicy(), Qt::NoContextMenu);
    EXPECT_FALSE(box->acceptDrops());
    // Keys are judged one by one: the hyphen and the space are dropped and the others stay, which
    // leaves aB3x.
    QTest::keyClicks(box, "aB3- x");
    EXPECT_EQ(box->text(), "aB3x");
    // What is displayed is the mask, not the typed text.
    EXPECT_NE(box->displayText(), "aB3x");

    QApplication::clipboard()->setText("pasted");
    QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(box->text(), "aB3x");

    // The same clipboard pastes into a box that allows it, and a paste with
    // a refused character empties a box with the login's ranges.
    LimitLineEdit open;
    QTest::keyClick(&open, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(open.text(), "pasted");
    LimitLineEdit ranged;
    ranged.SetLimits(LoginPasswordLimits());
    ranged.setText("abc");
    QApplication::clipboard()->setText("a b");
    // With everything selected, a paste replaces the old text. The space in "a b" is refused, and
    // the result is an empty box: neither the old "abc" nor the allowed letters remain.
    ranged.selectAll();
    QTest::keyClick(&ranged, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(ranged.text(), "");
    QApplication::clipboard()->setText("abc");
    // The refusal does not last: the next paste without a refused character is taken.
    QTest::keyClick(&ranged, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(ranged.text(), "abc");

    LimitLineEdit four;
    four.SetByteLimit(4);
    QTest::keyClicks(&four, "abcde");
    EXPECT_EQ(four.text(), "abcd");
    // The box is full at four bytes, yet typing over a selection works, as the selected byte is
    // given up first: "abcd" becomes "zbcd".
    four.setSelection(0, 1);
    QTest::keyClicks(&four, "z");
    EXPECT_EQ(four.text(), "zbcd");
}

TEST_F(UiTest, DisabledBoxPaintsItsOwnFace)
{
    LimitLineEdit box;
    box.resize(120, 26);
    box.setText("abc");
    box.setEnabled(false);
    const QImage shot = box.grab().toImage();
    EXPECT_EQ(QColor(shot.pixel(0, 0)), QColor(66, 112, 176));
    // The first pixel was the border; this one is the fill, near the top edge and clear of the
    // text.
    EXPECT_EQ(QColor(shot.pixel(60, 2)), QColor(142, 174, 213));
}

TEST_F(UiTest, WrongPasswordShowsBox131AndKeepsTheDialogOpen)
{
    RecordingPresenter presenter;
    LoginDialog dialog(Env());
    dialog.LoadLoginUsers(nullptr);
    dialog.show();
    QTest::keyClicks(dialog.PasswordBox(), "wrong");
    QTest::mouseClick(dialog.LoginButton(), Qt::LeftButton);
    // Stops the test if there is no box, since the next lines read the first one.
    ASSERT_EQ(presenter.boxes.size(), 1u);
    EXPECT_EQ(presenter.boxes[0].text, MsgText(kWrongPasswordTextId));
    EXPECT_EQ(presenter.boxes[0].caption, MsgText(kCaptionTextId));
    EXPECT_EQ(presenter.boxes[0].icon, MessageIcon::Error);
    EXPECT_TRUE(dialog.isVisible());
    // A failed login keeps the typed password and leaves nobody logged in.
    EXPECT_EQ(dialog.PasswordBox()->text(), "wrong");
    EXPECT_EQ(CurrentUser().id, 0);

    dialog.PasswordBox()->clear();  // admin's password is empty
    QTest::mouseClick(dialog.LoginButton(), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(CurrentUser().id, 2);
    // Still the one box from the failed attempt: a successful login shows none.
    EXPECT_EQ(presenter.boxes.size(), 1u);
}

TEST_F(UiTest, ChoosingALanguageRewritesTheChoiceAndTheLabels)
{
    LoginDialog dialog(Env());
    dialog.LoadLoginUsers(nullptr);
    dialog.show();
    QComboBox* languages = dialog.LanguageBox();
    ASSERT_EQ(languages->count(), 2);
    EXPECT_EQ(languages->currentText(), "English");
    const int zh = languages->findText("Zhongwen");
    languages->setCurrentIndex(zh);
    // setCurrentIndex does not emit activated, which Qt sends when the user chooses an entry, so
    // the test emits it itself.
    emit languages->activated(zh);
    // Read back through a new settings object, so the choice was written and not merely held by
    // the dialog.
    EXPECT_EQ(ClientSettings(SettingsEnvironment::ForProgram()).LanguageChoice(), "0804");
    EXPECT_EQ(Label(&dialog, 1005)->text(), "Yonghu");
    EXPECT_EQ(dialog.LoginButton()->text(), "Denglu");
    EXPECT_EQ(ClientLanguage().Current()->id, "0804");

    // After a log-out the list is closed; back to English for the others.
    LoginDialog next(Env());
    next.LoadLoginUsers(nullptr);
    next.SetLanguageEnabled(false);
    next.show();
    EXPECT_FALSE(next.LanguageBox()->isEnabled());
    // Both steps are needed: the first restores the stored choice, the second loads it. Later
    // tests expect English texts.
    ClientSettings(SettingsEnvironment::ForProgram()).WriteLanguageChoice("0409");
    SelectLanguage();
    EXPECT_EQ(ClientLanguage().Current()->id, "0409");
}

// ---- The log panel ----

class ChosenPath : public SaveFileChooser {
public:
    explicit ChosenPath(std::string path) : path_(std::move(path)) { previous_ = SetSaveFileChooser(this); }
    ~ChosenPath() override { SetSaveFileChooser(previous_); }
    std::optional<std::string> Choose(QWidget*, const SaveFileRequest& request) override
    {
        requests.push_back(request);
        // An empty path plays the user cancelling the dialog.
        return path_.empty() ? std::nullopt : std::optional<std::string>(path_);
    }
    std::vector<SaveFileRequest> requests;

private:
    std::string path_;
    SaveFileChooser* previous_ = nullptr;
};

// Adds three log rows to the database, and a user list of admin and viewer. The operator of the
// first row, root, is in the log but not in that list.
class LogPanelTest : public UiTest {
protected:
    void SetUp() override
    {
        // Must come first: it opens the database that the log below writes to.
        UiTest::SetUp();
        now_ = 1700049600;  // 2023-11-15 12:00:00: no digit 7 in the times
        OpLog log(db_.get());
        log.Insert(Entry(1, "root", now_ - 30, "hidden", -1));
        // The markup in the device name is there for the export, which must escape it; the table
        // shows it as it is.
        log.Insert(Entry(2, "admin", now_ - 20, "<b>x</b>", 0));
        // Channels are stored from 0 and shown from 1, so this row shows 7. The keyword test finds
        // it by that digit.
        log.Insert(Entry(3, "viewer", now_ - 10, "gate", 6));
        users_.Append(MakeUser(2, "admin", 1));
        users_.Append(MakeUser(3, "viewer", 3));
    }

    static OpLogEntry Entry(uint32_t optid, const std::string& name, int64_t time, const std::string& device,
                            int32_t channel)
    {
        OpLogEntry e;
        e.appaction = 6;
        e.optid = optid;
        e.optname = name;
        e.logtime = time;
        e.devalias = device;
        e.channel = channel;
        return e;
    }
    void Range(LogPanel& panel)
    {
        // One hour on either side of now_ takes in the three rows, which lie 10 to 30 seconds
        // before it.
        panel.StartPicker()->setDateTime(QDateTime::fromSecsSinceEpoch(now_ - 3600));
        panel.EndPicker()->setDateTime(QDateTime::fromSecsSinceEpoch(now_ + 3600));
    }
    // Reads through the model the table shows, so the result has the filter and the order that the
    // user sees.
    std::vector<std::string> Column(LogPanel& panel, int column)
    {
        std::vector<std::string> out;
        QAbstractItemModel* m = panel.Table()->model();
        for (int r = 0; r < m->rowCount(); ++r)
            out.push_back(m->index(r, column).data().toString().toStdString());
        return out;
    }

    int64_t now_ = 0;
    // The panel keeps a pointer to this list. A test changes the list first and then tells the
    // panel by a message.
    UserList users_;
};

TEST_F(LogPanelTest, SearchFillsTheTableFromItsWorker)
{
    SetCurrentUser(MakeUser(2, "admin", 1));
    RecordingPresenter presenter;
    LogPanel panel(&users_, OpLog(db_.get()));
    // Checks the table model's signals and indexes while the test runs, and aborts at the first
    // broken rule.
    QAbstractItemModelTester tester(panel.TableModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    // The entry for everyone, then admin and viewer.
    EXPECT_EQ(panel.OperatorBox()->count(), 3);
    EXPECT_EQ(panel.OperatorBox()->itemText(0), "All operators");
    EXPECT_EQ(panel.StartPicker()->displayFormat(), "yyyy-MM-dd HH:mm:ss");
    EXPECT_EQ(panel.StartPicker()->time(), QTime(0, 0, 0));
    EXPECT_EQ(panel.EndPicker()->time(), QTime(23, 59, 59));
    Range(panel);
    panel.Search();
    // A second search while the first has not delivered is refused.
    panel.Search();
    ASSERT_EQ(presenter.boxes.size(), 1u);
    EXPECT_EQ(presenter.boxes[0].text, MsgText(kLogSearchBusyTextId));
    // The rows come from a worker; the table may be read only after this call.
    panel.WaitForSearch();
    EXPECT_FALSE(panel.Model().Busy());
    // The newest row comes first: viewer's, then admin's. The row of root lies in the time range
    // too, but admin does not get it.
    EXPECT_EQ(Column(panel, 0), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(Column(panel, 2), (std::vector<std::string>{"viewer", "admin"}));
    EXPECT_EQ(Column(panel, 3), (std::vector<std::string>{"gate", "<b>x</b>"}));
    EXPECT_EQ(Column(panel, 5), (std::vector<std::string>{"7", "1"}));
    EXPECT_EQ(panel.Table()->model()->headerData(1, Qt::Horizontal).toString(), "Time");

    panel.KeywordBox()->setText("7");
    // The filter compares with the shown texts. Only viewer's row has a 7, its channel; the times
    // are 11:59:50 and 11:59:40 on 2023-11-15.
    panel.Filter();
    EXPECT_EQ(Column(panel, 2), (std::vector<std::string>{"viewer"}));
    panel.KeywordBox()->clear();
    // An empty keyword brings both rows back without a new search: filtering hides found rows, it
    // does not drop them.
    panel.Filter();
    EXPECT_EQ(panel.Table()->model()->rowCount(), 2);

    // End before start: the error -27, nothing searched.
    panel.EndPicker()->setDateTime(panel.StartPicker()->dateTime().addSecs(-1));
    panel.Search();
    ASSERT_EQ(presenter.boxes.size(), 2u);
    EXPECT_EQ(presenter.boxes[1].text, ClientLanguage().LanguageText(kErrorDescription, AppErrorTextId(-27)));
    // A refused search leaves the earlier rows in the table.
    EXPECT_EQ(panel.Table()->model()->rowCount(), 2);
}

TEST_F(LogPanelTest, ExportWritesTheShownRowsEscaped)
{
    SetCurrentUser(MakeUser(2, "admin", 1));
    RecordingPresenter presenter;
    const std::string path = temp_.file("export.htm");
    ChosenPath chooser(path);
    LogPanel panel(&users_, OpLog(db_.get()));
    Range(panel);
    panel.Search();
    panel.WaitForSearch();
    panel.Export();
    ASSERT_EQ(chooser.requests.size(), 1u);
    EXPECT_EQ(chooser.requests[0].default_extension, "htm");
    EXPECT_EQ(QtFileFilter(chooser.requests[0].filter), "HTM Files (*.htm);;All Files (*.*)");
    // The proposed name changes with the time of the run, so its length is compared: 19 characters
    // of date and time plus ".htm" make 23.
    EXPECT_EQ(chooser.requests[0].proposed_name.size(), std::string("2024_01_01_00_00_00.htm").size());
    ASSERT_EQ(presenter.boxes.size(), 1u);
    EXPECT_EQ(presenter.boxes[0].text, MsgText(kLogExportedTextId));
    EXPECT_EQ(presenter.boxes[0].icon, MessageIcon::Information);
    const std::string html = testsupport::ReadFileText(path);
    // The device name must appear escaped and, by the next check, nowhere as live markup.
    EXPECT_NE(html.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(html.find("<b>x</b>"), std::string::npos);
    EXPECT_NE(html.find("<th>Operator</th>"), std::string::npos);

    // A folder that cannot be written shows the system's text.
    ChosenPath bad(temp_.file("missing/export.htm"));
    // The folder "missing" was never made, so the write fails. This takes the newer chooser's path
    // and adds a second box.
    panel.Export();
    ASSERT_EQ(presenter.boxes.size(), 2u);
    EXPECT_EQ(presenter.boxes[1].icon, MessageIcon::Error);
}

TEST_F(LogPanelTest, ViewerSeesOnlyItsOwnRowsAndUserMessagesKeepTheChoice)
{
    SetCurrentUser(MakeUser(3, "viewer", 3));
    LogPanel panel(&users_, OpLog(db_.get()));
    EXPECT_EQ(panel.OperatorBox()->count(), 2);
    // For this user the first entry is the user's own id, not the one for everyone.
    EXPECT_EQ(panel.OperatorBox()->itemData(0).toInt(), 3);
    Range(panel);
    panel.Search();
    panel.WaitForSearch();
    // The same range gave admin two rows; a viewer gets one.
    EXPECT_EQ(Column(panel, 2), (std::vector<std::string>{"viewer"}));

    // The main window switches to admin: the choice is made anew, rows go.
    SetCurrentUser(MakeUser(2, "admin", 1));
    // Changing the current user is not enough: the panel rebuilds its choice and empties the table
    // on this message.
    EXPECT_TRUE(panel.HandleMessage(kUmUserSwitched, 0, 0));
    EXPECT_EQ(panel.Table()->model()->rowCount(), 0);
    EXPECT_EQ(panel.OperatorBox()->count(), 3);
    users_.Append(MakeUser(7, "added", 2));
    // With 1 as the first parameter, the second is the id of the added user itself.
    EXPECT_TRUE(panel.HandleMessage(kUmUserListChanged, 1, 7));
    EXPECT_EQ(panel.OperatorBox()->itemText(3), "added");
    panel.OperatorBox()->setCurrentIndex(3);
    // The added user is chosen as a user would do it, so that its removal below hits the current
    // choice.
    emit panel.OperatorBox()->activated(3);
    // With 2 as the first parameter, the second is the address of an id list. No count goes with
    // it; the 0 ends the list. The array must live until the call returns.
    const int32_t gone[] = {7, 3, 0};
    EXPECT_TRUE(panel.HandleMessage(kUmUserListChanged, 2, reinterpret_cast<intptr_t>(gone)));
    // The list still holds both users, so the panel goes by the ids in the message: four entries
    // less two.
    EXPECT_EQ(panel.OperatorBox()->count(), 2);
    // The chosen entry is gone, so the choice falls back to the first.
    EXPECT_EQ(panel.OperatorBox()->currentIndex(), 0);
    // A message the panel does not handle is answered with false.
    EXPECT_FALSE(panel.HandleMessage(kUmRelay, 0, 0));
}

}  // namespace
}  // namespace talvoro
