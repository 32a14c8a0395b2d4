// Brevicam, the ONVIF library under the ONVIF client library: its SOAP
// half. One blocking call per ONVIF operation, named onvif_ plus the
// operation (onvif_tr2_ plus it for media2), each taking a request
// descriptor built fresh for the call, the request record where the
// operation has one, and the answer record it fills.
//
// Every call returns 1 on success and 0 on failure; on failure the answer
// record is left as it was (a reader fills a local record that reaches the
// caller only when the whole answer was read). Calls may run on any thread
// at the same time; each makes its own HTTP connection and writes nothing
// but its descriptor and answer. Nothing is logged. A call blocks for at
// most the descriptor's time-outs (connect 3 s, whole request 8 s unless
// set), twice that when the device asks for HTTP authentication.
//
// Transport: SOAP 1.2 over HTTP POST, "application/soap+xml;
// charset=utf-8" with the action, no redirects, no proxy, replies up to
// 4 MiB. Credentials: a WS-Security UsernameToken with PasswordDigest in
// every request that has a user (never the password in the clear); when
// the device answers 401 with an HTTP challenge the request is sent again
// with HTTP Digest, or Basic only when Basic is the sole scheme offered.
// Requests go to the descriptor's address text only: an answer's XAddr
// gives port and path, never another host to send credentials to.
#pragma once

#include <atomic>
#include <cstdint>
// --- image and overlay settings
#include <string>
#include <string_view>
#include <vector>

// Where one service is served: from an XAddr "http://host:port/path".
struct OnvifServiceAddress {
    char host[128];  // the XAddr's host text (may be "255.255.255.255")
    int port;        // 80 when the XAddr names none
    char path[256];  // "" when the device does not offer the service
};

// The capability record: what GetCapabilities answered (GetServices
// answers the same kind of record). Kept by the caller and passed back in
// each descriptor.
struct OnvifCapabilities {
    OnvifServiceAddress device, media, media2, imaging, ptz, events;
    int rtp_rtsp_tcp;        // media: RTP interleaved in the RTSP connection
    int pull_point_support;  // events: WS-PullPoint subscriptions
    // --- image and overlay settings
    OnvifServiceAddress analytics;  // GetCapabilities' Analytics XAddr; "" path when none
};

// The media2 service's own capabilities (GetServices with its capabilities).
struct OnvifMedia2Capabilities {
    int present;
    int maximum_profiles;  // 0 when not given
    int rtsp_streaming, rtp_multicast, rtp_rtsp_tcp;
    int snapshot_uri, rotation, video_source_mode, osd, mask;
};

struct OnvifServices {
    OnvifCapabilities addresses;  // the services found, as GetCapabilities gives them
    int media2_offered;
    OnvifMedia2Capabilities media2;
};

// The record that goes with every call; zero it, then fill what the call
// needs. The fields below "set by the call" are cleared at its start.
struct OnvifRequestDescriptor {
    // Device service address ("http://10.0.0.5:80/onvif/device_service");
    // "" for http://<ip>:<port>/onvif/device_service.
    char device_address[256];
    int port;          // HTTP port of the device (80 when 0)
    char ip[128];      // the device's address text: every request goes there
    char extra_path[64];  // "" or the camera maker's extension service path
    char user[64];     // "" sends no credentials
    char password[64];
    char subscription_address[256];  // reference of an event subscription
    int termination_seconds;         // of a push subscription
    OnvifCapabilities capabilities;  // as kept from GetCapabilities
    // Seconds since 1970 (UTC) written as the token's Created; 0 = now by
    // the device's clock: our clock plus clock_offset.
    int64_t created;
    int64_t clock_offset;  // seconds the device's clock is ahead of ours
    // When set, read in place of clock_offset as each request is made: a
    // descriptor kept for minutes (a subscription's, its renewals') dates
    // its tokens by the device's clock as last measured, not as it was
    // when the descriptor was made. Must outlive every call with it.
    const std::atomic<int64_t>* clock_source;
    int connect_timeout_ms;  // 0: 3000
    int timeout_ms;          // the whole request; 0: 8000
    struct OnvifCancel* cancel;  // null, or lets another thread cut the call short
    // 1: every request goes over TLS (the camera's address was https). The
    // camera's certificate is taken when it verifies against the system's
    // CAs for ip, or when its SHA-256 fingerprint (lower-case hex) is
    // tls_pin; with no pin and tls_first_use set, the first one is taken
    // (the caller pins tls_seen then). Anything else ends the call.
    int https;
    int tls_first_use;
    char tls_pin[65];

