// The device simulator: the device side of K2V (platform/tarnlink's
// PROTOCOL.md) and of KXP2P (platform/kxp2plink's PROTOCOL.md). Accounts, channels with a main and a sub stream served from
// clip files in a loop with live time stamps, configuration blocks, PTZ
// state, scripted events, going offline and back, stalling, and probe
// answers; talks that keep what they hear and answer with a tone; the
// recordings side: an index of recordings made from the
// channels' main clips, played back paced by their stamps, searched by time
// and type, a day map and a device log; file uploads into a folder and
// downloads from it; a web port answering CGI requests with Basic
// authorization; and the probe configuration. Tests start a Device
// in-process on ephemeral ports; the devsim program wraps one for demos.
#pragma once

#include "kxp2plink.h"
#include "tarnlink.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace devsim {

// File names inside Options::clip_dir. Video: .h264 or .hevc (Annex B);
// audio (optional): .alaw or .ulaw, 320-byte blocks, one per video frame.
struct ClipSpec {
    std::string video;
    std::string audio;
};

struct ChannelSpec {
    ClipSpec main;  // stream code 1
    ClipSpec sub;   // stream codes 4 and 5
};

struct Account {
    std::string user;
    std::string password;
};

struct Identity {
    std::string serial = "SIM0000001";
    std::string mac = "02-00-00-00-00-01";
    std::string board_type = "K2V-SIM";
    std::string firmware = "1.0.0";
    std::string device_id;  // cloud id; empty: none
    uint32_t board_number = 0x1001;
    uint16_t http_port = 80;
};

// The recordings the device holds: for each channel, per_day recordings a
// day on the days days up to "today", each seconds long (rounded up to whole
// passes of the channel's main clip), spread over 06:00 to 22:00 at the
// same times on every channel; record types go round A, B, C, D. The same
// plan and date give the same recordings.
struct RecordingPlan {
    int days = 3;
    int per_day = 4;
    int seconds = 60;
    int year = 0, month = 0, day = 0;  // "today"; 0: the local date at Start
    // Every second recording of a channel plays its sub stream's clip: other
    // pictures (size, profile), as after an operator changed the encoder.
    bool size_changes = false;
};

struct Options {
    std::string address = "127.0.0.1";
    uint16_t port = 6060;        // command and media connections; 0: any free port
    uint16_t probe_port = 5555;  // 0: any free port
    bool probe = true;
    std::vector<Account> accounts;  // none: nobody can log in
    // Empty: channel_count channels of DefaultChannel(i).
    std::vector<ChannelSpec> channels;
    int channel_count = 2;
    std::string clip_dir;
    // Pace of the streams: 1 real time, 2 twice as fast, 0 as fast as the
    // connection takes them.
    double rate = 1.0;
    Identity identity;
    // Bit 0, 1, 2: the device answers configuration requests of form 1, 2, 3.
    unsigned config_forms = 7;
    // A peer that takes nothing for this long is dropped.
    int io_timeout_ms = 10000;
    RecordingPlan recordings;
    // Uploads land here and downloads by name come from here; empty: the
    // device refuses both (the configuration file download still works).
    std::string upload_dir;
    // Largest upload the device takes; a larger one ends with "no space".
    uint64_t upload_limit = 64ull << 20;
    // The web port (HTTP on address): CGI requests with Basic authorization
    // against the accounts. When it runs, the device announces its port as
    // the HTTP port (login reply, block 101, probe answers).
    bool web = true;
    uint16_t web_port = 0;  // 0: any free port
    // Talks: the audio types the device speaks (TARNLINK_TALK_AUDIO_*), and
    // what it says: a mu-law file in clip_dir (8000 Hz), played in a loop
    // in 40 ms blocks coded in the talk's type; empty or missing: a 500 Hz
    // tone.
    std::vector<int> talk_audio_types = {1, 2, 5};
    std::string talk_clip = "tone.ulaw";

    // ---- KXP2P side (kxp2p_side.h) ----
    // A rendezvous service knowing this device by its id, and the device's
    // KXP2P listener, both on address; the same device answers them.
    bool p2p = false;
    std::string p2p_device_id = "KXSIM0-000001-ABCDE";
    uint16_t p2p_port = 0;             // the device's listener; 0: any free port
    uint16_t p2p_rendezvous_port = 0;  // 0: any free port

