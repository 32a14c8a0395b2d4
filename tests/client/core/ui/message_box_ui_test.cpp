// The Qt message boxes and texts on widgets, offscreen: what a box shows,
// what each way of closing it answers, a box asked for from a worker
// thread, and language texts set on menus and dialog items.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "language.h"
#include "qt_message_box.h"
#include "test_support.h"
#include "ui_texts.h"
#include "ui_test_support.h"

namespace fs = std::filesystem;

namespace talvoro {
namespace {

::testing::Environment* const g_qt =
    ::testing::AddGlobalTestEnvironment(new ui_test::QtEnvironment("message_box_ui_test"));

// ASSERT_TRUE needs a function returning void, and a failure here leaves App() alone: the calling
// test is marked failed but runs on.
void App() { ASSERT_TRUE(qobject_cast<QApplication*>(qApp)); }

// Acts on the next modal box once it is shown.
void AnswerNextBox(std::function<void(ModelMessageBox&)> act)
{
    // The box runs its own event loop inside Present, so the answer has to be arranged beforehand.
    // The timer is created on the GUI thread and fires in whichever loop runs there, that of the
    // box included.
    auto* timer = new QTimer(qApp);
    // Timeouts that find no box change nothing and the timer tries again, which leaves the box as
    // long as it needs to appear.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act] {
        if (auto* box = dynamic_cast<ModelMessageBox*>(QApplication::activeModalWidget())) {
            // Stopped before act runs, since act may handle events and a second timeout would then
            // answer twice. deleteLater is needed because the timer is still emitting its own
            // signal, and deleting it here would also destroy the running lambda.
            timer->stop();
            timer->deleteLater();
            act(*box);
        }
    });
    timer->start(5);
}

QAbstractButton* ButtonOf(ModelMessageBox& box, QMessageBox::StandardButton which)
{
    return box.button(which);
}

void PressEscape(ModelMessageBox& box)
{
    // sendEvent delivers the key straight to the box before returning, so the test depends neither
    // on keyboard focus nor on a window system.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&box, &press);
}

TEST(QtMessageBoxTest, BoxShowsTheModel)
{
    App();
    // kDefButton2 counts along the buttons of the box: of Yes and No the second is No, which is
    // what defaultButton() is checked for below.
    const MessageBoxModel question = MakeMessageBox("Cap", "<b>Delete?</b>", mb::kYesNo | mb::kIconQuestion | mb::kDefButton2);
    ModelMessageBox box(nullptr, question);
    EXPECT_EQ(box.windowTitle(), "Cap");
    EXPECT_EQ(box.text(), "<b>Delete?</b>");
    EXPECT_EQ(box.textFormat(), Qt::PlainText);  // texts come from files: no markup
    EXPECT_EQ(box.icon(), QMessageBox::Question);
    EXPECT_EQ(box.buttons().size(), 2);
    EXPECT_EQ(box.defaultButton(), box.button(QMessageBox::No));

    ModelMessageBox error(nullptr, MakeMessageBox("Cap", "Offline", mb::kOk | mb::kIconError));
    EXPECT_EQ(error.icon(), QMessageBox::Critical);
    EXPECT_EQ(error.buttons().size(), 1);
    EXPECT_EQ(error.Result(), kIdOk);  // closed without a click
}

