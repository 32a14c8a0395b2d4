// The ONVIF client library's pure rules: where services and streams are
// reached, the zone table (its texts read back by the device simulator's
// independent POSIX zone reader), codec codes and firmware texts.
#include "onvif_impl.h"  // devsim::PosixZoneOffset
#include "onvif_rules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// The result is built from the login host, the port and the path; the announced host must not show
// up in any row. An IPv6 login gets brackets, because its own colons could not be told from the
// one before the port.
TEST(ServiceAddress, RequestsGoToTheLoginHostWhateverTheDeviceAnnounces)
{
    struct Case {
        const char* name;
        const char* login;
        const char* announced;
        const char* expected;
    } cases[] = {
        {"announced as its own address", "10.0.0.1", "10.0.0.1", "http://10.0.0.1:8080/onvif/media_service"},
        {"announced as 255.255.255.255", "10.0.0.1", "255.255.255.255", "http://10.0.0.1:8080/onvif/media_service"},
        // A neighbour whose address merely begins with the login's would
        // receive the credentials if a host were kept because it contains
        // the login address.
        {"a neighbour 10.0.0.12 announced by 10.0.0.1", "10.0.0.1", "10.0.0.12",
         "http://10.0.0.1:8080/onvif/media_service"},
        {"a name logged in, an address announced", "cam-7.lan", "192.168.1.7",
         "http://cam-7.lan:8080/onvif/media_service"},
        {"an IPv6 login", "fe80::1", "fe80::1", "http://[fe80::1]:8080/onvif/media_service"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(onvif::ServiceAddress(c.login, c.announced, 8080, "/onvif/media_service"), c.expected);
    }
}

// There are three outcomes to keep apart: true with an address, true with an empty text when the
// answer is too short to hold one, and false with an empty text when it is refused. The login host
// replaces the answer's, but port, path and query stay as the device gave them.
TEST(StreamAddress, TheLoginHostWithTheAnswersPortAndPath)
{
    // 20 characters of address and 500 of path make 520, past the limit of 511.
    const std::string long_answer = "rtsp://10.0.0.9:554/" + std::string(500, 'a');
    struct Case {
        const char* name;
        const char* login;
        std::string answer;
        const char* expected;
        bool ok;
    } cases[] = {
        {"own host kept as it is", "10.0.0.1", "rtsp://10.0.0.1:554/Profile_1?x=1", "rtsp://10.0.0.1:554/Profile_1?x=1",
         true},
        {"own host in another case", "cam.lan", "rtsp://CAM.lan/live", "rtsp://CAM.lan/live", true},
        {"255.255.255.255 with a port", "10.0.0.1", "rtsp://255.255.255.255:8554/main", "rtsp://10.0.0.1:8554/main",
         true},
        {"a neighbour's host", "10.0.0.1", "rtsp://10.0.0.12:554/main", "rtsp://10.0.0.1:554/main", true},
        {"no port", "10.0.0.1", "rtsp://192.168.0.9/h264", "rtsp://10.0.0.1/h264", true},
        {"user information dropped", "10.0.0.1", "rtsp://admin:pw@192.168.0.9:554/h264", "rtsp://10.0.0.1:554/h264",
         true},
        {"an IPv6 host", "10.0.0.1", "rtsp://[fe80::2]:554/s", "rtsp://10.0.0.1:554/s", true},
        {"an IPv6 login", "fe80::1", "rtsp://10.0.0.9:554/s", "rtsp://[fe80::1]:554/s", true},
        {"seven characters or fewer: none", "10.0.0.1", "rtsp://", "", true},
        {"not an rtsp address", "10.0.0.1", "http://10.0.0.1/stream", "", false},
        {"longer than 511 characters", "10.0.0.1", long_answer, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old text must be gone after a refusal as well, so a caller that ignores the result
        // cannot go on with a previous address.
        std::string out = "stale";
        EXPECT_EQ(onvif::StreamAddress(c.answer, c.login, &out), c.ok);
        EXPECT_EQ(out, c.expected);
    }
}

// The sign in the text is the reverse of the minutes: 330 minutes east of UTC is written
// CST-5:30:00, and -345 is written CST+5:45:00. Zero takes the minus sign as well. The letters CST
// are the same in each row and say nothing about the place.
TEST(ZoneTable, FortyNineRowsWithPosixTexts)
{
    struct Case {
        int minutes;
        const char* text;  // null: not in the table
    } cases[] = {{840, "CST-14:00:00"}, {0, "CST-0:00:00"},    {-60, "CST+1:00:00"}, {330, "CST-5:30:00"},
                 {-345, "CST+5:45:00"}, {345, "CST-5:45:00"},  {-840, "CST+14:00:00"}, {75, nullptr},
                 {-1, nullptr},         {900, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minutes);
        // Unlike StreamAddress, ZoneText leaves its output alone when it returns false, as for 75,
        // which is a quarter hour outside the table.
        std::string text = "untouched";
        EXPECT_EQ(onvif::ZoneText(c.minutes, &text), c.text != nullptr);
        EXPECT_EQ(text, c.text ? c.text : "untouched");
    }
    // Every row is a POSIX zone the simulated device reads back to the
    // same offset (POSIX counts west as positive), and no row repeats.
    std::set<int> rows;
    for (int minutes : onvif::kZoneMinutes) {
        SCOPED_TRACE(minutes);
        std::string text;
        ASSERT_TRUE(onvif::ZoneText(minutes, &text));
        int east = 0;
        ASSERT_TRUE(devsim::PosixZoneOffset(text, &east)) << text;
        // The simulator answers in seconds east, so both the sign and the unit are turned back
        // here: 330 minutes must read as 19800.
        EXPECT_EQ(east, minutes * 60) << text;
        // insert reports false for a value already in the set, which is how a repeated row is
        // caught.
        EXPECT_TRUE(rows.insert(minutes).second);
    }
    EXPECT_EQ(rows.size(), 49u);
}

TEST(CodecCodes, EncoderNamesToTheLibrarysCodes)
{
    // Lower-case h265 gives the same code as H265, and a name that is not known gives -1 rather
    // than 0.
    EXPECT_EQ(onvif::VideoCodecCode("H264"), 1);
    EXPECT_EQ(onvif::VideoCodecCode("H265"), 13);
    EXPECT_EQ(onvif::VideoCodecCode("h265"), 13);
    EXPECT_EQ(onvif::VideoCodecCode("JPEG"), 3);
    EXPECT_EQ(onvif::VideoCodecCode("MPEG4"), 2);
    EXPECT_EQ(onvif::VideoCodecCode("AV1"), -1);
    // The two lookups fail in different ways: AAC has a code but the multiplier -1, while the
    // unknown OPUS has the code -1 and the multiplier 0. Neither result can stand in for the
    // other.
    struct {
        const char* encoding;
        int code, multiplier;
    } audio[] = {{"G711", 4, 2}, {"PCMU", 4, 2}, {"PCMA", 4, 2}, {"G726", 5, 4}, {"AAC", 7, -1}, {"OPUS", -1, 0}};
    for (const auto& a : audio) {
        SCOPED_TRACE(a.encoding);
        EXPECT_EQ(onvif::AudioCodecCode(a.encoding), a.code);
        EXPECT_EQ(onvif::AudioBitsMultiplier(a.encoding), a.multiplier);
    }
}

// Either a carriage return or a line feed ends the text, so "\r\n" leaves no stray "\r" behind,
// and a text that starts with a break becomes empty.
TEST(FirmwareText, EndsBeforeTheFirstLineBreak)
{
    EXPECT_EQ(onvif::FirmwareText("V5.5.0 build 190101"), "V5.5.0 build 190101");
    EXPECT_EQ(onvif::FirmwareText("V5.5.0\nbuild 190101"), "V5.5.0");
    EXPECT_EQ(onvif::FirmwareText("V5.5.0\r\nbuild 190101"), "V5.5.0");
    EXPECT_EQ(onvif::FirmwareText("\nV5"), "");
}

}  // namespace
