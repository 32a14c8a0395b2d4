// The simulator's ONVIF device: the device, media, media2, PTZ, imaging,
// event and analytics services over SOAP 1.2 on HTTP (libmicrohttpd), at
// the paths a camera serves them (/onvif/device_service, ...), and JPEG
// snapshots over plain HTTP GET. It describes itself from OnvifOptions: five
// information texts, profiles with H.264 or H.265 video and optional G.711
// audio, media2 on or off, service addresses on its own host or on
// 255.255.255.255, a clock that runs at an offset from the host's, and the
// stream address of each profile.
//
// It is strict where clients are lenient: a request must be a SOAP 1.2
// envelope whose operation element is in the namespace of the service
// its path serves (namespaces resolved, not prefixes compared; the
// Content-Type's action parameter is not judged, as cameras do not), with the
// parameters its schema requires, and a WS-Security UsernameToken with
// PasswordDigest whose nonce it has not seen before (and, when a window is
// set, whose Created lies within it: outside, wsse:MessageExpired);
// anything else is answered with the fault a camera gives.
// GetSystemDateAndTime alone is answered without a token, as ONVIF cameras
// do, so that clients can date their tokens by the device clock. HTTP Digest (and Basic) can be required on top.
// Scripted faults per operation and a log of every request let tests see
// what a client sent and how the device answered.
#pragma once

#include "devsim.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace devsim {

enum class OnvifVideoCodec { H264, H265 };
enum class OnvifAudioCodec { None, PCMU, PCMA };

struct OnvifProfileSpec {
    std::string token;  // "Profile_1"
    std::string name;   // "MainStream"
    OnvifVideoCodec video = OnvifVideoCodec::H264;
    int width = 1920, height = 1080;
    int fps = 25;
    int bitrate_kbps = 4096;
    int gov_length = 50;
    OnvifAudioCodec audio = OnvifAudioCodec::None;
    // What GetStreamUri answers; "" for rtsp://<address>:554/<token>.
    std::string stream_uri;
    // --- encoder configuration: false writes the encoder without
    // RateControl, as some cameras do.
    bool rate_control = true;
    // --- end of encoder configuration
};

// count profiles of one codec: 1920x1080, 640x360, 352x288, ... with
// tokens Profile_1, Profile_2, ...
std::vector<OnvifProfileSpec> OnvifProfiles(int count, OnvifVideoCodec video = OnvifVideoCodec::H264,
                                            OnvifAudioCodec audio = OnvifAudioCodec::None);
// --- stream sessions: count profiles (1 to 3) as a camera mixes them:
// the main stream H.264 with G.711 mu-law, the sub stream H.265 with
// A-law, a third H.264 without audio.
std::vector<OnvifProfileSpec> OnvifCameraProfiles(int count);

struct OnvifInformation {
    std::string manufacturer = "Talvoro Labs";
    std::string model = "ONVIF-SIM";
    std::string firmware_version = "1.0.0";
    std::string serial_number = "SIM0000101";
    std::string hardware_id = "SIM-HW-1";
};

// HTTP authentication the device requires besides the WS-Security token.
enum class OnvifHttpAuth { None, Digest, DigestAndBasic, Basic };

enum class OnvifFaultKind {
    None,
    NotAuthorized,  // a Sender fault with subcode ter:NotAuthorized (HTTP 400)
    Receiver,       // a Receiver fault (HTTP 500)
    Http500,        // HTTP 500 with an HTML body
    Drop,           // the connection is closed without an answer
    Malformed,      // HTTP 200 with a body that is not XML
    Doctype,        // HTTP 200 with the right answer behind a document type declaration
    Delay,          // the right answer after delay_ms
    Silence         // no answer until the device stops
};

struct OnvifFault {
    OnvifFaultKind kind = OnvifFaultKind::None;
    int delay_ms = 0;  // Delay
    int times = -1;    // requests it applies to; -1 every one
};

