// The PTZ operations of the SOAP half against the simulated device's PTZ
// service: configurations, nodes and presets read as the device holds
// them, preset changes and moves as the device reads them, its faults,
// and every document checked by xmllint and the namespace table.
#include "soap_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

using namespace soaptest;

namespace {

// The device two of the tests start from. Its single node admits three presets and two are already
// there, so exactly one more fits before SetPreset is refused for lack of room; the cases further
// down count on these numbers.
devsim::OnvifOptions PtzDevice()
{
    devsim::OnvifOptions o;
    o.profiles = devsim::OnvifProfiles(2);
    devsim::OnvifPtzConfigSpec first;
    // Only the pan range is changed here. Token, name, tilt and zoom keep the defaults of the
    // spec, which the first test reads back as PTZConfig_1, PTZConfig, a tilt minimum of -1 and a
    // zoom of 0 to 1.
    first.pan_min = -0.5f;
    first.pan_max = 0.5f;
    devsim::OnvifPtzConfigSpec second;
    second.token = "PTZConfig_2";
    // The ampersand and angle brackets are markup in XML, so this name comes back unchanged only
    // if the answer escapes it and the reader undoes that.
    second.name = "Dome & <mount>";
    second.tilt_min = -20;
    second.tilt_max = 20;
    // The second configuration has no zoom limits, and the reader has to report that through
    // has_zoom_limits.
    second.zoom_limits = false;
    o.ptz_configurations = {first, second};
    o.ptz_nodes = {{"PTZNode_1", "Dome", 3}};
    // The second preset has no name, which is a valid state: it can still be addressed by its
    // token, as the rename case does.
    o.presets = {{"1", "Home"}, {"2", ""}};
    return o;
}

// Copies text into a fixed character array. T must be deduced as the array type for sizeof to give
// its full size; a pointer passed here would give the size of the pointer. Text that is too long
// is cut, and the result is terminated.
template <class T>
void Fill(T& field, const char* text)
{
    std::snprintf(field, sizeof field, "%s", text);
}

OnvifPresetRequest PresetRequest(const char* profile, const char* preset)
{
    OnvifPresetRequest r{};
    Fill(r.profile_token, profile);
    Fill(r.preset_token, preset);
    return r;
}

// Every request went to the PTZ service with its action and a token, and
// the documents pass WireProblems.
void ExpectWire(const devsim::OnvifDevice& device, const char* seed_prefix)
{
    const char* seed_dir = std::getenv("BREVICAM_SEED_DIR");  // writes the answers as fuzz seeds
    // Taken once, so the loop and the final check look at the same requests.
    const std::vector<devsim::OnvifRequestLog> log = device.Requests();
    for (const devsim::OnvifRequestLog& e : log) {
        SCOPED_TRACE(e.operation + " " + e.fault);
        EXPECT_EQ(e.path, "/onvif/ptz_service");
        // The SOAP action has to be the namespace of the operation, a slash and its name.
        EXPECT_EQ(e.action, e.ns + "/" + e.operation);
        EXPECT_TRUE(e.security_header);
        // Only successful answers become seeds. The file is named by prefix and operation, so a
        // later answer to the same operation replaces the earlier one, as with the two GetPresets
        // calls of the first test.
        if (seed_dir && e.status == 200)
            std::ofstream(std::string(seed_dir) + "/" + seed_prefix + "_" + e.operation) << e.answer;
    }
    EXPECT_EQ(WireProblems(log), "");
}

TEST(PtzAgainstDevsim, ConfigurationsNodesAndPresetsReadAsTheDeviceHoldsThem)
{
    auto device = StartDevice(PtzDevice());
    OnvifRequestDescriptor d = Descriptor(*device);

    OnvifPtzConfigurationList configs{};
    // The fatal form of the check is needed here and at the counts, because the lines after it
    // index into the list that was read.
    ASSERT_EQ(onvif_GetConfigurations(&d, &configs), 1) << d.error;
    ASSERT_EQ(configs.count, 2);
    const OnvifPtzConfiguration& a = configs.configurations[0];
    EXPECT_STREQ(a.token, "PTZConfig_1");
    EXPECT_STREQ(a.name, "PTZConfig");
    EXPECT_STREQ(a.node_token, "PTZNode_1");
    EXPECT_EQ(a.has_pan_tilt_limits, 1);
    // Comparing floats exactly works for these bounds, since -0.5, 0.5, 1 and 20 all have an exact
    // binary form.
    EXPECT_EQ(a.pan_tilt_x.min, -0.5f);
    EXPECT_EQ(a.pan_tilt_x.max, 0.5f);
    EXPECT_EQ(a.pan_tilt_y.min, -1.0f);
    EXPECT_EQ(a.has_zoom_limits, 1);
    EXPECT_EQ(a.zoom_x.min, 0.0f);
    EXPECT_EQ(a.zoom_x.max, 1.0f);
    const OnvifPtzConfiguration& b = configs.configurations[1];
    EXPECT_STREQ(b.name, "Dome & <mount>");
    EXPECT_EQ(b.pan_tilt_y.max, 20.0f);
    EXPECT_EQ(b.has_zoom_limits, 0);
    onvif_free_PTZConfigurations(&configs);
    // Freeing also clears the pointer and the count, so a list can be filled again, which is what
    // happens to the presets below.
    EXPECT_EQ(configs.configurations, nullptr);
    EXPECT_EQ(configs.count, 0);

    OnvifPtzNodeList nodes{};
    ASSERT_EQ(onvif_GetNodes(&d, &nodes), 1) << d.error;
    ASSERT_EQ(nodes.count, 1);
    EXPECT_STREQ(nodes.nodes[0].token, "PTZNode_1");
    EXPECT_STREQ(nodes.nodes[0].name, "Dome");
    EXPECT_EQ(nodes.nodes[0].maximum_presets, 3);
    onvif_free_PTZNodes(&nodes);

    OnvifPtzPresetsRequest ask{};
    Fill(ask.profile_token, "Profile_1");
    OnvifPtzPresetList presets{};
    ASSERT_EQ(onvif_GetPresets(&d, &ask, &presets), 1) << d.error;
    ASSERT_EQ(presets.count, 2);
    EXPECT_STREQ(presets.presets[0].token, "1");
    EXPECT_STREQ(presets.presets[0].name, "Home");
    EXPECT_STREQ(presets.presets[1].token, "2");
    EXPECT_STREQ(presets.presets[1].name, "");
    onvif_free_Presets(&presets);

    // A device that lists a preset without a token: the reader hands it on.
    device->SetPresets({{"1", "Home"}, {"", "Broken"}});
    ASSERT_EQ(onvif_GetPresets(&d, &ask, &presets), 1) << d.error;
    ASSERT_EQ(presets.count, 2);
    EXPECT_STREQ(presets.presets[1].token, "");
    EXPECT_STREQ(presets.presets[1].name, "Broken");
    onvif_free_Presets(&presets);

    // One entry for each call in the order made: GetConfigurations, GetNodes and GetPresets twice.
    // Index 2 is therefore the first GetPresets.
    const auto calls = device->PtzState().calls;
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].profile_token, "Profile_1");
    ExpectWire(*device, "ptz");
}

