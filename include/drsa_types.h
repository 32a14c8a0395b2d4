/* Types of the device access library (Omnivane): handles, result codes,
 * event codes, the records callers pass, and the callback types.
 *
 * Records without pointers keep their byte layout exactly (little-endian,
 * offsets as the callers fill them) and carry a size assertion; records
 * with pointers keep their field order with 64-bit pointers. Texts are
 * zero-terminated 8-bit texts. */
#ifndef TALVORO_DRSA_TYPES_H
#define TALVORO_DRSA_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "media_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A LoginHandle names one device login (0..511), a MediaHandle one live
 * stream, playback stream, recording search, talk or upload (0..511). */
typedef int LoginHandle;
typedef int MediaHandle;
#define DRSA_INVALID_HANDLE (-1)
#define DRSA_MAX_LOGINS 512
#define DRSA_MAX_MEDIA_HANDLES 512

/* ProtocolKind: the signed byte at offset 328 of DeviceLoginInfo. */
enum {
    DRSA_PROTOCOL_NONE = -1,
    DRSA_PROTOCOL_K2V = 0,
    DRSA_PROTOCOL_KXP2P = 1,
    DRSA_PROTOCOL_ONVIF = 2
};

/* DeviceResultCode: the result of every DRSA_ export and every protocol
 * operation. Protocol libraries' own codes are translated per protocol
 * before they reach a caller; 16010..16014 pass through unchanged. */
enum {
    DRSA_OK = 0,
    DRSA_FAILED = 1, /* no more specific code */

    /* record-day check, recording search and playback functions */
    DRSA_SEARCH_NOT_STARTED = 100,
    DRSA_SEARCH_BAD_ARGUMENT = 104,
    DRSA_SEARCH_UNKNOWN_HANDLE = 105,
    DRSA_SEARCH_NO_FREE = 106,

    DRSA_ERR_BAD_ARGUMENT = 10001,
    DRSA_ERR_OUT_OF_ORDER = 10002,
    DRSA_ERR_NO_MEMORY = 10003,
    DRSA_ERR_ALREADY_STARTED = 10004,
    DRSA_ERR_NOT_STARTED = 10005,
    DRSA_ERR_NO_PROTOCOL = 10006,
    DRSA_ERR_NO_FREE_RESOURCE = 10007,
    DRSA_ERR_BAD_LOGIN = 10008,
    DRSA_ERR_BAD_STREAM = 10009,
    DRSA_ERR_UNKNOWN_SESSION = 10010,
    DRSA_ERR_NOT_SUPPORTED = 10100,
    DRSA_ERR_STREAM_TABLE = 10101, /* unknown to the stream table, table full, no player port */
    DRSA_ERR_FUNCTION_MISSING = 10200,
    DRSA_ERR_PLAYER_FAILED = 10201,
    DRSA_ERR_SNAPSHOT_WRITE = 10202,
    DRSA_ERR_TALK_CODEC = 10204,
    DRSA_ERR_AUDIO_OUTPUT = 10205,
    DRSA_ERR_NO_TALK_SESSION = 10206,
    DRSA_ERR_PROTOCOL_NOT_STARTED = 10207,
    /* 10208..10249: device and protocol errors of the protocol libraries */
    DRSA_ERR_DEVICE_FIRST = 10208,
    DRSA_ERR_CGI_NO_REPLY = 10220,
    DRSA_ERR_CGI_UNAUTHORISED = 10221,
    DRSA_ERR_CGI_BAD_REPLY = 10222,
    DRSA_ERR_BUFFER = 10239,
    DRSA_ERR_CGI_NOT_FOUND = 10240,
    DRSA_ERR_DEVICE_LAST = 10249,
    DRSA_ERR_CLOCK_REFUSED = 10250, /* the device refused the login for its clock, not the password */
    /* the device's address refused the connection or never took it */
    DRSA_ERR_UNREACHABLE = 10251,
    /* the device answered, busy (HTTP or RTSP 503): it takes no request now */
    DRSA_ERR_DEVICE_BUSY = 10252,
    /* passed through unchanged from any protocol library */
    DRSA_PASS_THROUGH_FIRST = 16010,
    DRSA_PASS_THROUGH_LAST = 16014
};

/* DeviceEventCode: the event of a DeviceEventProc and the bits of a
 * subscription mask. */