    // Set by the call.
    int auth_refused;        // the device refused the credentials (401, or a
                             // NotAuthorized / FailedAuthentication fault)
    int time_refused;        // a refusal of the token for its Created time
                             // by its code (wsse:MessageExpired; the
                             // reason's words never count); also sets
                             // auth_refused
    int http_status;         // of the last answer; 0 when none came
    int unreachable;         // no connection was made: refused, no route, or
                             // the connect timed out
    char fault_subcode[64];  // innermost SOAP fault (sub)code, "" when none
    char error[96];          // why the call failed: fixed texts, never a
                             // credential or an address
    char tls_seen[65];       // fingerprint of a certificate the CAs did not
                             // vouch for, "" when none was shown
};

// Lets one thread end the calls of another (a worker's request that the
// device may hold for seconds): once onvif_cancel has run, a call whose
// descriptor names this record fails at once, and one under way fails as
// soon as its connection is shut. Lives as long as the calls using it.
struct OnvifCancel;
OnvifCancel* onvif_cancel_new();
void onvif_cancel_free(OnvifCancel* cancel);
void onvif_cancel(OnvifCancel* cancel);
// Clears a cancel so that later calls run again.
void onvif_cancel_reset(OnvifCancel* cancel);

struct OnvifDeviceInformation {
    char manufacturer[64];
    char model[64];
    char firmware_version[64];
    char serial_number[64];
    char hardware_id[64];
};

struct OnvifDateTimeValue {
    int year, month, day;  // 2024, 1..12, 1..31
    int hour, minute, second;
};

struct OnvifSystemDateTime {
    int ntp;               // DateTimeType NTP (else Manual)
    int daylight_savings;
    char tz[64];           // POSIX time-zone text, "" when none was given
    int has_utc;
    OnvifDateTimeValue utc;
    int has_local;
    OnvifDateTimeValue local;
};

struct OnvifSetDateTimeRequest {
    int ntp;               // 0: Manual
    int daylight_savings;
    char tz[64];           // "" sends no TimeZone
    int has_utc;           // 0 sends no UTCDateTime
    OnvifDateTimeValue utc;
};

// Tokens are copied whole (an answer with a longer one is refused); names
// and other texts are cut to their field at a character boundary.
struct OnvifVideoSourceConfig {
    int present;
    char token[128];
    char name[64];
    char source_token[128];
    int x, y, width, height;  // bounds
};

struct OnvifVideoEncoderConfig {
    int present;
    char token[128];
    char name[64];
    char encoding[16];     // "H264", "H265", "JPEG", "MPEG4" as the device wrote it
    int width, height;
    double quality;
    int has_rate_control;
    double frame_rate_limit;
    int encoding_interval; // media only; 0 when absent
    int bitrate_limit;     // kbit/s
    int gov_length;        // 0 when absent
    char profile[32];      // "Main", "High", ... "" when absent
    // --- encoder configuration: what a SetVideoEncoderConfiguration
    // writes back as it was read.
    int use_count;
    int has_multicast;
    char multicast_type[8];       // "IPv4", "IPv6"
    char multicast_address[64];
    int multicast_port, multicast_ttl, multicast_auto_start;
    char session_timeout[32];     // media only; "" when absent
    int constant_bit_rate;        // media2 RateControl attribute
    // --- end of encoder configuration
};

struct OnvifAudioEncoderConfig {
    int present;
    char token[128];
    char name[64];
    char encoding[16];     // media: "G711", "G726", "AAC"; media2: "PCMU", "PCMA", ...
    int bitrate;           // as the device gives it (kbit/s by the schema)
    int sample_rate;       // as the device gives it (kHz by the schema)
};

