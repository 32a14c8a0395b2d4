// Event operations: pull points, push subscriptions, their renewal and end,
// and the reading of notification messages.
#include "onvif_ops_events.h"

#include "soap_security.h"

#include <cstdlib>
#include <cstring>

namespace brevicam::ops {

using tinyxml2::XMLElement;
using xml::Attribute;
using xml::Child;
using xml::Next;
using xml::Text;

namespace {

// An xs:dateTime as seconds since 1970; 0 when absent or unreadable (a
// device's odd time text costs only the renewal hint, never the answer).
int64_t TimeOf(const XMLElement* e)
{
    int64_t seconds = 0;
    // The element is tested before its text is read, and a text that fails to parse gives 0
    // whatever the parser left in seconds.
    return e && wss::ParseCreated(Text(e), &seconds) ? seconds : 0;
}

// Appends the SimpleItem children of list to out in document order. A missing list leaves out
// untouched, so present and count keep the zeros that ReadMessages gave them.
void ReadItems(const XMLElement* list, OnvifItemList* out)
{
    if (!list)
        return;
    // Set before the items are looked at, so an empty Source, Key or Data element can be told from
    // an absent one.
    out->present = 1;
    for (const XMLElement* item = Child(list, "SimpleItem"); item; item = Next(item, "SimpleItem")) {
        // Surplus items are dropped and the message is kept; the bound comes from the array
        // itself, so it follows a change of its size.
        if (out->count >= int(std::size(out->items)))
            break;
        const char* name = Attribute(item, "Name");
        const char* value = Attribute(item, "Value");
        if (!name)
            continue;
        // The slot is taken after the Name test, so an item without a name leaves no gap. One
        // without a Value is kept with an empty value.
        OnvifMessageItem& it = out->items[out->count++];
        CopyText(it.name, name);
        CopyText(it.value, value ? value : "");
    }
}

// The reference address of a subscription answer: its
// SubscriptionReference's Address, which must be there and fit whole.
bool ReadReference(const XMLElement* response, OnvifSubscriptionAnswer* out)
{
    // A cut address would name a different endpoint, so a reference that does not fit fails the
    // whole answer.
    if (!CopyToken(out->reference, Text(xml::Path(response, {"SubscriptionReference", "Address"}))))
        return false;
    // Either time may be 0 here without failing the answer, unlike in PullMessages::Read, which
    // insists on both.
    out->current_time = TimeOf(Child(response, "CurrentTime"));
    out->termination_time = TimeOf(Child(response, "TerminationTime"));
    return true;
}

}  // namespace

// Negative seconds are raised to 0: -5 gives "PT0S", where "PT-5S" would not be a valid
// xs:duration.
std::string DurationText(int seconds) { return "PT" + std::to_string(seconds < 0 ? 0 : seconds) + "S"; }

// Collects into a local vector and moves it to out at the end, so a failure leaves out as it was
// and a success replaces its content instead of adding to it. No messages at all is a success with
// an empty vector.
bool ReadMessages(const XMLElement* parent, MessageVector* out)
{
    MessageVector messages;
    for (const XMLElement* n = Child(parent, "NotificationMessage"); n; n = Next(n, "NotificationMessage")) {
        // Tested before the next message is read: exactly kOnvifMaxMessages pass, and one more
        // fails the whole read.
        if (int(messages.size()) >= kOnvifMaxMessages)
            return false;
        // Zeroed because the code below sets just what the device sent; ReadItems also counts on
        // starting from a count of 0.
        OnvifNotificationMessage m{};
        CopyText(m.topic, Text(Child(n, "Topic")));
        // wsnt:Message wraps the ONVIF tt:Message.
        const XMLElement* message = Child(Child(n, "Message"), "Message");
        // A notification without the inner message is still kept, with its topic alone.
        if (message) {
            if (const char* op = Attribute(message, "PropertyOperation"))
                CopyText(m.property_operation, op);
            if (const char* when = Attribute(message, "UtcTime")) {
                // Parsed into a local first, so an unreadable UtcTime leaves utc_time at 0.
                int64_t seconds = 0;
                if (wss::ParseCreated(when, &seconds))
                    m.utc_time = seconds;
            }
            ReadItems(Child(message, "Source"), &m.source);
            ReadItems(Child(message, "Key"), &m.key);
            ReadItems(Child(message, "Data"), &m.data);
        }
        messages.push_back(m);
    }
    *out = std::move(messages);
    return true;
}

// Parses the body, checks the envelope and hands the Notify element to ReadMessages; out is
// written only when the result is Ok. Element names are compared by local name, which is how both
// SOAP versions pass.
NotifyRead ReadNotify(std::string_view body, MessageVector* out)
{
    tinyxml2::XMLDocument doc;
    switch (xml::Parse(doc, body)) {
    case xml::ParseResult::Ok: break;
    case xml::ParseResult::TooLarge: return NotifyRead::TooLarge;
    case xml::ParseResult::Doctype: return NotifyRead::Doctype;
    case xml::ParseResult::Malformed: return NotifyRead::Malformed;
    }
    const XMLElement* root = doc.RootElement();
    if (xml::LocalName(root->Name()) != "Envelope")
        return NotifyRead::NotNotify;
    const XMLElement* notify = xml::FirstElement(Child(root, "Body"));
    if (!notify || xml::LocalName(notify->Name()) != "Notify")
        return NotifyRead::NotNotify;
    // The message limit is the one way ReadMessages fails, so false can be reported as
    // TooManyMessages.
    return ReadMessages(notify, out) ? NotifyRead::Ok : NotifyRead::TooManyMessages;
}

// Copies the messages into a C array that the caller owns and gives back through
// onvif_free_Messages. An empty vector succeeds with a null array and count 0; a failed allocation
// returns 0 and leaves out unchanged.
int HandOverMessages(MessageVector& messages, OnvifMessageList* out)
{
    OnvifNotificationMessage* array = nullptr;
    if (!messages.empty()) {
        // Has to stay in the calloc family, since the array is released with std::free. No
        // constructors run on it, so the message type must remain a plain struct.
        array = static_cast<OnvifNotificationMessage*>(std::calloc(messages.size(), sizeof(OnvifNotificationMessage)));
        if (!array)
            return 0;
        std::copy(messages.begin(), messages.end(), array);
    }
    out->messages = array;
    out->count = int(messages.size());
    return 1;
}

void CreatePullPointSubscription::Write(xml::Writer& w, const Request& r)
{
    // Zero or less leaves the element out, and the device then chooses the lifetime itself.
    if (r.initial_termination_seconds > 0)
        w.Element(Ns::Events, "InitialTerminationTime", DurationText(r.initial_termination_seconds));
}

bool CreatePullPointSubscription::Read(const XMLElement* response, Answer* out) { return ReadReference(response, out); }

void Subscribe::Write(xml::Writer& w, const Request& r)
{
    // The consumer goes before the termination time because the schema fixes the order of these
    // elements.
    w.Open(Ns::Notification, "ConsumerReference");
    w.Element(Ns::Addressing, "Address", FieldText(r.consumer));
    w.Close();
    if (r.initial_termination_seconds > 0)
        w.Element(Ns::Notification, "InitialTerminationTime", DurationText(r.initial_termination_seconds));
}

bool Subscribe::Read(const XMLElement* response, Answer* out) { return ReadReference(response, out); }

void PullMessages::Write(xml::Writer& w, const Request& r)
{
    w.Element(Ns::Events, "Timeout", DurationText(r.timeout_seconds));
    w.IntElement(Ns::Events, "MessageLimit", r.message_limit);
}

bool PullMessages::Read(const XMLElement* response, Answer* out)
{
    // Both times are required by the schema; the pull loop needs them to
    // renew in time.
    out->current_time = TimeOf(Child(response, "CurrentTime"));
    out->termination_time = TimeOf(Child(response, "TerminationTime"));
    // TimeOf gives 0 for an absent or unreadable time, so either case ends the read before the
    // messages are looked at.
    if (!out->current_time || !out->termination_time)
        return false;
    return ReadMessages(response, &out->messages);
}

void Renew::Write(xml::Writer& w, const Request& r)
{
    // Written even for 0, as "PT0S": a renewal has to name its time, unlike the two subscribing
    // requests.
    w.Element(Ns::Notification, "TerminationTime", DurationText(r.termination_seconds));
}

bool Renew::Read(const XMLElement* response, Answer* out)
{
    out->termination_time = TimeOf(Child(response, "TerminationTime"));
    out->current_time = TimeOf(Child(response, "CurrentTime"));
    // The new end is what a renewal is for, so it is required; a missing current time just stays
    // 0.
    return out->termination_time != 0;
}

}  // namespace brevicam::ops

