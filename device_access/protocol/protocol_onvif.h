// CProtocolOnvif: the adapter of ProtocolKind 2 (ONVIF). It drives the ONVIF
// client library parlix_onvif_client through its netclient_ functions: a
// blocking login over the library's asynchronous one (a wait for "ready" or
// "failed", then a password check), live streams, events from the library's
// status reports, PTZ, key frames, device information and the device-settings
// blocks its operations can serve (encoder, imaging and overlay, network,
// clock) as command transfer. Playback, searches, talk, uploads and other
// command transfers answer 10100 (not supported) and make no handle.
//
// Ids. The library shares one slot among the logins of one address and one
// stream per (slot, stream index), so the adapter hands out ids of its own
// that name each caller's login and each caller's stream: a login id is
// slot + 64 k and a stream id index + 2 k, with the smallest k not in use
// (the first user gets the slot and the index themselves). Status reports
// of a slot go to every login of that slot; frames of a library stream to
// every stream opened on it; the library stream is stopped after its last
// close, and the slot logged out by each login's own logout.
//
// Callbacks. Entries are found under mutex_ and the caller is called
// outside it. A close (disconnect, unsubscribe, logout) removes the entry
// and waits for its calls still running, except one made on the closing
// thread itself, so no callback starts or runs after the close returned.
// A close on a frame-callback thread cannot stop the library's stream from
// there (the library waits for that thread): the library's part is handed
// to the adapter's worker thread; a new connect of that stream waits for it.
#pragma once

#include "protocol/protocol_base.h"

#include <netclient.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Protocol {

// The netclient_ functions the adapter calls. The default forwards each to
// the library; tests derive from it to script the library.
class NetclientApi {
public:
    virtual ~NetclientApi() = default;
    virtual int Init() { return netclient_init(); }
    virtual int Uninit() { return netclient_uninit(); }
    virtual int Login(int* slot, const char* address, int port, const char* user, const char* password, int kind,
                      netclient_status_cb status, void* user_value, int tz)
    {
        return netclient_login(slot, address, port, user, password, kind, status, user_value, tz);
    }
    virtual int Logout(int slot) { return netclient_logout(slot); }
    virtual int CheckPassword(const char* address, int port, const char* user, const char* password, int kind,
                              NetclientCalendarTime utc, int tz)
    {
        return netclient_check_password(address, port, user, password, kind, utc, tz);
    }
    virtual int GetDevstat(int slot, int* state) { return netclient_get_devstat(slot, state); }
    virtual int Start(int slot, int mode, int fps, int kbps, netclient_frame_cb frame, void* user_value, int stream)
    {
        return netclient_start(slot, mode, fps, kbps, frame, user_value, stream);
    }
    virtual int Stop(int slot, int stream) { return netclient_stop(slot, stream); }
    virtual int GetDevinfo(int slot, OnvifDeviceInfo* info) { return netclient_get_devinfo(slot, info); }
    virtual int ForceKeyFrame(int slot, int stream) { return netclient_forcekeyframe(slot, stream); }
    virtual int PtzInit(int slot, OnvifPtzInfo* info) { return netclient_ptz_init(slot, info); }
    virtual int PtzSetMode(int slot, int mode) { return netclient_ptz_setmode(slot, mode); }
    virtual int PtzControl(int slot, int command, int speed) { return netclient_ptz_control(slot, command, speed); }
    virtual int PtzPreset(int slot, int operation, int preset) { return netclient_ptz_preset(slot, operation, preset); }
    // The settings the device-settings blocks reach (onvif_settings.h).
    virtual int GetCapabilitys(int slot, OnvifEncoderOptions* out, int stream)
    {
        return netclient_get_capabilitys(slot, out, stream);
    }
    virtual int GetCodec(int slot, eIPC_CodecType* codec, int* resolution, int* kbps, int* fps, int stream)
    {
        return netclient_get_codec(reinterpret_cast<void*>(intptr_t(slot)), codec, resolution, kbps, fps, nullptr,
                                   nullptr, stream);
    }
    virtual int SetCodec(int slot, eIPC_CodecType codec, int resolution, int kbps, int fps, int stream)
    {
        return netclient_set_codec(reinterpret_cast<void*>(intptr_t(slot)), codec, resolution, kbps, fps, 0, 0, stream);
    }
    virtual int GetImageColor(int slot, OnvifImageColor* color) { return netclient_get_image_color(slot, color); }
    virtual int SetImageColor(int slot, OnvifImageColor* color) { return netclient_set_image_color(slot, color); }
    virtual int GetOsd(int slot, OnvifOsdConfig* osd) { return netclient_get_osd(slot, osd); }
    virtual int SetOsd(int slot, OnvifOsdConfig* osd) { return netclient_set_osd(slot, osd); }
    virtual int GetNetwork(int slot, OnvifNetworkConfig* config) { return netclient_get_network(slot, config); }
    virtual int SetNetwork(int slot, OnvifNetworkConfig* config) { return netclient_set_network(slot, config); }
    virtual int SetTime(int slot, NetclientCalendarTime utc) { return netclient_set_time(slot, utc); }
};

// What the login waits for and reads the time from; tests shorten the wait
// and fix the clock and the zone.
struct OnvifAdapterTiming {
    std::chrono::milliseconds login_wait{20000};
    std::function<std::time_t()> now;        // null: the system clock
    std::function<int()> zone_minutes_east;  // null: the system's zone
};

// The zone the library is given: minutes east of UTC in whole hours, cut
// toward zero (UTC+5:30 gives 300, UTC-3:30 gives -180).
int OnvifWholeHourZone(int minutes_east);