enum {
    DRSA_EVENT_ALARM = 1,
    DRSA_EVENT_OFFLINE = 2,
    DRSA_EVENT_ONLINE = 4,
    DRSA_EVENT_NOTICE = 16,
    DRSA_EVENT_AI = 0x10000, /* only through DeviceEventExProc */
    DRSA_EVENT_MASK_USUAL = 23
};
/* The fifth value of a DRSA_EVENT_NOTICE (ONVIF devices): a stream failed
 * (0), lost its media (1), or began to play (2; the second value is the
 * stream, 1 main, 0 sub): its frames are due from then on. */
enum {
    DRSA_NOTICE_STREAM_FAILED = 0,
    DRSA_NOTICE_STREAM_LOST = 1,
    DRSA_NOTICE_STREAM_PLAYING = 2
};

/* Kinds of the media record behind a MediaHandle. */
enum {
    DRSA_MEDIA_LIVE = 1,
    DRSA_MEDIA_TALK = 2,
    DRSA_MEDIA_PLAYBACK = 3,
    DRSA_MEDIA_SEARCH = 4,
    DRSA_MEDIA_UPLOAD = 6
};

/* Stream types of StreamConnectRequest. */
enum {
    DRSA_STREAM_SUB = 3,
    DRSA_STREAM_THIRD = 5,
    DRSA_STREAM_MAIN = 6
};

/* LibraryAttributeId of DRSA_SetAttribute. */
enum {
    DRSA_ATTRIBUTE_FIRST = 1,
    DRSA_ATTRIBUTE_LAST = 6
};
/* Beside the table above: the receive gather time of live streams in ms
 * (0, the default, to 1000; K2V only). A live stream then reads what its
 * device pushed in gathers up to that far apart (shorter, down to 100 ms,
 * while its socket's receive buffer is too small for a whole one) instead
 * of waking once per push: fewer wake-ups for a recorder, later frames for
 * a live view. */
enum {
    DRSA_ATTRIBUTE_RECEIVE_GATHER_MS = 100
};
/* And for a program that is ending: value 1 ends the ONVIF logins under way
 * at once (10209; a password check already under way still runs to its end)
 * and fails later ones the same way; value 0, or a new start-up, lets them
 * run again. So no device that does not answer holds the program's end up. */
enum {
    DRSA_ATTRIBUTE_ABORT_LOGINS = 101
};

/* The 4180-byte login record; its first 324 bytes are the K2V library's own
 * login block. Zero-filled by the caller. */
typedef struct DeviceLoginInfo {
    char address[256];      /* host name, IP address text or P2P device id */
    int32_t port;           /* K2V protocol port */
    char user[32];
    char password[32];
    uint16_t http_port;     /* ONVIF uses 80 when 0; written back by the K2V login */
    uint16_t media_port;    /* written back by the K2V login */
    int8_t protocol_kind;   /* DRSA_PROTOCOL_*; -1 none */
    char cloud_token[64];   /* KXP2P logins of cloud devices */
    char role[4];           /* "GUE" or "OWN" */
    uint8_t reserved[3783];
} DeviceLoginInfo;

/* The 1632-byte device description filled by DRSA_GetDeviceInfo. */
typedef struct DeviceInfo {
    int32_t device_value;
    char board_type[96];
    char manufacturer[256];
    char serial_number[64];
    char firmware_version[64];
    char flag_text[32];
    int32_t device_value2;
    int32_t channel_count;
    char mac_address[18];
    char device_id[1090];
} DeviceInfo;

/* Request of DRSA_RealStreamConnect and DRSA_SetRealStreamQuality; callers
 * zero-fill all 4108 bytes. */
typedef struct StreamConnectRequest {
    int32_t channel;
    uint16_t media_port;    /* as DRSA_UserLogin wrote it at offset 326 */
    uint16_t reserved0;
    int32_t stream_type;    /* DRSA_STREAM_* */
    uint8_t reserved[4096];
} StreamConnectRequest;

/* Year, month (1..12), day, hour, minute, second. */
typedef struct HistoryTime {
    int32_t year;
    int32_t month;
    int32_t day;
    int32_t hour;
    int32_t minute;
    int32_t second;
} HistoryTime;

/* Request of DRSA_HistoryStreamCreate (60 bytes). */
typedef struct HistoryStreamRequest {
    int32_t reserved0;      /* not read */
    int32_t channel;
    int32_t value;          /* not read (callers put 1) */
    HistoryTime start;
    HistoryTime end;
} HistoryStreamRequest;

