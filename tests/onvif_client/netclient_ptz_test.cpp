// PTZ and presets of the ONVIF client library against the simulated
// device's PTZ service, through the six exports: moves and stops as the
// device reads them, presets by index and by token against its preset
// store, the cache in OnvifPtzInfo, and every request and answer checked
// by xmllint and the namespace table.
#include "device_table.h"
#include "netclient_support.h"
#include "soap_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using devsim::OnvifFaultKind;
using devsim::OnvifPresetSpec;
using nctest::StatusLog;

namespace {

// Two profiles; one configuration with pan, tilt and zoom from -1 to 1;
// a node with room for eight presets; an empty store.
devsim::OnvifOptions PtzOptions()
{
    devsim::OnvifOptions o;
    o.profiles = devsim::OnvifProfiles(2);
    devsim::OnvifPtzConfigSpec c;
    c.zoom_min = -1;
    o.ptz_configurations = {c};
    o.ptz_nodes = {{"PTZNode_1", "Dome", 8}};
    return o;
}

class NetclientPtz : public ::testing::Test {
protected:
    static void SetUpTestSuite() { nctest::StartFastLibrary(); }
    void TearDown() override { nctest::LogoutAll(); }

    // A started device and a camera logged in to it and ready.
    int Start(devsim::OnvifOptions options)
    {
        device_ = soaptest::StartDevice(std::move(options));
        int slot = -1;
        EXPECT_EQ(netclient_login(&slot, device_->options().address.c_str(), device_->port(), soaptest::kUser,
                                  soaptest::kPassword, NETCLIENT_KIND_ONVIF, &StatusLog::Callback, &log_, 0),
                  NETCLIENT_OK);
        EXPECT_TRUE(log_.WaitFor(NETCLIENT_STATUS_READY));
        return slot;
    }

    // The requests that reached the PTZ service (refused ones too), by
    // operation.
    std::vector<std::string> PtzRequests() const
    {
        std::vector<std::string> out;
        for (const devsim::OnvifRequestLog& e : device_->Requests())
            if (e.path == "/onvif/ptz_service")
                out.push_back(e.operation);
        return out;
    }

    std::vector<devsim::OnvifPtzCall> Calls() const { return device_->PtzState().calls; }
    std::vector<OnvifPresetSpec> Store() const { return device_->PtzState().presets; }

    void ExpectWire() const { EXPECT_EQ(soaptest::WireProblems(device_->Requests()), ""); }

    static int Init(int slot)
    {
        auto info = std::make_unique<OnvifPtzInfo>();
        return netclient_ptz_init(slot, info.get());
    }

    StatusLog log_;
    std::unique_ptr<devsim::OnvifDevice> device_;
};

using Names = std::vector<std::string>;

Names StoreNames(const std::vector<OnvifPresetSpec>& store)
{
    Names out;
    for (const OnvifPresetSpec& p : store)
        out.push_back(p.name);
    return out;
}

// The cached tokens and names of a camera's record.
std::vector<std::pair<std::string, std::string>> Cache(const OnvifPtzInfo& info)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < info.preset_count; ++i)
        out.emplace_back(info.preset_tokens[i], info.preset_names[i]);
    return out;
}

