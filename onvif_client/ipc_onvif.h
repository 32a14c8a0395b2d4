// ipc_onvif: one ONVIF camera. Its service addresses, the connect sequence
// (capabilities, services, media profiles), the keep-alive, the device
// clock, the password check, the device information, and the two stream
// slots whose profile fields the profile read fills.
//
// Every operation blocks on SOAP requests (Brevicam's time-outs, or the
// library's tuning) and runs with the camera's slot mutex held by its
// caller; connect also holds the camera mutex for its whole run, status
// reports included.
#pragma once

#include "ipcamera.h"
// --- events
#include "camera_events.h"
// --- end of events
#include "ptz_rules.h"
#include "rtsp_live.h"

#include <onvif_soap.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace onvif {


// Stream slot fields read and written by the camera's operations: the
// profile read fills the profile fields; the stream sessions own the rest.
struct OnvifStreamRecord {
    char profile_token[128];
    char video_encoder_token[128];
    char audio_encoder_token[128];  // media2 only
    int codec;        // video codec code (onvif_rules.h), 0 before a read
    int frame_rate;
    int audio_codec;  // 0 without an audio encoder
    int audio_bits;   // bits per sample
    int sample_rate;  // Hz
    int bit_rate;     // audio, bit/s
    int state;        // 8 idle, 5 opening, 12 no stream address, 7 open
    int opened_report;
    int receiving_report;
    // --- stream sessions: the caller's request and what a session
    // carries over to the next.
    int requested_fps;
    int requested_kbps;
    int mode;                     // netclient_start's mode; a change restarts
    int mode2;                    // fixed at 0
    netclient_frame_cb frame_cb;
    void* frame_user;
    int requested;                // netclient_start until netclient_stop
    int restart;                  // the open session must be replaced
    uint32_t video_sequence;      // of the last closed session
    uint64_t oversized_frames;    // video frames over the size cap, every session so far
    int audio_channels;
    // --- end of stream sessions
    // --- encoder configuration: the profile's encoder resolution (the
    // profile read by token) and the encoder options last read.
    char resolution_text[128];  // "%dx%d"
    int width, height;
    int resolution_flag;
    OnvifEncoderOptions encoder_options;
    // --- end of encoder configuration
};

struct StreamSlot {
    int number = 0;
    rtsp_live* session = nullptr;  // null while closed
    std::recursive_mutex mu;       // the stream mutex: guards session
    OnvifStreamRecord record{};
    // The log of its sessions' RTSP clients (one session at a time
    // writes it): how often an event recurs is told with it.
    StreamLog told;
};

// What a profile read gives besides the stream records: the values of the
// last profile whose encoder has a rate control.
struct ProfileReadOutputs {
    int frame_rate = 0;
    int bit_rate = 0;  // kbit/s
    int width = 0, height = 0;
};

class ipc_onvif : public ipcamera {
public:
    static constexpr int kDefaultResolutionMask = 12502;

    ipc_onvif();
    ~ipc_onvif() override;

    // ipcamera's set_login, then the default service addresses from the
    // address text and port.
    void set_login(const char* user_text, const char* password_text, netclient_status_cb cb, void* user_value);
    // Capabilities, services and profiles; status 1, then 2 and 7 on
    // success, 6 (data: why, a NetclientLoginFailure) on failure until the
    // first success. 0 or 1.
    int connect();
    // Enabled cleared, both streams closed.
    void disable();
    // Sends GetCapabilities on every 21st call (the first 20 send nothing);
    // 1 when it failed.
    int keep_alive();
    // The services a device announces (GetCapabilities, GetServices) and
    // whether it offers media2; status 1 on success. 0 or 1.
    int capabilities_and_services();
    // The media profiles onto the two streams (media2 or media). 0 or 1.
    int read_profiles(ProfileReadOutputs* out = nullptr);
    // The device clock as a UTC calendar time: 1 failed, 0 with *out
    // untouched when the device gave no UTC time, 0 with *out filled.
    int get_time(std::tm* out);
    // GetSystemDateAndTime without credentials (as ONVIF lets every client
    // ask before it logs in; with them when the device wants them): a UTC
    // answer sets the clock offset that dates every later token. 0 or 1.
    int read_clock(OnvifSystemDateTime* out);
    // Sets the device clock to utc with the zone of tz minutes (-1: none)
    // unless it is within 5 s already and the zone stays. 0, 1 refused,
    // 8 a time no camera takes (nothing sent), 13 credentials refused, 19
    // the token refused for its time.
    int set_time(const std::tm& utc, int tz);
    // On a temporary camera, never activated: SOAP and an RTSP DESCRIBE
    // with the credentials. 0 accepted, 13 refused or no device, 19 the
    // token refused for its time, 1 no stream address, 3 out of memory.
    int check_password();
    // 0, or 1 when the device does not answer (*out unchanged).
    int get_devinfo(OnvifDeviceInfo* out);
    // The stream's resolution flags: with media2 those of its encoder
    // options (ipc_onvif_encoder.cpp), else the stored mask. 0.
    int get_support_resolution(int stream, int* mask);
    // The stream's RTSP address (onvif_rules.h StreamAddress); "" when the
    // device gave none. 0, or 1 when the request failed.
    int stream_address(int stream, std::string* url);

