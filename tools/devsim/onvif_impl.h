// Inside the simulator's ONVIF device: its state and the operation
// handlers (onvif_handlers.cpp), which the server (onvif_device.cpp) calls
// for each request it has parsed and authenticated.
//
// Locks: Impl::mu guards the clock, zone, faults, log and nonces. Handlers
// run without it and take it for the clock only.
#pragma once

#include "onvif_device.h"
#include "soap_xml.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct MHD_Daemon;

namespace devsim {

using brevicam::Ns;
namespace xml = brevicam::xml;

// A fault the device answers instead of an operation's response.
struct SoapFault {
    int status = 400;                      // 400 for Sender faults, 500 for Receiver
    std::string code = "s:Sender";
    std::string subcode = "ter:InvalidArgVal";
    std::string reason = "Argument value invalid";
    // (xml:lang, text) of each reason in place of reason in English alone.
    std::vector<std::pair<std::string, std::string>> reasons;
};

// --- events: what the event service keeps (under Impl::mu; held
// PullMessages wait on Impl::cv).
inline constexpr const char* kSubscriptionPathPrefix = "/onvif/subscription/";

struct OnvifQueuedEvent {
    int64_t utc;  // device clock when it happened
    OnvifEventSpec spec;
};

struct OnvifSubscription {
    bool pull = true;        // a pull point; else a push subscription
    std::string consumer;    // push: where Notify messages go
    int64_t termination = 0; // device clock
    std::deque<OnvifQueuedEvent> queue;  // pull: messages not yet pulled
};

struct OnvifEventState {
    int next_id = 1;
    std::map<std::string, OnvifSubscription> subscriptions;  // by path
    int pull_term_s = 0;      // 0: as asked
    int push_term_s = 0;
    int pull_hold_ms = 10000;
    int held_pulls = 0;       // PullMessages waiting for a message now
    // The poster: Notify messages go out in order from one thread.
    std::deque<std::pair<std::string, std::string>> outbox;  // consumer, body
    std::vector<OnvifNotifyLog> notifies;
    std::condition_variable poster_cv;  // work for the poster, or its stop
    std::condition_variable posted_cv;  // a Notify was posted
    std::thread poster;
    bool poster_stop = false;
};
// --- end of events

struct OnvifDevice::Impl {
    OnvifOptions opt;
    MHD_Daemon* daemon = nullptr;
    // Set once the daemon listens, while its threads may already answer.
    std::atomic<uint16_t> port{0};

    mutable std::mutex mu;
    std::condition_variable cv;  // wakes delayed and silent requests at Stop and when silence ends
    bool stopping = false;
    bool silent = false;         // SetSilent
    std::vector<std::string> held;  // operations of requests a Silence fault holds now
    std::map<std::string, OnvifFault> faults;
    std::vector<OnvifRequestLog> log;
    std::set<std::string> nonces;           // UsernameToken nonces seen
    std::deque<std::string> nonce_order;    // oldest first, to bound the set
    int64_t clock_offset_s = 0;
    bool clock_stepped = false;  // OnvifOptions::clock_step_after_first_read_s
    std::string time_zone;
    bool daylight_savings = false;
    bool ntp = false;
    std::vector<uint8_t> digest_random;     // libmicrohttpd's nonce secret
    // --- events
    std::condition_variable log_cv;         // a request was logged
    OnvifEventState events;
    // --- end of events
    // --- PTZ service (under mu; configurations and nodes are fixed at
    // construction)
    std::vector<OnvifPresetSpec> presets;
    std::vector<OnvifPtzCall> ptz_calls;
    int next_preset = 1;  // of the tokens "Preset_<n>" the device makes up
    OnvifPtzPosition ptz_position;
    // --- end of the PTZ service

