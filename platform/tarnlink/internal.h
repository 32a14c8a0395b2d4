// The C++ side of each group of Tarnlink_ functions; exports.cpp wraps
// them. Each returns 0 or a TARNLINK_ERR_* and may throw only
// std::bad_alloc, which the wrapper maps.
#pragma once

#include "tarnlink.h"

namespace tarnlink {

// Only raises the started flag; a second call without a Stop between answers ALREADY_STARTED.
// Starting again after a Stop is allowed.
int Start();
// Answers 0 even when the library was not started. The caller's stream, search, transfer and login
// ids are unknown afterwards.
int Stop();
int UserLogin(int* login, const TarnlinkLoginInfo* info);
int UserLogout(int login);

int GetConfig(int login, int version, int block, int channel, uint8_t* data, int length);
int SetConfig(int login, int version, int block, int channel, const uint8_t* data, int length);

// *stream stays -1 until the connect has succeeded, so a failed call leaves no usable id. A
// transport other than 1 gets NOT_SUPPORTED, and a nonzero media_port in the request replaces the
// one the login supplies.
int RealStreamConnect(int* stream, int login, const TarnlinkLiveRequest* req);
int RealStreamDisconnect(int stream);
// A live stream takes 1 for media on and 2 for off, and BAD_ARG answers other values. Its media is
// off after the connect, so no frame is delivered before a 1.
int StreamMediaControl(int stream, int command);
int StreamMediaCB(int stream, TarnlinkStreamProc cb, void* user);
int ForceIFrame(int login, int channel);

int VoiceStreamConnect(int* talk, int login, const TarnlinkTalkRequest* req);
int VoiceStreamDisconnect(int talk);
int VoiceStreamCB(int talk, TarnlinkVoiceProc cb, void* user);
int VoiceStreamSend(int talk, const TarnlinkVoiceBlock* block);

int PtzControl(int login, int channel, int command, int p1, int p2, int p3, int p4);

int SubscribeEvent(int login, int mask, TarnlinkEventProc cb, void* user);
int SubscribeEventEx(int login, int mask, TarnlinkEventExProc cb, void* user);
int UnSubscribeEvent(int login, int mask);

// ports may be null for the defaults. A null cb is refused before a running probe is touched;
// otherwise that probe is stopped first.
int ProbeStart(const void* ports, TarnlinkProbeProc cb);
int ProbeRefresh();
int ProbeStop();
// credentials is a 32-byte account field with the password right behind it, so it must be readable
// past byte 32. The call blocks for up to the command timeout.
int ProbeGetConfig(const uint8_t* mac, int probe_kind, const char* credentials, void* buffer);
int ProbeSetConfig(const uint8_t* mac, int probe_kind, const char* credentials, void* buffer);

int HistoryStreamCreate(int* stream, int login, const void* request, int flags, bool multi_type);
int HistoryStreamDestroy(int stream);
int HistoryStreamCB(int stream, TarnlinkStreamProc cb, void* user);
int HistoryStreamPosition(int stream, int mode, const void* position);
int HistoryStreamSetSpeed(int stream, int speed);
int HistoryStreamSync(const int* streams, int count);
int HistoryStreamUnSync(int stream);
int GetFileHeader(int value, void* buffer, void* length);

int SearchConnect(int* search, int login, const void* request, bool log);
int SearchDisconnect(int search, bool log);
int SearchNext(int search, void* answer, bool log);
int DataExistCheck(int login, int channel, int types, int value2, const void* request, void* result);

int TransferConnect(int* handle, int login, const void* request, bool upload);
int TransferControl(int handle, int command, bool upload);
int TransferDisconnect(int handle, bool upload);
int TransferCallback(int handle, TarnlinkUploadProc up, TarnlinkDownloadProc down, void* user, bool upload);

int TransparentData(int login, const void* request, int length, void** reply, int* reply_length);
int ReleaseTransparentData(void* buffer);

}  // namespace tarnlink
