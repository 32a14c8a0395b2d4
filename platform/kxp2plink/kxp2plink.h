/* KXP2PLink: the maker's peer-to-peer client library of KXP2P devices.
 *
 * libKXP2PLink.so finds a device through a rendezvous service, then speaks
 * to it directly over TCP: one control connection per login (login,
 * requests, event and status pushes, heartbeats) and one connection per live
 * stream, playback stream, talk, file download and file upload. The wire
 * format is in PROTOCOL.md beside this header. Every function returns 0 or
 * a KXP2PLINK_ERR_* code and never throws.
 *
 * Reaching a device. KXP2PLink_Start takes the access string of the
 * rendezvous service (a setting of the deployment, never built in). A login
 * names the device by its 19-character device id; the library asks the
 * rendezvous service where the device is, connects to it, proves the
 * password (which never crosses the wire: a keyed proof over fresh nonces
 * of both sides) and checks the device's proof in turn.
 *
 * Threads. The library runs one reader thread per login (replies, event and
 * status pushes, heartbeats), one worker per login (event and status
 * callbacks, logging in again after a loss), one reader per live stream,
 * playback stream, talk and file download (their callbacks run there) and
 * one thread per running upload. Every other call runs on the caller's
 * thread and may block for at most the connect time-out plus the command
 * time-out (a login: the rendezvous exchange as well).
 *
 * Stopping callbacks. A callback runs with a per-object callback lock held
 * (recursive, so the callback may call any function of the library,
 * including the close of its own object, which then returns at once and
 * ends the object when the callback returns). These calls wait until a
 * callback of theirs that is running has returned, and none of theirs is
 * called after they return: KXP2PLink_RealStreamDisconnect,
 * KXP2PLink_StreamMediaCB, KXP2PLink_HistoryStreamDestroy,
 * KXP2PLink_HistoryStreamCB, KXP2PLink_HistoryStreamControl (2, pause),
 * KXP2PLink_HistoryStreamPosition, KXP2PLink_VoiceStreamDisconnect,
 * KXP2PLink_VoiceStreamCB, KXP2PLink_SetDeviceStatusCB,
 * KXP2PLink_UnSubscribeEvent (for its codes), KXP2PLink_UserLogout,
 * KXP2PLink_DownloadDisconnectNoblock, KXP2PLink_FileDownloadControlNoblock
 * (2, stop), KXP2PLink_FileUploadDisconnect and KXP2PLink_Stop. ("Noblock"
 * means the call does not wait for the transfer itself.)
 *
 * Device loss. A login survives the loss of its device: the library sees
 * it (the device says it goes away, the connection ends, or nothing is heard
 * for three heartbeat intervals), calls the status callback with 0, asks the
 * rendezvous service again and logs in every reconnect interval, and calls
 * the status callback with 1 once it is back. Streams, talks and transfers
 * do not survive it; calls on them fail with CONNECTION_LOST. Calls of the
 * login meanwhile answer OFFLINE.
 *
 * Memory. Records passed to a callback belong to the library and are valid
 * only during the call, except that a frame callback may write the header
 * room in front of the payload. The reply of KXP2PLink_TransferCGICommand
 * belongs to the caller until KXP2PLink_ReleaseTransferCGIBuf. The library
 * keeps the login password in memory while the login lives and never writes
 * it anywhere.
 */
#ifndef TALVORO_KXP2PLINK_H
#define TALVORO_KXP2PLINK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KXP2PLINK_BUILD)
#define KXP2PLINK_API __attribute__((visibility("default")))
#else
#define KXP2PLINK_API
#endif

/* ---- Result codes --------------------------------------------------------
 * The device access library translates them with its KXP2P table. */
