// The device page and the client's settings panel as the program
// assembles them (the very functions main calls), in English, offscreen,
// at the main window's default size and at 1200 x 728, over a simulated
// recorder reached through libOmnivane.so: every text fits its widget.
// Every window the device page's buttons and menus open (add, modify,
// areas, upgrade, configuration, QR code, the device's settings window of
// the library...) is walked page by page, whatever pages it has, so that a
// new page or dialog is covered without a change here.
#include <gtest/gtest.h>

#include <QTableWidget>
#include <QTest>
#include <cstdlib>

#include "devmgr_dlg.h"
#include "devsim_client_fixture.h"
#include "language.h"
#include "main_window_env.h"
#include "text_fit.h"
#include "ui_test_support.h"
#include "user_store.h"
#include "window_assembly.h"

using namespace talvoro;
using text_fit::Clipped;

// The program's Qt environment is pages_text_fit_test.cpp's.
namespace {

// The device page and the client's settings as the program assembles
// them, the device's settings window the program's too.
class DevicePagesTextFit : public client_test::DevsimClientTest {
protected:
    DevicePagesTextFit() : DevsimClientTest("device_pages_text_fit") {}
    void SetUp() override
    {
        setenv("TALVORO_HOME", dir_.path().c_str(), 1);
        ASSERT_NO_FATAL_FAILURE(StartClient("Entrance recorder", 5000));
        AssembleWindow(LibrarySettingsWindowCalls());
        window_->SelectPanel(panel::kDevices);
        page_ = dynamic_cast<CDevmgrDlg*>(window_->Panel(panel::kDevices));
        ASSERT_TRUE(page_);
        ASSERT_TRUE(DeviceOnline(*page_, 20000)) << "the simulator never came online on the page";
    }
    void TearDown() override
    {
        if (window_)
            window_->ClosePanels();
        CloseClient();
    }
    void SelectDevice()
    {
        QTableWidget* list = page_->DeviceList();
        list->clearSelection();
        list->selectionModel()->select(list->model()->index(page_->DeviceRow(id_), 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
        ui_test::Flush();
    }

    CDevmgrDlg* page_ = nullptr;
    ui_test::ScriptedPresenter boxes_;  // questions answered with their default (no)
};

TEST_F(DevicePagesTextFit, TheDevicePageItsWindowsAndTheSettingsFit)
{
    const QSize default_size = window_->size();
    const struct {
        const char* name;
        QSize size;
    } sizes[] = {{"default size", default_size}, {"1200 x 728", QSize(1200, 728)}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.name);
        window_->resize(s.size);
        for (int p : {panel::kDevices, panel::kSettings}) {
            SCOPED_TRACE(p);
            window_->SelectPanel(p);
            QTest::qWait(50);
            QWidget* page = window_->Panel(p);
            if (!page)
                continue;  // a panel the main window draws itself
            ui_test::SaveGrab(window_.get(), "text_fit_" + std::to_string(p) + "_" + std::to_string(s.size.width()));
            for (const std::string& c : Clipped(page))
                ADD_FAILURE() << c;
            // The lists' cells too (the device's name whole while other
            // columns have room), once their columns followed the size.
            if (p == panel::kDevices)
                for (QTableView* list : {page_->DeviceList(), page_->ProbeList()})
                    for (const std::string& c : text_fit::ClippedCells(list))
                        ADD_FAILURE() << c;
        }
    }

    // Every window the device page opens: its buttons, then the menus of a
    // selected device and of the local area.
    window_->SelectPanel(panel::kDevices);
    text_fit::WindowWalker walker(window_.get());
    walker.grab = [](QWidget* window, const std::string& name) { ui_test::SaveGrab(window, "text_fit_" + name); };
    // The dialogs' lists: every cell whole, no horizontal scroll bar (the
    // upgrade dialog's status column).
    walker.more = [](QWidget* window) {
        std::vector<std::string> out;
        for (QTableView* list : window->findChildren<QTableView*>())
            if (list->isVisibleTo(window))
                for (const std::string& c : text_fit::ClippedCells(list))
                    out.push_back(c);
        return out;
    };
    SelectDevice();
    for (QAbstractButton* b : page_->findChildren<QAbstractButton*>()) {
        if (!b->isVisibleTo(page_) || !b->isEnabled() || b->isCheckable())
            continue;
        SCOPED_TRACE(b->text().toStdString() + " " + b->objectName().toStdString());
        b->click();
        ui_test::Flush();
        SelectDevice();
    }
    std::vector<int> commands;
    if (std::unique_ptr<QMenu> menu = page_->DeviceMenu())
        for (QAction* a : menu->actions())
            if (a->isEnabled())
                commands.push_back(a->data().toInt());
    if (std::unique_ptr<QMenu> menu = page_->AreaMenuFor(1))
        for (QAction* a : menu->actions())
            if (a->isEnabled())
                commands.push_back(a->data().toInt());
    for (int command : commands) {
        SCOPED_TRACE(command);
        SelectDevice();
        page_->RunCommand(command);
        ui_test::Flush();
    }
    ui_test::Flush();
    std::string all;
    for (const std::string& w : walker.walked)
        all += w + " ";
    SCOPED_TRACE("walked: " + all);
    for (const char* expected : {"CInsertDeviceDlg", "SettingsWindow", "CUpgradeDevice"})
        EXPECT_NE(all.find(expected), std::string::npos) << "never opened: " << expected;
    for (const std::string& c : walker.clipped)
        ADD_FAILURE() << c;
}

}  // namespace
