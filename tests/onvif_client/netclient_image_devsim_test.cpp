// The image and overlay exports against the simulated ONVIF device, logged
// in through the monitor: imaging percentages of the device's ranges (a
// 0..0 range too), the two OSD items on media and media2, privacy masks
// through the maker's extension, and motion cells and tamper polygons
// written and read back. Every request and answer is checked by xmllint
// and the namespace table.
#include "motion_cells.h"
#include "netclient_support.h"
#include "soap_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using nctest::StatusLog;

namespace {

// Each test drives the exported netclient calls through a slot from Ready, then compares the
// client's view with what the simulated device stored and logged. Ready replaces device_, so a
// test that calls it twice runs LogoutAll first. TearDown logs out even when an ASSERT has left a
// test early.
class NetclientImage : public ::testing::Test {
protected:
    static void SetUpTestSuite() { nctest::StartFastLibrary(); }
    void TearDown() override { nctest::LogoutAll(); }

    // Logs in to a device started with o and waits until it is ready;
    // the connect's requests are left out of the device's log.
    int Ready(devsim::OnvifOptions o)
    {
        // o is taken by value, so the caller's options stay usable after the move; two tests
        // change theirs and call Ready again.
        device_ = soaptest::StartDevice(std::move(o));
        // Without this, a READY status kept from an earlier login in the same test could satisfy
        // the wait below.
        log_.Clear();
        int slot = -1;
        EXPECT_EQ(netclient_login(&slot, device_->options().address.c_str(), device_->port(), soaptest::kUser,
                                  soaptest::kPassword, NETCLIENT_KIND_ONVIF, &StatusLog::Callback, &log_, 0),
                  NETCLIENT_OK);
        // EXPECT rather than ASSERT because the fatal gtest macros need a function that returns
        // void.
        EXPECT_TRUE(log_.WaitFor(NETCLIENT_STATUS_READY));
        device_->ClearRequests();
        return slot;
    }

    // The operations the device saw, keep-alives left out.
    std::vector<std::string> Operations() const
    {
        // Keep-alives come on their own schedule, so the exact sequences compared in the tests
        // would vary from run to run if they were kept.
        std::vector<std::string> out;
        for (const devsim::OnvifRequestLog& e : device_->Requests())
            if (e.operation != "GetCapabilities")
                out.push_back(e.operation);
        return out;
    }

