/* The exported functions of the device access library (Omnivane). Every
 * function returns a DeviceResultCode (0 success); handles are ints, -1
 * none. Callbacks run on the library's (its protocol libraries') threads;
 * none arrives after the matching disconnect, destroy, unsubscribe, logout
 * or clean-up has returned. Those calls wait for a callback that is
 * running, except when made from inside that callback: a frame callback
 * may disconnect or destroy its own stream or log out its login, and the
 * call returns at once (the running callback is then the last). */
#ifndef TALVORO_OMNIVANE_H
#define TALVORO_OMNIVANE_H

#include "drsa_types.h"

#if defined(__GNUC__)
#define DRSA_API __attribute__((visibility("default")))
#else
#define DRSA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Library: start once before any other call; 10004 when already started. */
DRSA_API int DRSA_StartUp(void);
DRSA_API int DRSA_CleanUp(void);
/* LibraryAttributeId 1..6, DRSA_ATTRIBUTE_RECEIVE_GATHER_MS or
 * DRSA_ATTRIBUTE_ABORT_LOGINS, passed to the protocol libraries; always 0. */
DRSA_API int DRSA_SetAttribute(int id, int value);
/* Mode 2: no video play library; any other mode: load it. */
DRSA_API int DRSA_SetDecodeMode(int mode);
/* Loads the enabled run-time libraries without starting; the argument is not used. */
DRSA_API int DRSA_Initialize(int unused);

/* Logins and events. */
DRSA_API int DRSA_UserLogin(int *login, DeviceLoginInfo *info);
DRSA_API int DRSA_UserLogout(int login);
DRSA_API int DRSA_SubscribeEvent(int login, int mask, DeviceEventProc proc, void *user);
DRSA_API int DRSA_SubscribeEventEx(int login, int mask, DeviceEventExProc proc, void *user);
DRSA_API int DRSA_UnSubscribeEvent(int login, int mask);
DRSA_API int DRSA_GetDeviceInfo(int login, DeviceInfo *info);

/* Session operations. */
DRSA_API int DRSA_PtzControl(int login, int channel, int code, int p1, int p2, int p3, int p4);
DRSA_API int DRSA_DataExistCheck(int login, int channel, int unused1, int unused2, const char *request,
                                 uint32_t *result);
DRSA_API int DRSA_GetSessionInfo(int login, void *info);
DRSA_API int DRSA_GetProtCapFromHttp(int login, void *capabilities);
DRSA_API int DRSA_TransferCGICommand(int login, const char *request, int length, char **reply, int *reply_length);
DRSA_API int DRSA_ReleaseTransferCGIBuffer(int login, char *reply);
DRSA_API int DRSA_TransferCGICommandV2(int login, const char *request, int length, char **reply, int *reply_length);
DRSA_API int DRSA_ReleaseTransferCGIBufferV2(int login, char *reply);
DRSA_API int DRSA_FileDownloaderConnect(int *handle, int login, const char *remote_path, int *value,
                                        FileDownloaderProc proc, void *user);
DRSA_API int DRSA_FileDownloaderControl(int login, int handle, int command);
DRSA_API int DRSA_FileDownloaderDisconnect(int login, int handle);
/* The session's one device-log search; its handle is the LoginHandle. */
DRSA_API int DRSA_HistoryLogQueryConnect(int *handle, int login, const LogSearchRequest *request);
DRSA_API int DRSA_HistoryLogQueryNext(int handle, LogSearchEntry *entry);
DRSA_API int DRSA_HistoryLogQueryDisconnect(int handle);

/* Live streams. */
DRSA_API int DRSA_RealStreamConnect(int *handle, int login, const StreamConnectRequest *request);
DRSA_API int DRSA_RealStreamDisconnect(int handle);
DRSA_API int DRSA_SetRealStreamQuality(int handle, const StreamConnectRequest *request);
/* 1 starts, 2 stops the delivery of frames. */
DRSA_API int DRSA_StreamMediaControl(int handle, int command);
DRSA_API int DRSA_ForceIFrame(int handle, int channel);

