/* Tarnlink: the network-client library of the K2V device protocol.
 *
 * libTarnlink.so speaks K2V to devices over TCP (commands, live media,
 * playback, searches, file and command transfers) and UDP (LAN probe and
 * probe configuration); the wire format is in PROTOCOL.md beside this
 * header. Every function returns 0 or a TARNLINK_ERR_* code and never
 * throws.
 *
 * Threads. The library runs its own threads: one reader per login (replies,
 * events, heartbeats, reconnection), one event thread per login that has a
 * subscription, one reader per live or playback stream (its frame callback
 * runs there), one thread per file transfer while it runs (its progress
 * callback runs there), and one probe thread while a probe runs. Searches,
 * the day map, command transfer and the probe configuration run on the
 * caller's thread. Callbacks run on those threads,
 * never on the caller's, and never with a library lock held that a call
 * from inside the callback would need: a callback may call any Tarnlink_
 * function, including the disconnect or unsubscribe of its own stream or
 * login (that call then cannot wait for the running callback, which is the
 * caller itself; it returns at once and the object ends when the callback
 * returns). Nor can a playback stream's own frame callback wait for the
 * device's answer to a play, pause, positioning or speed of that stream
 * (it would come on the callback's own thread): from there these calls
 * send the command and return; 0 then says it was sent.
 *
 * Stopping callbacks. Tarnlink_RealStreamDisconnect,
 * Tarnlink_HistoryStreamDestroy, Tarnlink_StreamMediaCB and
 * Tarnlink_HistoryStreamCB (with a new or null callback),
 * Tarnlink_StreamMediaControl (off), Tarnlink_HistoryStreamPosition,
 * Tarnlink_FileUploadDisconnect, Tarnlink_FileDownloadDisconnect,
 * Tarnlink_UnSubscribeEvent, Tarnlink_UserLogout, Tarnlink_DeviceProbeStopV2
 * and Tarnlink_Stop wait until a callback of theirs that is running has
 * returned, and none of theirs is called after they return. They do so by
 * taking the per-stream / per-login callback lock that the library holds
 * around each callback (a recursive lock, so the callback's own thread may
 * call them).
 *
 * Blocking. A call that talks to the device waits at most the command
 * time-out (attribute 2, default 10000 ms) for the answer, plus the connect
 * time-out (attribute 1, default 5000 ms) when it opens a connection; a
 * call that waits for a callback waits as long as that callback runs.
 *
 * Device loss. A login survives the loss of its device: the library sees
 * the loss (connection closed, or nothing heard for three heartbeat
 * intervals), calls the event callback with TARNLINK_EVENT_OFFLINE (2),
 * logs in again every reconnect interval with the stored account, and calls
 * it with TARNLINK_EVENT_ONLINE (4) once it is back. Live streams do not
 * survive it: their frames stop and the caller connects them again after
 * event 4; playback streams, searches and transfers end likewise (calls on
 * them fail; a transfer reports its failure to its callback). Calls made
 * while the device is away return TARNLINK_ERR_OFFLINE. A logout ends the
 * login's streams, searches and transfers.
 *
 * Memory. Records passed to a callback belong to the library and are valid
 * only during the call. Records the caller passes are read or filled during
 * the call only. The library keeps the login password in memory while the
 * login lives (it needs it to log in again) and never writes it anywhere.
 */
#ifndef TALVORO_TARNLINK_H
#define TALVORO_TARNLINK_H

#include <media_frame.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TARNLINK_BUILD)
#define TARNLINK_API __attribute__((visibility("default")))
#else
#define TARNLINK_API
#endif

/* ---- Result codes --------------------------------------------------------
 * The device access library translates them with its K2V table. */
enum {
    TARNLINK_OK = 0,
    TARNLINK_ERR_FAILED = 1,            /* failure without a better code */
    TARNLINK_ERR_BAD_LOGIN = 3,         /* unknown login id */
    TARNLINK_ERR_BAD_ARG = 4,           /* null pointer, value out of range */
    TARNLINK_ERR_NO_MEMORY = 5,
    TARNLINK_ERR_BAD_STREAM = 6,        /* unknown stream id */
    TARNLINK_ERR_DEVICE = 7,            /* the device refused the request */
    TARNLINK_ERR_NO_RESOURCE = 8,       /* device or library has no free slot */
    TARNLINK_ERR_TIMEOUT = 9,           /* no answer within the command time-out */
    TARNLINK_ERR_NOT_SUPPORTED = 10,    /* not offered by this library */
    TARNLINK_ERR_DEVICE_UNSUPPORTED = 11, /* the device does not know the request */
    TARNLINK_ERR_NOT_STARTED = 12,
    TARNLINK_ERR_ALREADY_STARTED = 13,
    TARNLINK_ERR_CONNECT = 14,          /* TCP connect failed or timed out */
    TARNLINK_ERR_SEND = 15,             /* connection lost while sending */
    TARNLINK_ERR_RECV = 16,             /* connection lost while receiving */
    TARNLINK_ERR_NO_MORE = 17,          /* a search has no further entry */
    TARNLINK_ERR_FILE = 18,             /* a local file cannot be opened, read or written */
    TARNLINK_ERR_PROTOCOL = 19,         /* malformed message from the device */
    TARNLINK_ERR_VERSION = 20,          /* the device speaks another protocol version */
    TARNLINK_ERR_NO_DATA = 21,          /* no recording in the requested time range */
    TARNLINK_ERR_BAD_PASSWORD = 22,     /* unknown user or wrong password */
    TARNLINK_ERR_OFFLINE = 26           /* the login's device is away */
};