// The library's command for a PtzCommandCode of a move or stop, or 0 when
// the code is not one (presets 40..42 are not commands).
int OnvifPtzCommand(int code);

// Writes a line per library status report to stderr (off by default;
// TALVORO_DEBUG_OUTPUT=1 turns it on).
void SetOnvifStatusTrace(bool on);

// The ONVIF adapters' attributes (DRSA_SetAttribute). Abort logins, value
// 1: every adapter's logins under way end at once and later ones fail
// (AbortLogins); 0 lets them run again.
inline constexpr int kOnvifAttributeAbortLogins = 1;
int OnvifSetAttribute(int attribute, int value);

class CProtocolOnvif : public CProtocolUnavailable {
public:
    // api: the library calls; null: the library itself.
    explicit CProtocolOnvif(std::shared_ptr<NetclientApi> api = nullptr, OnvifAdapterTiming timing = {});
    ~CProtocolOnvif() override;

    int Start() override;
    int Stop() override;
    int UserLogin(int* id, DeviceLoginInfo* info) override;
    int UserLogout(int id) override;
    int RealStreamConnect(int* stream, int id, const StreamConnectRequest* request) override;
    int RealStreamDisconnect(int id, int stream) override;
    int StreamMediaControl(int, int, uint8_t) override { return DRSA_OK; }
    int StreamMediaCB(int id, int stream, StreamMediaProc proc, void* user) override;
    // What ONVIF sessions do not have (playback, searches, talk, uploads,
    // the second command transfer, the forms without a login id) is
    // CProtocolUnavailable's: 10100 and no handle, since an OK without a
    // handle leaves a caller waiting or reading "entries" for ever.
    using CProtocolUnavailable::RealStreamDisconnect;
    using CProtocolUnavailable::StreamMediaCB;
    using CProtocolUnavailable::StreamMediaControl;
    int GetDeviceInfo(int id, DeviceInfo* info) override;
    int PtzControl(int id, int channel, int code, int p1, int p2, int p3, int p4) override;
    int SubscribeEvent(int id, int mask, DeviceEventProc proc, void* user) override;
    int UnSubscribeEvent(int id, int mask) override;
    // The device-settings blocks in command transfer form (onvif_settings.h).
    int TransferCGICommand(int id, const char* request, int length, char** reply, int* reply_length) override;
    int ReleaseTransferCGIBuffer(int, char* buffer) override;
    int ForceIFrame(int id, int channel, int stream) override;

    // What the adapter keeps (for tests): logins, event entries with a
    // callback, streams, library streams, PTZ entries.
    size_t LoginCount() const;
    size_t EventTargetCount() const;
    size_t StreamCount() const;
    size_t LibraryStreamCount() const;
    size_t PtzEntryCount() const;
    // Waits until the worker has carried out every library call handed to it.
    void WaitWorkerIdle();
    // True: logins waiting for the library's answer end now with 10209 (the
    // slot logged out, which cuts its connect short) and later ones fail
    // the same way, until false or the next Start. A password check under
    // way runs to its end (at most the RTSP request time-out).
    void AbortLogins(bool abort);

private:
    struct Target;
    struct LibraryStream;
    struct LoginWait;
    struct Login {
        int slot = -1;
        std::shared_ptr<Target> events;  // null: none subscribed
        bool ptz_ready = false;
    };
    struct Stream {
        int login = -1;
        int index = 0;
        std::shared_ptr<LibraryStream> library;
        std::shared_ptr<Target> frames;  // null: no callback yet
    };

    static void StatusThunk(int slot, int event, int data, void* user);
    static int FrameThunk(FrameInfo* info, const MediaFrameHeader* header, uint8_t* frame, int length, void* user);
    void OnStatus(int slot, int event, int data);
    void OnFrame(LibraryStream& library, FrameInfo& info, const MediaFrameHeader& header, uint8_t* frame,
                 int length);

    // Puts a new target (or none) in place of the old one (mutex_ held).
    static void Replace(std::shared_ptr<Target>& place, std::shared_ptr<Target> target);
    // Clears a target and waits for its running calls (all but this thread's).
    void Retire(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Target>& target);
    // Takes a stream out; returns the library stream to stop when it was
    // the last stream on it.
    std::shared_ptr<LibraryStream> TakeStream(std::unique_lock<std::mutex>& lock, int id, int stream);
    // Stops a library stream now, or on the worker when called on a frame
    // thread.
    void StopLibrary(const std::shared_ptr<LibraryStream>& library);
    void Defer(std::function<void()> job);
    void WorkerLoop();
    int FindLoginSlot(int id) const;  // -1 without such a login (mutex_ held)
    int ZoneMinutes() const;
    std::time_t Now() const;

    std::shared_ptr<NetclientApi> api_;
    OnvifAdapterTiming timing_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, Login> logins_;                       // by the adapter's login id
    std::map<std::pair<int, int>, Stream> streams_;    // by (login id, stream id)
    std::map<std::pair<int, int>, std::shared_ptr<LibraryStream>> library_;  // by (slot, index)
    std::vector<std::shared_ptr<LoginWait>> waits_;
    bool aborting_ = false;  // AbortLogins
    // One per stream start under way, fed by the status events of its own
    // camera's slot only: cameras that connect at once never read each
    // other's outcome.
    struct StreamWait {
        int slot = -1;
        int index = 0;  // the library stream: its own opening ends the wait
        bool waiting = true;
        int state = 0;
    };
    std::vector<std::shared_ptr<StreamWait>> stream_waits_;

    std::mutex worker_mutex_;
    std::condition_variable worker_changed_;
    std::deque<std::function<void()>> jobs_;
    bool worker_busy_ = false;
    bool worker_quit_ = false;
    std::thread worker_;
};

}  // namespace Protocol
