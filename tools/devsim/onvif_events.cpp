// The simulated device's event service: pull points with terms it
// controls, PullMessages held until a message comes, push subscriptions
// whose consumers get Notify messages from a poster thread, Renew and
// Unsubscribe, all read strictly by namespace.
#include "onvif_impl.h"

#include "onvif_ops.h"
#include "onvif_ops_events.h"
#include "soap_security.h"
#include "system/curl_easy.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

namespace devsim {

using tinyxml2::XMLElement;

namespace {

constexpr int kMaxTermSeconds = 3600;
constexpr int kDefaultTermSeconds = 60;
constexpr size_t kQueueLimit = 100;  // messages a pull point keeps
constexpr const char* kTopicDialect = "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet";

thread_local const std::string* t_serving_path = nullptr;

bool Invalid(SoapFault* f, const std::string& reason)
{
    *f = SoapFault{};
    f->reason = reason;
    return false;
}

bool Unknown(SoapFault* f)
{
    *f = SoapFault{};
    f->subcode = "ter:InvalidArgVal";
    f->reason = "The subscription does not exist";
    return false;
}

// Seconds of an xs:duration made of days, hours, minutes and seconds
// ("PT600S", "PT2M", "P1DT1H"); false for anything else.
bool DurationSeconds(std::string_view text, int64_t* out)
{
    if (text.size() < 3 || text[0] != 'P')
        return false;
    int64_t total = 0;
    bool time = false, any = false;
    size_t at = 1;
    while (at < text.size()) {
        if (text[at] == 'T') {
            if (time)
                return false;
            time = true;
            ++at;
            continue;
        }
        int64_t value = 0;
        const size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 9)
            value = value * 10 + (text[at++] - '0');
        if (at < text.size() && text[at] == '.' && time) {  // fractions of a second, dropped
            ++at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9')
                ++at;
        }
        if (at == start || at >= text.size())
            return false;
        const char unit = text[at++];
        if (!time && unit == 'D')
            total += value * 86400;
        else if (time && unit == 'H')
            total += value * 3600;
        else if (time && unit == 'M')
            total += value * 60;
        else if (time && unit == 'S')
            total += value;
        else
            return false;
        any = true;
    }
    *out = total;
    return any;
}

// A wsnt termination time: a duration from now or an absolute time.
bool TermOf(std::string_view text, int64_t now, int64_t* seconds)
{
    if (DurationSeconds(text, seconds))
        return true;
    int64_t at = 0;
    if (!brevicam::wss::ParseCreated(text, &at))
        return false;
    *seconds = at - now;
    return true;
}

int Granted(int configured, int64_t asked)
{
    if (configured > 0)
        return configured;
    if (asked <= 0)
        return kDefaultTermSeconds;
    return int(std::min<int64_t>(asked, kMaxTermSeconds));
}

std::string TimeText(int64_t seconds)
{
    std::string text;
    brevicam::wss::CreatedText(seconds, &text);
    return text;
}

void WriteItems(xml::Writer& w, const char* element, const std::vector<OnvifSimpleItemSpec>& items)
{
    if (items.empty())
        return;
    w.Open(Ns::Schema, element);
    for (const OnvifSimpleItemSpec& i : items) {
        w.Open(Ns::Schema, "SimpleItem");
        w.Attribute("Name", i.name);
        w.Attribute("Value", i.value);
        w.Close();
    }
    w.Close();
}

void WriteMessage(xml::Writer& w, const OnvifDevice::Impl& d, const std::string& reference, const OnvifQueuedEvent& e)
{
    w.Open(Ns::Notification, "NotificationMessage");
    w.Open(Ns::Notification, "SubscriptionReference");
    w.Element(Ns::Addressing, "Address", reference);
    w.Close();
    w.Open(Ns::Notification, "Topic");
    w.Attribute("Dialect", kTopicDialect);
    w.Text(e.spec.topic);
    w.Close();
    w.Open(Ns::Notification, "ProducerReference");
    w.Element(Ns::Addressing, "Address", d.XAddr(Ns::Device));
    w.Close();
    w.Open(Ns::Notification, "Message");
    w.Open(Ns::Schema, "Message");
    w.Attribute("UtcTime", TimeText(e.utc));
    if (!e.spec.property_operation.empty())
        w.Attribute("PropertyOperation", e.spec.property_operation);
    WriteItems(w, "Source", e.spec.source);
    WriteItems(w, "Key", e.spec.key);
    WriteItems(w, "Data", e.spec.data);
    w.Close();
    w.Close();
    w.Close();
}

// A Notify document for one subscriber.
std::string NotifyBody(const OnvifDevice::Impl& d, const std::string& reference, const std::string& consumer,
                       const OnvifQueuedEvent& e)
{
    xml::Writer w;
    w.Declaration();
    w.Open(Ns::Soap, "Envelope");
    for (Ns ns : {Ns::Soap, Ns::Addressing, Ns::Notification, Ns::Schema, Ns::Topics})
        w.Declare(ns);
    w.Open(Ns::Soap, "Header");
    w.Element(Ns::Addressing, "Action", brevicam::ops::kNotifyAction);
    w.Element(Ns::Addressing, "To", consumer);
    w.Close();
    w.Open(Ns::Soap, "Body");
    w.Open(Ns::Notification, "Notify");
    WriteMessage(w, d, reference, e);
    w.Close();
    w.Close();
    w.Close();
    return w.ok() ? w.str() : std::string();
}

long Post(const std::string& consumer, const std::string& body)
{
    platform::CurlEasy h;
    if (!h.curl)
        return 0;
    h.headers = curl_slist_append(h.headers, ("Content-Type: application/soap+xml; charset=utf-8; action=\"" +
                                              std::string(brevicam::ops::kNotifyAction) + "\"")
                                                 .c_str());
    h.headers = curl_slist_append(h.headers, "Expect:");
    CURL* c = h.curl;
    curl_easy_setopt(c, CURLOPT_URL, consumer.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 3000L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    platform::CappedReply reply;
    reply.limit = 64 * 1024;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, platform::CappedReply::Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    if (curl_easy_perform(c) != CURLE_OK)
        return 0;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

void PosterLoop(OnvifDevice::Impl* d)
{
    OnvifEventState& ev = d->events;
    std::unique_lock<std::mutex> lock(d->mu);
    while (true) {
        ev.poster_cv.wait(lock, [&] { return ev.poster_stop || !ev.outbox.empty(); });
        if (ev.poster_stop)
            return;
        auto [consumer, body] = std::move(ev.outbox.front());
        ev.outbox.pop_front();
        lock.unlock();
        const long status = Post(consumer, body);
        lock.lock();
        ev.notifies.push_back({consumer, body, status});
        ev.posted_cv.notify_all();
    }
}

// The subscription this request addresses (under d.mu); null when none.
OnvifSubscription* Addressed(OnvifDevice::Impl& d)
{
    auto it = d.events.subscriptions.find(ServingPath());
    return it == d.events.subscriptions.end() ? nullptr : &it->second;
}

bool AtEventService() { return ServingPath() == brevicam::Entry(Ns::Events).default_path; }

void WriteTimes(xml::Writer& w, int64_t now, int64_t termination)
{
    w.Element(Ns::Notification, "CurrentTime", TimeText(now));
    w.Element(Ns::Notification, "TerminationTime", TimeText(termination));
}

}  // namespace

std::string ExpectedAction(Ns element, const std::string& operation)
{
    using namespace brevicam::ops;
    static const struct {
        Ns ns;
        const char* operation;
        const char* action;
    } kActions[] = {
        {Ns::Events, "CreatePullPointSubscription", kCreatePullPointAction},
        {Ns::Events, "PullMessages", kPullMessagesAction},
        {Ns::Notification, "Subscribe", kSubscribeAction},
        {Ns::Notification, "Renew", kRenewAction},
        {Ns::Notification, "Unsubscribe", kUnsubscribeAction},
        {Ns::Events, "GetEventProperties", "http://www.onvif.org/ver10/events/wsdl/EventPortType/GetEventPropertiesRequest"},
    };
    for (const auto& a : kActions)
        if (a.ns == element && operation == a.operation)
            return a.action;
    return std::string(brevicam::Uri(element)) + "/" + operation;
}

bool AddressingHeadersValid(const XMLElement* envelope, const std::string& action, const std::string& path)
{
    const XMLElement* header = xml::ChildNs(envelope, Ns::Soap, "Header");
    if (const XMLElement* a = xml::ChildNs(header, Ns::Addressing, "Action"); a && xml::Text(a) != action)
        return false;
    if (const XMLElement* to = xml::ChildNs(header, Ns::Addressing, "To")) {
        OnvifServiceAddress where{};
        if (!brevicam::ops::SplitXAddr(xml::Text(to), &where) || path != where.path)
            return false;
    }
    return true;
}

ServingRequest::ServingRequest(const std::string& path) { t_serving_path = &path; }
ServingRequest::~ServingRequest() { t_serving_path = nullptr; }

const std::string& ServingPath()
{
    static const std::string kNone;
    return t_serving_path ? *t_serving_path : kNone;
}

void StopEventPoster(OnvifDevice::Impl& d)
{
    std::thread poster;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        d.events.poster_stop = true;
        poster = std::move(d.events.poster);
    }
    d.events.poster_cv.notify_all();
    if (poster.joinable())
        poster.join();
    std::lock_guard<std::mutex> lock(d.mu);
    d.events.poster_stop = false;
    d.events.outbox.clear();
}

bool CreatePullPointSubscription(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    if (!AtEventService())
        return Invalid(fault, "Pull points are made by the event service");
    int64_t asked = 0;
    if (const XMLElement* t = xml::ChildNs(request, Ns::Events, "InitialTerminationTime")) {
        std::lock_guard<std::mutex> lock(d.mu);
        if (!TermOf(xml::Text(t), d.Now(), &asked))
            return Invalid(fault, "InitialTerminationTime is no duration or time");
    }
    std::string path;
    int64_t now, termination;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        path = std::string(kSubscriptionPathPrefix) + "pull/" + std::to_string(d.events.next_id++);
        now = d.Now();
        termination = now + Granted(d.events.pull_term_s, asked);
        OnvifSubscription& s = d.events.subscriptions[path];
        s.pull = true;
        s.termination = termination;
    }
    w.Open(Ns::Events, "CreatePullPointSubscriptionResponse");
    w.Declare(Ns::Notification);
    w.Declare(Ns::Addressing);
    w.Open(Ns::Events, "SubscriptionReference");
    w.Element(Ns::Addressing, "Address", d.Origin() + path);
    w.Close();
    WriteTimes(w, now, termination);
    w.Close();
    return true;
}

