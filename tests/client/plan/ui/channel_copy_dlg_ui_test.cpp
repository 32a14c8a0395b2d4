// The channel copy picker offscreen over a scripted registry: the tree it
// shows, the device / first-channel check link through the item model, Copy
// and its error box, the close box, the plan colour, the registration with
// the plan page through the hub and the forwarded notifications.
#include "channel_copy_dlg.h"

#include <QAbstractItemModelTester>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include "fake_picker_source.h"
#include "language.h"
#include "message_box.h"
#include "message_hub.h"
#include "test_support.h"
#include "text_ids.h"
#include "ui_test_support.h"

using namespace talvoro;
using client_test::FakeChannelPlans;
using client_test::FakePickerSource;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("channel_copy_dlg_ui"));

using F = FakePickerSource;

// "area{device[channel ...] ...} ..." from the item model, "*" after checked items.
std::string Describe(const QStandardItemModel& m)
{
    // A ticked recorder with its first channel ticked comes out as "Recorder*[0* 1 2 3]". Channels
    // are printed by the id stored in the item and not by their text, so a renamed channel leaves
    // the string unchanged. Areas never get a star.
    std::string out;
    auto mark = [](const QStandardItem* i) { return i->checkState() == Qt::Checked ? "*" : ""; };
    for (int a = 0; a < m.rowCount(); ++a) {
        const QStandardItem* area = m.item(a);
        out += (a ? " " : "") + area->text().toStdString() + "{";
        for (int d = 0; d < area->rowCount(); ++d) {
            const QStandardItem* dev = area->child(d);
            out += (d ? " " : "") + dev->text().toStdString() + mark(dev) + "[";
            for (int c = 0; c < dev->rowCount(); ++c)
                out += (c ? " " : "") + std::to_string(dev->child(c)->data(kPickerIdRole).toInt()) + mark(dev->child(c));
            out += "]";
        }
        out += "}";
    }
    return out;
}

void Tick(QStandardItem* item, bool on)
{
    // ASSERT leaves only this helper, not the test that called it; it is there to keep a missing
    // item from being dereferenced. Changing the state makes the model report the item as changed,
    // and that is what sets off the link between a device and its first channel.
    ASSERT_TRUE(item);
    item->setCheckState(on ? Qt::Checked : Qt::Unchecked);  // what a click on the box does
}

// gtest makes a new fixture for each test, so plans and recorded boxes start empty. The dialog
// keeps using the source while it is open, so dialogs are local to the tests and are gone before
// these members are destroyed.
class CopyDlgTest : public ::testing::Test {
protected:
    void SetUp() override { source_.AddStandardSet(); }
    FakePickerSource source_;
    FakeChannelPlans plans_;
    ui_test::ScriptedPresenter presenter_;
};

TEST_F(CopyDlgTest, TreeLeavesOutSourceKxp2pAndCloud)
{
    CChannelCopyDlg dlg(source_, &plans_, F::kSource, 0);
    dlg.show();
    EXPECT_EQ(Describe(*dlg.Model()), "default area{Door[0]} Hall{Onvif cam[0] Recorder[0 1 2 3]}");
    EXPECT_EQ(dlg.windowTitle().toStdString(), CtrlText(683));
    // Needed beside the comparison above: if the text were missing from the language table, both
    // sides would be empty and would still match.
    EXPECT_FALSE(dlg.windowTitle().isEmpty());
    EXPECT_EQ(dlg.CopyButton()->text().toStdString(), CtrlText(1505));
    EXPECT_FALSE(dlg.CopyButton()->text().isEmpty());
    // Areas and devices expanded; pictures of 24 x 24 by kind and state.
    const QModelIndex hall = dlg.Model()->index(1, 0);
    EXPECT_TRUE(dlg.Tree()->isExpanded(hall));
    EXPECT_TRUE(dlg.Tree()->isExpanded(dlg.FindItem(F::kNvr)->index()));
    EXPECT_EQ(dlg.Tree()->iconSize(), QSize(24, 24));
    for (QStandardItem* item : {dlg.Model()->item(0), dlg.FindItem(F::kNvr), dlg.FindItem(F::kNvr, 1)})
        EXPECT_FALSE(item->icon().isNull()) << item->text().toStdString();
    // The offline NVR shows the offline picture, the online camera the camera.
    const QImage nvr = dlg.FindItem(F::kNvr)->icon().pixmap(24, 24).toImage();
    const QImage door = dlg.FindItem(F::kCamera)->icon().pixmap(24, 24).toImage();
    // The pictures are compared as images because QIcon has no equality. Both are rendered at the
    // same size, so a difference comes from the picture and not from scaling.
    EXPECT_NE(nvr, door);
}