// --- PTZ service
// The PTZ service at /onvif/ptz_service (unless OnvifOptions::ptz is
// false): configurations, nodes, a preset store, continuous, absolute and
// relative moves, stops, the home position (0, 0, the least zoom) and the
// status, each request kept as an OnvifPtzCall for tests to read.
// One PTZ configuration: its limits are what GetConfigurations answers.
struct OnvifPtzConfigSpec {
    std::string token = "PTZConfig_1";
    std::string name = "PTZConfig";
    bool pan_tilt_limits = true;
    float pan_min = -1, pan_max = 1, tilt_min = -1, tilt_max = 1;
    bool zoom_limits = true;
    float zoom_min = 0, zoom_max = 1;
};

struct OnvifPtzNodeSpec {
    std::string token = "PTZNode_1";
    std::string name = "PTZNode";
    int max_presets = 64;
};

// A preset in the device's store. The device's own may have any token,
// an empty one too (devices that list such a preset exist).
struct OnvifPresetSpec {
    std::string token;
    std::string name;
};
// --- end of the PTZ service

// --- image and overlay settings: imaging, OSDs, analytics, privacy masks.

// One imaging setting: its value and range as the device reports them.
struct OnvifImagingValue {
    bool present = true;  // false: the device has no such setting
    double value = 50;
    bool has_range = true;
    double min = 0, max = 100;
};

struct OnvifImagingSpec {
    OnvifImagingValue brightness, color_saturation, contrast, sharpness;
    bool force_persistence = false;  // as the last SetImagingSettings asked
};

// One text OSD of the device.
struct OnvifOsdSpec {
    std::string token;
    std::string text_type;  // "Plain", "Date", "Time", "DateAndTime"
    std::string position = "UpperLeft";  // "UpperLeft" ... "LowerRight", "Custom"
    bool has_pos = false;
    double x = 0, y = 0;
    std::string plain_text;
    std::string date_format, time_format;
};

// "osd_title" (Plain, "Camera 1") and "osd_time" (DateAndTime).
std::vector<OnvifOsdSpec> OnvifDefaultOsds();

// An analytics module or rule (tt:Config): simple items {name, value} and
// element items {name, the item's element as XML text}.
struct OnvifItemSpec {
    std::string name, value;
};

struct OnvifConfigSpec {
    std::string name;
    std::string type;  // a QName in the schema namespace: "tt:CellMotionEngine"
    std::vector<OnvifItemSpec> simple_items;
    std::vector<OnvifItemSpec> element_items;
};

// A "motion" module (a "layout" element item of columns x rows cells and a
// "sensitivity" item) and a "tamper" module (a "sensitivity" item and a
// "Field" element item with a PolygonConfiguration of four points).
std::vector<OnvifConfigSpec> OnvifDefaultModules(int columns = 22, int rows = 18);
// A "motion" rule whose "activecells" has every cell set (PackBits,
// Base64) and a "tamper" rule with a "Field" polygon.
std::vector<OnvifConfigSpec> OnvifDefaultRules(int columns = 22, int rows = 18);

// A privacy mask of the maker's extension service.
struct OnvifMaskSpec {
    std::string token;
    std::string name;
    std::vector<std::pair<double, double>> points;
};

// --- network settings, reboot and snapshots
// One network interface of the device: token and Info name apart (devices
// whose names read "NetworkInterfaces_Info_1" exist).
struct OnvifInterfaceSpec {
    std::string token = "eth0";
    std::string name = "eth0";
    std::string hw_address = "02:00:00:00:00:01";
    bool ipv4_enabled = true;
    bool dhcp = false;
    std::string address = "192.168.1.64";
    int prefix_length = 24;  // written as given, also out of 0..32
};

struct OnvifNetworkSpec {
    std::vector<OnvifInterfaceSpec> interfaces = {OnvifInterfaceSpec{}};
    std::string gateway = "192.168.1.1";  // "" none
    bool dns_from_dhcp = false;
    std::vector<std::string> dns = {"192.168.1.1"};
    bool reboot_needed = false;  // what SetNetworkInterfaces answers
    bool refuse_reboot = false;  // SystemReboot answers a Receiver fault
    int reboots = 0;             // SystemReboot requests answered
    // After an accepted SystemReboot the device answers nothing for this
    // long: requests that arrive are held and then dropped, as SetSilent
    // does (SetSilent(false) ends it early). 0: it answers on at once.
    int reboot_silence_ms = 0;
    // What GET /onvif/snapshot/<profile token> serves (image/jpeg); empty:
    // 404. The same HTTP authentication as the SOAP paths.
    std::string snapshot_jpeg;
};