bool PullMessages(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    int64_t timeout_s = 0, limit = 0;
    if (!DurationSeconds(xml::Text(xml::ChildNs(request, Ns::Events, "Timeout")), &timeout_s) ||
        !xml::ToInt(xml::Text(xml::ChildNs(request, Ns::Events, "MessageLimit")), 1, 1000000, &limit))
        return Invalid(fault, "Timeout and MessageLimit expected");
    std::vector<OnvifQueuedEvent> taken;
    int64_t now, termination;
    const std::string path = ServingPath();
    {
        std::unique_lock<std::mutex> lock(d.mu);
        OnvifSubscription* s = Addressed(d);
        if (!s || !s->pull)
            return Unknown(fault);
        if (s->termination <= d.Now()) {
            d.events.subscriptions.erase(path);
            return Unknown(fault);
        }
        const auto hold = std::chrono::milliseconds(std::min<int64_t>(timeout_s * 1000, d.events.pull_hold_ms));
        // Held until a message comes, the pull point goes or the device stops.
        ++d.events.held_pulls;
        d.log_cv.notify_all();
        d.cv.wait_for(lock, hold, [&] {
            OnvifSubscription* now_s = Addressed(d);
            return d.stopping || !now_s || !now_s->queue.empty();
        });
        --d.events.held_pulls;
        s = Addressed(d);
        if (!s)
            return Unknown(fault);
        while (!s->queue.empty() && int64_t(taken.size()) < limit) {
            taken.push_back(std::move(s->queue.front()));
            s->queue.pop_front();
        }
        now = d.Now();
        termination = s->termination;
    }
    const std::string reference = d.Origin() + path;
    w.Open(Ns::Events, "PullMessagesResponse");
    w.Declare(Ns::Notification);
    w.Declare(Ns::Addressing);
    w.Declare(Ns::Topics);
    w.Element(Ns::Events, "CurrentTime", TimeText(now));
    w.Element(Ns::Events, "TerminationTime", TimeText(termination));
    for (const OnvifQueuedEvent& e : taken)
        WriteMessage(w, d, reference, e);
    w.Close();
    return true;
}