/* ---- Attributes (Tarnlink_SetAttribute / Tarnlink_GetAttribute) ---------- */
enum {
    TARNLINK_ATTR_CONNECT_TIMEOUT_MS = 1,   /* default 5000 */
    TARNLINK_ATTR_COMMAND_TIMEOUT_MS = 2,   /* default 10000 */
    TARNLINK_ATTR_HEARTBEAT_MS = 3,         /* default 5000; loss after 3 silent intervals */
    TARNLINK_ATTR_RECONNECT_MS = 4,         /* default 5000 */
    TARNLINK_ATTR_PROBE_ADDRESS = 5,        /* IPv4 of probe requests, host order; default 255.255.255.255 */
    TARNLINK_ATTR_PROBE_RESEND_MS = 6,      /* default 300 */
    TARNLINK_ATTR_PROBE_PORT = 7,           /* UDP port of probe-configuration requests; default 5555 */
    TARNLINK_ATTR_RECEIVE_GATHER_MS = 8     /* 0 (default) to 1000: a live stream's connection reads its
                                               pushes in gathers up to this far apart instead of waking per
                                               push (shorter, down to 100 ms, while the socket's receive
                                               buffer is too small for a whole one; replies and heartbeats
                                               are not held); 0 reads at once */
};

/* ---- Events -------------------------------------------------------------- */
enum {
    TARNLINK_EVENT_ALARM = 1,      /* d1 kind (0 input, 1 motion, 8 video lost), d2 channel, d3 1 begins / 0 ends */
    TARNLINK_EVENT_OFFLINE = 2,    /* the device was lost; d1..d3 0 */
    TARNLINK_EVENT_ONLINE = 4,     /* the device is back and logged in again; d1..d3 0 */
    TARNLINK_EVENT_NOTICE = 16,
    TARNLINK_EVENT_AI = 0x10000    /* only to TarnlinkEventExProc */
};

/* ---- Records (little-endian, packed; sizes fixed) ------------------------ */
#pragma pack(push, 1)

/* Login block: the first 324 bytes of the device access library's login record. */
typedef struct TarnlinkLoginInfo {
    char address[256];   /* host name or IPv4 text */
    int32_t port;        /* command port of the device */
    char user[32];
    char password[32];
} TarnlinkLoginInfo;

/* Live request of Tarnlink_RealStreamConnect. */
typedef struct TarnlinkLiveRequest {
    int32_t channel;        /* zero-based */
    int32_t transport;      /* 1: TCP (the only one) */
    int32_t stream;         /* TARNLINK_STREAM_* */
    uint16_t media_port;    /* device's media port; 0: the one the device announced at login */
    uint16_t reserved;
} TarnlinkLiveRequest;

/* Talk request of Tarnlink_VoiceStreamConnect. */
typedef struct TarnlinkTalkRequest {
    int32_t channel;        /* 0: the device itself; n: its channel n (one-based) */
    int32_t audio_type;     /* TARNLINK_TALK_AUDIO_* */
    int32_t transport;      /* 1: TCP (the only one) */
    uint16_t port;          /* device's talk port; 0: the one the device announced at login */
    uint16_t reserved;
} TarnlinkTalkRequest;

/* One block of talk audio to send: coded bytes (1 to 2048). Valid during
 * the call only. */
typedef struct TarnlinkVoiceBlock {
    const uint8_t *data;
    uint32_t length;
    int32_t kind;           /* not read */
} TarnlinkVoiceBlock;

#define TARNLINK_TALK_BLOCK_MAX 2048

#define TARNLINK_CONFIG_DATA_MAX 524288

/* Configuration request of Tarnlink_GetConfigV2/V3 and SetConfigV2/V3. */
typedef struct TarnlinkConfigRequest {
    int32_t block;          /* block number (101 ports, 123 description, ...) */
    int32_t channel;        /* -1 for the device */
    int32_t length;         /* bytes of data wanted / given, 1..524288 */
    int32_t reserved[3];
    uint8_t data[TARNLINK_CONFIG_DATA_MAX];
} TarnlinkConfigRequest;

/* The same request in the first form (Tarnlink_GetConfig / SetConfig). */
typedef struct TarnlinkConfigRequestV1 {
    int32_t block;
    int32_t channel;
    uint8_t data[TARNLINK_CONFIG_DATA_MAX];
    int32_t length;
    int32_t reserved[3];
} TarnlinkConfigRequestV1;

/* Block 123: device description (176 bytes). */
typedef struct TarnlinkDeviceDescription {
    int32_t device_value;     /* device class: 1 camera, 3 recorder */
    int32_t device_value2;    /* hardware revision */
    char board_type[32];
    char serial[64];
    char firmware[64];
    uint8_t channels;
    uint8_t reserved[7];
} TarnlinkDeviceDescription;

/* Probe answer: one per answering device and probe run (1192 bytes). */
typedef struct TarnlinkProbeRecord {
    uint32_t board_type;      /* 0 */
    uint8_t channels;         /* 4 */
    uint8_t pad0[3];
    uint8_t mac[6];           /* 8 */
    uint8_t pad1[2];
    char ip[16];              /* 16 */
    char netmask[16];         /* 32 */
    char gateway[16];         /* 48 */
    uint8_t pad2[16];
    uint16_t probe_kind;      /* 80: handed back to the probe-configuration calls */
    uint8_t pad3[2];
    uint16_t command_port;    /* 84 */
    uint16_t media_port;      /* 86 */
    uint16_t talk_port;       /* 88 */
    uint16_t http_port;       /* 90 */
    uint8_t pad4[4];
    char firmware[32];        /* 96 */
    char device_id[32];       /* 128: cloud id */
    char board_type_text[32]; /* 160 */
    char serial[128];         /* 192 */
    uint8_t pad5[7];
    uint8_t kind;             /* 327: 1 K2V device */
    uint8_t pad6[12];
    char uuid[64];            /* 340 */
    char trade_name[64];      /* 404 */
    uint8_t reserved[724];
} TarnlinkProbeRecord;

