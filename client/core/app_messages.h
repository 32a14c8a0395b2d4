// The client's closing flag and the seam through which GUI-free code posts
// private messages to windows. The main window installs the port (its
// typed message hub) at start-up; until then, and once closing began,
// nothing is posted.
#pragma once

#include <cstdint>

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

// A window as the hub knows it; 0 is the main window.
using WindowId = intptr_t;
inline constexpr WindowId kMainWindow = 0;

// A message for every panel, forwarded by the main window.
struct RelayMessage {
    int send = 0;  // not 0: delivered synchronously
    unsigned message = 0;
    intptr_t wparam = 0;
    intptr_t lparam = 0;
};

class IMessagePort {
public:
    virtual ~IMessagePort() = default;
    // Queued delivery on the GUI thread; false when the window is gone.
    virtual bool Post(WindowId window, unsigned message, intptr_t wparam, intptr_t lparam) = 0;
    // UM_RELAY carrying its record; the hub owns the record from here on.
    virtual bool Relay(const RelayMessage& relay) = 0;
};

// Installs the port (null: none). The port must outlive every poster.
void SetMessagePort(IMessagePort* port);

// The client has begun to close: nothing more is posted.
void SetAppClosing(bool closing);
bool IsAppClosing();

// send_flag not 0: the relay is sent, else posted, to the main window.
void PostRelayMessage(int send_flag, unsigned message, intptr_t wparam, intptr_t lparam);
void PostSessionEvent(intptr_t lparam, intptr_t wparam, WindowId window);
void PostPlaybackEvent(intptr_t lparam, intptr_t wparam);

}  // namespace talvoro