bool Subscribe(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    if (!AtEventService())
        return Invalid(fault, "Subscriptions are made by the event service");
    const std::string_view consumer =
        xml::Text(xml::ChildNs(xml::ChildNs(request, Ns::Notification, "ConsumerReference"), Ns::Addressing, "Address"));
    OnvifServiceAddress where{};
    if (!consumer.starts_with("http://") || !brevicam::ops::SplitXAddr(consumer, &where))
        return Invalid(fault, "ConsumerReference with an http address expected");
    int64_t asked = 0;
    std::string path;
    int64_t now, termination;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        if (const XMLElement* t = xml::ChildNs(request, Ns::Notification, "InitialTerminationTime"))
            if (!TermOf(xml::Text(t), d.Now(), &asked))
                return Invalid(fault, "InitialTerminationTime is no duration or time");
        path = std::string(kSubscriptionPathPrefix) + "push/" + std::to_string(d.events.next_id++);
        now = d.Now();
        termination = now + Granted(d.events.push_term_s, asked);
        OnvifSubscription& s = d.events.subscriptions[path];
        s.pull = false;
        s.consumer = std::string(consumer);
        s.termination = termination;
    }
    w.Open(Ns::Notification, "SubscribeResponse");
    w.Declare(Ns::Notification);
    w.Declare(Ns::Addressing);
    w.Open(Ns::Notification, "SubscriptionReference");
    w.Element(Ns::Addressing, "Address", d.Origin() + path);
    w.Close();
    WriteTimes(w, now, termination);
    w.Close();
    return true;
}

