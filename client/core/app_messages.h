// The client's closing flag, its process-wide ready flags and the seam
// through which GUI-free code posts private messages to windows. The main
// window installs the port (its typed message hub) at start-up; until then,
// and once closing began, nothing is posted.
//
// Messages carry either plain values (wparam, lparam) or a heap payload that
// the message owns: a post has one owner, a relay to every panel shares one
// payload among its receivers. An owned payload is freed whenever its
// message is dropped (no port, closing, a refusing port, a closed window),
// and after the last receiver of a delivered one has handled it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace talvoro {

// Private messages posted by the common helpers.
inline constexpr unsigned kUmRelay = 0x490;        // UM_RELAY
inline constexpr unsigned kUmSessionEvent = 0x491;          // UM_SESSION_EVENT
inline constexpr unsigned kUmPlaybackEvent = 0x494;         // UM_PLAYBACK_EVENT

// Account changes relayed to the panels. UM_USER_LIST_CHANGED: wparam the
// kind (1 added, 2 deleted, 3 changed), lparam the user id, or for kind 2
// the address of a zero-terminated int32_t list of ids, valid only while
// the relay is sent. UM_USER_SWITCHED: another user logged in.
inline constexpr unsigned kUmUserListChanged = 0x49B;       // UM_USER_LIST_CHANGED
inline constexpr unsigned kUmUserSwitched = 0x49C;          // UM_USER_SWITCHED

// Messages that device sessions and the device registry relay to the panels
// (the RelayMessage's message; wparam / lparam as noted).
inline constexpr unsigned kUmDeviceListChanged = 0x483;     // device or area id / change type
inline constexpr unsigned kUmAlarmEvent = 0x484;            // payload AlarmEvent (alarm_event.h)
inline constexpr unsigned kUmDeviceStatus = 0x489;          // device id / login code, -20 offline
inline constexpr unsigned kUmDeviceChannelsLoaded = 0x48B;  // device id / 0
inline constexpr unsigned kUmAutoOpenVideo = 0x496;         // 0 / device id
inline constexpr unsigned kUmCloseDeviceStreams = 0x497;    // 0 / device id
inline constexpr unsigned kUmDeviceReady = 0x49F;           // 0 / device id
inline constexpr unsigned kUmChannelPlayState = 0x48A;     // device id / channel << 16 | 1 open, 0 closed
inline constexpr unsigned kUmTalkState = 0x48E;            // talk value / device id
inline constexpr unsigned kUmFileSaved = 0x492;            // 0 / 0, payload SavedFilePayload (the path)
inline constexpr unsigned kUmPlayFileEnd = 0x47E;          // to a playback cell: its local file ended
// Posted by a modal dialog to its opener when it starts: lparam the
// dialog's window, to which the opener then forwards device notifications
// (kNoWindow: no more).
inline constexpr unsigned kUmRegisterNotifyWindow = 0x508;  // UM_REGISTER_NOTIFY_WINDOW
// Posted by a session's worker to a live cell: wparam the stream type.
inline constexpr unsigned kUmSwitchStream = 0x509;

// Between a cell, its video surface and its grid. UM_CELL_FOCUS: wparam 1
// drag start, 0 click / lparam the cell; UM_CELL_DBLCLK: 0 / 0;
// UM_CELL_OPENED: 0 / the cell; UM_CELL_CLOSED: channel / device id.
inline constexpr unsigned kUmCellFocus = 0x480;
inline constexpr unsigned kUmCellDblClk = 0x481;
inline constexpr unsigned kUmCellClosed = 0x48F;
inline constexpr unsigned kUmCellOpened = 0x495;

// The main window's own messages and what it sends its panels.
// UM_ALARM_FILTER: wparam an AlarmTypeBit, lparam 1 on, 0 off (to the
// panels: the whole mask); UM_ALARM_REMOVE: 0 / 0 clears the alarm list (to
// the panels also 1 / the dropped record's address, its payload the record);
// UM_OPLOG_WRITE: payload OpLogPayload (op_log.h); UM_LIVE_ERROR: 0 / error
// code, for the live page; UM_BUSY: 1 busy, 0 done; UM_USER_LOGGING_OUT:
// sent to every panel before another user logs in.
inline constexpr unsigned kUmAlarmFilter = 0x485;           // UM_ALARM_FILTER
inline constexpr unsigned kUmAlarmRemove = 0x486;           // UM_ALARM_REMOVE
inline constexpr unsigned kUmOpLogWrite = 0x487;            // UM_OPLOG_WRITE
inline constexpr unsigned kUmUserLoggingOut = 0x48D;        // UM_USER_LOGGING_OUT
inline constexpr unsigned kUmLiveError = 0x493;             // UM_LIVE_ERROR
inline constexpr unsigned kUmBusy = 0x49E;                  // UM_BUSY

