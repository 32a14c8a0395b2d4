/* The exported functions of the device access library (Omnivane). Every
 * function returns a DeviceResultCode (0 success); handles are ints, -1
 * none. Callbacks run on the library's (its protocol libraries') threads;
 * none arrives after the matching disconnect, destroy, unsubscribe, logout
 * or clean-up has returned. */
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
/* LibraryAttributeId 1..6, passed to the protocol libraries; always 0. */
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

#ifdef __cplusplus
}
#endif

#endif