    // The login hands the client a pointer to this log. TearDown runs before the members are
    // destroyed, so the sessions are logged out while the log still exists.
    StatusLog log_;
    std::unique_ptr<devsim::OnvifDevice> device_;
};

using Ops = std::vector<std::string>;

TEST_F(NetclientImage, ImagingValuesArePercentagesOfTheDeviceRanges)
{
    devsim::OnvifOptions o;
    // Value, then range: 128 in 0..255 is 50.2 percent and reads as 50; 40 in 0..80 is exactly 50.
    // Sharpness has a range of zero width, where a percentage would mean dividing by zero, so 7
    // has to come back as 7.
    o.imaging.brightness = {true, 128, true, 0, 255};
    o.imaging.contrast = {true, 40, true, 0, 80};
    o.imaging.color_saturation = {false};       // not reported: -1
    o.imaging.sharpness = {true, 7, true, 0, 0};  // a range of 0..0: taken as is
    const int slot = Ready(o);

    OnvifImageColor color{};
    // A percentage can't be converted before a get has fetched the ranges, so the set fails
    // locally and the device sees no request.
    EXPECT_EQ(netclient_set_image_color(slot, &color), NETCLIENT_FAILED) << "no ranges read yet";
    EXPECT_TRUE(Operations().empty());
    EXPECT_EQ(netclient_get_image_color(slot, nullptr), NETCLIENT_BAD_ARGUMENT);
    EXPECT_EQ(netclient_get_image_color(64, &color), NETCLIENT_BAD_ARGUMENT);

    // Marker values: the get has to leave the two reserved fields as the caller set them.
    color.reserved0 = 11;
    color.reserved16 = 12;
    ASSERT_EQ(netclient_get_image_color(slot, &color), NETCLIENT_OK);
    EXPECT_EQ(color.brightness, 50);
    EXPECT_EQ(color.contrast, 50);
    EXPECT_EQ(color.saturation, -1);
    EXPECT_EQ(color.sharpness, 7);
    EXPECT_EQ(color.reserved0, 11);
    EXPECT_EQ(color.reserved16, 12);
    // The second get asks for the settings only, because the ranges from the first one are kept
    // for the login.
    ASSERT_EQ(netclient_get_image_color(slot, &color), NETCLIENT_OK);
    EXPECT_EQ(Operations(), (Ops{"GetImagingSettings", "GetOptions", "GetImagingSettings"})) << "ranges read once";

    // Brightness 50 becomes 127 (127.5 cut down), contrast 25 becomes 20 of 80, saturation 60
    // belongs to a setting this device doesn't report, and sharpness 0 is passed unscaled.
    color = {0, 50, 25, 60, 0, 0};  // the 0..0 range's value goes as it is
    ASSERT_EQ(netclient_set_image_color(slot, &color), NETCLIENT_OK);
    // After the call the struct holds device units, so it can't be read as percentages any more.
    EXPECT_EQ(color.brightness, 127) << "converted in place";
    const devsim::OnvifImagingSpec state = device_->Imaging();
    EXPECT_EQ(state.brightness.value, 127);
    EXPECT_EQ(state.contrast.value, 20);
    EXPECT_EQ(state.sharpness.value, 0);
    EXPECT_TRUE(state.force_persistence);
    EXPECT_EQ(netclient_set_color(slot, 1, 2, 3, 4, 5), NETCLIENT_OK);
    EXPECT_EQ(netclient_set_osdtext(slot), NETCLIENT_OK);
    soaptest::ExpectWire(*device_);
}

// Sets only the token and type; the other fields keep their defaults, and the empty plain_text is
// what a later check uses to see that an item was left alone.
devsim::OnvifOsdSpec Osd(const char* token, const char* text_type)
{
    devsim::OnvifOsdSpec s;
    s.token = token;
    s.text_type = text_type;
    return s;
}

TEST_F(NetclientImage, OsdItemsAreCreatedChangedAndDeletedByToken)
{
    for (bool media2 : {false, true}) {
        SCOPED_TRACE(media2 ? "media2" : "media");
        devsim::OnvifOptions o;
        o.media2 = media2;
        const int slot = Ready(o);

        OnvifOsdOptions options{};
        // Preset to 1 so that the check for more than 1 can pass only if the call wrote the field.
        options.max_items = 1;
        ASSERT_EQ(netclient_get_osd_opt(slot, &options), NETCLIENT_OK);
        EXPECT_GT(options.max_items, 1);
        EXPECT_EQ(options.plain_text, 1);
        EXPECT_EQ(options.date_and_time, 1);
        EXPECT_STREQ(options.date_formats[0], "yyyy-MM-dd");
        EXPECT_STREQ(options.time_formats[1], "hh:mm:ss tt");

        OnvifOsdConfig osd{};
        ASSERT_EQ(netclient_get_osd(slot, &osd), NETCLIENT_OK);
        EXPECT_EQ(osd.text_valid, 1);
        EXPECT_STREQ(osd.text, "Camera 1");
        EXPECT_EQ(osd.text_position, NETCLIENT_OSD_LOWER_LEFT);
        EXPECT_EQ(osd.time_valid, 1);
        EXPECT_STREQ(osd.time_format, "HH:mm:ss");

        // Text moved to a custom place, date and time switched off.
        std::snprintf(osd.text, sizeof osd.text, "Gate <2> & yard");
        osd.text_position = NETCLIENT_OSD_CUSTOM;
        // Both coordinates are exact in binary, so the float survives the trip through text and
        // compares equal as a double.
        osd.text_x = 0.5f;
        osd.text_y = -0.25f;
        // time_valid is still 1 from the get, so this asks for the device's date-and-time item to
        // be deleted rather than ignored.
        osd.time_enabled = 0;
        ASSERT_EQ(netclient_set_osd(slot, &osd), NETCLIENT_OK);
        std::vector<devsim::OnvifOsdSpec> now = device_->Osds();
        ASSERT_EQ(now.size(), 1u);
        EXPECT_EQ(now[0].token, "osd_title");
        EXPECT_EQ(now[0].plain_text, "Gate <2> & yard");
        EXPECT_EQ(now[0].position, "Custom");
        EXPECT_DOUBLE_EQ(now[0].x, 0.5);
        EXPECT_DOUBLE_EQ(now[0].y, -0.25);

        // Date and time back on: created, since the device has none now.
        osd.time_enabled = 1;
        osd.time_position = NETCLIENT_OSD_UPPER_RIGHT;
        std::snprintf(osd.date_format, sizeof osd.date_format, "dd/MM/yyyy");
        ASSERT_EQ(netclient_set_osd(slot, &osd), NETCLIENT_OK);
        now = device_->Osds();
        ASSERT_EQ(now.size(), 2u);
        // The created item is appended after the title, hence index 1; once the text is deleted
        // below, the same item moves to index 0.
        EXPECT_EQ(now[1].text_type, "DateAndTime");
        EXPECT_EQ(now[1].position, "UpperRight");
        EXPECT_EQ(now[1].date_format, "dd/MM/yyyy");
        OnvifOsdConfig back{};
        ASSERT_EQ(netclient_get_osd(slot, &back), NETCLIENT_OK);
        EXPECT_STREQ(back.date_format, "dd/MM/yyyy");
        EXPECT_EQ(back.time_position, NETCLIENT_OSD_UPPER_RIGHT);

        // Text switched off: deleted.
        osd.text_enabled = 0;
        ASSERT_EQ(netclient_set_osd(slot, &osd), NETCLIENT_OK);
        now = device_->Osds();
        ASSERT_EQ(now.size(), 1u);
        EXPECT_EQ(now[0].text_type, "DateAndTime");
        // OSD requests have to go to the service the device offers: with media2 on, none may fall
        // back to the older media address.
        const std::string service = media2 ? "/onvif/media2_service" : "/onvif/media_service";
        for (const devsim::OnvifRequestLog& e : device_->Requests()) {
            if (e.operation.find("OSD") != std::string::npos) {
                EXPECT_EQ(e.path, service) << e.operation;
            }
        }
        soaptest::ExpectWire(*device_);
        // The next pass replaces device_, so the session with this one has to end first.
        nctest::LogoutAll();
    }
}

TEST_F(NetclientImage, OsdItemsAreFoundByTokenAndMadeOnACameraWithoutAny)
{
    devsim::OnvifOptions o;
    o.osds.clear();
    int slot = Ready(o);
    OnvifOsdConfig osd{};
    ASSERT_EQ(netclient_get_osd(slot, &osd), NETCLIENT_OK);
    // A camera without OSD items is not an error: the get succeeds and marks the text as not
    // valid.
    EXPECT_EQ(osd.text_valid, 0);
    // The valid flag makes the set act on an item and the enabled flag says whether it should
    // exist. time_valid stays 0 here, so no date-and-time item is created.
    osd.text_valid = osd.text_enabled = 1;
    std::snprintf(osd.text, sizeof osd.text, "Lobby");
    ASSERT_EQ(netclient_set_osd(slot, &osd), NETCLIENT_OK);
    ASSERT_EQ(device_->Osds().size(), 1u);
    EXPECT_EQ(device_->Osds()[0].token, "osd_token_text");
    EXPECT_EQ(device_->Osds()[0].plain_text, "Lobby");
    // The first GetOSDs is the explicit get; the second is the set looking up the device's current
    // items before it decides to create one.
    EXPECT_EQ(Operations(), (Ops{"GetOSDs", "GetOSDs", "CreateOSD"}));
    nctest::LogoutAll();

    // A second Plain item whose token says "title" is the text item; a
    // Date item is the date-and-time item.
    o.osds = {Osd("first_plain", "Plain"), Osd("my_title", "Plain"), Osd("clock", "Date")};
    slot = Ready(o);
    osd = {};
    osd.text_valid = osd.text_enabled = 1;
    std::snprintf(osd.text, sizeof osd.text, "Title");
    osd.time_valid = 1;  // valid, not enabled: the device's item goes
    ASSERT_EQ(netclient_set_osd(slot, &osd), NETCLIENT_OK);
    const std::vector<devsim::OnvifOsdSpec> now = device_->Osds();
    // Three items became two: the clock was deleted, my_title took the text, and first_plain kept
    // its empty text although it comes first in the list.
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].plain_text, "");
    EXPECT_EQ(now[1].token, "my_title");
    EXPECT_EQ(now[1].plain_text, "Title");

    // The set depends on reading the current items first, so a fault in GetOSDs fails it as well
    // as the get.
    device_->SetFault("GetOSDs", {devsim::OnvifFaultKind::Receiver});
    EXPECT_EQ(netclient_set_osd(slot, &osd), NETCLIENT_FAILED);
    EXPECT_EQ(netclient_get_osd(slot, &osd), NETCLIENT_FAILED);
}