struct OnvifConfigRef {
    int present;
    char token[128];
    char name[64];
};

struct OnvifProfile {
    char token[128];
    char name[64];
    int fixed;
    OnvifVideoSourceConfig video_source;
    OnvifVideoEncoderConfig video_encoder;
    OnvifAudioEncoderConfig audio_encoder;
    OnvifConfigRef audio_source, ptz, analytics;
};

// Profiles in the device's order; the list belongs to the caller, who
// frees it with the free call of the operation that made it.
struct OnvifProfileList {
    OnvifProfile* profiles;
    int count;
};

struct OnvifStreamUriRequest {
    char profile_token[128];
    int stream;     // 0 RTP-Unicast, 1 RTP-Multicast
    int transport;  // 0 UDP, 1 RTSP, 2 HTTP
};

struct OnvifMedia2ProfilesRequest {
    char type[32];            // "" for "All" (every configuration)
    char profile_token[128];  // "" for every profile
};

struct OnvifMedia2StreamUriRequest {
    char profile_token[128];
    char protocol[32];  // "" for "RTSP"
};

struct OnvifStreamUri {
    char uri[512];  // an answer with a longer address is refused
};

// Device service.
int onvif_GetCapabilities(OnvifRequestDescriptor* d, OnvifCapabilities* out);
int onvif_GetServices(OnvifRequestDescriptor* d, OnvifServices* out);
int onvif_GetSystemDateAndTime(OnvifRequestDescriptor* d, OnvifSystemDateTime* out);
int onvif_SetSystemDateAndTime(OnvifRequestDescriptor* d, const OnvifSetDateTimeRequest* request);
int onvif_GetDeviceInformation(OnvifRequestDescriptor* d, OnvifDeviceInformation* out);

// Media service.
int onvif_GetProfiles(OnvifRequestDescriptor* d, OnvifProfileList* out);
void onvif_free_Profiles(OnvifProfileList* list);
int onvif_GetStreamUri(OnvifRequestDescriptor* d, const OnvifStreamUriRequest* request, OnvifStreamUri* out);

// Media2 service. A null request asks for every profile with every configuration.
int onvif_tr2_GetProfiles(OnvifRequestDescriptor* d, const OnvifMedia2ProfilesRequest* request,
                          OnvifProfileList* out);
void onvif_free_MediaProfiles(OnvifProfileList* list);
int onvif_tr2_GetStreamUri(OnvifRequestDescriptor* d, const OnvifMedia2StreamUriRequest* request,
                           OnvifStreamUri* out);

// --- PTZ service ------------------------------------------------------------
// Lists are the caller's, freed with the free call named beside them. Tokens
// are copied whole (a longer one than its field makes the answer fail);
// names are cut to their field.

// A range of a PTZ space; both bounds read as xs:float.
struct OnvifFloatRange {
    float min, max;
};

struct OnvifPtzConfiguration {
    char token[128];
    char name[64];
    char node_token[128];
    // Limits are present only when every bound of the range read as a
    // number: a bound a device writes badly must not become 0.
    int has_pan_tilt_limits;
    OnvifFloatRange pan_tilt_x, pan_tilt_y;
    int has_zoom_limits;
    OnvifFloatRange zoom_x;
};

struct OnvifPtzConfigurationList {
    OnvifPtzConfiguration* configurations;
    int count;
};

struct OnvifPtzNode {
    char token[128];
    char name[64];
    int maximum_presets;  // MaximumNumberOfPresets; 0 when it does not read
    int home_supported;
};

struct OnvifPtzNodeList {
    OnvifPtzNode* nodes;
    int count;
};

// A preset as the device lists it; a device may list one with an empty token.
struct OnvifPtzPreset {
    char token[128];
    char name[64];
};

struct OnvifPtzPresetList {
    OnvifPtzPreset* presets;
    int count;
};

struct OnvifPtzPresetsRequest {
    char profile_token[128];
};

// A continuous move: pan-tilt and zoom velocities each sent or not; no
// Timeout (the move lasts until a Stop).
struct OnvifContinuousMoveRequest {
    char profile_token[128];
    int has_pan_tilt;
    float pan_tilt_x, pan_tilt_y;
    int has_zoom;
    float zoom_x;
};

