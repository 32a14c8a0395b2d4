// The device-settings library configuration_ui_based_omnivane, stand-in:
// reading and changing device settings by command (cui_blocks.h) on a
// login of the device access library. Each command travels as one
// configuration block: on a K2V login through DRSA_GetConfigV3 /
// DRSA_SetConfigV3 of libOmnivane.so, on a KXP2P login as the body of an
// HTTP exchange (GET or PUT /cgi-bin/configBlock.cgi?block=B&channel=C,
// GET with &length=N) through DRSA_TransferCGICommand; on an ONVIF login
// the same exchange, which the device access library answers through the
// ONVIF library's operations for the blocks those reach (others:
// DRSA_ERR_NOT_SUPPORTED, 10100). The library checks
// the command and its path and passes the block's bytes through as the
// device holds them.
//
// Threads: every call runs on the caller's thread and blocks until the
// device answered (at most the device access library's command time-out).
// A CCommonComandSender is used by one thread at a time; any number may
// exist at once. Nothing is kept between calls but the login given to Init.
//
// Results: 0, or a DeviceResultCode: 10001 a bad command, path, buffer or
// size; 10002 Get or Set before Init; 10100 a login of another protocol;
// otherwise the device access library's result (a K2V library code such as
// 7, or over KXP2P 10240, for a block the device lacks).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cui_blocks.h"

#ifdef DEVICE_SETTINGS_BUILD
#define DEVICE_SETTINGS_API __attribute__((visibility("default")))
#else
#define DEVICE_SETTINGS_API
#endif

// The login a sender works on (764 bytes, zero-filled by the caller).
struct _CUI_LOGIN_PARAM {
    int32_t reserved0;
    int32_t login_mode;    // 1: a login of the device access library
    int32_t protocol;      // 1 K2V, 2 KXP2P, 3 ONVIF
    int32_t reserved1[3];
    int32_t login_handle;  // its LoginHandle
    uint8_t reserved2[736];
};
static_assert(sizeof(_CUI_LOGIN_PARAM) == 764, "the login parameter is 764 bytes");
static_assert(offsetof(_CUI_LOGIN_PARAM, login_handle) == 24, "the login handle is the seventh word");

inline constexpr int32_t kCuiProtocolK2V = 1;
inline constexpr int32_t kCuiProtocolKXP2P = 2;
inline constexpr int32_t kCuiProtocolOnvif = 3;

class DEVICE_SETTINGS_API CCommonComandSender {
public:
    CCommonComandSender() = default;
    ~CCommonComandSender() = default;
    CCommonComandSender(const CCommonComandSender&) = delete;
    CCommonComandSender& operator=(const CCommonComandSender&) = delete;

    // Takes the login (copied); 10001 without one or with login_mode not 1.
    int Init(const _CUI_LOGIN_PARAM* login);
    // Reads the command's block into buffer: *size bytes wanted (1 to
    // 524,288); bytes the device does not send are zero. index and
    // sub_index are not read (callers pass 0). path: as cui_blocks.h lists
    // for the command, null for commands without one.
    int Get(int command, int index, int sub_index, const char* path, void* buffer, int* size);
    // Writes the command's block: *size bytes of buffer (0 and null for the
    // commands without a block). direction: 0 (callers pass 0).
    int Set(int command, int index, int sub_index, const char* path, const void* buffer, int* size, int direction);

private:
    bool ready_ = false;
    int32_t protocol_ = 0;
    int32_t login_ = -1;
};

extern "C" {
// Readies the library; 0. The client calls it once at start and does not
// look at the result.
DEVICE_SETTINGS_API int LoadOmnivaneAndInitFunction(void);
// Seconds east of UTC of a device's time-zone text: "GMT" or "UTC", alone
// or followed by a sign, 1 or 2 digits of hours (0 to 14) and optionally
// ":" and 2 digits of minutes (0 to 59), without case. Any other text: 0.
DEVICE_SETTINGS_API int CGITimeZoneStringToSeconds(const char* text);
}
