// The device dialogs' decisions without a widget: the address dialog's
// opening values, suggestions and check order, the area name check, the
// add-login check, and the default-login list written through the client
// settings (and left as config.ini holds it when the key file is missing).
#include "device_dialog_forms.h"

#include <gtest/gtest.h>


#include "settings_dir.h"
#include "system/text.h"
#include "text_ids.h"

using namespace talvoro;

namespace {

uint32_t Ip(const char* text) { return HostOrderAddress(text); }

// The address stays text, as a probed record holds it, so a row can also carry something that is
// no IPv4 address; mask and gateway are already numbers.
ProbeEntry Row(const char* address, const char* mask = "255.255.255.0", const char* gateway = "192.168.1.1")
{
    ProbeEntry e;
    e.record.address = address;
    e.netmask = Ip(mask);
    e.gateway = Ip(gateway);
    return e;
}

// The braces fill the adapter by position: name, address, mask, gateway. Swapping two of the
// addresses would still compile.
NetworkAdapter Adapter(const char* name, const char* address, const char* mask = "255.255.255.0",
                       const char* gateway = "10.0.0.1")
{
    return {name, Ip(address), Ip(mask), Ip(gateway)};
}

}  // namespace

// Without adapters the opening values come from the row alone: the last octet goes up by one, and
// mask and gateway are taken over unchanged.
TEST(ModifyIpFormTest, OpensWithTheNextAddressOfTheRow)
{
    const ModifyIpForm form(Row("192.168.1.10", "255.255.0.0", "192.168.0.1"), {});
    EXPECT_EQ(form.Values(), (AddressValues{Ip("192.168.1.11"), Ip("255.255.0.0"), Ip("192.168.0.1")}));
    EXPECT_EQ(form.account, "admin");
    EXPECT_EQ(form.password, "");
    EXPECT_FALSE(form.Automatic());
    // Check returns the number of the text to show, and 0 means nothing to object to. The empty
    // password set above does not count against the form.
    EXPECT_EQ(form.Check(), 0) << "the opening values pass as they are";
    // A row whose address is no IPv4 text leaves the control empty.
    EXPECT_EQ(ModifyIpForm(Row("camera.local"), {}).Values().address, 0u);
}

TEST(ModifyIpFormTest, AdaptersSuggestAnAddressOnTheirNetwork)
{
    struct Case {
        const char* adapter;
        const char* suggested;
    };
    const Case cases[] = {
        {"10.0.0.254", "10.0.0.2"}, {"10.0.0.255", "10.0.0.2"}, {"10.0.0.7", "10.0.0.8"},
        {"10.0.3.0", "10.0.3.2"},   {"10.0.0.1", "10.0.0.2"},   {"10.0.0.253", "10.0.0.254"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.adapter);
        EXPECT_EQ(SuggestedAddress(Ip(c.adapter)), Ip(c.suggested));
        // The row lies on another network than the adapter, so a value left over from the row
        // cannot pass for the suggestion.
        ModifyIpForm form(Row("192.168.1.10"), {Adapter("eth0", c.adapter, "255.255.0.0", "10.0.0.1")});
        form.SetAutomatic(true);
        EXPECT_EQ(form.Values(), (AddressValues{Ip(c.suggested), Ip("255.255.0.0"), Ip("10.0.0.1")}));
    }
}

// Positions count the filtered list, not the one handed in: three of the five adapters are
// dropped, so position 1 means eth1, the fifth given.
TEST(ModifyIpFormTest, UnusableAdaptersAreNotListedAndChoosingAnotherSuggestsAgain)
{
    ModifyIpForm form(Row("192.168.1.10"),
                      {Adapter("zero", "0.0.0.0"), Adapter("all", "255.255.255.255"), Adapter("almost", "255.255.255.254"),
                       Adapter("eth0", "10.0.0.7"), Adapter("eth1", "172.16.5.254", "255.255.0.0", "172.16.0.1")});
    ASSERT_EQ(form.Adapters().size(), 2u);
    EXPECT_EQ(form.Adapters()[0].name, "eth0");
    EXPECT_EQ(form.Adapters()[1].name, "eth1");
    EXPECT_EQ(form.SelectedAdapter(), 0) << "the first listed adapter is selected";

    form.SelectAdapter(1);  // the list is disabled: nothing suggested yet
    EXPECT_EQ(form.Values(), form.Opening());
    form.SetAutomatic(true);
    // All three values come from the chosen adapter. Its 254 wraps to 2 within 172.16.5.x, and its
    // own mask and gateway follow.
    EXPECT_EQ(form.Values(), (AddressValues{Ip("172.16.5.2"), Ip("255.255.0.0"), Ip("172.16.0.1")}));
    form.SelectAdapter(0);
    EXPECT_EQ(form.Values().address, Ip("10.0.0.8"));
    form.SelectAdapter(7);  // out of the list: nothing changes
    EXPECT_EQ(form.SelectedAdapter(), 0);

    // Unchecking brings back the opening values, even after the user edited
    // the suggestion.
    form.SetValues({Ip("10.0.0.99"), Ip("255.0.0.0"), Ip("10.0.0.1")});
    form.SetAutomatic(false);
    EXPECT_EQ(form.Values(), (AddressValues{Ip("192.168.1.11"), Ip("255.255.255.0"), Ip("192.168.1.1")}));
}

