// The C face of libTarnlink: every exported function, each a thin shim
// over the C++ side. No exception crosses it: allocation failures answer
// TARNLINK_ERR_NO_MEMORY. Functions this library does not offer answer
// TARNLINK_ERR_NOT_SUPPORTED and touch nothing.
#include "internal.h"
#include "tarnlink.h"

#include <new>

// The body must return by itself, since nothing follows the try block. std::bad_alloc has to be
// caught before the catch-all, or it would be answered as TARNLINK_ERR_FAILED too. The body is a
// single macro argument: commas inside call parentheses are fine, but a bare one, as in "int a,
// b;", would split it in two and fail to compile.
#define SHIM(body)                         \
    try {                                  \
        body                               \
    } catch (const std::bad_alloc&) {      \
        return TARNLINK_ERR_NO_MEMORY;     \
    } catch (...) {                        \
        return TARNLINK_ERR_FAILED;        \
    }

namespace tarnlink {
// Declared by hand, so the definitions must keep these parameter lists: a change made only there
// shows up as an unresolved symbol when linking.
int SetAttribute(int attribute, int value);
int GetAttribute(int attribute, int* value);
int GetSdkVersion(char* text, int size);
}  // namespace tarnlink

extern "C" {

int Tarnlink_Start(void)
{
    SHIM(return tarnlink::Start();)
}

int Tarnlink_Stop(void)
{
    SHIM(return tarnlink::Stop();)
}

int Tarnlink_SetAttribute(int attribute, int value)
{
    SHIM(return tarnlink::SetAttribute(attribute, value);)
}

int Tarnlink_GetAttribute(int attribute, int* value)
{
    SHIM(return tarnlink::GetAttribute(attribute, value);)
}

int Tarnlink_GetSDKVersion(char* text, int size)
{
    SHIM(return tarnlink::GetSdkVersion(text, size);)
}

int Tarnlink_UserLogin(int* login, const TarnlinkLoginInfo* info)
{
    SHIM(return tarnlink::UserLogin(login, info);)
}

int Tarnlink_UserLogout(int login)
{
    SHIM(return tarnlink::UserLogout(login);)
}

// The null check stands here because the shim reads the fields itself; GetConfig then refuses null
// data and a length outside 1 to TARNLINK_CONFIG_DATA_MAX. The data is written only when the call
// succeeds, and a short answer is filled up with zeros: with length 100 and 60 bytes received,
// bytes 60 to 99 become 0.
int Tarnlink_GetConfig(int login, TarnlinkConfigRequestV1* request)
{
    SHIM(if (!request) return TARNLINK_ERR_BAD_ARG;
    return tarnlink::GetConfig(login, 1, request->block, request->channel, request->data, request->length);)
}

// The number 2 only selects the request type, kConfigGetV2; length checks and zero filling are the
// same as for version 1, though the request struct is another type.
int Tarnlink_GetConfigV2(int login, TarnlinkConfigRequest* request)
{
    SHIM(if (!request) return TARNLINK_ERR_BAD_ARG;
    return tarnlink::GetConfig(login, 2, request->block, request->channel, request->data, request->length);)
}

// Takes the same struct as version 2. GetType treats any number other than 1 and 2 as version 3.
int Tarnlink_GetConfigV3(int login, TarnlinkConfigRequest* request)
{
    SHIM(if (!request) return TARNLINK_ERR_BAD_ARG;
    return tarnlink::GetConfig(login, 3, request->block, request->channel, request->data, request->length);)
}

// Hands exactly request->length bytes of request->data to the encoder, so the caller must set
// length to the size of the block it filled in. The result is that of the session's request.
int Tarnlink_SetConfig(int login, const TarnlinkConfigRequestV1* request)
{
    SHIM(if (!request) return TARNLINK_ERR_BAD_ARG;
    return tarnlink::SetConfig(login, 1, request->block, request->channel, request->data, request->length);)
}

int Tarnlink_SetConfigV2(int login, const TarnlinkConfigRequest* request)
{
    SHIM(if (!request) return TARNLINK_ERR_BAD_ARG;
    return tarnlink::SetConfig(login, 2, request->block, request->channel, request->data, request->length);)
}

int Tarnlink_SetConfigV3(int login, const TarnlinkConfigRequest* request)
{
    SHIM(if (!request) return TARNLINK_ERR_BAD_ARG;
    return tarnlink::SetConfig(login, 3, request->block, request->channel, request->data, request->length);)
}

int Tarnlink_RealStreamConnect(int* stream, int login, const TarnlinkLiveRequest* request)
{
    SHIM(return tarnlink::RealStreamConnect(stream, login, request);)
}

int Tarnlink_RealStreamDisconnect(int stream)
{
    SHIM(return tarnlink::RealStreamDisconnect(stream);)
}

int Tarnlink_StreamMediaControl(int stream, int command)
{
    SHIM(return tarnlink::StreamMediaControl(stream, command);)
}

int Tarnlink_StreamMediaCB(int stream, TarnlinkStreamProc callback, void* user)
{
    SHIM(return tarnlink::StreamMediaCB(stream, callback, user);)
}

int Tarnlink_ForceIFrame(int login, int channel)
{
    SHIM(return tarnlink::ForceIFrame(login, channel);)
}

int Tarnlink_PTZControl(int login, int channel, int command, int p1, int p2, int p3, int p4)
{
    SHIM(return tarnlink::PtzControl(login, channel, command, p1, p2, p3, p4);)
}

// Session::Subscribe has one slot for this callback type, so a second subscription replaces
// callback, user pointer and mask together instead of adding to them. A null callback sets the
// mask to 0. TARNLINK_EVENT_AI does not reach this callback even when its bit is set.
int Tarnlink_SubscribeEvent(int login, int mask, TarnlinkEventProc callback, void* user)
{
    SHIM(return tarnlink::SubscribeEvent(login, mask, callback, user);)
}

// Uses a second slot with its own mask, so both callback types can be active on one login; an
// event in both masks goes to the plain callback first and then to this one. It also passes two
// more data values and is the one that gets TARNLINK_EVENT_AI.
int Tarnlink_SubscribeEventEx(int login, int mask, TarnlinkEventExProc callback, void* user)
{
    SHIM(return tarnlink::SubscribeEventEx(login, mask, callback, user);)
}

// Session::Unsubscribe clears the bits in both slots: with masks 3 and 1, a mask of 1 leaves 2 and
// 0, and only the second callback is dropped. It waits for a callback running on another thread,
// while a call from inside a callback goes through because the lock is recursive.
int Tarnlink_UnSubscribeEvent(int login, int mask)
{
    SHIM(return tarnlink::UnSubscribeEvent(login, mask);)
}

int Tarnlink_DeviceProbeStartV2(const void* ports, TarnlinkProbeProc callback)
{
    SHIM(return tarnlink::ProbeStart(ports, callback);)
}

// The value has no effect, and the older name below makes the same call.
int Tarnlink_DeviceProbeRefreshV2(int value)
{
    (void)value;
    SHIM(return tarnlink::ProbeRefresh();)
}

int Tarnlink_DeviceProbeRefresh(int value)
{
    (void)value;
    SHIM(return tarnlink::ProbeRefresh();)
}

int Tarnlink_DeviceProbeStopV2(void)
{
    SHIM(return tarnlink::ProbeStop();)
}

// The older form has no port argument and passes null for it; otherwise it enters the same
// ProbeStart as the V2 form. Both stop functions likewise make the same call, so either name ends
// a probe begun under the other.
int Tarnlink_DeviceProbeStart(int value, TarnlinkProbeProc callback)
{
    (void)value;
    SHIM(return tarnlink::ProbeStart(nullptr, callback);)
}

int Tarnlink_DeviceProbeStop(void)
{
    SHIM(return tarnlink::ProbeStop();)
}

int Tarnlink_DeviceProbeGetConfig(const uint8_t* mac, int probe_kind, const char* credentials, void* buffer)
{
    SHIM(return tarnlink::ProbeGetConfig(mac, probe_kind, credentials, buffer);)
}

int Tarnlink_DeviceProbeSetConfig(const uint8_t* mac, int probe_kind, const char* credentials, void* buffer)
{
    SHIM(return tarnlink::ProbeSetConfig(mac, probe_kind, credentials, buffer);)
}

// Returns a constant and cannot throw, so it needs no SHIM; the parameter names are commented out
// to avoid warnings about unused parameters.
int Tarnlink_DeviceProbeSetDeviceConfig(const uint8_t* /*mac*/, int /*probe_kind*/, const char* /*credentials*/, void* /*buffer*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_DeviceProbeSetAllDeviceConfig(const char* /*credentials*/, void* /*buffer*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

// The final false makes HistoryStreamCreate send 0 as the record types, whatever the request
// holds; the multi-type form below passes true and sends the request's own value. Flags must be 0
// in both.
int Tarnlink_HistoryStreamCreate(int* stream, int login, const void* request, int flags)
{
    SHIM(return tarnlink::HistoryStreamCreate(stream, login, request, flags, false);)
}

int Tarnlink_HistoryStreamMultiTypeCreate(int* stream, int login, const void* request, int flags)
{
    SHIM(return tarnlink::HistoryStreamCreate(stream, login, request, flags, true);)
}

int Tarnlink_HistoryStreamDestroy(int stream)
{
    SHIM(return tarnlink::HistoryStreamDestroy(stream);)
}

int Tarnlink_HistoryStreamCB(int stream, TarnlinkStreamProc callback, void* user)
{
    SHIM(return tarnlink::HistoryStreamCB(stream, callback, user);)
}

// The position must point to a whole TarnlinkTime. It is copied out byte by byte, so it needs no
// particular alignment.
int Tarnlink_HistoryStreamPosition(int stream, int mode, const void* position)
{
    SHIM(return tarnlink::HistoryStreamPosition(stream, mode, position);)
}

int Tarnlink_HistoryStreamSetSpeed(int stream, int speed)
{
    SHIM(return tarnlink::HistoryStreamSetSpeed(stream, speed);)
}

int Tarnlink_HistoryStreamSync(const int* streams, int count)
{
    SHIM(return tarnlink::HistoryStreamSync(streams, count);)
}

int Tarnlink_HistoryStreamUnSync(int stream)
{
    SHIM(return tarnlink::HistoryStreamUnSync(stream);)
}

// Recording and log searches share SearchConnect, SearchNext and SearchDisconnect, told apart by
// the last argument: false here, true in the log functions. The three calls of one search must
// come from the same family so that they pass the same flag.
int Tarnlink_HistoryStreamMultiTypeQueryConnect(int* search, int login, const void* request)
{
    SHIM(return tarnlink::SearchConnect(search, login, request, false);)
}

int Tarnlink_HistoryStreamQueryDisconnect(int search)
{
    SHIM(return tarnlink::SearchDisconnect(search, false);)
}

int Tarnlink_HistoryStreamMultiTypeQueryNext(int search, void* answer)
{
    SHIM(return tarnlink::SearchNext(search, answer, false);)
}

int Tarnlink_HistoryLogQueryConnect(int* search, int login, const void* request)
{
    SHIM(return tarnlink::SearchConnect(search, login, request, true);)
}

int Tarnlink_HistoryLogQueryDisconnect(int search)
{
    SHIM(return tarnlink::SearchDisconnect(search, true);)
}

int Tarnlink_HistoryLogQueryNext(int search, void* answer)
{
    SHIM(return tarnlink::SearchNext(search, answer, true);)
}

int Tarnlink_DataExistCheck(int login, int channel, int value1, int value2, const void* request, void* result)
{
    SHIM(return tarnlink::DataExistCheck(login, channel, value1, value2, request, result);)
}

// The size stays as the caller left it, so the return code has to be checked before it is read.
int Tarnlink_GetDataSize(int /*login*/, const void* /*request*/, void* /*size*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_GetMultiTypeDataSize(int /*login*/, const void* /*request*/, void* /*size*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

// Here a is the buffer and b points to an int: the room in the buffer on the way in, the bytes
// written on the way out. A value of 0 asks for the default header, any other is taken as a
// playback stream id.
int Tarnlink_GetFileHeader(int value, void* a, void* b)
{
    SHIM(return tarnlink::GetFileHeader(value, a, b);)
}

// The cast checks nothing: the pointer must lead to a properly aligned TarnlinkTalkRequest.
int Tarnlink_VoiceStreamConnect(int* talk, int login, const void* request)
{
    SHIM(return tarnlink::VoiceStreamConnect(talk, login, static_cast<const TarnlinkTalkRequest*>(request));)
}

int Tarnlink_VoiceStreamDisconnect(int talk)
{
    SHIM(return tarnlink::VoiceStreamDisconnect(talk);)
}

int Tarnlink_VoiceStreamCB(int talk, TarnlinkVoiceProc callback, void* user)
{
    SHIM(return tarnlink::VoiceStreamCB(talk, callback, user);)
}

// No byte count comes with the pointer, which must lead to a TarnlinkVoiceBlock.
int Tarnlink_VoiceStreamSend(int talk, const void* data)
{
    SHIM(return tarnlink::VoiceStreamSend(talk, static_cast<const TarnlinkVoiceBlock*>(data));)
}

// On success the reply belongs to the caller, who must give it back through
// Tarnlink_ReleaseTransparentDataV2Buffer. The length leaves out the closing zero byte: a body of
// 120 bytes takes 121 and reports 120. HTTP status 404 becomes TARNLINK_ERR_DEVICE_UNSUPPORTED,
// any other status but 200 TARNLINK_ERR_DEVICE.
int Tarnlink_TransparentDataV2(int login, const void* request, int length, void** reply, int* reply_length)
{
    SHIM(return tarnlink::TransparentData(login, request, length, reply, reply_length);)
}

// Frees with the library's own C runtime, the one that allocated the reply; a client's free could
// belong to another runtime. Null is accepted, as free ignores it.
int Tarnlink_ReleaseTransparentDataV2Buffer(void* buffer)
{
    SHIM(return tarnlink::ReleaseTransparentData(buffer);)
}

int Tarnlink_GetProtCapFromHttp(const void* /*login_info*/, void* /*capabilities*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_GetDeviceConfigFromHttp(const void* /*login_info*/, int /*command*/, void* /*buffer*/, int /*length*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

// Uploads and downloads share the Transfer functions; the last argument is true for an upload and
// false for a download, in all four calls of each family.
int Tarnlink_FileUploadConnect(int* upload, int login, const void* request)
{
    SHIM(return tarnlink::TransferConnect(upload, login, request, true);)
}

int Tarnlink_FileUploadControl(int upload, int command)
{
    SHIM(return tarnlink::TransferControl(upload, command, true);)
}

int Tarnlink_FileUploadDisconnect(int upload)
{
    SHIM(return tarnlink::TransferDisconnect(upload, true);)
}

// The two directions have different callback types, so TransferCallback has a parameter for each
// and the one not in use is null.
int Tarnlink_FileUploadCB(int upload, TarnlinkUploadProc callback, void* user)
{
    SHIM(return tarnlink::TransferCallback(upload, callback, nullptr, user, true);)
}

int Tarnlink_FileDownloadConnect(int* handle, int login, const void* request)
{
    SHIM(return tarnlink::TransferConnect(handle, login, request, false);)
}

int Tarnlink_FileDownloadControl(int handle, int command)
{
    SHIM(return tarnlink::TransferControl(handle, command, false);)
}

int Tarnlink_FileDownloadDisconnect(int handle)
{
    SHIM(return tarnlink::TransferDisconnect(handle, false);)
}

int Tarnlink_FileDownloadCB(int handle, TarnlinkDownloadProc callback, void* user)
{
    SHIM(return tarnlink::TransferCallback(handle, nullptr, callback, user, false);)
}

// No search handle is written, so there is none to pass to the two calls below.
int Tarnlink_FileQueryConnect(int* /*search*/, int /*login*/, const void* /*request*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_FileQueryDisconnect(int /*search*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_FileQueryNext(int /*search*/, void* /*answer*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_FileLock(int /*login*/, const void* /*request*/, int /*lock*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_AlarmClear(int /*login*/, int /*channel*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_AlarminStateGet(int /*login*/, void* /*state*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_AlarmoutControl(int /*login*/, int /*output*/, int /*on*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_AlarmoutStateGet(int /*login*/, void* /*state*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_DeviceControl(int /*login*/, int /*command*/, int /*value*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_DiskGroupManage(int /*login*/, const void* /*request*/, int /*length*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_RecordControl(int /*login*/, int /*channel*/, int /*command*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

// Neither the buffer nor the length is written; a caller must not take its old contents for a
// picture.
int Tarnlink_ImageCapture(int /*login*/, int /*channel*/, void* /*buffer*/, int* /*length*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_PanelControl(int /*login*/, int /*command*/, int /*value*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_PanelGetStatus(int /*login*/, void* /*status*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_PanelSetStatus(int /*login*/, const void* /*status*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_SetChromaDefault(int /*login*/, int /*channel*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_SetScreenSplitMode(int /*login*/, int /*mode*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_StringToLattice(const char* /*text*/, void* /*lattice*/, int /*size*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

// The callback is neither kept nor called, so the user pointer need not outlive this call.
int Tarnlink_DetectDeviceListStart(int /*login*/, TarnlinkDetectProc /*callback*/, void* /*user*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_DetectDeviceListRefresh(int /*login*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_DetectDeviceListStop(int /*login*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_SetDetectDeviceListFromNVRCB(int /*login*/, TarnlinkDetectProc /*callback*/, void* /*user*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_DeviceRegisterCB(TarnlinkRegisterProc /*callback*/, void* /*user*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

// Opens no port, and the matching stop below gives the same error, which cleanup code should
// expect.
int Tarnlink_DeviceRegisterListenStart(int /*port*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_DeviceRegisterListenStop(void)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_DeleteUserForceCB(TarnlinkUserForceProc /*callback*/, void* /*user*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_QueryStreamMediaLinkID(int /*stream*/, int* /*link*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_SetStreamMediaLinkID(int /*stream*/, int /*link*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_StreamMediaRawCB(int /*stream*/, TarnlinkStreamProc /*callback*/, void* /*user*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

// The channel variable keeps its old value, so it must not be used as a handle after this call.
int Tarnlink_TransparentChannelConnect(int* /*channel*/, int /*login*/, int /*port*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_TransparentChannelDisconnect(int /*channel*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_TransparentChannelWrite(int /*channel*/, const void* /*data*/, int /*length*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

int Tarnlink_TransparentChannelCB(int /*channel*/, TarnlinkChannelProc /*callback*/, void* /*user*/)
{
    return TARNLINK_ERR_NOT_SUPPORTED;
}

}  // extern "C"
