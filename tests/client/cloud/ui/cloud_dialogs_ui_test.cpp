// The cloud account's native dialogs offscreen over scripted cloud calls:
// the login's outcomes and boxes, the server menu and its setting, the
// painting and the drag, a dialog ended while its call still waits, and
// the account details.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <atomic>
#include "call_latch.h"
#include "cloud_dialog_hooks.h"
#include "cloud_dialogs.h"
#include "device_list_workers.h"
#include "settings_dir.h"

#include <fstream>
#include "text_ids.h"
#include "ui_test_support.h"
#include "ui_texts.h"

using namespace talvoro;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("cloud_dialogs_ui"));

// ErrorBox must have a box for the code, since its result is dereferenced untested.
std::string ErrorText(int code) { return ErrorBox(ClientLanguage(), code)->text; }

// The login calls made, answered from a script.
struct LoginScript {
    // The calls come from a thread other than the test's, so calls and results are guarded. The
    // tests read calls without the lock only once the login has ended.
    std::mutex mutex;
    std::vector<std::pair<CloudEndpoint, std::string>> calls;  // endpoint and account
    std::deque<int> results;

    // The returned function keeps a pointer to this script, so the script has to outlive every
    // call. The fixture's TearDown waits for the calls before its members are destroyed.
    CloudLoginCall Call()
    {
        return [this](const CloudEndpoint& e, const std::string& account, const std::string&) {
            std::lock_guard lock(mutex);
            calls.push_back({e, account});
            // An empty script means success, so a test queues results only for the logins that
            // should fail.
            if (results.empty())
                return 0;
            const int r = results.front();
            results.pop_front();
            return r;
        };
    }
    size_t Count()
    {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

// The selection rule over two made-up hosts, each on a port of its own.
CloudEndpoint FakeEndpoint(int server, const std::string& language)
{
    // Only the server setting is filled in; the language decides when it makes no choice. The port
    // then marks the host a second time: cn.test gets 1001 and intl.test gets 1002.
    AppSettings s;
    s.cloud_server = uint8_t(server);
    CloudEndpoint e = ChooseCloudEndpoint(s, language, CloudHosts{"cn.test", "intl.test"});
    e.port = e.host == "cn.test" ? 1001 : 1002;
    return e;
}

// Fixture for dialogs that never reach a network: script_ answers the logins, FakeEndpoint names
// the server and boxes_ collects the message boxes. Only the settings are real, read from a config
// file in a directory of the test's own.
class CloudLoginTest : public ::testing::Test {
protected:
    // configured: [Cloud] names an application key.
    void ReadSettings(bool configured)
    {
        // Opening the file empties it, so ReadSettings(false) also removes the key that SetUp
        // wrote. The temporary stream is closed at the end of the statement, before the settings
        // are read.
        std::ofstream(dir_.ConfigFile()) << (configured ? "[Cloud]\nAppKey=0123456789ABCDEF0123456789ABCDEF\n" : "");
        settings_ = std::make_unique<ClientSettings>(dir_.Env());
        settings_->ReadSettings();
        settings_->ReadCloudSettings();
        // The assignment above destroyed any earlier ClientSettings, so env_ must be pointed at
        // the new one.
        env_.settings = settings_.get();
    }
    void SetUp() override
    {
        ReadSettings(true);
        env_.language_id = [] { return std::string("0409"); };
        env_.endpoint = FakeEndpoint;
        // No results are queued at this point, so a login succeeds unless the test queues a code
        // first.
        env_.login = script_.Call();
        // Neither value is what a successful login leaves (2 and 0), so an untouched record can be
        // recognised.
        result_.opttype = -1;
        result_.status = 1;
    }
    // A login still running would use script_ and the settings, so it has to end before the
    // fixture's members are destroyed.
    void TearDown() override { EXPECT_TRUE(CloudCallGate::WaitAllDone(std::chrono::seconds(30))); }

    // Types the login and presses the button; returns once its report has
    // been handled.
    void LogIn(CCloudLoginXP& d, const QString& account, const QString& password)
    {
        d.AccountBox()->setText(account);
        d.PasswordBox()->setText(password);
        d.Login();
        // The dialog handles the login's report from its event loop, so a plain wait without
        // running that loop would never end.
        ui_test::RunUntil([&] { return !d.LoginRunning(); });
    }
    // The page's hooks over the fixture's env; *added gets the account a
    // worker would add.
    CloudDialogHooks Hooks(std::string* added)
    {
        CloudDialogHooks hooks;
        // Takes env_ as it stands now. A test that calls ReadSettings again has to do so before
        // Hooks, or the hooks keep a pointer to settings that are gone.
        hooks.dialogs = env_;
        // Keeps the pointer, so the string must live as long as the hooks. The 0 tells the caller
        // that adding the user worked.
        hooks.add_cloud_user = [added](const std::string& account, const std::string&, int32_t*, bool) {
            *added = account;
            return 0;
        };
        return hooks;
    }

    client_test::SettingsDir dir_{"cloud_login"};
    std::unique_ptr<ClientSettings> settings_;
    LoginScript script_;
    CloudDialogEnv env_;
    CloudPageResult result_;
    ui_test::ScriptedPresenter boxes_;
};

TEST_F(CloudLoginTest, LoginOutcomes)
{
    CCloudLoginXP d(env_);
    d.SetResult(&result_);
    d.show();
    EXPECT_EQ(d.AccountBox()->maxLength(), 199);
    EXPECT_EQ(d.PasswordBox()->maxLength(), 63);
    EXPECT_EQ(d.PasswordBox()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(d.Control(cloudctl::kClose)->toolTip(), QString::fromStdString(CtrlText(399)));
    EXPECT_EQ(static_cast<QLabel*>(d.Control(cloudctl::kTitle))->text(), "Cloud account login");

    // An empty account: -56 and no request.
    d.Login();
    EXPECT_FALSE(d.LoginRunning());
    EXPECT_EQ(script_.Count(), 0u);
    // Fatal on a mismatch, because the next line reads the first box.
    ASSERT_EQ(boxes_.boxes.size(), 1u);
    EXPECT_EQ(boxes_.boxes[0].text, ErrorText(kAppEmptyUserName));

    // Refusals show their code and leave the dialog for another try.
    for (int code : {kAppCloudWrongPassword, kAppCloudNoAccount, kAppCloudServiceError, kAppNetworkError}) {
        SCOPED_TRACE(code);
        boxes_.boxes.clear();
        // Each login takes one result, so the script is empty again at the end of every round and
        // the login after the loop succeeds.
        script_.results.push_back(code);
        LogIn(d, "bob", "s3cret");
        ASSERT_EQ(boxes_.boxes.size(), 1u);
        EXPECT_EQ(boxes_.boxes[0].text, ErrorText(code));
        EXPECT_TRUE(d.isVisible());
        EXPECT_TRUE(d.Control(cloudctl::kLogin)->isVisible());
        EXPECT_TRUE(d.Control(cloudctl::kServer)->isVisible());
        // A refusal leaves the record alone; only the success further down sets the status to 0.
        EXPECT_EQ(result_.status, 1);
    }

    // Success: OK, opttype 2, status 0 and the account; the international
    // server of the language.
    boxes_.boxes.clear();
    // Nothing is queued for this login, so LoginScript answers 0.
    LogIn(d, "bob", "s3cret");
    EXPECT_TRUE(boxes_.boxes.empty());
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(d.result(), 1);
    EXPECT_EQ(result_.opttype, 2);
    EXPECT_EQ(result_.status, 0);
    EXPECT_EQ(result_.username, "bob");
    EXPECT_EQ(result_.password, "s3cret");
    // Read without the lock, which is fine here because LogIn returned only after the call had
    // ended.
    EXPECT_EQ(script_.calls.back().first.host, "intl.test");
    EXPECT_EQ(script_.calls.back().second, "bob");
}

TEST_F(CloudLoginTest, ClosingBeforeALoginIsCancel)
{
    CCloudLoginXP d(env_);
    d.SetResult(&result_);
    d.show();
    // Closing through the window itself must give the same result, 2, as the dialog's own
    // CloseWindow().
    d.close();
    EXPECT_EQ(d.result(), 2);
    EXPECT_EQ(result_.opttype, -1);
}

TEST_F(CloudLoginTest, ServerMenuWritesTheSetting)
{
    CCloudLoginXP d(env_);
    d.SetResult(&result_);
    EXPECT_EQ(d.Choice(), 2);  // 0409 without a setting: international
    d.PrepareServerMenu();
    // These pointers are used again after the menu has been prepared a second time, so preparing
    // it must update the two actions and not replace them.
    const QList<QAction*> actions = d.ServerMenu()->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), "China region");
    EXPECT_EQ(actions[1]->text(), "International region");
    EXPECT_FALSE(actions[0]->isChecked());
    EXPECT_TRUE(actions[1]->isChecked());

    // Goes through the menu's action and not through ChooseServer, so the link between the two is
    // tested as well.
    actions[0]->trigger();
    EXPECT_EQ(d.Choice(), 1);
    // Prepared again before the check marks are read, as PrepareServerMenu sets them from the
    // current choice.
    d.PrepareServerMenu();
    EXPECT_TRUE(actions[0]->isChecked());
    EXPECT_FALSE(actions[1]->isChecked());
    // Written to config.ini: a fresh reader sees it.
    ClientSettings fresh(dir_.Env());
    fresh.ReadSettings();
    EXPECT_EQ(fresh.Settings().cloud_server, 1);

    // The next login goes to the China region's server.
    LogIn(d, "amy", "pw");
    // Exactly one call: changing the server contacted nobody, only the login did.
    ASSERT_EQ(script_.Count(), 1u);
    EXPECT_EQ(script_.calls[0].first.host, "cn.test");
    EXPECT_EQ(script_.calls[0].first.port, 1001);
}

TEST_F(CloudLoginTest, PaintingAndDrag)
{
    CCloudLoginXP d(env_);
    d.SetResult(&result_);
    d.show();
    // Draws the dialog into an image, so the pixels can be read without a visible screen.
    const QImage face = d.grab().toImage();
    const int w = face.width(), h = face.height();
    // The samples use fixed offsets such as y = 30 and h - 10, so a smaller image would put some
    // of them outside it or in another part of the face.
    ASSERT_GT(w, 100);
    ASSERT_GT(h, 60);
    struct Sample {
        // Paired by index with the colours below: three points in the band, six on the frame and
        // three on the white face. The frame is sampled in the outer two pixels, such as x = 0 and
        // 1 or w - 1 and w - 2. At the left, (5, 20) is still band and (3, 30) already white, so
        // the band ends between those heights.
        int x, y;
    } samples[] = {{3, 3}, {5, 20}, {w / 2, 1}, {0, 30}, {1, h / 2}, {w - 1, h / 2}, {w - 2, h - 10}, {w / 2, h - 1},
                   {5, h - 2}, {3, 30}, {w / 2, h - 5}, {w - 4, h - 4}};
    const QRgb expected[] = {kCloudLoginBand, kCloudLoginBand, kCloudLoginBand, kCloudLoginFrame,
                             kCloudLoginFrame, kCloudLoginFrame, kCloudLoginFrame, kCloudLoginFrame,
                             kCloudLoginFrame, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    for (size_t i = 0; i < std::size(samples); ++i) {
        SCOPED_TRACE(std::to_string(samples[i].x) + "," + std::to_string(samples[i].y));
        EXPECT_EQ(face.pixel(samples[i].x, samples[i].y), expected[i]);
    }

    // A drag far past the bottom right stops at the screen's available area.
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    // Starts 10 pixels inside the corner, so that there is room to move in both directions.
    d.move(area.topLeft() + QPoint(10, 10));
    // The point lies below the band, so the drag has to work from the face of the dialog too.
    const QPoint start = d.mapToGlobal(QPoint(30, 40));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(30, 40), QPointF(start), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(&d, &press);
    // Three times the area's width and height beyond the start is off the screen whatever its
    // size, so only the dialog's own limit can stop it.
    const QPoint far = start + QPoint(area.width() * 3, area.height() * 3);
    // As Qt does for a real drag, the move names no button that changed and reports the left one
    // as held.
    QMouseEvent move(QEvent::MouseMove, QPointF(d.mapFromGlobal(far)), QPointF(far), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(&d, &move);
    EXPECT_TRUE(area.contains(d.frameGeometry())) << d.frameGeometry().x() << "," << d.frameGeometry().y();
    // QRect counts the last pixel inside the rectangle on both sides of the comparison, so equal
    // values mean that the dialog touches the edge exactly.
    EXPECT_EQ(d.frameGeometry().right(), area.right());
    EXPECT_EQ(d.frameGeometry().bottom(), area.bottom());
    // And past the top left.
    const QPoint back = far - QPoint(area.width() * 9, area.height() * 9);
    // The pointer was three area sizes past the start, so going back nine leaves it six sizes
    // before it. The local position is worked out anew because the dialog has moved since.
    QMouseEvent move2(QEvent::MouseMove, QPointF(d.mapFromGlobal(back)), QPointF(back), Qt::NoButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&d, &move2);
    EXPECT_EQ(d.frameGeometry().topLeft(), area.topLeft());
    // Ends the drag, so the dialog isn't left holding a pressed button when it is destroyed.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(0, 0), QPointF(back), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(&d, &release);
}

// A login that blocks until released.
struct BlockingLogin : Latch {
    // Written on the call's thread and read by the test, so it has to be atomic.
    std::atomic<bool> returned{false};

    CloudLoginCall Call()
    {
        return [this](const CloudEndpoint&, const std::string&, const std::string&) {
            // Lets WaitEntered() return in the test and then holds the call until Release(), so
            // returned stays false for as long as the test wants.
            Enter();
            returned = true;
            return 0;
        };
    }
};

TEST_F(CloudLoginTest, EndedWhileItsLoginWaits)
{
    // The login function holds only a plain pointer to this object, so it must live until the gate
    // reports all calls done further down.
    auto blocking = std::make_shared<BlockingLogin>();
    env_.login = blocking->Call();
    testing::internal::CaptureStderr();
    {
        CCloudLoginXP d(env_);
        d.SetResult(&result_);
        d.show();
        d.AccountBox()->setText("bob");
        d.PasswordBox()->setText("pw-never-shown");
        d.Login();
        // Without this the dialog could be closed before the call had begun, and the test would
        // not cover a login under way.
        blocking->WaitEntered();
        EXPECT_TRUE(d.LoginRunning());
        d.CloseWindow();  // does not wait for the login
        EXPECT_EQ(d.result(), 2);
        // The call is still held, which proves that closing did not wait for it.
        EXPECT_FALSE(blocking->returned);
    }
    blocking->Release();
    ASSERT_TRUE(CloudCallGate::WaitAllDone(std::chrono::seconds(30)));
    // Runs the event loop once more, so that a report sent after the dialog's end would have its
    // chance to do harm.
    ui_test::Flush();
    // The login's success reached nothing.
    EXPECT_EQ(result_.status, 1);
    EXPECT_EQ(result_.opttype, -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("pw-never-shown"), std::string::npos);
}

TEST_F(CloudLoginTest, ReportQueuedBeforeTheEndChangesNothing)
{
    CCloudLoginXP d(env_);
    d.SetResult(&result_);
    d.show();
    d.AccountBox()->setText("bob");
    d.PasswordBox()->setText("pw");
    d.Login();
    // The login's success is queued, not yet handled, when the dialog ends.
    ASSERT_TRUE(CloudCallGate::WaitAllDone(std::chrono::seconds(30)));
    // The event loop has not run since Login(), so the report is still waiting when the dialog
    // ends.
    d.CloseWindow();
    // Handles the queued success after the end. The result must stay 2 for cancel and the record
    // as SetUp left it, so a late report may not overrule the user.
    d.RunPendingCalls();
    EXPECT_EQ(d.result(), 2);
    EXPECT_EQ(result_.status, 1);
    EXPECT_EQ(result_.opttype, -1);
}

TEST_F(CloudLoginTest, PageHookHandsTheLoginToTheWorkers)
{
    std::string added;
    CloudDialogHooks hooks = Hooks(&added);
    int runs = 0;
    // Stands in for the modal run: it types the login, waits for its end and returns the dialog's
    // result, 1 on success. The count shows that the command opened one dialog.
    hooks.runner = [&](QDialog& dialog) {
        ++runs;
        auto& login = dynamic_cast<CCloudLoginXP&>(dialog);
        login.show();
        LogIn(login, "carol", "pw");
        return login.result();
    };
    DevicePageCommands commands;
    FillCloudDialogCommands(commands, hooks);
    ASSERT_TRUE(commands.cloud_login);
    ASSERT_TRUE(commands.cloud_info);
    // Without workers the login adds nothing (and does not fail).
    commands.cloud_login(nullptr);
    EXPECT_EQ(runs, 1);
    // The hook that fills added is called by a worker, so with no workers the successful login
    // goes no further.
    EXPECT_TRUE(added.empty());
}

// Without an application key no cloud call can be made: the page's cloud
// commands say so at once and open neither the web page nor the login.
TEST_F(CloudLoginTest, PageHooksWithoutACloudServiceSaySoAtOnce)
{
    // Drops the key from SetUp. It has to come before Hooks, which takes over the pointer to the
    // settings.
    ReadSettings(false);
    std::string added;
    CloudDialogHooks hooks = Hooks(&added);
    int dialogs = 0, pages = 0;
    // Counts the dialog and returns 0, which is not the OK result of 1.
    hooks.runner = [&](QDialog&) { return ++dialogs, 0; };
    hooks.web_pages = [&](QWidget*, int, CloudPageResult*) { return ++pages, 0; };
    DevicePageCommands commands;
    FillCloudDialogCommands(commands, hooks);
    // Tries both ways a login can be offered, so the missing key must be noticed before the
    // command chooses between the web page and the native dialog.
    for (const bool web : {true, false}) {
        SetCloudWebPagesAvailable(web);
        boxes_.boxes.clear();
        commands.cloud_login(nullptr);
        ASSERT_EQ(boxes_.boxes.size(), 1u) << "web pages " << web;
        EXPECT_EQ(boxes_.boxes[0].text, MsgText(700));
        // Comparing with MsgText(700) alone would also pass if that text were empty or another
        // message, so part of the wording is checked too.
        EXPECT_NE(boxes_.boxes[0].text.find("not configured"), std::string::npos) << boxes_.boxes[0].text;
        boxes_.boxes.clear();
        EXPECT_FALSE(commands.cloud_change(nullptr, "bob"));
        // The account change exists only as a web page. Without web pages it returns false
        // silently; with them it shows the same message as the login.
        EXPECT_EQ(boxes_.boxes.size(), web ? 1u : 0u);
    }
    // The flag lies outside the fixture, so it is put back for the tests that follow in this
    // process.
    SetCloudWebPagesAvailable(false);
    EXPECT_EQ(dialogs, 0);
    EXPECT_EQ(pages, 0);
    EXPECT_TRUE(added.empty());
}

// While the web pages can run, the login and the account change are theirs:
// the login gives its job as the native one does, the change counts only
// when it ended with OK, status 0 and a changed account.
TEST_F(CloudLoginTest, PageHooksUseTheWebPagesWhileAvailable)
{
    std::string added;
    CloudDialogHooks hooks = Hooks(&added);
    int native = 0;
    hooks.runner = [&](QDialog&) { return ++native, 0; };
    struct Run {
        int mode;
        // The account the page was opened with, noted before the page changes the record.
        std::string username;
    };
    std::vector<Run> runs;
    // What the next page will report. The hook reads it when it runs, so a test sets it just
    // before each command.
    struct {
        int ended, opttype, status;
    } page{};
    hooks.web_pages = [&](QWidget*, int mode, CloudPageResult* result) {
        runs.push_back({mode, result->username});
        // The page has to receive an unused record; a leftover operation could otherwise be taken
        // for the page's own answer.
        EXPECT_EQ(result->opttype, kCloudOpNone);
        result->opttype = page.opttype;
        result->status = page.status;
        result->password = "from-the-page";
        return page.ended;
    };
    DevicePageCommands commands;
    FillCloudDialogCommands(commands, hooks);
    ASSERT_TRUE(commands.cloud_change);

    SetCloudWebPagesAvailable(false);
    commands.cloud_login(nullptr);
    EXPECT_EQ(native, 1);
    EXPECT_TRUE(runs.empty());
    // There is no native dialog for changing an account, so without web pages the command does
    // nothing and says no.
    EXPECT_FALSE(commands.cloud_change(nullptr, "bob"));
    EXPECT_TRUE(runs.empty());

    // The commands were filled while the pages were unavailable and are not filled again, so they
    // must ask for the flag each time they run.
    SetCloudWebPagesAvailable(true);
    page = {1, kCloudOpLoggedIn, 0};
    commands.cloud_login(nullptr);
    EXPECT_EQ(native, 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].mode, kCloudPageLogin);
    EXPECT_TRUE(added.empty());  // no workers: nothing added

    // The first row meets all three conditions and each row after it breaks one: the way the page
    // ended, the status, then the operation.
    const struct {
        int ended, opttype, status;
        bool changed;
    } changes[] = {
        {1, kCloudOpChanged, 0, true},
        {0, kCloudOpChanged, 0, false},
        {1, kCloudOpChanged, 1, false},
        {1, kCloudOpReminded, 0, false},
    };
    for (const auto& c : changes) {
        // Forgets the earlier rows, so the size of 1 below means that this change opened exactly
        // one page.
        runs.clear();
        page = {c.ended, c.opttype, c.status};
        EXPECT_EQ(commands.cloud_change(nullptr, "bob"), c.changed) << c.ended << " " << c.opttype << " " << c.status;
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].mode, kCloudPageChange);
        EXPECT_EQ(runs[0].username, "bob");
    }
    SetCloudWebPagesAvailable(false);
}