enum {
    KXP2PLINK_OK = 0,
    KXP2PLINK_ERR_NOT_STARTED = 100,
    KXP2PLINK_ERR_NOT_SUPPORTED = 101,
    KXP2PLINK_ERR_ALREADY_STARTED = 102,
    KXP2PLINK_ERR_BAD_SERVICE = 103,     /* the start block's access string is not one */
    KXP2PLINK_ERR_BAD_ARG = 104,         /* null pointer, value out of range */
    KXP2PLINK_ERR_BAD_LOGIN = 105,       /* unknown login id */
    KXP2PLINK_ERR_NO_RESOURCE = 106,     /* the library has no room */
    KXP2PLINK_ERR_BAD_USER = 200,        /* the device knows no such user */
    KXP2PLINK_ERR_BAD_PASSWORD = 201,    /* wrong password, or a device that cannot prove it */
    KXP2PLINK_ERR_TOO_MANY_LOGINS = 202, /* the device takes no more logins */
    KXP2PLINK_ERR_TIMEOUT = 203,         /* the device did not answer within the command time-out */
    KXP2PLINK_ERR_DEVICE = 204,          /* the device failed the request */
    KXP2PLINK_ERR_CONNECT = 205,         /* the device's address did not take a connection */
    KXP2PLINK_ERR_DEVICE_BAD_ARG = 206,  /* the device refused a value of the request */
    KXP2PLINK_ERR_UNKNOWN_DEVICE = 207,  /* the rendezvous service knows no such device id */
    KXP2PLINK_ERR_SERVICE_TIMEOUT = 208, /* the rendezvous service did not answer in time */
    KXP2PLINK_ERR_OFFLINE = 209,         /* the device is not online */
    KXP2PLINK_ERR_NO_SERVICE = 210,      /* the rendezvous service cannot be reached */
    KXP2PLINK_ERR_DEVICE_BUSY = 211,     /* the device has no free stream, talk or transfer */
    KXP2PLINK_ERR_CONNECTION_LOST = 212, /* the connection broke while sending or receiving */
    KXP2PLINK_ERR_PROTOCOL = 213,        /* a malformed message, or another protocol version */
    KXP2PLINK_ERR_SYSTEM = 214,          /* a failure without a better code */
    KXP2PLINK_ERR_BAD_CHANNEL = 215,     /* a channel the device lacks */
    KXP2PLINK_ERR_BAD_HANDLE = 216,      /* unknown stream, talk, search or transfer id */
    KXP2PLINK_ERR_NO_MORE = 217,         /* a search has no further entry */
    KXP2PLINK_ERR_BAD_PARAMETER = 218,   /* the device does not take the setting (audio type, stream type) */
    KXP2PLINK_ERR_ACCESS_DENIED = 219,   /* the account may not do this */
    KXP2PLINK_ERR_STREAM_LIMIT = 220,    /* the device serves no more streams */
    KXP2PLINK_ERR_NO_DATA = 221          /* no recording in the range, or no such file */
};

/* ---- Attributes (KXP2PLink_SetAttribute) --------------------------------- */
enum {
    KXP2PLINK_ATTR_HEADER_ROOM = 1,     /* bytes reserved in front of each frame payload; at least 28 (default) */
    KXP2PLINK_ATTR_CONNECT_TIMEOUT_MS = 2, /* default 5000 */
    KXP2PLINK_ATTR_COMMAND_TIMEOUT_MS = 3, /* default 10000 */
    KXP2PLINK_ATTR_HEARTBEAT_MS = 4,    /* default 5000; loss after 3 silent intervals */
    KXP2PLINK_ATTR_RECONNECT_MS = 5     /* default 2000 */
};

/* ---- Records (little-endian; those without pointers packed, sizes fixed) -- */
#pragma pack(push, 1)

#define KXP2PLINK_SERVICE_LETTERS 114
#define KXP2PLINK_DEVICE_ID_LENGTH 19

/* KXP2PLink_Start (512 bytes). */
typedef struct KXP2PLinkStartBlock {
    char service[256];   /* +0: the access string: 114 letters 'A'..'P', zero-ended */
    int32_t mode;        /* +256: 1 */
    uint8_t reserved[252];
} KXP2PLinkStartBlock;