/* Playback streams. */
DRSA_API int DRSA_HistoryStreamCreate(int *handle, int login, const HistoryStreamRequest *request);
DRSA_API int DRSA_HistoryStreamDestroy(int handle);
DRSA_API int DRSA_HistoryStreamControl(int handle, int command);

/* Frame callback of a live or playback stream (null stops delivery); 10002
 * when the stream is not open. A call of the former callback that is still
 * running is waited for, so once this returns the former callback's user
 * value is no longer used; from inside that callback itself it returns at
 * once (the running call is then its last). */
DRSA_API int DRSA_StreamMediaCB(int handle, StreamMediaProc proc, void *user);

/* Players. A live or playback stream may get one player (type 1, a port of
 * the video play library; types 2 and 3 build none: 10101). The player
 * shows nothing until DRSA_StreamPlay with a VideoSink. Every frame reaches
 * the player before the stream's frame callback. Draw callbacks are
 * registered with DRSA_StreamResetDraw (draw kind 1 or 2); the ones given
 * to the opens are not used. Unknown stream or no player: 10101; a stream
 * whose player slot is empty: 10002; a library function missing: 10200; the
 * library refusing: 10201. */
DRSA_API int DRSA_StreamOpen(int handle, int player_type, int display_mode, uint32_t colour_key, int draw_kind,
                             StreamDrawProc draw, void *draw_user);
DRSA_API int DRSA_StreamOpenEx(int handle, int player_type, int display_mode, uint32_t colour_key, int draw_kind,
                               StreamDrawProc draw, void *draw_user, int width, int height);
DRSA_API int DRSA_StreamPlay(int handle, VideoSink *window);
/* 1 pauses the player and the device's delivery, 0 resumes both. */
DRSA_API int DRSA_StreamPause(int handle, int pause);
DRSA_API int DRSA_StreamStop(int handle);
DRSA_API int DRSA_StreamRefreshPlay(int handle);
/* Closes and re-opens the player's decoder; the stream stays connected. */
DRSA_API int DRSA_StreamUnloadDecoder(int handle);
DRSA_API int DRSA_StreamLoadDecoder(int handle);
DRSA_API int DRSA_StreamPlaySound(int handle);
DRSA_API int DRSA_StreamStopSound(int handle);
/* -2 sound off, -1 sound on, else the volume 0..0xFFFF. */
DRSA_API int DRSA_StreamSetVolume(int handle, int volume);
DRSA_API int DRSA_StreamResetDraw(int handle, int draw_kind, StreamDrawProc draw, void *user);
DRSA_API int DRSA_StreamSetFrameSize(int handle, int count);
DRSA_API int DRSA_StreamChangeBright(int handle, int value);
DRSA_API int DRSA_StreamChangeContrast(int handle, int value);
/* 2 high quality, other values normal. */
DRSA_API int DRSA_StreamSetPicQuality(int handle, int value);
/* JPEG for a path ending in .jpg or .jpeg (any case), else BMP; 10002
 * before the first picture, 10202 when the file cannot be written. */
DRSA_API int DRSA_StreamSnapShot(int handle, const char *path);
DRSA_API int DRSA_StreamGetPlayedTime(int handle, int *seconds);
DRSA_API int DRSA_StreamGetAbsoluteTime(int handle, int *seconds);
DRSA_API int DRSA_StreamGetPlayedFrameNum(int handle, int *frames);
DRSA_API int DRSA_StreamGetPictureSize(int handle, int *width, int *height);
DRSA_API int DRSA_StreamSetDecVideoOut(int handle, int v1, int v2, int v3, int v4);
DRSA_API int DRSA_StreamSetAIOverlayEnable(int handle, int value);
/* rect: left, top, right, bottom in picture pixels; enable 0 shows the
 * whole picture again. */
