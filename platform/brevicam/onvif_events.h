// Brevicam's event half: the SOAP calls of event subscriptions (pull
// points and pushed Notify messages), the timer that keeps push
// subscriptions renewed, the notification server that receives Notify
// messages, and the address of the default interface.
//
// SOAP calls follow onvif_soap.h (1 success, 0 failure, the answer record
// untouched on failure). Calls on an existing subscription (PullMessages,
// Renew, Unsubscribe) go to the port and path of the descriptor's
// subscription_address on the descriptor's address text, never to another
// host; they carry WS-Addressing Action and To headers.
#pragma once

#include "onvif_soap.h"

#include <cstdint>
#include <sys/socket.h>

// One {Name, Value} item of a message's Source, Key or Data; texts cut to
// their fields.
struct OnvifMessageItem {
    char name[64];
    char value[128];
};

// A message's Source, Key or Data: the first items of the list (later
// ones are not kept).
struct OnvifItemList {
    int present;  // the list element was in the message
    int count;
    OnvifMessageItem items[8];
};

// One NotificationMessage.
struct OnvifNotificationMessage {
    char topic[256];               // as written: "tns1:RuleEngine/CellMotionDetector/Motion"
    char property_operation[16];   // "Initialized", "Changed", "Deleted" or ""
    int64_t utc_time;              // of the message, seconds since 1970; 0 when absent
    OnvifItemList source, key, data;
};

// Messages in the order they came; owned by the caller, freed with
// onvif_free_Messages.
struct OnvifMessageList {
    OnvifNotificationMessage* messages;
    int count;
};

// Most messages one answer or Notify may hold; more are refused.
inline constexpr int kOnvifMaxMessages = 256;

void onvif_free_Messages(OnvifMessageList* list);

struct OnvifCreatePullPointRequest {
    int initial_termination_seconds;  // sent as a duration; 0 sends none
};

// The answer of CreatePullPointSubscription and of Subscribe.
struct OnvifSubscriptionAnswer {
    char reference[256];       // SubscriptionReference Address (never empty)
    int64_t current_time;      // device clock, seconds since 1970; 0 when absent
    int64_t termination_time;  // 0 when absent
};

struct OnvifPullMessagesRequest {
    int timeout_seconds;  // how long the device may hold the request for messages
    int message_limit;
};

struct OnvifPullMessagesAnswer {
    int64_t current_time;
    int64_t termination_time;
    OnvifMessageList messages;  // freed with onvif_free_Messages
};

struct OnvifRenewRequest {
    int termination_seconds;  // relative, from the device's now
};

struct OnvifRenewAnswer {
    int64_t current_time;  // 0 when absent
    int64_t termination_time;
};

struct OnvifSubscribeRequest {
    char consumer[256];               // where the device posts Notify messages
    int initial_termination_seconds;  // 0 sends none
};

// Event service.
int onvif_CreatePullPointSubscription(OnvifRequestDescriptor* d, const OnvifCreatePullPointRequest* request,
                                      OnvifSubscriptionAnswer* out);
int onvif_Subscribe(OnvifRequestDescriptor* d, const OnvifSubscribeRequest* request, OnvifSubscriptionAnswer* out);
// On the subscription at d->subscription_address.
int onvif_PullMessages(OnvifRequestDescriptor* d, const OnvifPullMessagesRequest* request,
                       OnvifPullMessagesAnswer* out);
int onvif_Renew(OnvifRequestDescriptor* d, const OnvifRenewRequest* request, OnvifRenewAnswer* out);
int onvif_Unsubscribe(OnvifRequestDescriptor* d);

// Push-subscription timer. init copies the descriptor (its
// subscription_address and termination_seconds name the subscription)
// and renews the subscription on the timer's thread whenever half its
// term has passed (Renew asks for termination_seconds again). A renewal
// that fails removes the subscription and reports it to the disconnect
// handler (onvif_set_subscribe_disconnect_cb). deinit removes it and
// waits for a renewal or report of it under way, so none follows its
// return. Both take the same pointer; 1 success, 0 failure (init: no
// subscription address or no memory; deinit: unknown pointer).
int onvif_event_timer_init(const OnvifRequestDescriptor* subscription);
int onvif_event_timer_deinit(const OnvifRequestDescriptor* subscription);
// Ends the timer's thread (library unload); later inits start it again.
void onvif_event_timer_shutdown();
// Tests only: the share of the term after which a renewal is sent
// (default 0.5) and the shortest wait (default 1000 ms).
void onvif_event_timer_tune(double share, int min_wait_ms);

// A Notify message as the notification server hands it to the notify
// handler. Valid during the call only.
struct OnvifNotify {
    const char* path;           // the request path: "/subscription/<token>"
    const sockaddr* sender;     // the poster's address
    uint32_t sender_ipv4;       // its IPv4 address, network byte order; 0 for IPv6
    OnvifMessageList messages;  // the NotificationMessages in order
};

// The notify handler answers 1 when the Notify was for a subscription it
// knows (the poster then gets 200), 0 when not (404). Runs on the
// server's thread.
using onvif_event_notify_fn = int (*)(const OnvifNotify* notify, void* user);
// The disconnect handler gets the timer's copy of a subscription whose
// renewal failed (valid during the call). Runs on the timer's thread.
using onvif_subscribe_disconnect_fn = void (*)(const OnvifRequestDescriptor* subscription, void* user);
void onvif_set_event_notify_cb(onvif_event_notify_fn handler, void* user);
void onvif_set_subscribe_disconnect_cb(onvif_subscribe_disconnect_fn handler, void* user);

// The notification server: HTTP on one address and port, POST only, to
// paths below "/subscription/" only; bodies up to 64 KiB, whole requests
// within 5 s, 64 connections at once, at most per_sender_limit of them
// from one address (0: no such limit). Answers: 200 a Notify the handler
// took; 400 a body that is no Notify (or carries a DOCTYPE); 403 a
// request with an Origin header; 404 another path, or a Notify the
// handler refused; 405 another method; 413 a larger body.
struct HttpServer;
// Starts the server on address (IPv4, network byte order) and port (0:
// any free one); the bound port in *bound_port when not null. 0 on
// success, negative on failure (address 0, port in use). One server per
// HttpServer record at a time.
int http_srv_init(HttpServer** server, uint32_t address, uint16_t port, int per_sender_limit,
                  uint16_t* bound_port = nullptr);
// Stops it: no handler call runs after the return. Null is ignored.
void http_srv_deinit(HttpServer** server);

// The IPv4 address (network byte order) of the interface that holds the
// default route (the lowest metric wins); 0 when there is none.
uint32_t get_default_if_ip();
