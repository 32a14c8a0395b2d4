// The exported DRSA_ functions: each a thin shim over the service. No
// exception leaves the library: an allocation failure answers 10003, any
// other 1.
#include <omnivane.h>

#include "application/service.h"
#include "config_download.h"
#include "media/runtime_loader.h"
#include "media/stream_table.h"
#include "protocol/lan_probe.h"

#include <tarnlink.h>

#include <new>

using DRSA_ApplicationLayer::DeviceAccessService;

namespace {

// Runs f and turns whatever it throws into a return code, so the noexcept does not end the process
// when f fails. The bad_alloc handler has to stand before the catch-all, or running out of memory
// would be reported as a plain DRSA_FAILED.
template <class F>
int Guarded(F&& f) noexcept
{
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return DRSA_ERR_NO_MEMORY;
    } catch (...) {
        return DRSA_FAILED;
    }
}

// The stream table of the process: the service's media layer, installed
// when the library is loaded, before any caller can start the service.
DRSA_Media::CStreamTable& StreamTable()
{
    // Built on the first call; if two threads arrive together, one constructs and the other waits.
    // Nothing deletes the object, so no destructor runs at process exit and the pointer given to
    // the service stays valid to the end. The avi library is passed by address, so the table works
    // with the process's one instance and not with a copy.
    static auto* table = new DRSA_Media::CStreamTable(DeviceAccessService(), DRSA_Media::ProcessRuntimeLibraries().framix,
                                                      &DRSA_Media::ProcessRuntimeLibraries().avi);
    return *table;
}

// The initialiser is run for its side effect and the value itself is not read. It calls
// StreamTable(), so loading the library also constructs the table. Dropping this constant as
// unused would leave the service without its media layer.
const bool stream_table_installed = [] {
    DeviceAccessService().SetMediaLayer(&StreamTable());
    return true;
}();

}  // namespace

// DeviceAccessService() is evaluated inside the lambda, so an exception thrown while reaching the
// service becomes a code as well. The macro expands to a return statement and has to be the last
// thing in a function. Capturing by reference is enough because the lambda has finished before the
// parameters go out of scope.
#define SERVICE_CALL(call) return Guarded([&] { return DeviceAccessService().call; })
// Same shape as SERVICE_CALL, but aimed at the stream table. Which of the two macros a function
// uses decides which object interprets its handle, and the DRSA_ name does not always show it.
#define TABLE_CALL(call) return Guarded([&] { return StreamTable().call; })
// A call of the K2V library with the caller's values: as they are, or with
// the K2V login id (k2v) of the LoginHandle login.
#define K2V_CALL(call) return Guarded([&] { return call; })
// The call text is pasted into the inner lambda, which is how it can name k2v: that variable
// exists nowhere else, so renaming it here means changing each use below. For a login that is not
// a K2V one the result comes from WithK2VLogin, and DRSA_FileDownloadConnect relies on this being
// DRSA_ERR_BAD_LOGIN.
#define K2V_LOGIN_CALL(login, call) \
    return Guarded([&] { return DeviceAccessService().WithK2VLogin(login, [&](int k2v) { return call; }); })