/* Request of DRSA_HistoryStreamQueryConnect (24 bytes): one day. */
typedef struct RecordSearchRequest {
    int32_t reserved0;      /* 0 from the client */
    int32_t channel;        /* also kept in the media record */
    int32_t record_type;
    int32_t year;
    int32_t month;
    int32_t day;
} RecordSearchRequest;

/* One recording, written by DRSA_HistoryStreamQueryNext (60 bytes). */
typedef struct RecordSearchEntry {
    int32_t value0;         /* K2V: 1 */
    int32_t value1;         /* two values of the library's answer */
    int32_t value2;
    HistoryTime start;
    HistoryTime end;
} RecordSearchEntry;

/* Request of DRSA_HistoryLogQueryConnect (64 bytes). */
typedef struct LogSearchRequest {
    int32_t values[4];      /* main type, sub type and two more values */
    HistoryTime start;
    HistoryTime end;
} LogSearchRequest;

/* One device log entry, written by DRSA_HistoryLogQueryNext (72 bytes). */
typedef struct LogSearchEntry {
    int32_t values[3];
    int32_t reserved0;
    int64_t time;           /* seconds since 1970, from the device's local time text */
    char text[32];
    char text2[16];
} LogSearchEntry;

/* Request of DRSA_FileUploadConnect (516 bytes). */
typedef struct FileUploadRequest {
    int32_t kind;           /* 1 firmware, 3 configuration file */
    char remote_name[256];
    char local_path[256];
} FileUploadRequest;

/* The talk request of a voice talk connect (1028 bytes, zero-filled): the
 * device audio type first; the whole record goes to the protocol. */
typedef struct VoiceTalkRequest {
    int32_t audio_type;     /* 1 G.726, 2 G.711 mu-law, 5 IMA ADPCM */
    int32_t channel;        /* 0: the device itself; n: its channel n (one-based) */
    uint8_t reserved[1020];
} VoiceTalkRequest;

/* Codec type, channels, bits per sample, samples per second. */
typedef struct TalkAudioFormat {
    int32_t codec_type;     /* 1 G.726 24 kbit/s, 4 IMA ADPCM, 16 G.711 mu-law */
    int32_t channels;
    int32_t bits_per_sample;
    int32_t samples_per_second;
} TalkAudioFormat;

/* A block of talk audio: what a talk sends, and what a protocol hands to a
 * talk's receive callback (kind 2). */
typedef struct VoiceBlock {
    const uint8_t *data;
    uint32_t length;
    int32_t kind;
} VoiceBlock;

/* One answering device of the LAN probe (1192 bytes): the K2V library's
 * record as it delivers it; answers of other discoveries are converted into
 * the same layout. Texts are zero-terminated within their width. */
typedef struct ProbeRecord {
    uint32_t board_type;        /* board type number */
    uint8_t channels;
    uint8_t reserved0[3];
    uint8_t mac[6];
    uint8_t reserved1[2];
    char ip[16];
    char netmask[16];
    char gateway[16];
    uint8_t reserved2[16];
    uint16_t probe_kind;        /* handed back to the probe-configuration calls */
    uint8_t reserved3[2];
    uint16_t command_port;
    uint16_t media_port;        /* K2V: the media port; ONVIF: the RTSP port */
    uint16_t talk_port;
    uint16_t http_port;
    uint8_t reserved4[4];
    char firmware[32];
    char cloud_id[32];          /* readers cut it at its last comma */
    char board_type_text[32];
    char serial[128];
    uint8_t reserved5[7];
    uint8_t kind;               /* 3 ONVIF answer; other values the K2V library's */
    uint8_t reserved6[12];
    char uuid[64];
    char further_text[64];
    uint8_t reserved[724];
} ProbeRecord;

/* Frame callback: the MediaHandle (or, from a protocol adapter, its own
 * stream id), the frame record (valid during the call only), user value.
 * The result is ignored. */
typedef int (*StreamMediaProc)(int handle, const MediaFrameRecord *record, void *user);
/* Event callbacks: LoginHandle (or, from a protocol adapter, its login id),
 * DeviceEventCode, three or five values, user value. */
typedef int (*DeviceEventProc)(int login, int event, int data1, int data2, int data3, void *user);
typedef int (*DeviceEventExProc)(int login, int event, int data1, int data2, int data3, int data4, int data5,
                                 void *user);
/* Upload progress: MediaHandle (or the protocol's upload id), five values of
 * the protocol library, user value; a K2V upload that could not start for
 * the device's refusal has the refusal in value5 as a DeviceResultCode. */