/* First bytes of the port block of Tarnlink_DeviceProbeStartV2 (16 bytes). */
typedef struct TarnlinkProbePorts {
    uint16_t device_port;     /* UDP port devices listen on (5555); 0 gives 5555 */
    uint16_t reply_port;      /* local port for answers; 0: any free port */
    uint32_t address;         /* IPv4 to probe, network order; 0: TARNLINK_ATTR_PROBE_ADDRESS */
    uint8_t reserved[8];
} TarnlinkProbePorts;

/* A time of the device's clock (its local civil time), 12 bytes. */
typedef struct TarnlinkTime {
    uint16_t year;     /* 1970..2099 */
    uint16_t month;    /* 1..12 */
    uint16_t day;      /* 1..31, within the month */
    uint16_t hour;     /* 0..23 */
    uint16_t minute;
    uint16_t second;
} TarnlinkTime;

/* Playback request of Tarnlink_HistoryStreamCreate and
 * Tarnlink_HistoryStreamMultiTypeCreate (56 bytes). */
typedef struct TarnlinkHistoryRequest {
    int32_t mode;          /* 0 or 1: by time (the only mode) */
    int32_t channel;       /* zero-based */
    int32_t reserved0;     /* 0 */
    TarnlinkTime start;    /* +12: range to play, start inclusive */
    TarnlinkTime end;      /* +24: end exclusive */
    int32_t record_types;  /* +36: TARNLINK_RECORD_* bits (multi-type create only); 0: every type */
    int32_t transport;     /* +40: 0 or 1, TCP */
    uint16_t download;     /* +44: 1: frames as fast as the connection takes them (a download) */
    uint16_t media_port;   /* +46: not read; the stream uses the media port the device announced */
    uint8_t reserved1[8];  /* +48: 0 */
} TarnlinkHistoryRequest;

/* Recording search request (44 bytes). Times are "YYYYMMDDhhmmss" texts of
 * the device's clock, 14 digits, ended by a zero byte or the field end. */
typedef struct TarnlinkRecordSearchRequest {
    int32_t channel;       /* zero-based */
    int32_t mode;          /* 0 or 1: by time */
    int32_t record_types;  /* TARNLINK_RECORD_* bits; 0: every type */
    char start[15];        /* +12, inclusive */
    char end[17];          /* +27, inclusive */
} TarnlinkRecordSearchRequest;

/* One recording found (44 bytes): its channel and type, its size, and its
 * start and end in the same text form. */
typedef struct TarnlinkRecordSearchEntry {
    int32_t channel;       /* +0 */
    int32_t record_type;   /* +4: one TARNLINK_RECORD_* bit */
    uint32_t size_kib;     /* +8: bytes of its frames (headers included) / 1024, rounded up */
    char start[15];        /* +12 */
    char end[17];          /* +27 */
} TarnlinkRecordSearchEntry;

/* Device log search request (48 bytes). */
typedef struct TarnlinkLogSearchRequest {
    int32_t main_type;     /* 0 or 9: every type; 1 system ... 8 network */
    int32_t value1;        /* passed to the device; devsim ignores it */
    int32_t value2;        /* passed to the device; devsim ignores it */
    int32_t sub_type;      /* 0: every sub type; else 1..7, 101..120, 201..203, ... */
    char start[15];        /* +16, "YYYYMMDDhhmmss", inclusive */
    char end[17];          /* +31, inclusive */
} TarnlinkLogSearchRequest;

/* One device log entry (76 bytes). */
typedef struct TarnlinkLogEntry {
    int32_t main_type;     /* +0 */
    int32_t reserved0;     /* +4 */
    char user[32];         /* +8: the account, or "system" */
    int32_t sub_type;      /* +40 */
    int32_t channel;       /* +44: zero-based, -1 for the device */
    char detail[8];        /* +48: short detail text */
    char time[20];         /* +56: "YYYYMMDDhhmmss" of the device's clock */
} TarnlinkLogEntry;

/* File transfer request of Tarnlink_FileUploadConnect and
 * Tarnlink_FileDownloadConnect (516 bytes). */
typedef struct TarnlinkFileRequest {
    int32_t kind;            /* TARNLINK_FILE_* */
    char remote_name[256];   /* the file's name on the device; its last path part counts */
    char local_path[256];    /* the local file */
} TarnlinkFileRequest;

/* One network interface of a probe configuration (64 bytes). */
typedef struct TarnlinkProbeInterface {
    uint8_t mac[6];
    char ip[16];           /* +6: dotted text */
    char netmask[16];      /* +22 */
    char gateway[16];      /* +38 */
    char name[8];          /* +54: "ETH0", "WIFI" */
    uint8_t dhcp;          /* +62 */
    uint8_t reserved;
} TarnlinkProbeInterface;

/* A device's probe configuration (252 bytes): what an address change reads
 * and writes through the probe port, before any login. */
typedef struct TarnlinkProbeConfig {
    uint32_t version;                    /* 1 */
    uint8_t interface_count;             /* +4: 1..3 */
    uint8_t reserved0[5];
    TarnlinkProbeInterface interfaces[3]; /* +10 */
    uint8_t reserved1[14];
    uint16_t probe_port;                 /* +216: 5555 */
    uint16_t reserved2;
    uint16_t command_port;               /* +220 */
    uint16_t http_port;                  /* +222 */
    uint16_t media_port;                 /* +224 */
    uint8_t reserved3[14];
    uint32_t flags;                      /* +240: 0 */
    uint8_t reserved4[8];
} TarnlinkProbeConfig;

/* The buffer of Tarnlink_DeviceProbeGetConfig / SetConfig (65552 bytes):
 * the configuration at +2, its length at +65536. */
typedef struct TarnlinkProbeConfigBuffer {
    uint8_t command;       /* the caller's (17 read, 18 write); not read */
    uint8_t version;       /* the caller's (1); not read */
    uint8_t data[65534];
    uint16_t length;       /* +65536: bytes of data (a TarnlinkProbeConfig: 252) */
    uint8_t reserved[14];
} TarnlinkProbeConfigBuffer;

