// The add-device dialog's rules without a display: the three modes' boxes,
// the alias proposal, the protocol and area lists, and OK's checks in order.
#include "device_form.h"

#include <gtest/gtest.h>

#include "device_session.h"
#include "language.h"
#include "text_ids.h"

using namespace talvoro;

namespace {

// List position and area id differ on purpose: position 1 is id 7, and position 2 is the cloud
// area with id -2. The view and ChangeArea use positions, the record holds ids, so mixing the two
// up shows.
const std::vector<DeviceFormArea> kAreas = {{1, "Default area", false}, {7, "Hall", false}, {-2, "me@cloud", true}};

// The number of probed rows travels in channel_count, where anything above 1 makes the form treat
// the record as several devices. The port stays unset unless a test fills it in.
DeviceRecord Probed(int32_t protocol, std::string cloud_id, std::string address, uint32_t rows = 1)
{
    DeviceRecord r;
    r.protocol = protocol;
    r.cloud_id = std::move(cloud_id);
    r.address = std::move(address);
    r.channel_count = rows;
    return r;
}

// Holds both an address and a device id, so a test can see which of the two the address box picks
// for a protocol. The port 7000 differs from the default 6060.
DeviceRecord Stored()
{
    DeviceRecord r;
    r.id = 12;
    r.area_id = 7;
    r.protocol = kProtocolK2V;
    r.alias = "door";
    r.account = "operator";
    r.password = "pw";
    r.address = "10.0.0.9";
    r.cloud_id = "AAAAAA-BBBBBB-CCCCC";
    r.port = 7000;
    return r;
}

// Compares the complete opening view for each mode. The expected views are built from one another,
// so each block below shows only what sets its case apart.
TEST(DeviceForm, StartsEachModeWithItsBoxes)
{
    struct Case {
        const char* name;
        int mode;
        DeviceRecord record;
        int title;
        DeviceFormView expect;
    };
    // Fields not set here keep the defaults of the view type and are compared like the rest.
    DeviceFormView probed;
    probed.alias = "CD";
    probed.address = "AB-CD-EF";
    probed.port = "6060";
    probed.account = "admin";
    probed.protocol = kProtocolKXP2P;
    probed.area_index = 0;
    probed.address_enabled = false;
    // Limit and label follow the protocol: 63 characters and label 141 for a device id, 259 and
    // label 139 for an address.
    probed.address_limit = 63;
    probed.address_label = 141;
    probed.focus = insctl::kPassword;

    DeviceFormView several = probed;
    // One alias cannot serve three devices, so the box is empty and locked, while the address box
    // still shows the record's address.
    several.alias = "";
    several.alias_enabled = false;
    several.address = "192.168.1.20";
    several.protocol = kProtocolK2V;
    several.address_limit = 259;
    several.address_label = 139;

    DeviceFormView modify;
    modify.alias = "door";
    modify.address = "10.0.0.9";
    modify.port = "7000";
    modify.account = "operator";
    modify.password = "pw";
    modify.protocol = kProtocolK2V;
    // Area id 7 sits at position 1 of the list. Neither the area nor the protocol of a stored
    // device can be changed here.
    modify.area_index = 1;
    modify.area_enabled = false;
    modify.protocol_enabled = false;

    DeviceFormView manual;
    manual.port = "6060";
    manual.account = "admin";
    manual.protocol = kProtocolKXP2P;
    manual.area_index = 0;
    manual.address_limit = 63;
    manual.address_label = 141;

    // A port of 0 is shown as "0" only when modifying; a newly added device with the same 0 gets
    // the default in its box.
    DeviceRecord port_zero = Stored();
    port_zero.port = 0;
    DeviceFormView modify_zero = modify;
    modify_zero.port = "0";

    DeviceRecord cloud_device = Stored();
    cloud_device.area_id = -2;
    cloud_device.protocol = kProtocolKXP2P;
    DeviceFormView modify_cloud = modify;
    modify_cloud.area_index = 2;
    modify_cloud.protocol = kProtocolKXP2P;
    modify_cloud.address = "AAAAAA-BBBBBB-CCCCC";
    modify_cloud.address_enabled = false;
    modify_cloud.address_limit = 63;
    modify_cloud.address_label = 141;

    const Case cases[] = {
        {"one probed KXP2P row proposes the middle of its id", 1, Probed(kProtocolKXP2P, "AB-CD-EF", "192.168.1.20"),
         327, probed},
        {"several probed rows leave the alias empty and locked", 1,
         Probed(kProtocolK2V, "AB-CD-EF", "192.168.1.20", 3), 327, several},
        {"modify shows the stored device", 2, Stored(), 245, modify},
        {"modify keeps a stored port of 0 as typed", 2, port_zero, 245, modify_zero},
        {"modify of a cloud device locks its id", 2, cloud_device, 245, modify_cloud},
        {"manual add starts with KXP2P and port 6060", 3, DeviceRecord{}, 204, manual},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceForm form(c.mode, c.record, kAreas);
        EXPECT_EQ(form.TitleTextId(), c.title);
        const DeviceFormView& v = form.View();
        // Comparing box by box makes a failure name the one that differs.
        EXPECT_EQ(v.alias, c.expect.alias);
        EXPECT_EQ(v.address, c.expect.address);
        EXPECT_EQ(v.port, c.expect.port);
        EXPECT_EQ(v.account, c.expect.account);
        EXPECT_EQ(v.password, c.expect.password);
        EXPECT_EQ(v.protocol, c.expect.protocol);
        EXPECT_EQ(v.area_index, c.expect.area_index);
        EXPECT_EQ(v.alias_enabled, c.expect.alias_enabled);
        EXPECT_EQ(v.address_enabled, c.expect.address_enabled);
        EXPECT_EQ(v.protocol_enabled, c.expect.protocol_enabled);
        EXPECT_EQ(v.area_enabled, c.expect.area_enabled);
        EXPECT_EQ(v.address_limit, c.expect.address_limit);
        EXPECT_EQ(v.address_label, c.expect.address_label);
        EXPECT_EQ(v.focus, c.expect.focus);
    }
}

// Only a missing port is replaced by 6060; a port the probe did deliver, such as 5050, is shown as
// it is.
TEST(DeviceForm, RecordWithoutPortShowsTheDefault)
{
    DeviceForm form(kFormAddProbed, Probed(kProtocolK2V, "", "10.1.1.1"), kAreas);
    EXPECT_EQ(form.View().port, "6060");
    DeviceRecord with_port = Probed(kProtocolK2V, "", "10.1.1.1");
    with_port.port = 5050;
    EXPECT_EQ(DeviceForm(kFormAddProbed, with_port, kAreas).View().port, "5050");
}

// For KXP2P the alias is the part between the first and the second dash, or the rest when there is
// just one. If the part before the first dash or the middle is empty, the whole id is used. The
// other protocols take the address. The limit applies to the picked part: cutting "A-" and 80 x to
// 63 characters beforehand would leave 61 x, not 63.
TEST(DeviceForm, AliasProposals)
{
    struct Case {
        const char* name;
        std::string id;
        int32_t protocol;
        std::string alias;
    };
    const Case cases[] = {
        {"middle part", "AB-CD-EF", kProtocolKXP2P, "CD"},
        {"no dash: the whole id", "ABCDEF", kProtocolKXP2P, "ABCDEF"},
        {"one dash: the rest", "AB-CDEF", kProtocolKXP2P, "CDEF"},
        {"leading dash: the whole id", "-CD-EF", kProtocolKXP2P, "-CD-EF"},
        {"empty middle: the whole id", "AB--EF", kProtocolKXP2P, "AB--EF"},
        {"trailing dash: the whole id", "AB-", kProtocolKXP2P, "AB-"},
        {"K2V: the address", "AB-CD-EF", kProtocolK2V, "192.168.1.20"},
        {"ONVIF: the address", "AB-CD-EF", kProtocolOnvif, "192.168.1.20"},
        {"long middle cut to 63", "A-" + std::string(80, 'x'), kProtocolKXP2P, std::string(63, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DeviceForm::ProposeAlias(Probed(c.protocol, c.id, "192.168.1.20"), c.protocol), c.alias);
    }
}

// The address box always reloads from the record, because a device id means nothing as an address
// and the other way round. Text typed before the change is therefore lost.
TEST(DeviceForm, ProtocolChangeReloadsTheAddressAndProposesAgain)
{
    DeviceForm form(kFormAddProbed, Probed(kProtocolKXP2P, "AB-CD-EF", "192.168.1.20"), kAreas);
    form.Edit().address = "typed";
    form.ChangeProtocol(kProtocolOnvif);
    EXPECT_EQ(form.View().alias, "192.168.1.20");
    EXPECT_EQ(form.View().address, "192.168.1.20");
    EXPECT_EQ(form.View().address_label, 139);
    EXPECT_EQ(form.View().address_limit, 259u);
    form.ChangeProtocol(kProtocolKXP2P);
    EXPECT_EQ(form.View().alias, "CD");
    EXPECT_EQ(form.View().address, "AB-CD-EF");

    // Manual add: the box is enabled and reloaded from the empty record.
    DeviceForm manual(kFormAddManual, {}, kAreas);
    EXPECT_TRUE(manual.View().address_enabled);
    manual.Edit().address = "10.0.0.1";
    manual.ChangeProtocol(kProtocolK2V);
    EXPECT_EQ(manual.View().address, "");
}

// A cloud area takes KXP2P devices only, so choosing one overrides the protocol and brings the
// address box in line with it.
TEST(DeviceForm, CloudAreaForcesKxp2pAndLocksTheList)
{
    DeviceForm form(kFormAddManual, {}, kAreas);
    // Manual add already starts with KXP2P; moving to ONVIF first makes the forced change back
    // visible.
    form.ChangeProtocol(kProtocolOnvif);
    form.ChangeArea(2);
    EXPECT_EQ(form.View().protocol, kProtocolKXP2P);
    EXPECT_FALSE(form.View().protocol_enabled);
    EXPECT_EQ(form.View().address_label, 141);
    form.ChangeArea(1);
    EXPECT_TRUE(form.View().protocol_enabled);
    EXPECT_EQ(form.View().protocol, kProtocolKXP2P);  // unlocked, not changed back
    form.Edit().account = "admin";
    form.Edit().address = "AB-CD-EF";
    int calls = 0;
    // In manual mode Accept hands the filled record to this callback, which stands for the real
    // device call. Returning 0 means the device was added, and the dialog may close.
    ASSERT_TRUE(form.Accept([&](DeviceRecord& r) {
                        ++calls;
                        r.id = 40;
                        return 0;
                    })
                    .close);
    EXPECT_EQ(form.Record().area_id, 7);
}

// An empty box counts as port 0, and anything but plain digits is refused, a leading blank
// included. The range is checked before narrowing to 16 bits: 65536 would otherwise turn into 0,
// and 70000 into 4464.
TEST(DeviceForm, PortBox)
{
    struct Case {
        const char* text;
        std::optional<uint16_t> port;
    };
    const Case cases[] = {
        {"", 0},        {"0", 0},          {"6060", 6060},        {"65535", 65535},          {"70000", std::nullopt},
        {"-1", std::nullopt}, {"65536", std::nullopt}, {"12a", std::nullopt}, {" 80", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DeviceForm::ParsePort(c.text), c.port);
        DeviceForm form(kFormAddProbed, Probed(kProtocolK2V, "", "10.0.0.2"), kAreas);
        form.Edit().port = c.text;
        // No callback is needed here, since a form for probed devices only fills its record and
        // leaves the adding to its caller.
        const DeviceFormOutcome out = form.Accept();
        if (c.port) {
            EXPECT_TRUE(out.close);
            EXPECT_EQ(form.Record().port, *c.port);
        } else {
            EXPECT_FALSE(out.close);
            EXPECT_EQ(out.error, kAppParameterError);
            EXPECT_EQ(form.Record().port, 0);  // the record is left as it was
        }
    }
}

// The first failing check decides the result, and the device call comes last: add_calls is 0
// wherever a check fails beforehand.
TEST(DeviceForm, OkChecksInOrder)
{
    struct Case {
        const char* name;
        int mode;
        std::string account;
        std::string address;
        std::string port;
        int add_result;
        bool cloud_users;
        DeviceFormOutcome expect;
        int add_calls;
    };
    // Outcomes are compared whole, so a message must come without an error code and without
    // closing the dialog; the helper below does the same for codes.
    const auto message = [](std::string_view section, int id) {
        DeviceFormOutcome o;
        o.message_section = section;
        o.message_id = id;
        return o;
    };
    const auto error = [](int code) {
        DeviceFormOutcome o;
        o.error = code;
        return o;
    };
    // The new id in the outcome is the one the callback writes into the record. Forms that add
    // nothing themselves close without an id.
    DeviceFormOutcome added;
    added.close = true;
    added.added_id = 55;
    DeviceFormOutcome closed;
    closed.close = true;
    const Case cases[] = {
        {"empty account before anything", 3, "", "", "bad", 0, false, message(kMsgStringTable, 147), 0},
        {"empty account in mode 1", 1, "", "x", "80", 0, false, message(kMsgStringTable, 147), 0},
        {"port out of range after the account", 3, "admin", "", "70000", 0, false, error(kAppParameterError), 0},
        {"empty device id, no device call", 3, "admin", "", "6060", 0, false, error(kAppInvalidAddress), 0},
        {"a comma alone is an empty device id", 3, "admin", ",XY9", "6060", 0, false, error(kAppInvalidAddress), 0},
        {"cloud refusal without a cloud user", 3, "admin", "AB-CD-EF", "6060", kLoginCloudRefused, false,
         message(kErrorDescription, 687), 1},
        {"cloud refusal with a cloud user", 3, "admin", "AB-CD-EF", "6060", kLoginCloudRefused, true,
         message(kErrorDescription, 688), 1},
        {"wrong password", 3, "admin", "AB-CD-EF", "6060", kLoginWrongPassword, false, error(kLoginWrongPassword),
         1},
        {"same address", 3, "admin", "AB-CD-EF", "6060", -21, false, error(-21), 1},
        {"added", 3, "admin", "AB-CD-EF", "6060", 0, false, added, 1},
        {"mode 1 adds nothing itself", 1, "admin", "", "", 0, false, closed, 0},
        {"mode 2 adds nothing itself", 2, "admin", "", "", 0, false, closed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Modify needs a stored device to start from; the other modes get a record with an empty
        // device id, so the typed address alone decides.
        DeviceForm form(c.mode, c.mode == 2 ? Stored() : Probed(kProtocolKXP2P, "", "10.0.0.3"), kAreas,
                        c.cloud_users);
        form.Edit().account = c.account;
        form.Edit().address = c.address;
        form.Edit().port = c.port;
        int calls = 0;
        std::vector<bool> busy;
        const DeviceFormOutcome out = form.Accept(
            [&](DeviceRecord& r) {
                ++calls;
                // The id is written even when the call is going to fail. The expected outcomes for
                // failures carry no added id, so it must be reported on success only.
                r.id = 55;
                return c.add_result;
            },
            [&](bool on) { busy.push_back(on); });
        EXPECT_EQ(out, c.expect);
        EXPECT_EQ(calls, c.add_calls);
        // The busy signal brackets the device call and ends after a failure too, otherwise the
        // dialog would stay locked. Without a call it is never raised.
        EXPECT_EQ(busy, calls ? (std::vector<bool>{true, false}) : std::vector<bool>());
    }
}

// An ONVIF camera's port goes where ONVIF logins read it (the HTTP port),
// and the box proposes 80 for ONVIF (a camera added on its port used to be
// sought on port 80 through an empty HTTP port).
TEST(DeviceForm, OnvifPortIsTheHttpPort)
{
    // Both ports are checked after OK, because the one box writes to a different field for each
    // protocol: typing 20390 for ONVIF fills http_port and leaves port at 0, while K2V does the
    // reverse.
    const struct {
        const char* name;
        int mode;
        DeviceRecord record;
        int32_t protocol;
        std::string shown;  // the box before typing
        std::string typed;  // "": left as shown
        uint16_t port, http_port;  // in the record after OK
    } cases[] = {
        {"manual ONVIF add proposes 80", kFormAddManual, {}, kProtocolOnvif, "80", "", 0, 80},
        {"manual ONVIF add on a port of its own", kFormAddManual, {}, kProtocolOnvif, "80", "20390", 0, 20390},
        {"manual K2V add keeps 6060", kFormAddManual, {}, kProtocolK2V, "6060", "", 6060, 0},
        {"probed ONVIF camera shows its HTTP port", kFormAddProbed,
         [] {
             // The two ports differ, so the 8080 in the box can only come from http_port, and the
             // 6060 in port has to survive OK untouched.
             DeviceRecord r = Probed(kProtocolOnvif, "", "192.168.1.30");
             r.port = 6060;
             r.http_port = 8080;
             return r;
         }(),
         kProtocolOnvif, "8080", "", 6060, 8080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceForm form(c.mode, c.record, kAreas);
        form.ChangeProtocol(c.protocol);
        EXPECT_EQ(form.View().port, c.shown);
        if (!c.typed.empty())
            form.Edit().port = c.typed;
        form.Edit().address = "192.168.1.30";
        DeviceRecord seen;
        ASSERT_TRUE(form.Accept([&](DeviceRecord& r) {
                            seen = r;
                            return 0;
                        })
                        .close);
        // A manual add is judged by what the callback received, which shows that the record was
        // complete before the device call. The probed mode never calls back, so there the form's
        // own record counts.
        const DeviceRecord& r = c.mode == kFormAddManual ? seen : form.Record();
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(r.http_port, c.http_port);
    }
    // Modify of an ONVIF camera edits its HTTP port.
    DeviceRecord stored = Stored();
    // The stored record still has 7000 as its port; seeing 20390 in the box shows that the HTTP
    // port was chosen over it.
    stored.protocol = kProtocolOnvif;
    stored.http_port = 20390;
    DeviceForm modify(kFormModify, stored, kAreas);
    EXPECT_EQ(modify.View().port, "20390");
}

// Covers both ways out of the dialog: the record given to the device call on a manual add, and the
// one left in the form after a modify.
TEST(DeviceForm, OkFillsTheRecord)
{
    DeviceForm form(kFormAddManual, {}, kAreas);
    form.ChangeArea(1);
    form.Edit().account = "admin";
    form.Edit().password = "secret";
    form.Edit().alias = "gate";
    // What follows the last comma is dropped before the id is stored, so the callback sees
    // "ABC123".
    form.Edit().address = "ABC123,XY9";
    DeviceRecord seen;
    ASSERT_TRUE(form.Accept([&](DeviceRecord& r) {
                        // The copy is taken before the id is set; the id 9 must then turn up in
                        // the form's record, as the callback works on a reference.
                        seen = r;
                        r.id = 9;
                        return 0;
                    })
                    .close);
    EXPECT_EQ(seen.cloud_id, "ABC123");
    EXPECT_EQ(seen.port, 6060);
    EXPECT_EQ(seen.area_id, 7);
    EXPECT_EQ(seen.protocol, kProtocolKXP2P);
    EXPECT_EQ(seen.password, "secret");
    EXPECT_EQ(seen.alias, "gate");
    EXPECT_EQ(form.Record().id, 9);
    EXPECT_EQ(form.Record().cloud_id, "ABC123");

    // Modify: the address of a K2V device, the record's other fields kept.
    DeviceForm modify(kFormModify, Stored(), kAreas);
    modify.Edit().address = "10.0.0.10";
    modify.Edit().alias = std::string(80, 'a');
    ASSERT_TRUE(modify.Accept().close);
    // Comparing whole records shows that only the address and the alias changed. The alias is cut
    // from 80 characters to 63, and the device id of the K2V device stays although its box is not
    // shown.
    DeviceRecord expect = Stored();
    expect.address = "10.0.0.10";
    expect.alias = std::string(63, 'a');
    EXPECT_EQ(modify.Record(), expect);
    // The cut is made at the last comma, so an id keeps any earlier ones.
    EXPECT_EQ(DeviceForm::CutDeviceId("A,B,C"), "A,B");
    EXPECT_EQ(DeviceForm::CutDeviceId("ABC"), "ABC");
}

}  // namespace