/* KXP2PLink_UserLogin (384 bytes, zero-filled; texts zero-ended in their field). */
typedef struct KXP2PLinkLoginBlock {
    char device_id[64];   /* +0: 19 characters A-Z a-z 0-9 '-' */
    char user[32];        /* +64 */
    char password[36];    /* +96 */
    char cloud_token[64]; /* +132: kept, not sent; devices of this revision do not ask for it */
    char role[188];       /* +196: "OWN" or "GUE"; sent to the device, which may refuse a guest */
} KXP2PLinkLoginBlock;

/* KXP2PLink_RealStreamConnect (264 bytes). */
typedef struct KXP2PLinkLiveRequest {
    int32_t channel;      /* +0: zero-based */
    int32_t stream_type;  /* +4: 6 main, 3 sub, 5 third (KXP2PLINK_STREAM_*) */
    uint8_t reserved[256];
} KXP2PLinkLiveRequest;

/* The encoding settings of one channel (552 bytes). */
typedef struct KXP2PLinkQualityBlock {
    int32_t channel;      /* +0 */
    int32_t width;        /* +4: of the stream named at +16 */
    int32_t height;       /* +8 */
    int32_t frame_rate;   /* +12 */
    int32_t stream_type;  /* +16: the stream the channel's live streams carry */
    int32_t bit_rate_kbps;/* +20 */
    uint8_t codec;        /* +24: 'N' H.264, 'P' H.265 */
    uint8_t reserved[527];
} KXP2PLinkQualityBlock;

/* A time of the device's clock (its local civil time): year, month, day,
 * hour, minute, second. */
typedef struct KXP2PLinkTime {
    int32_t year, month, day, hour, minute, second;
} KXP2PLinkTime;

/* KXP2PLink_HistoryStreamCreate (316 bytes). */
typedef struct KXP2PLinkPlaybackRequest {
    int32_t mode;         /* +0: 0, by time */
    int32_t channels;     /* +4: channel bits; exactly one set */
    int32_t record_types; /* +8: record-type bits; 255 every type */
    KXP2PLinkTime start;  /* +12, inclusive */
    KXP2PLinkTime end;    /* +36, exclusive */
    uint8_t reserved[256];
} KXP2PLinkPlaybackRequest;

/* KXP2PLink_HistoryStreamQueryConnect (24 bytes): the recordings of one day. */
typedef struct KXP2PLinkSearchRequest {
    int32_t mode;         /* +0: not read */
    int32_t channels;     /* +4: channel bits; exactly one set */
    int32_t record_types; /* +8: record-type bits; 0 or 255 every type */
    int32_t year, month, day; /* +12 */
} KXP2PLinkSearchRequest;

/* One recording found (316 bytes). */
typedef struct KXP2PLinkSearchAnswer {
    int32_t channel;      /* +0 */
    int32_t record_type;  /* +4: one record-type bit */
    uint32_t size_kib;    /* +8 */
    KXP2PLinkTime start;  /* +12 */
    KXP2PLinkTime end;    /* +36: the second after the last frame */
    char name[256];       /* +60: the recording's name on the device */
} KXP2PLinkSearchAnswer;

/* KXP2PLink_GetDeviceInfoBlock (684 bytes). */
typedef struct KXP2PLinkDeviceInfo {
    int32_t device_class; /* +0: 1 camera, 3 recorder */
    char board_type[32];  /* +4 */
    char manufacturer[256]; /* +36 */
    char serial[64];      /* +292 */
    char firmware[32];    /* +356 */
    char flag[32];        /* +388 */
    int32_t hardware;     /* +420: hardware revision */
    int32_t channels;     /* +424 */
    char mac[256];        /* +428: "AA-BB-CC-DD-EE-FF" */
} KXP2PLinkDeviceInfo;

/* KXP2PLink_FileUploadConnect (516 bytes). */
typedef struct KXP2PLinkUploadRequest {
    int32_t kind;           /* +0: KXP2PLINK_FILE_* */
    char remote_name[256];  /* +4: the name on the device; its last path part counts */
    char local_path[256];   /* +260 */
} KXP2PLinkUploadRequest;