// The cases run in order against one device and build on each other. The presets go from 1 and 2
// to 1, 2 and Preset_1, then 2 is renamed, and removing 1 leaves 2 and Preset_1. Moving or adding
// a case changes what the later ones meet.
TEST(PtzAgainstDevsim, PresetChangesAndMovesArriveAsSent)
{
    auto device = StartDevice(PtzDevice());
    OnvifRequestDescriptor d = Descriptor(*device);

    struct Case {
        const char* name;
        // Sends one request and gives 1 or 0, so that operations with different request types fit
        // in one table.
        std::function<int(OnvifRequestDescriptor*)> call;
        int result;
        const char* fault;  // subcode of a refusal
    };
    // Filled by the first case and checked after the loop, which is why it lives outside the
    // table.
    std::string set_token;
    const Case cases[] = {
        {"SetPreset without a token makes a new preset",
         [&](OnvifRequestDescriptor* d) {
             // has_preset_token stays 0, so the device has to choose the token itself.
             OnvifSetPresetRequest r{};
             Fill(r.profile_token, "Profile_1");
             Fill(r.preset_name, "Door");
             OnvifSetPresetAnswer out{};
             const int ok = onvif_SetPreset(d, &r, &out);
             set_token = out.preset_token;
             return ok;
         },
         1, ""},
        {"SetPreset with a token renames that preset",
         [](OnvifRequestDescriptor* d) {
             OnvifSetPresetRequest r{};
             Fill(r.profile_token, "Profile_1");
             Fill(r.preset_name, "Gate");
             r.has_preset_token = 1;
             Fill(r.preset_token, "2");
             OnvifSetPresetAnswer out{};
             // Folds two checks into one result: 1 means the call succeeded and the answer named
             // the same token that was sent.
             return onvif_SetPreset(d, &r, &out) && std::strcmp(out.preset_token, "2") == 0;
         },
         1, ""},
        {"SetPreset under a name another preset bears",
         [](OnvifRequestDescriptor* d) {
             // The device already holds three presets of three at this point, yet the expected
             // fault is about the name, so the name has to be checked before the room.
             OnvifSetPresetRequest r{};
             Fill(r.profile_token, "Profile_1");
             Fill(r.preset_name, "Home");
             OnvifSetPresetAnswer out{};
             return onvif_SetPreset(d, &r, &out);
         },
         0, "ter:PresetExist"},
        {"SetPreset past the node's maximum",
         [](OnvifRequestDescriptor* d) {
             // This name is free, so the only thing left to refuse is a fourth preset where the
             // node admits three.
             OnvifSetPresetRequest r{};
             Fill(r.profile_token, "Profile_1");
             Fill(r.preset_name, "Yard");
             OnvifSetPresetAnswer out{};
             return onvif_SetPreset(d, &r, &out);
         },
         0, "ter:TooManyPresets"},
        {"GotoPreset",
         [](OnvifRequestDescriptor* d) {
             const OnvifPresetRequest r = PresetRequest("Profile_2", "1");
             return onvif_GotoPreset(d, &r);
         },
         1, ""},
        {"RemovePreset",
         [](OnvifRequestDescriptor* d) {
             const OnvifPresetRequest r = PresetRequest("Profile_1", "1");
             return onvif_RemovePreset(d, &r);
         },
         1, ""},
        {"RemovePreset of a token the device does not hold",
         [](OnvifRequestDescriptor* d) {
             // The same request as in the case before, which has already removed this preset.
             const OnvifPresetRequest r = PresetRequest("Profile_1", "1");
             return onvif_RemovePreset(d, &r);
         },
         0, "ter:NoToken"},
        {"GotoPreset with an unknown profile",
         [](OnvifRequestDescriptor* d) {
             // PTZConfig is the name of a configuration and not a profile token. Preset 2 exists,
             // so the fault can only come from the profile.
             const OnvifPresetRequest r = PresetRequest("PTZConfig", "2");
             return onvif_GotoPreset(d, &r);
         },
         0, "ter:NoProfile"},
        {"ContinuousMove of pan and tilt",
         [](OnvifRequestDescriptor* d) {
             OnvifContinuousMoveRequest r{};
             Fill(r.profile_token, "Profile_1");
             r.has_pan_tilt = 1;
             r.pan_tilt_x = -0.25f;
             r.pan_tilt_y = 0.1f;
             return onvif_ContinuousMove(d, &r);
         },
         1, ""},
        {"ContinuousMove of zoom",
         [](OnvifRequestDescriptor* d) {
             OnvifContinuousMoveRequest r{};
             Fill(r.profile_token, "Profile_1");
             r.has_zoom = 1;
             r.zoom_x = 0.6f;
             return onvif_ContinuousMove(d, &r);
         },
         1, ""},
        {"Stop of both",
         [](OnvifRequestDescriptor* d) {
             OnvifPtzStopRequest r{};
             Fill(r.profile_token, "Profile_1");
             r.pan_tilt = r.zoom = 1;
             return onvif_PTZStop(d, &r);
         },
         1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(&d), c.result) << d.error;
        // The descriptor is shared by all cases, so a successful call must also clear the subcode
        // that a refused one left, as GotoPreset does after ter:TooManyPresets.
        EXPECT_STREQ(d.fault_subcode, c.fault);
    }
    EXPECT_EQ(set_token, "Preset_1");

    const devsim::OnvifPtzState state = device->PtzState();
    ASSERT_EQ(state.presets.size(), 2u);
    EXPECT_EQ(state.presets[0].token, "2");
    EXPECT_EQ(state.presets[0].name, "Gate");
    EXPECT_EQ(state.presets[1].token, "Preset_1");
    EXPECT_EQ(state.presets[1].name, "Door");
    // Refused calls are recorded too, so an index into calls equals the position of the case: 0 is
    // the first SetPreset, 8 and 9 are the moves and 10 is the stop.
    ASSERT_EQ(state.calls.size(), std::size(cases));
    const devsim::OnvifPtzCall& set = state.calls[0];
    EXPECT_FALSE(set.has_preset_token);
    EXPECT_EQ(set.preset_name, "Door");
    const devsim::OnvifPtzCall& pan = state.calls[8];
    EXPECT_TRUE(pan.has_pan_tilt);
    EXPECT_FALSE(pan.has_zoom);
    // Values such as 0.1 and 0.6 have no exact float, so a small tolerance covers the way through
    // text.
    EXPECT_NEAR(pan.pan_tilt_x, -0.25, 1e-6);
    EXPECT_NEAR(pan.pan_tilt_y, 0.1, 1e-6);
    const devsim::OnvifPtzCall& zoom = state.calls[9];
    EXPECT_FALSE(zoom.has_pan_tilt);
    EXPECT_TRUE(zoom.has_zoom);
    EXPECT_NEAR(zoom.zoom_x, 0.6, 1e-6);
    EXPECT_TRUE(state.calls[10].stop_pan_tilt);
    EXPECT_TRUE(state.calls[10].stop_zoom);
    // A move lasts until its stop: no Timeout goes with it.
    for (const devsim::OnvifRequestLog& e : device->Requests())
        if (e.operation == "ContinuousMove") {
            EXPECT_EQ(e.body.find("Timeout"), std::string::npos);
        }
    ExpectWire(*device, "ptz_change");
}

TEST(PtzAgainstDevsim, ADeviceWithoutPtzAnnouncesNoneAndRefusesItsPath)
{
    devsim::OnvifOptions o;
    o.ptz = false;
    auto device = StartDevice(o);
    OnvifRequestDescriptor d = Descriptor(*device);
    OnvifCapabilities caps{};
    ASSERT_EQ(onvif_GetCapabilities(&d, &caps), 1) << d.error;
    // An empty path stands for a service that is not announced. GetCapabilities and GetServices
    // are separate ways to learn the addresses, and both have to agree.
    EXPECT_STREQ(caps.ptz.path, "");
    OnvifServices services{};
    ASSERT_EQ(onvif_GetServices(&d, &services), 1) << d.error;
    EXPECT_STREQ(services.addresses.ptz.path, "");
    OnvifPtzNodeList nodes{};
    // The call is still sent although no address was announced, and it ends in the 404 of the
    // device. The list has to stay empty so that nothing is left to free.
    EXPECT_EQ(onvif_GetNodes(&d, &nodes), 0);
    EXPECT_EQ(d.http_status, 404);
    EXPECT_EQ(nodes.nodes, nullptr);
}

}  // namespace
