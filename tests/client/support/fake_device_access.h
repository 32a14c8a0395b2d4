// A scripted stand-in for the device access library, for client tests: it
// records every call (name without "DRSA_", integer arguments and the
// fields of the records passed), answers from a script (queued results
// first, then a fixed result, else 0), hands out handles, writes back what
// a login or a device-information read would, and raises device events
// through the callbacks a session subscribed, the way the library does.
//
// Thread-safe; hooks and event callbacks run without the fake's lock, on the
// calling thread. As with the library, no event callback runs after the
// unsubscribe or logout of its login returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "device_access.h"

namespace client_test {

struct DeviceCall {
    std::string name;           // "UserLogin", "RealStreamConnect", ...
    std::vector<int64_t> args;  // see each function in the .cpp
};

class FakeDeviceAccess : public talvoro::IDeviceAccess {
public:
    // The next call of name answers result (each queued result once, in order).
    void QueueResult(const std::string& name, int result);
    // Every later call of name answers result (after the queued ones).
    void SetResult(const std::string& name, int result);
    // Runs after a call of name was recorded and before its result is taken.
    void SetHook(const std::string& name, std::function<void(const DeviceCall&)> hook);
    // Written into the login request by every successful login.
    void SetLoginPorts(uint16_t http_port, uint16_t media_port);
    // What a successful GetDeviceInfo writes.
    void SetDeviceInfo(const DeviceInfo& info);
    // What StreamGetPictureSize writes (0 x 0 until set).
    void SetPictureSize(int width, int height);
    // What StreamGetAbsoluteTime gives (seconds since 1970).
    void SetAbsoluteTime(int seconds) { absolute_time_ = seconds; }

    std::vector<DeviceCall> Calls() const;
    std::vector<DeviceCall> Calls(const std::string& name) const;
    // The names of all calls, in order.
    std::vector<std::string> Names() const;
    int Count(const std::string& name) const;
    void ClearCalls();
    // The request of the last UserLogin.
    DeviceLoginInfo LastLogin() const;
    // Logins and live or playback streams made and not yet ended.
    std::set<int> OpenLogins() const;
    std::set<int> OpenStreams() const;
    // The mask a login is subscribed with, 0 when none.
    int SubscribedMask(int login) const;

    // Calls the login's event callback (plain: event, d1..d3; extended: all
    // five) on this thread; false without a subscription.
    bool RaiseEvent(int login, int event, int d1 = 0, int d2 = 0, int d3 = 0, int d4 = 0, int d5 = 0);

