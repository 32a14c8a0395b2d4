// The recording-plan page offscreen over a scripted recording server and
// registry: the layout of the three modes and the root colour in a grab,
// the enable box, Save and Copy through the controls, the notifications
// (the registry's type 2 as the picker's list, with a send).
#include "plan_video_dlg.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>

#include "channel_copy_dlg.h"
#include "device_list_change.h"
#include "gui_call_queue.h"
#include "language.h"
#include "message_hub.h"
#include "plan_page_fixture.h"
#include "record_time_cfg.h"
#include "text_ids.h"
#include "ui_test_support.h"
#include "ui_texts.h"

using namespace talvoro;
using client_test::FakePickerSource;
using plan_test::Fixture;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("plan_video_dlg_ui"));

using F = FakePickerSource;

// The mode list's label.
QLabel* ModeLabel(const CPlanVideoDlg& page)
{
    for (QLabel* l : page.findChildren<QLabel*>())
        if (l->property(kCtrlIdProperty).toInt() == plan_ctrl::kModeLabel)
            return l;
    return nullptr;
}

bool NearColour(const QImage& image, QRgb colour)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (std::abs(qRed(p) - qRed(colour)) < 12 && std::abs(qGreen(p) - qGreen(colour)) < 12 &&
                std::abs(qBlue(p) - qBlue(colour)) < 12)
                return true;
        }
    return false;
}

TEST(PlanPageTest, LayoutOfEachMode)
{
    for (int32_t mode : {1, 2, 3}) {
        SCOPED_TRACE(mode);
        Fixture f(mode, {{1, 1, 0b01, 2}});
        f.Loaded();
        CPlanVideoDlg& p = *f.page;
        const QImage grab = p.grab().toImage();
        EXPECT_EQ(grab.pixel(p.width() - 2, p.height() - 2), qRgb(255, 255, 255)) << "white background";
        const int w = p.width(), h = p.height();
        const QRect global(10, 0, w - 20, h / 3);
        const QRect channel(10, h / 3, w - 20, h - h / 3 - 45);
        EXPECT_EQ(p.GlobalGroup()->geometry(), global);
        EXPECT_EQ(p.ChannelGroup()->geometry(), channel);
        EXPECT_EQ(p.GlobalGroup()->isVisible(), mode == 1);
        EXPECT_EQ(p.ChannelGroup()->isVisible(), mode == 1);
        EXPECT_EQ(p.Tree()->isVisible(), mode == 1);
        EXPECT_EQ(p.Roots()->isVisible(), mode == 1);
        EXPECT_EQ(p.StorageList()->isVisible(), mode == 1);
        EXPECT_EQ(p.CopyButton()->isVisible(), mode == 1);
        EXPECT_EQ(p.AutoNote()->isVisible(), mode == 2);
        EXPECT_TRUE(p.ModeList()->isVisible());
        EXPECT_TRUE(p.SaveButton()->isVisible());
        EXPECT_FALSE(p.Pen(4)->isVisible()) << "the event pen stays hidden";
        EXPECT_EQ(p.SaveButton()->size(), QSize(105, 28));
        const QRect save = p.SaveButton()->geometry();
        // The lists start after the labels, at 120 or the longer label's width.
        EXPECT_EQ(p.ModeList()->x(), ModeLabel(p)->geometry().right() + 1);
        EXPECT_GE(ModeLabel(p)->width(), 120);
        if (mode == 1) {
            EXPECT_EQ(p.Roots()->geometry(), QRect(global.x() + 10, global.y() + 20, global.width() / 2 - 110,
                                                   global.height() - 30));
            EXPECT_EQ(ModeLabel(p)->x(), global.x() + global.width() / 2);
            EXPECT_EQ(p.StorageList()->y(), p.ModeList()->y() + 40);
            const QRect copy = p.CopyButton()->geometry();
            EXPECT_TRUE(channel.contains(copy));
            EXPECT_GT(copy.x(), channel.center().x());
            EXPECT_GT(copy.y(), channel.center().y());
            EXPECT_EQ(save.x(), copy.x());
            EXPECT_GT(save.y(), channel.bottom()) << "Save below the channel group";
            EXPECT_LE(save.bottom(), h);
            EXPECT_FALSE(p.SaveButton()->isEnabled()) << "no channel selected";
            // Root A is in the disk map: ticked and drawn in the plan colour.
            EXPECT_EQ(p.Roots()->topLevelItem(0)->checkState(0), Qt::Checked);
            EXPECT_EQ(p.Roots()->topLevelItem(1)->checkState(0), Qt::Unchecked);
            const QRect row_a = p.Roots()->visualItemRect(p.Roots()->topLevelItem(0));
            const QRect row_b = p.Roots()->visualItemRect(p.Roots()->topLevelItem(1));
            const QImage roots = p.Roots()->viewport()->grab().toImage();
            EXPECT_TRUE(NearColour(roots.copy(row_a), kPlanRootColour));
            EXPECT_FALSE(NearColour(roots.copy(row_b), kPlanRootColour));
        } else {
            EXPECT_EQ(ModeLabel(p)->x(), global.x() + 10) << "rows at the group's left edge";
            EXPECT_GT(save.x(), p.StorageList()->geometry().right()) << "Save beside the storage row";
            EXPECT_LE(std::abs(save.center().y() - p.StorageList()->geometry().center().y()), 4);
            EXPECT_TRUE(p.SaveButton()->isEnabled());
        }
    }
}