#pragma pack(pop)

/* Record types (RecordTypeMask letters A to D). */
enum { TARNLINK_RECORD_A = 1, TARNLINK_RECORD_B = 2, TARNLINK_RECORD_C = 4, TARNLINK_RECORD_D = 8 };

/* Playback speeds of Tarnlink_HistoryStreamSetSpeed besides 0/1 (real
 * time), 2..64 (that many times faster) and -2..-64 (that many times slower). */
enum { TARNLINK_SPEED_UNPACED = 0x10000 };

/* Position mode of Tarnlink_HistoryStreamPosition: a TarnlinkTime. */
enum { TARNLINK_POSITION_TIME = 2 };

/* File kinds of TarnlinkFileRequest. */
enum { TARNLINK_FILE_FIRMWARE = 1, TARNLINK_FILE_CONFIG = 3, TARNLINK_FILE_OTHER = 4 };

/* Second value of a TarnlinkUploadProc: the upload's status. */
enum {
    TARNLINK_UPLOAD_RUNNING = 0,
    TARNLINK_UPLOAD_CANCELLED = 1,
    TARNLINK_UPLOAD_NO_SPACE = 2,      /* the device has no room for the file */
    TARNLINK_UPLOAD_BAD_FILE = 3,      /* the device refused the file */
    TARNLINK_UPLOAD_WRITE_FAILED = 4,  /* the device could not store it */
    TARNLINK_UPLOAD_DONE = 5,
    TARNLINK_UPLOAD_SEND_FAILED = 6,   /* the connection failed during the transfer */
    TARNLINK_UPLOAD_READ_FAILED = 7,   /* the local file could not be read */
    TARNLINK_UPLOAD_CONNECT_FAILED = 8 /* it could not start: no connection, or the device takes no upload of this kind */
};

/* Device audio types of a talk: what both sides send. */
enum { TARNLINK_TALK_AUDIO_G726 = 1, TARNLINK_TALK_AUDIO_G711U = 2, TARNLINK_TALK_AUDIO_IMA_ADPCM = 5 };

/* Stream codes of TarnlinkLiveRequest.stream. */
enum { TARNLINK_STREAM_MAIN = 1, TARNLINK_STREAM_SUB = 4, TARNLINK_STREAM_THIRD = 5 };

/* Offsets inside configuration block 101 (22248 bytes): network and ports. */
enum {
    TARNLINK_BLOCK101_SIZE = 22248,
    TARNLINK_BLOCK101_MAC = 20032,          /* MAC text "AA-BB-CC-DD-EE-FF" */
    TARNLINK_BLOCK101_HTTP_PORT = 20064,    /* uint16 */
    TARNLINK_BLOCK101_MEDIA_PORT = 20068,   /* uint16 */
    TARNLINK_BLOCK101_DEVICE_ID = 20080,    /* text, used when the byte at 20112 is not 0 */
    TARNLINK_BLOCK101_DEVICE_ID_FLAG = 20112,
    TARNLINK_BLOCK101_DEVICE_ID2_FLAG = 20120,
    TARNLINK_BLOCK101_DEVICE_ID2 = 20124    /* text, used instead when the byte at 20120 is not 0 */
};
enum { TARNLINK_BLOCK_NETWORK = 101, TARNLINK_BLOCK_DESCRIPTION = 123, TARNLINK_BLOCK123_SIZE = 176 };

#ifdef __cplusplus
static_assert(sizeof(TarnlinkLoginInfo) == 324, "login block is 324 bytes");
static_assert(sizeof(TarnlinkLiveRequest) == 16, "live request is 16 bytes");
static_assert(sizeof(TarnlinkTalkRequest) == 16, "talk request is 16 bytes");
static_assert(sizeof(TarnlinkConfigRequest) == 524312, "configuration request is 524312 bytes");
static_assert(sizeof(TarnlinkConfigRequestV1) == 524312, "first-form request is 524312 bytes");
static_assert(offsetof(TarnlinkConfigRequestV1, length) == 524296, "first-form length at 524296");
static_assert(sizeof(TarnlinkDeviceDescription) == 176, "block 123 is 176 bytes");
static_assert(offsetof(TarnlinkDeviceDescription, channels) == 168, "channel count at 168");
static_assert(sizeof(TarnlinkProbeRecord) == 1192, "probe record is 1192 bytes");
static_assert(offsetof(TarnlinkProbeRecord, kind) == 327, "kind at 327");
static_assert(offsetof(TarnlinkProbeRecord, trade_name) == 404, "trade name at 404");
static_assert(sizeof(TarnlinkProbePorts) == 16, "probe port block is 16 bytes");
static_assert(sizeof(TarnlinkTime) == 12, "time is six 16-bit values");
static_assert(sizeof(TarnlinkHistoryRequest) == 56, "playback request is 56 bytes");
static_assert(offsetof(TarnlinkHistoryRequest, record_types) == 36, "type mask at 36");
static_assert(offsetof(TarnlinkHistoryRequest, media_port) == 46, "media port at 46");
static_assert(sizeof(TarnlinkRecordSearchRequest) == 44, "search request is 44 bytes");
static_assert(offsetof(TarnlinkRecordSearchRequest, end) == 27, "end text at 27");
static_assert(sizeof(TarnlinkRecordSearchEntry) == 44, "search answer is 44 bytes");
static_assert(sizeof(TarnlinkLogSearchRequest) == 48, "log search request is 48 bytes");
static_assert(offsetof(TarnlinkLogSearchRequest, end) == 31, "end text at 31");
static_assert(sizeof(TarnlinkLogEntry) == 76, "log entry is 76 bytes");
static_assert(offsetof(TarnlinkLogEntry, sub_type) == 40, "sub type at 40");
static_assert(offsetof(TarnlinkLogEntry, time) == 56, "time text at 56");
static_assert(sizeof(TarnlinkFileRequest) == 516, "file request is 516 bytes");
static_assert(offsetof(TarnlinkFileRequest, local_path) == 260, "local path at 260");
static_assert(sizeof(TarnlinkProbeInterface) == 64, "interface entry is 64 bytes");
static_assert(sizeof(TarnlinkProbeConfig) == 252, "probe configuration is 252 bytes");
static_assert(offsetof(TarnlinkProbeConfig, interfaces) == 10, "interfaces at 10");
static_assert(offsetof(TarnlinkProbeConfig, probe_port) == 216, "probe port at 216");
static_assert(offsetof(TarnlinkProbeConfig, flags) == 240, "flags at 240");
static_assert(sizeof(TarnlinkProbeConfigBuffer) == 65552, "probe configuration buffer is 65552 bytes");
static_assert(offsetof(TarnlinkProbeConfigBuffer, length) == 65536, "length at 65536");
#endif

