// The settings window's refusals, login parameters and event payloads.
#include "device_settings_rules.h"

#include <gtest/gtest.h>

#include <cstring>

#include "text_ids.h"

namespace talvoro {
namespace {

// Baseline for the refusal and login-parameter tests: a K2V recorder with four channels. Each test
// then overwrites the fields it varies. A field not set here keeps its DeviceRecord default.
DeviceRecord Recorder()
{
    DeviceRecord r;
    r.protocol = kProtocolK2V;
    r.device_type = kDeviceRecorder;
    r.channel_count = 4;
    return r;
}

// One row breaks two conditions at once and so pins the order: offline with 0 channels must give
// kAppDeviceOffline, which puts the online check ahead of the channel check. The other refused
// rows break a single condition.
TEST(SettingsOpenRefusal, RefusesInTheOrderOfItsChecks)
{
    struct Case {
        const char* name;
        int32_t protocol, type;
        uint32_t channels;
        bool online;
        // 0 means the window may open; another value is the code of the refusal.
        int want;
    };
    const Case cases[] = {
        {"online recorder with channels", kProtocolK2V, kDeviceRecorder, 4, true, 0},
        {"online camera over KXP2P", kProtocolKXP2P, kDeviceCamera, 1, true, 0},
        {"ONVIF camera", kProtocolOnvif, kDeviceCamera, 1, true, 0},
        {"ONVIF camera offline", kProtocolOnvif, kDeviceCamera, 1, false, kAppDeviceOffline},
        {"kind 2", kProtocolK2V, 2, 1, true, 10100},
        {"probed ONVIF kind", kProtocolK2V, kDeviceOnvifProbed, 1, true, 10100},
        {"offline recorder", kProtocolK2V, kDeviceRecorder, 4, false, kAppDeviceOffline},
        {"offline and without channels", kProtocolK2V, kDeviceRecorder, 0, false, kAppDeviceOffline},
        {"just added: no channel yet", kProtocolK2V, kDeviceCamera, 0, true, kAppFetchingDeviceInfo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceRecord r = Recorder();
        r.protocol = c.protocol;
        r.device_type = c.type;
        r.channel_count = c.channels;
        EXPECT_EQ(SettingsOpenRefusal(&r, c.online), c.want);
    }
    // Passed as online, so the refusal can come from the missing record alone.
    EXPECT_EQ(SettingsOpenRefusal(nullptr, true), kAppInvalidDevice);
}

// Its return value plays no part: the test just compares the stored pointer with this address.
int Callback(int32_t, int32_t, const void*, void*) { return 0; }

TEST(MakeSettingsLoginParam, FillsEveryFieldAndCutsTextsOnCharacters)
{
    DeviceRecord r = Recorder();
    r.protocol = kProtocolKXP2P;
    r.port = 6060;
    r.http_port = 80;
    r.media_port = 6061;
    r.account = "admin";
    // 40 characters against 31 expected back: the last place in the field goes to the terminator.
    r.password = std::string(40, 'p');
    r.cloud_id = "KX0123456789ABCDEFG";
    r.address = "127.0.0.1";
    int user = 0;
    CuiLoginParam p = MakeSettingsLoginParam(r, 17, "0409", &Callback, &user);
    EXPECT_EQ(p.login_mode, 1);
    // The parameter numbers protocols in its own way. The three calls in this test pin K2V as 1,
    // KXP2P as 2 and ONVIF as 3.
    EXPECT_EQ(p.protocol, 2);
    EXPECT_EQ(p.device_type, kDeviceRecorder);
    EXPECT_EQ(p.channel_count, 4);
    EXPECT_EQ(p.port, 6060);
    EXPECT_EQ(p.http_port, 80);
    EXPECT_EQ(p.second_port, 6061);
    EXPECT_EQ(p.login_handle, 17);
    EXPECT_EQ(std::u16string(p.language), u"0409");
    EXPECT_STREQ(p.account, "admin");
    EXPECT_EQ(std::string(p.password), std::string(31, 'p'));
    EXPECT_STREQ(p.device_id, "KX0123456789ABCDEFG");
    EXPECT_STREQ(p.address, "127.0.0.1");
    EXPECT_EQ(p.callback, &Callback);
    EXPECT_EQ(p.user, &user);

    r.protocol = kProtocolK2V;
    // 20 two-byte characters: the 32-byte field keeps 15 whole ones.
    r.account.clear();
    // 20 characters make 40 bytes. The 31 bytes before the terminator would end in the middle of
    // the 16th character, so the cut moves back to 15 characters, 30 bytes.
    for (int i = 0; i < 20; ++i)
        r.account += "\xC3\xA9";
    // Twelve language digits go in and nine come back. The comparison reads up to a terminator, so
    // a cut text must still end in one.
    p = MakeSettingsLoginParam(r, 1, "080412345678", nullptr, nullptr);
    EXPECT_EQ(p.protocol, 1);
    EXPECT_EQ(std::strlen(p.account), 30u);
    EXPECT_EQ(std::u16string(p.language), u"080412345");
    r.protocol = kProtocolOnvif;
    EXPECT_EQ(MakeSettingsLoginParam(r, 1, "0409", nullptr, nullptr).protocol, 3);

    // The password and mode were filled by the last assignment to p, so the zeros below come from
    // the wipe.
    WipeLoginParam(p);
    EXPECT_EQ(p.password[0], 0);
    EXPECT_EQ(p.login_mode, 0);
}

TEST(DecodeSettingsEvent, ReadsEachPayloadAtItsOffsets)
{
    std::vector<uint8_t> net(CUI_NETWORK_SIZE, 0);
    // Copies nine characters without a terminator; the zero-filled buffer supplies it.
    std::memcpy(net.data() + 76, "127.0.0.2", 9);
    std::vector<uint8_t> ports(CUI_PORTS_SIZE, 0);
    // Three different values, so a decoder that swaps two offsets fails.
    const uint32_t http = 8080, command = 6060, media = 6061;
    std::memcpy(ports.data() + 4, &http, 4);
    std::memcpy(ports.data() + 8, &command, 4);
    std::memcpy(ports.data() + 12, &media, 4);
    std::vector<uint8_t> account(CUI_ACCOUNT_SIZE, 0);
    std::memcpy(account.data() + 8, "Admin", 5);
    std::memcpy(account.data() + 40, "n3w", 3);
    // A non-zero filler: the comparison below then covers both the length and the content of the
    // copied block.
    std::vector<uint8_t> ptz(CUI_PTZ_CONFIG_SIZE, 0x5A);

    SettingsEvent e = DecodeSettingsEvent(2, net.data());
    EXPECT_EQ(e.kind, SettingsEvent::kAddress);
    EXPECT_EQ(e.address, "127.0.0.2");
    EXPECT_EQ(DecodeSettingsEvent(3, net.data()).address, "127.0.0.2");
    // An address field without a terminator ends at its width.
    std::memset(net.data() + 76, '1', 40);
    EXPECT_EQ(DecodeSettingsEvent(2, net.data()).address, std::string(16, '1'));

    e = DecodeSettingsEvent(4, ports.data());
    EXPECT_EQ(e.kind, SettingsEvent::kPorts);
    EXPECT_EQ(e.http, 8080);
    EXPECT_EQ(e.command, 6060);
    EXPECT_EQ(e.media, 6061);

    e = DecodeSettingsEvent(5, account.data());
    EXPECT_EQ(e.kind, SettingsEvent::kPassword);
    EXPECT_EQ(e.account, "Admin");
    EXPECT_EQ(e.password, "n3w");

    e = DecodeSettingsEvent(6, ptz.data());
    EXPECT_EQ(e.kind, SettingsEvent::kPtz);
    EXPECT_EQ(e.ptz, ptz);

    std::vector<uint8_t> osd(CUI_MULTI_OSD_SIZE, 0x21);
    e = DecodeSettingsEvent(7, osd.data());
    EXPECT_EQ(e.kind, SettingsEvent::kChannelName);
    EXPECT_EQ(e.multi_osd, osd);

    // Values on both sides of the handled range 2 to 7. The buffer is a valid one, so the type
    // alone decides that the event is ignored.
    for (int32_t type : {0, 1, 8, 100, -1})
        EXPECT_EQ(DecodeSettingsEvent(type, ptz.data()).kind, SettingsEvent::kIgnored) << type;
    // Type 2 is a handled one, so here the missing payload is the reason for kIgnored.
    EXPECT_EQ(DecodeSettingsEvent(2, nullptr).kind, SettingsEvent::kIgnored);
}

}  // namespace
}  // namespace talvoro