    StreamSlot* stream(int number);

    // --- stream sessions (stream_sessions.cpp). Requests come from the
    // exports (slot mutex held); the monitor's pass (slot mutex held)
    // opens, watches and closes the sessions. A session's pointer is
    // touched under its stream mutex; closing one waits for its receive
    // thread, so no frame callback runs after a close returned.

    // Records a stream request (netclient_start): 0, 1 for a stream other
    // than 0 and 1. A change of mode marks an open session for restart.
    int start_stream(int mode, int fps, int kbps, netclient_frame_cb cb, void* user, int number);
    // Cancels the request and closes the session (netclient_stop).
    int stop_stream(int number);
    // 6 no session, 0 a session without frames yet, 7 frames arriving;
    // -1 for a stream other than 0 and 1.
    int get_stream_state(int number);
    // Stream 0's audio: codec code, 0, bits per sample, sample rate.
    void get_support_audiocodec(int out[4]);

    // Monitor side. The sweep reports 4 at the first frames of a session
    // and 5 when a stream that failed or lost its media receives again.
    void sweep_stream_status();
    // 1 when the session has closed (RTSP notice 0), with *lost its loss
    // flag (notice 6, cleared when media comes back); 0 without a session.
    int get_stream_alive(int number, int* lost);
    // Closes a failed stream: its next frames report 5.
    void close_stream(int number);
    void close_all_streams();
    // Opens the requested streams that have no session, or whose session
    // is to be replaced: stream 0, then stream 1.
    void auto_start_all();
    int auto_start(int number);
    // Opens one stream: 0, or 1 when it is refused (opens of one camera
    // less than 3 ms apart, no stream address: state 12), 11 when no
    // session could be made.
    int start(int number);

    // A request descriptor aimed at this camera; created 0 is now by the
    // device's clock.
    OnvifRequestDescriptor descriptor(int64_t created) const;
    // Cuts short the requests of the device pass under way and fails those
    // that follow at once: the camera's last logout must not wait for a
    // camera that does not answer. For the camera's end only.
    void cancel_requests();
    // Set by the slot's worker for the device pass (slot mutex held): the
    // pass's requests carry the camera's cancel record.
    bool in_device_pass = false;
    // Sends request with a descriptor dated by the camera's clock. When the
    // camera refuses the token, its clock is read again; a clock that has
    // moved dates one more try, and only when that try is taken was the
    // refusal the clock's (logged once with the old and new offset).
    // Otherwise the refusal stands as the camera answered: a wrong password,
    // or a refusal of the token for its time when the camera's fault says
    // so in its code (wsse:MessageExpired), never by the words of its
    // reason. *last: the descriptor of the last try. True when taken.
    bool call_dated(const std::function<bool(OnvifRequestDescriptor&)>& request, OnvifRequestDescriptor* last);
    // Seconds the device's clock is ahead of ours, as last read: cameras
    // refuse tokens dated minutes away from their clock, which nobody may
    // have set. Read by the event workers too.
    std::atomic<int64_t> clock_offset_s{0};
    bool clock_unanswered = false;  // the last clock read got no answer at all
    bool clock_unreachable = false; // ... because no connection was made