TEST(QtMessageBoxTest, EachWayOfClosingGivesItsResult)
{
    App();
    QtMessageBoxPresenter presenter;
    struct Case {
        const char* what;
        uint32_t flags;
        std::function<void(ModelMessageBox&)> act;
        int expected;
    };
    const Case cases[] = {
        {"Yes clicked", mb::kYesNo, [](ModelMessageBox& b) { ButtonOf(b, QMessageBox::Yes)->click(); }, kIdYes},
        {"Escape ignored on Yes/No, then No", mb::kYesNo,
         [](ModelMessageBox& b) {
             // A Yes/No box has no answer that means cancel, so neither Escape nor close() may end
             // it. The final click on No is what lets Present return.
             PressEscape(b);
             b.close();
             EXPECT_TRUE(b.isVisible());
             ButtonOf(b, QMessageBox::No)->click();
         },
         kIdNo},
        {"Escape on OK/Cancel is Cancel", mb::kOkCancel, [](ModelMessageBox& b) { PressEscape(b); }, kIdCancel},
        {"Escape on a lone OK is OK", mb::kOk, [](ModelMessageBox& b) { PressEscape(b); }, kIdOk},
        {"Continue of Cancel/Try/Continue", mb::kCancelTryContinue,
         [](ModelMessageBox& b) {
             // QMessageBox has no standard button for Continue, so it is found by its caption
             // instead of through ButtonOf.
             for (QAbstractButton* button : b.buttons())
                 if (button->text() == "Continue")
                     button->click();
         },
         kIdContinue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Has to come before Present, which returns only after its box has been answered. The
        // other way round the test would hang.
        AnswerNextBox(c.act);
        EXPECT_EQ(presenter.Present(nullptr, MakeMessageBox("Cap", "Text", c.flags)), c.expected);
    }
}

TEST(QtMessageBoxTest, WorkerThreadWaitsForTheGuiThread)
{
    App();
    QtMessageBoxPresenter presenter;
    // -1 marks a result that has not arrived yet. The loop below relies on no answer having that
    // value.
    std::atomic<int> result{-1};
    AnswerNextBox([](ModelMessageBox& b) { ButtonOf(b, QMessageBox::Retry)->click(); });
    std::thread worker([&] { result = presenter.Present(nullptr, MakeMessageBox("Cap", "Text", mb::kRetryCancel)); });
    // The timer that answers the box belongs to this thread, so events must be handled here until
    // the result is in. Joining the worker first would leave both threads waiting for each other.
    while (result.load() == -1)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    EXPECT_EQ(result.load(), kIdRetry);
}

TEST(UiTextsTest, TextsGoToMenusAndDialogItems)
{
    App();
    testsupport::TempDir temp("client_ui_texts");
    fs::create_directories(fs::path(temp.path()) / "lan");
    const std::string saved = qEnvironmentVariable("TALVORO_HOME").toStdString();
    qputenv("TALVORO_HOME", QByteArray::fromStdString(temp.path()));

    // Positions count the separator too: 0 is first, 1 the separator, 2 the submenu, and 3 is
    // already past the end.
    QMenu menu;
    QAction* first = menu.addAction("first");
    // The action's data holds the command id by which the menu texts are set. The nested action
    // gets one as well, to show that the search by id goes down into submenus.
    first->setData(32771);
    menu.addSeparator();
    QMenu* sub = menu.addMenu("sub");
    QAction* nested = sub->addAction("nested");
    nested->setData(32772);
    QDialog dialog;
    auto* label = new QLabel("label", &dialog);
    label->setProperty(kCtrlIdProperty, 1001);
    auto* button = new QPushButton("button", &dialog);
    button->setProperty(kCtrlIdProperty, 1002);

    SelectLanguage();  // no language file: nothing changes
    SetMenuTextByPos(&menu, 0, 500);
    SetCtrlText(&dialog, 1001, CtrlTextKind::DialogItem);
    EXPECT_EQ(first->text(), "first");
    EXPECT_EQ(label->text(), "label");

    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and is complete when SelectLanguage reads it.
    std::ofstream(fs::path(temp.path()) / "lan" / "en.ini")
        << "[language]\nid=0409\n[CTRLSTRINGTABLE]\n500=Tools\n1001=Name\n1002=Apply\n32771=Open\n32772=Close all\n"
           "600=Settings\n";
    // The first selection found no file, so the language has to be selected again before the new
    // texts can show.
    SelectLanguage();
    SetCtrlText(&menu, 32771, CtrlTextKind::MenuItem);
    SetMenuText(&menu, 32772, 32772);
    SetMenuTextByPos(&menu, 2, 500);
    SetMenuTextByPos(&menu, 3, 500);  // beyond the entries: nothing
    SetMenuTextByPos(&menu, -1, 500);
    SetCtrlText(&dialog, 1001, CtrlTextKind::DialogItem);
    SetCtrlText(&dialog, 1002, CtrlTextKind::DialogItem);
    // No control of the dialog has the id 600. For the Window kind the number just picks the text,
    // which becomes the title.
    SetCtrlText(&dialog, 600, CtrlTextKind::Window);
    EXPECT_EQ(first->text(), "Open");
    EXPECT_EQ(nested->text(), "Close all");
    EXPECT_EQ(sub->title(), "Tools");
    EXPECT_EQ(label->text(), "Name");
    EXPECT_EQ(button->text(), "Apply");
    EXPECT_EQ(dialog.windowTitle(), "Settings");
    EXPECT_FALSE(OpenHelpFile());  // the file names no help file

    // An unset variable was read as an empty string, so an empty saved value means removing the
    // variable again. Later tests in this process would otherwise look in the deleted folder.
    qputenv("TALVORO_HOME", QByteArray::fromStdString(saved));
    if (saved.empty())
        qunsetenv("TALVORO_HOME");
}

}  // namespace
}  // namespace talvoro