TEST_F(NetclientImage, PrivacyMasksAreCreatedListedAndDeleted)
{
    devsim::OnvifOptions o;
    o.mask_token_prefix = std::string(140, 'k') + "_";  // tokens longer than the record holds
    const int slot = Ready(o);
    OnvifPrivacyMask mask{};
    mask.valid = 1;
    // All four corners are filled in below, so the count of 3 is the only thing wrong with the
    // mask, and it is refused before a request goes out.
    mask.point_count = 3;
    const float square[4][2] = {{-0.5f, 0.5f}, {0, 0.5f}, {0, 0}, {-0.5f, 0}};
    for (int i = 0; i < 4; ++i)
        mask.points[i] = {1, square[i][0], square[i][1]};
    EXPECT_EQ(netclient_create_mosaic(slot, &mask), NETCLIENT_BAD_ARGUMENT);
    EXPECT_TRUE(Operations().empty());
    EXPECT_EQ(netclient_create_mosaic(slot, nullptr), NETCLIENT_BAD_ARGUMENT);
    EXPECT_EQ(netclient_del_mosaic(slot, nullptr), NETCLIENT_BAD_ARGUMENT);

    mask.point_count = 4;
    ASSERT_EQ(netclient_create_mosaic(slot, &mask), NETCLIENT_FAILED) << "the device's token is too long";
    nctest::LogoutAll();
    // The prefix is fixed when the device starts, so a shorter one needs a new device and login.
    // With "_1" added the token has 122 characters, which fits the record.
    o.mask_token_prefix = std::string(120, 'k') + "_";
    const int slot2 = Ready(o);
    ASSERT_EQ(netclient_create_mosaic(slot2, &mask), NETCLIENT_OK);
    EXPECT_EQ(std::string(mask.token), std::string(120, 'k') + "_1");
    // mask still carries the first token, yet the device makes a second mask with its own token
    // ending in "_2", as the list below shows.
    ASSERT_EQ(netclient_create_mosaic(slot2, &mask), NETCLIENT_OK);

    OnvifPrivacyMaskList list{};
    ASSERT_EQ(netclient_get_mosaic(slot2, &list), NETCLIENT_OK);
    EXPECT_EQ(list.one, 1);
    EXPECT_EQ(list.has_masks, 1);
    ASSERT_EQ(list.count, 2);
    EXPECT_EQ(list.masks[0].valid, 1);
    EXPECT_EQ(list.masks[1].token, std::string(120, 'k') + "_2");
    ASSERT_EQ(list.masks[0].point_count, 4);
    EXPECT_EQ(list.masks[0].points[3].valid, 1);
    EXPECT_FLOAT_EQ(list.masks[0].points[3].x, -0.5f);

    const std::string long_token(128, 'k');  // more than the record holds: refused, not cut
    EXPECT_EQ(netclient_del_mosaic(slot2, long_token.c_str()), NETCLIENT_BAD_ARGUMENT);
    ASSERT_EQ(netclient_del_mosaic(slot2, list.masks[0].token), NETCLIENT_OK);
    // The token is well formed but its mask is already gone, so this is a failure reported for the
    // request, not a bad argument.
    EXPECT_EQ(netclient_del_mosaic(slot2, list.masks[0].token), NETCLIENT_FAILED);
    // list still holds the two masks of the earlier call, so a count of 1 shows that the get
    // replaces the old contents.
    ASSERT_EQ(netclient_get_mosaic(slot2, &list), NETCLIENT_OK);
    EXPECT_EQ(list.count, 1);
    for (const devsim::OnvifRequestLog& e : device_->Requests()) {
        if (e.operation != "GetCapabilities") {
            EXPECT_EQ(e.path, "/onvif/maker_ext");
        }
    }
    soaptest::ExpectWire(*device_);
}

