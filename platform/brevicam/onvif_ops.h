// The operations of the SOAP half, in the form soap_call.h describes. The
// onvif_ functions are thin wrappers over Call<Op>; the fuzz target runs
// the readers through ReadReply<Op>.
#pragma once

#include "soap_call.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace brevicam::ops {

// The Answer of operations whose success is their whole result. Their Read returns true without
// looking at the response element, so nothing inside the response can make the reader fail.
struct Empty {};

// Device service.
struct GetCapabilities {
    // The value picks a row of kNamespaces: Ns::Device stands for prefix "tds", the ver10 device
    // URI and the default path "/onvif/device_service".
    static constexpr Ns kService = Ns::Device;
    // The operation's name in the service's namespace. It is text of its own, so renaming the
    // struct leaves the request alone, while a changed letter here asks for another operation.
    static constexpr const char* kName = "GetCapabilities";
    using Request = NoRequest;
    using Answer = OnvifCapabilities;
    // NoRequest brings nothing from the caller, yet this Write is not the empty inline one of
    // GetDeviceInformation: what it adds to the request is settled by the writer. The members are
    // static, so an operation is used as a type argument and keeps no state between calls.
    static void Write(xml::Writer& w, const Request&);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

// ONVIF makes the IncludeCapability element of this request mandatory, so Write has work to do
// although the caller has nothing to choose.
struct GetServices {
    static constexpr Ns kService = Ns::Device;
    static constexpr const char* kName = "GetServices";
    using Request = NoRequest;
    using Answer = OnvifServices;
    static void Write(xml::Writer& w, const Request&);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

// ONVIF lets a client ask for the clock before it authenticates. That matters for WS-Security,
// whose Created stamp a device compares with its own time.
struct GetSystemDateAndTime {
    static constexpr Ns kService = Ns::Device;
    static constexpr const char* kName = "GetSystemDateAndTime";
    using Request = NoRequest;
    using Answer = OnvifSystemDateTime;
    // The request element has no children. The empty body still has to exist, because code written
    // over an operation type expects the same members of each one.
    static void Write(xml::Writer&, const Request&) {}
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

// Since the Answer is Empty, a caller that wants to know which time the device ended up with has
// to ask again with GetSystemDateAndTime.
struct SetSystemDateAndTime {
    static constexpr Ns kService = Ns::Device;
    static constexpr const char* kName = "SetSystemDateAndTime";
    using Request = OnvifSetDateTimeRequest;
    using Answer = Empty;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement*, Answer*) { return true; }
};

struct GetDeviceInformation {
    static constexpr Ns kService = Ns::Device;
    static constexpr const char* kName = "GetDeviceInformation";
    using Request = NoRequest;
    using Answer = OnvifDeviceInformation;
    static void Write(xml::Writer&, const Request&) {}
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

// Most profiles an answer may hold; a longer list is refused.
inline constexpr size_t kMaxProfiles = 256;

// Media service.
struct GetProfiles {
    static constexpr Ns kService = Ns::Media;
    static constexpr const char* kName = "GetProfiles";
    using Request = NoRequest;
    using Answer = std::vector<OnvifProfile>;
    // No parameters: the device answers with its full list of profiles, so the size of the answer
    // is up to the device and the reader needs kMaxProfiles as its bound.
    static void Write(xml::Writer&, const Request&) {}
    // Collects into a vector because the count is known only after reading; HandOver later turns
    // the vector into the OnvifProfileList the caller gets.
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

// The two media services ask for a stream differently: this one describes transport in a
// StreamSetup element, Media2 names a Protocol. Hence two request types, while both answers fit
// OnvifStreamUri.
struct GetStreamUri {
    static constexpr Ns kService = Ns::Media;
    static constexpr const char* kName = "GetStreamUri";
    using Request = OnvifStreamUriRequest;
    using Answer = OnvifStreamUri;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

// Media2 service.
struct Media2GetProfiles {
    static constexpr Ns kService = Ns::Media2;
    // The same name as in the Media service. Only the namespace tells the two requests apart
    // (ver20/media/wsdl here, ver10/media/wsdl there), so kService and kName have to be read as a
    // pair.
    static constexpr const char* kName = "GetProfiles";
    using Request = OnvifMedia2ProfilesRequest;
    using Answer = std::vector<OnvifProfile>;
    // Unlike the Media form this one has a request record to write. The answer is again a vector
    // of OnvifProfile, so code behind the reader can treat both services alike.
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

struct Media2GetStreamUri {
    static constexpr Ns kService = Ns::Media2;
    static constexpr const char* kName = "GetStreamUri";
    using Request = OnvifMedia2StreamUriRequest;
    using Answer = OnvifStreamUri;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

// Splits an XAddr "http://host[:port][/path]" (userinfo dropped); false
// when it is no http or https address, holds a NUL, or a part does not
// fit.
bool SplitXAddr(std::string_view xaddr, OnvifServiceAddress* out);

// Hands a list read by a reader to the caller as an OnvifProfileList.
int HandOver(std::vector<OnvifProfile>& profiles, OnvifProfileList* out);


// --- PTZ service
// Most entries a PTZ list (configurations, nodes, presets) may hold; a
// longer list is refused.
inline constexpr size_t kMaxPtzEntries = 1024;

// The Ptz in the struct's name only keeps the C++ names apart; kName is the bare name that the PTZ
// service knows. The request has no parameters and the answer no paging, so the list arrives in
// one piece.
struct PtzGetConfigurations {
    static constexpr Ns kService = Ns::Ptz;
    static constexpr const char* kName = "GetConfigurations";
    using Request = NoRequest;
    using Answer = std::vector<OnvifPtzConfiguration>;
    static void Write(xml::Writer&, const Request&) {}
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

struct PtzGetNodes {
    static constexpr Ns kService = Ns::Ptz;
    static constexpr const char* kName = "GetNodes";
    using Request = NoRequest;
    using Answer = std::vector<OnvifPtzNode>;
    static void Write(xml::Writer&, const Request&) {}
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

// Presets belong to a media profile in ONVIF, so this list needs a request record, where the
// configurations and nodes above are asked for without one.
struct PtzGetPresets {
    static constexpr Ns kService = Ns::Ptz;
    static constexpr const char* kName = "GetPresets";
    using Request = OnvifPtzPresetsRequest;
    using Answer = std::vector<OnvifPtzPreset>;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

// Success means that the device took the command, not that a movement has finished: a continuous
// move goes on until a timeout or a Stop ends it.
struct PtzContinuousMove {
    static constexpr Ns kService = Ns::Ptz;
    static constexpr const char* kName = "ContinuousMove";
    using Request = OnvifContinuousMoveRequest;
    using Answer = Empty;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement*, Answer*) { return true; }
};

// The counterpart of PtzContinuousMove. With an Empty answer, a true Read says nothing about where
// the camera came to rest.
struct PtzStop {
    static constexpr Ns kService = Ns::Ptz;
    static constexpr const char* kName = "Stop";
    using Request = OnvifPtzStopRequest;
    using Answer = Empty;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement*, Answer*) { return true; }
};

// Has an Answer of its own because the device picks the token of a new preset. That token is what
// later names the preset in PtzGotoPreset and PtzRemovePreset.
struct PtzSetPreset {
    static constexpr Ns kService = Ns::Ptz;
    static constexpr const char* kName = "SetPreset";
    using Request = OnvifSetPresetRequest;
    using Answer = OnvifSetPresetAnswer;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

// Shares its request type with PtzGotoPreset, so the compiler cannot notice a mix-up of the two:
// kName alone decides whether the preset is deleted or visited.
struct PtzRemovePreset {
    static constexpr Ns kService = Ns::Ptz;
    static constexpr const char* kName = "RemovePreset";
    using Request = OnvifPresetRequest;
    using Answer = Empty;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement*, Answer*) { return true; }
};

struct PtzGotoPreset {
    static constexpr Ns kService = Ns::Ptz;
    static constexpr const char* kName = "GotoPreset";
    using Request = OnvifPresetRequest;
    using Answer = Empty;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement*, Answer*) { return true; }
};
// --- end of the PTZ service

// --- Image and overlay settings (onvif_ops_overlay.cpp,
// onvif_ops_analytics.cpp).

// Most OSDs, analytics configurations and items per configuration an
// answer may hold; a longer list is refused.
inline constexpr size_t kMaxListEntries = 256;

// Imaging service.
struct GetImagingSettings {
    // Imaging settings belong to a video source in ONVIF, not to a media profile, so a profile
    // token does not serve as the key in these requests.
    static constexpr Ns kService = Ns::Imaging;
    static constexpr const char* kName = "GetImagingSettings";
    using Request = OnvifImagingRequest;
    using Answer = OnvifImagingSettings;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

struct GetImagingOptions {
    static constexpr Ns kService = Ns::Imaging;
    // The imaging service calls this operation plain GetOptions; the longer struct name is for C++
    // only. Making kName follow the struct would ask for an operation that the service does not
    // have.
    static constexpr const char* kName = "GetOptions";
    using Request = OnvifImagingRequest;
    using Answer = OnvifImagingOptions;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

// Reading and writing use different records here: OnvifImagingSettings comes from
// GetImagingSettings, while OnvifSetImagingRequest goes out. A field added to one does not appear
// in the other by itself.
struct SetImagingSettings {
    static constexpr Ns kService = Ns::Imaging;
    static constexpr const char* kName = "SetImagingSettings";
    using Request = OnvifSetImagingRequest;
    using Answer = Empty;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement*, Answer*) { return true; }
};

// On-screen display: one struct per operation for media (Ns::Media) and
// media2 (Ns::Media2), which name the elements alike.
template <Ns S>
struct GetOSDOptionsOf {
    // The template argument is the service itself: GetOSDOptionsOf<Ns::Media> speaks under prefix
    // "trt", GetOSDOptionsOf<Ns::Media2> under "tr2", with the same element names below it.
    static constexpr Ns kService = S;
    static constexpr const char* kName = "GetOSDOptions";
    using Request = OnvifOSDRequest;
    using Answer = OnvifOSDConfigurationOptions;
    // Declared without a body in this header, so an S beyond those in use needs an instantiation
    // of its own; without one it compiles here and then fails to link.
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

// Takes the same OnvifOSDRequest as GetOSDOptionsOf, but the answer is a list, held to
// kMaxListEntries: 256 entries pass and 257 are refused.
template <Ns S>
struct GetOSDsOf {
    static constexpr Ns kService = S;
    static constexpr const char* kName = "GetOSDs";
    using Request = OnvifOSDRequest;
    using Answer = std::vector<OnvifOSDConfiguration>;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

// The Request is the record that GetOSDsOf lists, so a caller can read an OSD, change some fields
// and send the whole record back.
template <Ns S>
struct SetOSDOf {
    static constexpr Ns kService = S;
    static constexpr const char* kName = "SetOSD";
    using Request = OnvifOSDConfiguration;
    using Answer = Empty;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement*, Answer*) { return true; }
};

// Takes the same record as SetOSDOf. The difference is in the Answer: the device names the new
// OSD, and that token is the Request of DeleteOSDOf.
template <Ns S>
struct CreateOSDOf {
    static constexpr Ns kService = S;
    static constexpr const char* kName = "CreateOSD";
    using Request = OnvifOSDConfiguration;
    using Answer = OnvifOSDToken;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

template <Ns S>
struct DeleteOSDOf {
    static constexpr Ns kService = S;
    static constexpr const char* kName = "DeleteOSD";
    using Request = OnvifOSDToken;
    using Answer = Empty;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement*, Answer*) { return true; }
};

using GetOSDOptions = GetOSDOptionsOf<Ns::Media>;
using Media2GetOSDOptions = GetOSDOptionsOf<Ns::Media2>;
using GetOSDs = GetOSDsOf<Ns::Media>;
using Media2GetOSDs = GetOSDsOf<Ns::Media2>;
using SetOSD = SetOSDOf<Ns::Media>;
using Media2SetOSD = SetOSDOf<Ns::Media2>;
using CreateOSD = CreateOSDOf<Ns::Media>;
using Media2CreateOSD = CreateOSDOf<Ns::Media2>;
using DeleteOSD = DeleteOSDOf<Ns::Media>;
using Media2DeleteOSD = DeleteOSDOf<Ns::Media2>;

// Analytics service: modules and rules are both lists of tt:Config, in
// <AnalyticsModule> and <Rule> elements.
struct GetAnalyticsModules {
    static constexpr Ns kService = Ns::Analytics;
    static constexpr const char* kName = "GetAnalyticsModules";
    // The element name of one list entry. Apart from kName it is the only constant in which
    // modules and rules differ, so one body can serve both by taking the name from its operation
    // type.
    static constexpr const char* kItem = "AnalyticsModule";
    using Request = OnvifAnalyticsRequest;
    using Answer = std::vector<OnvifAnalyticsConfig>;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

struct GetRules {
    static constexpr Ns kService = Ns::Analytics;
    static constexpr const char* kName = "GetRules";
    static constexpr const char* kItem = "Rule";
    using Request = OnvifAnalyticsRequest;
    using Answer = std::vector<OnvifAnalyticsConfig>;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

// Modify changes modules that the device already has, found by their names; it does not add new
// ones. The Empty answer does not repeat the values, so GetAnalyticsModules is the way to see what
// was kept.
struct ModifyAnalyticsModules {
    static constexpr Ns kService = Ns::Analytics;
    static constexpr const char* kName = "ModifyAnalyticsModules";
    // Has to be the same text as in GetAnalyticsModules: what is read from AnalyticsModule
    // elements goes back in elements of that name. The pair GetRules and ModifyRules is bound in
    // the same way by "Rule".
    static constexpr const char* kItem = "AnalyticsModule";
    using Request = OnvifModifyAnalyticsRequest;
    using Answer = Empty;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement*, Answer*) { return true; }
};

struct ModifyRules {
    static constexpr Ns kService = Ns::Analytics;
    static constexpr const char* kName = "ModifyRules";
    static constexpr const char* kItem = "Rule";
    using Request = OnvifModifyAnalyticsRequest;
    using Answer = Empty;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement*, Answer*) { return true; }
};

// One tt:Config (an analytics module or a rule) of an answer; false when
// it breaks a limit. Shared with the device simulator.
bool ReadAnalyticsConfig(const tinyxml2::XMLElement* config, OnvifAnalyticsConfig* out);
// Writes config as the element (ns, local), in the schema's order.
void WriteAnalyticsConfig(xml::Writer& w, Ns ns, const char* local, const OnvifAnalyticsConfig& config);

// The maker's extension service (MAKER_EXT.md).
struct GetPrivacyMask {
    // This service is not part of ONVIF: its row in kNamespaces has a urn as URI and
    // "/onvif/maker_ext" as path. No standard schema holds the layout in place, so a change has to
    // be made in client and device together.
    static constexpr Ns kService = Ns::MakerExt;
    static constexpr const char* kName = "GetPrivacyMask";
    using Request = OnvifPrivacyMaskRequest;
    using Answer = OnvifPrivacyMasks;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

// The token in the answer is the only handle to the new mask that this call yields, and
// DeletePrivacyMask takes exactly that type as its Request.
struct CreatePrivacyMask {
    static constexpr Ns kService = Ns::MakerExt;
    static constexpr const char* kName = "CreatePrivacyMask";
    using Request = OnvifCreatePrivacyMaskRequest;
    using Answer = OnvifPrivacyMaskToken;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

struct DeletePrivacyMask {
    static constexpr Ns kService = Ns::MakerExt;
    static constexpr const char* kName = "DeletePrivacyMask";
    using Request = OnvifPrivacyMaskToken;
    using Answer = Empty;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement*, Answer*) { return true; }
};

// --- encoder configuration
// Most video encoder configurations an answer may hold; a longer list is
// refused.
inline constexpr size_t kMaxEncoderConfigurations = 256;

// The Media form cannot narrow the list, since it has no request record.
// Media2GetVideoEncoderConfigurations can, but both give OnvifVideoEncoderConfig entries, so their
// results can be used in the same way.
struct GetVideoEncoderConfigurations {
    static constexpr Ns kService = Ns::Media;
    static constexpr const char* kName = "GetVideoEncoderConfigurations";
    using Request = NoRequest;
    using Answer = std::vector<OnvifVideoEncoderConfig>;
    static void Write(xml::Writer&, const Request&) {}
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

// Asks the device for a synchronization point, in video a key frame, so that a decoder can start
// at once instead of waiting for the next regular one. The answer does not say when that frame
// comes.
struct SetSynchronizationPoint {
    static constexpr Ns kService = Ns::Media;
    static constexpr const char* kName = "SetSynchronizationPoint";
    using Request = OnvifProfileTokenRequest;
    using Answer = Empty;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement*, Answer*) { return true; }
};

struct Media2SetSynchronizationPoint {
    static constexpr Ns kService = Ns::Media2;
    static constexpr const char* kName = "SetSynchronizationPoint";
    using Request = OnvifProfileTokenRequest;
    using Answer = Empty;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement*, Answer*) { return true; }
};

// The Answer is one record here and an OnvifEncodingList for Media2, because Media2 sends a
// separate Options element for each encoding. Code that uses both has to handle two shapes.
struct GetVideoEncoderConfigurationOptions {
    static constexpr Ns kService = Ns::Media;
    static constexpr const char* kName = "GetVideoEncoderConfigurationOptions";
    using Request = OnvifEncoderOptionsRequest;
    using Answer = OnvifVideoEncoderOptions;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

// Shares OnvifSetVideoEncoderRequest with the Media2 form, but the two services lay out the
// configuration differently. That is why WriteVideoEncoder takes the service as a parameter: the
// record alone does not tell which order to write.
struct SetVideoEncoderConfiguration {
    static constexpr Ns kService = Ns::Media;
    static constexpr const char* kName = "SetVideoEncoderConfiguration";
    using Request = OnvifSetVideoEncoderRequest;
    using Answer = Empty;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement*, Answer*) { return true; }
};

// Asks for a single profile by token, so the Answer is a plain OnvifProfile and the list hand-over
// with its allocation is not needed.
struct GetProfile {
    static constexpr Ns kService = Ns::Media;
    static constexpr const char* kName = "GetProfile";
    using Request = OnvifProfileTokenRequest;
    using Answer = OnvifProfile;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

struct Media2GetVideoEncoderConfigurations {
    static constexpr Ns kService = Ns::Media2;
    static constexpr const char* kName = "GetVideoEncoderConfigurations";
    using Request = OnvifEncoderOptionsRequest;
    using Answer = std::vector<OnvifVideoEncoderConfig>;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

// Uses the same request type as the Media2 configuration list and the audio options, so one filled
// record can serve all three calls.
struct Media2GetVideoEncoderConfigurationOptions {
    static constexpr Ns kService = Ns::Media2;
    static constexpr const char* kName = "GetVideoEncoderConfigurationOptions";
    using Request = OnvifEncoderOptionsRequest;
    using Answer = OnvifEncodingList;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

// Audio options come back in the same OnvifEncodingList as the Media2 video options. Nothing in
// the type says which kind it holds; that follows from the operation called.
struct Media2GetAudioEncoderConfigurationOptions {
    static constexpr Ns kService = Ns::Media2;
    static constexpr const char* kName = "GetAudioEncoderConfigurationOptions";
    using Request = OnvifEncoderOptionsRequest;
    using Answer = OnvifEncodingList;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

struct Media2SetVideoEncoderConfiguration {
    static constexpr Ns kService = Ns::Media2;
    static constexpr const char* kName = "SetVideoEncoderConfiguration";
    using Request = OnvifSetVideoEncoderRequest;
    using Answer = Empty;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement*, Answer*) { return true; }
};

// Writes a video encoder configuration in the schema's order of the
// service (Ns::Media: tt:VideoEncoderConfiguration; Ns::Media2:
// tt:VideoEncoder2Configuration) as the element (ns, local).
void WriteVideoEncoder(xml::Writer& w, Ns service, Ns ns, const char* local, const OnvifVideoEncoderConfig& c);

// A list read by a reader handed to the caller as a calloc'ed array, which
// the list's free call releases. 0 when out of memory.
template <class T>
int HandOverList(std::vector<T>& items, T** array, int* count)
{
    // Stays null for an empty list, which is still a success: the caller gets a null array, count
    // 0 and the result 1. A null array is therefore no sign of failure.
    T* a = nullptr;
    if (!items.empty()) {
        // calloc because the block is released on the C side with free. No constructor or
        // destructor runs for the entries, so T has to be a plain record that owns nothing.
        a = static_cast<T*>(std::calloc(items.size(), sizeof(T)));
        // Returns before array and count are written, so on failure the caller's two variables
        // keep what they held.
        if (!a)
            return 0;
        // Copies and leaves the vector as it was. With 3 items the block holds 3 records in the
        // order read, and count becomes 3.
        std::copy(items.begin(), items.end(), a);
    }
    *array = a;
    *count = int(items.size());
    // The cast of the size to int above relies on the readers' limits: lists of at most 256 or
    // 1024 entries are far from overflowing it.
    return 1;
}
// --- end of encoder configuration

// xs:float text of a value: the shortest that reads back the same.
std::string FloatText(double value);

}  // namespace brevicam::ops

// --- Network settings, reboot and snapshots (onvif_ops_network.cpp).
namespace brevicam::ops {

// Most interfaces an answer may hold; a longer list is refused.
inline constexpr size_t kMaxNetworkInterfaces = 64;

// The only list among the network operations, and so the one that needs a limit of its own,
// kMaxNetworkInterfaces.
struct GetNetworkInterfaces {
    static constexpr Ns kService = Ns::Device;
    static constexpr const char* kName = "GetNetworkInterfaces";
    using Request = NoRequest;
    using Answer = std::vector<OnvifNetworkInterface>;
    static void Write(xml::Writer&, const Request&) {}
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

// Has an answer to read, unlike the other setters of this group: ONVIF lets the device say that
// the change takes effect only after a reboot. A new address also means that later calls may have
// to go elsewhere.
struct SetNetworkInterfaces {
    static constexpr Ns kService = Ns::Device;
    static constexpr const char* kName = "SetNetworkInterfaces";
    using Request = OnvifSetNetworkInterfaceRequest;
    using Answer = OnvifSetNetworkInterfaceAnswer;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

struct GetNetworkDefaultGateway {
    static constexpr Ns kService = Ns::Device;
    static constexpr const char* kName = "GetNetworkDefaultGateway";
    using Request = NoRequest;
    using Answer = OnvifNetworkGateway;
    static void Write(xml::Writer&, const Request&) {}
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

// Sends the record that GetNetworkDefaultGateway fills, so reading, changing and writing back
// needs no conversion. SetDNS and GetDNS are paired in the same way through OnvifDns.
struct SetNetworkDefaultGateway {
    static constexpr Ns kService = Ns::Device;
    static constexpr const char* kName = "SetNetworkDefaultGateway";
    using Request = OnvifNetworkGateway;
    using Answer = Empty;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement*, Answer*) { return true; }
};

struct GetDNS {
    static constexpr Ns kService = Ns::Device;
    static constexpr const char* kName = "GetDNS";
    using Request = NoRequest;
    using Answer = OnvifDns;
    static void Write(xml::Writer&, const Request&) {}
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

struct SetDNS {
    static constexpr Ns kService = Ns::Device;
    static constexpr const char* kName = "SetDNS";
    using Request = OnvifDns;
    using Answer = Empty;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement*, Answer*) { return true; }
};

// The answer comes before the restart, so a successful call means that the device agreed to
// reboot, not that it is back. Calls made right afterwards can fail.
struct SystemReboot {
    static constexpr Ns kService = Ns::Device;
    static constexpr const char* kName = "SystemReboot";
    using Request = NoRequest;
    using Answer = OnvifSystemRebootAnswer;
    static void Write(xml::Writer&, const Request&) {}
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

// Yields an address, not the picture: the image is fetched from that URI in a separate HTTP
// request. The Answer is the same OnvifStreamUri that GetStreamUri fills.
struct GetSnapshotUri {
    static constexpr Ns kService = Ns::Media;
    static constexpr const char* kName = "GetSnapshotUri";
    using Request = OnvifSnapshotUriRequest;
    using Answer = OnvifStreamUri;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

}  // namespace brevicam::ops
// --- end of network settings, reboot and snapshots