// One GET of a snapshot path as the device saw it.
struct OnvifSnapshotLog {
    std::string path;
    std::string host;       // the Host header
    std::string http_auth;  // scheme of the Authorization header, "" none
    int status = 0;
};
// --- end of network settings, reboot and snapshots

// How a device words a refusal: its subcode ("" the device's usual one)
// and its reasons as (xml:lang, text), in the order written (none: the
// usual English one).
struct OnvifRefusalText {
    std::string subcode;
    std::vector<std::pair<std::string, std::string>> reasons;
};

struct OnvifOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port
    OnvifInformation information;
    std::vector<OnvifProfileSpec> profiles;  // empty: OnvifProfiles(1)
    bool media2 = true;
    // Host written into the service addresses (XAddrs); "" the address
    // above. Devices that write "255.255.255.255" exist.
    std::string xaddr_host;
    // PEM texts of a certificate and its key: served over HTTPS only.
    std::string tls_cert_pem, tls_key_pem;
    int64_t clock_offset_s = 0;           // device clock less the host's (UTC)
    std::string time_zone = "CST-0:00:00";  // POSIX TZ text of the device
    std::vector<Account> accounts;        // none: every token is refused
    // Created must lie within this many seconds of the device clock; 0 off.
    int created_window_s = 0;
    // The refusal of a token with a wrong password (ter:NotAuthorized
    // "Sender not Authorized") and of one dated outside the window
    // (wsse:MessageExpired "The message has expired"), worded otherwise.
    OnvifRefusalText password_refusal, expired_refusal;
    // The clock steps by this many seconds just after its first
    // GetSystemDateAndTime answer, as a camera's does when NTP sets it
    // right after a client read it; 0 never.
    int64_t clock_step_after_first_read_s = 0;
    OnvifHttpAuth http_auth = OnvifHttpAuth::None;
    // --- PTZ service
    bool ptz = true;  // false: no PTZ service is announced or served
    std::vector<OnvifPtzConfigSpec> ptz_configurations;  // empty: one OnvifPtzConfigSpec{}
    std::vector<OnvifPtzNodeSpec> ptz_nodes;             // empty: one OnvifPtzNodeSpec{}
    // The store at start. New presets get tokens "Preset_<n>"; the store
    // holds at most the first node's max_presets.
    std::vector<OnvifPresetSpec> presets;
    // --- end of the PTZ service
    // --- image and overlay settings
    OnvifImagingSpec imaging;
    std::vector<OnvifOsdSpec> osds = OnvifDefaultOsds();
    int max_osds = 4;  // CreateOSD beyond is refused
    std::vector<std::string> osd_date_formats = {"yyyy-MM-dd", "MM/dd/yyyy", "dd/MM/yyyy"};
    std::vector<std::string> osd_time_formats = {"HH:mm:ss", "hh:mm:ss tt"};
    std::vector<OnvifConfigSpec> analytics_modules = OnvifDefaultModules();
    std::vector<OnvifConfigSpec> rules = OnvifDefaultRules();
    // False: GetCapabilities and GetServices name no analytics service, and
    // its operations are answered at the media address, as some cameras do.
    bool announce_analytics = true;
    std::vector<OnvifMaskSpec> masks;
    int max_masks = 4;
    std::string mask_token_prefix = "Mask_";  // tokens are the prefix and a number
    // --- encoder configuration: the options every encoder answers. Set
    // requests are checked, kept in the request log and kept as the
    // encoder's configuration (the RTSP stream is served elsewhere).
    std::vector<std::pair<int, int>> h264_resolutions = {
        {1920, 1080}, {1280, 720}, {704, 576}, {640, 360}, {352, 288}};
    std::pair<int, int> gov_length_range = {1, 150};       // min, max
    std::pair<int, int> frame_rate_range = {1, 30};
    std::pair<int, int> encoding_interval_range = {1, 1};
    std::vector<std::string> video_encodings = {"H264", "H265"};  // media2 options
    std::vector<std::string> audio_encodings = {"PCMU", "G726", "AAC"};
    // --- end of encoder configuration
    // --- network settings, reboot and snapshots
    OnvifNetworkSpec network;
    // The picture a profile shows now, as a JPEG, when network.snapshot_jpeg
    // is empty ("" or none: 404); on the serving thread (ChannelPictures in
    // snapshot.h plays a channel's clips).
    std::function<std::string(const std::string& profile_token, size_t profile_index)> snapshot_source;
    // --- end of network settings, reboot and snapshots
    // What GetScopes answers and the WS-Discovery responder announces;
    // empty: OnvifScopes(information).
    std::vector<std::string> scopes;
};

