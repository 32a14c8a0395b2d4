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

// type: the event (below); value: the channel of a PTZ or name event, else 0;
// payload: the event's block,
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
    CUI_EVENT_PTZ = 6,           // a PTZ configuration block (CUI_PTZ_CONFIG_SIZE) of the channel in value
    CUI_EVENT_CHANNEL_NAME = 7,  // a multi-line OSD block (CUI_MULTI_OSD_SIZE) the device took for the
                                 // channel in value: its on-screen name at 88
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

// ---- The device album's calls: counts and pages of the device's pictures
// and recordings over command transfer (DRSA_TransferCGICommand) on the
// login the parameters above name, and HTTP downloads (libcurl, Basic
// authorization) from its web port. These may run on any thread.

// The album's query (148 bytes): the library fills total.
struct CuiFileQueryAttr {
    int32_t value1;  // 1
    int32_t total;
    int32_t page_size;  // 50
    int32_t value2;  // 1
    int32_t value3;  // 480
    char start[64];  // "%d%02d%02d %02d%02d%02d"
    char end[64];
};
static_assert(sizeof(CuiFileQueryAttr) == 148, "the query is 148 bytes");

// Page records: a buffer holds a leading 32-bit word and then records; the
// first with present 0 ends the page.
#pragma pack(push, 1)
struct CuiSnapshotRecord {
    int32_t present;
    char folder[64];
    char name[32];
    char time[32];
    int32_t size;
};
struct CuiRecordRecord {
    int32_t present;
    char folder[64];
    char name[32];
    char start[32];
    char end[32];
    int32_t size;
};
#pragma pack(pop)
static_assert(sizeof(CuiSnapshotRecord) == 136, "a picture record is 136 bytes");
static_assert(sizeof(CuiRecordRecord) == 168, "a recording record is 168 bytes");
inline constexpr size_t kCuiSnapshotPageBytes = 4 + 1000 * sizeof(CuiSnapshotRecord);  // 136,004
inline constexpr size_t kCuiRecordPageBytes = 4 + 500 * sizeof(CuiRecordRecord);  // 84,004

// Progress of a download, on the download's thread:
//   length > 0: a piece of the file (total: the size the device announced,
//               0 when it announced none); return nonzero to stop;
//   length < 0: no data for a while (about once a second); nonzero stops;
//   data null and length 0: the end; total above 0 on success (the bytes
//               received, at least 1), else 0 or less (-10209 a time-out).
// Nothing follows the end.
typedef int (*CuiHttpDownloadProgress)(int64_t total, const void* data, int length, void* user);

inline constexpr int kCuiErrTimeout = 10209;
inline constexpr int kCuiErrBadArgument = 10001;
inline constexpr int kCuiErrNoLogin = 10002;

extern "C" {
// Set keeps the query; Get asks the device and fills total. 0 or an error.
DEVICE_SETTINGS_WINDOW_API int ConfigurationUISetSnapshotFileQueryAttr(const CuiFileQueryAttr* attr);
DEVICE_SETTINGS_WINDOW_API int ConfigurationUIGetSnapshotFileQueryAttr(CuiFileQueryAttr* attr);
DEVICE_SETTINGS_WINDOW_API int ConfigurationUISetRecordFileQueryAttr(const CuiFileQueryAttr* attr);
DEVICE_SETTINGS_WINDOW_API int ConfigurationUIGetRecordFileQueryAttr(CuiFileQueryAttr* attr);
// request: "/SnapshotFileList/Pages/%d?Pathtype=%d" (resp. RecordFileList);
// the buffer (kCuiSnapshotPageBytes, resp. kCuiRecordPageBytes) gets the
// page's records of the kept query's time range.
DEVICE_SETTINGS_WINDOW_API int ConfigurationUIGetSnapshotPage(void* buffer, const char* request);
DEVICE_SETTINGS_WINDOW_API int ConfigurationUIGetRecordPage(void* buffer, const char* request);
// Starts a GET of url (10 s to connect; stalls are the caller's to judge
// through the idle calls). 0 when started, else an error. file_name is
// not read (the caller writes the pieces).
DEVICE_SETTINGS_WINDOW_API int ConfigurationUIHttpDownload(const char* url, const char* file_name, const char* user,
                                                    const char* password, CuiHttpDownloadProgress progress,
                                                    void* user_value);
}