bool Renew(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    int64_t now, termination;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        OnvifSubscription* s = Addressed(d);
        now = d.Now();
        if (!s || s->termination <= now)
            return Unknown(fault);
        int64_t asked = 0;
        if (!TermOf(xml::Text(xml::ChildNs(request, Ns::Notification, "TerminationTime")), now, &asked))
            return Invalid(fault, "TerminationTime expected");
        s->termination = termination = now + Granted(s->pull ? d.events.pull_term_s : d.events.push_term_s, asked);
    }
    w.Open(Ns::Notification, "RenewResponse");
    w.Declare(Ns::Notification);
    w.Element(Ns::Notification, "TerminationTime", TimeText(termination));
    w.Element(Ns::Notification, "CurrentTime", TimeText(now));
    w.Close();
    return true;
}

bool Unsubscribe(OnvifDevice::Impl& d, const XMLElement*, xml::Writer& w, SoapFault* fault)
{
    {
        std::lock_guard<std::mutex> lock(d.mu);
        if (!Addressed(d))
            return Unknown(fault);
        d.events.subscriptions.erase(ServingPath());
    }
    d.cv.notify_all();  // a PullMessages held on it ends
    w.Open(Ns::Notification, "UnsubscribeResponse");
    w.Declare(Ns::Notification);
    w.Close();
    return true;
}

