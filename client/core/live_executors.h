// The executors that open and close a live cell's streams on a session's
// worker, and attach or detach the frame callback of a second (main-stream)
// connection. The other live executors (stream switch, stream options,
// snapshot, talk, PTZ) come with the live cell.
//
// An open checks the channel's live bit again after each step: a close
// queued meanwhile (which cleared the bit) makes it give up with result 1 and
// leave nothing connected. Every open ends in SessionEvent 2 to the cell
// window; a failed or abandoned one also drops the cell's reference on the
// session.
#pragma once

#include "background_jobs.h"
#include "session_commands.h"

namespace talvoro {

class DeviceSession;

// Player options of every live player the executors open.
inline constexpr int kLivePlayerType = 1;
inline constexpr int kLiveDisplayMode = 1;
inline constexpr uint32_t kLiveColourKey = 0xFFFFFF;
inline constexpr int kLiveDrawKind = 2;
inline constexpr int kLivePlayerWidth = 720;
inline constexpr int kLivePlayerHeight = 576;

void ExecuteOpenLive(DeviceSession& session, SessionCommand& command);
void ExecuteCloseLive(DeviceSession& session, SessionCommand& command);
void ExecuteMediaCallback(DeviceSession& session, SessionCommand& command);

// The MediaCallback work on a payload the caller keeps (an open and a stream
// switch run it inside their own command). The result; a session that is not
// online or is stopped changes nothing and sends no reply.
int RunMediaCallback(DeviceSession& session, MediaCallbackPayload& request);

}  // namespace talvoro