extern "C" {

DRSA_API int DRSA_StartUp(void)
{
    // The ONVIF client library's discovery joins the LAN probe.
    Protocol::SetNetclientProbe({&netclient_probe_device, &netclient_probe_stop});
    // The probe functions are registered before the service starts, so they are in place by the
    // time StartUp runs and stay registered even when it returns an error. A second start-up hands
    // over the same two pointers again.
    SERVICE_CALL(StartUp());
}
DRSA_API int DRSA_CleanUp(void) { SERVICE_CALL(CleanUp()); }

DRSA_API int DRSA_SetAttribute(int id, int value)
{
    return Guarded([&] { return DeviceAccessService().SetAttribute(id, value); });
}

DRSA_API int DRSA_SetDecodeMode(int mode)
{
    // Goes to the process-wide runtime libraries and not to the service, so it needs neither a
    // login nor a started service. The mode is passed on as given, and DRSA_OK means no more than
    // that the call did not throw.
    return Guarded([&] {
        DRSA_Media::ProcessRuntimeLibraries().SetDecodeMode(mode);
        return DRSA_OK;
    });
}

DRSA_API int DRSA_Initialize(int)
{
    // The integer argument is ignored. The result does not tell which libraries were loaded:
    // DRSA_OK is returned whenever LoadEnabled comes back without an exception.
    return Guarded([&] {
        DRSA_Media::ProcessRuntimeLibraries().LoadEnabled();
        return DRSA_OK;
    });
}

// The number written through login is the LoginHandle that the login-taking calls below expect. It
// is not the K2V library's id; K2V_LOGIN_CALL translates it on each call.
DRSA_API int DRSA_UserLogin(int* login, DeviceLoginInfo* info) { SERVICE_CALL(UserLogin(login, info)); }
DRSA_API int DRSA_UserLogout(int login) { SERVICE_CALL(UserLogout(login)); }
DRSA_API int DRSA_SubscribeEvent(int login, int mask, DeviceEventProc proc, void* user)
{
    SERVICE_CALL(SubscribeEvent(login, mask, proc, user));
}
DRSA_API int DRSA_SubscribeEventEx(int login, int mask, DeviceEventExProc proc, void* user)
{
    SERVICE_CALL(SubscribeEventEx(login, mask, proc, user));
}
// Takes no callback: login and mask alone say what to end, whether it was subscribed with the
// plain or the Ex form.
DRSA_API int DRSA_UnSubscribeEvent(int login, int mask) { SERVICE_CALL(UnSubscribeEvent(login, mask)); }
DRSA_API int DRSA_GetDeviceInfo(int login, DeviceInfo* info) { SERVICE_CALL(GetDeviceInfo(login, info)); }

// The four parameters are handed on without being interpreted here, so what they mean for a given
// code is settled in the service.
DRSA_API int DRSA_PtzControl(int login, int channel, int code, int p1, int p2, int p3, int p4)
{
    SERVICE_CALL(PtzControl(login, channel, code, p1, p2, p3, p4));
}
// The two unnamed integers are accepted to keep the exported signature and then dropped; the
// answer depends on login, channel and request only.
DRSA_API int DRSA_DataExistCheck(int login, int channel, int, int, const char* request, uint32_t* result)
{
    SERVICE_CALL(DataExistCheck(login, channel, request, result));
}
DRSA_API int DRSA_GetSessionInfo(int login, void* info) { SERVICE_CALL(GetSessionInfo(login, info)); }
DRSA_API int DRSA_GetProtCapFromHttp(int login, void* capabilities)
{
    SERVICE_CALL(GetProtCapFromHttp(login, capabilities));
}
DRSA_API int DRSA_TransferCGICommand(int login, const char* request, int length, char** reply, int* reply_length)
{
    SERVICE_CALL(TransferCGICommand(login, request, length, reply, reply_length));
}
// The reply buffer goes back to the service instead of being freed by the caller. The plain and V2
// transfers have separate release methods, so a reply has to be returned through the one that
// matches the call it came from, with the same login.
DRSA_API int DRSA_ReleaseTransferCGIBuffer(int login, char* reply) { SERVICE_CALL(ReleaseTransferCGIBuffer(login, reply)); }
DRSA_API int DRSA_TransferCGICommandV2(int login, const char* request, int length, char** reply, int* reply_length)
{
    SERVICE_CALL(TransferCGICommandV2(login, request, length, reply, reply_length));
}
DRSA_API int DRSA_ReleaseTransferCGIBufferV2(int login, char* reply)
{
    SERVICE_CALL(ReleaseTransferCGIBufferV2(login, reply));
}
// A different family from DRSA_FileDownload* further down, with its own handles: here both control
// and disconnect take the login as well as the handle, and the callback is given at connect time
// instead of through a separate CB call.
DRSA_API int DRSA_FileDownloaderConnect(int* handle, int login, const char* remote_path, int* value,
                                        FileDownloaderProc proc, void* user)
{
    SERVICE_CALL(FileDownloaderConnect(handle, login, remote_path, value, proc, user));
}
DRSA_API int DRSA_FileDownloaderControl(int login, int handle, int command)
{
    SERVICE_CALL(FileDownloaderControl(login, handle, command));
}
DRSA_API int DRSA_FileDownloaderDisconnect(int login, int handle) { SERVICE_CALL(FileDownloaderDisconnect(login, handle)); }
// A log search is a sequence: connect yields the handle, next is called repeatedly for one entry
// at a time, and disconnect ends it. The login is needed only for the first step.
DRSA_API int DRSA_HistoryLogQueryConnect(int* handle, int login, const LogSearchRequest* request)
{
    SERVICE_CALL(HistoryLogQueryConnect(handle, login, request));
}
DRSA_API int DRSA_HistoryLogQueryNext(int handle, LogSearchEntry* entry) { SERVICE_CALL(HistoryLogQueryNext(handle, entry)); }
DRSA_API int DRSA_HistoryLogQueryDisconnect(int handle) { SERVICE_CALL(HistoryLogQueryDisconnect(handle)); }

// The service makes the connection and writes its handle. Drawing, sound and decoding for a handle
// are asked of the stream table through TABLE_CALL, which the service knows as its media layer.
DRSA_API int DRSA_RealStreamConnect(int* handle, int login, const StreamConnectRequest* request)
{
    SERVICE_CALL(RealStreamConnect(handle, login, request));
}
DRSA_API int DRSA_RealStreamDisconnect(int handle) { SERVICE_CALL(RealStreamDisconnect(handle)); }
DRSA_API int DRSA_SetRealStreamQuality(int handle, const StreamConnectRequest* request)
{
    SERVICE_CALL(SetRealStreamQuality(handle, request));
}
// In spite of the DRSA_Stream prefix this one is answered by the service and not by the stream
// table, as it is a command on the connection.
DRSA_API int DRSA_StreamMediaControl(int handle, int command) { SERVICE_CALL(StreamMediaControl(handle, command)); }
DRSA_API int DRSA_ForceIFrame(int handle, int channel) { SERVICE_CALL(ForceIFrame(handle, channel)); }

DRSA_API int DRSA_HistoryStreamCreate(int* handle, int login, const HistoryStreamRequest* request)
{
    SERVICE_CALL(HistoryStreamCreate(handle, login, request));
}
DRSA_API int DRSA_HistoryStreamDestroy(int handle) { SERVICE_CALL(HistoryStreamDestroy(handle)); }
// Goes to the service, while speed, stepping, position and synchronisation of the same kind of
// stream go to the stream table below.
DRSA_API int DRSA_HistoryStreamControl(int handle, int command) { SERVICE_CALL(HistoryStreamControl(handle, command)); }

DRSA_API int DRSA_HistoryStreamQueryConnect(int* handle, int login, const RecordSearchRequest* request)
{
    SERVICE_CALL(HistoryStreamQueryConnect(handle, login, request));
}
DRSA_API int DRSA_HistoryStreamQueryDisconnect(int handle) { SERVICE_CALL(HistoryStreamQueryDisconnect(handle)); }
DRSA_API int DRSA_HistoryStreamQueryNext(int handle, RecordSearchEntry* entry)
{
    SERVICE_CALL(HistoryStreamQueryNext(handle, entry));
}

DRSA_API int DRSA_FileUploadConnect(int* handle, int login, const FileUploadRequest* request)
{
    SERVICE_CALL(FileUploadConnect(handle, login, request));
}
DRSA_API int DRSA_FileUploadControl(int handle, int command) { SERVICE_CALL(FileUploadControl(handle, command)); }
DRSA_API int DRSA_FileUploadDisconnect(int handle) { SERVICE_CALL(FileUploadDisconnect(handle)); }
// The callback is attached by handle, so it can be set only after DRSA_FileUploadConnect has
// supplied one.
DRSA_API int DRSA_FileUploadCB(int handle, FileUploadProc proc, void* user) { SERVICE_CALL(FileUploadCB(handle, proc, user)); }

// From here to the sync list the calls go to the stream table. The service is not asked first, so
// what happens for an unknown handle is decided by the table.
DRSA_API int DRSA_StreamMediaCB(int handle, StreamMediaProc proc, void* user)
{
    TABLE_CALL(StreamMediaCB(handle, proc, user));
}
DRSA_API int DRSA_StreamOpen(int handle, int player_type, int display_mode, uint32_t colour_key, int draw_kind,
                             StreamDrawProc draw, void* draw_user)
{
    TABLE_CALL(StreamOpen(handle, player_type, display_mode, colour_key, draw_kind, draw, draw_user));
}
// Differs from DRSA_StreamOpen only in the width and height at the end; the other arguments keep
// the same order and meaning, so a change to one signature usually concerns both.
DRSA_API int DRSA_StreamOpenEx(int handle, int player_type, int display_mode, uint32_t colour_key, int draw_kind,
                               StreamDrawProc draw, void* draw_user, int width, int height)
{
    TABLE_CALL(StreamOpenEx(handle, player_type, display_mode, colour_key, draw_kind, draw, draw_user, width, height));
}
DRSA_API int DRSA_StreamPlay(int handle, VideoSink* window) { TABLE_CALL(StreamPlay(handle, window)); }
DRSA_API int DRSA_StreamPause(int handle, int pause) { TABLE_CALL(StreamPause(handle, pause)); }
DRSA_API int DRSA_StreamStop(int handle) { TABLE_CALL(StreamStop(handle)); }
DRSA_API int DRSA_StreamRefreshPlay(int handle) { TABLE_CALL(StreamRefreshPlay(handle)); }
DRSA_API int DRSA_StreamUnloadDecoder(int handle) { TABLE_CALL(StreamUnloadDecoder(handle)); }
DRSA_API int DRSA_StreamLoadDecoder(int handle) { TABLE_CALL(StreamLoadDecoder(handle)); }
DRSA_API int DRSA_StreamPlaySound(int handle) { TABLE_CALL(StreamPlaySound(handle)); }
DRSA_API int DRSA_StreamStopSound(int handle) { TABLE_CALL(StreamStopSound(handle)); }
DRSA_API int DRSA_StreamSetVolume(int handle, int volume) { TABLE_CALL(StreamSetVolume(handle, volume)); }
// Replaces the draw kind, callback and user value that were given when the stream was opened; the
// three are passed together so that a new callback is not paired with an old user value.
DRSA_API int DRSA_StreamResetDraw(int handle, int draw_kind, StreamDrawProc draw, void* user)
{
    TABLE_CALL(StreamResetDraw(handle, draw_kind, draw, user));
}
DRSA_API int DRSA_StreamSetFrameSize(int handle, int count) { TABLE_CALL(StreamSetFrameSize(handle, count)); }
DRSA_API int DRSA_StreamChangeBright(int handle, int value) { TABLE_CALL(StreamChangeBright(handle, value)); }
DRSA_API int DRSA_StreamChangeContrast(int handle, int value) { TABLE_CALL(StreamChangeContrast(handle, value)); }
DRSA_API int DRSA_StreamSetPicQuality(int handle, int value) { TABLE_CALL(StreamSetPicQuality(handle, value)); }
DRSA_API int DRSA_StreamSnapShot(int handle, const char* path) { TABLE_CALL(StreamSnapShot(handle, path)); }
DRSA_API int DRSA_StreamGetPlayedTime(int handle, int* seconds) { TABLE_CALL(StreamGetPlayedTime(handle, seconds)); }
DRSA_API int DRSA_StreamGetAbsoluteTime(int handle, int* seconds)
{
    TABLE_CALL(StreamGetAbsoluteTime(handle, seconds));
}
DRSA_API int DRSA_StreamGetPlayedFrameNum(int handle, int* frames) { TABLE_CALL(StreamGetPlayedFrameNum(handle, frames)); }
DRSA_API int DRSA_StreamGetPictureSize(int handle, int* width, int* height)
{
    TABLE_CALL(StreamGetPictureSize(handle, width, height));
}
DRSA_API int DRSA_StreamSetDecVideoOut(int handle, int v1, int v2, int v3, int v4)
{
    TABLE_CALL(StreamSetDecVideoOut(handle, v1, v2, v3, v4));
}
DRSA_API int DRSA_StreamSetAIOverlayEnable(int handle, int value) { TABLE_CALL(StreamSetAIOverlayEnable(handle, value)); }
// Belongs to the stream table although its name lacks the Stream prefix.
DRSA_API int DRSA_SoftSetDisplayRegion(int handle, unsigned int region, const int* rect, void* window, int enable)
{
    TABLE_CALL(SoftSetDisplayRegion(handle, region, rect, window, enable));
}
DRSA_API int DRSA_HistoryStreamFast(int handle) { TABLE_CALL(HistoryStreamFast(handle)); }
DRSA_API int DRSA_HistoryStreamSlow(int handle) { TABLE_CALL(HistoryStreamSlow(handle)); }
DRSA_API int DRSA_HistoryStreamOneByOne(int handle) { TABLE_CALL(HistoryStreamOneByOne(handle)); }
DRSA_API int DRSA_HistoryStreamOneByOneBack(int handle) { TABLE_CALL(HistoryStreamOneByOneBack(handle)); }
DRSA_API int DRSA_HistoryStreamPosition(int handle, int mode, const HistoryTime* time)
{
    TABLE_CALL(HistoryStreamPosition(handle, mode, time));
}
// Both arguments are stream handles; the pair is given again to DRSA_HistoryStreamUnsync to undo
// it.
DRSA_API int DRSA_HistoryStreamSync(int a, int b) { TABLE_CALL(HistoryStreamSync(a, b)); }
DRSA_API int DRSA_HistoryStreamUnsync(int a, int b) { TABLE_CALL(HistoryStreamUnsync(a, b)); }
DRSA_API int DRSA_HistoryStreamGetSyncList(int handle, int* handles, unsigned int* count)
{
    TABLE_CALL(HistoryStreamGetSyncList(handle, handles, count));
}

// The probe runs without the service: callers probe before they log in.
DRSA_API int DRSA_DeviceProbeStartV2(const void* ports, DeviceProbeProc proc)
{
    // K2V_CALL adds nothing but the exception guard, so it also serves for calls into Protocol
    // that involve neither a login nor the K2V library directly.
    K2V_CALL(Protocol::DeviceProbeStartV2(ports, proc));
}
DRSA_API int DRSA_DeviceProbeRefresh(int value) { K2V_CALL(Protocol::DeviceProbeRefresh(value)); }
// The V2 and V3 stops lead to the same Protocol::DeviceProbeStop, which takes no argument, so the
// caller's choice of version has no influence on what is stopped.
DRSA_API int DRSA_DeviceProbeStopV2(void) { K2V_CALL(Protocol::DeviceProbeStop()); }
DRSA_API int DRSA_DeviceProbeStartV3(const void* ports, DeviceProbeV3Proc proc, void* user)
{
    K2V_CALL(Protocol::DeviceProbeStartV3(ports, proc, user));
}
DRSA_API int DRSA_DeviceProbeRefreshV3(int which, int value) { K2V_CALL(Protocol::DeviceProbeRefreshV3(which, value)); }
DRSA_API int DRSA_DeviceProbeStopV3(void) { K2V_CALL(Protocol::DeviceProbeStop()); }

// Downloads to file.
DRSA_API int DRSA_HistoryStreamDownload(int* stream, int login, const K2VHistoryRequest* request, DownloadProc proc,
                                        int size_limit)
{
    // The download object lives in the stream table, but it is started with the translated K2V
    // login id. Plain here and MultiType in the next function are the only difference between the
    // two; both write the raw format.
    K2V_LOGIN_CALL(login, StreamTable().Downloads().Start(stream, k2v, request, DRSA_Media::CK2VDownloads::Kind::Plain,
                                                          proc, size_limit, DRSA_Media::kDownloadRaw));
}
DRSA_API int DRSA_HistoryStreamMultiTypeDownload(int* stream, int login, const K2VHistoryRequest* request,
                                                 DownloadProc proc, int size_limit)
{
    K2V_LOGIN_CALL(login, StreamTable().Downloads().Start(stream, k2v, request,
                                                          DRSA_Media::CK2VDownloads::Kind::MultiType, proc, size_limit,
                                                          DRSA_Media::kDownloadRaw));
}
DRSA_API int DRSA_HistoryStreamDownloadFormat(int* stream, int login, const K2VHistoryRequest* request,
                                              DownloadProc proc, int size_limit, int format)
{
    // The format is checked before the login is looked up, so an unknown format answers
    // DRSA_ERR_BAD_ARGUMENT even when the login is bad too. With kDownloadRaw the function does
    // exactly what DRSA_HistoryStreamMultiTypeDownload does.
    if (format != DRSA_Media::kDownloadRaw && format != DRSA_Media::kDownloadAvi)
        return DRSA_ERR_BAD_ARGUMENT;
    K2V_LOGIN_CALL(login, StreamTable().Downloads().Start(stream, k2v, request,
                                                          DRSA_Media::CK2VDownloads::Kind::MultiType, proc, size_limit,
                                                          format));
}
// The download is found by its stream number alone, so no login has to be translated or even still
// exist for this lookup.
DRSA_API int DRSA_HistoryStreamDownloadDestory(int stream) { K2V_CALL(StreamTable().Downloads().Destroy(stream)); }

DRSA_API int DRSA_GetFileHeader(void* buffer, void* length) { K2V_CALL(Tarnlink_GetFileHeader(0, buffer, length)); }

// Forwards to the K2V library.
DRSA_API int DRSA_AlarmClear(int login, int channel) { K2V_LOGIN_CALL(login, Tarnlink_AlarmClear(k2v, channel)); }
DRSA_API int DRSA_AlarminStateGet(int login, void* state) { K2V_LOGIN_CALL(login, Tarnlink_AlarminStateGet(k2v, state)); }
DRSA_API int DRSA_AlarmoutControl(int login, int output, int on)
{
    K2V_LOGIN_CALL(login, Tarnlink_AlarmoutControl(k2v, output, on));
}
DRSA_API int DRSA_AlarmoutStateGet(int login, void* state) { K2V_LOGIN_CALL(login, Tarnlink_AlarmoutStateGet(k2v, state)); }
// Set for the K2V library as a whole: there is no login argument, and the user value is handed
// over together with the callback.
DRSA_API int DRSA_DeleteUserForceCB(K2VUserForceProc proc, void* user) { K2V_CALL(Tarnlink_DeleteUserForceCB(proc, user)); }
DRSA_API int DRSA_DetectDeviceListRefresh(int login) { K2V_LOGIN_CALL(login, Tarnlink_DetectDeviceListRefresh(k2v)); }
DRSA_API int DRSA_DetectDeviceListStart(int login, K2VDetectProc proc, void* user)
{
    K2V_LOGIN_CALL(login, Tarnlink_DetectDeviceListStart(k2v, proc, user));
}
DRSA_API int DRSA_DetectDeviceListStop(int login) { K2V_LOGIN_CALL(login, Tarnlink_DetectDeviceListStop(k2v)); }
DRSA_API int DRSA_DeviceControl(int login, int command, int value)
{
    K2V_LOGIN_CALL(login, Tarnlink_DeviceControl(k2v, command, value));
}
DRSA_API int DRSA_DeviceProbeRefreshV2(int value) { K2V_CALL(Tarnlink_DeviceProbeRefreshV2(value)); }
DRSA_API int DRSA_DeviceProbeSetAllDeviceConfig(const char* credentials, void* buffer)
{
    K2V_CALL(Tarnlink_DeviceProbeSetAllDeviceConfig(credentials, buffer));
}
DRSA_API int DRSA_DeviceProbeSetDeviceConfig(const uint8_t* mac, int probe_kind, const char* credentials, void* buffer)
{
    K2V_CALL(Tarnlink_DeviceProbeSetDeviceConfig(mac, probe_kind, credentials, buffer));
}
DRSA_API int DRSA_DeviceProbeStart(int value, DeviceProbeProc proc) { K2V_CALL(Protocol::DeviceProbeStart(value, proc)); }
DRSA_API int DRSA_DeviceProbeStop(void) { K2V_CALL(Tarnlink_DeviceProbeStop()); }
// Callback and listening port are set without a login. Both calls go straight to the K2V library,
// which holds the registration.
DRSA_API int DRSA_DeviceRegisterCB(K2VRegisterProc proc, void* user) { K2V_CALL(Tarnlink_DeviceRegisterCB(proc, user)); }
DRSA_API int DRSA_DeviceRegisterListenStart(int port) { K2V_CALL(Tarnlink_DeviceRegisterListenStart(port)); }
DRSA_API int DRSA_DeviceRegisterListenStop(void) { K2V_CALL(Tarnlink_DeviceRegisterListenStop()); }
DRSA_API int DRSA_DiskGroupManage(int login, const void* request, int length)
{
    K2V_LOGIN_CALL(login, Tarnlink_DiskGroupManage(k2v, request, length));
}
// K2V logins through the K2V library; the configuration file of other
// logins through their session's file downloader (config_download.h).
DRSA_API int DRSA_FileDownloadConnect(int* handle, int login, const FileUploadRequest* request)
{
    // The K2V library is tried first. Only DRSA_ERR_BAD_LOGIN together with a request of kind 3
    // leads to the configuration download; any other error, such as a failed K2V connect, is
    // returned as it is. The null test comes before request->kind is read, so a null request
    // simply gets the first result.
    return Guarded([&] {
        const int rc = DeviceAccessService().WithK2VLogin(
            login, [&](int k2v) { return Tarnlink_FileDownloadConnect(handle, k2v, request); });
        if (rc != DRSA_ERR_BAD_LOGIN || !request || request->kind != 3)
            return rc;
        return drsa_api::ConfigDownloadConnect(handle, login, request);
    });
}
DRSA_API int DRSA_FileDownloadCB(int handle, FileDownloadProc proc, void* user)
{
    // The handle alone picks the library, as no login is given. By the ranges in
    // config_download.h, 0x60000001 goes to the configuration downloads and a small number such as
    // 7 to the K2V library. Callback, control and disconnect must use the same test, or a transfer
    // would be started in one library and stopped in the other.
    return Guarded([&] {
        return drsa_api::IsConfigDownload(handle) ? drsa_api::ConfigDownloadCB(handle, proc, user)
                                                  : Tarnlink_FileDownloadCB(handle, proc, user);
    });
}
DRSA_API int DRSA_FileDownloadControl(int handle, int command)
{
    return Guarded([&] {
        return drsa_api::IsConfigDownload(handle) ? drsa_api::ConfigDownloadControl(handle, command)
                                                  : Tarnlink_FileDownloadControl(handle, command);
    });
}
DRSA_API int DRSA_FileDownloadDisconnect(int handle)
{
    // For a configuration download the return of this call is the point after which the callback's
    // user data may be released, since no callback follows it.
    return Guarded([&] {
        return drsa_api::IsConfigDownload(handle) ? drsa_api::ConfigDownloadDisconnect(handle)
                                                  : Tarnlink_FileDownloadDisconnect(handle);
    });
}
DRSA_API int DRSA_FileLock(int login, const void* request, int lock)
{
    K2V_LOGIN_CALL(login, Tarnlink_FileLock(k2v, request, lock));
}
// The login is translated only here. The search number written by the K2V library is its own, so
// next and disconnect pass it back unchanged.
DRSA_API int DRSA_FileQueryConnect(int* search, int login, const void* request)
{
    K2V_LOGIN_CALL(login, Tarnlink_FileQueryConnect(search, k2v, request));
}
DRSA_API int DRSA_FileQueryDisconnect(int search) { K2V_CALL(Tarnlink_FileQueryDisconnect(search)); }
DRSA_API int DRSA_FileQueryNext(int search, void* answer) { K2V_CALL(Tarnlink_FileQueryNext(search, answer)); }
DRSA_API int DRSA_GetAttribute(int attribute, int* value) { K2V_CALL(Tarnlink_GetAttribute(attribute, value)); }
DRSA_API int DRSA_GetConfig(int login, void* request)
{
    // The caller's void pointer is cast without a check, so it must really point to a
    // TarnlinkConfigRequestV1. The V2 and V3 calls take a TarnlinkConfigRequest instead; mixing up
    // the versions compiles but makes the library read the wrong layout.
    K2V_LOGIN_CALL(login, Tarnlink_GetConfig(k2v, static_cast<TarnlinkConfigRequestV1*>(request)));
}
DRSA_API int DRSA_GetConfigV2(int login, void* request)
{
    K2V_LOGIN_CALL(login, Tarnlink_GetConfigV2(k2v, static_cast<TarnlinkConfigRequest*>(request)));
}
DRSA_API int DRSA_GetConfigV3(int login, void* request)
{
    K2V_LOGIN_CALL(login, Tarnlink_GetConfigV3(k2v, static_cast<TarnlinkConfigRequest*>(request)));
}
DRSA_API int DRSA_GetDataSize(int login, const void* request, void* size)
{
    K2V_LOGIN_CALL(login, Tarnlink_GetDataSize(k2v, request, size));
}
// Takes login information in place of a LoginHandle, so it works for a device that has no session
// in the service.
DRSA_API int DRSA_GetDeviceConfigFromHttp(const void* login_info, int command, void* buffer, int length)
{
    K2V_CALL(Tarnlink_GetDeviceConfigFromHttp(login_info, command, buffer, length));
}
DRSA_API int DRSA_GetMultiTypeDataSize(int login, const void* request, void* size)
{
    K2V_LOGIN_CALL(login, Tarnlink_GetMultiTypeDataSize(k2v, request, size));
}
DRSA_API int DRSA_GetSDKVersion(char* text, int size) { K2V_CALL(Tarnlink_GetSDKVersion(text, size)); }
DRSA_API int DRSA_ImageCapture(int login, int channel, void* buffer, int* length)
{
    K2V_LOGIN_CALL(login, Tarnlink_ImageCapture(k2v, channel, buffer, length));
}
DRSA_API int DRSA_PanelControl(int login, int command, int value)
{
    K2V_LOGIN_CALL(login, Tarnlink_PanelControl(k2v, command, value));
}
DRSA_API int DRSA_PanelGetStatus(int login, void* status) { K2V_LOGIN_CALL(login, Tarnlink_PanelGetStatus(k2v, status)); }
DRSA_API int DRSA_PanelSetStatus(int login, const void* status)
{
    K2V_LOGIN_CALL(login, Tarnlink_PanelSetStatus(k2v, status));
}
DRSA_API int DRSA_QueryStreamMediaLinkID(int stream, int* link) { K2V_CALL(Tarnlink_QueryStreamMediaLinkID(stream, link)); }
DRSA_API int DRSA_RecordControl(int login, int channel, int command)
{
    K2V_LOGIN_CALL(login, Tarnlink_RecordControl(k2v, channel, command));
}
DRSA_API int DRSA_SetChromaDefault(int login, int channel) { K2V_LOGIN_CALL(login, Tarnlink_SetChromaDefault(k2v, channel)); }
DRSA_API int DRSA_SetConfig(int login, const void* request)
{
    // The same structure rule as for the reading calls: V1 for this function,
    // TarnlinkConfigRequest for V2 and V3. The cast keeps const, so the request goes through as
    // read-only.
    K2V_LOGIN_CALL(login, Tarnlink_SetConfig(k2v, static_cast<const TarnlinkConfigRequestV1*>(request)));
}
DRSA_API int DRSA_SetConfigV2(int login, const void* request)
{
    K2V_LOGIN_CALL(login, Tarnlink_SetConfigV2(k2v, static_cast<const TarnlinkConfigRequest*>(request)));
}
DRSA_API int DRSA_SetConfigV3(int login, const void* request)
{
    K2V_LOGIN_CALL(login, Tarnlink_SetConfigV3(k2v, static_cast<const TarnlinkConfigRequest*>(request)));
}
DRSA_API int DRSA_SetDetectDeviceListFromNVRCB(int login, K2VDetectProc proc, void* user)
{
    K2V_LOGIN_CALL(login, Tarnlink_SetDetectDeviceListFromNVRCB(k2v, proc, user));
}
DRSA_API int DRSA_SetScreenSplitMode(int login, int mode) { K2V_LOGIN_CALL(login, Tarnlink_SetScreenSplitMode(k2v, mode)); }
DRSA_API int DRSA_SetStreamMediaLinkID(int stream, int link) { K2V_CALL(Tarnlink_SetStreamMediaLinkID(stream, link)); }
// Stream numbers are not translated the way logins are: the value reaches the K2V library
// unchanged and has to be one that library knows. The same holds for the two LinkID calls.
DRSA_API int DRSA_StreamMediaRawCB(int stream, K2VRawStreamProc proc, void* user)
{
    K2V_CALL(Tarnlink_StreamMediaRawCB(stream, proc, user));
}
DRSA_API int DRSA_StringToLattice(const char* text, void* lattice, int size)
{
    K2V_CALL(Tarnlink_StringToLattice(text, lattice, size));
}
DRSA_API int DRSA_TransparentChannelCB(int channel, K2VChannelProc proc, void* user)
{
    K2V_CALL(Tarnlink_TransparentChannelCB(channel, proc, user));
}
DRSA_API int DRSA_TransparentChannelConnect(int* channel, int login, int port)
{
    // Connecting needs the login; afterwards the channel number written here identifies the
    // connection, and callback, write and disconnect use it without a login.
    K2V_LOGIN_CALL(login, Tarnlink_TransparentChannelConnect(channel, k2v, port));
}
DRSA_API int DRSA_TransparentChannelDisconnect(int channel) { K2V_CALL(Tarnlink_TransparentChannelDisconnect(channel)); }
DRSA_API int DRSA_TransparentChannelWrite(int channel, const void* data, int length)
{
    K2V_CALL(Tarnlink_TransparentChannelWrite(channel, data, length));
}

// Fixed answers.
DRSA_API int DRSA_StreamStartDecode(int) { return DRSA_ERR_NOT_SUPPORTED; }
DRSA_API int DRSA_StreamStopDecode(int) { return DRSA_ERR_NOT_SUPPORTED; }
DRSA_API int DRSA_VerifyVersion(int) { return DRSA_ERR_NOT_SUPPORTED; }
DRSA_API int DRSA_StreamCaptureFile(int, const char*) { return DRSA_ERR_NOT_SUPPORTED; }
DRSA_API int DRSA_StreamThrowBFrame(int, int) { return DRSA_ERR_NOT_SUPPORTED; }
// The handle is not written, so a caller that ignores the result is left with whatever its
// variable held before. The same is true of the two functions that follow.
DRSA_API int DRSA_FileDownloadConnectWithPort(int*, int, const void*, int) { return DRSA_FAILED; }
DRSA_API int DRSA_FileUploadConnectWithPort(int*, int, const void*, int) { return DRSA_FAILED; }
DRSA_API int DRSA_TransparentChannelConnectWithPort(int*, int, int, int) { return DRSA_FAILED; }
// No search is made: the handle names none, and its next ends a reading
// loop at once rather than answering 0 with no entry for ever.
DRSA_API int DRSA_HistoryStreamMultiTypeQueryConnect(int* handle, int, const void*)
{
    // A null handle is accepted and still answers DRSA_OK. Login and request are not looked at, so
    // even a bad login succeeds here.
    if (handle)
        *handle = -1;
    return DRSA_OK;
}
DRSA_API int DRSA_HistoryStreamMultiTypeQueryConnectEx(int* handle, int, const void*, int, int)
{
    if (handle)
        *handle = -1;
    return DRSA_OK;
}
// A loop such as "while next returns 0" therefore ends on its first call, without touching the
// entry buffer.
DRSA_API int DRSA_HistoryStreamMultiTypeQueryNext(int, void*) { return DRSA_ERR_NOT_SUPPORTED; }
// Answers success without doing anything: handle and volume are ignored, and no volume is changed.
DRSA_API int DRSA_SetVoiceStreamVolume(int, int) { return DRSA_OK; }

// Voice talk.
DRSA_API int DRSA_VoiceStreamConnect(int* handle, int login, const VoiceTalkRequest* request)
{
    // Talk() is reached through the stream table, so voice handles are resolved there and not by
    // the service's stream calls. Connect comes first, because the receiver callback is attached
    // by the handle it writes.
    TABLE_CALL(Talk().Connect(handle, login, request));
}
DRSA_API int DRSA_VoiceStreamDisconnect(int handle) { TABLE_CALL(Talk().Disconnect(handle)); }
DRSA_API int DRSA_VoiceStreamCB(int handle, VoiceStreamProc proc, void* user)
{
    TABLE_CALL(Talk().SetTalkReceiver(handle, proc, user));
}

}  // extern "C"
