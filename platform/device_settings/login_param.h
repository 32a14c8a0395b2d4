// The device-settings library's settings window: the login parameters it
// is given, the window itself and the events it reports back.
//
// ConfigurationUISetLoginparam keeps a copy of the login parameters (and of
// the capability block) for the next ShowSettingsWindow, which runs the
// window modally on the calling (GUI) thread and returns when the operator
// closes it; the caller's event loop keeps running meanwhile. The window
// calls the callback of the login parameters on that thread, only while
// ShowSettingsWindow runs, never after it returned.
//
// The outside library's block is 764 bytes with 32-bit pointers at 240 and
// 244; here both sides are ours, so the fields keep their order and widths
// and the two pointers are native.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cui_blocks.h"

#ifdef DEVICE_SETTINGS_BUILD
#define DEVICE_SETTINGS_WINDOW_API __attribute__((visibility("default")))
#else
#define DEVICE_SETTINGS_WINDOW_API
#endif

// type: the event (below); value: unused (0); payload: the event's block,
// read-only and valid for the call; user: the login parameters' user value.
// Returns 0.
typedef int (*SettingsWindowCallback)(int32_t type, int32_t value, const void* payload, void* user);

// The settings window's login parameters (texts 8-bit, UTF-8 here, zero-ended).
struct CuiLoginParam {
    int32_t login_mode;        // 1
    int32_t protocol;          // 2 KXP2P, 1 the others
    int32_t device_type;       // 1 camera, 3 recorder, ...
    int32_t channel_count;
    uint16_t port;             // command port
    uint16_t http_port;
    uint16_t second_port;      // the login's media port
    uint16_t reserved;
    int32_t login_handle;      // the session's login of the device access library
    char16_t language[10];     // the language file's id, e.g. u"0409"
    char account[32];
    char password[32];
    char device_id[128];
    SettingsWindowCallback callback;
    void* user;
    char address[516];
};
static_assert(offsetof(CuiLoginParam, login_handle) == 24, "the login handle is the seventh word");
static_assert(offsetof(CuiLoginParam, account) == 48 && offsetof(CuiLoginParam, device_id) == 112,
              "the texts keep their places");

// The settings window's account block (Set, no path): the account name and
// its new password. Also the payload of the password event.
#define CUI_CMD_ACCOUNT 90
#define CUI_ACCOUNT_SIZE 72
#define CUI_ACCOUNT_NAME 8        /* text, 32 bytes */
#define CUI_ACCOUNT_PASSWORD 40   /* text, 32 bytes */
#define CUI_ACCOUNT_TEXT_WIDTH 32

// Events of the callback and their payloads.
enum CuiSettingsEvent : int32_t {
    CUI_EVENT_ADDRESS = 2,       // a network block (CUI_NETWORK_SIZE): the new address at 76
    CUI_EVENT_ADDRESS_ALT = 3,   // the same, from the second interface
    CUI_EVENT_PORTS = 4,         // a ports block (CUI_PORTS_SIZE): http at 4, command at 8, media at 12
    CUI_EVENT_PASSWORD = 5,      // an account block (CUI_ACCOUNT_SIZE): account at 8, password at 40
    CUI_EVENT_PTZ = 6,           // a PTZ configuration block (CUI_PTZ_CONFIG_SIZE), passed on
};

extern "C" {
// Keeps a copy of login (and of capability's size bytes; null or 0: none)
// for the next window. 0; 10001 without login.
DEVICE_SETTINGS_WINDOW_API int ConfigurationUISetLoginparam(const CuiLoginParam* login, const void* capability,
                                                          size_t size);
// Shows the window for the last login parameters; returns when it closed:
// 0, 10002 without login parameters, 10003 while a window is open already.
DEVICE_SETTINGS_WINDOW_API int ShowSettingsWindow(void);
// The device of the open window went online (1) or offline (0); nothing
// without an open window.
DEVICE_SETTINGS_WINDOW_API void NotifyDeviceStatus(int online);
}