/* ---- Callbacks ----------------------------------------------------------- */

/* Frames of a live stream, on the stream's reader thread, in the order the
 * device sent them. record->data starts with a MediaFrameHeader; the record
 * and the bytes are valid only during the call. library_value is the channel;
 * library_time holds six uint16 (year, month, day, hour, minute, second) of
 * the device's clock. The result is ignored. */
typedef int (*TarnlinkStreamProc)(int stream, MediaFrameRecord* record, void* user);

/* Events of a login, on its event thread, in the order they happened. */
typedef int (*TarnlinkEventProc)(int login, int event, int data1, int data2, int data3, void* user);
typedef int (*TarnlinkEventExProc)(int login, int event, int data1, int data2, int data3, int data4, int data5,
                                   void* user);

/* One answering device of a probe run, on the probe thread. */
typedef int (*TarnlinkProbeProc)(const TarnlinkProbeRecord* record);

/* Progress of an upload, on its transfer thread: v1 bytes sent and stored
 * so far, v2 the status (TARNLINK_UPLOAD_*; 0 while running, once 5 at the
 * end, or once a failure code), v3 the file's size, v4 percent done, v5 0,
 * or with TARNLINK_UPLOAD_CONNECT_FAILED the device's refusal
 * (TARNLINK_ERR_*) when the device answered. The result is ignored. */
typedef int (*TarnlinkUploadProc)(int upload, int v1, int v2, int v3, int v4, int v5, void* user);
/* Progress of a file download, on its transfer thread: value1 bytes written
 * to the local file so far, value2 1 while the transfer runs; the last call
 * has value2 0 and value1 the total, or a negative TARNLINK_ERR_* when it
 * failed (the partial local file is then removed). The result is ignored. */
typedef int (*TarnlinkDownloadProc)(int handle, int value1, int value2, void* user);

/* Audio of a talk from the device, on the talk's reader thread, in the
 * order the device sent it: format points to the block's int32_t audio
 * type (TARNLINK_TALK_AUDIO_*), kind is 2 (audio), data and length the
 * coded bytes (1 to 2048), valid only during the call. The result is
 * ignored. */
typedef int (*TarnlinkVoiceProc)(int talk, const void* format, int kind, const void* data, int length, void* user);

/* Callbacks of features this library answers TARNLINK_ERR_NOT_SUPPORTED for. */
typedef int (*TarnlinkUserForceProc)(int login, int reason, void* user);
typedef int (*TarnlinkRegisterProc)(int login, const char* device_id, void* user);
typedef int (*TarnlinkDetectProc)(int login, const void* record, void* user);
typedef int (*TarnlinkChannelProc)(int channel, const void* data, int length, void* user);

/* ---- Library ------------------------------------------------------------- */

/* Starts the library once; TARNLINK_ERR_ALREADY_STARTED when it runs. */
TARNLINK_API int Tarnlink_Start(void);
/* Logs every login out, closes every stream and the probe, waits for all
 * callbacks and threads of the library (each wait bounded by the command
 * time-out), then stops. 0 also when not started. */
TARNLINK_API int Tarnlink_Stop(void);
/* Sets one TARNLINK_ATTR_*; values below 1 ms are refused (BAD_ARG; the
 * gather time takes 0 to 1000), unknown ids are ignored (0). Applies to waits that start after the call. */
TARNLINK_API int Tarnlink_SetAttribute(int attribute, int value);
TARNLINK_API int Tarnlink_GetAttribute(int attribute, int* value);
/* Writes "Tarnlink <version>" (at most size bytes, zero-ended). */
TARNLINK_API int Tarnlink_GetSDKVersion(char* text, int size);

/* ---- Login --------------------------------------------------------------- */

/* Connects, proves the password (the password itself never crosses the
 * wire) and keeps the login until Tarnlink_UserLogout. Blocks at most the
 * connect plus two command time-outs. TARNLINK_ERR_BAD_PASSWORD for an
 * unknown user or a wrong password. */
TARNLINK_API int Tarnlink_UserLogin(int* login, const TarnlinkLoginInfo* info);
/* Ends the login: closes its streams (as Tarnlink_RealStreamDisconnect),
 * drops its subscriptions and waits for its running callbacks. */
TARNLINK_API int Tarnlink_UserLogout(int login);

/* ---- Configuration blocks ------------------------------------------------ */

/* Read the device's block request->block of channel request->channel into
 * data (request->length bytes; a shorter block is zero-filled). V3 is the
 * current request; a device that does not know it answers
 * TARNLINK_ERR_DEVICE_UNSUPPORTED and callers fall back to V2, then V1. */
TARNLINK_API int Tarnlink_GetConfig(int login, TarnlinkConfigRequestV1* request);
TARNLINK_API int Tarnlink_GetConfigV2(int login, TarnlinkConfigRequest* request);
TARNLINK_API int Tarnlink_GetConfigV3(int login, TarnlinkConfigRequest* request);
/* Write request->length bytes of data as the block. */
TARNLINK_API int Tarnlink_SetConfig(int login, const TarnlinkConfigRequestV1* request);
TARNLINK_API int Tarnlink_SetConfigV2(int login, const TarnlinkConfigRequest* request);
TARNLINK_API int Tarnlink_SetConfigV3(int login, const TarnlinkConfigRequest* request);

