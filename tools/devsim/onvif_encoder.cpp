// The simulated device's encoder operations: the video encoder
// configurations of its profiles and key-frame requests. A request for an
// unknown profile is answered with ter:NoProfile, as a camera does; every
// request stays in the device's request log for tests to read.
#include "onvif_impl.h"

namespace devsim {

using tinyxml2::XMLElement;

namespace {

bool SetSynchronizationPoint(OnvifDevice::Impl& d, Ns ns, const XMLElement* request, xml::Writer& w,
                             SoapFault* fault)
{
    const XMLElement* token = xml::ChildNs(request, ns, "ProfileToken");
    if (!token) {
        fault->reason = "ProfileToken expected";
        return false;
    }
    if (!d.Profile(xml::Text(token))) {
        fault->subcode = "ter:NoProfile";
        fault->reason = "The requested profile token does not exist";
        return false;
    }
    w.Open(ns, "SetSynchronizationPointResponse");
    w.Close();
    return true;
}

}  // namespace

bool MediaGetVideoEncoderConfigurations(OnvifDevice::Impl& d, const XMLElement*, xml::Writer& w, SoapFault*)
{
    w.Open(Ns::Media, "GetVideoEncoderConfigurationsResponse");
    for (size_t i = 0; i < d.opt.profiles.size(); ++i)
        WriteMediaVideoEncoder(w, Ns::Media, "Configurations", d.opt.profiles[i], i);
    w.Close();
    return true;
}

bool MediaSetSynchronizationPoint(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w,
                                  SoapFault* fault)
{
    return SetSynchronizationPoint(d, Ns::Media, request, w, fault);
}

bool Media2SetSynchronizationPoint(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w,
                                   SoapFault* fault)
{
    return SetSynchronizationPoint(d, Ns::Media2, request, w, fault);
}

}  // namespace devsim
