// The executors of a playback cell's commands: open, close, play, pause,
// seek and speed of one recording. Device recordings (history streams of
// the device access library) run on the session's worker; local files run
// on the background job thread, PRV files on a port of the video play
// library (Framix), MP4 files in the media-file player (Cinevok).
//
// An open of a device recording tests and resets the channel's close bit
// before it starts and after each call that can fail: a close queued
// meanwhile makes it give up with result 1, and the stream it created is
// stopped and destroyed. Every open ends in SessionEvent 10 to the notify
// window (high word 0 device, 1 local file).
#pragma once

#include <optional>

#include "background_jobs.h"
#include "session_commands.h"

namespace talvoro {

class DeviceSession;
class IDeviceAccess;
class SessionExecutorTable;

// The notice of a seek run as a command: UM_PLAYBACK_EVENT's wparam.
inline constexpr int kPlaybackSeeked = 15;

// Both routes of each kind: they dispatch on the request's source flags
// (open) or on the tags of the handle (the others).
void ExecuteOpenPlayback(DeviceSession& session, SessionCommand& command);
void ExecuteClosePlayback(DeviceSession& session, SessionCommand& command);
void ExecutePlay(DeviceSession& session, SessionCommand& command);
void ExecutePause(DeviceSession& session, SessionCommand& command);
void ExecuteSeek(DeviceSession& session, SessionCommand& command);
void ExecutePlaybackSpeed(DeviceSession& session, SessionCommand& command);

// The worker's executors.
void RegisterPlaybackExecutors(SessionExecutorTable& table);
// The local players' executors; before the queue starts.
void RegisterPlaybackJobExecutors(BackgroundJobQueue& queue);

// Milliseconds from file_start to target, both local times; 0 when the
// target lies before the file or a time is no time.
int64_t LocalPlayerOffsetMs(const HistoryTime& file_start, const HistoryTime& target);
// What the media-file player is given for a speed value (1 is its 0).
int CinevokSpeed(int speed);
// Pause (1) or resume (0); the library's result for a device stream, else 0.
int RunPause(IDeviceAccess& access, StreamHandle handle, int pause);
// Moves a player to target, without the seek notice. Local players need
// the file's start (without it they go to the file's start).
int RunSeek(IDeviceAccess& access, StreamHandle handle, const std::optional<HistoryTime>& file_start,
            const HistoryTime& target);

}  // namespace talvoro