/* ---- Live streams -------------------------------------------------------- */

/* Opens a media connection for one stream of one channel. Frames flow once a
 * callback is set and the media is switched on. */
TARNLINK_API int Tarnlink_RealStreamConnect(int* stream, int login, const TarnlinkLiveRequest* request);
/* Closes the stream; no frame callback of it is called after the return. */
TARNLINK_API int Tarnlink_RealStreamDisconnect(int stream);
/* command 1 on, 2 off. After "off" returns no frame callback is called
 * until the next "on"; the device is told to stop sending. */
TARNLINK_API int Tarnlink_StreamMediaControl(int stream, int command);
/* Sets (or with null removes) the frame callback; replaces a former one
 * after its running call returned. */
TARNLINK_API int Tarnlink_StreamMediaCB(int stream, TarnlinkStreamProc callback, void* user);
/* Asks the device for a key frame on every stream of the channel. */
TARNLINK_API int Tarnlink_ForceIFrame(int login, int channel);

/* ---- PTZ ----------------------------------------------------------------- */

/* Passes a PTZ command code and its four parameters to the device. */
TARNLINK_API int Tarnlink_PTZControl(int login, int channel, int command, int p1, int p2, int p3, int p4);

/* ---- Events -------------------------------------------------------------- */

/* Subscribes the event bits of mask (TARNLINK_EVENT_*); a second call
 * replaces the callback, user value and mask of the same kind. Offline and
 * online events are the library's own; the others come from the device. */
TARNLINK_API int Tarnlink_SubscribeEvent(int login, int mask, TarnlinkEventProc callback, void* user);
TARNLINK_API int Tarnlink_SubscribeEventEx(int login, int mask, TarnlinkEventExProc callback, void* user);
/* Removes the bits of mask from both subscriptions; no callback for them
 * is called after the return. */
TARNLINK_API int Tarnlink_UnSubscribeEvent(int login, int mask);

/* ---- LAN probe ----------------------------------------------------------- */

/* ports: a 16-byte TarnlinkProbePorts block (null: defaults). Sends probe
 * requests over UDP, repeated every TARNLINK_ATTR_PROBE_RESEND_MS, and calls
 * callback once per answering device (by MAC) until the next refresh or the
 * stop. A second start replaces the first. */
TARNLINK_API int Tarnlink_DeviceProbeStartV2(const void* ports, TarnlinkProbeProc callback);
/* Begins a new probe run: every device is reported once more. */
TARNLINK_API int Tarnlink_DeviceProbeRefreshV2(int value);
TARNLINK_API int Tarnlink_DeviceProbeRefresh(int value);
/* Stops the probe; no probe callback after the return. */
TARNLINK_API int Tarnlink_DeviceProbeStopV2(void);
/* The older probe calls: the same probe with the default ports. */
TARNLINK_API int Tarnlink_DeviceProbeStart(int value, TarnlinkProbeProc callback);
TARNLINK_API int Tarnlink_DeviceProbeStop(void);

/* ---- Probe configuration ------------------------------------------------- */

/* Read and write the probe configuration of the device with this MAC
 * through the probe port (attribute 7) at the probe address (attribute 5),
 * before any login. credentials: the account in a 32-byte field, then the
 * password (zero-ended, at most 32 bytes); the password never crosses the
 * wire (a keyed proof over fresh nonces of both sides), and a device that
 * cannot prove it knows the password is not believed (BAD_PASSWORD).
 * buffer: a TarnlinkProbeConfigBuffer. Get fills data with the
 * configuration (a TarnlinkProbeConfig; length bytes wanted, 0 for 252; the
 * rest zero-filled) and sets length to 252; Set sends length bytes, which
 * must be 252. probe_kind is the record's value at +80 (devsim: 1).
 * TIMEOUT when no device answers within the command time-out; requests are
 * repeated every TARNLINK_ATTR_PROBE_RESEND_MS meanwhile. Blocks the caller. */
TARNLINK_API int Tarnlink_DeviceProbeGetConfig(const uint8_t* mac, int probe_kind, const char* credentials, void* buffer);
TARNLINK_API int Tarnlink_DeviceProbeSetConfig(const uint8_t* mac, int probe_kind, const char* credentials, void* buffer);
/* Not offered: TARNLINK_ERR_NOT_SUPPORTED. */
TARNLINK_API int Tarnlink_DeviceProbeSetDeviceConfig(const uint8_t* mac, int probe_kind, const char* credentials, void* buffer);
TARNLINK_API int Tarnlink_DeviceProbeSetAllDeviceConfig(const char* credentials, void* buffer);

/* ---- Playback ------------------------------------------------------------ */

/* Opens a playback stream of the recordings of request->channel between
 * request->start and request->end (a TarnlinkHistoryRequest) on its own media
 * connection. The multi-type create plays the recordings whose type is in
 * request->record_types (0: all); the plain create plays every type. flags
 * must be 0. Frames flow once a callback is set and the media is switched on
 * with Tarnlink_StreamMediaControl (stream, 1); before that the stream may
 * be positioned. Frames come in recorded order, paced by their stamps (real
 * time, or the speed set; request->download 1 sends as fast as the
 * connection takes them); each recording starts with a stream header block
 * (frame type 128); after the last frame comes one record of frame type
 * 0x4000000 (MEDIA_RECORD_DOWNLOAD_END), after which nothing follows until
 * the stream is positioned again. The frame callback runs on the stream's
 * reader thread with library_value the channel and library_time the
 * recorded time. NO_DATA when no recording lies in the range; BAD_ARG for a
 * channel the device lacks or a bad time. */