// The topics the device raises (the cell motion topic of OnvifMotionEvent)
// with their message descriptions, and the dialects it accepts.
bool GetEventProperties(OnvifDevice::Impl&, const XMLElement*, xml::Writer& w, SoapFault* fault)
{
    if (!AtEventService())
        return Invalid(fault, "GetEventProperties is served at the event service");
    constexpr const char* kTopicSet = "http://docs.oasis-open.org/wsn/t-1";
    w.Open(Ns::Events, "GetEventPropertiesResponse");
    w.Declare(Ns::Notification);
    w.Element(Ns::Events, "TopicNamespaceLocation", "http://www.onvif.org/onvif/ver10/topics/topicns.xml");
    w.Element(Ns::Notification, "FixedTopicSet", "true");
    w.OpenRaw("wstop:TopicSet");
    w.Attribute("xmlns:wstop", kTopicSet);
    w.Open(Ns::Topics, "RuleEngine");
    w.Declare(Ns::Topics);
    w.OpenRaw("CellMotionDetector");
    w.OpenRaw("Motion");
    w.Attribute("wstop:topic", "true");
    w.Open(Ns::Schema, "MessageDescription");
    w.Attribute("IsProperty", "true");
    auto item = [&](const char* name, const char* type) {
        w.Open(Ns::Schema, "SimpleItemDescription");
        w.Attribute("Name", name);
        w.Attribute("Type", type);
        w.Close();
    };
    w.Open(Ns::Schema, "Source");
    item("VideoSourceConfigurationToken", "tt:ReferenceToken");
    item("VideoAnalyticsConfigurationToken", "tt:ReferenceToken");
    item("Rule", "xs:string");
    w.Close();
    w.Open(Ns::Schema, "Data");
    item("IsMotion", "xs:boolean");
    w.Close();
    w.Close();  // MessageDescription
    w.Close();  // Motion
    w.Close();  // CellMotionDetector
    w.Close();  // RuleEngine
    w.Close();  // TopicSet
    w.Element(Ns::Notification, "TopicExpressionDialect", kTopicDialect);
    w.Element(Ns::Notification, "TopicExpressionDialect", "http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete");
    w.Element(Ns::Events, "MessageContentFilterDialect", "http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter");
    w.Element(Ns::Events, "MessageContentSchemaLocation", "http://www.onvif.org/onvif/ver10/schema/onvif.xsd");
    w.Close();
    return true;
}

OnvifEventSpec OnvifMotionEvent(bool motion, const std::string& item)
{
    OnvifEventSpec e;
    e.source = {{"VideoSourceConfigurationToken", "VideoSourceConfig_1"}, {"Rule", "MyMotionDetectorRule"}};
    e.data = {{item, motion ? "true" : "false"}};
    return e;
}

void OnvifDevice::PostEvent(const OnvifEventSpec& event)
{
    Impl& d = *impl_;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        const OnvifQueuedEvent e{d.Now(), event};
        for (auto& [path, s] : d.events.subscriptions) {
            if (s.termination <= e.utc)
                continue;  // ended: the device no longer serves it
            if (s.pull) {
                if (s.queue.size() >= kQueueLimit)
                    s.queue.pop_front();
                s.queue.push_back(e);
            } else {
                d.events.outbox.emplace_back(s.consumer, NotifyBody(d, d.Origin() + path, s.consumer, e));
            }
        }
        if (!d.events.outbox.empty() && !d.events.poster.joinable())
            d.events.poster = std::thread(PosterLoop, &d);
    }
    d.cv.notify_all();
    d.events.poster_cv.notify_all();
}

void OnvifDevice::SetPullPointTerm(int seconds)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->events.pull_term_s = seconds;
}

void OnvifDevice::SetSubscriptionTerm(int seconds)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->events.push_term_s = seconds;
}

void OnvifDevice::SetPullHold(int ms)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->events.pull_hold_ms = ms;
}

std::vector<std::string> OnvifDevice::PullPoints() const
{
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (const auto& [path, s] : impl_->events.subscriptions)
        if (s.pull && s.termination > impl_->Now())
            out.push_back(impl_->Origin() + path);
    return out;
}

std::vector<std::string> OnvifDevice::PushConsumers() const
{
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (const auto& [path, s] : impl_->events.subscriptions)
        if (!s.pull && s.termination > impl_->Now())
            out.push_back(s.consumer);
    return out;
}

std::vector<OnvifNotifyLog> OnvifDevice::Notifies() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->events.notifies;
}

bool OnvifDevice::WaitForNotifies(size_t count, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->events.posted_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                            [&] { return impl_->events.notifies.size() >= count; });
}

bool OnvifDevice::WaitForHeldPulls(int count, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->log_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [&] { return impl_->events.held_pulls >= count; });
}

bool OnvifDevice::WaitForRequests(const std::string& operation, size_t count, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->log_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return size_t(std::count_if(impl_->log.begin(), impl_->log.end(),
                                    [&](const OnvifRequestLog& e) { return e.operation == operation; })) >= count;
    });
}

bool OnvifDevice::WaitForHeld(const std::string& operation, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->log_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return std::find(impl_->held.begin(), impl_->held.end(), operation) != impl_->held.end();
    });
}

}  // namespace devsim