struct OnvifPtzStopRequest {
    char profile_token[128];
    int pan_tilt;  // stop pan and tilt
    int zoom;      // stop zoom
};

struct OnvifSetPresetRequest {
    char profile_token[128];
    char preset_name[64];  // "" sends no PresetName
    int has_preset_token;  // sends PresetToken, even an empty one
    char preset_token[128];
};

struct OnvifSetPresetAnswer {
    char preset_token[128];  // as the device gave it; may be ""
};

// RemovePreset and GotoPreset (without Speed).
struct OnvifPresetRequest {
    char profile_token[128];
    char preset_token[128];
};

int onvif_GetConfigurations(OnvifRequestDescriptor* d, OnvifPtzConfigurationList* out);
void onvif_free_PTZConfigurations(OnvifPtzConfigurationList* list);
int onvif_GetNodes(OnvifRequestDescriptor* d, OnvifPtzNodeList* out);
void onvif_free_PTZNodes(OnvifPtzNodeList* list);
int onvif_GetPresets(OnvifRequestDescriptor* d, const OnvifPtzPresetsRequest* request, OnvifPtzPresetList* out);
void onvif_free_Presets(OnvifPtzPresetList* list);
int onvif_ContinuousMove(OnvifRequestDescriptor* d, const OnvifContinuousMoveRequest* request);
// The PTZ service's Stop.
int onvif_PTZStop(OnvifRequestDescriptor* d, const OnvifPtzStopRequest* request);
int onvif_SetPreset(OnvifRequestDescriptor* d, const OnvifSetPresetRequest* request, OnvifSetPresetAnswer* out);
int onvif_RemovePreset(OnvifRequestDescriptor* d, const OnvifPresetRequest* request);
int onvif_GotoPreset(OnvifRequestDescriptor* d, const OnvifPresetRequest* request);
// --- end of the PTZ service

// --- Image and overlay settings: imaging, on-screen display (media and
// media2), analytics modules and rules, and the privacy masks of the
// camera maker's extension service (our own layout, MAKER_EXT.md).

// Imaging (ImagingSettings20): each value the device reported.
struct OnvifImagingSettings {
    int has_brightness;
    double brightness;
    int has_color_saturation;
    double color_saturation;
    int has_contrast;
    double contrast;
    int has_sharpness;
    double sharpness;
};

struct OnvifImagingRange {
    int present;
    double min, max;
};

// GetOptions (ImagingOptions20): the ranges the device reported.
struct OnvifImagingOptions {
    OnvifImagingRange brightness, color_saturation, contrast, sharpness;
};

struct OnvifImagingRequest {
    char video_source_token[128];
};

// The settings present (has_) are sent, in the schema's order.
struct OnvifSetImagingRequest {
    char video_source_token[128];
    OnvifImagingSettings settings;
    int force_persistence;
};

// One OSD (tt:OSDConfiguration) as read or to be written. Texts are cut to
// their field, tokens whole.
struct OnvifOSDConfiguration {
    char token[128];  // "" for a CreateOSD that leaves the token to the device
    char video_source_configuration_token[128];
    char type[16];           // "Text", "Image", "Extended"
    char position_type[16];  // "UpperLeft", "UpperRight", "LowerLeft", "LowerRight", "Custom"
    int has_pos;             // Position/Pos given
    double x, y;
    int has_text;            // a TextString
    char text_type[16];      // "Plain", "Date", "Time", "DateAndTime"
    char date_format[64];
    char time_format[64];
    char plain_text[256];
};

inline constexpr int kOnvifOsdFormats = 10;  // formats kept of each kind

struct OnvifOSDConfigurationOptions {
    int maximum_total;
    int has_maximum_plain_text, maximum_plain_text;
    int has_maximum_date_and_time, maximum_date_and_time;
    int position_upper_left, position_upper_right, position_lower_left, position_lower_right, position_custom;
    int has_text_options;  // a TextOption element
    int text_plain, text_date, text_time, text_date_and_time;
    int date_format_count;
    char date_formats[kOnvifOsdFormats][64];
    int time_format_count;
    char time_formats[kOnvifOsdFormats][64];
};