typedef int (*FileUploadProc)(int handle, int value1, int value2, int value3, int value4, int value5, void *user);
/* Progress of DRSA_FileDownloaderConnect, handed to the protocol unchanged:
 * the downloader handle, a piece of the file (valid during the call only;
 * null with the last call), its length, the file's size in bytes (0 while
 * unknown; the error code with status -1), the status (0 data, 1 complete,
 * -1 failed), user value. */
typedef int (*FileDownloaderProc)(int handle, const uint8_t *data, int length, int value, int status, void *user);
/* Talk audio received: talk MediaHandle (or the protocol's talk id), a
 * value of the protocol, the block, user value. */
typedef int (*VoiceReceiveProc)(int talk, int value, const VoiceBlock *block, void *user);

/* Talk audio from the device, before it is decoded: the talk's
 * MediaHandle, the session's format, 2 (audio), the coded block and its
 * length (valid during the call only), user value. The result is ignored. */
typedef int (*VoiceStreamProc)(int handle, const TalkAudioFormat *format, int kind, const uint8_t *data, int length,
                               void *user);

/* The window of DRSA_StreamPlay: the video play library's picture sink (the
 * client's video widget), and what draw callbacks paint on. Both opaque
 * here; the video play library's header defines them. */
typedef struct VideoSink VideoSink;
typedef struct DrawContext DrawContext;
/* Draw callback of a player, handed to the video play library: its port,
 * the draw context over the picture just shown, user value. */
typedef void (*StreamDrawProc)(int port, DrawContext *dc, void *user);

/* LAN probe: one call per answering device, on the probe thread. */
typedef int (*DeviceProbeProc)(const ProbeRecord *record);
/* Third form: source 1 hands the K2V library's ProbeRecord, source 2 a
 * 432-byte record holding the first 176 bytes of an ONVIF answer. */
typedef int (*DeviceProbeV3Proc)(int source, const void *record, void *user);

/* Callbacks handed to the K2V library unchanged by the forwarding exports;
 * their ids are the library's own. */
typedef int (*FileDownloadProc)(int handle, int value1, int value2, void *user);
typedef int (*K2VUserForceProc)(int k2v_login, int reason, void *user);
typedef int (*K2VRegisterProc)(int k2v_login, const char *device_id, void *user);
typedef int (*K2VDetectProc)(int k2v_login, const void *record, void *user);
typedef int (*K2VChannelProc)(int channel, const void *data, int length, void *user);
typedef int (*K2VRawStreamProc)(int stream, MediaFrameRecord *record, void *user);

/* Downloads to file. A time of the device's clock, as the K2V library
 * takes it (12 bytes). */
typedef struct K2VTime {
    uint16_t year;
    uint16_t month;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
} K2VTime;

/* The K2V library's playback request, as the download exports take it
 * (56 bytes). */
typedef struct K2VHistoryRequest {
    int32_t mode;           /* 1: by time */
    int32_t channel;        /* zero-based */
    int32_t reserved0;
    K2VTime start;          /* +12, inclusive */
    K2VTime end;            /* +24, exclusive */
    int32_t record_types;   /* +36: record-type bits (multi-type requests); 0 every type */
    int32_t transport;      /* +40: 1 */
    uint16_t download;      /* +44: 1 sends as fast as the connection takes it */
    uint16_t media_port;    /* +46: not read; the device's announced port is used */
    uint8_t reserved1[8];
} K2VHistoryRequest;

/* Codes of a DownloadProc call. */
enum {
    DRSA_DOWNLOAD_PROGRESS = -1, /* a frame was written; bytes: all files so far */
    DRSA_DOWNLOAD_NEW_FILE = 0,  /* fill path (256 bytes, zero-ended) and answer 1; value: the
                                    frame's 12-byte library time; bytes: the file just closed */
    DRSA_DOWNLOAD_ENDED = 1      /* the stream ended, no file could be opened, or a file lost
                                    bytes (nothing more is written); bytes: the current file */
};

/* Download callback, on the K2V library's frame thread: stream, code, path
 * buffer, value, bytes as two halves of a 64-bit count. It may destroy its
 * own download. */
typedef int (*DownloadProc)(int stream, int code, char *path, void *value, unsigned int bytes_low, int bytes_high);

