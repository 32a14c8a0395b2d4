// The device-settings library's login parameters and the device album's
// calls: which device the following calls work on, the counts and pages of
// its pictures and recordings, and HTTP downloads of its files from its web
// port. Lists travel as commands over the device access library's command
// transfer (DRSA_TransferCGICommand) on the login the parameters name; a
// download is a plain HTTP GET (libcurl) with Basic authorization.
//
// Threads: the login and query attributes are process-wide, guarded by a
// lock; the calls block until the device answered, except
// ConfigurationUIHttpDownload, which runs on a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef DEVICE_SETTINGS_BUILD
#define DEVICE_SETTINGS_API __attribute__((visibility("default")))
#else
#define DEVICE_SETTINGS_API
#endif

// The login parameters (764 bytes, zero-filled by the caller). The pointer
// pair at 240 keeps its 32-bit width: the library never calls through it.
struct CuiLoginParam {
    int32_t value1;  // 1
    int32_t protocol;  // 2 KXP2P, 1 the other protocols
    int32_t device_kind;  // DeviceRecord devtype
    int32_t channel_count;
    uint16_t port;
    uint16_t http_port;
    uint16_t second_port;
    uint16_t reserved0;
    int32_t login_handle;
    char16_t language_id[10];  // the language file's LANGID text, e.g. u"0409"
    char account[32];
    char password[32];
    char device_id[128];
    uint32_t settings_callback;  // not used on this side
    uint32_t settings_user;
    char address[516];
};
static_assert(sizeof(CuiLoginParam) == 764, "the login parameters are 764 bytes");
static_assert(offsetof(CuiLoginParam, login_handle) == 24, "login handle at 24");
static_assert(offsetof(CuiLoginParam, account) == 48, "account at 48");
static_assert(offsetof(CuiLoginParam, address) == 248, "address at 248");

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
// Chooses the device of the following calls (copied); capability unused.
DEVICE_SETTINGS_API int ConfigurationUISetLoginparam(const CuiLoginParam* param, const void* capability);
// Set keeps the query; Get asks the device and fills total. 0 or an error.
DEVICE_SETTINGS_API int ConfigurationUISetSnapshotFileQueryAttr(const CuiFileQueryAttr* attr);
DEVICE_SETTINGS_API int ConfigurationUIGetSnapshotFileQueryAttr(CuiFileQueryAttr* attr);
DEVICE_SETTINGS_API int ConfigurationUISetRecordFileQueryAttr(const CuiFileQueryAttr* attr);
DEVICE_SETTINGS_API int ConfigurationUIGetRecordFileQueryAttr(CuiFileQueryAttr* attr);
// request: "/SnapshotFileList/Pages/%d?Pathtype=%d" (resp. RecordFileList);
// the buffer (kCuiSnapshotPageBytes, resp. kCuiRecordPageBytes) gets the
// page's records of the kept query's time range.
DEVICE_SETTINGS_API int ConfigurationUIGetSnapshotPage(void* buffer, const char* request);
DEVICE_SETTINGS_API int ConfigurationUIGetRecordPage(void* buffer, const char* request);
// Starts a GET of url (10 s to connect; stalls are the caller's to judge
// through the idle calls). 0 when started, else an error. file_name is
// not read (the caller writes the pieces).
DEVICE_SETTINGS_API int ConfigurationUIHttpDownload(const char* url, const char* file_name, const char* user,
                                                    const char* password, CuiHttpDownloadProgress progress,
                                                    void* user_value);
}
