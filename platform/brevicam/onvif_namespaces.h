// The XML namespaces of the ONVIF services and of the SOAP and WS-Security
// envelopes, with their customary prefixes and the services' default paths.
// One table, read by the ONVIF client (platform/brevicam) and by the device
// simulator (tools/devsim), so that a request and the device that judges it
// cannot drift apart; the tests hold the URIs against outside lists.
#pragma once

#include <cstddef>
#include <string_view>

namespace brevicam {

enum class Ns {
    Soap,          // SOAP 1.2 envelope
    Device,
    Media,
    Media2,
    Ptz,
    Imaging,
    Events,
    Analytics,
    Schema,        // the common ONVIF types (tt)
    Error,         // fault subcodes (ter)
    Wsse,          // WS-Security 1.0 header
    Wsu,           // WS-Security utility (Created)
    Addressing,    // WS-Addressing 1.0
    Notification,  // WS-BaseNotification
    // --- events and WS-Discovery
    Discovery,            // WS-Discovery (the 2005/04 form ONVIF devices speak)
    DiscoveryAddressing,  // the WS-Addressing (2004/08) of WS-Discovery messages
    Network,              // ONVIF's discovery types (dn:NetworkVideoTransmitter)
    Topics,               // ONVIF's topic namespace (tns1:RuleEngine/...)
    // --- end of events and WS-Discovery
    // --- privacy masks
    MakerExt,      // the camera maker's extension service (MAKER_EXT.md)
};

struct NamespaceEntry {
    Ns ns;
    const char* prefix;
    const char* uri;
    // For a service: where a device serves it unless its capabilities say
    // otherwise; null for the namespaces that are no service.
    const char* default_path;
};

inline constexpr NamespaceEntry kNamespaces[] = {
    {Ns::Soap, "s", "http://www.w3.org/2003/05/soap-envelope", nullptr},
    {Ns::Device, "tds", "http://www.onvif.org/ver10/device/wsdl", "/onvif/device_service"},
    {Ns::Media, "trt", "http://www.onvif.org/ver10/media/wsdl", "/onvif/media_service"},
    {Ns::Media2, "tr2", "http://www.onvif.org/ver20/media/wsdl", "/onvif/media2_service"},
    {Ns::Ptz, "tptz", "http://www.onvif.org/ver20/ptz/wsdl", "/onvif/ptz_service"},
    {Ns::Imaging, "timg", "http://www.onvif.org/ver20/imaging/wsdl", "/onvif/imaging_service"},
    {Ns::Events, "tev", "http://www.onvif.org/ver10/events/wsdl", "/onvif/event_service"},
    {Ns::Analytics, "tan", "http://www.onvif.org/ver20/analytics/wsdl", "/onvif/analytics_service"},
    {Ns::Schema, "tt", "http://www.onvif.org/ver10/schema", nullptr},
    {Ns::Error, "ter", "http://www.onvif.org/ver10/error", nullptr},
    {Ns::Wsse, "wsse", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd", nullptr},
    {Ns::Wsu, "wsu", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd", nullptr},
    {Ns::Addressing, "wsa", "http://www.w3.org/2005/08/addressing", nullptr},
    {Ns::Notification, "wsnt", "http://docs.oasis-open.org/wsn/b-2", nullptr},
    // --- events and WS-Discovery
    {Ns::Discovery, "wsd", "http://schemas.xmlsoap.org/ws/2005/04/discovery", nullptr},
    {Ns::DiscoveryAddressing, "wsadis", "http://schemas.xmlsoap.org/ws/2004/08/addressing", nullptr},
    {Ns::Network, "dn", "http://www.onvif.org/ver10/network/wsdl", nullptr},
    {Ns::Topics, "tns1", "http://www.onvif.org/ver10/topics", nullptr},
    // --- end of events and WS-Discovery
    // --- privacy masks: our own layout of the maker's extension service.
    {Ns::MakerExt, "tmx", "urn:talvoro:brevicam:maker-ext:1", "/onvif/maker_ext"},
};

constexpr const NamespaceEntry& Entry(Ns ns)
{
    for (const NamespaceEntry& e : kNamespaces)
        if (e.ns == ns)
            return e;
    return kNamespaces[0];  // unreachable: every Ns has a row
}
constexpr const char* Uri(Ns ns) { return Entry(ns).uri; }
constexpr const char* Prefix(Ns ns) { return Entry(ns).prefix; }
// The service namespace of a URI, or false.
inline bool NsOfUri(std::string_view uri, Ns* out)
{
    for (const NamespaceEntry& e : kNamespaces)
        if (uri == e.uri) {
            *out = e.ns;
            return true;
        }
    return false;
}

// The UsernameToken's Password Type and Nonce EncodingType (WS-Security
// UsernameToken Profile 1.0 and SOAP Message Security 1.0).
inline constexpr const char* kPasswordDigestType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
inline constexpr const char* kPasswordTextType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordText";
inline constexpr const char* kBase64EncodingType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";

}  // namespace brevicam