TEST_F(CopyDlgTest, TickingTheNvrTicksItsFirstChannelAndCopyReturnsIt)
{
    CChannelCopyDlg dlg(source_, &plans_, F::kSource, 0);
    dlg.show();
    // The link works both ways. Ticking the device ticks channel 0, unticking channel 0 clears the
    // device, and ticking channel 0 brings the device's tick back. Channels 1 to 3 stay as they
    // are throughout.
    Tick(dlg.FindItem(F::kNvr), true);
    EXPECT_EQ(Describe(*dlg.Model()), "default area{Door[0]} Hall{Onvif cam[0] Recorder*[0* 1 2 3]}");
    Tick(dlg.FindItem(F::kNvr, 0), false);
    EXPECT_EQ(Describe(*dlg.Model()), "default area{Door[0]} Hall{Onvif cam[0] Recorder[0 1 2 3]}");
    Tick(dlg.FindItem(F::kNvr, 0), true);
    EXPECT_EQ(Describe(*dlg.Model()), "default area{Door[0]} Hall{Onvif cam[0] Recorder*[0* 1 2 3]}");

    QTest::mouseClick(dlg.CopyButton(), Qt::LeftButton);
    EXPECT_TRUE(presenter_.boxes.empty());
    EXPECT_EQ(dlg.result(), kChannelCopyResult);
    EXPECT_FALSE(dlg.isVisible());
    // Two boxes are ticked but there is one target: the device's own tick does not count as
    // another.
    ASSERT_EQ(dlg.Result().size(), 1u);
    EXPECT_EQ(dlg.Result()[0].DeviceId, uint64_t(F::kNvr));
    EXPECT_EQ(dlg.Result()[0].Channel, 0);
}

TEST_F(CopyDlgTest, CopyWithNothingTickedShowsTheBoxAndStays)
{
    CChannelCopyDlg dlg(source_, &plans_, F::kSource, 0);
    dlg.show();
    QTest::mouseClick(dlg.CopyButton(), Qt::LeftButton);
    // Has to stop the test when no box was shown, as the next lines index the first one.
    ASSERT_EQ(presenter_.boxes.size(), 1u);
    EXPECT_EQ(presenter_.boxes[0], *ErrorBox(ClientLanguage(), kAppChooseCopyTargets));
    // The literal text is checked as well, since the comparison above takes both sides from the
    // same source and would pass with a wrong wording.
    EXPECT_EQ(presenter_.boxes[0].text, "Please choose the copy targets.");
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_TRUE(dlg.Result().empty());
    // Enter and Escape do nothing.
    QTest::keyClick(&dlg, Qt::Key_Escape);
    // A QDialog normally closes on Escape and lets Enter press a default button. The dialog
    // staying visible rules out the first, and the box count staying at 1 shows that Enter did not
    // press Copy again.
    QTest::keyClick(&dlg, Qt::Key_Return);
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(presenter_.boxes.size(), 1u);
}

TEST_F(CopyDlgTest, CloseBoxReturnsTwoAndNothing)
{
    CChannelCopyDlg dlg(source_, &plans_, F::kSource, 0);
    dlg.show();
    // A channel is ticked first, so the empty result shows that closing throws the choice away and
    // not merely that nothing was chosen.
    Tick(dlg.FindItem(F::kNvr, 2), true);
    EXPECT_TRUE(dlg.close());
    // The same result code as after a successful copy, so a caller can tell the two apart only by
    // whether the list of targets is empty.
    EXPECT_EQ(dlg.result(), kChannelCopyResult);
    EXPECT_TRUE(dlg.Result().empty());
}