// An empty list has -1 as its selection. Checking the box then clears the controls instead of
// keeping the row's values, and unchecking it makes the form acceptable again.
TEST(ModifyIpFormTest, WithoutAnAdapterTheCheckedBoxLeavesTheControlsEmptyAndOkRefuses)
{
    ModifyIpForm form(Row("192.168.1.10"), {Adapter("zero", "0.0.0.0")});
    EXPECT_TRUE(form.Adapters().empty());
    EXPECT_EQ(form.SelectedAdapter(), -1);
    form.SetAutomatic(true);
    EXPECT_EQ(form.Values(), AddressValues{});
    EXPECT_EQ(form.Check(), dlgmsg::kAdapterUnusable);
    form.SetAutomatic(false);
    EXPECT_EQ(form.Check(), 0);
}

// Each case breaks one more rule than the one after it, so the order of
// the checks shows: the first failing rule is the one reported.
TEST(ModifyIpFormTest, ChecksRunInOrderAndTheCheckedBoxReads552)
{
    // Every case runs twice with the same values, once for each state of the box. The checked box
    // replaces 152, 153, 154, 155 and 157 by 552, while the account text 147 and the mask text 156
    // stay the same.
    struct Case {
        const char* name;
        std::string account;
        const char* address;
        const char* mask;
        const char* gateway;
        int text;  // box unchecked
        int checked_text;  // box checked
    };
    const Case cases[] = {
        {"account empty before everything", "", "0.0.0.0", "0.0.0.0", "0.0.0.0", 147, 147},
        {"empty address before empty gateway", "admin", "0.0.0.0", "0.0.0.0", "0.0.0.0", 152, 552},
        {"empty gateway before empty mask", "admin", "127.0.0.5", "0.0.0.0", "0.0.0.0", 154, 552},
        {"empty mask before the address rule", "admin", "127.0.0.5", "0.0.0.0", "224.0.0.1", 153, 552},
        {"loopback address", "admin", "127.0.0.5", "255.255.0.255", "224.0.0.1", 155, 552},
        {"address with first octet 0", "admin", "0.1.2.3", "255.255.0.255", "224.0.0.1", 155, 552},
        {"multicast address", "admin", "230.1.1.1", "255.255.255.0", "10.0.0.1", 155, 552},
        {"multicast gateway before the mask rule", "admin", "10.0.0.5", "255.255.0.255", "224.0.0.1", 157, 552},
        {"gateway 127.0.0.1", "admin", "10.0.0.5", "255.255.255.0", "127.0.0.1", 157, 552},
        {"mask with a hole", "admin", "10.0.0.5", "255.255.0.255", "10.0.0.1", 156, 156},
        {"mask of all ones", "admin", "10.0.0.5", "255.255.255.255", "10.0.0.1", 156, 156},
        {"good values", "admin", "10.0.0.5", "255.255.255.0", "10.0.0.1", 0, 0},
        {"good values, empty password", "a", "192.168.1.11", "255.255.0.0", "192.168.0.1", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The adapter is a usable one, so a 552 below comes from the values in the controls and
        // not from an empty adapter list.
        ModifyIpForm form(Row("192.168.1.10"), {Adapter("eth0", "10.0.0.7")});
        form.account = c.account;
        form.SetValues({Ip(c.address), Ip(c.mask), Ip(c.gateway)});
        EXPECT_EQ(form.Check(), c.text);
        form.SetAutomatic(true);
        form.SetValues({Ip(c.address), Ip(c.mask), Ip(c.gateway)});
        EXPECT_EQ(form.Check(), c.checked_text);
    }
}

TEST(AreaNameCheckTest, EmptyAndTakenNamesAreRefused)
{
    const std::vector<std::string> areas = {"default area", "Hall"};
    // The rule on letter case lives in this predicate; the check itself gets only a yes or no for
    // the name.
    auto exists = [&](std::string_view name) {
        for (const std::string& a : areas)
            if (platform::IEquals(a, name))
                return true;
        return false;
    };
    EXPECT_EQ(AreaNameCheck("", exists), 159);
    EXPECT_EQ(AreaNameCheck("hALL", exists), 160) << "the area's own name in another case";
    // The whole name must match: "Hall 2" is free although it begins with a taken name.
    EXPECT_EQ(AreaNameCheck("Hall 2", exists), 0);
    EXPECT_EQ(DefaultLoginCheck(""), 171);
    EXPECT_EQ(DefaultLoginCheck("admin"), 0);
}

// Gives each test a settings directory of its own, through which it can build settings with or
// without the key file and look at the resulting config.ini.
class DefaultLoginEditorTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test works on a directory that
    // could not be prepared.
    void SetUp() override { ASSERT_TRUE(dir_.Ready()); }
    talvoro::SettingsEnvironment Env(bool with_key = true) { return dir_.Env(with_key); }
    platform::IniFile Ini() { return dir_.Ini(); }

    client_test::SettingsDir dir_{"default_login_editor"};
};

