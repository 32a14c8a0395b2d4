// The device-settings library (libconfiguration_ui_based_omnivane.so) over
// the real device access library against the device simulator, on a K2V
// login and on a KXP2P login through the simulator's rendezvous service:
// commands and their paths, blocks read as the device holds them, sets
// that rename a channel, set the clock and clear the alarm output, refusals
// before and beside the device; and the time-zone texts.
#include "devsim.h"
#include "device_settings.h"
#include "test_support.h"

#include <omnivane.h>
#include <tarnlink.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

// Checks CCommonComandSender over a live login to a device simulator, comparing the blocks it
// returns with the simulator's options and its later state. The fixture starts the simulator, logs
// in and hands the login to sender_. That order matters: the login needs the running simulator's
// port or access string, and the sender needs the login handle. The parameterised tests run once
// for each protocol, with different login details and expected error codes. Text and Word pick
// single fields out of the raw blocks that Get fills. The time-zone test at the end needs no
// device.
const std::string kClips = std::string(TALVORO_FIXTURE_DIR) + "/clips";

// Stops at the first zero byte or after width bytes, so a field filled to its last byte without a
// terminator still reads correctly. The caller keeps at + width within the block, as nothing here
// checks it.
std::string Text(const std::vector<uint8_t>& b, size_t at, size_t width)
{
    const auto* p = reinterpret_cast<const char*>(b.data() + at);
    return std::string(p, strnlen(p, width));
}

