// The C++ side of each group of KXP2PLink_ functions; exports.cpp wraps
// them. Each returns 0 or a KXP2PLINK_ERR_* and may throw only
// std::bad_alloc, which the wrapper maps.
#pragma once

#include "kxp2plink.h"

namespace kxp2plink {

// SHIM in exports.cpp reaches these functions by name, so a renamed function or a changed
// parameter list has to be followed there.
int Start(const KXP2PLinkStartBlock* block);
int Stop();
int SetAttribute(int attribute, int value);

int UserLogin(int* login, const KXP2PLinkLoginBlock* block);
int UserLogout(int login);
// info is untyped, so the compiler accepts a pointer to anything; by kxp2plink.h it is a
// KXP2PLinkSessionInfo of 64 bytes.
int GetSessionInfo(int login, void* info);
int GetDeviceInfoBlock(int login, KXP2PLinkDeviceInfo* info);
int PtzControl(int login, int channel, int command, int p1, int p2, int p3, int p4);
int SetDeviceStatusCB(int login, KXP2PLinkStatusProc cb, void* user);
int SubscribeEvent(int login, int mask, KXP2PLinkEventProc cb, void* user);
int UnSubscribeEvent(int login, int mask);
int GetQuality(int login, int channel, KXP2PLinkQualityBlock* block);
int SetQuality(int login, int channel, const KXP2PLinkQualityBlock* block);

int RealStreamConnect(int* stream, int login, const KXP2PLinkLiveRequest* request);
int RealStreamDisconnect(int stream);
int StreamMediaCB(int stream, KXP2PLinkFrameProc cb, void* user);
int SetAudio(int stream, bool on);

int HistoryStreamCreate(int* stream, int login, const KXP2PLinkPlaybackRequest* request, int flags);
int HistoryStreamDestroy(int stream);
int HistoryStreamCB(int stream, KXP2PLinkFrameProc cb, void* user);
int HistoryStreamControl(int stream, int command);
int HistoryStreamPosition(int stream, const void* position);
// The sign of speed chooses the direction of the change: by kxp2plink.h, a recorded minute takes
// 15 seconds at 4 and four minutes at -4, while 0 and 1 both mean real time.
int HistoryStreamSetSpeed(int stream, int speed);

int QueryConnect(int* search, int login, const void* request);
int QueryDisconnect(int search);
int QueryNext(int search, void* answer);
// By kxp2plink.h, answer needs room for 32 characters and gets no closing zero, so it must not be
// read as a C string: day 1 is answer[0] and day 31 is answer[30].
int DataExistCheck(int login, int channel, const void* request, char* answer);

int VoiceStreamConnect(int* talk, int login, const void* request);
int VoiceStreamDisconnect(int talk);
int VoiceStreamControl(int talk, int on);
int VoiceStreamCB(int talk, KXP2PLinkTalkProc cb, void* user);
// data points at a KXP2PLinkVoiceData, which holds the pointer and length of the audio, not at the
// audio bytes themselves.
int VoiceStreamSend(int talk, const void* data);

int TransferCGICommand(int login, const char* request, int length, char** reply, int* reply_length);
int ReleaseTransferCGIBuf(char* reply);

int DownloadConnect(int* handle, int login, const char* remote_path, int* value, KXP2PLinkDownloadProc cb,
                    void* user);
int DownloadControl(int handle, int command);
int DownloadDisconnect(int handle);
int UploadConnect(int* upload, int login, const KXP2PLinkUploadRequest* request);
int UploadControl(int upload, int command);
int UploadDisconnect(int upload);
int UploadCB(int upload, KXP2PLinkUploadProc cb, void* user);

}  // namespace kxp2plink