TEST_F(CopyDlgTest, PlannedChannelDrawnInPlanColourAndChoosable)
{
    // Entered before the dialog is made, so the tree is built with the plan already known.
    plans_.plans.insert({uint64_t(F::kNvr), 2});
    CChannelCopyDlg dlg(source_, &plans_, F::kSource, 0);
    dlg.show();
    const QColor planned = dlg.FindItem(F::kNvr, 2)->index().data(Qt::ForegroundRole).value<QColor>();
    EXPECT_EQ(planned, QColor(25, 191, 253));
    // An invalid value means that no colour was set and the view uses its normal text colour. The
    // planned channel's neighbour and its own device must stay that way.
    EXPECT_FALSE(dlg.FindItem(F::kNvr, 1)->index().data(Qt::ForegroundRole).isValid());
    EXPECT_FALSE(dlg.FindItem(F::kNvr)->index().data(Qt::ForegroundRole).isValid());

    // The plan colour reaches the screen: some pixel of that row has it.
    testsupport::TempDir dir("channel_copy_dlg_ui");
    const QString path = QString::fromStdString(dir.file("picker.png"));
    // PNG keeps pixels exactly, which the comparison with one precise colour relies on; a lossy
    // format would shift it.
    ASSERT_TRUE(dlg.grab().toImage().save(path, "PNG"));
    const QImage shot(path);
    ASSERT_FALSE(shot.isNull());
    const QRect row = dlg.Tree()->visualRect(dlg.FindItem(F::kNvr, 2)->index());
    // The row's rectangle is measured in the tree's viewport, but the picture covers the whole
    // dialog, so each point is moved by the viewport's place in the dialog.
    const QPoint offset = dlg.Tree()->viewport()->mapTo(&dlg, QPoint(0, 0));
    int hits = 0;
    // A row can be wider than the dialog, so x also stops at the picture's edge.
    for (int y = row.top(); y <= row.bottom(); ++y)
        for (int x = row.left(); x <= row.right() && x < shot.width(); ++x)
            hits += QColor(shot.pixel(QPoint(x, y) + offset)) == QColor(25, 191, 253);
    // One exact match is enough, because smoothed letter edges blend the colour with the
    // background.
    EXPECT_GT(hits, 0);

    Tick(dlg.FindItem(F::kNvr, 2), true);
    QTest::mouseClick(dlg.CopyButton(), Qt::LeftButton);
    // The plan only colours the channel: it can still be ticked and copied to. Ticking channel 2
    // gives one target and does not pull in channel 0.
    ASSERT_EQ(dlg.Result().size(), 1u);
    EXPECT_EQ(dlg.Result()[0].Channel, 2);
}