// A window as the hub knows it; 0 is the main window, kNoWindow none.
using WindowId = intptr_t;
inline constexpr WindowId kMainWindow = 0;
inline constexpr WindowId kNoWindow = -1;

// A heap record carried by a message and owned by it.
struct MessagePayload {
    virtual ~MessagePayload() = default;
};

// A message for every panel, forwarded by the main window. The payload, when
// there is one, is shared by all receivers and freed after the last of them
// (or with the record when it is dropped).
struct RelayMessage {
    int send = 0;  // not 0: delivered synchronously
    unsigned message = 0;
    intptr_t wparam = 0;
    intptr_t lparam = 0;
    std::shared_ptr<MessagePayload> payload = nullptr;
};

class IMessagePort {
public:
    virtual ~IMessagePort() = default;
    // Queued delivery on the GUI thread; false when the window is gone.
    virtual bool Post(WindowId window, unsigned message, intptr_t wparam, intptr_t lparam) = 0;
    // UM_RELAY carrying its record; the hub owns the record from here on.
    virtual bool Relay(const RelayMessage& relay) = 0;
    // A post owning its payload; false when the message was dropped, which
    // frees the payload. A port without owned messages refuses them all.
    virtual bool PostOwned(WindowId window, unsigned message, intptr_t wparam, std::unique_ptr<MessagePayload> payload)
    {
        (void)window, (void)message, (void)wparam, (void)payload;
        return false;
    }
    // The client has begun to close (SetAppClosing): a port that makes
    // senders wait for their handler lets them go, since the handler may
    // never run now.
    virtual void Closing() {}
};

// Installs the port (null: none). The port must outlive every poster.
void SetMessagePort(IMessagePort* port);

// The client has begun to close: nothing more is posted. Also wakes every
// thread waiting on the process's ready flags.
void SetAppClosing(bool closing);
bool IsAppClosing();
// The client-wide count of live cells recording locally (raised when a
// cell's recording starts, lowered when it stops); the shut-down waits for
// it to fall to 0.
void AddRecordingCell(int delta);
int RecordingCellCount();

// send_flag not 0: the relay is sent, else posted, to the main window.
void PostRelayMessage(int send_flag, unsigned message, intptr_t wparam, intptr_t lparam);
void PostSessionEvent(intptr_t lparam, intptr_t wparam, WindowId window);
void PostPlaybackEvent(intptr_t lparam, intptr_t wparam);
// Any other private message to one window.
void PostWindowMessage(WindowId window, unsigned message, intptr_t wparam, intptr_t lparam);

// The same with an owned payload. False (and the payload freed before the
// call returns) when nothing was posted.
bool PostRelayPayload(int send_flag, unsigned message, intptr_t wparam, std::shared_ptr<MessagePayload> payload);
bool PostOwnedMessage(WindowId window, unsigned message, intptr_t wparam, std::unique_ptr<MessagePayload> payload);

// A UM_SESSION_EVENT wparam: the event code in the low word, a value in the
// high word.
inline intptr_t SessionEventWord(int code, int high)
{
    return intptr_t((uint32_t(uint16_t(high)) << 16) | uint16_t(code));
}

// A flag that threads wait on with their own stop condition and a time-out.
// Set, Clear and Wake notify every waiter, so a thread whose stop flag was set
// before Wake leaves its wait at once.
class ProcessFlag {
public:
    void Set();
    void Clear();
    bool IsSet() const;
    // Waits until the flag is set, stop() says true or the client closes,
    // for at most timeout_ms (< 0: no limit). True when the flag is set.
    bool Wait(const std::function<bool()>& stop, int timeout_ms) const;
    // Lets waiters look at their stop conditions again.
    void Wake();

private:
    std::atomic<bool> set_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
};

// The library-ready latch: set once when the device access library has been
// started (the library start thread), never cleared. Device workers and the
// LAN probe wait on it before their first device call.
ProcessFlag& LibraryReady();
void SetLibraryReady();
bool IsLibraryReady();

// The main window's panels exist and the live page was shown: the login step
// waits for it before it asks the live page to open or restore cells.
ProcessFlag& PanelsReady();
void SetPanelsReady(bool ready);
bool ArePanelsReady();

}  // namespace talvoro