TEST_F(NetclientPtz, InitFillsExactlyTheRecordAsTheDeviceHoldsIt)
{
    devsim::OnvifOptions o = PtzOptions();
    o.ptz_nodes = {{"PTZNode_1", "Dome", 3}, {"PTZNode_2", "Lens", 12}};  // the last node decides
    o.presets = {{"1", "Home"}, {"Preset_Gate", "Gate & <yard>"}, {"3", ""}};
    const int slot = Start(o);

    // The record, then canary bytes a caller sized by the header would
    // not have.
    constexpr size_t kCanary = 64;
    std::vector<unsigned char> buffer(sizeof(OnvifPtzInfo) + kCanary, 0xA5);
    static_assert(NETCLIENT_PTZ_INFO_SIZE == sizeof(OnvifPtzInfo));
    auto* info = reinterpret_cast<OnvifPtzInfo*>(buffer.data());
    EXPECT_EQ(netclient_ptz_init(slot, info), NETCLIENT_OK);
    for (size_t i = sizeof(OnvifPtzInfo); i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], 0xA5) << "byte " << i;

    EXPECT_EQ(info->max_presets, 12);
    EXPECT_EQ(info->reserved1[0], 0);
    EXPECT_EQ(info->reserved1[1], 0);
    EXPECT_EQ(Cache(*info), (std::vector<std::pair<std::string, std::string>>{
                                {"1", "Home"}, {"Preset_Gate", "Gate & <yard>"}, {"3", "3"}}));
    // Entries past the count are zero, as is the reserve.
    EXPECT_EQ(info->preset_tokens[3][0], 0);
    EXPECT_EQ(info->preset_names[255][31], 0);
    for (unsigned char b : info->reserved2)
        ASSERT_EQ(b, 0);
    EXPECT_EQ(PtzRequests(), (Names{"GetConfigurations", "GetPresets", "GetNodes"}));
    ExpectWire();

    // Slot failures, and a null record.
    EXPECT_EQ(netclient_ptz_init(slot, nullptr), NETCLIENT_BAD_ARGUMENT);
    EXPECT_EQ(netclient_ptz_init(NETCLIENT_SLOTS, info), NETCLIENT_BAD_ARGUMENT);
    EXPECT_EQ(netclient_ptz_init(slot + 1, info), NETCLIENT_EMPTY_SLOT);
}

TEST_F(NetclientPtz, ACameraWithoutPtzInitsToNothingAndRefusesMoves)
{
    devsim::OnvifOptions o = PtzOptions();
    o.ptz = false;
    const int slot = Start(o);
    OnvifPtzInfo info;
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(netclient_ptz_init(slot, &info), NETCLIENT_OK);  // whatever the reads gave
    EXPECT_EQ(info.max_presets, 0);
    EXPECT_EQ(info.preset_count, 0);
    EXPECT_EQ(netclient_ptz_control(slot, NETCLIENT_PTZ_LEFT, 50), 1);
    EXPECT_EQ(netclient_ptz_control(slot, NETCLIENT_PTZ_STOP, 0), 1);
    OnvifPtzInfo* list = nullptr;
    EXPECT_EQ(netclient_ptz_presetlist(slot, &list), 1);
    EXPECT_TRUE(PtzRequests().empty());
}