TEST_F(DefaultLoginEditorTest, AddAndRemoveAreStoredAtOnce)
{
    ClientSettings settings(Env());
    DefaultLoginEditor editor(settings);
    EXPECT_EQ(editor.Remove({}), dlgmsg::kSelectEntry);
    ASSERT_EQ(editor.Add("admin", "first"), 0);
    ASSERT_EQ(editor.Add("user", ""), 0);
    ASSERT_EQ(editor.Add("guest", "third"), 0);
    // Positions start at 0, so 1 removes "user". The entries behind it close up and are
    // renumbered: "guest" goes from 3 to 2, and its keys end in 02.
    ASSERT_EQ(editor.Remove({1, 7}), 0) << "a position past the list is passed over";
    EXPECT_EQ(editor.Logins(), (std::vector<DefaultDeviceLogin>{{1, "admin", "first"}, {2, "guest", "third"}}));

    const platform::IniFile ini = Ini();
    EXPECT_EQ(ini.Get("DefaultUser", "CountNum"), "2");
    EXPECT_EQ(ini.Get("DefaultUser", "UserName02"), "guest");
    // The password is stored sealed, so the plain text cannot be compared in the file; the reload
    // below shows that it opens again to the same value.
    EXPECT_TRUE(platform::SecretBox::IsSealed(ini.Get("DefaultUser", "PassWord02")));
    ClientSettings fresh(Env());
    fresh.ReadDefaultUsers();
    EXPECT_EQ(fresh.DefaultUsers(), editor.Logins());
}

// A write that fails must leave both copies alone, the list in memory and the one in the file,
// otherwise the dialog would show entries that are gone at the next start.
TEST_F(DefaultLoginEditorTest, WithoutTheKeyFileTheListStaysAsTheFileHoldsIt)
{
    {
        // The file is first written with the key present, so that it holds a real sealed list
        // which a failed write could damage.
        ClientSettings settings(Env());
        settings.SetDefaultUsers({{1, "admin", "secret"}});
        ASSERT_TRUE(settings.WriteDefaultUsers());
    }
    const std::string before = testsupport::ReadFileText(dir_.ConfigFile());
    ClientSettings keyless(Env(false));
    // The list is set by hand, so the editor starts with a known entry that Remove could take
    // away.
    keyless.SetDefaultUsers({{1, "admin", "secret"}});
    DefaultLoginEditor editor(keyless);
    EXPECT_EQ(editor.Add("user", "pw"), kAppWriteFileFailed);
    EXPECT_EQ(editor.Remove({0}), kAppWriteFileFailed);
    EXPECT_EQ(editor.Logins(), (std::vector<DefaultDeviceLogin>{{1, "admin", "secret"}}));
    EXPECT_EQ(testsupport::ReadFileText(dir_.ConfigFile()), before);
}

// Switching off must store "0" in the file as well, so both directions are read back.
TEST_F(DefaultLoginEditorTest, TheAutoOpenFlagIsWrittenAtOnce)
{
    ClientSettings settings(Env());
    DefaultLoginEditor editor(settings);
    editor.SetAutoOpen(true);
    EXPECT_TRUE(editor.AutoOpen());
    EXPECT_EQ(Ini().Get("Talvoro", "auto_openvideo"), "1");
    editor.SetAutoOpen(false);
    EXPECT_EQ(Ini().Get("Talvoro", "auto_openvideo"), "0");
}
