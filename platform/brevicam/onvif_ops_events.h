// The event operations of the SOAP half, in the form soap_call.h
// describes, and the reader of Notify messages that the notification
// server and the fuzz target share. Operation elements of the event
// service (CreatePullPointSubscription, PullMessages) are in its
// namespace; those of WS-BaseNotification (Subscribe, Renew, Unsubscribe)
// in wsnt. Each carries the WS-Addressing Action of its WSDL.
#pragma once

#include "onvif_events.h"
#include "soap_call.h"

#include <string_view>
#include <vector>

namespace brevicam::ops {

// WS-Addressing actions (ONVIF event WSDL, WS-BaseNotification WSDL).
inline constexpr const char* kCreatePullPointAction =
    "http://www.onvif.org/ver10/events/wsdl/EventPortType/CreatePullPointSubscriptionRequest";
inline constexpr const char* kPullMessagesAction =
    "http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/PullMessagesRequest";
inline constexpr const char* kSubscribeAction = "http://docs.oasis-open.org/wsn/bw-2/NotificationProducer/SubscribeRequest";
inline constexpr const char* kRenewAction = "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/RenewRequest";
inline constexpr const char* kUnsubscribeAction =
    "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/UnsubscribeRequest";
inline constexpr const char* kNotifyAction = "http://docs.oasis-open.org/wsn/bw-2/NotificationConsumer/Notify";

// Messages as a reader collects them before handing them over.
using MessageVector = std::vector<OnvifNotificationMessage>;

struct PullMessagesResult {
    int64_t current_time = 0;
    int64_t termination_time = 0;
    MessageVector messages;
};

struct CreatePullPointSubscription {
    static constexpr Ns kService = Ns::Events;
    static constexpr const char* kName = "CreatePullPointSubscription";
    static constexpr Addressing kAddressing{Ns::Events, kCreatePullPointAction, false};
    using Request = OnvifCreatePullPointRequest;
    using Answer = OnvifSubscriptionAnswer;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

struct Subscribe {
    static constexpr Ns kService = Ns::Events;
    static constexpr const char* kName = "Subscribe";
    static constexpr Addressing kAddressing{Ns::Notification, kSubscribeAction, false};
    using Request = OnvifSubscribeRequest;
    using Answer = OnvifSubscriptionAnswer;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

struct PullMessages {
    static constexpr Ns kService = Ns::Events;
    static constexpr const char* kName = "PullMessages";
    static constexpr Addressing kAddressing{Ns::Events, kPullMessagesAction, true};
    using Request = OnvifPullMessagesRequest;
    using Answer = PullMessagesResult;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

struct Renew {
    static constexpr Ns kService = Ns::Events;
    static constexpr const char* kName = "Renew";
    static constexpr Addressing kAddressing{Ns::Notification, kRenewAction, true};
    using Request = OnvifRenewRequest;
    using Answer = OnvifRenewAnswer;
    static void Write(xml::Writer& w, const Request& r);
    static bool Read(const tinyxml2::XMLElement* response, Answer* out);
};

struct Unsubscribe {
    static constexpr Ns kService = Ns::Events;
    static constexpr const char* kName = "Unsubscribe";
    static constexpr Addressing kAddressing{Ns::Notification, kUnsubscribeAction, true};
    using Request = NoRequest;
    struct Answer {};
    static void Write(xml::Writer&, const Request&) {}
    static bool Read(const tinyxml2::XMLElement*, Answer*) { return true; }
};

// "PT600S" for 600; the xs:duration a request carries.
std::string DurationText(int seconds);

// Reads the NotificationMessage children of parent (a PullMessagesResponse
// or a Notify) in order; false when there are more than kOnvifMaxMessages.
// Topic and item texts are cut to their fields; items past the eighth of a
// list are not kept.
bool ReadMessages(const tinyxml2::XMLElement* parent, MessageVector* out);

// How a Notify request body read.
enum class NotifyRead { Ok, TooLarge, Doctype, Malformed, NotNotify, TooManyMessages };
// Reads a whole Notify document: a SOAP envelope (1.2, or 1.1 as some
// devices post) whose body's first element is a Notify.
NotifyRead ReadNotify(std::string_view body, MessageVector* out);

// Hands collected messages over as an OnvifMessageList.
int HandOverMessages(MessageVector& messages, OnvifMessageList* out);

}  // namespace brevicam::ops
