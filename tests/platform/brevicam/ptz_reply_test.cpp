// The PTZ readers and writers of the SOAP half without a device: answers
// in foreign prefixes and with badly written numbers, tokens that do not
// fit, lists past the cap, and the request elements moves and stops write.
#include "onvif_ops.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

using namespace brevicam;

namespace {

// Puts a body into a SOAP envelope whose prefixes are sch and p, where the writers in this program
// use tt and tptz. A reader that went by prefix instead of namespace would find nothing in it.
std::string Wrap(const std::string& body)
{
    return "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:sch=\"http://www.onvif.org/ver10/schema\" xmlns:p=\"http://www.onvif.org/ver20/ptz/wsdl\">"
           "<env:Body>" +
           body + "</env:Body></env:Envelope>";
}

// The bounds are passed as text and not as numbers, so that a case can write them badly.
std::string Range(const char* element, const char* min, const char* max)
{
    return std::string("<sch:") + element + "><sch:Min>" + min + "</sch:Min><sch:Max>" + max + "</sch:Max></sch:" +
           element + ">";
}

// An empty pan_tilt or zoom leaves out the whole limits element, which differs from limits that
// are there but cannot be read.
std::string Configuration(const std::string& token, const std::string& pan_tilt, const std::string& zoom)
{
    return "<p:PTZConfiguration token=\"" + token + "\"><sch:Name>C</sch:Name><sch:UseCount>1</sch:UseCount>"
           "<sch:NodeToken>N</sch:NodeToken>" +
           (pan_tilt.empty() ? "" : "<sch:PanTiltLimits><sch:Range><sch:URI>u</sch:URI>" + pan_tilt +
                                        "</sch:Range></sch:PanTiltLimits>") +
           (zoom.empty() ? "" : "<sch:ZoomLimits><sch:Range><sch:URI>u</sch:URI>" + zoom +
                                    "</sch:Range></sch:ZoomLimits>") +
           "</p:PTZConfiguration>";
}

TEST(PtzReaders, LimitsArePresentOnlyWhenEveryBoundReads)
{
    struct Case {
        const char* name;
        // pan_tilt holds the XRange and YRange elements one after the other, and zoom a single
        // XRange.
        std::string pan_tilt, zoom;
        int has_pan_tilt, has_zoom;
        // Expected bounds, which are 0 wherever the matching limits count as absent.
        float pan_min, tilt_max, zoom_max;
    };
    // One bad bound discards the whole group, including bounds that did read: with a pan of -1 to
    // "one", pan_min is expected as 0 and not -1. INF is refused as a bound, and so is 1e39, which
    // lies beyond the largest float of about 3.4e38.
    const Case cases[] = {
        {"numbers in exponent form", Range("XRange", "-1.0E0", "1e0") + Range("YRange", "-0.5", "+0.5"),
         Range("XRange", "0", "1.0"), 1, 1, -1.0f, 0.5f, 1.0f},
        {"degrees", Range("XRange", "-180", "180") + Range("YRange", "-90", "20"), Range("XRange", "1", "30"), 1, 1,
         -180.0f, 20.0f, 30.0f},
        {"no YRange", Range("XRange", "-1", "1"), "", 0, 0, 0, 0, 0},
        {"a bound that is no number", Range("XRange", "-1", "one") + Range("YRange", "-1", "1"),
         Range("XRange", "0", "INF"), 0, 0, 0, 0, 0},
        {"an empty bound", Range("XRange", "", "1") + Range("YRange", "-1", "1"), Range("XRange", "0", "1e39"), 0, 0,
         0, 0, 0},
        {"no limits at all", "", "", 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<OnvifPtzConfiguration> out;
        // Limits that cannot be read do not fail the answer; the configuration is still listed
        // with its token and node.
        ASSERT_TRUE(ReadReply<ops::PtzGetConfigurations>(
            Wrap("<p:GetConfigurationsResponse>" + Configuration("c1", c.pan_tilt, c.zoom) +
                 "</p:GetConfigurationsResponse>"),
            &out));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_STREQ(out[0].token, "c1");
        EXPECT_STREQ(out[0].node_token, "N");
        EXPECT_EQ(out[0].has_pan_tilt_limits, c.has_pan_tilt);
        EXPECT_EQ(out[0].has_zoom_limits, c.has_zoom);
        EXPECT_EQ(out[0].pan_tilt_x.min, c.pan_min);
        EXPECT_EQ(out[0].pan_tilt_y.max, c.tilt_max);
        EXPECT_EQ(out[0].zoom_x.max, c.zoom_max);
    }
}

TEST(PtzReaders, TokensThatDoNotFitAndListsPastTheCapFailTheAnswer)
{
    // The token field holds 127 characters and the terminator, so 128 is the shortest length that
    // does not fit.
    const std::string long_token(128, 't');
    std::vector<OnvifPtzConfiguration> configs;
    EXPECT_FALSE(ReadReply<ops::PtzGetConfigurations>(
        Wrap("<p:GetConfigurationsResponse>" + Configuration(long_token, "", "") + "</p:GetConfigurationsResponse>"),
        &configs));
    // Dropping one character leaves 127, the longest token that is accepted.
    EXPECT_TRUE(ReadReply<ops::PtzGetConfigurations>(
        Wrap("<p:GetConfigurationsResponse>" + Configuration(long_token.substr(1), "", "") +
             "</p:GetConfigurationsResponse>"),
        &configs));

    // Builds an answer with count presets that all carry the same token; the reader takes repeated
    // tokens as they come. Each name has 70 characters, more than the field holds.
    auto presets = [](int count, const std::string& token) {
        std::string body = "<p:GetPresetsResponse>";
        for (int i = 0; i < count; ++i)
            body += "<p:Preset token=\"" + token + "\"><sch:Name>" + std::string(70, 'n') + "</sch:Name></p:Preset>";
        return Wrap(body + "</p:GetPresetsResponse>");
    };
    std::vector<OnvifPtzPreset> list;
    // Exactly the cap is still accepted. One entry more fails the whole answer below, so a caller
    // does not get a shortened list that looks complete.
    ASSERT_TRUE(ReadReply<ops::PtzGetPresets>(presets(int(ops::kMaxPtzEntries), "p"), &list));
    EXPECT_EQ(list.size(), ops::kMaxPtzEntries);
    // An overlong name is shortened from 70 to 63 characters, while an overlong token fails the
    // answer, since a shortened token would no longer name the same preset.
    EXPECT_EQ(std::string(list[0].name), std::string(63, 'n'));  // names are cut to the field
    list.clear();
    EXPECT_FALSE(ReadReply<ops::PtzGetPresets>(presets(int(ops::kMaxPtzEntries) + 1, "p"), &list));
    EXPECT_FALSE(ReadReply<ops::PtzGetPresets>(presets(1, long_token), &list));
    // A preset without a token is handed on; the caller decides.
    list.clear();
    ASSERT_TRUE(ReadReply<ops::PtzGetPresets>(
        Wrap("<p:GetPresetsResponse><p:Preset><sch:Name>x</sch:Name></p:Preset><p:Preset token=\"\"/>"
             "</p:GetPresetsResponse>"),
        &list));
    // The first preset has no token attribute, the second an empty one and no name. Both kinds of
    // absence read as an empty string.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_STREQ(list[0].token, "");
    EXPECT_STREQ(list[1].name, "");

    OnvifSetPresetAnswer set{};
    // An answer without a PresetToken is still a success, and the caller sees an empty token.
    EXPECT_TRUE(ReadReply<ops::PtzSetPreset>(Wrap("<p:SetPresetResponse/>"), &set));
    EXPECT_STREQ(set.preset_token, "");
    EXPECT_TRUE(ReadReply<ops::PtzSetPreset>(
        Wrap("<p:SetPresetResponse><p:PresetToken> 7 </p:PresetToken></p:SetPresetResponse>"), &set));
    // White space around the token is removed, so " 7 " reads as "7" and can be sent back as it
    // is.
    EXPECT_STREQ(set.preset_token, "7");
    EXPECT_FALSE(ReadReply<ops::PtzSetPreset>(
        Wrap("<p:SetPresetResponse><p:PresetToken>" + long_token + "</p:PresetToken></p:SetPresetResponse>"), &set));

    std::vector<OnvifPtzNode> nodes;
    // Three nodes cover a count of 300, which would not fit in one byte, a negative count and a
    // missing one.
    ASSERT_TRUE(ReadReply<ops::PtzGetNodes>(
        Wrap("<p:GetNodesResponse><p:PTZNode token=\"a\"><sch:MaximumNumberOfPresets>300</sch:MaximumNumberOfPresets>"
             "<sch:HomeSupported>true</sch:HomeSupported></p:PTZNode><p:PTZNode token=\"b\">"
             "<sch:MaximumNumberOfPresets>-5</sch:MaximumNumberOfPresets></p:PTZNode>"
             "<p:PTZNode token=\"c\"/></p:GetNodesResponse>"),
        &nodes));
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].maximum_presets, 300);
    EXPECT_EQ(nodes[0].home_supported, 1);
    EXPECT_EQ(nodes[1].maximum_presets, 0);  // a count that cannot be is none
    EXPECT_EQ(nodes[2].maximum_presets, 0);
}