/* KXP2PLink_GetSessionInfo (64 bytes). */
typedef struct KXP2PLinkSessionInfo {
    int32_t mode;           /* +0: 1 direct connection to the device */
    int32_t online;         /* +4: 1 while the device is reachable */
    char address[32];       /* +8: the device's address as the rendezvous gave it */
    int32_t port;           /* +40 */
    int32_t channels;       /* +44 */
    uint8_t reserved[16];
} KXP2PLinkSessionInfo;

/* Second argument of a KXP2PLinkUploadProc, passed by value (1028 bytes). */
typedef struct KXP2PLinkUploadBlock {
    int32_t percent;        /* 0..100 */
    char name[1024];        /* the name the device stores the file under */
} KXP2PLinkUploadBlock;

#pragma pack(pop)

/* A frame of a live or playback stream, handed to the frame callback.
 * header points at KXP2PLINK_ATTR_HEADER_ROOM (at least 28) writable bytes
 * directly in front of the payload; the payload follows at header + 28. */
typedef struct KXP2PLinkFrame {
    int32_t kind;          /* +0: 1 key video, 2 other video, 8 audio; 0x4000000 the end of a playback stream */
    uint32_t sequence;     /* +4: the stream's frame counter */
    int32_t value;         /* +8: the channel */
    uint8_t reserved0;     /* +12 */
    uint8_t codec;         /* +13: video 'N' H.264 / 'P' H.265; audio KXP2PLINK_AUDIO_* */
    uint8_t reserved1[2];
    uint32_t seconds;      /* +16: seconds since 1970 of the device's clock */
    uint32_t sub_second;   /* +20: microseconds (live) or milliseconds (playback) */
    uint32_t reserved2;    /* +24 */
    uint8_t *header;       /* the header room; payload at header + 28 */
    uint32_t payload_length;
} KXP2PLinkFrame;

/* A block of talk audio from the device, handed to a talk callback (valid
 * during the call only). */
typedef struct KXP2PLinkAudio {
    int32_t audio_type;    /* KXP2PLINK_TALK_*: the talk's */
    const uint8_t *data;
    uint32_t length;       /* 1 to 2048 */
} KXP2PLinkAudio;

/* A block of talk audio to send, coded in the talk's audio type (the
 * device access library's VoiceBlock as it stands). */
typedef struct KXP2PLinkVoiceData {
    const uint8_t *data;
    uint32_t length;       /* 1 to 2048 */
    int32_t kind;          /* not read */
} KXP2PLinkVoiceData;

/* Stream types of a live request and of a quality block. */
enum { KXP2PLINK_STREAM_SUB = 3, KXP2PLINK_STREAM_THIRD = 5, KXP2PLINK_STREAM_MAIN = 6 };

/* Audio codes of live frames (KXP2PLinkFrame.codec). Playback audio is
 * always G.711 mu-law and carries 137. */
enum {
    KXP2PLINK_AUDIO_G711U = 137,
    KXP2PLINK_AUDIO_G711A = 138,
    KXP2PLINK_AUDIO_G726 = 139,
    KXP2PLINK_AUDIO_ADPCM = 142,
    KXP2PLINK_AUDIO_PCM = 143,
    KXP2PLINK_AUDIO_AAC = 144
};

/* Talk audio types: what both sides send. */
enum { KXP2PLINK_TALK_G726 = 1, KXP2PLINK_TALK_G711U = 2, KXP2PLINK_TALK_IMA_ADPCM = 5 };

/* Record-type bits. */
enum { KXP2PLINK_RECORD_A = 1, KXP2PLINK_RECORD_B = 2, KXP2PLINK_RECORD_C = 4, KXP2PLINK_RECORD_D = 8 };

/* File kinds of an upload. */
enum { KXP2PLINK_FILE_FIRMWARE = 1, KXP2PLINK_FILE_CONFIG = 3, KXP2PLINK_FILE_OTHER = 4 };