TEST(PlanPageTest, SelectionEnableBoxAndSave)
{
    Fixture f(1, {{1, 1, 0b01, 2}});
    f.Loaded();
    CPlanVideoDlg& p = *f.page;
    ui_test::ScriptedPresenter presenter;

    // Copy on a channel without plan: -67, no picker.
    f.Click(F::kNvr, 1);
    EXPECT_TRUE(p.SaveButton()->isEnabled());
    EXPECT_EQ(p.ClickCopy(), kAppChoosePath);
    EXPECT_TRUE(f.picker_calls.empty());
    ASSERT_EQ(presenter.boxes.size(), 1u);

    // The enable box on an unplanned channel fills the week with "A" and
    // takes the normal pen.
    p.ClickPen(0);
    p.ClickEnable();
    schedora::RecordChannelRow week;
    p.Editor()->GetWeekSchedule(week);
    EXPECT_EQ(week.TimeSegment[3], std::string(24, 'A'));
    EXPECT_EQ(p.Editor()->Pen(), 1);

    // Save: the device first (6), then the channel (10), confirmed beside
    // Save; the second channel only 10; again unchanged: nothing.
    const std::string saved = ClientLanguage().LanguageText(kErrorDescription, 488);
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(p.ClickSave(), 0);
    EXPECT_EQ(f.Ops(), (std::vector<int>{6, 10}));
    EXPECT_EQ(p.SavedNote()->text().toStdString(), saved);
    EXPECT_TRUE(p.SavedNote()->isVisible());
    EXPECT_LT(p.SavedNote()->geometry().right(), p.SaveButton()->x());
    f.Click(F::kNvr, 2);
    EXPECT_TRUE(p.SavedNote()->text().isEmpty()) << "it told of the other channel";
    p.ClickEnable();
    EXPECT_EQ(p.ClickSave(), 0);
    EXPECT_EQ(f.Ops(), (std::vector<int>{6, 10, 10}));
    EXPECT_EQ(p.ClickSave(), 0);
    EXPECT_EQ(f.Ops(), (std::vector<int>{6, 10, 10}));
    // The planned channel is drawn in the plan colour.
    EXPECT_EQ(p.FindItem(F::kNvr, 2).data(Qt::ForegroundRole).value<QColor>(), QColor::fromRgb(kPlanRootColour));
    EXPECT_FALSE(p.FindItem(F::kNvr, 3).data(Qt::ForegroundRole).isValid());

    // On a planned channel the enable box only ticks: the week stays.
    f.Click(F::kNvr, 1);
    EXPECT_TRUE(p.EnableBox()->property("checked_state").toBool());
    p.ClickPen(0);
    p.Editor()->SetWeekSchedule(schedora::RecordChannelRow{});
    p.ClickEnable();  // off
    p.ClickEnable();  // on again
    EXPECT_TRUE(p.EnableBox()->property("checked_state").toBool());
    p.Editor()->GetWeekSchedule(week);
    EXPECT_EQ(week.TimeSegment[0], std::string(24, '0'));
    EXPECT_EQ(p.Editor()->Pen(), 0);

    // Copy on a planned channel runs the picker.
    EXPECT_EQ(p.ClickCopy(), 0);
    EXPECT_EQ(f.picker_calls, (std::vector<int>{F::kNvr * 100 + 1}));

    // A refused mode change is shown and the list goes back to the
    // server's mode.
    f.server.refuse[3] = kAppUnexpected;
    p.ModeList()->setCurrentIndex(p.ModeList()->findData(3));
    EXPECT_EQ(p.ClickSave(), kAppUnexpected);
    EXPECT_EQ(p.ModeList()->currentData().toInt(), 1);
    EXPECT_EQ(f.plan->Strategy().StrategyMode, 1);
    EXPECT_TRUE(p.SavedNote()->text().isEmpty()) << "nothing stored: no confirmation";

    // Mode 2 adds every device; one the server refuses is shown, and
    // nothing is confirmed.
    f.server.refuse[3] = 0;
    f.server.refuse[6] = kAppUnexpected;
    p.ModeList()->setCurrentIndex(p.ModeList()->findData(2));
    EXPECT_EQ(p.ClickSave(), kAppUnexpected);
    EXPECT_TRUE(p.SavedNote()->text().isEmpty());
}