DRSA_API int DRSA_SoftSetDisplayRegion(int handle, unsigned int region, const int *rect, void *window, int enable);

/* Playback control through the player: speed steps of 2x between 1/16 and
 * 16, single steps, positioning (mode 2) and synchronised lists. */
DRSA_API int DRSA_HistoryStreamFast(int handle);
DRSA_API int DRSA_HistoryStreamSlow(int handle);
DRSA_API int DRSA_HistoryStreamOneByOne(int handle);
DRSA_API int DRSA_HistoryStreamOneByOneBack(int handle);
DRSA_API int DRSA_HistoryStreamPosition(int handle, int mode, const HistoryTime *time);
DRSA_API int DRSA_HistoryStreamSync(int a, int b);
DRSA_API int DRSA_HistoryStreamUnsync(int a, int b);
DRSA_API int DRSA_HistoryStreamGetSyncList(int handle, int *handles, unsigned int *count);

/* Recording searches: read entries until the first non-zero answer. */
DRSA_API int DRSA_HistoryStreamQueryConnect(int *handle, int login, const RecordSearchRequest *request);
DRSA_API int DRSA_HistoryStreamQueryDisconnect(int handle);
DRSA_API int DRSA_HistoryStreamQueryNext(int handle, RecordSearchEntry *entry);

/* Uploads. */
DRSA_API int DRSA_FileUploadConnect(int *handle, int login, const FileUploadRequest *request);
DRSA_API int DRSA_FileUploadControl(int handle, int command);
DRSA_API int DRSA_FileUploadDisconnect(int handle);
DRSA_API int DRSA_FileUploadCB(int handle, FileUploadProc proc, void *user);

/* LAN probe of K2V devices: proc is called once per answering device and
 * probe run, on the probe thread; ports: the K2V library's port block (null:
 * its defaults). Each answers 0. No probe callback runs after the stop
 * returned. */
DRSA_API int DRSA_DeviceProbeStartV2(const void *ports, DeviceProbeProc proc);
DRSA_API int DRSA_DeviceProbeRefresh(int value);
DRSA_API int DRSA_DeviceProbeStopV2(void);
/* The third form: the K2V library's start result; refresh which 0 K2V,
 * 1 ONVIF, 255 both, others nothing. The stop is the second form's. */
DRSA_API int DRSA_DeviceProbeStartV3(const void *ports, DeviceProbeV3Proc proc, void *user);
DRSA_API int DRSA_DeviceProbeRefreshV3(int which, int value);
DRSA_API int DRSA_DeviceProbeStopV3(void);

/* Downloads of K2V recordings to files (raw FrameStreamFiles, or AVI with
 * format 1): login is a LoginHandle of a K2V session (10008 otherwise);
 * the stream id is the K2V library's, named in every DownloadProc call and
 * given to the destroy. Library failures come back as the library's codes.
 * A new file starts at the first key frame after the current one passed
 * size_limit bytes (the plain download: 0 means 500 MiB; the others: 0
 * means a file per key frame). The destroy closes the last file whatever
 * the library answers; 1 when that file lost bytes at its close. */
DRSA_API int DRSA_HistoryStreamDownload(int *stream, int login, const K2VHistoryRequest *request, DownloadProc proc,
                                        int size_limit);
DRSA_API int DRSA_HistoryStreamMultiTypeDownload(int *stream, int login, const K2VHistoryRequest *request,
                                                 DownloadProc proc, int size_limit);
DRSA_API int DRSA_HistoryStreamDownloadFormat(int *stream, int login, const K2VHistoryRequest *request,
                                              DownloadProc proc, int size_limit, int format);
DRSA_API int DRSA_HistoryStreamDownloadDestory(int stream);

/* The stream header block that starts a raw recording (the K2V library's
 * default): buffer, int* its size in and the block's length out. */
