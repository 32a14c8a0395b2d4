// The add-device dialog offscreen over a registry of the scripted device
// access library: grabs of the three modes (saved under grabs/), Escape,
// Enter and the close box, the manual add with its boxes and announcement.
#include "insert_device_fixture.h"

#include <QDir>
#include <QTest>

using namespace talvoro;
using insert_device_test::InsertDeviceTest;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("insert_device_dlg_ui"));

// Creates the folder on first use, since mkpath also succeeds when it already exists. A failed
// save counts against the test but does not stop it.
void SaveGrab(QWidget* w, const std::string& name)
{
    const QString dir = QString(TALVORO_BIN_DIR) + "/grabs";
    QDir().mkpath(dir);
    EXPECT_TRUE(w->grab().save(dir + "/" + QString::fromStdString(name) + ".png"));
}

// The cast is unchecked, so only controls that are line edits may be passed.
QString Text(QWidget* w) { return static_cast<QLineEdit*>(w)->text(); }

// Each row opens a fresh dialog in one mode and checks its prefilled boxes, which of them are
// locked, and the address label.
TEST_F(InsertDeviceTest, ThreeModesAsShown)
{
    DeviceRecord probed;
    probed.protocol = kProtocolKXP2P;
    probed.cloud_id = "AB-CD-EF";
    probed.address = "192.168.1.30";
    probed.channel_count = 1;
    struct Case {
        const char* name;
        int mode;
        DeviceRecord record;
        QString title;
        QString alias, address, port;
        bool address_enabled, area_enabled, protocol_enabled;
        QString address_label;
    };
    // The modify row takes its record from the registry, so its alias and address are those the
    // fixture inserted for the door. The manual row passes an empty record.
    const Case cases[] = {
        {"mode1", 1, probed, "Add device", "CD", "AB-CD-EF", "6060", false, true, true, "Device ID"},
        {"mode2", 2, registry_->FindDevice(door_)->Record(), "Modify device", "Door", "192.168.1.10", "6060", true,
         false, false, "IP"},
        {"mode3", 3, {}, "Add device manually", "", "", "6060", true, true, true, "Device ID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CInsertDeviceDlg dlg(registry_.get(), c.mode, c.record);
        dlg.show();
        ui_test::Flush();
        EXPECT_EQ(dlg.windowTitle(), c.title);
        EXPECT_EQ(Text(dlg.Control(insctl::kAlias)), c.alias);
        EXPECT_EQ(Text(dlg.Control(insctl::kAddress)), c.address);
        EXPECT_EQ(Text(dlg.Control(insctl::kPort)), c.port);
        EXPECT_EQ(Text(dlg.Control(insctl::kAccount)), c.mode == 2 ? "admin" : "admin");
        EXPECT_EQ(dlg.Control(insctl::kAddress)->isEnabled(), c.address_enabled);
        EXPECT_EQ(dlg.Control(insctl::kArea)->isEnabled(), c.area_enabled);
        EXPECT_EQ(dlg.Control(insctl::kProtocol)->isEnabled(), c.protocol_enabled);
        EXPECT_EQ(static_cast<QLabel*>(dlg.Control(insctl::kAddressLabel))->text(), c.address_label);
        EXPECT_EQ(static_cast<QLabel*>(dlg.Control(insctl::kPasswordLabel))->text(), "Password");
        EXPECT_EQ(static_cast<QLineEdit*>(dlg.Control(insctl::kPassword))->echoMode(), QLineEdit::Password);
        auto* areas = static_cast<QComboBox*>(dlg.Control(insctl::kArea));
        ASSERT_EQ(areas->count(), 2);
        // The fixture puts the door in area 2, the second entry, so modifying it preselects index
        // 1. Both add modes start at index 0.
        EXPECT_EQ(areas->currentIndex(), c.mode == 2 ? 1 : 0);
        SaveGrab(&dlg, std::string("insert_device_") + c.name);
    }
}

// A plain QDialog would hide on Escape with result 0. This one must stay open, and closing it
// gives 2, which callers can tell from the 1 of OK.
TEST_F(InsertDeviceTest, EscapeStaysEnterIsOkCloseBoxIsTwo)
{
    DeviceRecord probed;
    probed.address = "192.168.1.30";
    probed.channel_count = 2;
    {
        CInsertDeviceDlg dlg(registry_.get(), kFormAddProbed, probed);
        dlg.show();
        ui_test::Flush();
        EXPECT_FALSE(dlg.Control(insctl::kAlias)->isEnabled());  // two rows: no alias of their own
        QTest::keyClick(&dlg, Qt::Key_Escape);
        ui_test::Flush();
        EXPECT_TRUE(dlg.isVisible());
        dlg.close();
        ui_test::Flush();
        EXPECT_EQ(dlg.result(), 2);
    }
    {
        CInsertDeviceDlg dlg(registry_.get(), kFormAddProbed, probed);
        dlg.show();
        ui_test::Flush();
        static_cast<QLineEdit*>(dlg.Control(insctl::kPassword))->setText("pw");
        // The key goes to the password box, not the dialog, so this covers Enter pressed while
        // typing in a field.
        QTest::keyClick(dlg.Control(insctl::kPassword), Qt::Key_Return);
        ui_test::Flush();
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(dlg.result(), 1);
        EXPECT_EQ(dlg.Record().password, "pw");
        // The account was not typed here, so "admin" is the form's own prefill.
        EXPECT_EQ(dlg.Record().account, "admin");
    }
    EXPECT_TRUE(presenter_.boxes.empty());
}

// One dialog takes three presses of OK: without an account, without an address, then complete.
TEST_F(InsertDeviceTest, ManualAdd)
{
    CInsertDeviceDlg dlg(registry_.get(), kFormAddManual);
    dlg.show();
    ui_test::Flush();
    auto* account = static_cast<QLineEdit*>(dlg.Control(insctl::kAccount));
    auto* address = static_cast<QLineEdit*>(dlg.Control(insctl::kAddress));
    auto* port = static_cast<QLineEdit*>(dlg.Control(insctl::kPort));
    account->clear();
    dlg.Ok();
    // The address is empty too, yet only the account's box appears: the account is checked first
    // and the check stops there.
    ASSERT_EQ(presenter_.Texts(), std::vector<std::string>{MsgText(147)});
    EXPECT_TRUE(dlg.isVisible());

    account->setText("admin");
    dlg.Ok();
    // The first box is still in the presenter's list, so the newest is read from the back.
    EXPECT_EQ(presenter_.boxes.back().text, ErrorBox(ClientLanguage(), kAppInvalidAddress)->text);
    EXPECT_EQ(fake_.Calls().size(), 0u);  // no device call

    // K2V at an address: the identity is read through a login and the device added.
    auto* protocol = static_cast<QComboBox*>(dlg.Control(insctl::kProtocol));
    protocol->setCurrentIndex(0);
    // QComboBox emits activated only for a user's choice, not for setCurrentIndex, so the signal
    // is sent by hand to make the form follow the protocol.
    emit protocol->activated(0);
    EXPECT_EQ(static_cast<QLabel*>(dlg.Control(insctl::kAddressLabel))->text(), "IP");
    address->setText("192.168.1.40");
    port->setText("6061");
    DeviceInfo info{};
    std::snprintf(info.serial_number, sizeof info.serial_number, "SN40");
    std::snprintf(info.mac_address, sizeof info.mac_address, "02:00:00:00:00:40");
    // Must be scripted before OK, because the add reads the serial number and MAC during that
    // press.
    fake_.SetDeviceInfo(info);
    // Two boxes are already recorded, so success is shown by the count not growing.
    const size_t boxes = presenter_.boxes.size();
    dlg.Ok();
    ui_test::Flush();
    EXPECT_EQ(presenter_.boxes.size(), boxes);
    EXPECT_EQ(dlg.result(), 1);
    const int32_t id = dlg.Record().id;
    ASSERT_NE(id, 0);
    SessionRef s = registry_->FindDevice(id);
    ASSERT_TRUE(s);
    // 6061 differs from the prefilled 6060, which proves the typed port was stored.
    EXPECT_EQ(s->Record().port, 6061);
    EXPECT_EQ(s->Record().address, "192.168.1.40");
    // The fixture's main window records each relay's wparam and lparam, here the new id and 1.
    // Searching the list lets other relays come before or after it.
    EXPECT_NE(std::find(relays_.begin(), relays_.end(), std::make_pair(intptr_t(id), intptr_t(1))), relays_.end());
}

}  // namespace
