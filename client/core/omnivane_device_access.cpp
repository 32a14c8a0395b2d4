/*
 * Implements the IDeviceAccess interface by plain forwarding to the device library, so that
 * callers depend on the interface and not on the exports. Arguments are not checked and result
 * codes are not translated. Most calls belong to families: a Connect or Create call takes an int*
 * for the handle, further calls take that handle by value, and a Disconnect or Destroy call ends
 * the family. Nothing here remembers logins or open handles, so order and pairing are the caller's
 * task.
 */
#include "omnivane_device_access.h"

#include <omnivane.h>

namespace talvoro {

namespace {

// Each call goes to the export of the same name, unchanged.
class OmnivaneAccess final : public IDeviceAccess {
public:
    // Building the forwarder starts nothing; the caller has to make this call itself.
    int StartUp() override { return DRSA_StartUp(); }
    int SetAttribute(int id, int value) override { return DRSA_SetAttribute(id, value); }
    // The login goes through a pointer here and by value in the calls that work on it later.
    int UserLogin(int* login, DeviceLoginInfo* info) override { return DRSA_UserLogin(login, info); }
    int UserLogout(int login) override { return DRSA_UserLogout(login); }
    // The library gets proc and user as they are. No copy is kept here, so this class cannot drop
    // them when the subscriber goes away; what user points to has to stay valid for as long as
    // proc may be called.
    int SubscribeEvent(int login, int mask, DeviceEventProc proc, void* user) override
    {
        return DRSA_SubscribeEvent(login, mask, proc, user);
    }
    // Differs from SubscribeEvent in the callback type. Both forms share the one UnSubscribeEvent,
    // which is told the login and the mask but no proc, so a subscriber has to remember its mask.
    int SubscribeEventEx(int login, int mask, DeviceEventExProc proc, void* user) override
    {
        return DRSA_SubscribeEventEx(login, mask, proc, user);
    }
    int UnSubscribeEvent(int login, int mask) override { return DRSA_UnSubscribeEvent(login, mask); }
    int GetDeviceInfo(int login, DeviceInfo* info) override { return DRSA_GetDeviceInfo(login, info); }
    // Seven ints in a row: a swapped pair still compiles, so the order needs checking by eye after
    // a change.
    int PtzControl(int login, int channel, int code, int p1, int p2, int p3, int p4) override
    {
        return DRSA_PtzControl(login, channel, code, p1, p2, p3, p4);
    }
    // The two unused values are passed on as given, not replaced by zero.
    int DataExistCheck(int login, int channel, int unused1, int unused2, const char* request, uint32_t* result) override
    {
        return DRSA_DataExistCheck(login, channel, unused1, unused2, request, result);
    }
    // The leading :: names the global struct, whatever namespace talvoro declares under the same
    // name.
    int HistoryLogQueryConnect(int* handle, int login, const ::LogSearchRequest* request) override
    {
        return DRSA_HistoryLogQueryConnect(handle, login, request);
    }
    int HistoryLogQueryNext(int handle, LogSearchEntry* entry) override
    {
        return DRSA_HistoryLogQueryNext(handle, entry);
    }
    int HistoryLogQueryDisconnect(int handle) override { return DRSA_HistoryLogQueryDisconnect(handle); }
    // FileDownloader and FileDownload are two separate families with their own handles. This one
    // takes its callback while connecting; the other gets it through FileDownloadCB.
    int FileDownloaderConnect(int* handle, int login, const char* remote_path, int* value, FileDownloaderProc proc,
                              void* user) override
    {
        return DRSA_FileDownloaderConnect(handle, login, remote_path, value, proc, user);
    }
    // Login comes before handle here and in FileDownloaderDisconnect, the reverse of
    // FileDownloaderConnect. Both are plain ints, so the compiler does not notice a mix-up.
    int FileDownloaderControl(int login, int handle, int command) override
    {
        return DRSA_FileDownloaderControl(login, handle, command);
    }
    int FileDownloaderDisconnect(int login, int handle) override
    {
        return DRSA_FileDownloaderDisconnect(login, handle);
    }
    int RealStreamConnect(int* handle, int login, const StreamConnectRequest* request) override
    {
        return DRSA_RealStreamConnect(handle, login, request);
    }
    int RealStreamDisconnect(int handle) override { return DRSA_RealStreamDisconnect(handle); }
    // Takes a whole StreamConnectRequest, the same type as RealStreamConnect, and not a lone
    // quality value.
    int SetRealStreamQuality(int handle, const StreamConnectRequest* request) override
    {
        return DRSA_SetRealStreamQuality(handle, request);
    }
    int StreamMediaControl(int handle, int command) override { return DRSA_StreamMediaControl(handle, command); }
    int ForceIFrame(int handle, int channel) override { return DRSA_ForceIFrame(handle, channel); }
    int HistoryStreamCreate(int* handle, int login, const HistoryStreamRequest* request) override
    {
        return DRSA_HistoryStreamCreate(handle, login, request);
    }
    int HistoryStreamDestroy(int handle) override { return DRSA_HistoryStreamDestroy(handle); }
    int HistoryStreamControl(int handle, int command) override { return DRSA_HistoryStreamControl(handle, command); }
    int HistoryStreamFast(int handle) override { return DRSA_HistoryStreamFast(handle); }
    int HistoryStreamSlow(int handle) override { return DRSA_HistoryStreamSlow(handle); }
    int HistoryStreamPosition(int handle, int mode, const HistoryTime* time) override
    {
        return DRSA_HistoryStreamPosition(handle, mode, time);
    }
    // The handle is a bare int in the Stream calls from here on; its type does not tell whether it
    // came from RealStreamConnect or HistoryStreamCreate.
    int StreamMediaCB(int handle, StreamMediaProc proc, void* user) override
    {
        return DRSA_StreamMediaCB(handle, proc, user);
    }
    // The draw kind, callback and user pointer are the same three that StreamResetDraw takes later
    // for an open handle.
    int StreamOpenEx(int handle, int player_type, int display_mode, uint32_t colour_key, int draw_kind,
                     StreamDrawProc draw, void* draw_user, int width, int height) override
    {
        return DRSA_StreamOpenEx(handle, player_type, display_mode, colour_key, draw_kind, draw, draw_user, width,
                                 height);
    }
    int StreamPlay(int handle, VideoSink* window) override { return DRSA_StreamPlay(handle, window); }
    int StreamPause(int handle, int pause) override { return DRSA_StreamPause(handle, pause); }
    int StreamStop(int handle) override { return DRSA_StreamStop(handle); }
    int StreamRefreshPlay(int handle) override { return DRSA_StreamRefreshPlay(handle); }
    int StreamUnloadDecoder(int handle) override { return DRSA_StreamUnloadDecoder(handle); }
    int StreamLoadDecoder(int handle) override { return DRSA_StreamLoadDecoder(handle); }
    int StreamPlaySound(int handle) override { return DRSA_StreamPlaySound(handle); }
    int StreamStopSound(int handle) override { return DRSA_StreamStopSound(handle); }
    int StreamSetVolume(int handle, int volume) override { return DRSA_StreamSetVolume(handle, volume); }
    int StreamResetDraw(int handle, int draw_kind, StreamDrawProc draw, void* user) override
    {
        return DRSA_StreamResetDraw(handle, draw_kind, draw, user);
    }
    int StreamSnapShot(int handle, const char* path) override { return DRSA_StreamSnapShot(handle, path); }
    int StreamGetAbsoluteTime(int handle, int* seconds) override { return DRSA_StreamGetAbsoluteTime(handle, seconds); }
    int StreamGetPictureSize(int handle, int* width, int* height) override
    {
        return DRSA_StreamGetPictureSize(handle, width, height);
    }
    int StreamSetAIOverlayEnable(int handle, int value) override
    {
        return DRSA_StreamSetAIOverlayEnable(handle, value);
    }
    // window is a void*, unlike the VideoSink* of StreamPlay, so the compiler accepts a pointer of
    // another type here.
    int SoftSetDisplayRegion(int handle, unsigned region, const int* rect, void* window, int enable) override
    {
        return DRSA_SoftSetDisplayRegion(handle, region, rect, window, enable);
    }
    int HistoryStreamQueryConnect(int* handle, int login, const RecordSearchRequest* request) override
    {
        return DRSA_HistoryStreamQueryConnect(handle, login, request);
    }
    int HistoryStreamQueryNext(int handle, RecordSearchEntry* entry) override
    {
        return DRSA_HistoryStreamQueryNext(handle, entry);
    }
    int HistoryStreamQueryDisconnect(int handle) override { return DRSA_HistoryStreamQueryDisconnect(handle); }
    int FileUploadConnect(int* handle, int login, const FileUploadRequest* request) override
    {
        return DRSA_FileUploadConnect(handle, login, request);
    }
    int FileUploadControl(int handle, int command) override { return DRSA_FileUploadControl(handle, command); }
    int FileUploadDisconnect(int handle) override { return DRSA_FileUploadDisconnect(handle); }
    int FileUploadCB(int handle, FileUploadProc proc, void* user) override
    {
        return DRSA_FileUploadCB(handle, proc, user);
    }
    // Downloads use the upload's request type; there is no request struct of their own in this
    // interface.
    int FileDownloadConnect(int* handle, int login, const FileUploadRequest* request) override
    {
        return DRSA_FileDownloadConnect(handle, login, request);
    }
    // The callback type does differ from the upload's: FileDownloadProc, not FileUploadProc.
    int FileDownloadCB(int handle, FileDownloadProc proc, void* user) override
    {
        return DRSA_FileDownloadCB(handle, proc, user);
    }
    int FileDownloadControl(int handle, int command) override { return DRSA_FileDownloadControl(handle, command); }
    int FileDownloadDisconnect(int handle) override { return DRSA_FileDownloadDisconnect(handle); }
    // There is neither a handle nor a user pointer: proc has to find its receiver by other means,
    // and DeviceProbeStopV2 cannot say which probe it means. ports is untyped, so its layout is a
    // matter between caller and library.
    int DeviceProbeStartV2(const void* ports, DeviceProbeProc proc) override
    {
        return DRSA_DeviceProbeStartV2(ports, proc);
    }
    int DeviceProbeStopV2() override { return DRSA_DeviceProbeStopV2(); }
    int VoiceStreamConnect(int* handle, int login, const VoiceTalkRequest* request) override
    {
        return DRSA_VoiceStreamConnect(handle, login, request);
    }
    int VoiceStreamDisconnect(int handle) override { return DRSA_VoiceStreamDisconnect(handle); }
};

}  // namespace

IDeviceAccess& OmnivaneDeviceAccess()
{
    // Built at the first call, which C++ makes thread-safe for a local static. The object has no
    // data members, so threads sharing the reference share no state of this class; the library's
    // own threading rules still hold.
    static OmnivaneAccess access;
    return access;
}

}  // namespace talvoro