// The bits of an "activecells" value decoded by coreutils base64 and our
// PackBits decoder.
std::vector<uint8_t> ActiveCellBits(const std::string& value)
{
    std::vector<uint8_t> packed;
    // Decoding with an outside tool keeps an error shared by the client's own base64 encoder and
    // decoder from going unnoticed.
    FILE* p = popen(("printf '%s' '" + value + "' | base64 -d").c_str(), "r");
    // An empty result makes the caller's size assertion fail, so a missing shell doesn't pass as a
    // match.
    if (!p)
        return packed;
    // An int, since a char could not tell the byte 0xFF from EOF.
    int c;
    while ((c = std::fgetc(p)) != EOF)
        packed.push_back(uint8_t(c));
    pclose(p);
    std::vector<uint8_t> bits(4096);
    // The buffer is larger than needed (the largest grid here, 64 x 68, takes 544 bytes) and is
    // cut to the decoded length, which the caller then checks.
    bits.resize(size_t(onvif::packbits_decode(packed.data(), int(packed.size()), bits.data(), int(bits.size()))));
    return bits;
}

std::string RuleItem(const std::vector<devsim::OnvifConfigSpec>& list, const std::string& config,
                     const std::string& item, bool element)
{
    // Looks the item up in the named configuration, among the element items or the simple ones as
    // element says; the first match wins, and an empty string means not found.
    for (const devsim::OnvifConfigSpec& c : list)
        if (c.name == config)
            for (const devsim::OnvifItemSpec& i : element ? c.element_items : c.simple_items)
                if (i.name == item)
                    return i.value;
    return "";
}