// Moves and stop as the device read them, with limits from the device's
// configurations; each on a freshly initialised camera.
TEST_F(NetclientPtz, CommandsSendTheVelocitiesOfTheLimits)
{
    struct Case {
        const char* name;
        float pan_min, pan_max, tilt_min, tilt_max;
        int command, speed;
        int result;
        const char* operation;  // nullptr: nothing sent
        bool pan_tilt;
        float x, y;
        bool zoom;
        float zoom_x;
    } cases[] = {
        {"command 0", -1, 1, -1, 1, 0, 50, 1, nullptr, false, 0, 0, false, 0},
        {"command 8", -1, 1, -1, 1, 8, 50, 1, nullptr, false, 0, 0, false, 0},
        {"stop sends both flags", -1, 1, -1, 1, NETCLIENT_PTZ_STOP, 0, 0, "Stop", false, 0, 0, false, 0},
        {"zoom in 100", -1, 1, -1, 1, NETCLIENT_PTZ_ZOOM_IN, 100, 0, "ContinuousMove", false, 0, 0, true, 1.0f},
        {"zoom in 30", -1, 1, -1, 1, NETCLIENT_PTZ_ZOOM_IN, 30, 0, "ContinuousMove", false, 0, 0, true, 0.6f},
        {"zoom out 30", -1, 1, -1, 1, NETCLIENT_PTZ_ZOOM_OUT, 30, 0, "ContinuousMove", false, 0, 0, true, -0.6f},
        // Above 50 the default zoom range caps at the zoom maximum.
        {"zoom in 60 capped", -1, 1, -1, 1, NETCLIENT_PTZ_ZOOM_IN, 60, 0, "ContinuousMove", false, 0, 0, true, 1.0f},
        {"zoom out 60 capped", -1, 1, -1, 1, NETCLIENT_PTZ_ZOOM_OUT, 60, 0, "ContinuousMove", false, 0, 0, true,
         -1.0f},
        {"pan left 50 in -0.5..0.5", -0.5f, 0.5f, -1, 1, NETCLIENT_PTZ_LEFT, 50, 0, "ContinuousMove", true, -0.25f, 0,
         false, 0},
        {"pan right 50 in -0.5..0.5", -0.5f, 0.5f, -1, 1, NETCLIENT_PTZ_RIGHT, 50, 0, "ContinuousMove", true, 0.25f, 0,
         false, 0},
        // A range of degrees leaves the limits at -1.0 and 1.0.
        {"pan left 50 in -20..20", -20, 20, -1, 1, NETCLIENT_PTZ_LEFT, 50, 0, "ContinuousMove", true, -0.5f, 0, false,
         0},
        {"tilt up 40 in -0.5..0.8", -1, 1, -0.5f, 0.8f, NETCLIENT_PTZ_UP, 40, 0, "ContinuousMove", true, 0, 0.32f,
         false, 0},
        {"tilt down 40 in -0.5..0.8", -1, 1, -0.5f, 0.8f, NETCLIENT_PTZ_DOWN, 40, 0, "ContinuousMove", true, 0, -0.2f,
         false, 0},
        {"tilt down 40 in -90..0.8", -1, 1, -90, 0.8f, NETCLIENT_PTZ_DOWN, 40, 0, "ContinuousMove", true, 0, -0.4f,
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        devsim::OnvifOptions o = PtzOptions();
        devsim::OnvifPtzConfigSpec& spec = o.ptz_configurations[0];
        spec.pan_min = c.pan_min;
        spec.pan_max = c.pan_max;
        spec.tilt_min = c.tilt_min;
        spec.tilt_max = c.tilt_max;
        const int slot = Start(o);
        ASSERT_EQ(Init(slot), 0);
        device_->ClearRequests();
        EXPECT_EQ(netclient_ptz_control(slot, c.command, c.speed), c.result);
        const std::vector<devsim::OnvifPtzCall> calls = Calls();
        if (!c.operation) {
            EXPECT_TRUE(PtzRequests().empty());
        } else {
            ASSERT_EQ(calls.size(), 1u);
            const devsim::OnvifPtzCall& call = calls[0];
            EXPECT_EQ(call.operation, c.operation);
            EXPECT_EQ(call.profile_token, "Profile_1");  // the stream-1 profile's
            EXPECT_TRUE(call.accepted);
            EXPECT_EQ(call.stop_pan_tilt, c.command == NETCLIENT_PTZ_STOP);
            EXPECT_EQ(call.stop_zoom, c.command == NETCLIENT_PTZ_STOP);
            EXPECT_EQ(call.has_pan_tilt, c.pan_tilt);
            EXPECT_NEAR(call.pan_tilt_x, c.x, 1e-6);
            EXPECT_NEAR(call.pan_tilt_y, c.y, 1e-6);
            EXPECT_EQ(call.has_zoom, c.zoom);
            EXPECT_NEAR(call.zoom_x, c.zoom_x, 1e-6);
        }
        ExpectWire();
        nctest::LogoutAll();
        log_.Clear();
    }
}

TEST_F(NetclientPtz, ARefusedMoveOrStopGivesOne)
{
    const int slot = Start(PtzOptions());
    device_->SetFault("ContinuousMove", {OnvifFaultKind::Receiver, 0, -1});
    device_->SetFault("Stop", {OnvifFaultKind::NotAuthorized, 0, -1});
    EXPECT_EQ(netclient_ptz_control(slot, NETCLIENT_PTZ_UP, 50), 1);
    EXPECT_EQ(netclient_ptz_control(slot, NETCLIENT_PTZ_STOP, 0), 1);
    EXPECT_EQ(PtzRequests(), (Names{"ContinuousMove", "Stop"}));
    // Moves need no init: the default limits serve.
    device_->ClearFaults();
    EXPECT_EQ(netclient_ptz_control(slot, NETCLIENT_PTZ_UP, 50), 0);
    ASSERT_FALSE(Calls().empty());
    EXPECT_NEAR(Calls().back().pan_tilt_y, 0.5f, 1e-6);
    ExpectWire();
}

// Every preset operation by index fails with 1 until init has read the
// nodes, and an index outside the node's maximum after it; nothing is sent.
TEST_F(NetclientPtz, PresetsByIndexOutsideTheNodesMaximumGiveOne)
{
    const int slot = Start(PtzOptions());
    for (int op = NETCLIENT_PRESET_SET; op <= NETCLIENT_PRESET_REMOVE_ALL; ++op)
        EXPECT_EQ(netclient_ptz_preset(slot, op, 0), 1) << "op " << op << " before init";
    EXPECT_TRUE(PtzRequests().empty());

    ASSERT_EQ(Init(slot), 0);
    device_->ClearRequests();
    for (int op = NETCLIENT_PRESET_SET; op <= NETCLIENT_PRESET_REMOVE_ALL; ++op)
        for (int index : {-1, 8, 300}) {
            EXPECT_EQ(netclient_ptz_preset(slot, op, index), 1) << "op " << op << " index " << index;
        }
    // Another op does nothing.
    EXPECT_EQ(netclient_ptz_preset(slot, 5, 0), 0);
    EXPECT_EQ(netclient_ptz_preset(slot, 0, 0), 0);
    // Removing or going to a name not cached sends nothing.
    EXPECT_EQ(netclient_ptz_preset(slot, NETCLIENT_PRESET_REMOVE, 2), 1);
    EXPECT_EQ(netclient_ptz_preset(slot, NETCLIENT_PRESET_GOTO, 2), 1);
    EXPECT_TRUE(PtzRequests().empty());
}

TEST_F(NetclientPtz, NamingModesNameIndexFour)
{
    const struct {
        int mode;
        const char* name;
    } cases[] = {{2, "5"}, {1, "Preset05"}, {0, "p_ovf_ptz_05"}, {7, "p_ovf_ptz_05"}};
    const int slot = Start(PtzOptions());
    ASSERT_EQ(Init(slot), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        device_->ClearRequests();
        EXPECT_EQ(netclient_ptz_setmode(slot, c.mode), NETCLIENT_OK);
        EXPECT_EQ(netclient_ptz_preset(slot, NETCLIENT_PRESET_SET, 4), 0);
        const std::vector<devsim::OnvifPtzCall> calls = Calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].operation, "SetPreset");
        EXPECT_EQ(calls[0].preset_name, c.name);
        EXPECT_FALSE(calls[0].has_preset_token);
        EXPECT_EQ(calls[0].profile_token, "Profile_1");
        EXPECT_EQ(calls[1].operation, "GetPresets");
        EXPECT_EQ(StoreNames(Store()), Names{c.name});
        // The same name removes it again.
        EXPECT_EQ(netclient_ptz_preset(slot, NETCLIENT_PRESET_REMOVE, 4), 0);
        EXPECT_TRUE(Store().empty());
    }
    ExpectWire();
}

