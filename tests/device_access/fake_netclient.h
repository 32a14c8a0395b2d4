// A scripted ONVIF client library: the netclient_ functions of netclient.h
// for tests of the device access library. Logins take slots at once and
// report through their status callbacks when a test fires an event;
// streams keep their frame callbacks for the test to fire; probing calls
// the probe callback with the scripted answers on a thread of its own, as
// the library's probe thread would.
#pragma once

#include <netclient.h>

#include <string>
#include <vector>

namespace fake_netclient {

// Clears every slot, call count and scripted answer (no probe may run).
void Reset();
// Answers of the next probe runs.
void SetProbeAnswers(std::vector<OnvifProbeRecord> answers);
// Probe runs started, and whether one is running.
int ProbeStarts();
bool Probing();
// Waits until the current probe run has delivered every answer.
void WaitProbeDelivered();
// "name(args)" of each call, in order.
std::vector<std::string> Calls();
// Fires the status callback of a slot / the frame callback of a stream.
void FireStatus(int slot, int event, int data);
int FireFrame(int slot, int stream_index, FrameInfo* info, const MediaFrameHeader* header, uint8_t* frame,
              int length);
// The answer of netclient_check_password.
void SetPasswordResult(int result);

}  // namespace fake_netclient