TEST_F(NetclientImage, MotionCellsRoundTripThroughTheDevice)
{
    // 22 x 18 is 396 cells, which does not fill its last byte; 44 x 36 and 64 x 68 end on byte
    // boundaries at 198 and 544 bytes.
    struct Grid {
        int columns, rows;
        bool announce_analytics;
    } grids[] = {{22, 18, true}, {44, 36, false}, {64, 68, true}};
    // The fixed seed gives the same cell patterns on each run, so a failing cell can be
    // reproduced.
    std::mt19937 rng(24);
    for (const Grid& g : grids) {
        SCOPED_TRACE(std::to_string(g.columns) + " x " + std::to_string(g.rows));
        devsim::OnvifOptions o;
        // Modules and rules both describe the grid, so they are built with the same size.
        o.analytics_modules = devsim::OnvifDefaultModules(g.columns, g.rows);
        o.rules = devsim::OnvifDefaultRules(g.columns, g.rows);
        o.announce_analytics = g.announce_analytics;
        const int slot = Ready(o);

        OnvifMotionConfig motion{};
        OnvifTamperConfig tamper{};
        ASSERT_EQ(netclient_get_motion_config(slot, &motion, &tamper), NETCLIENT_OK);
        EXPECT_EQ(motion.enabled, 1);
        EXPECT_EQ(motion.columns, g.columns);
        EXPECT_EQ(motion.rows, g.rows);
        EXPECT_EQ(motion.sensitivity, 50);
        const int cells = g.columns * g.rows;
        EXPECT_EQ(std::count(motion.cells, motion.cells + cells, 1), cells) << "the device starts all set";
        EXPECT_EQ(tamper.enabled, 1);
        EXPECT_EQ(tamper.module_point_count, 4);
        EXPECT_EQ(tamper.module_area[NETCLIENT_TAMPER_Y(1)], 1000);

        for (int i = 0; i < cells; ++i)
            motion.cells[i] = rng() % 3 == 0;
        motion.sensitivity = 80;
        ASSERT_EQ(netclient_set_motion_config(slot, &motion, nullptr), NETCLIENT_OK);
        // The first pair is the get above. The set then reads both again before it modifies them,
        // modules before rules.
        EXPECT_EQ(Operations(), (Ops{"GetAnalyticsModules", "GetRules", "GetAnalyticsModules", "GetRules",
                                     "ModifyAnalyticsModules", "ModifyRules"}));
        OnvifMotionConfig back{};
        ASSERT_EQ(netclient_get_motion_config(slot, &back, nullptr), NETCLIENT_OK);
        EXPECT_EQ(back.sensitivity, 80);
        // Compares the whole array, so the part beyond the grid's cells has to match too.
        EXPECT_EQ(std::memcmp(back.cells, motion.cells, sizeof back.cells), 0);

        // Reads what the device stored instead of going through the client, which would miss an
        // encoding error that its own decoder undoes.
        const std::vector<uint8_t> bits =
            ActiveCellBits(RuleItem(device_->Rules(), "motion", "activecells", false));
        // Rounded up to whole bytes: 396 cells give (396 + 7) / 8 = 50.
        ASSERT_EQ(bits.size(), size_t(cells + 7) / 8);
        for (int i = 0; i < cells; ++i)
            ASSERT_EQ((bits[size_t(i) / 8] >> (7 - i % 8)) & 1, motion.cells[i]) << "cell " << i;
        if (g.announce_analytics) {
            soaptest::ExpectWire(*device_);
        } else {
            // Answered at the media address, which the namespace table
            // gives the media service: well-formed is what can be asked.
            std::vector<std::string> documents;
            for (const devsim::OnvifRequestLog& e : device_->Requests()) {
                if (e.operation != "GetCapabilities") {
                    EXPECT_EQ(e.path, "/onvif/media_service") << e.operation;
                }
                documents.push_back(e.body);
                documents.push_back(e.answer);
            }
            EXPECT_EQ(soaptest::Xmllint(documents), "");
        }
        nctest::LogoutAll();
    }
}

