// The C face of libKXP2PLink: thin shims over the C++ side, no exception
// crosses the boundary.
#include "internal.h"

#include <new>

// Supplies a whole function body: the C++ function's result is returned as it is, and the handlers
// return too, so a statement placed after SHIM would not be reached. The macro pastes kxp2plink::
// in front of its argument, which must therefore be an unqualified call; the commas between that
// call's arguments lie inside its own parentheses and do not split the macro argument. bad_alloc
// needs its own handler: under the catch-all alone a failed allocation would report 214 instead of
// 106.
#define SHIM(call)                                 \
    try {                                          \
        return kxp2plink::call;                    \
    } catch (const std::bad_alloc&) {              \
        return KXP2PLINK_ERR_NO_RESOURCE;          \
    } catch (...) {                                \
        return KXP2PLINK_ERR_SYSTEM;               \
    }

extern "C" {

KXP2PLINK_API int KXP2PLink_Start(const KXP2PLinkStartBlock* block) { SHIM(Start(block)); }
KXP2PLINK_API int KXP2PLink_Stop(void) { SHIM(Stop()); }
KXP2PLINK_API int KXP2PLink_SetAttribute(int attribute, int value) { SHIM(SetAttribute(attribute, value)); }

KXP2PLINK_API int KXP2PLink_UserLogin(int* login, const KXP2PLinkLoginBlock* block) { SHIM(UserLogin(login, block)); }
KXP2PLINK_API int KXP2PLink_UserLogout(int login) { SHIM(UserLogout(login)); }
KXP2PLINK_API int KXP2PLink_GetSessionInfo(int login, void* info) { SHIM(GetSessionInfo(login, info)); }
KXP2PLINK_API int KXP2PLink_GetDeviceInfoBlock(int login, KXP2PLinkDeviceInfo* info)
{
    SHIM(GetDeviceInfoBlock(login, info));
}
// Answers without SHIM, as no C++ function stands behind it and nothing here can throw. The
// parameters are unnamed because none is read, so the result is 101 for any arguments, whether or
// not the library is started.
KXP2PLINK_API int KXP2PLink_GetProtCapFromHttp(int, const void*, void*) { return KXP2PLINK_ERR_NOT_SUPPORTED; }

KXP2PLINK_API int KXP2PLink_RealStreamConnect(int* stream, int login, const KXP2PLinkLiveRequest* request)
{
    SHIM(RealStreamConnect(stream, login, request));
}
KXP2PLINK_API int KXP2PLink_RealStreamDisconnect(int stream) { SHIM(RealStreamDisconnect(stream)); }
// The try block covers only the setting of the callback. Frames arrive on the stream's reader
// thread, outside this call, so an exception thrown by the callback is not caught here.
KXP2PLINK_API int KXP2PLink_StreamMediaCB(int stream, KXP2PLinkFrameProc callback, void* user)
{
    SHIM(StreamMediaCB(stream, callback, user));
}
// Opening and closing share SetAudio and differ only in the flag, so a change to that function
// reaches both exports.
KXP2PLINK_API int KXP2PLink_OpenAudio(int stream) { SHIM(SetAudio(stream, true)); }
KXP2PLINK_API int KXP2PLink_CloseAudio(int stream) { SHIM(SetAudio(stream, false)); }
// The spelling Qulity is part of the exported symbol, which callers bind to by name; changing it
// here would break them, while the C++ side is free to say GetQuality.
KXP2PLINK_API int KXP2PLink_GetDeviceVideoQulityBlock(int login, int channel, KXP2PLinkQualityBlock* block)
{
    SHIM(GetQuality(login, channel, block));
}
KXP2PLINK_API int KXP2PLink_SetDeviceVideoQulityBlock(int login, int channel, const KXP2PLinkQualityBlock* block)
{
    SHIM(SetQuality(login, channel, block));
}

// A new stream is paused, so the callback can be set with KXP2PLink_HistoryStreamCB before
// KXP2PLink_HistoryStreamControl with 1 lets frames flow.
KXP2PLINK_API int KXP2PLink_HistoryStreamCreate(int* stream, int login, const KXP2PLinkPlaybackRequest* request,
                                                int flags)
{
    SHIM(HistoryStreamCreate(stream, login, request, flags));
}
KXP2PLINK_API int KXP2PLink_HistoryStreamDestroy(int stream) { SHIM(HistoryStreamDestroy(stream)); }
KXP2PLINK_API int KXP2PLink_HistoryStreamCB(int stream, KXP2PLinkFrameProc callback, void* user)
{
    SHIM(HistoryStreamCB(stream, callback, user));
}
KXP2PLINK_API int KXP2PLink_HistoryStreamControl(int stream, int command) { SHIM(HistoryStreamControl(stream, command)); }
KXP2PLINK_API int KXP2PLink_HistoryStreamPosition(int stream, const void* position)
{
    SHIM(HistoryStreamPosition(stream, position));
}
KXP2PLINK_API int KXP2PLink_HistoryStreamSetSpeed(int stream, int speed) { SHIM(HistoryStreamSetSpeed(stream, speed)); }

KXP2PLINK_API int KXP2PLink_HistoryStreamQueryConnect(int* search, int login, const void* request)
{
    SHIM(QueryConnect(search, login, request));
}
KXP2PLINK_API int KXP2PLink_HistoryStreamQueryDisconnect(int search) { SHIM(QueryDisconnect(search)); }
KXP2PLINK_API int KXP2PLink_HistoryStreamQueryNext(int search, void* answer) { SHIM(QueryNext(search, answer)); }
// The capital H in CHeck belongs to the exported name and must match kxp2plink.h. The C++ function
// is spelled DataExistCheck, so a case-sensitive search for one misses the other.
KXP2PLINK_API int KXP2PLink_DataExistCHeck(int login, int channel, const void* request, char* answer)
{
    SHIM(DataExistCheck(login, channel, request, answer));
}

KXP2PLINK_API int KXP2PLink_PTZControl(int login, int channel, int command, int p1, int p2, int p3, int p4)
{
    SHIM(PtzControl(login, channel, command, p1, p2, p3, p4));
}
KXP2PLINK_API int KXP2PLink_SetDeviceStatusCB(int login, KXP2PLinkStatusProc callback, void* user)
{
    SHIM(SetDeviceStatusCB(login, callback, user));
}
KXP2PLINK_API int KXP2PLink_SubscribeEvent(int login, int mask, KXP2PLinkEventProc callback, void* user)
{
    SHIM(SubscribeEvent(login, mask, callback, user));
}
KXP2PLINK_API int KXP2PLink_UnSubscribeEvent(int login, int mask) { SHIM(UnSubscribeEvent(login, mask)); }

KXP2PLINK_API int KXP2PLink_VoiceStreamConnect(int* talk, int login, const void* request)
{
    SHIM(VoiceStreamConnect(talk, login, request));
}
KXP2PLINK_API int KXP2PLink_VoiceStreamDisconnect(int talk) { SHIM(VoiceStreamDisconnect(talk)); }
KXP2PLINK_API int KXP2PLink_VoiceStreamControl(int talk, int on) { SHIM(VoiceStreamControl(talk, on)); }
KXP2PLINK_API int KXP2PLink_VoiceStreamCB(int talk, KXP2PLinkTalkProc callback, void* user)
{
    SHIM(VoiceStreamCB(talk, callback, user));
}
KXP2PLINK_API int KXP2PLink_VoiceStreamSend(int talk, const void* data) { SHIM(VoiceStreamSend(talk, data)); }

// reply and reply_length pass through untouched, so the caller gets the very buffer the C++ side
// hands out. It has to go back through KXP2PLink_ReleaseTransferCGIBuf, not the caller's own free.
KXP2PLINK_API int KXP2PLink_TransferCGICommand(int login, const char* request, int length, char** reply,
                                               int* reply_length)
{
    SHIM(TransferCGICommand(login, request, length, reply, reply_length));
}
KXP2PLINK_API int KXP2PLink_ReleaseTransferCGIBuf(char* reply) { SHIM(ReleaseTransferCGIBuf(reply)); }

// The callback comes with the connect, so it is known before control 1 starts the transfer;
// uploads take theirs through the separate KXP2PLink_FileUploadCB.
KXP2PLINK_API int KXP2PLink_DownloadConnect(int* handle, int login, const char* remote_path, int* value,
                                            KXP2PLinkDownloadProc callback, void* user)
{
    SHIM(DownloadConnect(handle, login, remote_path, value, callback, user));
}
KXP2PLINK_API int KXP2PLink_FileDownloadControlNoblock(int handle, int command) { SHIM(DownloadControl(handle, command)); }
KXP2PLINK_API int KXP2PLink_DownloadDisconnectNoblock(int handle) { SHIM(DownloadDisconnect(handle)); }

KXP2PLINK_API int KXP2PLink_FileUploadConnect(int* upload, int login, const KXP2PLinkUploadRequest* request)
{
    SHIM(UploadConnect(upload, login, request));
}
KXP2PLINK_API int KXP2PLink_FileUploadControl(int upload, int command) { SHIM(UploadControl(upload, command)); }
KXP2PLINK_API int KXP2PLink_FileUploadDisconnect(int upload) { SHIM(UploadDisconnect(upload)); }
KXP2PLINK_API int KXP2PLink_FileUploadCB(int upload, KXP2PLinkUploadProc callback, void* user)
{
    SHIM(UploadCB(upload, callback, user));
}

}  // extern "C"
