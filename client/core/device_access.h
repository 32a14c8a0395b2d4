// IDeviceAccess: the calls of the device access library (include/omnivane.h)
// that the client makes, one virtual function a DRSA_ export, same name
// without the prefix, same arguments, same DeviceResultCode results.
//
// The program uses OmnivaneDeviceAccess() (omnivane_device_access.h, library
// talvoro_client_omnivane), which forwards to the exports of libOmnivane.so.
// Tests use the scripted fake of tests/client/support (fake_device_access.h),
// which records every call and replays results, so the branches of protocols
// whose adapters are not built yet (KXP2P, ONVIF) can be driven too.
//
// Threads and callbacks are the library's: callbacks run on its threads,
// records passed to them are valid during the call only, and no callback
// arrives after the matching disconnect, unsubscribe or logout has returned.
#pragma once

#include <cstdint>

#include "drsa_types.h"

namespace talvoro {

class IDeviceAccess {
public:
    virtual ~IDeviceAccess() = default;

    // Library start (the client's library start thread).
    virtual int StartUp() = 0;
    virtual int SetAttribute(int id, int value) = 0;

    // Logins and events.
    virtual int UserLogin(int* login, DeviceLoginInfo* info) = 0;
    virtual int UserLogout(int login) = 0;
    virtual int SubscribeEvent(int login, int mask, DeviceEventProc proc, void* user) = 0;
    virtual int SubscribeEventEx(int login, int mask, DeviceEventExProc proc, void* user) = 0;
    virtual int UnSubscribeEvent(int login, int mask) = 0;
    virtual int GetDeviceInfo(int login, DeviceInfo* info) = 0;

    // Operations of a login.
    virtual int PtzControl(int login, int channel, int code, int p1, int p2, int p3, int p4) = 0;
    virtual int DataExistCheck(int login, int channel, int unused1, int unused2, const char* request,
                               uint32_t* result) = 0;
    // The library's record: op_log.h has a talvoro::LogSearchRequest of its
    // own, which must not take its place wherever that header comes first.
    virtual int HistoryLogQueryConnect(int* handle, int login, const ::LogSearchRequest* request) = 0;
    virtual int HistoryLogQueryNext(int handle, LogSearchEntry* entry) = 0;
    virtual int HistoryLogQueryDisconnect(int handle) = 0;
    virtual int FileDownloaderConnect(int* handle, int login, const char* remote_path, int* value,
                                      FileDownloaderProc proc, void* user) = 0;
    virtual int FileDownloaderControl(int login, int handle, int command) = 0;
    virtual int FileDownloaderDisconnect(int login, int handle) = 0;

    // Live streams.
    virtual int RealStreamConnect(int* handle, int login, const StreamConnectRequest* request) = 0;
    virtual int RealStreamDisconnect(int handle) = 0;
    virtual int SetRealStreamQuality(int handle, const StreamConnectRequest* request) = 0;
    virtual int StreamMediaControl(int handle, int command) = 0;
    virtual int ForceIFrame(int handle, int channel) = 0;

    // Playback streams.
    virtual int HistoryStreamCreate(int* handle, int login, const HistoryStreamRequest* request) = 0;
    virtual int HistoryStreamDestroy(int handle) = 0;
    virtual int HistoryStreamControl(int handle, int command) = 0;
    virtual int HistoryStreamFast(int handle) = 0;
    virtual int HistoryStreamSlow(int handle) = 0;
    virtual int HistoryStreamPosition(int handle, int mode, const HistoryTime* time) = 0;

    // Players and frame callbacks of live and playback streams.
    virtual int StreamMediaCB(int handle, StreamMediaProc proc, void* user) = 0;
    virtual int StreamOpenEx(int handle, int player_type, int display_mode, uint32_t colour_key, int draw_kind,
                             StreamDrawProc draw, void* draw_user, int width, int height) = 0;
    virtual int StreamPlay(int handle, VideoSink* window) = 0;
    virtual int StreamPause(int handle, int pause) = 0;
    virtual int StreamStop(int handle) = 0;
    virtual int StreamRefreshPlay(int handle) = 0;
    virtual int StreamUnloadDecoder(int handle) = 0;
    virtual int StreamLoadDecoder(int handle) = 0;
    virtual int StreamPlaySound(int handle) = 0;
    virtual int StreamStopSound(int handle) = 0;
    virtual int StreamSetVolume(int handle, int volume) = 0;
    virtual int StreamResetDraw(int handle, int draw_kind, StreamDrawProc draw, void* user) = 0;
    virtual int StreamSnapShot(int handle, const char* path) = 0;
    virtual int StreamGetAbsoluteTime(int handle, int* seconds) = 0;
    virtual int StreamGetPictureSize(int handle, int* width, int* height) = 0;
    virtual int StreamSetAIOverlayEnable(int handle, int value) = 0;
    virtual int SoftSetDisplayRegion(int handle, unsigned region, const int* rect, void* window, int enable) = 0;

    // Recording searches.
    virtual int HistoryStreamQueryConnect(int* handle, int login, const RecordSearchRequest* request) = 0;
    virtual int HistoryStreamQueryNext(int handle, RecordSearchEntry* entry) = 0;
    virtual int HistoryStreamQueryDisconnect(int handle) = 0;

    // Uploads (firmware, configuration file) and the configuration download.
    virtual int FileUploadConnect(int* handle, int login, const FileUploadRequest* request) = 0;
    virtual int FileUploadControl(int handle, int command) = 0;
    virtual int FileUploadDisconnect(int handle) = 0;
    virtual int FileUploadCB(int handle, FileUploadProc proc, void* user) = 0;
    virtual int FileDownloadConnect(int* handle, int login, const FileUploadRequest* request) = 0;
    virtual int FileDownloadCB(int handle, FileDownloadProc proc, void* user) = 0;
    virtual int FileDownloadControl(int handle, int command) = 0;
    virtual int FileDownloadDisconnect(int handle) = 0;

    // LAN probe.
    virtual int DeviceProbeStartV2(const void* ports, DeviceProbeProc proc) = 0;
    virtual int DeviceProbeStopV2() = 0;

    // Voice talk.
    virtual int VoiceStreamConnect(int* handle, int login, const VoiceTalkRequest* request) = 0;
    virtual int VoiceStreamDisconnect(int handle) = 0;
};

}  // namespace talvoro