TEST_F(NetclientImage, TamperPolygonsArriveWholeAndOversizedGridsAreRefused)
{
    const int slot = Ready({});
    OnvifTamperConfig tamper{};
    // Either half may be null; here only the tamper part is read and later written.
    ASSERT_EQ(netclient_get_motion_config(slot, nullptr, &tamper), NETCLIENT_OK);
    tamper.sensitivity = 33;
    // The module area keeps the four points just read; only the rule polygon grows to six, so the
    // two counts have to be handled separately.
    tamper.rule_point_count = 6;
    // Five-digit coordinates make the polygon's text long, so a cut would show in the last point,
    // which is checked by value.
    const int xy[6][2] = {{10000, 20000}, {99999, 20000}, {99999, 88888}, {54321, 99999}, {10000, 99999}, {12345, 67890}};
    for (int i = 0; i < 6; ++i) {
        tamper.rule_area[NETCLIENT_TAMPER_X(i)] = xy[i][0];
        tamper.rule_area[NETCLIENT_TAMPER_Y(i)] = xy[i][1];
    }
    ASSERT_EQ(netclient_set_motion_config(slot, nullptr, &tamper), NETCLIENT_OK);
    const std::vector<onvif::AreaPoint> sent =
        onvif::ParseFieldPoints(RuleItem(device_->Rules(), "tamper", "Field", true), 6);
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[5].x, 12345);
    EXPECT_EQ(sent[5].y, 67890);
    OnvifTamperConfig back{};
    ASSERT_EQ(netclient_get_motion_config(slot, nullptr, &back), NETCLIENT_OK);
    EXPECT_EQ(back.sensitivity, 33);
    EXPECT_EQ(std::memcmp(back.rule_area, tamper.rule_area, sizeof back.rule_area), 0);
    EXPECT_EQ(back.rule_point_count, 6);
    soaptest::ExpectWire(*device_);

    // Empties the log so that the check after the refused call sees only requests made from here
    // on.
    device_->ClearRequests();
    OnvifMotionConfig motion{};
    motion.enabled = 1;
    motion.rows = 65;
    // Three cells more than the 64 x 68 grid that the round-trip test writes. The valid tamper
    // part isn't sent either: the whole call is refused up front.
    motion.columns = 67;  // 4,355 cells
    EXPECT_EQ(netclient_set_motion_config(slot, &motion, &tamper), NETCLIENT_BAD_ARGUMENT);
    EXPECT_TRUE(Operations().empty());

    device_->SetFault("ModifyAnalyticsModules", {devsim::OnvifFaultKind::Receiver});
    EXPECT_EQ(netclient_set_motion_config(slot, nullptr, &tamper), NETCLIENT_FAILED);
    // Modules are written first, and a failure there ends the call, so the device's rules stay as
    // they were.
    EXPECT_EQ(Operations().back(), "ModifyAnalyticsModules") << "no rules after the modules failed";
}

}  // namespace