TEST(CopyDlgDecode, DeviceListChangedWords)
{
    // The 0 ends the list and is not an id itself, so the decoded list is 10 and 13.
    const int32_t ids[] = {10, 13, 0};
    DeviceRecord record;
    record.id = 13;
    record.alias = "Yard";
    AreaRecord area{0, 30, 2, "Lobby"};
    struct Case {
        const char* name;
        intptr_t wparam;
        intptr_t lparam;
        DeviceListNotice want;
    };
    // Fills in the plain values; the cases that carry a list, a device or an area add it
    // afterwards, leaving the other parts at their defaults.
    auto notice = [](int type, uint32_t flags, int32_t id) {
        DeviceListNotice n;
        n.type = type;
        n.flags = flags;
        n.id = id;
        return n;
    };
    DeviceListNotice deleted = notice(2, 0, 0);
    deleted.deleted = {10, 13};
    DeviceListNotice modified = notice(3, 0, 0);
    modified.device = record;
    DeviceListNotice added_area = notice(6, 0, 0);
    added_area.area = area;
    DeviceListNotice renamed_area = notice(7, 0, 0);
    renamed_area.area = area;
    // The low 16 bits of the second word are the type and the bits above them the flags: 12 | (5
    // << 16) gives type 12 with flags 5. The type decides whether the first word is an id or a
    // pointer, so the arrays and records pointed to must outlive the loop. A null list pointer for
    // type 2 yields an empty list.
    const Case cases[] = {
        {"1 device id", 20, 1, notice(1, 0, 20)},
        {"2 zero-terminated id list", reinterpret_cast<intptr_t>(ids), 2, deleted},
        {"3 the device record", reinterpret_cast<intptr_t>(&record), 3, modified},
        {"5 area id", 2, 5, notice(5, 0, 2)},
        {"6 the area record", reinterpret_cast<intptr_t>(&area), 6, added_area},
        {"7 the area record", reinterpret_cast<intptr_t>(&area), 7, renamed_area},
        {"12 with bit 16", 13, 12 | (1 << 16), notice(12, 1, 13)},
        {"12 with more bits", 13, 12 | (5 << 16), notice(12, 5, 13)},
        {"2 without a list", 0, 2, notice(2, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DeviceListNotice n = DecodeDeviceListChanged(c.wparam, c.lparam);
        EXPECT_EQ(n.type, c.want.type);
        EXPECT_EQ(n.flags, c.want.flags);
        EXPECT_EQ(n.id, c.want.id);
        EXPECT_EQ(n.deleted, c.want.deleted);
        EXPECT_EQ(n.device, c.want.device);
        EXPECT_EQ(n.area.has_value(), c.want.area.has_value());
        // The presence check above does not stop the test, so both sides are tested again before
        // use.
        if (n.area && c.want.area) {
            EXPECT_EQ(n.area->name, c.want.area->name);
        }
    }
}

TEST_F(CopyDlgTest, RegistersWithThePlanPageAndFollowsItsForwards)
{
    QtMessageHub hub;
    // Collects what the dialog sends to its page, so the registration can be examined without a
    // real plan page.
    std::vector<HubMessage> to_page;
    QObject page_owner;
    const WindowId page = hub.OpenWindow(&page_owner, [&](const HubMessage& m) { to_page.push_back(m); });
    // On the heap, so that the test can destroy it halfway and then ask the hub about its window.
    auto dlg = std::make_unique<CChannelCopyDlg>(source_, &plans_, F::kSource, 0);
    // Set before the dialog is shown, so that the owner is known by the time the dialog registers.
    dlg->SetNotifyOwner(&hub, page);
    // The rebuilds keep the model's contract (a broken one aborts the test).
    QAbstractItemModelTester tester(dlg->Model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    dlg->show();
    ui_test::Flush();
    ASSERT_EQ(to_page.size(), 1u);
    EXPECT_EQ(to_page[0].message, kUmRegisterNotifyWindow);
    // The message carries the dialog's own window id, which the page needs as the target for its
    // forwards.
    EXPECT_EQ(to_page[0].lparam, dlg->OwnWindow());
    ASSERT_NE(dlg->OwnWindow(), kNoWindow);
    // Copied, because the id is still needed after the dialog is gone.
    const WindowId own = dlg->OwnWindow();

    // The tree is read as soon as the send returns, so the dialog must have handled the message by
    // then. Pointers to local records are enough for the same reason.
    auto send = [&](unsigned message, intptr_t wparam, intptr_t lparam) {
        EXPECT_TRUE(hub.SendTo(own, {message, wparam, lparam, nullptr}));
        return Describe(*dlg->Model());
    };
    // Added while open: an ONVIF camera shows, a KXP2P device and a cloud
    // area do not.
    source_.devices.push_back(F::Device(20, F::kHall, kProtocolOnvif, kDeviceCamera, 2, "New"));
    source_.devices.push_back(F::Device(21, F::kHall, kProtocolKXP2P, kDeviceCamera, 1, "P2P 2"));
    // Camera 20 is already in the source but does not show yet: a notice brings in only the device
    // it names, not whatever else is new. It appears with the next notice.
    EXPECT_EQ(send(kUmDeviceListChanged, 21, 1), "default area{Door[0]} Hall{Onvif cam[0] Recorder[0 1 2 3]}");
    EXPECT_EQ(send(kUmDeviceListChanged, 20, 1),
              "default area{Door[0]} Hall{Onvif cam[0] Recorder[0 1 2 3] New[0 1]}");
    AreaRecord cloud{1, -40, 7, "cloud 2"};
    EXPECT_EQ(send(kUmDeviceListChanged, reinterpret_cast<intptr_t>(&cloud), 6),
              "default area{Door[0]} Hall{Onvif cam[0] Recorder[0 1 2 3] New[0 1]}");
    // The area reaches the dialog through the message alone and is shown though it has no devices,
    // as "Yard{}".
    AreaRecord yard{0, 41, 2, "Yard"};
    EXPECT_EQ(send(kUmDeviceListChanged, reinterpret_cast<intptr_t>(&yard), 6),
              "default area{Door[0]} Hall{Onvif cam[0] Recorder[0 1 2 3] New[0 1]} Yard{}");
    // Checks survive a rebuild.
    Tick(dlg->FindItem(F::kNvr, 3), true);
    // Zero-terminated, as the decoder expects. The camera goes but its area stays empty, and the
    // tick on channel 3 is kept; the recorder has no star because only its first channel is linked
    // to it.
    const int32_t gone[] = {F::kCamera, 0};
    EXPECT_EQ(send(kUmDeviceListChanged, reinterpret_cast<intptr_t>(gone), 2),
              "default area{} Hall{Onvif cam[0] Recorder[0 1 2 3*] New[0 1]} Yard{}");
    EXPECT_EQ(send(kUmDeviceListChanged, 41, 5), "default area{} Hall{Onvif cam[0] Recorder[0 1 2 3*] New[0 1]}");

    // Status: the NVR comes online, its picture changes.
    const QImage before = dlg->FindItem(F::kNvr)->icon().pixmap(24, 24).toImage();
    // The source is changed first, since the message holds only the device id and the new state
    // has to be looked up.
    source_.Find(F::kNvr)->online = true;
    send(kUmDeviceStatus, F::kNvr, 0);
    EXPECT_NE(dlg->FindItem(F::kNvr)->icon().pixmap(24, 24).toImage(), before);
    // Channel names.
    source_.names.push_back({{F::kNvr, 1}, "Gate"});
    // Sent after the name is in the source. The item is then found by device and channel number,
    // which a new name does not change.
    send(kUmDeviceChannelsLoaded, F::kNvr, 0);
    EXPECT_EQ(dlg->FindItem(F::kNvr, 1)->text(), "Gate");

    // The dialog's window goes with it.
    dlg.reset();
    // The hub must no longer know the window, or later forwards would be addressed to a destroyed
    // dialog.
    EXPECT_FALSE(hub.IsOpen(own));
}

}  // namespace
