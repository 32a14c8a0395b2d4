// Inside the SOAP half: one exchange (envelope, HTTP, answer envelope) and
// the form every operation takes. An operation is a struct with
//   kService, kName        the service namespace and the operation name;
//   Request, Answer        its request record (NoRequest when it has none)
//                          and the record its reader fills;
//   Write(writer, request) the children of the operation element;
//   Read(response, answer) the answer's fields from the <kName>Response
//                          element, found by local names; false when the
//                          answer lacks what the operation needs.
// Call<Op> does the rest, so adding an operation is writing that struct
// and a one-line onvif_ function (and a handler in the device simulator).
#pragma once

#include "onvif_soap.h"
#include "soap_xml.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace brevicam {

struct NoRequest {};

// How an answer envelope read.
enum class Envelope {
    Response,   // the operation's response element was found
    Fault,      // a SOAP fault
    TooLarge,
    Doctype,    // carried a document type or other declarations
    Malformed,  // not XML, or not a SOAP envelope
    Unexpected  // an envelope whose body holds something else
};

struct FaultInfo {
    std::string subcode;      // innermost (sub)code, "" when none
    bool not_authorized = false;
    bool time_refused = false;  // wsse:MessageExpired: refused for the token's Created time
};

// Where an operation's request goes and how it is addressed, for the
// operations that are not simply "{service}operation" posted to their
// service (an operation struct names one as kAddressing):
struct Addressing {
    Ns element;               // namespace of the operation element
    const char* action;       // WS-Addressing Action (also the Content-Type's)
    bool to_subscription;     // posted to the descriptor's subscription_address
};

// Reads an answer document; on Response, *response is the element
// <operation>Response inside doc.
Envelope ReadEnvelope(std::string_view body, const char* operation, tinyxml2::XMLDocument& doc,
                      const tinyxml2::XMLElement** response, FaultInfo* fault);

// Sends one request and reads its answer envelope; on success *response
// is the response element inside doc. On failure the descriptor says why.
// With addressing, the request carries WS-Addressing Action and To
// headers and goes where addressing says.
bool Exchange(OnvifRequestDescriptor* d, Ns service, const char* operation,
              const std::function<void(xml::Writer&)>& write_body, tinyxml2::XMLDocument& doc,
              const tinyxml2::XMLElement** response, const Addressing* addressing = nullptr);

// The address of a request on the subscription at d.subscription_address:
// its port and path on d's address text; false when it has none.
bool SubscriptionUrl(const OnvifRequestDescriptor& d, std::string* url);

// The address a request of service goes to; false when none can be made
// (no address text, or a path with characters an address cannot hold).
bool ServiceUrl(const OnvifRequestDescriptor& d, Ns service, std::string* url);

void SetError(OnvifRequestDescriptor* d, const char* text);

template <class Op>
int Call(OnvifRequestDescriptor* d, const typename Op::Request& request, typename Op::Answer* out)
{
    if (!d || !out)
        return 0;
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLElement* response = nullptr;
    const Addressing* addressing = nullptr;
    if constexpr (requires { Op::kAddressing; })
        addressing = &Op::kAddressing;
    if (!Exchange(d, Op::kService, Op::kName, [&](xml::Writer& w) { Op::Write(w, request); }, doc, &response,
                  addressing))
        return 0;
    typename Op::Answer answer{};
    if (!Op::Read(response, &answer)) {
        SetError(d, "the answer lacks what the operation needs");
        return 0;
    }
    *out = std::move(answer);
    return 1;
}

// The reader of an operation over a whole answer document, without
// sending anything (the fuzz target's entry).
template <class Op>
bool ReadReply(std::string_view body, typename Op::Answer* out)
{
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLElement* response = nullptr;
    FaultInfo fault;
    if (ReadEnvelope(body, Op::kName, doc, &response, &fault) != Envelope::Response)
        return false;
    typename Op::Answer answer{};
    if (!Op::Read(response, &answer))
        return false;
    *out = std::move(answer);
    return true;
}

// Copies text into a fixed field, cut at a character boundary.
template <size_t N>
void CopyText(char (&field)[N], std::string_view text)
{
    size_t n = std::min(text.size(), N - 1);
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    if (n > 0)
        std::memcpy(field, text.data(), n);  // an empty view may have no data at all
    field[n] = '\0';
}

// Copies a token whole; false when it does not fit (a cut token would name
// another object) or is empty.
template <size_t N>
bool CopyToken(char (&field)[N], std::string_view text)
{
    if (text.empty() || text.size() >= N)
        return false;
    std::memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
    return true;
}

// The text of a fixed field of a request record, up to its first NUL.
template <size_t N>
std::string_view FieldText(const char (&field)[N])
{
    return std::string_view(field, strnlen(field, N));
}

}  // namespace brevicam