    // ---- Device-settings blocks (settings.cpp) ----
    // The blocks of the device-settings library's commands
    // (platform/device_settings/cui_blocks.h), made from the identity and
    // the channels. Channel i's name: channel_names[i] when given, else
    // "Channel <i + 1>" in two digits ("Channel 01"); a name may carry a part from "^" on, which the
    // device keeps for its own picture overlay.
    std::vector<std::string> channel_names;
    // The channel count that block 123 and the basic information report;
    // 0: the channels served.
    int reported_channels = 0;
    // The active network interface: "ETH0" (the first, at address and
    // Identity::mac) or "WIFI" (the second, at wifi_address and wifi_mac).
    std::string active_interface = "ETH0";
    std::string wifi_address = "127.0.0.2";
    std::string wifi_mac = "02-00-00-00-00-02";
    // The capability block's texts: AI events (offset 548) and the device's
    // own album (offset 148).
    bool ai_events = false;
    bool remote_album = false;
    int ptz_speed = 5;  // the PTZ configuration's speed, on every channel
    std::string time_zone = "GMT+08:00";  // "" : the device names none
    // The probe port the probe configuration reports (offset 216); 0: the
    // probe port, 5555 when that was picked at random.
    uint16_t probe_reported_port = 0;
    // The address the probe configuration reports (its probe answers'
    // address); empty: address. "0.0.0.0" plays a device without a lease.
    std::string probe_reported_address;
    // The capability block's firmware upgrade entry (offset 348).
    std::string upgrade_capability = "true";
    // The answer to event subscriptions: 0 takes them; a TARNLINK_ERR_*
    // status refuses them; -1 leaves them unanswered. Either way the login
    // gets the events it asked for, as a faulty device's would.
    int subscribe_reply = 0;
};

// One talk the device served, from its attach on.
struct TalkInfo {
    int channel = 0;  // 0 the device itself, n its channel n (one-based)
    int audio_type = 0;
    bool open = false;
    // Blocks the client sent, coded as they came, in order (the first
    // kTalkBlocksKept of them); received counts them all.
    std::vector<std::vector<uint8_t>> blocks;
    uint64_t received = 0;
    uint64_t sent = 0;  // blocks of device audio sent
};
constexpr size_t kTalkBlocksKept = 3000;

// A picture or recording of the device's own album (album.cpp): listed by
// the web port's paged lists and served at folder + "/" + name (GET with
// Basic authorization, or KXP2P's FILE_GET) from the local file path.
struct AlbumFile {
    bool picture = true;
    int channel = 0;
    std::string folder = "/album";  // as the device names it, from "/"
    std::string name;
    std::string time;  // "YYYYMMDD hhmmss": the picture's, or the recording's start
    std::string end_time;  // recordings
    std::string path;  // the bytes served
};

// Channel i of the defaults: even channels H.264 640x360 main with A-law
// audio and 352x288 sub; odd channels H.265 640x360 main and 352x288 sub.
ChannelSpec DefaultChannel(int i);

struct PtzCommand {
    int command = 0;
    std::array<int, 4> params{};
    bool operator==(const PtzCommand&) const = default;
};
// Accepted PTZ commands kept per channel (the oldest go first).
constexpr size_t kPtzCommandsKept = 256;

// A movement in a channel's picture (SimulateMotion): the cells of the
// motion grid it covers (cui_blocks.h: 22 columns by 18 rows; the parts
// outside the grid are left out) and how strong it is (1 to 100).
struct MotionSpot {
    int column = 0, row = 0;
    int columns = 22, rows = 18;
    int strength = 100;
};

struct PtzState {
    int commands = 0;  // commands accepted
    int last_command = 0;
    std::array<int, 4> last_params{};
    std::vector<PtzCommand> history;  // the last accepted commands, oldest first
    int pan = 0, tilt = 0, zoom = 0;
    std::map<int, std::array<int, 3>> presets;  // preset -> pan, tilt, zoom
};

struct RecordingInfo {
    int channel = 0;
    int type = 0;  // TARNLINK_RECORD_*
    TarnlinkTime start{}, end{};
    uint32_t frames = 0;  // video and audio frames
    uint32_t video_frames = 0;
};