TARNLINK_API int Tarnlink_HistoryStreamCreate(int* stream, int login, const void* request, int flags);
TARNLINK_API int Tarnlink_HistoryStreamMultiTypeCreate(int* stream, int login, const void* request, int flags);
/* Closes the stream; no frame callback of it is called after the return
 * (from its own callback: that call is the last). */
TARNLINK_API int Tarnlink_HistoryStreamDestroy(int stream);
/* Sets (or with null removes) the frame callback, as Tarnlink_StreamMediaCB. */
TARNLINK_API int Tarnlink_HistoryStreamCB(int stream, TarnlinkStreamProc callback, void* user);
/* Tarnlink_StreamMediaControl on a playback stream: 2 pauses (no callback
 * after the return), 1 plays on from the frame after the last one
 * delivered, or from the position set meanwhile. */
/* mode TARNLINK_POSITION_TIME: position (a TarnlinkTime) within the
 * stream's range; playback goes on from the key frame at or before it (the
 * next recording when it falls between two, the end record when it lies
 * after the last). No frame of the former position is delivered after the
 * return. BAD_ARG for another mode or a time outside the range. */
TARNLINK_API int Tarnlink_HistoryStreamPosition(int stream, int mode, const void* position);
/* 0 or 1 real time, 2..64 that many times faster, -2..-64 that many times
 * slower, TARNLINK_SPEED_UNPACED as fast as the connection takes frames. */
TARNLINK_API int Tarnlink_HistoryStreamSetSpeed(int stream, int speed);
/* Plays 2 to 16 playback streams of one login on one clock: the others
 * jump to the first one's position, and pausing, playing, positioning or a
 * speed of any of them applies to all. A stream already in a group leaves
 * it first. */
TARNLINK_API int Tarnlink_HistoryStreamSync(const int* streams, int count);
/* Takes the stream out of its group; it keeps its position and speed. */
TARNLINK_API int Tarnlink_HistoryStreamUnSync(int stream);
/* The StreamHeaderBlock that starts a raw recording of the stream: the last
 * one it received, the library's default before that or for value 0.
 * a: buffer; b: int*, its size in bytes (at least 19) in, the block's length
 * out. */
TARNLINK_API int Tarnlink_GetFileHeader(int value, void* a, void* b);

/* ---- Searches and the day map -------------------------------------------- */

/* Starts a search of recordings (a TarnlinkRecordSearchRequest); each Next
 * copies one TarnlinkRecordSearchEntry into answer, in order of start time,
 * and answers TARNLINK_ERR_NO_MORE after the last. The device hands the
 * results out in pages; Next asks for the next page when it needs one.
 * BAD_ARG for a channel the device lacks or a bad time text. A search ends
 * with Tarnlink_HistoryStreamQueryDisconnect or with its login. */
TARNLINK_API int Tarnlink_HistoryStreamMultiTypeQueryConnect(int* search, int login, const void* request);
TARNLINK_API int Tarnlink_HistoryStreamQueryDisconnect(int search);
TARNLINK_API int Tarnlink_HistoryStreamMultiTypeQueryNext(int search, void* answer);
/* The same for the device log: a TarnlinkLogSearchRequest, TarnlinkLogEntry
 * answers in order of time. */
TARNLINK_API int Tarnlink_HistoryLogQueryConnect(int* search, int login, const void* request);
TARNLINK_API int Tarnlink_HistoryLogQueryDisconnect(int search);
TARNLINK_API int Tarnlink_HistoryLogQueryNext(int search, void* answer);
/* The days of one month that hold recordings of the channel: request is
 * the zero-ended text "YYYYMM", result a uint32_t whose bit d-1 is set when
 * day d holds one. value1: TARNLINK_RECORD_* bits (0: every type); value2
 * is not read. */
TARNLINK_API int Tarnlink_DataExistCheck(int login, int channel, int value1, int value2, const void* request, void* result);
/* Not offered: TARNLINK_ERR_NOT_SUPPORTED. */
TARNLINK_API int Tarnlink_GetDataSize(int login, const void* request, void* size);
TARNLINK_API int Tarnlink_GetMultiTypeDataSize(int login, const void* request, void* size);

/* ---- Talk ----------------------------------------------------------------- */

/* Opens a talk (request: a TarnlinkTalkRequest) on a connection of its own.
 * Audio flows both ways once Tarnlink_StreamMediaControl (talk, 1) turned
 * it on; 2 turns the device's audio off again (no callback after the
 * return). BAD_ARG for a bad channel, transport or audio type;
 * DEVICE_UNSUPPORTED when the device does not speak the audio type;
 * OFFLINE while the device is away. A talk ends with
 * Tarnlink_VoiceStreamDisconnect or with its login. */
TARNLINK_API int Tarnlink_VoiceStreamConnect(int* talk, int login, const void* request);
/* Ends the talk; no callback of it is called after the return (from its
 * own callback: that call is the last). */
TARNLINK_API int Tarnlink_VoiceStreamDisconnect(int talk);
/* Sets (or with null removes) the audio callback. */
TARNLINK_API int Tarnlink_VoiceStreamCB(int talk, TarnlinkVoiceProc callback, void* user);
/* Sends one block (a TarnlinkVoiceBlock) in the talk's audio type, whether
 * or not the device's audio is on. BAD_ARG for a block of 0 or more than
 * 2048 bytes; SEND or RECV once the talk's connection is lost. */
TARNLINK_API int Tarnlink_VoiceStreamSend(int talk, const void* data);

/* ---- Command transfer ---------------------------------------------------- */

/* Passes a device command written in HTTP form (request line, headers, an
 * empty line, body; 1 to 65536 bytes) over the login's control connection;
 * the device answers it as its web port would, with the login's rights.
 * On 0, *reply is a buffer holding the reply body and one zero byte and
 * *reply_length the body's length; the caller gives it back with
 * Tarnlink_ReleaseTransparentDataV2Buffer. A reply of another HTTP status
 * gives no buffer: DEVICE_UNSUPPORTED for 404, DEVICE for the others. */