/* Status of KXP2PLinkUploadProc's second value. */
enum {
    KXP2PLINK_UPLOAD_RUNNING = 0,
    KXP2PLINK_UPLOAD_DONE = 1,
    KXP2PLINK_UPLOAD_CANCELLED = 2,
    KXP2PLINK_UPLOAD_FAILED = 3   /* the first value is then the KXP2PLINK_ERR_* */
};

/* Status of a KXP2PLinkDownloadProc call. */
enum { KXP2PLINK_DOWNLOAD_DATA = 0, KXP2PLINK_DOWNLOAD_DONE = 1, KXP2PLINK_DOWNLOAD_FAILED = -1 };

/* Status of a KXP2PLinkStatusProc call. */
enum { KXP2PLINK_STATUS_OFFLINE = 0, KXP2PLINK_STATUS_ONLINE = 1 };

#ifdef __cplusplus
static_assert(sizeof(KXP2PLinkStartBlock) == 512, "start block is 512 bytes");
static_assert(offsetof(KXP2PLinkStartBlock, mode) == 256, "mode at 256");
static_assert(sizeof(KXP2PLinkLoginBlock) == 384, "login block is 384 bytes");
static_assert(offsetof(KXP2PLinkLoginBlock, user) == 64, "user at 64");
static_assert(offsetof(KXP2PLinkLoginBlock, password) == 96, "password at 96");
static_assert(offsetof(KXP2PLinkLoginBlock, cloud_token) == 132, "cloud token at 132");
static_assert(offsetof(KXP2PLinkLoginBlock, role) == 196, "role at 196");
static_assert(sizeof(KXP2PLinkLiveRequest) == 264, "live request is 264 bytes");
static_assert(sizeof(KXP2PLinkQualityBlock) == 552, "quality block is 552 bytes");
static_assert(offsetof(KXP2PLinkQualityBlock, stream_type) == 16, "stream type at 16");
static_assert(sizeof(KXP2PLinkTime) == 24, "a time is six ints");
static_assert(sizeof(KXP2PLinkPlaybackRequest) == 316, "playback request is 316 bytes");
static_assert(offsetof(KXP2PLinkPlaybackRequest, start) == 12, "start at 12");
static_assert(sizeof(KXP2PLinkSearchRequest) == 24, "search request is 24 bytes");
static_assert(sizeof(KXP2PLinkSearchAnswer) == 316, "search answer is 316 bytes");
static_assert(offsetof(KXP2PLinkSearchAnswer, end) == 36, "end at 36");
static_assert(offsetof(KXP2PLinkSearchAnswer, name) == 60, "name at 60");
static_assert(sizeof(KXP2PLinkDeviceInfo) == 684, "device information block is 684 bytes");
static_assert(offsetof(KXP2PLinkDeviceInfo, manufacturer) == 36, "manufacturer at 36");
static_assert(offsetof(KXP2PLinkDeviceInfo, serial) == 292, "serial at 292");
static_assert(offsetof(KXP2PLinkDeviceInfo, firmware) == 356, "firmware at 356");
static_assert(offsetof(KXP2PLinkDeviceInfo, flag) == 388, "flag at 388");
static_assert(offsetof(KXP2PLinkDeviceInfo, hardware) == 420, "value at 420");
static_assert(offsetof(KXP2PLinkDeviceInfo, channels) == 424, "channels at 424");
static_assert(offsetof(KXP2PLinkDeviceInfo, mac) == 428, "MAC at 428");
static_assert(sizeof(KXP2PLinkUploadRequest) == 516, "upload request is 516 bytes");
static_assert(offsetof(KXP2PLinkUploadRequest, local_path) == 260, "local path at 260");
static_assert(sizeof(KXP2PLinkSessionInfo) == 64, "session information is 64 bytes");
static_assert(sizeof(KXP2PLinkUploadBlock) == 1028, "upload block is 1028 bytes");
static_assert(offsetof(KXP2PLinkFrame, codec) == 13, "codec at 13");
static_assert(offsetof(KXP2PLinkFrame, seconds) == 16, "seconds at 16");
static_assert(offsetof(KXP2PLinkFrame, sub_second) == 20, "sub-second at 20");
#endif