DRSA_API int DRSA_GetFileHeader(void *buffer, void *length);

/* Functions of the K2V library under the DRSA_ prefix: the caller's values
 * go to the library and its result comes back untranslated. A login
 * argument is a LoginHandle of a K2V session, passed on as the session's
 * library login id (10005 before start-up, 10008 for a handle without a
 * K2V session); every other id (file download, file search, channel,
 * stream) is the library's own, as its connect gave it. Records are the
 * library's. */
DRSA_API int DRSA_AlarmClear(int login, int channel);
DRSA_API int DRSA_AlarminStateGet(int login, void *state);
DRSA_API int DRSA_AlarmoutControl(int login, int output, int on);
DRSA_API int DRSA_AlarmoutStateGet(int login, void *state);
DRSA_API int DRSA_DeleteUserForceCB(K2VUserForceProc proc, void *user);
DRSA_API int DRSA_DetectDeviceListRefresh(int login);
DRSA_API int DRSA_DetectDeviceListStart(int login, K2VDetectProc proc, void *user);
DRSA_API int DRSA_DetectDeviceListStop(int login);
DRSA_API int DRSA_DeviceControl(int login, int command, int value);
DRSA_API int DRSA_DeviceProbeRefreshV2(int value);
DRSA_API int DRSA_DeviceProbeSetAllDeviceConfig(const char *credentials, void *buffer);
DRSA_API int DRSA_DeviceProbeSetDeviceConfig(const uint8_t *mac, int probe_kind, const char *credentials, void *buffer);
DRSA_API int DRSA_DeviceProbeStart(int value, DeviceProbeProc proc);
DRSA_API int DRSA_DeviceProbeStop(void);
DRSA_API int DRSA_DeviceRegisterCB(K2VRegisterProc proc, void *user);
DRSA_API int DRSA_DeviceRegisterListenStart(int port);
DRSA_API int DRSA_DeviceRegisterListenStop(void);
DRSA_API int DRSA_DiskGroupManage(int login, const void *request, int length);
/* A file of the device into request->local_path (FileUploadRequest
 * layout; kind 3 the configuration file, 4 a file by name); control 1
 * starts, the callback hears (bytes, 1) while running and (total or
 * -error, 0) at the end. K2V logins take both kinds; KXP2P logins the
 * configuration file, written beside local_path (".part") and put in its
 * place once whole; other logins fail at connect (10100 for ONVIF, which
 * has no configuration file) with *handle -1. */
DRSA_API int DRSA_FileDownloadConnect(int *handle, int login, const FileUploadRequest *request);
DRSA_API int DRSA_FileDownloadCB(int handle, FileDownloadProc proc, void *user);
DRSA_API int DRSA_FileDownloadControl(int handle, int command);
DRSA_API int DRSA_FileDownloadDisconnect(int handle);
DRSA_API int DRSA_FileLock(int login, const void *request, int lock);
DRSA_API int DRSA_FileQueryConnect(int *search, int login, const void *request);
DRSA_API int DRSA_FileQueryDisconnect(int search);
DRSA_API int DRSA_FileQueryNext(int search, void *answer);
DRSA_API int DRSA_GetAttribute(int attribute, int *value);
DRSA_API int DRSA_GetConfig(int login, void *request);
DRSA_API int DRSA_GetConfigV2(int login, void *request);
DRSA_API int DRSA_GetConfigV3(int login, void *request);
DRSA_API int DRSA_GetDataSize(int login, const void *request, void *size);
DRSA_API int DRSA_GetDeviceConfigFromHttp(const void *login_info, int command, void *buffer, int length);
DRSA_API int DRSA_GetMultiTypeDataSize(int login, const void *request, void *size);
DRSA_API int DRSA_GetSDKVersion(char *text, int size);
DRSA_API int DRSA_ImageCapture(int login, int channel, void *buffer, int *length);
DRSA_API int DRSA_PanelControl(int login, int command, int value);
DRSA_API int DRSA_PanelGetStatus(int login, void *status);
DRSA_API int DRSA_PanelSetStatus(int login, const void *status);
DRSA_API int DRSA_QueryStreamMediaLinkID(int stream, int *link);
DRSA_API int DRSA_RecordControl(int login, int channel, int command);
DRSA_API int DRSA_SetChromaDefault(int login, int channel);
DRSA_API int DRSA_SetConfig(int login, const void *request);
DRSA_API int DRSA_SetConfigV2(int login, const void *request);
DRSA_API int DRSA_SetConfigV3(int login, const void *request);
DRSA_API int DRSA_SetDetectDeviceListFromNVRCB(int login, K2VDetectProc proc, void *user);
DRSA_API int DRSA_SetScreenSplitMode(int login, int mode);
DRSA_API int DRSA_SetStreamMediaLinkID(int stream, int link);
DRSA_API int DRSA_StreamMediaRawCB(int stream, K2VRawStreamProc proc, void *user);
DRSA_API int DRSA_StringToLattice(const char *text, void *lattice, int size);
DRSA_API int DRSA_TransparentChannelCB(int channel, K2VChannelProc proc, void *user);
DRSA_API int DRSA_TransparentChannelConnect(int *channel, int login, int port);
DRSA_API int DRSA_TransparentChannelDisconnect(int channel);
DRSA_API int DRSA_TransparentChannelWrite(int channel, const void *data, int length);