// GetOSDs and GetOSDOptions: the video source configuration token ("" for
// every OSD in GetOSDs).
struct OnvifOSDRequest {
    char configuration_token[128];
};

struct OnvifOSDToken {
    char token[128];
};

// Analytics (tt:Config): simple items {Name, Value} and element items
// {Name, the item's element as XML text}. The element text declares every
// prefix it uses, so that it can be parsed on its own and written back
// into any document.
struct OnvifSimpleItem {
    std::string name, value;
};

struct OnvifElementItem {
    std::string name;
    std::string xml;
};

struct OnvifAnalyticsConfig {
    std::string name;
    // The Type QName, with the table's prefix when its namespace is in the
    // table; otherwise the device's prefix, bound to type_namespace.
    std::string type;
    std::string type_namespace;
    std::vector<OnvifSimpleItem> simple_items;
    std::vector<OnvifElementItem> element_items;
};

struct OnvifAnalyticsRequest {
    char configuration_token[128];
};

// ModifyAnalyticsModules and ModifyRules: at least one configuration.
struct OnvifModifyAnalyticsRequest {
    char configuration_token[128];
    std::vector<OnvifAnalyticsConfig> configs;
};

// Privacy masks of the maker's extension service; the descriptor's
// extra_path names the service ("/onvif/maker_ext").
inline constexpr int kOnvifMasks = 4;       // masks kept of an answer
inline constexpr int kOnvifMaskPoints = 4;  // points kept of a mask

struct OnvifMaskPoint {
    double x, y;
};

struct OnvifPrivacyMaskEntry {
    char token[128];
    char name[128];
    int point_count;  // points kept, at most kOnvifMaskPoints
    OnvifMaskPoint points[kOnvifMaskPoints];
};

struct OnvifPrivacyMasks {
    int count;  // masks kept, at most kOnvifMasks
    OnvifPrivacyMaskEntry masks[kOnvifMasks];
};

struct OnvifPrivacyMaskRequest {
    char video_source_token[128];
};

struct OnvifCreatePrivacyMaskRequest {
    char video_source_token[128];
    int point_count;  // 3 to kOnvifMaskPoints
    OnvifMaskPoint points[kOnvifMaskPoints];
};

struct OnvifPrivacyMaskToken {
    char token[128];
};

// Imaging service.
int onvif_GetImagingSettings(OnvifRequestDescriptor* d, const OnvifImagingRequest* request, OnvifImagingSettings* out);
int onvif_GetOptions(OnvifRequestDescriptor* d, const OnvifImagingRequest* request, OnvifImagingOptions* out);
int onvif_SetImagingSettings(OnvifRequestDescriptor* d, const OnvifSetImagingRequest* request);

// On-screen display, media and media2 forms.
int onvif_GetOSDOptions(OnvifRequestDescriptor* d, const OnvifOSDRequest* request, OnvifOSDConfigurationOptions* out);
int onvif_tr2_GetOSDOptions(OnvifRequestDescriptor* d, const OnvifOSDRequest* request,
                            OnvifOSDConfigurationOptions* out);
int onvif_GetOSDs(OnvifRequestDescriptor* d, const OnvifOSDRequest* request, std::vector<OnvifOSDConfiguration>* out);
int onvif_tr2_GetOSDs(OnvifRequestDescriptor* d, const OnvifOSDRequest* request,
                      std::vector<OnvifOSDConfiguration>* out);
int onvif_SetOSD(OnvifRequestDescriptor* d, const OnvifOSDConfiguration* osd);
int onvif_tr2_SetOSD(OnvifRequestDescriptor* d, const OnvifOSDConfiguration* osd);
int onvif_CreateOSD(OnvifRequestDescriptor* d, const OnvifOSDConfiguration* osd, OnvifOSDToken* out);
int onvif_tr2_CreateOSD(OnvifRequestDescriptor* d, const OnvifOSDConfiguration* osd, OnvifOSDToken* out);
int onvif_DeleteOSD(OnvifRequestDescriptor* d, const OnvifOSDToken* token);
int onvif_tr2_DeleteOSD(OnvifRequestDescriptor* d, const OnvifOSDToken* token);