    int media2 = 0;
    char device_addr[256] = {};
    char media_addr[256] = {};
    char media2_addr[256] = {};
    char imaging_addr[256] = {};
    char ptz_addr[256] = {};
    char events_addr[256] = {};
    char pullpoint_addr[256] = {};
    // From the first profile. Tokens are kept whole: a cut one would name
    // another object.
    char video_source_token[128] = {};
    char video_source_config_token[128] = {};
    char analytics_config_token[128] = {};
    StreamSlot streams[2];
    int resolution_mask = kDefaultResolutionMask;
    int profile_of_stream[2] = {-1, -1};  // stream number -> profile index
    OnvifCapabilities capabilities{};     // of the last GetCapabilities
    OnvifMedia2Capabilities media2_capabilities{};
    int keepalive_counter = 0;
    // --- events: the pull point with its worker and the push subscription;
    // ended before the camera goes.
    CameraEvents events;
    // --- end of events

    // --- PTZ and presets (ipc_onvif_ptz.cpp). Requests go to the PTZ
    // service the capabilities name (1 without one) with the stream-1
    // profile token, empty while the profiles have not been read; the
    // presets are then read for the configuration name.
    // The three reads (configurations, presets, nodes), then the whole
    // record copied into out. 0 whatever the reads gave.
    int ptz_init(OnvifPtzInfo* out);
    // Command 1 stops; 2 to 7 move at speed / 100. 0 taken, 1 refused or
    // another command.
    int ptz_control(int command, int speed);
    // Refreshes the presets and hands out the camera's own record: 0, 1 when
    // the read failed or out is null.
    int ptz_presetlist(OnvifPtzInfo** out);
    // Presets by index (named by the naming mode) and by device token.
    int ptz_preset(int op, int preset);
    int ptz_presetbytoken(int op, char* token, const char* name);

    int read_ptz_configurations();
    int read_ptz_nodes();
    // The cache from GetPresets: at most 256 presets, up to the first
    // without a token; the previous cache stays when the read fails.
    int refresh_presets();
    // The index of the first cached preset named name, or -1.
    int get_preset_token_by_name(std::string_view name) const;
    int ptz_stop();
    int ptz_continuous_move(int command, float s);
    // SetPreset (with a token when token is not null); on success the
    // device's token in *answer and the presets refreshed. 0 or 1.
    int set_preset(std::string_view name, const std::string* token, std::string* answer);
    int remove_preset(std::string_view token);  // the request alone
    int goto_preset(std::string_view token);
    int remove_all_presets();

    OnvifPtzInfo ptz_info{};
    PtzLimits ptz_limits;
    char ptz_config_name[64] = {};
    char ptz_config_token[64] = {};
    // The cached presets' tokens whole, as requests send them: ptz_info
    // keeps them cut to 31 bytes, which would name no preset.
    std::vector<std::string> preset_tokens;
    // --- end of PTZ and presets

    // --- encoder configuration (ipc_onvif_encoder.cpp)
    // SetSynchronizationPoint for the stream's profile (media2 form with a
    // media2 service): 0 when the device took it, 1 for a stream number
    // other than 0 and 1 or a refusal.
    int force_keyframe(int stream);