// Runs a writer inside an element named Op and returns the finished text. If the writer reports an
// error the result is empty, so the comparisons in the test below fail instead of passing on half
// a document.
std::string Written(const std::function<void(xml::Writer&)>& write)
{
    xml::Writer w;
    w.Open(Ns::Ptz, "Op");
    // Both namespaces are declared on Op itself, so this has to happen before write adds content,
    // and the elements inside carry no declarations of their own.
    w.Declare(Ns::Ptz);
    w.Declare(Ns::Schema);
    write(w);
    w.Close();
    return w.ok() ? w.str() : "";
}

TEST(PtzWriters, MovesCarryTheVelocitiesAsTheyReadBackAndStopsBothFlags)
{
    OnvifContinuousMoveRequest pan{};
    std::snprintf(pan.profile_token, sizeof pan.profile_token, "%s", "Profile_1");
    pan.has_pan_tilt = 1;
    pan.pan_tilt_x = -0.25f;
    // A velocity of zero is still written, as y="0": has_pan_tilt decides whether PanTilt is sent,
    // not the values.
    pan.pan_tilt_y = 0.0f;
    EXPECT_EQ(Written([&](xml::Writer& w) { ops::PtzContinuousMove::Write(w, pan); }),
              "<tptz:Op xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
              "<tptz:ProfileToken>Profile_1</tptz:ProfileToken><tptz:Velocity><tt:PanTilt x=\"-0.25\" y=\"0\"/>"
              "</tptz:Velocity></tptz:Op>");
    OnvifContinuousMoveRequest zoom{};
    // Without has_pan_tilt no PanTilt element may appear beside Zoom. The profile token is left
    // empty here and its element is written all the same.
    zoom.has_zoom = 1;
    // The result is the float nearest to 0.6, which as a double is about 0.60000002384. The text
    // has to be the short 0.6 and not those digits.
    zoom.zoom_x = 0.3f * 2.0f;
    const std::string z = Written([&](xml::Writer& w) { ops::PtzContinuousMove::Write(w, zoom); });
    EXPECT_NE(z.find("<tptz:ProfileToken></tptz:ProfileToken><tptz:Velocity><tt:Zoom x=\"0.6\"/></tptz:Velocity>"),
              std::string::npos)
        << z;

    OnvifPtzStopRequest stop{};
    stop.pan_tilt = stop.zoom = 1;
    const std::string s = Written([&](xml::Writer& w) { ops::PtzStop::Write(w, stop); });
    EXPECT_NE(s.find("<tptz:PanTilt>true</tptz:PanTilt><tptz:Zoom>true</tptz:Zoom>"), std::string::npos) << s;

    // A float written is the shortest text that reads back as the same float.
    for (float v : {0.6f, -0.25f, 1.0f / 3.0f, 1e-7f, -100.0f, 3.4e38f}) {
        // The text is parsed into a double and then narrowed. The allowed range reaches a little
        // past the largest float, so that 3.4e38 is not refused by the range check.
        double back = 0;
        ASSERT_TRUE(xml::ToFloat(xml::FloatText(v), -3.5e38, 3.5e38, &back)) << xml::FloatText(v);
        EXPECT_EQ(float(back), v);
    }

    OnvifSetPresetRequest set{};
    set.has_preset_token = 1;  // sent even when empty
    const std::string p = Written([&](xml::Writer& w) { ops::PtzSetPreset::Write(w, set); });
    EXPECT_NE(p.find("<tptz:ProfileToken></tptz:ProfileToken><tptz:PresetToken></tptz:PresetToken>"),
              std::string::npos)
        << p;
    // The name has no flag of its own, so an empty one leaves the element out, unlike the token,
    // which has_preset_token forces into the request.
    EXPECT_EQ(p.find("PresetName"), std::string::npos);
}

}  // namespace
