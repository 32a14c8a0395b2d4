// Which language text stands for a result code, and the code tables of
// the section ACTIONDESCRIPTION.
//
// Client functions return AppErrorCodes: 0 success, negative failure
// (-77..-2 named below). Results of the device access library (10001 and
// up, DeviceResultCode) pass through the client unchanged; both kinds are
// shown with the texts of ERRORDESCRIPTION.
#pragma once

#include <cstdint>
#include <span>

namespace talvoro {

enum AppErrorCode : int {
    kAppOk = 0,
    kAppLiveLimit = -2,  // live-view limit reached
    kAppLiveAlreadyOpen = -3,
    kAppLiveNotOpen = -4,
    kAppNotLoggedIn = -5,
    kAppDeviceInfoFailed = -6,
    kAppDeleteInvalidDevice = -7,
    kAppDeleteFailed = -8,
    kAppInvalidDevice = -11,
    kAppDatabaseError = -12,
    kAppDeviceAlreadyAdded = -13,
    kAppNetworkError = -14,
    kAppReadDeviceInfoFailed = -15,
    kAppDeviceOffline = -16,
    kAppCreateFileFailed = -17,
    kAppAlreadyPlaying = -18,
    kAppNothingToPlay = -19,
    kAppAddressConflict = -20,
    kAppSameAddressAdded = -21,
    kAppMemoryLimit = -22,
    kAppParameterError = -23,
    kAppInvalidAddress = -26,
    kAppEndBeforeStart = -27,
    kAppNoPlaybackDevice = -28,
    kAppInvalidDeviceId = -29,
    kAppNotSameDay = -30,
    kAppNotSupported = -31,
    kAppDefaultAreaDelete = -33,
    kAppRequestFailed = -34,  // also a recording-server status without a code of its own
    kAppCloudServiceError = -35,
    kAppCloudNoAccount = -36,
    kAppCloudWrongPassword = -37,
    kAppFetchingDeviceInfo = -51,
    kAppChannelLimit = -52,
    kAppDeviceLimit = -53,
    kAppUserLimit = -54,
    kAppInvalidPath = -55,
    kAppEmptyUserName = -56,
    kAppWriteFileFailed = -57,
    kAppLibraryNotInitialised = -58,
    kAppSystemError = -59,
    kAppTimedOut = -60,
    kAppInternalError = -61,
    kAppRecordingServiceError = -62,
    kAppWrongOrder = -63,
    kAppUnexpected = -64,
    kAppTooLate = -65,
    kAppNoRecordingService = -66,
    kAppChoosePath = -67,
    kAppNoDiskSpace = -69,
    kAppServiceStartFailed = -70,
    kAppChooseCopyTargets = -71,
    kAppStrategyLoadFailed = -72,
    kAppAccessDenied = -73,
    kAppCloudReply23 = -74,  // cloud service reply codes without a text of their own
    kAppCloudReply24 = -75,
    kAppBoundToOtherAccount = -76,
    kAppNotOwnServer = -77,  // the recording server's port is held by another user's program
};

inline constexpr int kCaptionTextId = 130;  // MSGSTRINGTABLE: every box's caption
inline constexpr int kUnknownErrorTextId = 411;  // ERRORDESCRIPTION: error of no known kind

// ERRORDESCRIPTION id of a DeviceResultCode; 411 for an unlisted code.
int DeviceErrorTextId(int code);
// ERRORDESCRIPTION id of an AppErrorCode; 411 for an unlisted code and
// for anything outside -77..-2.
int AppErrorTextId(int code);
// The id an error box shows: 0 (no box) for 0, DeviceErrorTextId above 0,
// AppErrorTextId for -77..-2, 411 otherwise.
int ErrorTextId(int code);

struct CodeTextId {
    int32_t code;
    int text_id;  // ACTIONDESCRIPTION
};
// Operation-log actions (OpLogEntry action codes), in list order.
std::span<const CodeTextId> ActionTextIds();
// Device-log types and subtypes, in list order (65 pairs; codes 1..7 come
// once as main type and once as system subtype).
std::span<const CodeTextId> DeviceLogTypeTextIds();

}  // namespace talvoro