// ---- The account details ----

class CloudInfoTest : public CloudLoginTest {};

TEST_F(CloudInfoTest, FieldsFromTheReply)
{
    std::string asked;
    CloudEndpoint asked_at;
    // Fills locals of the test, which are read only after Loading() has turned false and the call
    // is over.
    env_.find = [&](const CloudEndpoint& e, const std::string& account, CloudAccountInfo* info) {
        asked = account;
        asked_at = e;
        info->mobile = "555";
        info->email = "bob@example.test";
        info->country = "NZ";
        info->login_count = 12;
        info->last_login_time = "2026-12-01";
        info->update_time = "2026-11-01";
        info->creation_time = "2025-01-01";
        return 0;
    };
    CCloudAccountInfoDlg d(env_);
    d.SetAccount("bob");
    EXPECT_EQ(d.windowTitle(), "Cloud account information");
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(d.Label(i)->text(), QString::fromStdString(CtrlText(cloudctl::kInfoLabels[i])));
        // The values are for reading only, so every field has to be disabled.
        EXPECT_FALSE(d.Value(i)->isEnabled());
    }
    d.show();
    ui_test::RunUntil([&] { return !d.Loading(); });
    EXPECT_EQ(asked, "bob");
    // In the order of the rows. Row 0 comes from SetAccount and row 3 from the endpoint's host;
    // the other seven are what the find call filled in.
    const char* want[] = {"bob", "555", "bob@example.test", "intl.test", "NZ", "12", "2026-12-01", "2026-11-01",
                          "2025-01-01"};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(d.Value(i)->text().toStdString(), want[i]);
    EXPECT_TRUE(d.Value(0)->isVisible());
    EXPECT_TRUE(boxes_.boxes.empty());
}

TEST_F(CloudInfoTest, EveryFailureIsANetworkError)
{
    // The login shows a service error under its own code, but this dialog turns each of these
    // three codes into the network error.
    for (int code : {kAppCloudServiceError, kAppParameterError, kAppNetworkError}) {
        SCOPED_TRACE(code);
        boxes_.boxes.clear();
        // Set before the dialog is built, because the dialog takes env_ in its constructor. The
        // code is captured by value, so each round returns its own.
        env_.find = [code](const CloudEndpoint&, const std::string&, CloudAccountInfo* info) {
            // A failed call may have filled part of the record. None of it may be shown, which is
            // why all nine fields are checked for being empty.
            info->mobile = "partial";
            return code;
        };
        CCloudAccountInfoDlg d(env_);
        d.SetAccount("bob");
        d.show();
        ui_test::RunUntil([&] { return !d.Loading(); });
        ASSERT_EQ(boxes_.boxes.size(), 1u);
        EXPECT_EQ(boxes_.boxes[0].text, ErrorText(kAppNetworkError));
        for (int i = 0; i < 9; ++i)
            EXPECT_TRUE(d.Value(i)->text().isEmpty());
    }
}

}  // namespace