/* Voice talk: the computer's microphone (opened by the first talk of the
 * process) goes to the device in the codec of request->audio_type (1 G.726
 * at 24 kbit/s, 2 G.711 mu-law, 5 IMA ADPCM; any other type 10001, nothing
 * opened); the device's audio plays on the default output, one output per
 * talk. Connect: 0 with *handle, or an error with *handle -1 (10204 codec
 * not supported, 10205 no audio output, 10101 all ten talks of the process
 * in use, 10007 both talks of the login in use). Disconnect: always 0; no
 * VoiceStreamProc call after it returns. CB: the procedure that sees each
 * block from the device before it is played (null: none); 10206 when the
 * handle has no talk. */
DRSA_API int DRSA_VoiceStreamConnect(int *handle, int login, const VoiceTalkRequest *request);
DRSA_API int DRSA_VoiceStreamDisconnect(int handle);
DRSA_API int DRSA_VoiceStreamCB(int handle, VoiceStreamProc proc, void *user);

/* Fixed answers, kept for callers written against the full family: the
 * first five answer 10100 (not supported), the connects "with port" 1,
 * the multi-type search connects and the talk volume 0 (no handle is made:
 * the out handle becomes -1) and the multi-type search's next 10100. */
DRSA_API int DRSA_StreamStartDecode(int handle);
DRSA_API int DRSA_StreamStopDecode(int handle);
DRSA_API int DRSA_VerifyVersion(int version);
DRSA_API int DRSA_StreamCaptureFile(int handle, const char *path);
DRSA_API int DRSA_StreamThrowBFrame(int handle, int count);
DRSA_API int DRSA_FileDownloadConnectWithPort(int *handle, int login, const void *request, int port);
DRSA_API int DRSA_FileUploadConnectWithPort(int *handle, int login, const void *request, int port);
DRSA_API int DRSA_TransparentChannelConnectWithPort(int *channel, int login, int port, int device_port);
DRSA_API int DRSA_HistoryStreamMultiTypeQueryConnect(int *handle, int login, const void *request);
DRSA_API int DRSA_HistoryStreamMultiTypeQueryConnectEx(int *handle, int login, const void *request, int value1,
                                                       int value2);
DRSA_API int DRSA_HistoryStreamMultiTypeQueryNext(int handle, void *entry);
DRSA_API int DRSA_SetVoiceStreamVolume(int handle, int volume);

#ifdef __cplusplus
}
#endif

#endif