TEST_F(NetclientPtz, SettingACachedNameReplacesThePreset)
{
    devsim::OnvifOptions o = PtzOptions();
    o.presets = {{"own", "Home"}, {"dev9", "5"}};
    const int slot = Start(o);
    ASSERT_EQ(Init(slot), 0);
    netclient_ptz_setmode(slot, 2);

    device_->ClearRequests();
    EXPECT_EQ(netclient_ptz_preset(slot, NETCLIENT_PRESET_SET, 4), 0);
    std::vector<devsim::OnvifPtzCall> calls = Calls();
    ASSERT_EQ(PtzRequests(), (Names{"RemovePreset", "GetPresets", "SetPreset", "GetPresets"}));
    EXPECT_EQ(calls[0].preset_token, "dev9");
    EXPECT_EQ(calls[2].preset_name, "5");
    EXPECT_FALSE(calls[2].has_preset_token);  // the device makes a new one
    const std::vector<OnvifPresetSpec> store = Store();
    ASSERT_EQ(store.size(), 2u);
    EXPECT_EQ(store[1].name, "5");
    EXPECT_NE(store[1].token, "dev9");

    // When the removal fails, the old preset is overwritten by its token.
    const std::string token = store[1].token;
    device_->ClearRequests();
    device_->SetFault("RemovePreset", {OnvifFaultKind::Receiver, 0, 1});
    EXPECT_EQ(netclient_ptz_preset(slot, NETCLIENT_PRESET_SET, 4), 0);
    EXPECT_EQ(PtzRequests(), (Names{"RemovePreset", "GetPresets", "SetPreset", "GetPresets"}));
    calls = Calls();
    ASSERT_EQ(calls.size(), 3u);  // the scripted fault answered before the store saw it
    EXPECT_EQ(calls[1].operation, "SetPreset");
    EXPECT_TRUE(calls[1].has_preset_token);
    EXPECT_EQ(calls[1].preset_token, token);
    EXPECT_EQ(Store().size(), 2u);

    // A refused SetPreset gives 1.
    device_->SetFault("SetPreset", {OnvifFaultKind::Receiver, 0, 1});
    EXPECT_EQ(netclient_ptz_preset(slot, NETCLIENT_PRESET_SET, 0), 1);
    ExpectWire();
}