// Analytics service (the capability record's analytics address).
int onvif_GetAnalyticsModules(OnvifRequestDescriptor* d, const OnvifAnalyticsRequest* request,
                              std::vector<OnvifAnalyticsConfig>* out);
int onvif_GetRules(OnvifRequestDescriptor* d, const OnvifAnalyticsRequest* request,
                   std::vector<OnvifAnalyticsConfig>* out);
int onvif_ModifyAnalyticsModules(OnvifRequestDescriptor* d, const OnvifModifyAnalyticsRequest* request);
int onvif_ModifyRules(OnvifRequestDescriptor* d, const OnvifModifyAnalyticsRequest* request);

// The maker's extension service: privacy masks.
int onvif_GetPrivacyMask(OnvifRequestDescriptor* d, const OnvifPrivacyMaskRequest* request, OnvifPrivacyMasks* out);
int onvif_CreatePrivacyMask(OnvifRequestDescriptor* d, const OnvifCreatePrivacyMaskRequest* request,
                            OnvifPrivacyMaskToken* out);
int onvif_DeletePrivacyMask(OnvifRequestDescriptor* d, const OnvifPrivacyMaskToken* token);

// Base64 of RFC 4648 with padding, as the library codes its binary values.
// Decoding refuses a length that is not a multiple of 4 and foreign
// characters.
std::string onvif_base64_encode(const uint8_t* data, size_t size);
bool onvif_base64_decode(std::string_view text, std::vector<uint8_t>* out);

// --- encoder configuration
struct OnvifProfileTokenRequest {
    char profile_token[128];
};

// Video encoder configurations in the device's order (media service); the
// caller frees the list with onvif_free_VideoEncoderConfigurations.
struct OnvifVideoEncoderConfigList {
    OnvifVideoEncoderConfig* configurations;
    int count;
};

int onvif_GetVideoEncoderConfigurations(OnvifRequestDescriptor* d, OnvifVideoEncoderConfigList* out);
void onvif_free_VideoEncoderConfigurations(OnvifVideoEncoderConfigList* list);
// Asks for a key frame on the profile's stream.
int onvif_SetSynchronizationPoint(OnvifRequestDescriptor* d, const OnvifProfileTokenRequest* request);
int onvif_tr2_SetSynchronizationPoint(OnvifRequestDescriptor* d, const OnvifProfileTokenRequest* request);

struct OnvifIntRange {
    int min, max;
};

// Most resolutions an options answer may list; a longer list is refused.
#define ONVIF_MAX_ENCODER_RESOLUTIONS 64

struct OnvifEncoderOptionsRequest {
    char profile_token[128];        // media; "" sends none
    char configuration_token[128];  // "" sends none
};

// The media service's video encoder options: the H.264 part only.
struct OnvifVideoEncoderOptions {
    int has_h264;
    int resolution_count;  // H.264 ResolutionsAvailable in device order
    struct {
        int width, height;
    } resolutions[ONVIF_MAX_ENCODER_RESOLUTIONS];
    OnvifIntRange gov_length, frame_rate, encoding_interval;
};

// The encodings of a media2 options answer (video or audio), in device
// order, each as the device wrote it.
#define ONVIF_MAX_ENCODER_OPTIONS 16
struct OnvifEncodingList {
    int count;
    char encodings[ONVIF_MAX_ENCODER_OPTIONS][16];
};

struct OnvifSetVideoEncoderRequest {
    OnvifVideoEncoderConfig configuration;
    int force_persistence;  // media only; media2 has no such element
};

int onvif_GetVideoEncoderConfigurationOptions(OnvifRequestDescriptor* d, const OnvifEncoderOptionsRequest* request,
                                              OnvifVideoEncoderOptions* out);
