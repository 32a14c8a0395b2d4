// The C++ side of each group of Tarnlink_ functions; exports.cpp wraps
// them. Each returns 0 or a TARNLINK_ERR_* and may throw only
// std::bad_alloc, which the wrapper maps.
#pragma once

#include "tarnlink.h"

namespace tarnlink {

int Start();
int Stop();
int UserLogin(int* login, const TarnlinkLoginInfo* info);
int UserLogout(int login);

int GetConfig(int login, int version, int block, int channel, uint8_t* data, int length);
int SetConfig(int login, int version, int block, int channel, const uint8_t* data, int length);

int RealStreamConnect(int* stream, int login, const TarnlinkLiveRequest* req);
int RealStreamDisconnect(int stream);
int StreamMediaControl(int stream, int command);
int StreamMediaCB(int stream, TarnlinkStreamProc cb, void* user);
int ForceIFrame(int login, int channel);

int PtzControl(int login, int channel, int command, int p1, int p2, int p3, int p4);

int SubscribeEvent(int login, int mask, TarnlinkEventProc cb, void* user);
int SubscribeEventEx(int login, int mask, TarnlinkEventExProc cb, void* user);
int UnSubscribeEvent(int login, int mask);

int ProbeStart(const void* ports, TarnlinkProbeProc cb);
int ProbeRefresh();
int ProbeStop();

}  // namespace tarnlink