// A camera's scopes: type, the hardware scope (the model), the name scope
// (the manufacturer) and an empty location, percent-encoded.
std::vector<std::string> OnvifScopes(const OnvifInformation& information);

// --- events
// One notification message the device produces.
struct OnvifSimpleItemSpec {
    std::string name, value;
};
struct OnvifEventSpec {
    std::string topic = "tns1:RuleEngine/CellMotionDetector/Motion";  // tns1 is ONVIF's topic namespace
    std::string property_operation = "Changed";
    std::vector<OnvifSimpleItemSpec> source, key, data;
};
// A motion notice as cameras send it: the cell motion topic, the video
// source configuration as Source, Data item (IsMotion or State) true or false.
OnvifEventSpec OnvifMotionEvent(bool motion, const std::string& item = "IsMotion");

// One Notify the device posted to a push subscriber.
struct OnvifNotifyLog {
    std::string consumer;
    std::string body;
    long status = 0;  // the consumer's HTTP answer; 0 when none came
};
// --- end of events

// One request as the device saw it and answered it.
struct OnvifRequestLog {
    std::string path;
    std::string action;           // of the Content-Type, "" when none
    std::string ns;               // namespace URI of the operation element
    std::string operation;        // its local name; "" when there was none
    std::string body;             // the request as sent
    std::string http_auth;        // scheme of the Authorization header, "" none
    bool security_header = false; // carried a UsernameToken
    std::string user;             // its user name
    int status = 0;               // HTTP status answered; 0 none (dropped, silent)
    std::string fault;            // fault subcode answered, "" none
    std::string answer;           // body answered
};

// --- PTZ service
// One PTZ request as the device read it (also when it then refused it).
struct OnvifPtzCall {
    std::string operation;      // "ContinuousMove", "Stop", "GotoPreset", ...
    std::string profile_token;
    // The vector sent: ContinuousMove's velocities, AbsoluteMove's
    // position, RelativeMove's translation, GotoHomePosition's speed.
    bool has_pan_tilt = false;
    float pan_tilt_x = 0, pan_tilt_y = 0;
    bool has_zoom = false;
    float zoom_x = 0;
    bool stop_pan_tilt = false;  // Stop: the flags sent as true
    bool stop_zoom = false;
    bool has_preset_token = false;  // SetPreset, RemovePreset, GotoPreset
    std::string preset_token;
    std::string preset_name;     // SetPreset
    bool accepted = false;       // answered with the operation's response
};

// Where the head points, in the generic position spaces, and whether a
// continuous move runs (until a Stop).
struct OnvifPtzPosition {
    float pan = 0, tilt = 0, zoom = 0;
    bool pan_tilt_moving = false, zoom_moving = false;
};

struct OnvifPtzState {
    std::vector<OnvifPresetSpec> presets;  // the store, in order
    std::vector<OnvifPtzCall> calls;       // since the start or ClearRequests
    OnvifPtzPosition position;
};
// --- end of the PTZ service