    int StartUp() override;
    int SetAttribute(int id, int value) override;
    int UserLogin(int* login, DeviceLoginInfo* info) override;
    int UserLogout(int login) override;
    int SubscribeEvent(int login, int mask, DeviceEventProc proc, void* user) override;
    int SubscribeEventEx(int login, int mask, DeviceEventExProc proc, void* user) override;
    int UnSubscribeEvent(int login, int mask) override;
    int GetDeviceInfo(int login, DeviceInfo* info) override;
    int PtzControl(int login, int channel, int code, int p1, int p2, int p3, int p4) override;
    int DataExistCheck(int login, int channel, int unused1, int unused2, const char* request,
                       uint32_t* result) override;
    int HistoryLogQueryConnect(int* handle, int login, const ::LogSearchRequest* request) override;
    int HistoryLogQueryNext(int handle, LogSearchEntry* entry) override;
    int HistoryLogQueryDisconnect(int handle) override;
    int FileDownloaderConnect(int* handle, int login, const char* remote_path, int* value, FileDownloaderProc proc,
                              void* user) override;
    int FileDownloaderControl(int login, int handle, int command) override;
    int FileDownloaderDisconnect(int login, int handle) override;
    int RealStreamConnect(int* handle, int login, const StreamConnectRequest* request) override;
    int RealStreamDisconnect(int handle) override;
    int SetRealStreamQuality(int handle, const StreamConnectRequest* request) override;
    int StreamMediaControl(int handle, int command) override;
    int ForceIFrame(int handle, int channel) override;
    int HistoryStreamCreate(int* handle, int login, const HistoryStreamRequest* request) override;
    int HistoryStreamDestroy(int handle) override;
    int HistoryStreamControl(int handle, int command) override;
    int HistoryStreamFast(int handle) override;
    int HistoryStreamSlow(int handle) override;
    int HistoryStreamPosition(int handle, int mode, const HistoryTime* time) override;
    int StreamMediaCB(int handle, StreamMediaProc proc, void* user) override;
    int StreamOpenEx(int handle, int player_type, int display_mode, uint32_t colour_key, int draw_kind,
                     StreamDrawProc draw, void* draw_user, int width, int height) override;
    int StreamPlay(int handle, VideoSink* window) override;
    int StreamPause(int handle, int pause) override;
    int StreamStop(int handle) override;
    int StreamRefreshPlay(int handle) override;
    int StreamUnloadDecoder(int handle) override;
    int StreamLoadDecoder(int handle) override;
    int StreamPlaySound(int handle) override;
    int StreamStopSound(int handle) override;
    int StreamSetVolume(int handle, int volume) override;
    int StreamResetDraw(int handle, int draw_kind, StreamDrawProc draw, void* user) override;
    int StreamSnapShot(int handle, const char* path) override;
    int StreamGetAbsoluteTime(int handle, int* seconds) override;
    int StreamGetPictureSize(int handle, int* width, int* height) override;
    int StreamSetAIOverlayEnable(int handle, int value) override;
    int SoftSetDisplayRegion(int handle, unsigned region, const int* rect, void* window, int enable) override;
    int HistoryStreamQueryConnect(int* handle, int login, const RecordSearchRequest* request) override;
    int HistoryStreamQueryNext(int handle, RecordSearchEntry* entry) override;
    int HistoryStreamQueryDisconnect(int handle) override;
    int FileUploadConnect(int* handle, int login, const FileUploadRequest* request) override;
    int FileUploadControl(int handle, int command) override;
    int FileUploadDisconnect(int handle) override;
    int FileUploadCB(int handle, FileUploadProc proc, void* user) override;
    int FileDownloadConnect(int* handle, int login, const FileUploadRequest* request) override;
    int FileDownloadCB(int handle, FileDownloadProc proc, void* user) override;
    int FileDownloadControl(int handle, int command) override;
    int FileDownloadDisconnect(int handle) override;
    int DeviceProbeStartV2(const void* ports, DeviceProbeProc proc) override;
    int DeviceProbeStopV2() override;
    int VoiceStreamConnect(int* handle, int login, const VoiceTalkRequest* request) override;
    int VoiceStreamDisconnect(int handle) override;

private:
    struct Subscription {
        int mask = 0;
        DeviceEventProc proc = nullptr;
        DeviceEventExProc proc_ex = nullptr;
        void* user = nullptr;
    };
    // Records the call, runs its hook, gives its result.
    int Call(const char* name, std::vector<int64_t> args);
    // A call that makes a handle: *handle the next handle on success, -1
    // otherwise; streams are kept as open until ended.
    int Connect(const char* name, int* handle, std::vector<int64_t> args, bool stream);
    void EndStream(int handle);

    mutable std::mutex mutex_;
    std::vector<DeviceCall> calls_;
    std::map<std::string, std::vector<int>> queued_;
    std::map<std::string, int> fixed_;
    std::map<std::string, std::function<void(const DeviceCall&)>> hooks_;
    uint16_t http_port_ = 80;
    uint16_t media_port_ = 6061;
    DeviceInfo device_info_{};
    int picture_width_ = 0, picture_height_ = 0;
    std::atomic<int> absolute_time_{0};
    DeviceLoginInfo last_login_{};
    int next_login_ = 0;
    int next_handle_ = 100;
    std::set<int> logins_;
    std::set<int> streams_;
    // Event callbacks run under the shared lock; ending a subscription takes
    // it exclusively, so none runs after the end returned.
    mutable std::shared_mutex events_mutex_;
    std::map<int, Subscription> subscriptions_;
};

}  // namespace client_test