TARNLINK_API int Tarnlink_TransparentDataV2(int login, const void* request, int length, void** reply, int* reply_length);
TARNLINK_API int Tarnlink_ReleaseTransparentDataV2Buffer(void* buffer);
/* Not offered: TARNLINK_ERR_NOT_SUPPORTED. */
TARNLINK_API int Tarnlink_GetProtCapFromHttp(const void* login_info, void* capabilities);
TARNLINK_API int Tarnlink_GetDeviceConfigFromHttp(const void* login_info, int command, void* buffer, int length);

/* ---- File transfers ------------------------------------------------------ */

/* Prepares an upload of request->local_path (a TarnlinkFileRequest) to the
 * device: the device stores it under the last path part of remote_name, or
 * of local_path when remote_name ends in a separator or is empty (names of
 * [A-Za-z0-9_.-], 1 to 64 bytes, not starting with a dot; others BAD_ARG).
 * FILE when the local file cannot be read. Control 1 starts the transfer on
 * a thread of its own, which calls the progress callback after each piece
 * and once at the end; 0 or 2 stops it (status 1 cancelled). Disconnect
 * stops a running transfer and waits for its callback: none follows the
 * return. Kinds: TARNLINK_FILE_FIRMWARE, _CONFIG, _OTHER. */
TARNLINK_API int Tarnlink_FileUploadConnect(int* upload, int login, const void* request);
TARNLINK_API int Tarnlink_FileUploadControl(int upload, int command);
TARNLINK_API int Tarnlink_FileUploadDisconnect(int upload);
TARNLINK_API int Tarnlink_FileUploadCB(int upload, TarnlinkUploadProc callback, void* user);
/* The reverse: fetches a file of the device into request->local_path
 * (replaced). Kind TARNLINK_FILE_CONFIG fetches the device's configuration
 * file (remote_name not read); TARNLINK_FILE_OTHER a file by name. Same
 * threads and rules as the upload; the callback is a TarnlinkDownloadProc. */
TARNLINK_API int Tarnlink_FileDownloadConnect(int* handle, int login, const void* request);
TARNLINK_API int Tarnlink_FileDownloadControl(int handle, int command);
TARNLINK_API int Tarnlink_FileDownloadDisconnect(int handle);
TARNLINK_API int Tarnlink_FileDownloadCB(int handle, TarnlinkDownloadProc callback, void* user);

/* ---- Not offered: each answers TARNLINK_ERR_NOT_SUPPORTED ---------------- */

/* File searches. */
TARNLINK_API int Tarnlink_FileQueryConnect(int* search, int login, const void* request);
TARNLINK_API int Tarnlink_FileQueryDisconnect(int search);
TARNLINK_API int Tarnlink_FileQueryNext(int search, void* answer);
TARNLINK_API int Tarnlink_FileLock(int login, const void* request, int lock);

/* Alarms in and out, device control, panels, images. */
TARNLINK_API int Tarnlink_AlarmClear(int login, int channel);
TARNLINK_API int Tarnlink_AlarminStateGet(int login, void* state);
TARNLINK_API int Tarnlink_AlarmoutControl(int login, int output, int on);
TARNLINK_API int Tarnlink_AlarmoutStateGet(int login, void* state);
TARNLINK_API int Tarnlink_DeviceControl(int login, int command, int value);
TARNLINK_API int Tarnlink_DiskGroupManage(int login, const void* request, int length);
TARNLINK_API int Tarnlink_RecordControl(int login, int channel, int command);
TARNLINK_API int Tarnlink_ImageCapture(int login, int channel, void* buffer, int* length);
TARNLINK_API int Tarnlink_PanelControl(int login, int command, int value);
TARNLINK_API int Tarnlink_PanelGetStatus(int login, void* status);
TARNLINK_API int Tarnlink_PanelSetStatus(int login, const void* status);
TARNLINK_API int Tarnlink_SetChromaDefault(int login, int channel);
TARNLINK_API int Tarnlink_SetScreenSplitMode(int login, int mode);
TARNLINK_API int Tarnlink_StringToLattice(const char* text, void* lattice, int size);

/* Recorder-side device lists, active registration, user kick. */
TARNLINK_API int Tarnlink_DetectDeviceListStart(int login, TarnlinkDetectProc callback, void* user);
TARNLINK_API int Tarnlink_DetectDeviceListRefresh(int login);
TARNLINK_API int Tarnlink_DetectDeviceListStop(int login);
TARNLINK_API int Tarnlink_SetDetectDeviceListFromNVRCB(int login, TarnlinkDetectProc callback, void* user);
TARNLINK_API int Tarnlink_DeviceRegisterCB(TarnlinkRegisterProc callback, void* user);
TARNLINK_API int Tarnlink_DeviceRegisterListenStart(int port);
TARNLINK_API int Tarnlink_DeviceRegisterListenStop(void);
TARNLINK_API int Tarnlink_DeleteUserForceCB(TarnlinkUserForceProc callback, void* user);

/* Stream links, raw frames, transparent serial channels. */
TARNLINK_API int Tarnlink_QueryStreamMediaLinkID(int stream, int* link);
TARNLINK_API int Tarnlink_SetStreamMediaLinkID(int stream, int link);
TARNLINK_API int Tarnlink_StreamMediaRawCB(int stream, TarnlinkStreamProc callback, void* user);
TARNLINK_API int Tarnlink_TransparentChannelConnect(int* channel, int login, int port);
TARNLINK_API int Tarnlink_TransparentChannelDisconnect(int channel);
TARNLINK_API int Tarnlink_TransparentChannelWrite(int channel, const void* data, int length);
TARNLINK_API int Tarnlink_TransparentChannelCB(int channel, TarnlinkChannelProc callback, void* user);

#ifdef __cplusplus
}
#endif

#endif