// Copies the four bytes instead of casting the pointer, so at need not be aligned. The value is
// read in the host's byte order, and at + 4 must lie within the block.
uint32_t Word(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Given both to the simulator as its own ID and to the login as the address, so the two must stay
// the same text.
constexpr char kP2pId[] = "KXSET-0000-0001-ABC";

// The test's login protocol: kCuiProtocolK2V or kCuiProtocolKXP2P.
class DeviceSettingsDevsim : public ::testing::TestWithParam<int32_t> {
protected:
    bool Kxp2p() const { return GetParam() == kCuiProtocolKXP2P; }
    // What the device answers for a block it lacks.
    int Missing() const { return Kxp2p() ? DRSA_ERR_CGI_NOT_FOUND : TARNLINK_ERR_DEVICE; }
    // The code for a set that reached the device and was turned down. On KXP2P it equals the
    // DRSA_ERR_BAD_ARGUMENT expected for malformed calls, so there the code alone does not tell
    // the two kinds of refusal apart.
    int Refused() const { return Kxp2p() ? DRSA_ERR_BAD_ARGUMENT : TARNLINK_ERR_BAD_ARG; }

    void SetUp() override
    {
        devsim::Options o;
        // No fixed port is asked for; the login below takes the real one from device_->port() once
        // the device has started.
        o.port = 0;
        o.probe = false;
        o.web = false;
        o.accounts = {{"admin", "secret"}};
        o.clip_dir = kClips;
        o.channel_count = 2;
        // Listed from channel 1 on: paths count channels from 1 but ChannelName counts from 0, so
        // "/Pictures/2/OSD" and ChannelName(1) both mean "Yard".
        o.channel_names = {"Gate^X", "Yard"};
        o.active_interface = "WIFI";
        o.ai_events = true;
        o.ptz_speed = 7;
        o.identity.serial = "SN-77";
        o.identity.firmware = "2.1.0";
        o.p2p = Kxp2p();
        o.p2p_device_id = kP2pId;
        device_ = std::make_unique<devsim::Device>(o);
        std::string err;
        ASSERT_TRUE(device_->Start(&err)) << err;
        // The access string is taken from the started device and put in the environment before the
        // library starts up and logs in, because the KXP2P login below carries only an ID and no
        // port.
        if (Kxp2p())
            ::setenv("TALVORO_KXP2P_SERVICE", device_->p2p_access().c_str(), 1);
        ASSERT_EQ(DRSA_StartUp(), 0);
        // Zeroed, so the fields a protocol does not use, such as the port on KXP2P, stay 0.
        DeviceLoginInfo info{};
        std::strcpy(info.user, "admin");
        std::strcpy(info.password, "secret");
        if (Kxp2p()) {
            std::strcpy(info.address, kP2pId);
            // Four bytes: the three letters and their terminator.
            std::memcpy(info.role, "OWN", 4);
            info.protocol_kind = DRSA_PROTOCOL_KXP2P;
        } else {
            std::strcpy(info.address, "127.0.0.1");
            info.port = device_->port();
            info.protocol_kind = DRSA_PROTOCOL_K2V;
        }
        ASSERT_EQ(DRSA_UserLogin(&login_, &info), 0);
        ASSERT_EQ(LoadOmnivaneAndInitFunction(), 0);
        // Taking the address is sound because Login returns a reference to the member param_, not
        // to a temporary.
        ASSERT_EQ(sender_.Init(&Login(GetParam())), 0);
    }
    // GoogleTest runs this even when an ASSERT ended SetUp early. The library is shut down while
    // the device still runs, and the variable is removed so that the next test does not inherit a
    // stopped device's access string.
    void TearDown() override
    {
        DRSA_CleanUp();
        device_->Stop();
        ::unsetenv("TALVORO_KXP2P_SERVICE");
    }

    // Rebuilds the one shared param_ on each call, so a later call overwrites what an earlier
    // reference shows. A caller that wants to alter the values takes a copy, as the refusal test
    // does with other.
    const _CUI_LOGIN_PARAM& Login(int32_t protocol)
    {
        param_ = {};
        param_.login_mode = 1;
        param_.protocol = protocol;
        param_.login_handle = login_;
        return param_;
    }

    // Fills the buffer with 0xEE first, so a byte the library leaves unwritten shows up instead of
    // passing for a zero. size is a local copy, so a length written back through the pointer does
    // not reach the caller.
    int Get(int command, const char* path, std::vector<uint8_t>* block, int size)
    {
        block->assign(size_t(size), 0xEE);
        return sender_.Get(command, 0, 0, path, block->data(), &size);
    }

    std::unique_ptr<devsim::Device> device_;
    int login_ = -1;
    _CUI_LOGIN_PARAM param_{};
    CCommonComandSender sender_;
};

TEST_P(DeviceSettingsDevsim, ReadsTheBlocksTheDeviceHolds)
{
    std::vector<uint8_t> b;
    // ASSERT rather than EXPECT on the reads, since after a failed one the field checks would only
    // be looking at the 0xEE fill.
    ASSERT_EQ(Get(CUI_CMD_BASIC_INFO, nullptr, &b, CUI_BASIC_INFO_SIZE), 0);
    EXPECT_NE(Word(b, CUI_BASIC_VALID), 0u);
    EXPECT_EQ(Text(b, CUI_BASIC_SERIAL, CUI_BASIC_SERIAL_WIDTH), "SN-77");
    EXPECT_EQ(Text(b, CUI_BASIC_FIRMWARE, CUI_BASIC_FIRMWARE_WIDTH), "2.1.0");
    EXPECT_EQ(Word(b, CUI_BASIC_CHANNELS), 2u);

    ASSERT_EQ(Get(CUI_CMD_ACTIVE_INTERFACE, nullptr, &b, CUI_ACTIVE_INTERFACE_SIZE), 0);
    EXPECT_EQ(Text(b, CUI_ACTIVE_NAME, CUI_ACTIVE_NAME_WIDTH), "WIFI");
    // Interface 2 has its own hardware and network address, which shows that the number in the
    // path selects the block.
    ASSERT_EQ(Get(CUI_CMD_NETWORK, "/Network/Interfaces/2", &b, CUI_NETWORK_SIZE), 0);
    EXPECT_EQ(Text(b, CUI_NETWORK_MAC, CUI_NETWORK_MAC_WIDTH), "02:00:00:00:00:02");
    EXPECT_EQ(Text(b, CUI_NETWORK_ADDRESS, CUI_NETWORK_ADDRESS_WIDTH), "127.0.0.2");

    ASSERT_EQ(Get(CUI_CMD_DEVICE_CAP, "/System/DeviceCap/1", &b, CUI_DEVICE_CAP_SIZE), 0);
    EXPECT_NE(Word(b, CUI_CAP_READ), 0u);
    EXPECT_EQ(Text(b, CUI_CAP_AI_TEXT, CUI_CAP_TEXT_WIDTH), "true");
    EXPECT_EQ(Text(b, CUI_CAP_ALBUM_TEXT, CUI_CAP_TEXT_WIDTH), "false");

    ASSERT_EQ(Get(CUI_CMD_PTZ_CONFIG, "/PTZ/2/Config", &b, CUI_PTZ_CONFIG_SIZE), 0);
    // The flag and the value are separate words: 1 says a speed is set, and 7 is the ptz_speed
    // given in SetUp.
    EXPECT_EQ(Word(b, CUI_PTZ_SPEED_SET), 1u);
    EXPECT_EQ(Word(b, CUI_PTZ_SPEED), 7u);

    ASSERT_EQ(Get(CUI_CMD_OSD, "/Pictures/1/OSD", &b, CUI_OSD_SIZE), 0);
    // The name sits in a nested block, so its position is the sum of the block's offset in the OSD
    // and the text's offset in that block.
    EXPECT_EQ(Text(b, CUI_OSD_NAME_BLOCK + CUI_NAME_BLOCK_TEXT, CUI_NAME_TEXT_WIDTH), "Gate^X");
    ASSERT_EQ(Get(CUI_CMD_TIME_ZONE, nullptr, &b, CUI_TIME_ZONE_SIZE), 0);
    EXPECT_EQ(Text(b, CUI_TIME_ZONE_TEXT, CUI_TIME_ZONE_TEXT_WIDTH), "GMT+08:00");

    // A longer buffer than the block: the rest comes back zero.
    ASSERT_EQ(Get(CUI_CMD_PORTS, nullptr, &b, 64), 0);
    EXPECT_EQ(Word(b, CUI_PORTS_COMMAND), device_->port());
    // Get had put 0xEE here, so a zero proves the tail was cleared and not merely left alone.
    EXPECT_EQ(b[63], 0);
}

// The rename reads the whole block, changes the name and sends it all back, so the bytes it does
// not mean to touch keep the device's values.
TEST_P(DeviceSettingsDevsim, SetsRenameSetTheClockAndClear)
{
    std::vector<uint8_t> osd;
    ASSERT_EQ(Get(CUI_CMD_OSD, "/Pictures/2/OSD", &osd, CUI_OSD_SIZE), 0);
    osd[1000] = 0x5A;  // a byte of the device's own, passed through
    // The whole field is cleared first because the copy below brings only the four letters; the
    // zeros left behind end the name.
    std::memset(osd.data() + 92, 0, CUI_NAME_TEXT_WIDTH);
    std::memcpy(osd.data() + 92, "Door", 4);
    int size = CUI_OSD_SIZE;
    ASSERT_EQ(sender_.Set(CUI_CMD_OSD, 0, 0, "/Pictures/2/OSD", osd.data(), &size, 0), 0);
    EXPECT_EQ(device_->ChannelName(1), "Door");
    std::vector<uint8_t> again;
    ASSERT_EQ(Get(CUI_CMD_OSD, "/Pictures/2/OSD", &again, CUI_OSD_SIZE), 0);
    // Compares the full block, so the byte changed at 1000 has to survive the round trip along
    // with the name.
    EXPECT_EQ(again, osd);
    // The same name read through a second command, which shows that the rename is not confined to
    // the block it was written in.
    ASSERT_EQ(Get(CUI_CMD_MULTI_OSD, "/Pictures/2/MultiOSDV2", &again, CUI_MULTI_OSD_SIZE), 0);
    EXPECT_EQ(Text(again, CUI_MULTI_OSD_NAME, CUI_MULTI_OSD_NAME_WIDTH), "Door");

    std::vector<uint8_t> time(CUI_TIME_SIZE, 0);
    time[0] = 1;
    // Fifteen characters with no terminator; the zero-filled vector supplies it.
    std::memcpy(time.data() + CUI_TIME_TEXT, "20300102T030405", 15);
    size = CUI_TIME_SIZE;
    ASSERT_EQ(sender_.Set(CUI_CMD_TIME, 0, 0, nullptr, time.data(), &size, 0), 0);
    // 2030-01-01 00:00 UTC is 1893456000; one day adds 86400 and 03:04:05 adds 11045, which gives
    // 1893553445. The 2 seconds allow for the clock running on between the set and the check.
    EXPECT_NEAR(double(device_->Clock()), 1893553445.0, 2.0);  // 2030-01-02 03:04:05 as UTC

    size = 0;
    // A command without data: a null block goes with size 0. Elsewhere a null block with a nonzero
    // size is refused.
    ASSERT_EQ(sender_.Set(CUI_CMD_ALARM_OUT_CLEAR, 0, 0, "/System/1/RemoteAlarmOutClear/0", nullptr, &size, 0), 0);
    EXPECT_EQ(device_->AlarmOutClears(), 1);
    EXPECT_EQ(sender_.Set(CUI_CMD_FORCE_IFRAME, 0, 0, "/System/2/RemoteForceIFrame", nullptr, &size, 0), 0);
    EXPECT_TRUE(device_->Block(CUI_K2V_BLOCK_BASE + CUI_CMD_ALARM_OUT_CLEAR, -1).empty()) << "a command, not a block";
}

TEST_P(DeviceSettingsDevsim, RefusesBadCommandsPathsAndLogins)
{
    // Larger than the biggest size in the table below, 4040.
    std::vector<uint8_t> b(4096);
    struct Case {
        const char* name;
        int command;
        const char* path;
        int size;
        int result;
    };
    // Built inside the test because the last row's result depends on the protocol of this run. The
    // other rows expect the same code on both.
    const Case cases[] = {
        {"basic information with a path", CUI_CMD_BASIC_INFO, "/System/Basic", 4040, DRSA_ERR_BAD_ARGUMENT},
        {"OSD without a channel", CUI_CMD_OSD, "/Pictures//OSD", 1116, DRSA_ERR_BAD_ARGUMENT},
        {"OSD of channel 0", CUI_CMD_OSD, "/Pictures/0/OSD", 1116, DRSA_ERR_BAD_ARGUMENT},
        {"OSD with a leading zero", CUI_CMD_OSD, "/Pictures/01/OSD", 1116, DRSA_ERR_BAD_ARGUMENT},
        {"a third interface", CUI_CMD_NETWORK, "/Network/Interfaces/4", 3768, DRSA_ERR_BAD_ARGUMENT},
        {"a get of a set-only command", CUI_CMD_TIME, nullptr, 196, DRSA_ERR_BAD_ARGUMENT},
        {"an unknown command", 99, nullptr, 16, DRSA_ERR_BAD_ARGUMENT},
        {"no room", CUI_CMD_PORTS, nullptr, 0, DRSA_ERR_BAD_ARGUMENT},
        {"a channel the device lacks", CUI_CMD_OSD, "/Pictures/3/OSD", 1116, Missing()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Get takes a pointer to a size it may change, so each row's constant is copied first.
        int size = c.size;
        EXPECT_EQ(sender_.Get(c.command, 0, 0, c.path, b.data(), &size), c.result);
    }
    int size = CUI_OSD_SIZE;
    EXPECT_EQ(sender_.Set(CUI_CMD_OSD, 0, 0, "/Pictures/1/OSD", nullptr, &size, 0), DRSA_ERR_BAD_ARGUMENT);
    size = 4;
    EXPECT_EQ(sender_.Set(CUI_CMD_OSD, 0, 0, "/Pictures/1/OSD", b.data(), &size, 0), Refused())
        << "too short to hold a name: the device refuses";
    EXPECT_EQ(device_->ChannelName(0), "Gate^X");

    // Stream, picture and motion blocks out of range: refused whole, the
    // device's block unchanged.
    struct Bad {
        const char* name;
        int command;
        const char* path;
        // full is the length used to read the block and size the length sent back; they differ
        // only in the rows that cut the block short by 4 bytes.
        int full, size;
        size_t offset;
        uint32_t value;
    };
    constexpr int kStream = CUI_STREAM_SIZE, kPicture = CUI_PICTURE_SIZE, kMotion = CUI_MOTION_SIZE;
    // Apart from the rows cut short, each row changes a single word of a block the device itself
    // gave, so a refusal can be put down to that word.
    const Bad out_of_range[] = {
        {"a size not offered", CUI_CMD_MAIN_STREAM, "/Streams/1/Main", kStream, kStream, CUI_STREAM_WIDTH, 1234},
        {"a codec not offered", CUI_CMD_SUB_STREAM, "/Streams/2/Sub", kStream, kStream, CUI_STREAM_CODEC, 2},
        {"frame rate 0", CUI_CMD_MAIN_STREAM, "/Streams/1/Main", kStream, kStream, CUI_STREAM_FRAME_RATE, 0},
        {"frame rate 31", CUI_CMD_MAIN_STREAM, "/Streams/1/Main", kStream, kStream, CUI_STREAM_FRAME_RATE, 31},
        {"bit rate 31", CUI_CMD_MAIN_STREAM, "/Streams/1/Main", kStream, kStream, CUI_STREAM_BIT_RATE, 31},
        {"bit rate mode 2", CUI_CMD_SUB_STREAM, "/Streams/1/Sub", kStream, kStream, CUI_STREAM_BIT_RATE_MODE, 2},
        {"key interval 301", CUI_CMD_MAIN_STREAM, "/Streams/1/Main", kStream, kStream, CUI_STREAM_KEY_INTERVAL, 301},
        {"stream block cut short", CUI_CMD_MAIN_STREAM, "/Streams/1/Main", kStream, kStream - 4, 0, 1},
        {"brightness 101", CUI_CMD_PICTURE, "/Pictures/1/Color", kPicture, kPicture, CUI_PICTURE_BRIGHTNESS, 101},
        {"sharpness all ones", CUI_CMD_PICTURE, "/Pictures/1/Color", kPicture, kPicture, CUI_PICTURE_SHARPNESS,
         0xFFFFFFFFu},
        {"mirror 2", CUI_CMD_PICTURE, "/Pictures/1/Color", kPicture, kPicture, CUI_PICTURE_MIRROR, 2},
        {"picture block cut short", CUI_CMD_PICTURE, "/Pictures/1/Color", kPicture, kPicture - 4, 0, 1},
        {"sensitivity 0", CUI_CMD_MOTION, "/Alarm/1/Motion", kMotion, kMotion, CUI_MOTION_SENSITIVITY, 0},
        {"sensitivity 101", CUI_CMD_MOTION, "/Alarm/1/Motion", kMotion, kMotion, CUI_MOTION_SENSITIVITY, 101},
        {"motion on as 7", CUI_CMD_MOTION, "/Alarm/1/Motion", kMotion, kMotion, CUI_MOTION_ENABLED, 7},
        {"NTP every 0 minutes", CUI_CMD_NTP, nullptr, CUI_NTP_SIZE, CUI_NTP_SIZE, CUI_NTP_INTERVAL, 0},
        {"NTP on as 2", CUI_CMD_NTP, nullptr, CUI_NTP_SIZE, CUI_NTP_SIZE, CUI_NTP_ENABLED, 2},
        {"a third alarm input", CUI_CMD_ALARM_IO, nullptr, CUI_ALARM_IO_SIZE, CUI_ALARM_IO_SIZE, CUI_ALARM_INPUTS, 3},
        {"an output held 601 s", CUI_CMD_ALARM_IO, nullptr, CUI_ALARM_IO_SIZE, CUI_ALARM_IO_SIZE,
         CUI_ALARM_OUTPUT_ENTRIES + 4, 601},
    };
    for (const Bad& c : out_of_range) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> held;
        ASSERT_EQ(Get(c.command, c.path, &held, c.full), 0);
        std::vector<uint8_t> bad = held;
        bad.resize(size_t(c.size));
        // Written after the resize, so the word must fit within the shortened length; the cut rows
        // use offset 0 for this.
        std::memcpy(bad.data() + c.offset, &c.value, 4);
        size = c.size;
        EXPECT_EQ(sender_.Set(c.command, 0, 0, c.path, bad.data(), &size, 0), Refused());
        std::vector<uint8_t> after;
        ASSERT_EQ(Get(c.command, c.path, &after, int(held.size())), 0);
        // The error code alone would not show a partial write, so the block is read anew and
        // compared in full.
        EXPECT_EQ(after, held);
    }

    // Formats: a disk the device lacks is refused, one past the most a
    // device has is no path.
    size = 0;
    EXPECT_EQ(sender_.Set(CUI_CMD_FORMAT_DISK, 0, 0, "/Storage/Disks/2/Format", nullptr, &size, 0), Refused());
    EXPECT_EQ(sender_.Set(CUI_CMD_FORMAT_DISK, 0, 0, "/Storage/Disks/9/Format", nullptr, &size, 0),
              DRSA_ERR_BAD_ARGUMENT);

    // Never given a login, so even a well-formed Get is out of order.
    CCommonComandSender fresh;
    size = CUI_PORTS_SIZE;
    EXPECT_EQ(fresh.Get(CUI_CMD_PORTS, 0, 0, nullptr, b.data(), &size), DRSA_ERR_OUT_OF_ORDER);
    _CUI_LOGIN_PARAM other = Login(kCuiProtocolK2V);
    other.login_mode = 0;
    EXPECT_EQ(fresh.Init(&other), DRSA_ERR_BAD_ARGUMENT);
    EXPECT_EQ(fresh.Init(nullptr), DRSA_ERR_BAD_ARGUMENT);
    // Init accepts a protocol number it cannot serve; the refusal comes only with the first
    // command.
    ASSERT_EQ(fresh.Init(&Login(7)), 0);
    EXPECT_EQ(fresh.Get(CUI_CMD_PORTS, 0, 0, nullptr, b.data(), &size), DRSA_ERR_NOT_SUPPORTED) << "another protocol";
}

// Runs each TEST_P twice and ends its name in the protocol, as in
// ReadsTheBlocksTheDeviceHolds/K2V, so a failure says which login it came from.
INSTANTIATE_TEST_SUITE_P(Protocols, DeviceSettingsDevsim, ::testing::Values(kCuiProtocolK2V, kCuiProtocolKXP2P),
                         [](const ::testing::TestParamInfo<int32_t>& p) {
                             return std::string(p.param == kCuiProtocolK2V ? "K2V" : "KXP2P");
                         });

TEST(TimeZoneText, Seconds)
{
    struct Case {
        const char* text;
        int seconds;
    };
    // Text that cannot be read gives 0, the same as plain GMT, so a caller cannot tell the two
    // apart. Case is ignored and minutes may be left out: "gmt-05:30" is -(18000 + 1800) = -19800.
    // Out-of-range hours or minutes, a one-digit minute and a trailing space each turn the whole
    // text into 0, not into a partial result.
    const Case cases[] = {
        {"GMT+08:00", 8 * 3600},   {"gmt-05:30", -(5 * 3600 + 30 * 60)}, {"UTC+1", 3600},
        {"UTC+14:00", 14 * 3600},  {"GMT", 0},                            {"UTC+15", 0},
        {"GMT+08:60", 0},          {"GMT+8:0", 0},                        {"CST-8", 0},
        {"GMT+08:00 ", 0},         {"", 0},                               {"GMT+", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CGITimeZoneStringToSeconds(c.text), c.seconds) << c.text;
    EXPECT_EQ(CGITimeZoneStringToSeconds(nullptr), 0);
}

}  // namespace