struct Stats {
    int logins = 0;
    int failed_logins = 0;
    int open_connections = 0;
    int open_streams = 0;
    uint64_t frames_sent = 0;
    // Per channel, frames of the main stream that went out whole (the
    // recording benchmark counts them against the samples in its files).
    std::map<int, uint64_t> main_video_sent, main_audio_sent;
};

class Device {
public:
    explicit Device(Options options);
    ~Device();  // stops
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Loads the clips and opens the listeners; false with a message on failure.
    bool Start(std::string* error);
    // Closes every connection and listener and joins every thread.
    void Stop();
    uint16_t port() const;
    uint16_t probe_port() const;
    uint16_t web_port() const;  // 0 when the web port does not run

    // Offline: every connection is dropped, new ones are closed at once and
    // probes go unanswered, until back online.
    void SetOnline(bool online);
    // Stalled: connections stay open but nothing is read, written or
    // answered (a device that hangs).
    void SetStalled(bool stalled);
    // Refusing: new recording streams are refused (TARNLINK_ERR_DEVICE), as
    // by a recorder whose disks are still starting; live streams go on.
    void SetHistoryRefused(bool refused);
    // Pushes an event to every login subscribed to its code.
    void RaiseEvent(int code, int d1 = 0, int d2 = 0, int d3 = 0, int d4 = 0, int d5 = 0);
    // Serves another clip on one stream (1 main, 4 sub) from its next frame.
    bool SetClip(int channel, int stream, const ClipSpec& clip, std::string* error);
    void SetConfigForms(unsigned mask);

    PtzState Ptz(int channel) const;
    std::vector<uint8_t> Block(int block, int channel) const;
    Stats stats() const;
    // The recordings of the index, in order of start time.
    std::vector<RecordingInfo> Recordings() const;
    std::string ChannelName(int channel) const;
    TarnlinkProbeConfig ProbeConfig() const;
    // Every talk since Start, in order of attach.
    std::vector<TalkInfo> Talks() const;
    // The 16-bit samples that talks play in a loop.
    std::vector<int16_t> TalkSamples() const;

    // KXP2P side (Options::p2p; 0 and "" without it).
    uint16_t p2p_port() const;
    uint16_t p2p_rendezvous_port() const;
    // The access string of the rendezvous service, for KXP2PLink_Start.
    std::string p2p_access() const;
    // Answers KXP2P command transfers to path (without its query) with this
    // reply in HTTP form, as it stands, instead of the web answers.
    void SetP2pCgiReply(const std::string& path, const std::string& reply);
    KXP2PLinkQualityBlock P2pQuality(int channel) const;

    // Device-settings blocks (Options above). A firmware upload (kind 1)
    // whose first line is "K2VFW <version>" makes the device run that
    // version after its next restart (SetOnline(false), then true); other
    // firmware files leave the version as it is. A configuration upload
    // (kind 3) replaces the blocks; the next configuration download returns
    // the same bytes.
    std::string Firmware() const;
    // The device's wall clock as seconds since 1970 read as UTC: the host's
    // local time until a time block (command 6) sets it.
    int64_t Clock() const;
    // Alarm-output clears (command 67) received.
    int AlarmOutClears() const;
    // A movement in the channel's picture, judged by its motion block: with
    // detection on, a watched cell inside the movement and a strength above
    // 100 less the sensitivity, the device raises a motion alarm (event 1,
    // type 1, the channel) and switches on each alarm output that is on,
    // for the seconds it is held (0: until cleared). true when raised.
    bool SimulateMotion(int channel, const MotionSpot& spot);
    // An alarm output switched on by an alarm and not yet off (its time
    // passed, or a clear, command 67).
    bool AlarmOutputOn(int output) const;
    // The configuration file a download of kind 3 returns now.
    std::vector<uint8_t> ConfigurationFile() const;

    // ---- The device's own album (album.cpp) ----
    void AddAlbumFile(const AlbumFile& file);
    // Downloads of album files: mode 0 whole; 1 the connection is cut after
    // after_bytes; 2 the transfer stands still after after_bytes until the
    // mode changes (at most 60 s).
    void SetAlbumTransferFault(int mode, uint64_t after_bytes);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace devsim
