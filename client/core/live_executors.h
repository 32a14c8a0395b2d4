// The executors of a live cell's commands on a session's worker: open and
// close its streams, attach or detach the frame callback of a second
// (main-stream) connection, switch between sub and main stream, change a
// KXP2P stream's quality, snapshots (device streams on the worker, local
// players on the job thread), voice talk and PTZ.
//
// An open checks the channel's live bit again after each step: a close
// queued meanwhile (which cleared the bit) makes it give up with result 1 and
// leave nothing connected. Every open ends in SessionEvent 2 to the cell
// window; a failed or abandoned one also drops the cell's reference on the
// session.
#pragma once

#include <functional>

#include "background_jobs.h"
#include "session_commands.h"

namespace talvoro {

class DeviceSession;

// Player options of every device-stream player the executors open (live
// and playback).
inline constexpr int kLivePlayerType = 1;
inline constexpr int kLiveDisplayMode = 1;
inline constexpr uint32_t kLiveColourKey = 0xFFFFFF;
inline constexpr int kLiveDrawKind = 2;
inline constexpr int kLivePlayerWidth = 720;
inline constexpr int kLivePlayerHeight = 576;

// The device audio type every talk asks for (G.711 mu-law).
inline constexpr int32_t kTalkAudioType = 2;

void ExecuteOpenLive(DeviceSession& session, SessionCommand& command);
void ExecuteCloseLive(DeviceSession& session, SessionCommand& command);
void ExecuteMediaCallback(DeviceSession& session, SessionCommand& command);
// Sub to main or back; SessionEvent 4 (high word the result, lparam the
// main flag) in every case.
void ExecuteSwitchStream(DeviceSession& session, SessionCommand& command);
// A KXP2P stream's quality on its one connection; SessionEvent 9 on success.
void ExecuteStreamOptions(DeviceSession& session, SessionCommand& command);
// Device-stream snapshots on the worker (stream_helpers.h, RunSnapshot).
void ExecuteSnapshot(DeviceSession& session, SessionCommand& command);
// TalkStart (the command's value: low 16 bits a channel, used when the high
// 16 bits are not 0) and TalkStop; both relay UM_TALK_STATE.
void ExecuteTalkStart(DeviceSession& session, SessionCommand& command);
void ExecuteTalkStop(DeviceSession& session, SessionCommand& command);
void ExecutePtz(DeviceSession& session, SessionCommand& command);

// The verdict of an open (live or playback) after a step that can fail:
// -1 go on; else the open's result: the step's, or 1 when the session
// stopped or cancelled() (a close queued meanwhile) says so.
int OpenStepVerdict(const DeviceSession& session, int rc, const std::function<bool()>& cancelled);

class SessionExecutorTable;
// All of the above into a table.
void RegisterLiveExecutors(SessionExecutorTable& table);
// The job-route Snapshot (local players' ports and media-file handles) into
// the background job queue; before it starts.
void RegisterLiveJobExecutors(BackgroundJobQueue& queue);

// The MediaCallback work on a payload the caller keeps (an open and a stream
// switch run it inside their own command). The result; a session that is not
// online or is stopped changes nothing and sends no reply.
int RunMediaCallback(DeviceSession& session, MediaCallbackPayload& request);

}  // namespace talvoro