// A hub window standing for the registered picker: what it was handed, read
// while the message is handled.
struct PickerWindow {
    QObject owner;
    std::vector<std::string> seen;
    WindowId id = kNoWindow;
    explicit PickerWindow(QtMessageHub& hub)
    {
        id = hub.OpenWindow(&owner, [this](const HubMessage& m) {
            const DeviceListNotice n = DecodeDeviceListChanged(m.wparam, m.lparam);
            std::string text = std::to_string(n.type) + ":";
            for (int32_t d : n.deleted)
                text += std::to_string(d) + ",";
            if (n.device)
                text += n.device->alias;
            if (n.type == 1)
                text += std::to_string(n.id);
            seen.push_back(text);
        });
    }
};

TEST(PlanPageTest, NotificationsFollowTheRegistryAndReachThePicker)
{
    Fixture f(2);
    f.Loaded();
    CPlanVideoDlg& p = *f.page;
    PickerWindow picker(f.hub);
    p.HandleMessage({kUmRegisterNotifyWindow, 0, intptr_t(picker.id), nullptr});
    EXPECT_EQ(p.NotifyWindow(), picker.id);

    // Type 2 as the registry lends it, a zero-terminated list of ids: the
    // tree loses both devices, one Operate 8 names both (not the list's
    // address read as an id), the picker gets the list at once.
    ASSERT_TRUE(p.FindItem(F::kNvr).isValid());
    ASSERT_TRUE(p.FindItem(F::kOnvif).isValid());
    const DeletedDeviceList deleted({F::kNvr, F::kOnvif});
    p.HandleMessage({kUmDeviceListChanged, deleted.WParam(), 2, nullptr});
    EXPECT_FALSE(p.FindItem(F::kNvr).isValid());
    EXPECT_FALSE(p.FindItem(F::kOnvif).isValid());
    ASSERT_EQ(f.server.removals.size(), 1u);
    std::vector<uint64_t> removed;
    for (const auto& e : f.server.removals[0].entries)
        removed.push_back(e.DeviceId);
    EXPECT_EQ(removed, (std::vector<uint64_t>{uint64_t(F::kNvr), uint64_t(F::kOnvif)}));
    EXPECT_EQ(picker.seen, (std::vector<std::string>{"2:13,11,"}));

    // Type 3 (a record sent): Operate 7 and the new alias, forwarded by send.
    DeviceRecord renamed = f.source.Find(F::kCamera)->record;
    renamed.alias = "Gate";
    f.source.Find(F::kCamera)->record.alias = "Gate";
    p.HandleMessage({kUmDeviceListChanged, reinterpret_cast<intptr_t>(&renamed), 3, nullptr});
    EXPECT_EQ(f.Ops(), (std::vector<int>{8, 7}));
    EXPECT_EQ(p.FindItem(F::kCamera).data().toString().toStdString(), "Gate");
    EXPECT_EQ(picker.seen.back(), "3:Gate");

    // Type 1 in mode 2: the new device goes into the automatic plan at once;
    // the picker hears of it by post.
    f.source.devices.push_back(F::Device(20, F::kHall, kProtocolK2V, kDeviceCamera, 2, "New"));
    p.HandleMessage({kUmDeviceListChanged, 20, 1, nullptr});
    EXPECT_EQ(f.Ops(), (std::vector<int>{8, 7, 6, 10, 10}));
    EXPECT_TRUE(p.FindItem(20, 1).isValid());
    ui_test::RunUntil([&] { return picker.seen.size() == 3; });
    EXPECT_EQ(picker.seen.back(), "1:20");
    // A KXP2P device is neither shown nor sent.
    f.source.devices.push_back(F::Device(21, F::kHall, kProtocolKXP2P, kDeviceCamera, 1, "P2P"));
    p.HandleMessage({kUmDeviceListChanged, 21, 1, nullptr});
    EXPECT_FALSE(p.FindItem(21).isValid());
    EXPECT_EQ(f.Ops().size(), 5u);
    for (const SchedoraDevice& d : f.server.added_devices)
        EXPECT_NE(d.protocol, kProtocolKXP2P);
}

}  // namespace