TEST_F(NetclientPtz, PresetsByIndexAgainstTheStore)
{
    devsim::OnvifOptions o = PtzOptions();
    o.ptz_nodes = {{"PTZNode_1", "Dome", 4}};
    o.presets = {{"own", "Home"}};
    const int slot = Start(o);
    ASSERT_EQ(Init(slot), 0);
    netclient_ptz_setmode(slot, 1);

    EXPECT_EQ(netclient_ptz_preset(slot, NETCLIENT_PRESET_SET, 0), 0);
    EXPECT_EQ(netclient_ptz_preset(slot, NETCLIENT_PRESET_SET, 3), 0);
    EXPECT_EQ(StoreNames(Store()), (Names{"Home", "Preset01", "Preset04"}));

    device_->ClearRequests();
    EXPECT_EQ(netclient_ptz_preset(slot, NETCLIENT_PRESET_GOTO, 3), 0);
    ASSERT_EQ(Calls().size(), 1u);  // no refresh after a go-to
    EXPECT_EQ(Calls()[0].operation, "GotoPreset");
    EXPECT_EQ(Calls()[0].preset_token, Store()[2].token);

    EXPECT_EQ(netclient_ptz_preset(slot, NETCLIENT_PRESET_REMOVE, 0), 0);
    EXPECT_EQ(StoreNames(Store()), (Names{"Home", "Preset04"}));
    // A refused removal or go-to gives 1.
    device_->SetFault("GotoPreset", {OnvifFaultKind::Receiver, 0, 1});
    EXPECT_EQ(netclient_ptz_preset(slot, NETCLIENT_PRESET_GOTO, 3), 1);
    device_->SetFault("RemovePreset", {OnvifFaultKind::Receiver, 0, 1});
    EXPECT_EQ(netclient_ptz_preset(slot, NETCLIENT_PRESET_REMOVE, 3), 1);

    // Remove-all takes the device's own preset too, and ignores a refusal.
    EXPECT_EQ(netclient_ptz_preset(slot, NETCLIENT_PRESET_SET, 1), 0);
    device_->ClearRequests();
    device_->SetFault("RemovePreset", {OnvifFaultKind::Receiver, 0, 1});
    EXPECT_EQ(netclient_ptz_preset(slot, NETCLIENT_PRESET_REMOVE_ALL, 0), 0);
    EXPECT_EQ(PtzRequests(), (Names{"RemovePreset", "RemovePreset", "RemovePreset", "GetPresets"}));
    EXPECT_EQ(StoreNames(Store()), Names{"Home"});
    EXPECT_EQ(netclient_ptz_preset(slot, NETCLIENT_PRESET_REMOVE_ALL, 0), 0);
    EXPECT_TRUE(Store().empty());
    OnvifPtzInfo* list = nullptr;
    EXPECT_EQ(netclient_ptz_presetlist(slot, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->preset_count, 0);
    ExpectWire();
}

TEST_F(NetclientPtz, ThePresetCacheStopsAtAnEmptyTokenAndSurvivesAFailedRead)
{
    devsim::OnvifOptions o = PtzOptions();
    // A token longer than the record's 31 bytes still names its preset.
    const std::string long_token(40, 'L');
    o.presets = {{long_token, "1"}, {"B", ""}, {"", "three"}, {"D", "four"}};
    const int slot = Start(o);
    OnvifPtzInfo copy{};
    ASSERT_EQ(netclient_ptz_init(slot, &copy), 0);
    EXPECT_EQ(Cache(copy), (std::vector<std::pair<std::string, std::string>>{{long_token.substr(0, 31), "1"},
                                                                             {"B", "B"}}));
    netclient_ptz_setmode(slot, 2);
    EXPECT_EQ(netclient_ptz_preset(slot, NETCLIENT_PRESET_GOTO, 0), 0);
    EXPECT_EQ(Calls().back().preset_token, long_token);

    // The list is the camera's own record, read again at each call.
    OnvifPtzInfo* list = nullptr;
    EXPECT_EQ(netclient_ptz_presetlist(slot, nullptr), 1);
    ASSERT_EQ(netclient_ptz_presetlist(slot, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(Cache(*list), Cache(copy));
    OnvifPtzInfo* own = nullptr;
    onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) {
        own = &c.ptz_info;
        return 0;
    });
    EXPECT_EQ(list, own);

    device_->SetPresets({{"X", "x"}});
    device_->SetFault("GetPresets", {OnvifFaultKind::Receiver, 0, 1});
    OnvifPtzInfo* again = nullptr;
    EXPECT_EQ(netclient_ptz_presetlist(slot, &again), 1);
    EXPECT_EQ(again, list);
    EXPECT_EQ(Cache(*list), Cache(copy));  // the previous cache stays
    ASSERT_EQ(netclient_ptz_presetlist(slot, &again), 0);
    EXPECT_EQ(Cache(*list), (std::vector<std::pair<std::string, std::string>>{{"X", "x"}}));
    ExpectWire();
}

TEST_F(NetclientPtz, WithoutProfilesRequestsSendAnEmptyTokenAndPresetsAreReadForTheConfigurationName)
{
    devsim::OnvifOptions o = PtzOptions();
    o.ptz_configurations[0].name = "Dome";
    o.presets = {{"own", "Home"}};
    const int slot = Start(o);
    // As a camera whose profiles were not read yet.
    onvif::WithCamera(slot, [](onvif::ipc_onvif& c) {
        std::memset(c.streams[1].record.profile_token, 0, sizeof c.streams[1].record.profile_token);
        return 0;
    });
    EXPECT_EQ(netclient_ptz_control(slot, NETCLIENT_PTZ_LEFT, 50), 1);  // no such profile
    EXPECT_EQ(netclient_ptz_control(slot, NETCLIENT_PTZ_STOP, 0), 1);
    OnvifPtzInfo info{};
    EXPECT_EQ(netclient_ptz_init(slot, &info), 0);
    EXPECT_EQ(info.max_presets, 8);
    EXPECT_EQ(info.preset_count, 0);
    char token[100] = "own";
    EXPECT_EQ(netclient_ptz_presetbytoken(slot, NETCLIENT_PRESET_GOTO, token, nullptr), 0);
    std::vector<std::string> tokens;
    for (const devsim::OnvifPtzCall& c : Calls())
        tokens.push_back(c.operation + " " + c.profile_token);
    EXPECT_EQ(tokens,
              (Names{"ContinuousMove ", "Stop ", "GetConfigurations ", "GetPresets Dome", "GetNodes ",
                     "GotoPreset "}));
    ExpectWire();
}

TEST_F(NetclientPtz, PresetsByToken)
{
    devsim::OnvifOptions o = PtzOptions();
    const std::string long_token(99, 'T');
    o.presets = {{"own", "Home"}, {"zero", "0"}, {long_token, "Far"}};
    const int slot = Start(o);
    ASSERT_EQ(Init(slot), 0);
    netclient_ptz_setmode(slot, 2);

    // An op outside 1 to 3 gives 0 and sends nothing, even without a token.
    device_->ClearRequests();
    EXPECT_EQ(netclient_ptz_presetbytoken(slot, 9, nullptr, nullptr), 0);
    EXPECT_EQ(netclient_ptz_presetbytoken(slot, NETCLIENT_PRESET_REMOVE_ALL, nullptr, nullptr), 0);
    EXPECT_TRUE(PtzRequests().empty());
    char token[100] = "";
    EXPECT_EQ(netclient_ptz_presetbytoken(slot, NETCLIENT_PRESET_GOTO, nullptr, nullptr), NETCLIENT_BAD_ARGUMENT);
    EXPECT_EQ(netclient_ptz_presetbytoken(slot, NETCLIENT_PRESET_SET, token, nullptr), NETCLIENT_BAD_ARGUMENT);

    // Set with an empty token: the preset named "0" (index -1 in mode 2)
    // goes first, the empty token is sent, and the device's comes back.
    EXPECT_EQ(netclient_ptz_presetbytoken(slot, NETCLIENT_PRESET_SET, token, "Gate"), 0);
    EXPECT_EQ(PtzRequests(), (Names{"RemovePreset", "SetPreset", "GetPresets"}));
    std::vector<devsim::OnvifPtzCall> calls = Calls();
    EXPECT_EQ(calls[0].preset_token, "zero");
    EXPECT_TRUE(calls[1].has_preset_token);
    EXPECT_EQ(calls[1].preset_token, "");
    EXPECT_EQ(calls[1].preset_name, "Gate");
    EXPECT_EQ(std::string(token), Store().back().token);
    EXPECT_EQ(StoreNames(Store()), (Names{"Home", "Far", "Gate"}));

    device_->ClearRequests();
    EXPECT_EQ(netclient_ptz_presetbytoken(slot, NETCLIENT_PRESET_GOTO, token, nullptr), 0);
    EXPECT_EQ(netclient_ptz_presetbytoken(slot, NETCLIENT_PRESET_REMOVE, token, nullptr), 0);
    EXPECT_EQ(PtzRequests(), (Names{"GotoPreset", "RemovePreset", "GetPresets"}));
    // Refusals still give 0.
    EXPECT_EQ(netclient_ptz_presetbytoken(slot, NETCLIENT_PRESET_GOTO, token, nullptr), 0);
    EXPECT_EQ(netclient_ptz_presetbytoken(slot, NETCLIENT_PRESET_REMOVE, token, nullptr), 0);
    EXPECT_FALSE(Calls().back().accepted);

    // The caller's 100 bytes bound both the token read and the one written
    // back: a buffer without a terminator gives its first 99 bytes.
    auto exact = std::make_unique<char[]>(100);
    std::memset(exact.get(), 'T', 100);
    EXPECT_EQ(netclient_ptz_presetbytoken(slot, NETCLIENT_PRESET_SET, exact.get(), "Far away"), 0);
    EXPECT_EQ(Calls().back().operation, "GetPresets");
    EXPECT_EQ(std::string(exact.get()), long_token);
    EXPECT_EQ(StoreNames(Store()), (Names{"Home", "Far away"}));
    ExpectWire();
}

}  // namespace