#ifdef __cplusplus
#define DRSA_STATIC_ASSERT static_assert
#else
#define DRSA_STATIC_ASSERT _Static_assert
#endif
DRSA_STATIC_ASSERT(sizeof(DeviceLoginInfo) == 4180, "DeviceLoginInfo is 4180 bytes");
DRSA_STATIC_ASSERT(offsetof(DeviceLoginInfo, port) == 256, "port at 256");
DRSA_STATIC_ASSERT(offsetof(DeviceLoginInfo, http_port) == 324, "HTTP port at 324");
DRSA_STATIC_ASSERT(offsetof(DeviceLoginInfo, protocol_kind) == 328, "ProtocolKind at 328");
DRSA_STATIC_ASSERT(offsetof(DeviceLoginInfo, cloud_token) == 329, "cloud token at 329");
DRSA_STATIC_ASSERT(offsetof(DeviceLoginInfo, role) == 393, "role at 393");
DRSA_STATIC_ASSERT(sizeof(DeviceInfo) == 1632, "DeviceInfo is 1632 bytes");
DRSA_STATIC_ASSERT(offsetof(DeviceInfo, serial_number) == 356, "serial at 356");
DRSA_STATIC_ASSERT(offsetof(DeviceInfo, device_value2) == 516, "value at 516");
DRSA_STATIC_ASSERT(offsetof(DeviceInfo, mac_address) == 524, "MAC at 524");
DRSA_STATIC_ASSERT(offsetof(DeviceInfo, device_id) == 542, "device id at 542");
DRSA_STATIC_ASSERT(sizeof(StreamConnectRequest) == 4108, "StreamConnectRequest is 4108 bytes");
DRSA_STATIC_ASSERT(offsetof(StreamConnectRequest, stream_type) == 8, "stream type at 8");
DRSA_STATIC_ASSERT(sizeof(HistoryTime) == 24, "HistoryTime is 24 bytes");
DRSA_STATIC_ASSERT(sizeof(HistoryStreamRequest) == 60, "HistoryStreamRequest is 60 bytes");
DRSA_STATIC_ASSERT(offsetof(HistoryStreamRequest, end) == 36, "end time at 36");
DRSA_STATIC_ASSERT(sizeof(RecordSearchRequest) == 24, "RecordSearchRequest is 24 bytes");
DRSA_STATIC_ASSERT(sizeof(RecordSearchEntry) == 60, "RecordSearchEntry is 60 bytes");
DRSA_STATIC_ASSERT(sizeof(LogSearchRequest) == 64, "LogSearchRequest is 64 bytes");
DRSA_STATIC_ASSERT(sizeof(LogSearchEntry) == 72, "LogSearchEntry is 72 bytes");
DRSA_STATIC_ASSERT(offsetof(LogSearchEntry, text2) == 56, "second text at 56");
DRSA_STATIC_ASSERT(sizeof(FileUploadRequest) == 516, "FileUploadRequest is 516 bytes");
DRSA_STATIC_ASSERT(offsetof(FileUploadRequest, local_path) == 260, "local path at 260");
DRSA_STATIC_ASSERT(sizeof(VoiceTalkRequest) == 1028, "VoiceTalkRequest is 1028 bytes");
DRSA_STATIC_ASSERT(sizeof(TalkAudioFormat) == 16, "TalkAudioFormat is 16 bytes");
DRSA_STATIC_ASSERT(sizeof(ProbeRecord) == 1192, "ProbeRecord is 1192 bytes");
DRSA_STATIC_ASSERT(offsetof(ProbeRecord, probe_kind) == 80, "probe kind at 80");
DRSA_STATIC_ASSERT(offsetof(ProbeRecord, http_port) == 90, "HTTP port at 90");
DRSA_STATIC_ASSERT(offsetof(ProbeRecord, serial) == 192, "serial at 192");
DRSA_STATIC_ASSERT(offsetof(ProbeRecord, kind) == 327, "kind at 327");
DRSA_STATIC_ASSERT(offsetof(ProbeRecord, uuid) == 340, "uuid at 340");
DRSA_STATIC_ASSERT(offsetof(ProbeRecord, further_text) == 404, "further text at 404");
DRSA_STATIC_ASSERT(sizeof(K2VTime) == 12, "K2VTime is 12 bytes");
DRSA_STATIC_ASSERT(sizeof(K2VHistoryRequest) == 56, "K2VHistoryRequest is 56 bytes");
DRSA_STATIC_ASSERT(offsetof(K2VHistoryRequest, record_types) == 36, "type mask at 36");
DRSA_STATIC_ASSERT(offsetof(K2VHistoryRequest, media_port) == 46, "media port at 46");

#ifdef __cplusplus
}
#endif

#endif
