// Inside the simulator's ONVIF device: its state and the operation
// handlers (onvif_handlers.cpp), which the server (onvif_device.cpp) calls
// for each request it has parsed and authenticated.
//
// Locks: Impl::mu guards the clock, zone, faults, log and nonces. Handlers
// run without it and take it for the clock only.
#pragma once

#include "onvif_device.h"
#include "soap_xml.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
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
};

struct OnvifDevice::Impl {
    OnvifOptions opt;
    MHD_Daemon* daemon = nullptr;
    uint16_t port = 0;

    mutable std::mutex mu;
    std::condition_variable cv;  // wakes delayed and silent requests at Stop and when silence ends
    bool stopping = false;
    bool silent = false;         // SetSilent
    std::map<std::string, OnvifFault> faults;
    std::vector<OnvifRequestLog> log;
    std::set<std::string> nonces;           // UsernameToken nonces seen
    std::deque<std::string> nonce_order;    // oldest first, to bound the set
    int64_t clock_offset_s = 0;
    std::string time_zone;
    bool daylight_savings = false;
    bool ntp = false;
    std::vector<uint8_t> digest_random;     // libmicrohttpd's nonce secret
    // --- PTZ service (under mu; configurations and nodes are fixed at
    // construction)
    std::vector<OnvifPresetSpec> presets;
    std::vector<OnvifPtzCall> ptz_calls;
    int next_preset = 1;  // of the tokens "Preset_<n>" the device makes up
    // --- end of the PTZ service

    explicit Impl(OnvifOptions o);

    int64_t Now() const;  // the device clock, under mu
    // "http://<host>:<port><path>" of a service as the device announces it.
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
// --- end of encoder configuration

// Every operation the device answers, looked up by service and name.
const OnvifHandler* FindOnvifHandler(Ns service, std::string_view operation);

// Seconds east of UTC of a POSIX TZ text ("CST-8:00:00" is +28800); false
// when it cannot be read.
bool PosixZoneOffset(std::string_view tz, int* seconds_east);

}  // namespace devsim