using namespace brevicam;

void onvif_free_Messages(OnvifMessageList* list)
{
    if (!list)
        return;
    // Frees the array, not the list struct, which belongs to the caller. Clearing the fields makes
    // a second call harmless, as freeing null does nothing.
    std::free(list->messages);
    list->messages = nullptr;
    list->count = 0;
}

int onvif_CreatePullPointSubscription(OnvifRequestDescriptor* d, const OnvifCreatePullPointRequest* request,
                                      OnvifSubscriptionAnswer* out)
{
    if (!request)
        return 0;
    return Call<ops::CreatePullPointSubscription>(d, *request, out);
}

int onvif_Subscribe(OnvifRequestDescriptor* d, const OnvifSubscribeRequest* request, OnvifSubscriptionAnswer* out)
{
    // An empty consumer is refused before anything is sent, since Subscribe::Write would put out
    // an empty Address.
    if (!request || !request->consumer[0])
        return 0;
    return Call<ops::Subscribe>(d, *request, out);
}

int onvif_PullMessages(OnvifRequestDescriptor* d, const OnvifPullMessagesRequest* request,
                       OnvifPullMessagesAnswer* out)
{
    if (!request || !out)
        return 0;
    ops::PullMessagesResult result;
    if (!Call<ops::PullMessages>(d, *request, &result))
        return 0;
    OnvifMessageList list{};
    if (!ops::HandOverMessages(result.messages, &list))
        return 0;
    // Filled last, so a failure above leaves out unchanged. The old list pointer is overwritten,
    // not freed: a caller that polls with one struct must release its messages before the next
    // pull.
    out->current_time = result.current_time;
    out->termination_time = result.termination_time;
    out->messages = list;
    return 1;
}

int onvif_Renew(OnvifRequestDescriptor* d, const OnvifRenewRequest* request, OnvifRenewAnswer* out)
{
    if (!request)
        return 0;
    return Call<ops::Renew>(d, *request, out);
}

int onvif_Unsubscribe(OnvifRequestDescriptor* d)
{
    // The answer has no content; Call just needs somewhere to read it to.
    ops::Unsubscribe::Answer answer;
    return Call<ops::Unsubscribe>(d, {}, &answer);
}