    // --- image and overlay settings, under mu.
    OnvifImagingSpec imaging;
    std::vector<OnvifOsdSpec> osds;
    std::vector<OnvifConfigSpec> modules, rules;
    std::vector<OnvifMaskSpec> masks;
    int next_osd = 1, next_mask = 1;  // numbers of generated tokens
    // --- network settings, reboot and snapshots, under mu.
    OnvifNetworkSpec network;
    std::vector<OnvifSnapshotLog> snapshots;
    // Silent until then after an accepted reboot (as SetSilent).
    std::chrono::steady_clock::time_point reboot_silence_until{};
    // --- end of network settings, reboot and snapshots

    // --- encoder configuration, under mu: each profile's encoder as set
    // (codec, size, frame rate, bit rate, GOV length), from its profile.
    std::vector<OnvifProfileSpec> encoders;
    // The profile with its encoder as set now (a copy).
    OnvifProfileSpec EncoderProfile(size_t i) const;
    // --- end of encoder configuration

    explicit Impl(OnvifOptions o);

    int64_t Now() const;  // the device clock, under mu
    // "http://<host>:<port><path>" of a service as the device announces it.
    // "http(s)://host:port" of the device's own addresses.
    std::string Origin() const;
    std::string XAddr(Ns service) const;
    const OnvifProfileSpec* Profile(std::string_view token) const;
    std::string StreamUri(const OnvifProfileSpec& p) const;
};

// One operation: reads its parameters from the operation element (strictly,
// by namespace) and writes its response element, or fills a fault.
using OnvifHandlerFn = bool (*)(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w,
                                SoapFault* fault);

struct OnvifHandler {
    Ns service;
    const char* operation;
    OnvifHandlerFn fn;
};

// --- PTZ service (onvif_ptz.cpp)
bool PtzGetConfigurations(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w,
                          SoapFault* fault);
bool PtzGetNodes(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool PtzGetPresets(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool PtzSetPreset(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool PtzRemovePreset(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool PtzGotoPreset(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool PtzContinuousMove(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w,
                       SoapFault* fault);
bool PtzStop(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool PtzAbsoluteMove(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool PtzRelativeMove(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool PtzGotoHomePosition(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w,
                         SoapFault* fault);
bool PtzGetStatus(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
// Fills in the default configuration and node the options leave out.
void PtzDefaults(OnvifOptions* options);
// --- end of the PTZ service

// --- encoder configuration (onvif_encoder.cpp)
bool MediaGetVideoEncoderConfigurations(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w,
                                        SoapFault* fault);
bool MediaSetSynchronizationPoint(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w,
                                  SoapFault* fault);
bool Media2SetSynchronizationPoint(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w,
                                   SoapFault* fault);
// A profile's video encoder configuration as the media service writes it
// (onvif_handlers.cpp); i is the profile's place in the list.
void WriteMediaVideoEncoder(xml::Writer& w, Ns ns, const char* element, const OnvifProfileSpec& p, size_t i);
bool MediaGetVideoEncoderConfigurationOptions(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request,
                                              xml::Writer& w, SoapFault* fault);
bool MediaSetVideoEncoderConfiguration(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w,
                                       SoapFault* fault);
bool MediaGetProfile(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool Media2GetVideoEncoderConfigurations(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w,
                                         SoapFault* fault);
bool Media2GetVideoEncoderConfigurationOptions(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request,
                                               xml::Writer& w, SoapFault* fault);
bool Media2GetAudioEncoderConfigurationOptions(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request,
                                               xml::Writer& w, SoapFault* fault);
bool Media2SetVideoEncoderConfiguration(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w,
                                        SoapFault* fault);
// A media profile (trt:Profiles, trt:Profile) and a media2 video encoder
// as the handlers write them (onvif_handlers.cpp); i is the profile's place.
void WriteMediaProfile(OnvifDevice::Impl& d, xml::Writer& w, const char* element, size_t i);
void WriteMedia2VideoEncoder(xml::Writer& w, Ns ns, const char* element, const OnvifProfileSpec& p, size_t i);
// The place of the profile whose video encoder has this token, or -1.
int EncoderIndex(const OnvifDevice::Impl& d, std::string_view token);
// --- end of encoder configuration

// Every operation the device answers, looked up by service and name.
const OnvifHandler* FindOnvifHandler(Ns service, std::string_view operation);

// --- events (onvif_events.cpp)
// The SOAP action of an operation: its WSDL's for the event and
// WS-BaseNotification operations, "<namespace>/<operation>" otherwise.
std::string ExpectedAction(Ns element, const std::string& operation);
// WS-Addressing headers of an envelope, when it has them: Action must be
// the operation's, To must name this path. True when absent.
bool AddressingHeadersValid(const tinyxml2::XMLElement* envelope, const std::string& action, const std::string& path);
// Marks the path of the request this thread serves while it lives (the
// event handlers tell subscriptions apart by path).
class ServingRequest {
public:
    explicit ServingRequest(const std::string& path);
    ~ServingRequest();
    ServingRequest(const ServingRequest&) = delete;
    ServingRequest& operator=(const ServingRequest&) = delete;
};
const std::string& ServingPath();
// Ends the Notify poster (Stop).
void StopEventPoster(OnvifDevice::Impl& d);
bool CreatePullPointSubscription(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w,
                                 SoapFault* fault);
bool PullMessages(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool GetEventProperties(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool Subscribe(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool Renew(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool Unsubscribe(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
// --- end of events
// --- image and overlay settings (onvif_overlay_handlers.cpp). The OSD
// handlers answer in the namespace of the request (media or media2).
bool ImagingGetImagingSettings(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w,
                               SoapFault* fault);
bool ImagingGetOptions(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool ImagingSetImagingSettings(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w,
                               SoapFault* fault);
bool OsdGetOSDOptions(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool OsdGetOSDs(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool OsdSetOSD(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool OsdCreateOSD(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool OsdDeleteOSD(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool AnalyticsGetModules(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool AnalyticsGetRules(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool AnalyticsModifyModules(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w,
                            SoapFault* fault);
bool AnalyticsModifyRules(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool MaskGet(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool MaskCreate(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool MaskDelete(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
// The analytics configuration of the profiles, with the device's modules
// and rules (tt:VideoAnalyticsConfiguration), as element (ns, local).
void WriteAnalyticsConfiguration(OnvifDevice::Impl& d, xml::Writer& w, Ns ns, const char* local);
inline constexpr const char* kAnalyticsConfigToken = "VideoAnalyticsConfig_1";

// --- network settings, reboot and snapshots (onvif_network_handlers.cpp)
inline constexpr const char* kSnapshotPathPrefix = "/onvif/snapshot/";
bool NetGetNetworkInterfaces(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w,
                             SoapFault* fault);
bool NetSetNetworkInterfaces(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w,
                             SoapFault* fault);
bool NetGetNetworkDefaultGateway(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w,
                                 SoapFault* fault);
bool NetSetNetworkDefaultGateway(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w,
                                 SoapFault* fault);
bool NetGetDNS(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool NetSetDNS(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool NetSystemReboot(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
bool NetGetSnapshotUri(OnvifDevice::Impl& d, const tinyxml2::XMLElement* request, xml::Writer& w, SoapFault* fault);
// Fills f with a fault (a Receiver fault with HTTP 500 when receiver is
// set, else a Sender fault) and gives false, the handlers' refusal.
inline bool Fault(SoapFault* f, const char* subcode, const std::string& reason, bool receiver = false)
{
    *f = SoapFault{};
    f->subcode = subcode;
    f->reason = reason;
    if (receiver) {
        f->status = 500;
        f->code = "s:Receiver";
    }
    return false;
}
// A media service answer (response: its element) of one tt:MediaUri that
// stays valid.
void WriteMediaUri(xml::Writer& w, const char* response, const std::string& uri);
// --- end of network settings, reboot and snapshots

// Seconds east of UTC of a POSIX TZ text ("CST-8:00:00" is +28800); false
// when it cannot be read.
bool PosixZoneOffset(std::string_view tz, int* seconds_east);

}  // namespace devsim