class OnvifDevice {
public:
    explicit OnvifDevice(OnvifOptions options);
    ~OnvifDevice();  // stops
    OnvifDevice(const OnvifDevice&) = delete;
    OnvifDevice& operator=(const OnvifDevice&) = delete;

    bool Start(std::string* error);
    // Ends silent and delayed requests, closes every connection, joins.
    void Stop();
    uint16_t port() const;
    const OnvifOptions& options() const;

    // Scripts a fault for the operation with this local name ("*": every
    // operation); replaces an earlier one for that name.
    void SetFault(const std::string& operation, OnvifFault fault);
    void ClearFaults();

    std::vector<OnvifRequestLog> Requests() const;
    void ClearRequests();

    // The device clock (UTC seconds since 1970), zone and date-time type,
    // as SetSystemDateAndTime last left them.
    int64_t ClockNow() const;
    std::string TimeZone() const;
    // Sets the clock to utc (seconds since 1970) and, unless "", the zone,
    // as a person at the device would.
    void SetClock(int64_t utc, const std::string& zone = "");

    // While silent the device answers nothing: each request is held until
    // silence ends (or the device stops), then its connection is closed
    // unanswered, as a device that lost its network would leave it.
    void SetSilent(bool silent);

    // Waits until count requests of the operation (local name) are in the
    // log; false after timeout_ms.
    bool WaitForRequests(const std::string& operation, size_t count, int timeout_ms) const;
    // Waits until a request of the operation is held by a Silence fault
    // (unanswered until the device stops); false after timeout_ms.
    bool WaitForHeld(const std::string& operation, int timeout_ms) const;

    // --- events: the event service at /onvif/event_service
    // (CreatePullPointSubscription, Subscribe), its pull points
    // (/onvif/subscription/pull/N: PullMessages, Renew, Unsubscribe) and
    // push subscriptions (/onvif/subscription/push/N: Renew, Unsubscribe),
    // terms on the device clock.
    // Queues the event on every live pull point (a held PullMessages
    // answers at once) and posts it as a Notify, in order, from a thread of
    // the device, to every live push subscriber.
    void PostEvent(const OnvifEventSpec& event);
    // Terms the device grants, in seconds, at creation and at each Renew;
    // 0 (the default): what the client asks, at most 3600.
    void SetPullPointTerm(int seconds);
    void SetSubscriptionTerm(int seconds);
    // Longest hold of a PullMessages that finds no message (default
    // 10000 ms; the request's Timeout caps it).
    void SetPullHold(int ms);
    // Reference addresses of the live pull points, consumers of the live
    // push subscriptions.
    std::vector<std::string> PullPoints() const;
    std::vector<std::string> PushConsumers() const;
    std::vector<OnvifNotifyLog> Notifies() const;
    // Waits until count Notify messages went out; false after timeout_ms.
    bool WaitForNotifies(size_t count, int timeout_ms) const;
    // Waits until count PullMessages are held waiting for a message.
    bool WaitForHeldPulls(int count, int timeout_ms) const;
    // --- end of events
    // --- PTZ service
    OnvifPtzState PtzState() const;
    // Replaces the preset store, as a person at the device would.
    void SetPresets(std::vector<OnvifPresetSpec> presets);
    // --- end of the PTZ service

    // --- image and overlay settings: the device's state as the requests
    // left it.
    // A profile's video encoder configuration as set now (the profile's
    // own at first).
    OnvifProfileSpec Encoder(size_t profile) const;
    OnvifImagingSpec Imaging() const;
    std::vector<OnvifOsdSpec> Osds() const;
    std::vector<OnvifConfigSpec> AnalyticsModules() const;
    std::vector<OnvifConfigSpec> Rules() const;
    std::vector<OnvifMaskSpec> Masks() const;

    // --- network settings, reboot and snapshots: the network settings as
    // the requests left them; SetNetwork replaces them, as a person at the
    // device would (reboots counted on).
    OnvifNetworkSpec Network() const;
    void SetNetwork(OnvifNetworkSpec network);
    std::vector<OnvifSnapshotLog> Snapshots() const;
    // --- end of network settings, reboot and snapshots

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace devsim
