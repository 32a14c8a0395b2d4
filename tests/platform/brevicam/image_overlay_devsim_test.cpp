// The imaging, OSD (media and media2), analytics and privacy-mask calls of
// the SOAP half against the simulated device: what each reads against what
// the device describes, what each write leaves in the device's state, the
// device's refusals, and every request and answer checked by xmllint and
// the namespace table.
#include "onvif_ops.h"
#include "soap_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

using namespace soaptest;
using brevicam::Ns;

namespace {

// Drives the onvif_ calls against a device simulated in the process and compares what a call
// returns with what the device then holds. A call gives 1 for success and 0 for a refusal, with
// the device's reason in the descriptor's fault_subcode. The descriptor also carries the service
// addresses, so these are filled in before the calls that need them. The device records its
// requests, which lets a test tell a call that was refused from one that was not sent. ExpectWire
// comes last, when the traffic to be checked is complete.
template <size_t N>
void Set(char (&field)[N], const std::string& text)
{
    // Cuts the text to N - 1 bytes and ends it. The "%s" keeps a percent sign in the text from
    // being read as a format.
    std::snprintf(field, N, "%s", text.c_str());
}

TEST(ImageOverlayAgainstDevsim, ImagingSettingsAndRangesReadAndWrite)
{
    devsim::OnvifOptions o;
    // The fields are: setting present, its value, range present, minimum, maximum. Brightness has
    // both parts; the next two lack one part each.
    o.imaging.brightness = {true, 128, true, 0, 255};
    o.imaging.contrast = {true, 7, false, 0, 0};     // no range reported
    o.imaging.sharpness = {false, 0, true, 0, 100};  // no such setting
    auto device = StartDevice(o);
    OnvifRequestDescriptor d = Descriptor(*device);
    OnvifImagingRequest source{};
    Set(source.video_source_token, "VideoSource_1");

    OnvifImagingSettings s{};
    ASSERT_EQ(onvif_GetImagingSettings(&d, &source, &s), 1) << d.error;
    EXPECT_EQ(s.has_brightness, 1);
    EXPECT_DOUBLE_EQ(s.brightness, 128);
    EXPECT_EQ(s.has_color_saturation, 1);
    // Not set in the options above, so 50 is the simulated device's own default.
    EXPECT_DOUBLE_EQ(s.color_saturation, 50);
    EXPECT_EQ(s.has_contrast, 1);
    EXPECT_EQ(s.has_sharpness, 0);
    OnvifImagingOptions r{};
    ASSERT_EQ(onvif_GetOptions(&d, &source, &r), 1) << d.error;
    EXPECT_EQ(r.brightness.present, 1);
    EXPECT_DOUBLE_EQ(r.brightness.min, 0);
    EXPECT_DOUBLE_EQ(r.brightness.max, 255);
    EXPECT_EQ(r.color_saturation.present, 1);
    EXPECT_EQ(r.contrast.present, 0);
    // The options give sharpness a range of 0 to 100, yet none is reported, because the device has
    // no such setting.
    EXPECT_EQ(r.sharpness.present, 0);

    OnvifSetImagingRequest set{};
    Set(set.video_source_token, "VideoSource_1");
    // Pairs of a flag and a value for brightness, colour saturation, contrast and sharpness.
    // Sharpness 40 is sent on purpose to a device without that setting, and the call must still
    // succeed.
    set.settings = {1, 127, 1, 12.5, 1, 9, 1, 40};
    set.force_persistence = 1;
    ASSERT_EQ(onvif_SetImagingSettings(&d, &set), 1) << d.error;
    const devsim::OnvifImagingSpec state = device->Imaging();
    EXPECT_DOUBLE_EQ(state.brightness.value, 127);
    EXPECT_DOUBLE_EQ(state.color_saturation.value, 12.5);
    EXPECT_DOUBLE_EQ(state.contrast.value, 9);
    EXPECT_FALSE(state.sharpness.present);  // a setting the device lacks is left alone
    EXPECT_TRUE(state.force_persistence);

    // The other settings still hold the values accepted before, so the refusal comes from
    // brightness alone.
    set.settings.brightness = 256;  // outside 0..255
    EXPECT_EQ(onvif_SetImagingSettings(&d, &set), 0);
    EXPECT_STREQ(d.fault_subcode, "ter:SettingsInvalid");
    // Still 127 from the earlier write: a refused request changes nothing.
    EXPECT_DOUBLE_EQ(device->Imaging().brightness.value, 127);
    Set(source.video_source_token, "VideoSource_9");
    EXPECT_EQ(onvif_GetImagingSettings(&d, &source, &s), 0);
    EXPECT_STREQ(d.fault_subcode, "ter:NoSource");
    ExpectWire(*device);
}

TEST(ImageOverlayAgainstDevsim, OsdsAreListedCreatedChangedAndDeletedByToken)
{
    // The media and the media2 calls share their record types, so one body tests both, with a new
    // device for each pass.
    for (const bool media2 : {false, true}) {
        SCOPED_TRACE(media2 ? "media2" : "media");
        devsim::OnvifOptions o;
        o.media2 = media2;
        auto device = StartDevice(o);
        OnvifRequestDescriptor d = Descriptor(*device);
        // No capabilities or services call is made in this test that would find the media2
        // address, so it is filled in by hand.
        d.capabilities.media2.port = device->port();
        Set(d.capabilities.media2.path, "/onvif/media2_service");
        // Both calls of a pair have the same signature, as the conditional needs one type; the
        // rest of the test does not know which service it uses.
        auto get_options = media2 ? onvif_tr2_GetOSDOptions : onvif_GetOSDOptions;
        auto get = media2 ? onvif_tr2_GetOSDs : onvif_GetOSDs;
        auto set = media2 ? onvif_tr2_SetOSD : onvif_SetOSD;
        auto create = media2 ? onvif_tr2_CreateOSD : onvif_CreateOSD;
        auto remove = media2 ? onvif_tr2_DeleteOSD : onvif_DeleteOSD;

        OnvifOSDRequest config{};
        Set(config.configuration_token, "VideoSourceConfig_1");
        OnvifOSDConfigurationOptions opt{};
        ASSERT_EQ(get_options(&d, &config, &opt), 1) << d.error;
        EXPECT_EQ(opt.maximum_total, 4);
        EXPECT_EQ(opt.maximum_plain_text, 3);
        EXPECT_EQ(opt.maximum_date_and_time, 1);
        // The flags are 0 or 1, so a sum of 5 means that all five positions were read. The sum of
        // 4 below does the same for the text kinds.
        EXPECT_EQ(opt.position_upper_left + opt.position_upper_right + opt.position_lower_left +
                      opt.position_lower_right + opt.position_custom,
                  5);
        EXPECT_EQ(opt.text_plain + opt.text_date + opt.text_time + opt.text_date_and_time, 4);
        ASSERT_EQ(opt.date_format_count, 3);
        EXPECT_STREQ(opt.date_formats[0], "yyyy-MM-dd");
        ASSERT_EQ(opt.time_format_count, 2);
        EXPECT_STREQ(opt.time_formats[1], "hh:mm:ss tt");

        std::vector<OnvifOSDConfiguration> osds;
        ASSERT_EQ(get(&d, &config, &osds), 1) << d.error;
        ASSERT_EQ(osds.size(), 2u);
        EXPECT_STREQ(osds[0].token, "osd_title");
        EXPECT_STREQ(osds[0].text_type, "Plain");
        EXPECT_STREQ(osds[0].plain_text, "Camera 1");
        EXPECT_STREQ(osds[0].position_type, "LowerLeft");
        EXPECT_STREQ(osds[1].token, "osd_time");
        EXPECT_STREQ(osds[1].text_type, "DateAndTime");
        EXPECT_STREQ(osds[1].date_format, "yyyy-MM-dd");
        EXPECT_STREQ(osds[1].time_format, "HH:mm:ss");
        EXPECT_STREQ(osds[1].video_source_configuration_token, "VideoSourceConfig_1");

        // A text at a custom position under a token of our own; then one
        // whose token the device chooses.
        OnvifOSDConfiguration text{};
        Set(text.token, "osd_token_text");
        Set(text.video_source_configuration_token, "VideoSourceConfig_1");
        Set(text.type, "Text");
        Set(text.position_type, "Custom");
        // Custom takes its place from x and y, which count when has_pos is set.
        text.has_pos = 1;
        text.x = -0.5;
        text.y = 0.25;
        text.has_text = 1;
        Set(text.text_type, "Plain");
        // These characters must be escaped on the wire and arrive unescaped; the device's stored
        // text is compared below.
        Set(text.plain_text, "Gate <north> & \"yard\"");
        OnvifOSDToken token{};
        ASSERT_EQ(create(&d, &text, &token), 1) << d.error;
        EXPECT_STREQ(token.token, "osd_token_text");
        // An empty token leaves the choice to the device, which answers with "OSD_1".
        text.token[0] = '\0';
        ASSERT_EQ(create(&d, &text, &token), 1) << d.error;
        EXPECT_STREQ(token.token, "OSD_1");
        // Two OSDs were there at the start and two have been created, which makes the
        // maximum_total of 4.
        EXPECT_EQ(create(&d, &text, &token), 0);  // four OSDs are all it holds
        EXPECT_STREQ(d.fault_subcode, "ter:MaxOSDs");

        // The same record now becomes a change to the existing osd_time. has_pos is cleared below
        // because LowerRight is a named corner and needs no coordinates.
        Set(text.token, "osd_time");
        Set(text.text_type, "DateAndTime");
        Set(text.date_format, "dd/MM/yyyy");
        Set(text.time_format, "HH:mm:ss");
        Set(text.position_type, "LowerRight");
        text.has_pos = 0;
        ASSERT_EQ(set(&d, &text), 1) << d.error;
        OnvifOSDToken gone{};
        Set(gone.token, "osd_title");
        ASSERT_EQ(remove(&d, &gone), 1) << d.error;
        // The second delete of the same token shows that the first one took effect.
        EXPECT_EQ(remove(&d, &gone), 0);
        EXPECT_STREQ(d.fault_subcode, "ter:NoConfig");

        const std::vector<devsim::OnvifOsdSpec> state = device->Osds();
        // Two at the start, two created and one deleted leave 3. With osd_title gone, osd_time
        // moves to the front and the created ones follow in order of creation.
        ASSERT_EQ(state.size(), 3u);
        EXPECT_EQ(state[0].token, "osd_time");
        EXPECT_EQ(state[0].text_type, "DateAndTime");
        EXPECT_EQ(state[0].date_format, "dd/MM/yyyy");
        EXPECT_EQ(state[0].position, "LowerRight");
        EXPECT_EQ(state[1].token, "osd_token_text");
        EXPECT_EQ(state[1].plain_text, "Gate <north> & \"yard\"");
        EXPECT_EQ(state[1].position, "Custom");
        EXPECT_DOUBLE_EQ(state[1].x, -0.5);
        EXPECT_DOUBLE_EQ(state[1].y, 0.25);
        EXPECT_EQ(state[2].token, "OSD_1");
        ExpectWire(*device);
    }
}

// Finds an entry by name, so the checks do not depend on list order; null when there is none. The
// result points into list, so it must be read before a temporary list ends, which is why the
// callers use it within the same statement.
const devsim::OnvifConfigSpec* Named(const std::vector<devsim::OnvifConfigSpec>& list, const std::string& name)
{
    for (const auto& c : list)
        if (c.name == name)
            return &c;
    return nullptr;
}

TEST(ImageOverlayAgainstDevsim, AnalyticsModulesAndRulesAreReadAndWrittenBack)
{
    auto device = StartDevice({});
    OnvifRequestDescriptor d = Descriptor(*device);
    OnvifCapabilities caps{};
    ASSERT_EQ(onvif_GetCapabilities(&d, &caps), 1) << d.error;
    EXPECT_STREQ(caps.analytics.path, "/onvif/analytics_service");
    EXPECT_EQ(caps.analytics.port, device->port());
    // The analytics calls take their address from the descriptor, so the capabilities just read
    // have to be stored there first.
    d.capabilities = caps;

    OnvifAnalyticsRequest config{};
    Set(config.configuration_token, "VideoAnalyticsConfig_1");
    std::vector<OnvifAnalyticsConfig> modules, rules;
    ASSERT_EQ(onvif_GetAnalyticsModules(&d, &config, &modules), 1) << d.error;
    ASSERT_EQ(onvif_GetRules(&d, &config, &rules), 1) << d.error;
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[0].name, "motion");
    EXPECT_EQ(modules[0].type, "tt:CellMotionEngine");
    ASSERT_EQ(modules[0].element_items.size(), 1u);
    EXPECT_NE(modules[0].element_items[0].xml.find("Columns=\"22\""), std::string::npos);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].simple_items.back().name, "activecells");
    EXPECT_EQ(rules[0].simple_items.back().value, "0P8A8A==");  // 396 set cells: D0 FF 00 F0

    // One simple item and one element item are changed; all else goes back as it was read, which
    // tests that the records survive the round trip.
    modules[0].simple_items[0].value = "80";
    rules[1].element_items[0].xml =
        "<tt:PolygonConfiguration><tt:Polygon><tt:Point x=\"10\" y=\"20\"/></tt:Polygon></tt:PolygonConfiguration>";
    OnvifModifyAnalyticsRequest m{};
    Set(m.configuration_token, "VideoAnalyticsConfig_1");
    m.configs = modules;
    ASSERT_EQ(onvif_ModifyAnalyticsModules(&d, &m), 1) << d.error;
    m.configs = rules;
    ASSERT_EQ(onvif_ModifyRules(&d, &m), 1) << d.error;
    EXPECT_EQ(Named(device->AnalyticsModules(), "motion")->simple_items[0].value, "80");
    // Copied into a string here, because the pointer from Named may not outlast this statement.
    const std::string stored = Named(device->Rules(), "tamper")->element_items[0].value;
    EXPECT_NE(stored.find("<tt:Point x=\"10\" y=\"20\"/>"), std::string::npos) << stored;

    // What the device refuses: a configuration it does not have, a Type
    // changed, a cell string that is not Base64, another configuration.
    struct Case {
        const char* name;
        // Makes one change to a request that is otherwise good.
        std::function<void(OnvifModifyAnalyticsRequest&)> change;
        const char* subcode;
    } cases[] = {
        {"an unknown rule", [](auto& r) { r.configs[0].name = "nosuch"; }, "ter:InvalidRule"},
        {"another Type", [](auto& r) { r.configs[0].type = "tt:OtherDetector"; }, "ter:ConfigurationConflict"},
        {"activecells not Base64", [](auto& r) { r.configs[0].simple_items.back().value = "#"; }, "ter:InvalidArgVal"},
        {"another configuration", [](auto& r) { Set(r.configuration_token, "VideoAnalyticsConfig_2"); }, "ter:NoConfig"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy of the rules request the device has just accepted, so one case cannot
        // affect the next and the refusal has a single cause.
        OnvifModifyAnalyticsRequest r = m;
        c.change(r);
        EXPECT_EQ(onvif_ModifyRules(&d, &r), 0);
        EXPECT_STREQ(d.fault_subcode, c.subcode);
    }
    // A refusal by the device and a request held back both return 0; the number of requests tells
    // them apart.
    const size_t sent = device->Requests().size();
    m.configs.clear();
    EXPECT_EQ(onvif_ModifyRules(&d, &m), 0);  // nothing to send
    EXPECT_EQ(device->Requests().size(), sent);
    ExpectWire(*device);
}