int onvif_SetVideoEncoderConfiguration(OnvifRequestDescriptor* d, const OnvifSetVideoEncoderRequest* request);
// The media service's profile of the token (the profile read's fields).
int onvif_GetProfile(OnvifRequestDescriptor* d, const OnvifProfileTokenRequest* request, OnvifProfile* out);
// Media2: every configuration when the request's token is "".
int onvif_tr2_GetVideoEncoderConfigurations(OnvifRequestDescriptor* d, const OnvifEncoderOptionsRequest* request,
                                            OnvifVideoEncoderConfigList* out);
int onvif_tr2_GetVideoEncoderConfigurationOptions(OnvifRequestDescriptor* d, const OnvifEncoderOptionsRequest* request,
                                                  OnvifEncodingList* out);
int onvif_tr2_GetAudioEncoderConfigurationOptions(OnvifRequestDescriptor* d, const OnvifEncoderOptionsRequest* request,
                                                  OnvifEncodingList* out);
int onvif_tr2_SetVideoEncoderConfiguration(OnvifRequestDescriptor* d, const OnvifSetVideoEncoderRequest* request);
// --- end of encoder configuration
// --- Network settings, reboot and snapshots (onvif_ops_network.cpp).
// One interface of GetNetworkInterfaces (tt:NetworkInterface). Each part a
// device may leave out has its presence flag; texts are cut to their field,
// the token is copied whole.
struct OnvifNetworkInterface {
    char token[128];
    int enabled;
    int has_info;
    char name[64];
    char hw_address[64];
    int has_ipv4;
    int ipv4_enabled;
    int has_manual;        // the first Manual address below
    char address[64];
    int prefix_length;     // as the device wrote it (any xs:int)
    int has_dhcp;
    int dhcp;
};

// SetNetworkInterfaces for one interface: the interface enabled, IPv4
// Enabled, the manual address (unless "") and DHCP.
struct OnvifSetNetworkInterfaceRequest {
    char token[128];
    int ipv4_enabled;
    int dhcp;
    char address[64];
    int prefix_length;
};

struct OnvifSetNetworkInterfaceAnswer {
    int reboot_needed;
};

// The IPv4 default gateway: the first two addresses read ("" for none; a
// text that does not fit is skipped, never cut); written, each non-empty
// one is sent.
struct OnvifNetworkGateway {
    char ipv4[2][32];
};

// DNS: from DHCP or up to two manual IPv4 servers.
struct OnvifDns {
    int from_dhcp;
    int manual_count;
    char manual[2][64];
};

struct OnvifSystemRebootAnswer {
    char message[256];
};

struct OnvifSnapshotUriRequest {
    char profile_token[128];
};

// Device service.
int onvif_GetNetworkInterfaces(OnvifRequestDescriptor* d, std::vector<OnvifNetworkInterface>* out);
int onvif_SetNetworkInterfaces(OnvifRequestDescriptor* d, const OnvifSetNetworkInterfaceRequest* request,
                               OnvifSetNetworkInterfaceAnswer* out);
int onvif_GetNetworkDefaultGateway(OnvifRequestDescriptor* d, OnvifNetworkGateway* out);
int onvif_SetNetworkDefaultGateway(OnvifRequestDescriptor* d, const OnvifNetworkGateway* request);
int onvif_GetDNS(OnvifRequestDescriptor* d, OnvifDns* out);
int onvif_SetDNS(OnvifRequestDescriptor* d, const OnvifDns* request);
int onvif_SystemReboot(OnvifRequestDescriptor* d, OnvifSystemRebootAnswer* out);
// Media service: the address of a profile's still picture.
int onvif_GetSnapshotUri(OnvifRequestDescriptor* d, const OnvifSnapshotUriRequest* request, OnvifStreamUri* out);
// The picture at uri (as GetSnapshotUri gave it) by HTTP GET: its port and
// path on the descriptor's address text, never another host; HTTP Digest
// when the camera offers it, Basic only when that is all it offers; no
// redirects; at most 16 MiB. *length holds the buffer's capacity on entry
// and the picture's size on return: a picture larger than the capacity
// fails with *length the size needed and nothing written.
int onvif_GetSnapshot(OnvifRequestDescriptor* d, const char* uri, char* buffer, int* length);
// --- end of network settings, reboot and snapshots