    // The exports' operations, each in its media or media2 form by the
    // media2 flag. Stream numbers other than 0 and 1 fail with 1. Writers
    // send nothing for a stream without a profile index (or whose index is
    // past the device's configurations). 0 or 1 unless said otherwise.
    int setfps(int stream, int fps);
    int setbitrate(int stream, int kbps);
    // Media: resolution flag, bit rate and frame rate; media2: the
    // resolution alone.
    int setcodec(int stream, int flag, int kbps, int fps);
    int getfps(int stream, int* fps);
    int getbitrate(int stream, int* kbps);
    // A null flag gives 1. With media2 a read flag also becomes the
    // supported-resolution mask.
    int getresolution(int stream, int* flag);
    // GetProfile by the stream's profile token into the record's size,
    // text and flag; 1 when it failed or names no encoder.
    int read_profile_resolution(int stream);
    // Media GetVideoEncoderConfigurationOptions into the record.
    int get_encoder_options(int stream);
    // get_encoder_options (its result ignored), then the record copied:
    // 0; 8 for a null out.
    int get_cap(int stream, OnvifEncoderOptions* out);
    // 0; 1 when the media2 options could not be read; 8 for a null out.
    int get_support_codec(int stream, stream_codec_capability_t* out);
    int get_codec(int stream, int* codec, int* flag, int* kbps, int* fps);
    int set_codec(int stream, int codec, int flag, int kbps, int fps);
    // Replaces the frame callback the stream's next session gets.
    int set_stream_callback(int stream, netclient_frame_cb cb, void* user);

private:
    int set_fps_media(int stream, int fps);
    int set_fps_media2(int stream, int fps);
    int set_bitrate_media(int stream, int kbps);
    int set_bitrate_media2(int stream, int kbps);
    int set_resolution_media(int stream, int flag, int kbps, int fps);
    int set_resolution_media2(int stream, int flag);
    int get_fps_media(int stream, int* fps);
    int get_fps_media2(int stream, int* fps);
    int get_bitrate_media(int stream, int* kbps);
    int get_bitrate_media2(int stream, int* kbps);
    int get_resolution_media(int stream, int* flag);
    int get_resolution_media2(int stream, int* flag);
    int get_support_codec_media2(int stream, stream_codec_capability_t* out);
    int get_codec_media2(int stream, int* codec, int* flag, int* kbps, int* fps);
    int set_codec_media2(int stream, int codec, int flag, int kbps, int fps);
    // The configuration at the stream's profile index of the service's
    // list: 0 found, 1 the list request failed, 2 none (no index, or the
    // list is shorter).
    int selected_configuration(int stream, OnvifVideoEncoderConfig* out);
    // The media2 configuration of the stream's encoder token (the list of
    // all of them, or of that token alone when by_token), else the encoder
    // of the stream's profile from GetProfiles; false when neither holds it.
    bool media2_configuration(int stream, bool by_token, OnvifVideoEncoderConfig* out);
    // SetVideoEncoderConfiguration of the service (media: ForcePersistence).
    int send_configuration(const OnvifVideoEncoderConfig& c);
    // The media2 writers: change applied to the selected configuration and
    // sent when it has rate control; 1 only when a request failed.
    int write_media2(int stream, const std::function<void(OnvifVideoEncoderConfig&)>& change);

public:
    // --- end of encoder configuration

private:
    // Stops and frees the stream's session, keeping its video sequence:
    // state 8, the next frames report 4. False when it had none.
    bool close_session(StreamSlot& s);
    // Device, media, media2 and imaging addresses (and PTZ with_ptz) on
    // the address text and port.
    void build_addresses(bool with_ptz);
    void fill_profiles(const OnvifProfileList& list, bool media2_names, ProfileReadOutputs* out);

public:
    // --- image and overlay settings (image_overlay.cpp). Results as the
    // netclient_ exports give them.
    struct ImagingRange {
        int valid = 0;  // maximum above minimum
        int maximum = 0, minimum = 0;
    };
    struct ImagingRanges {
        int read = 0;  // a GetOptions succeeded
        ImagingRange brightness, color_saturation, contrast, sharpness;
    };
    int get_image_color(OnvifImageColor* color);
    int set_image_color(OnvifImageColor* color);
    int get_osd_opt(OnvifOsdOptions* options);
    int get_osd(OnvifOsdConfig* osd);
    int set_osd(const OnvifOsdConfig* osd);
    int create_mosaic(OnvifPrivacyMask* mask);
    int get_mosaic(OnvifPrivacyMaskList* masks);
    int del_mosaic(const char* token);
    int get_motion_config(OnvifMotionConfig* motion, OnvifTamperConfig* tamper);
    int set_motion_config(const OnvifMotionConfig* motion, const OnvifTamperConfig* tamper);
    ImagingRanges imaging_ranges;  // read once, under the slot mutex
    // --- end of image and overlay settings

    // --- network settings, reboot and snapshots (network.cpp). Results as
    // the netclient_ exports give them.
    int get_network(OnvifNetworkConfig* config);
    // GetNetworkInterfaces, then GetNetworkDefaultGateway; false when one failed.
    bool read_interfaces(std::vector<OnvifNetworkInterface>* interfaces, OnvifNetworkGateway* gateway);
    int set_network(const OnvifNetworkConfig* config);
    int reboot_device();
    // GetDNS into the record's servers; failures leave them as they were.
    void read_dns(OnvifNetworkConfig* config);
    // GetDNS, then SetDNS with the record's choice; the result is not used.
    void write_dns(const OnvifNetworkConfig* config);
    // The picture of stream 0 or 1 (its profile's GetSnapshotUri, then the
    // HTTP GET on the login address): 0, or 1 (also for a picture larger
    // than *length, which then holds the size needed).
    int snapshot(int number, char* buffer, int* length);
    // --- end of network settings, reboot and snapshots

private:
    OnvifCancel* cancel_ = nullptr;  // the device pass's requests; freed with the camera
};

}  // namespace onvif