/* ---- Callbacks ----------------------------------------------------------- */

/* Frames of a live or playback stream, on the stream's reader thread, in
 * the order the device sent them. The result is ignored. */
typedef int (*KXP2PLinkFrameProc)(int stream, KXP2PLinkFrame *frame, void *user);
/* The login's device went away (0) or is back and logged in again (1), on
 * the login's worker thread. */
typedef int (*KXP2PLinkStatusProc)(int login, int status, void *user);
/* Events of the device (1 alarm: d1 kind, d2 channel, d3 1 begins / 0 ends),
 * on the login's worker thread, in the order the device sent them. */
typedef int (*KXP2PLinkEventProc)(int login, int event, int d1, int d2, int d3, void *user);
/* Audio of a talk from the device, on the talk's reader thread. */
typedef int (*KXP2PLinkTalkProc)(int talk, const KXP2PLinkAudio *audio, void *user);
/* Progress of an upload on its thread: bytes sent so far (or the error
 * code), the status (KXP2PLINK_UPLOAD_*: 0 while running, then once 1, 2
 * or 3), and a block of percent and stored name. */
typedef int (*KXP2PLinkUploadProc)(int upload, int value, int status, KXP2PLinkUploadBlock block, void *user);
/* A file download on its reader thread: the handle, a piece of the file
 * (null and 0 with the last call), the file's size in bytes (0 until the
 * device told it), the status (KXP2PLINK_DOWNLOAD_*: 0 data, then once 1
 * complete or -1 failed, with length 0 and the KXP2PLINK_ERR_* in value). */
typedef int (*KXP2PLinkDownloadProc)(int handle, const uint8_t *data, int length, int value, int status, void *user);

/* ---- Library ------------------------------------------------------------- */

/* Starts the library with the rendezvous service of block->service; the
 * service is not contacted here. ALREADY_STARTED when it runs; BAD_SERVICE
 * for an access string that is not one (the library stays stopped). */
KXP2PLINK_API int KXP2PLink_Start(const KXP2PLinkStartBlock *block);
/* Logs every login out, ends every stream, talk and transfer and waits for
 * their callbacks and threads (each wait bounded by the command time-out).
 * 0 also when not started. */
KXP2PLINK_API int KXP2PLink_Stop(void);
/* Sets one KXP2PLINK_ATTR_*; time-outs below 1 ms are refused (BAD_ARG);
 * unknown ids are ignored (0). Applies to waits that start after the call;
 * works started or not. */
KXP2PLINK_API int KXP2PLink_SetAttribute(int attribute, int value);

/* ---- Login --------------------------------------------------------------- */

/* Finds the device through the rendezvous service, connects, proves the
 * password and keeps the login until KXP2PLink_UserLogout. UNKNOWN_DEVICE
 * for a device id the service does not know, OFFLINE for one that is away,
 * BAD_USER / BAD_PASSWORD for a wrong account. */
KXP2PLINK_API int KXP2PLink_UserLogin(int *login, const KXP2PLinkLoginBlock *block);
/* Ends the login with its streams, talks, searches and transfers and waits
 * for their callbacks and the login's own. */
KXP2PLINK_API int KXP2PLink_UserLogout(int login);
/* What the library knows of the login (a KXP2PLinkSessionInfo). */
KXP2PLINK_API int KXP2PLink_GetSessionInfo(int login, void *info);
/* The device's description. */
KXP2PLINK_API int KXP2PLink_GetDeviceInfoBlock(int login, KXP2PLinkDeviceInfo *info);
/* Not offered: NOT_SUPPORTED. */
KXP2PLINK_API int KXP2PLink_GetProtCapFromHttp(int login, const void *login_info, void *capabilities);

