// The exported DRSA_ functions: each a thin shim over the service. No
// exception leaves the library: an allocation failure answers 10003, any
// other 1.
#include <omnivane.h>

#include "application/service.h"
#include "media/runtime_loader.h"
#include "protocol/protocol_k2v.h"

#include <new>

using DRSA_ApplicationLayer::DeviceAccessService;

namespace {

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

}  // namespace

#define SERVICE_CALL(call) return Guarded([&] { return DeviceAccessService().call; })

extern "C" {

DRSA_API int DRSA_StartUp(void) { SERVICE_CALL(StartUp()); }
DRSA_API int DRSA_CleanUp(void) { SERVICE_CALL(CleanUp()); }

DRSA_API int DRSA_SetAttribute(int id, int value)
{
    return Guarded([&] { return DeviceAccessService().SetAttribute(id, value); });
}

DRSA_API int DRSA_SetDecodeMode(int mode)
{
    return Guarded([&] {
        DRSA_Media::ProcessRuntimeLibraries().SetDecodeMode(mode);
        return DRSA_OK;
    });
}

DRSA_API int DRSA_Initialize(int)
{
    return Guarded([&] {
        DRSA_Media::ProcessRuntimeLibraries().LoadEnabled();
        return DRSA_OK;
    });
}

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
DRSA_API int DRSA_UnSubscribeEvent(int login, int mask) { SERVICE_CALL(UnSubscribeEvent(login, mask)); }
DRSA_API int DRSA_GetDeviceInfo(int login, DeviceInfo* info) { SERVICE_CALL(GetDeviceInfo(login, info)); }

DRSA_API int DRSA_PtzControl(int login, int channel, int code, int p1, int p2, int p3, int p4)
{
    SERVICE_CALL(PtzControl(login, channel, code, p1, p2, p3, p4));
}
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
DRSA_API int DRSA_ReleaseTransferCGIBuffer(int login, char* reply) { SERVICE_CALL(ReleaseTransferCGIBuffer(login, reply)); }
DRSA_API int DRSA_TransferCGICommandV2(int login, const char* request, int length, char** reply, int* reply_length)
{
    SERVICE_CALL(TransferCGICommandV2(login, request, length, reply, reply_length));
}
DRSA_API int DRSA_ReleaseTransferCGIBufferV2(int login, char* reply)
{
    SERVICE_CALL(ReleaseTransferCGIBufferV2(login, reply));
}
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
DRSA_API int DRSA_HistoryLogQueryConnect(int* handle, int login, const LogSearchRequest* request)
{
    SERVICE_CALL(HistoryLogQueryConnect(handle, login, request));
}
DRSA_API int DRSA_HistoryLogQueryNext(int handle, LogSearchEntry* entry) { SERVICE_CALL(HistoryLogQueryNext(handle, entry)); }
DRSA_API int DRSA_HistoryLogQueryDisconnect(int handle) { SERVICE_CALL(HistoryLogQueryDisconnect(handle)); }

DRSA_API int DRSA_RealStreamConnect(int* handle, int login, const StreamConnectRequest* request)
{
    SERVICE_CALL(RealStreamConnect(handle, login, request));
}
DRSA_API int DRSA_RealStreamDisconnect(int handle) { SERVICE_CALL(RealStreamDisconnect(handle)); }
DRSA_API int DRSA_SetRealStreamQuality(int handle, const StreamConnectRequest* request)
{
    SERVICE_CALL(SetRealStreamQuality(handle, request));
}
DRSA_API int DRSA_StreamMediaControl(int handle, int command) { SERVICE_CALL(StreamMediaControl(handle, command)); }
DRSA_API int DRSA_ForceIFrame(int handle, int channel) { SERVICE_CALL(ForceIFrame(handle, channel)); }

DRSA_API int DRSA_HistoryStreamCreate(int* handle, int login, const HistoryStreamRequest* request)
{
    SERVICE_CALL(HistoryStreamCreate(handle, login, request));
}
DRSA_API int DRSA_HistoryStreamDestroy(int handle) { SERVICE_CALL(HistoryStreamDestroy(handle)); }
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
DRSA_API int DRSA_FileUploadCB(int handle, FileUploadProc proc, void* user) { SERVICE_CALL(FileUploadCB(handle, proc, user)); }

// The probe runs without the service: callers probe before they log in.
DRSA_API int DRSA_DeviceProbeStartV2(const void* ports, DeviceProbeProc proc)
{
    return Guarded([&] {
        Protocol::K2VProbeStart(ports, proc);
        return DRSA_OK;
    });
}
DRSA_API int DRSA_DeviceProbeRefresh(int value)
{
    return Guarded([&] {
        Protocol::K2VProbeRefresh(value);
        return DRSA_OK;
    });
}
DRSA_API int DRSA_DeviceProbeStopV2(void)
{
    return Guarded([&] {
        Protocol::K2VProbeStop();
        return DRSA_OK;
    });
}

}  // extern "C"