TEST(ImageOverlayAgainstDevsim, PrivacyMasksThroughTheMakersExtension)
{
    devsim::OnvifOptions o;
    // 120 letters and an underscore make 121 bytes, and the device's running number makes 122,
    // enough to show a token field that is too short.
    o.mask_token_prefix = std::string(120, 'm') + "_";
    auto device = StartDevice(o);
    OnvifRequestDescriptor d = Descriptor(*device);
    // The mask calls go to this path instead of a service address from the capabilities; the loop
    // at the end checks that they did.
    Set(d.extra_path, "/onvif/maker_ext");

    OnvifCreatePrivacyMaskRequest create{};
    Set(create.video_source_token, "VideoSource_1");
    create.point_count = 4;
    // The corners of a square in order, x from -0.5 to 0 and y from 0 to 0.5.
    const OnvifMaskPoint square[4] = {{-0.5, 0.5}, {0, 0.5}, {0, 0}, {-0.5, 0}};
    std::memcpy(create.points, square, sizeof square);
    std::vector<std::string> tokens;
    // Four masks fill the device, so the next create is refused with MaxMasks. The tokens are kept
    // for the checks on order below.
    for (int i = 0; i < 4; ++i) {
        OnvifPrivacyMaskToken t{};
        ASSERT_EQ(onvif_CreatePrivacyMask(&d, &create, &t), 1) << d.error;
        tokens.push_back(t.token);
    }
    EXPECT_EQ(tokens[3], std::string(120, 'm') + "_4");  // 122 bytes arrive whole
    OnvifPrivacyMaskToken t{};
    EXPECT_EQ(onvif_CreatePrivacyMask(&d, &create, &t), 0);
    EXPECT_STREQ(d.fault_subcode, "ter:MaxMasks");
    // The device is full and would refuse this create as well, so the return value proves nothing
    // by itself; the unchanged request count does.
    const size_t sent = device->Requests().size();
    create.point_count = 2;  // fewer than a polygon: not sent
    EXPECT_EQ(onvif_CreatePrivacyMask(&d, &create, &t), 0);
    EXPECT_EQ(device->Requests().size(), sent);

    OnvifPrivacyMaskRequest list_request{};
    Set(list_request.video_source_token, "VideoSource_1");
    OnvifPrivacyMasks list{};
    ASSERT_EQ(onvif_GetPrivacyMask(&d, &list_request, &list), 1) << d.error;
    ASSERT_EQ(list.count, 4);
    EXPECT_EQ(list.masks[0].token, tokens[0]);
    // No name is set in the request above, so this one comes from the device.
    EXPECT_STREQ(list.masks[0].name, "Mask 1");
    ASSERT_EQ(list.masks[0].point_count, 4);
    EXPECT_DOUBLE_EQ(list.masks[0].points[0].x, -0.5);
    EXPECT_DOUBLE_EQ(list.masks[0].points[1].y, 0.5);

    OnvifPrivacyMaskToken gone{};
    // The second mask goes, not the last, so that the list must close the gap.
    Set(gone.token, tokens[1]);
    ASSERT_EQ(onvif_DeletePrivacyMask(&d, &gone), 1) << d.error;
    EXPECT_EQ(onvif_DeletePrivacyMask(&d, &gone), 0);
    EXPECT_STREQ(d.fault_subcode, "ter:NoMask");
    ASSERT_EQ(device->Masks().size(), 3u);
    // Index 1 now holds what was created third.
    EXPECT_EQ(device->Masks()[1].token, tokens[2]);

    // No other kind of call is made in this test, so the path can be asked of all recorded
    // requests.
    for (const auto& e : device->Requests())
        EXPECT_EQ(e.path, "/onvif/maker_ext");
    ExpectWire(*device);
}

}  // namespace