/* ---- Live streams -------------------------------------------------------- */

/* Opens a live stream of one channel on a connection of its own. Frames
 * reach the callback once one is set, starting at a key frame; audio frames
 * only while the audio is open. BAD_CHANNEL, BAD_PARAMETER (stream type),
 * STREAM_LIMIT. */
KXP2PLINK_API int KXP2PLink_RealStreamConnect(int *stream, int login, const KXP2PLinkLiveRequest *request);
/* Ends the stream; no callback of it after the return. */
KXP2PLINK_API int KXP2PLink_RealStreamDisconnect(int stream);
/* Sets (or with null removes) the frame callback. */
KXP2PLINK_API int KXP2PLink_StreamMediaCB(int stream, KXP2PLinkFrameProc callback, void *user);
/* The device adds (Open) or leaves out (Close) the channel's audio. */
KXP2PLINK_API int KXP2PLink_OpenAudio(int stream);
KXP2PLINK_API int KXP2PLink_CloseAudio(int stream);
/* The channel's encoding settings; a write makes the channel's open live
 * streams carry the stream named at +16 from their next key frame, under
 * the same stream ids. */
KXP2PLINK_API int KXP2PLink_GetDeviceVideoQulityBlock(int login, int channel, KXP2PLinkQualityBlock *block);
KXP2PLINK_API int KXP2PLink_SetDeviceVideoQulityBlock(int login, int channel, const KXP2PLinkQualityBlock *block);

/* ---- Playback ------------------------------------------------------------ */

/* Opens a playback stream of the recordings of the request's channel in
 * its range (flags 0). Paused at first: frames flow after
 * KXP2PLink_HistoryStreamControl (1), paced by their recorded times at the
 * speed set; after the last frame comes one frame of kind 0x4000000 with no
 * payload. NO_DATA when no recording lies in the range. */
KXP2PLINK_API int KXP2PLink_HistoryStreamCreate(int *stream, int login, const KXP2PLinkPlaybackRequest *request,
                                                int flags);
KXP2PLINK_API int KXP2PLink_HistoryStreamDestroy(int stream);
KXP2PLINK_API int KXP2PLink_HistoryStreamCB(int stream, KXP2PLinkFrameProc callback, void *user);
/* 1 plays, 2 pauses (no callback after the return). */
KXP2PLINK_API int KXP2PLink_HistoryStreamControl(int stream, int command);
/* position: a KXP2PLinkTime in the stream's range; playback goes on from
 * the key frame at or before it. No frame of the former position is
 * delivered after the return. */
KXP2PLINK_API int KXP2PLink_HistoryStreamPosition(int stream, const void *position);
/* 0 or 1 real time, 2 to 16 that many times faster, -2 to -16 that many times slower. */
KXP2PLINK_API int KXP2PLink_HistoryStreamSetSpeed(int stream, int speed);

/* ---- Searches and the day map -------------------------------------------- */

/* The recordings of one day (a KXP2PLinkSearchRequest); each Next copies one
 * KXP2PLinkSearchAnswer, in order of start time, then answers NO_MORE. The
 * answer is written only on 0. */
KXP2PLINK_API int KXP2PLink_HistoryStreamQueryConnect(int *search, int login, const void *request);
KXP2PLINK_API int KXP2PLink_HistoryStreamQueryDisconnect(int search);
KXP2PLINK_API int KXP2PLink_HistoryStreamQueryNext(int search, void *answer);
/* The days of a month that hold recordings of the channel: request is the
 * text "YYYYMM"; answer gets 32 characters, the i-th '1' when day i + 1
 * holds one, else '0' (not zero-ended). */
KXP2PLINK_API int KXP2PLink_DataExistCHeck(int login, int channel, const void *request, char *answer);

/* ---- PTZ, events and status ---------------------------------------------- */

KXP2PLINK_API int KXP2PLink_PTZControl(int login, int channel, int command, int p1, int p2, int p3, int p4);
/* Sets (or with null removes) the login's status callback. */
KXP2PLINK_API int KXP2PLink_SetDeviceStatusCB(int login, KXP2PLinkStatusProc callback, void *user);
/* Subscribes the device's event codes of mask (bits: 1 alarm, 2 notice); a
 * second call replaces the callback, user value and mask. */
KXP2PLINK_API int KXP2PLink_SubscribeEvent(int login, int mask, KXP2PLinkEventProc callback, void *user);
/* Removes the codes of mask; no callback for them after the return. */
KXP2PLINK_API int KXP2PLink_UnSubscribeEvent(int login, int mask);

/* ---- Talk ----------------------------------------------------------------- */

/* request: the device access library's talk record (+0 audio type
 * KXP2PLINK_TALK_*, +4 channel: 0 the device itself, n its channel n).
 * BAD_PARAMETER for an audio type the device does not speak. The device's
 * audio flows while the talk is on (KXP2PLink_VoiceStreamControl 1). */
KXP2PLINK_API int KXP2PLink_VoiceStreamConnect(int *talk, int login, const void *request);
KXP2PLINK_API int KXP2PLink_VoiceStreamDisconnect(int talk);
KXP2PLINK_API int KXP2PLink_VoiceStreamControl(int talk, int on);
KXP2PLINK_API int KXP2PLink_VoiceStreamCB(int talk, KXP2PLinkTalkProc callback, void *user);
/* data: a KXP2PLinkVoiceData. BAD_ARG for 0 or more than 2048 bytes;
 * CONNECTION_LOST once the talk's connection is gone. */
KXP2PLINK_API int KXP2PLink_VoiceStreamSend(int talk, const void *data);

/* ---- Command transfer ---------------------------------------------------- */

/* Passes a device command in HTTP form (request line, headers, an empty
 * line, body; 1 to 65536 bytes) to the device, which answers as its web
 * port would, with the login's rights. On 0, *reply is the whole answer in
 * HTTP form (status line, headers, an empty line, body) followed by one
 * zero byte and *reply_length its length; the caller gives it back with
 * KXP2PLink_ReleaseTransferCGIBuf. No buffer on failure. */
KXP2PLINK_API int KXP2PLink_TransferCGICommand(int login, const char *request, int length, char **reply,
                                               int *reply_length);
/* Frees a reply of KXP2PLink_TransferCGICommand; BAD_ARG for null or a
 * buffer the library did not hand out (or already took back). */
KXP2PLINK_API int KXP2PLink_ReleaseTransferCGIBuf(char *reply);

/* ---- File transfers ------------------------------------------------------ */

/* A download of the device file at remote_path ("folder/name"). Nothing is
 * sent before the start; *value gets 0 (the size comes with the data).
 * Control 1 starts the transfer on a thread of its own; 2 stops it (no
 * callback after the return). A file the device does not have ends with
 * status -1. */
KXP2PLINK_API int KXP2PLink_DownloadConnect(int *handle, int login, const char *remote_path, int *value,
                                            KXP2PLinkDownloadProc callback, void *user);
KXP2PLINK_API int KXP2PLink_FileDownloadControlNoblock(int handle, int command);
KXP2PLINK_API int KXP2PLink_DownloadDisconnectNoblock(int handle);

/* An upload of request->local_path under the last path part of
 * request->remote_name (a name of [A-Za-z0-9_.-], 1 to 64 bytes, not
 * starting with a dot; BAD_ARG otherwise). Control 1 starts it on a thread
 * of its own, 2 stops it; the callback hears progress and the end. */
KXP2PLINK_API int KXP2PLink_FileUploadConnect(int *upload, int login, const KXP2PLinkUploadRequest *request);
KXP2PLINK_API int KXP2PLink_FileUploadControl(int upload, int command);
KXP2PLINK_API int KXP2PLink_FileUploadDisconnect(int upload);
KXP2PLINK_API int KXP2PLink_FileUploadCB(int upload, KXP2PLinkUploadProc callback, void *user);

#ifdef __cplusplus
}
#endif

#endif
