/* The ONVIF client library (parlix_onvif_client) as the device access
 * library uses it: 64 device slots, an asynchronous login whose progress
 * comes through a status callback, live streams whose frames come through
 * a frame callback, device information, key-frame requests, PTZ and
 * WS-Discovery probing.
 *
 * Threads: status callbacks run on the library's connection-monitor
 * thread, frame callbacks on its RTSP receive threads, probe callbacks on
 * its probe thread; none on the caller's. Records passed to a callback are
 * valid during the call only. A status callback runs while the library
 * holds the reporting slot: it may call the per-slot functions and
 * netclient_logout (which takes effect when the report's pass is over),
 * but not netclient_login, and must not wait for another thread that
 * calls into the library. */
#ifndef TALVORO_NETCLIENT_H
#define TALVORO_NETCLIENT_H

#include "media_frame.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(NETCLIENT_BUILD) && defined(__GNUC__)
#define NETCLIENT_API __attribute__((visibility("default")))
#else
#define NETCLIENT_API
#endif

/* NetclientResult: the result of every netclient_ function. */
enum {
    NETCLIENT_OK = 0,
    NETCLIENT_FAILED = 1,
    NETCLIENT_NO_MEMORY = 3,
    NETCLIENT_BAD_ARGUMENT = 8,     /* also a slot of 64 or more */
    NETCLIENT_EMPTY_SLOT = 9,
    NETCLIENT_NO_FREE_SLOT = 11,    /* also: stream session not created */
    NETCLIENT_AUTH_FAILED = 13,
    NETCLIENT_CLOCK_REFUSED = 19,   /* the device refused the token for its time */
    NETCLIENT_DEVICE_BUSY = 20,     /* the device answered 503: busy, it takes no request now */
    NETCLIENT_NO_EVENT_SERVICE = 16,
    NETCLIENT_NEEDS_REBOOT = 1001   /* network settings take effect after a reboot */
};

#define NETCLIENT_SLOTS 64
/* Device kind of netclient_login and netclient_check_password. */
#define NETCLIENT_KIND_ONVIF 1

/* NetclientStatus: the event of a status callback. */
enum {
    NETCLIENT_STATUS_CAPABILITIES = 1,    /* capabilities and services read */
    NETCLIENT_STATUS_LOGGED_IN = 2,
    NETCLIENT_STATUS_STREAM_FAILED = 3,
    NETCLIENT_STATUS_STREAM_OPENED = 4,
    NETCLIENT_STATUS_RECEIVING_AGAIN = 5, /* data: 1 for the stream that receives again */
    NETCLIENT_STATUS_LOGIN_FAILED = 6,    /* until the first success; data: NetclientLoginFailure */
    NETCLIENT_STATUS_READY = 7,
    NETCLIENT_STATUS_STREAM_LOST = 9,
    NETCLIENT_STATUS_RECONNECTED = 10,
    NETCLIENT_STATUS_KEEPALIVE_FAILED = 11,
    NETCLIENT_STATUS_STREAM_PLAYING = 12  /* data: the stream whose RTSP session's PLAY was answered */
};

/* NetclientLoginFailure: why a login failed, the data of status 6. */
enum {
    NETCLIENT_LOGIN_FAILED = 1,    /* no more specific reason */
    NETCLIENT_LOGIN_NO_ANSWER = 2,     /* no answer came: a time-out, a connection cut */
    NETCLIENT_LOGIN_REFUSED = 3,       /* the device refused the credentials */
    NETCLIENT_LOGIN_NOT_ONVIF = 4,     /* an HTTP server answered, but not as an ONVIF device */
    NETCLIENT_LOGIN_CLOCK_REFUSED = 5, /* the device refused the token for its time, not its password */
    NETCLIENT_LOGIN_UNREACHABLE = 6,   /* the address refused the connection or never took it */
    NETCLIENT_LOGIN_BUSY = 7           /* the device answered 503: busy, it takes no request now */
};

/* NetclientPtzCommand of netclient_ptz_control: 1 stops; 2 to 7 start a
 * continuous move at speed / 100. */
enum {
    NETCLIENT_PTZ_STOP = 1,
    NETCLIENT_PTZ_LEFT = 2,
    NETCLIENT_PTZ_RIGHT = 3,
    NETCLIENT_PTZ_UP = 4,
    NETCLIENT_PTZ_DOWN = 5,
    NETCLIENT_PTZ_ZOOM_IN = 6,
    NETCLIENT_PTZ_ZOOM_OUT = 7
};

/* NetclientPtzPresetOp of netclient_ptz_preset. */
enum { NETCLIENT_PRESET_SET = 1, NETCLIENT_PRESET_REMOVE = 2, NETCLIENT_PRESET_GOTO = 3 };

/* The camera's PTZ description (16,656 bytes): what netclient_ptz_init
 * copies out whole, and what netclient_ptz_presetlist hands out in place. */
#define NETCLIENT_PTZ_PRESETS 256
typedef struct OnvifPtzInfo {
    int32_t max_presets;      /* MaximumNumberOfPresets of the last PTZ node; 0 before netclient_ptz_init */
    int32_t reserved1[2];     /* 0 */
    int32_t preset_count;     /* presets cached by the last successful read (0..256) */
    char preset_tokens[NETCLIENT_PTZ_PRESETS][32]; /* +16: in the device's order, cut to 31 bytes */
    char preset_names[NETCLIENT_PTZ_PRESETS][32];  /* +8208: a preset without a name has its token */
    uint8_t reserved2[256];   /* 0 */
} OnvifPtzInfo;

/* Bytes netclient_ptz_init writes into the caller's buffer. */
#define NETCLIENT_PTZ_INFO_SIZE sizeof(OnvifPtzInfo)

/* One frame of a live stream, as the frame callback describes it. Field
 * order as on 32-bit Windows; the pointer is 64-bit here, so the record is
 * larger than 52 bytes and no code may assume its size. */
typedef struct FrameInfo {
    int32_t value;          /* 0 */
    int32_t frame_type;     /* 1 key video, 2 other video, 8 audio */
    int32_t stream_index;   /* 0 or 1 */
    int32_t h265;           /* 1 for an H.265 video frame, else 0 */
    uint32_t sequence;      /* the session's counter of this kind (video and audio apart) after this frame */
    int32_t reserved5;      /* 0 */
    int32_t reserved6;      /* 0 */
    uint32_t seconds;       /* local time of the frame */
    uint32_t microseconds;
    const uint8_t *data;    /* the frame: its MediaFrameHeader, the payload behind it */
    int32_t data_length;    /* bytes of payload */
    int32_t reserved11;     /* 0 */
    int32_t reserved12;     /* 0 */
} FrameInfo;

/* One answering device of WS-Discovery (1200 bytes). */
typedef struct OnvifProbeRecord {
    uint32_t size;            /* 1200 */
    char uuid[128];           /* +4: the device's endpoint uuid */
    char ip[32];              /* +132 */
    uint16_t port80;          /* +164: 80 */
    uint16_t http_port;       /* +166 */
    uint16_t rtsp_port;       /* +168: 554 */
    uint16_t port10000;       /* +170: 10000 */
    uint32_t one;             /* +172: 1 */
    char text1[64];           /* +176: first text of the answer (model) */
    char text2[64];           /* +240: second text (its scopes' name) */
    uint8_t reserved[896];
} OnvifProbeRecord;

/* The device's GetDeviceInformation answer (580 bytes, zeroed by the caller). */
typedef struct OnvifDeviceInfo {
    int32_t value;            /* untouched */
    char manufacturer[64];    /* +4 */
    char model[64];           /* +68 */
    char firmware[64];        /* +132 */
    char serial[64];          /* +196 */
    char hardware_id[64];     /* +260 */
    uint8_t reserved[256];
} OnvifDeviceInfo;

/* A calendar time as nine ints (the fields of a C struct tm, in its order). */
typedef struct NetclientCalendarTime {
    int32_t second, minute, hour, day, month, year, weekday, yearday, dst;
} NetclientCalendarTime;

typedef void (*netclient_status_cb)(int slot, int event, int data, void *user);
/* header: a copy of the frame's 28-byte header; frame: the header with the
 * payload behind it; length 28 + payload. The result is not used. */
typedef int (*netclient_frame_cb)(FrameInfo *info, const MediaFrameHeader *header, uint8_t *frame, int length,
                                  void *user);
typedef int (*netclient_probe_cb)(const OnvifProbeRecord *record, void *user);
/* A pushed motion notice: event 8, value 1 when motion started and 0 when
 * it ended, user the value given at login. On the event server's thread. */
typedef int (*netclient_async_event_cb)(int slot, int event, int value, void *user);

/* Starts the library (sockets, buffer pools, monitor thread, event server). */
NETCLIENT_API int netclient_init(void);
/* Stops the event server and frees the pools; the slots stay. */
NETCLIENT_API int netclient_uninit(void);
/* Takes the first free slot for the device and returns at once; the monitor
 * thread connects and reports 7 ready or 6 failed. tz: minutes east of UTC. */
NETCLIENT_API int netclient_login(int *slot, const char *address, int port, const char *user, const char *password,
                                  int kind, netclient_status_cb status, void *user_value, int tz);
/* Gives up this caller's use of the slot; the camera goes with the last
 * one (a second login to the same address shares the slot). 0, or 8. */
NETCLIENT_API int netclient_logout(int slot);
/* Registers (null: removes) the receiver of pushed motion notices. */
NETCLIENT_API int netclient_async_event(netclient_async_event_cb cb);
/* Marks motion on the camera logged in under this address text; 0 also
 * when none matches. */
NETCLIENT_API int netclient_set_event_status(const char *address);
/* Accepted; no effect. */
NETCLIENT_API int netclient_set_broken_checktime(int seconds);
/* A temporary connection that authenticates an RTSP session: 0 accepted,
 * 13 refused or no ONVIF device, 19 the device refused the token for its
 * time, 1 no stream address or an RTSP port that
 * is closed or does not answer DESCRIBE, 3 out of memory. kind, utc and tz
 * are not used. */
NETCLIENT_API int netclient_check_password(const char *address, int port, const char *user, const char *password,
                                           int kind, NetclientCalendarTime utc, int tz);
/* Device state: 0 never tried, 1 connecting, 3 last connect failed,
 * 4 connected. A null out pointer gives 8. */
NETCLIENT_API int netclient_get_devstat(int slot, int *state);
/* 1 from a successful connect until the keep-alive fails or both streams
 * end. A null out pointer gives 8. */
NETCLIENT_API int netclient_is_readyfor_config(int slot, int *ready);
/* The motion flag, cleared by reading. A null out pointer gives 8. */
NETCLIENT_API int netclient_get_motion_status(int slot, int *motion);
/* Sets the device clock to utc (a UTC calendar time) unless it is within
 * 5 s already; withTZ also sets the zone of tz minutes east of UTC. 0 done
 * or not needed, 1 refused, 8 a time that does not exist or a year before
 * 1970 or after 2037 (nothing sent), 13 credentials refused, 19 the token
 * refused for its time. */
NETCLIENT_API int netclient_set_time(int slot, NetclientCalendarTime utc);
NETCLIENT_API int netclient_set_time_withTZ(int slot, NetclientCalendarTime utc, int tz);
/* The resolution flags the stream's encoder offers: with media2 those of
 * its encoder options, else (or when they cannot be read) the stored mask. */
NETCLIENT_API int netclient_get_support_resolution(int slot, int *mask, int stream_index);
/* 0; no effect. */
NETCLIENT_API int netclient_audio_enable(int slot, int enable);
/* Records a stream request (mode 8, frames per second, kilobits per second)
 * and returns; frames follow through the frame callback. */
NETCLIENT_API int netclient_start(int slot, int mode, int fps, int kbps, netclient_frame_cb frame, void *user_value,
                                  int stream_index);
/* Cancels the request and closes the stream; no frame callback of it runs
 * once this returns. Not to be called from a frame callback. */
NETCLIENT_API int netclient_stop(int slot, int stream_index);
/* 0, or 1 when the device does not answer (the record is then unchanged);
 * the firmware text ends before its first line break. */
NETCLIENT_API int netclient_get_devinfo(int slot, OnvifDeviceInfo *out);
/* Asks the camera for a key frame on the stream: 0 after the slot check
 * whatever the device answered. */
NETCLIENT_API int netclient_forcekeyframe(int slot, int stream_index);
/* Reads the PTZ configurations, presets and nodes and copies the whole
 * OnvifPtzInfo into info (NETCLIENT_PTZ_INFO_SIZE bytes): 0 whatever the
 * device answered; 8 for a null info. */
NETCLIENT_API int netclient_ptz_init(int slot, OnvifPtzInfo *info);
/* How presets by index are named (the number is index + 1): 1
 * "Preset%02d", 2 "%d", any other "p_ovf_ptz_%02d". 0. */
NETCLIENT_API int netclient_ptz_setmode(int slot, int mode);
/* 0 when the device took the command, 1 when it refused it or the command
 * is not 1 to 7. */
NETCLIENT_API int netclient_ptz_control(int slot, int command, int speed);
/* Sets, removes or goes to the preset of an index below the node's maximum
 * (none before netclient_ptz_init), or removes all (4); 0 or 1. */
NETCLIENT_API int netclient_ptz_preset(int slot, int operation, int preset);
/* (Re)starts WS-Discovery; probe is called once per answering device. */
NETCLIENT_API int netclient_probe_device(netclient_probe_cb probe, void *user_value);
/* Stops probing; no probe callback after the return. */
NETCLIENT_API int netclient_probe_stop(void);

/* --- Stream sessions. Stream 1 carries the device's first media profile,
 * stream 0 its second. The monitor thread opens a requested stream in its
 * next pass and reports through the status callback: 12 when its RTSP
 * session's PLAY was answered, 4 at the first frames of each session, 9
 * while its media is lost, 3 when it failed (the monitor
 * opens it again), 5 when it receives again after a failure or a loss.
 * Frame callbacks run on the stream's receive thread and must not call the
 * library: netclient_stop and netclient_logout wait for that thread. */
/* state: 6 no session, 0 a session without frames yet, 7 frames arriving.
 * A null state or a stream other than 0 and 1 gives 8. */
NETCLIENT_API int netclient_getstatus(int slot, int stream_index, int *state);
/* out[4]: stream 0's audio codec code (4 G.711, 5 G.726, 7 AAC, 0 none),
 * 0, bits per sample, sample rate. A null out gives 8. */
NETCLIENT_API int netclient_get_support_audiocodec(int slot, int *out);
/* --- end of stream sessions */

/* --- events */
/* Creates a pull point on the camera and starts its pull worker (one per
 * camera): 0; 16 when the camera has no event service; 1 when the device
 * refused. */
NETCLIENT_API int netclient_event_createpullpoint(int slot);
/* 0: motion = the last pulled motion flag, other = 0. */
NETCLIENT_API int netclient_event_pullmessage(int slot, int *motion, int *other);
/* Ends the pull point: 0 when the device confirmed (the worker stopped),
 * else 1. */
NETCLIENT_API int netclient_event_deletepullpoint(int slot);
/* Subscribes the camera to pushed notices (the async event receiver gets
 * its motion): 0; 1 when subscribed already, no event server runs, or the
 * device refused. */
NETCLIENT_API int netclient_event_subscribe(int slot);
/* Ends the push subscription; always 0. */
NETCLIENT_API int netclient_event_unsubscribe(int slot);
/* --- end of events */
/* --- PTZ and presets */
/* NetclientPtzPresetOp 4 of netclient_ptz_preset: removes every cached
 * preset, the device's own included. */
enum { NETCLIENT_PRESET_REMOVE_ALL = 4 };
/* Set (1), remove (2) or go to (3) the preset of a device token; for 1 the
 * device's token of the set preset comes back in token, which must hold
 * 100 bytes. 0 whatever the device answered; 8 for a null token (or a null
 * name with 1). */
NETCLIENT_API int netclient_ptz_presetbytoken(int slot, int operation, char *token, const char *name);
/* Reads the presets again and hands out the camera's own OnvifPtzInfo,
 * which stays valid until the camera's last logout and changes under the
 * library's PTZ calls: 0 read, 1 not read (the previous presets stay) or
 * a null out. */
NETCLIENT_API int netclient_ptz_presetlist(int slot, OnvifPtzInfo **out);
/* --- end of PTZ and presets */

#ifdef __cplusplus
#define NETCLIENT_STATIC_ASSERT static_assert
#else
#define NETCLIENT_STATIC_ASSERT _Static_assert
#endif
NETCLIENT_STATIC_ASSERT(sizeof(OnvifProbeRecord) == 1200, "OnvifProbeRecord is 1200 bytes");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifProbeRecord, ip) == 132, "IP text at 132");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifProbeRecord, http_port) == 166, "HTTP port at 166");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifProbeRecord, one) == 172, "value 1 at 172");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifProbeRecord, text2) == 240, "second text at 240");
NETCLIENT_STATIC_ASSERT(sizeof(OnvifDeviceInfo) == 580, "OnvifDeviceInfo is 580 bytes");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifDeviceInfo, manufacturer) == 4, "manufacturer at 4");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifDeviceInfo, model) == 68, "model at 68");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifDeviceInfo, firmware) == 132, "firmware at 132");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifDeviceInfo, serial) == 196, "serial number at 196");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifDeviceInfo, hardware_id) == 260, "hardware id at 260");
NETCLIENT_STATIC_ASSERT(sizeof(NetclientCalendarTime) == 36, "a calendar time is nine ints");
NETCLIENT_STATIC_ASSERT(offsetof(FrameInfo, data_length) > offsetof(FrameInfo, data), "field order kept");
/* --- PTZ and presets */
NETCLIENT_STATIC_ASSERT(sizeof(OnvifPtzInfo) == 16656, "OnvifPtzInfo is 16,656 bytes");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifPtzInfo, preset_count) == 12, "preset count at 12");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifPtzInfo, preset_tokens) == 16, "preset tokens at 16");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifPtzInfo, preset_names) == 8208, "preset names at 8208");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifPtzInfo, reserved2) == 16400, "reserve at 16400");
/* --- end of PTZ and presets */

/* --- Image and overlay settings: imaging, on-screen display, privacy masks
 * and the motion and tamper cells of the analytics service. Records are
 * caller-owned. */

/* Percentages of the device's ranges (0 to 100 for a range from 0); -1 a
 * value the device did not report. 24 bytes. */
typedef struct OnvifImageColor {
    int32_t reserved0;        /* untouched */
    int32_t brightness;       /* +4 */
    int32_t contrast;         /* +8 */
    int32_t saturation;       /* +12 */
    int32_t reserved16;       /* untouched */
    int32_t sharpness;        /* +20 */
} OnvifImageColor;

/* What the device's OSDs can do (1,320 bytes). The caller sets
 * max_items before the call; the device's plain-text and date-and-time
 * maxima are added to it. */
typedef struct OnvifOsdOptions {
    int32_t max_items;        /* 0 */
    int32_t plain_text;       /* +4: supported when 1 */
    int32_t date;
    int32_t time;
    int32_t date_and_time;    /* +16 */
    int32_t upper_left;       /* +20: positions supported */
    int32_t upper_right;
    int32_t lower_left;
    int32_t lower_right;
    int32_t custom;           /* +36 */
    char date_formats[10][64];  /* +40 */
    char time_formats[10][64];  /* +680 */
} OnvifOsdOptions;

/* Position types of OnvifOsdConfig, in ONVIF's order. */
enum {
    NETCLIENT_OSD_UPPER_LEFT = 0,
    NETCLIENT_OSD_UPPER_RIGHT = 1,
    NETCLIENT_OSD_LOWER_LEFT = 2,
    NETCLIENT_OSD_LOWER_RIGHT = 3,
    NETCLIENT_OSD_CUSTOM = 4      /* x and y used */
};

/* The camera's date-and-time item and plain-text item (488 bytes). */
typedef struct OnvifOsdConfig {
    int32_t time_valid;       /* 0 */
    int32_t time_enabled;     /* +4 */
    char date_format[64];     /* +8 */
    char time_format[64];     /* +72 */
    int32_t time_position;    /* +136 */
    float time_x, time_y;     /* +140 */
    int32_t text_valid;       /* +148 */
    int32_t text_enabled;     /* +152 */
    char text[64];            /* +156 */
    int32_t text_position;    /* +220 */
    float text_x, text_y;     /* +224 */
    uint8_t reserved[256];    /* +232: zero */
} OnvifOsdConfig;

typedef struct OnvifMaskPointRecord {
    int32_t valid;
    float x, y;
} OnvifMaskPointRecord;

/* One privacy mask (312 bytes): a quadrilateral. */
typedef struct OnvifPrivacyMask {
    int32_t valid;            /* 0 */
    char name[128];           /* +4 */
    char token[128];          /* +132: filled by netclient_create_mosaic */
    int32_t point_count;      /* +260: 4 to create one */
    OnvifMaskPointRecord points[4];  /* +264 */
} OnvifPrivacyMask;

/* The camera's privacy masks (1,260 bytes). */
typedef struct OnvifPrivacyMaskList {
    int32_t one;              /* 1 */
    int32_t has_masks;        /* +4: 1 when the camera has a mask */
    int32_t count;            /* +8 */
    OnvifPrivacyMask masks[4];  /* +12 */
} OnvifPrivacyMaskList;

/* Cells of the motion grid the record holds. */
#define NETCLIENT_MOTION_CELLS 4352

/* Cell motion detection (4,368 bytes). */
typedef struct OnvifMotionConfig {
    int32_t enabled;          /* 0: valid when read */
    int32_t sensitivity;      /* +4 */
    int32_t rows;             /* +8 */
    int32_t columns;          /* +12 */
    uint8_t cells[NETCLIENT_MOTION_CELLS];  /* +16: 0 or 1, row by row; rows x columns at most 4,352 */
} OnvifMotionConfig;

/* Tamper detection (1,184 bytes). Up to 6 points per area, 76 bytes
 * apart: point i's x is area[NETCLIENT_TAMPER_X(i)], its y
 * area[NETCLIENT_TAMPER_Y(i)]; every other byte is zero. */
#define NETCLIENT_TAMPER_POINTS 6
#define NETCLIENT_TAMPER_X(i) (1 + 19 * (i))
#define NETCLIENT_TAMPER_Y(i) (2 + 19 * (i))
typedef struct OnvifTamperConfig {
    int32_t enabled;             /* 0: valid when read */
    int32_t sensitivity;         /* +4 */
    int32_t module_point_count;  /* +8 */
    int32_t module_area[114];    /* +12: point i's x at 16 + 76 i */
    int32_t rule_point_count;    /* +468 */
    int32_t rule_area[178];      /* +472: point i's x at 476 + 76 i */
} OnvifTamperConfig;

/* Values in the device's ranges, read at the first call. 0, 1 refused, 8
 * null. */
NETCLIENT_API int netclient_get_image_color(int slot, OnvifImageColor *color);
/* Converts the percentages in place to the device's ranges and sends them;
 * 1 before a netclient_get_image_color has read the ranges. */
NETCLIENT_API int netclient_set_image_color(int slot, OnvifImageColor *color);
/* 0; no effect. */
NETCLIENT_API int netclient_set_color(int slot, int a, int b, int c, int d, int e);
NETCLIENT_API int netclient_get_osd_opt(int slot, OnvifOsdOptions *options);
NETCLIENT_API int netclient_get_osd(int slot, OnvifOsdConfig *osd);
/* Creates, changes or deletes the two items; 1 only when the camera's OSD
 * list cannot be read. */
NETCLIENT_API int netclient_set_osd(int slot, OnvifOsdConfig *osd);
/* 0; no effect. */
NETCLIENT_API int netclient_set_osdtext(int slot);
NETCLIENT_API int netclient_get_mosaic(int slot, OnvifPrivacyMaskList *masks);
/* A valid mask of exactly 4 points (else 8); its token is filled. */
NETCLIENT_API int netclient_create_mosaic(int slot, OnvifPrivacyMask *mask);
NETCLIENT_API int netclient_del_mosaic(int slot, const char *token);
/* Either record may be null. A motion record of more than 4,352 cells is
 * refused with 8 and nothing is sent. */
NETCLIENT_API int netclient_get_motion_config(int slot, OnvifMotionConfig *motion, OnvifTamperConfig *tamper);
NETCLIENT_API int netclient_set_motion_config(int slot, OnvifMotionConfig *motion, OnvifTamperConfig *tamper);

NETCLIENT_STATIC_ASSERT(sizeof(OnvifImageColor) == 24, "OnvifImageColor is 24 bytes");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifImageColor, sharpness) == 20, "sharpness at 20");
NETCLIENT_STATIC_ASSERT(sizeof(OnvifOsdOptions) == 1320, "OnvifOsdOptions is 1,320 bytes");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifOsdOptions, custom) == 36, "custom position at 36");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifOsdOptions, time_formats) == 680, "time formats at 680");
NETCLIENT_STATIC_ASSERT(sizeof(OnvifOsdConfig) == 488, "OnvifOsdConfig is 488 bytes");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifOsdConfig, time_position) == 136, "date-and-time position at 136");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifOsdConfig, text_valid) == 148, "text part at 148");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifOsdConfig, text_position) == 220, "text position at 220");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifOsdConfig, reserved) == 232, "reserved from 232");
NETCLIENT_STATIC_ASSERT(sizeof(OnvifPrivacyMask) == 312, "OnvifPrivacyMask is 312 bytes");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifPrivacyMask, point_count) == 260, "point count at 260");
NETCLIENT_STATIC_ASSERT(sizeof(OnvifPrivacyMaskList) == 1260, "OnvifPrivacyMaskList is 1,260 bytes");
NETCLIENT_STATIC_ASSERT(sizeof(OnvifMotionConfig) == 4368, "OnvifMotionConfig is 4,368 bytes");
NETCLIENT_STATIC_ASSERT(sizeof(OnvifTamperConfig) == 1184, "OnvifTamperConfig is 1,184 bytes");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifTamperConfig, module_area) + 4 * NETCLIENT_TAMPER_X(5) == 396, "module x 5 at 396");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifTamperConfig, rule_point_count) == 468, "rule point count at 468");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifTamperConfig, rule_area) + 4 * NETCLIENT_TAMPER_Y(5) == 860, "rule y 5 at 860");
/* --- end of image and overlay settings */

/* --- Encoder configuration: frame rate, bit rate, resolution and codec of
 * the two streams, over the media or the media2 service by what the camera
 * offers. Resolutions are ResolutionFlag bits (128 1920x1080, 16 1280x720,
 * 4 704x576, ...); bit rates in kbit/s. */
typedef enum eIPC_CodecType {
    IPC_CODEC_UNKNOWN = -1,
    IPC_CODEC_H264 = 1,
    IPC_CODEC_MPEG4 = 2,
    IPC_CODEC_JPEG = 3,
    IPC_CODEC_H265 = 13
} eIPC_CodecType;

typedef struct OnvifEncoderResolution {
    int32_t flag; /* 0 when the size is in no resolution class */
    int32_t width;
    int32_t height;
} OnvifEncoderResolution;

/* The stream's H.264 options as the media service gives them. */
typedef struct OnvifEncoderOptions {
    int32_t count;                          /* 8 after a read with H.264 options, else 0 */
    OnvifEncoderResolution resolutions[8];  /* device order; zero past the device's list */
    uint8_t reserved[288];
    int32_t frame_rate_max, frame_rate_min;
    int32_t encoding_interval_max, encoding_interval_min;
    int32_t gov_length_max, gov_length_min;
} OnvifEncoderOptions;

/* Codec numbers the stream's encoders offer, each list ending at its first
 * 0: video as eIPC_CodecType, audio 4 G.711, 5 G.726, 7 AAC (-1 another). */
typedef struct stream_codec_capability_t {
    int32_t video[8];
    int32_t audio[8];
    uint8_t reserved[256];
} stream_codec_capability_t;

/* 0 or 1 (nothing sent for a stream without a profile). */
NETCLIENT_API int netclient_setfps(int slot, int fps, int stream_index);
NETCLIENT_API int netclient_setbitrate(int slot, int kbps, int stream_index);
/* Resolution flag, bit rate and frame rate together; 1 for a flag of no
 * resolution on the media service. With media2 only the resolution is
 * written. */
NETCLIENT_API int netclient_setcodec(int slot, int resolution, int kbps, int fps, int stream_index);
NETCLIENT_API int netclient_getfps(int slot, int *fps, int stream_index);
/* 0 after the slot check whatever the device answered; *kbps is written
 * only when the device gave a value. */
NETCLIENT_API int netclient_getbitrate(int slot, int *kbps, int stream_index);
/* 0, or 1 when the device could not be asked or resolution is null. */
NETCLIENT_API int netclient_getresolution(int slot, int *resolution, int stream_index);
/* Reads the options and copies them into out: 0; 1 for a stream other than
 * 0 and 1; 8 for a null out. */
NETCLIENT_API int netclient_get_capabilitys(int slot, OnvifEncoderOptions *out, int stream_index);
/* 0; nothing is filled. */
NETCLIENT_API int netclient_get_all_stream_support(int slot, void *out);
/* The slot travels as a pointer-sized value in these three. 0; 8 for a null
 * out; 1 when the device could not be asked. */
NETCLIENT_API int netclient_get_support_codec(void *slot, stream_codec_capability_t *out, unsigned stream_index);
/* Null outputs are skipped; the two last pointers are not used. */
NETCLIENT_API int netclient_get_codec(void *slot, eIPC_CodecType *codec, int *resolution, int *kbps, int *fps,
                                      int *unused1, int *unused2, int stream_index);
NETCLIENT_API int netclient_set_codec(void *slot, eIPC_CodecType codec, int resolution, int kbps, int fps,
                                      int unused1, int unused2, int stream_index);

NETCLIENT_STATIC_ASSERT(sizeof(eIPC_CodecType) == 4, "codec numbers are ints");
NETCLIENT_STATIC_ASSERT(sizeof(OnvifEncoderOptions) == 412, "OnvifEncoderOptions is 412 bytes");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifEncoderOptions, resolutions) == 4, "resolutions at 4");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifEncoderOptions, reserved) == 100, "reserve at 100");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifEncoderOptions, frame_rate_max) == 388, "frame-rate range at 388");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifEncoderOptions, encoding_interval_max) == 396, "interval range at 396");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifEncoderOptions, gov_length_max) == 404, "GOV-length range at 404");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifEncoderOptions, gov_length_min) == 408, "GOV-length minimum at 408");
NETCLIENT_STATIC_ASSERT(sizeof(stream_codec_capability_t) == 320, "stream_codec_capability_t is 320 bytes");
NETCLIENT_STATIC_ASSERT(offsetof(stream_codec_capability_t, audio) == 32, "audio codecs at 32");
/* --- end of encoder configuration */
/* --- Network settings, reboot and snapshots. Records are caller-owned;
 * IPv4 addresses are uint32 in network byte order (as inet_addr gives them). */

/* One interface block (116 bytes) of OnvifNetworkConfig: block 1 is the
 * wired interface, block 2 a second one (the reader picks it by name, the
 * writer by the token "wlan0"). */
typedef struct OnvifNetInterfaceBlock {
    int32_t valid;            /* the device listed an interface for it */
    uint8_t reserved[32];
    int32_t dhcp;             /* +36 */
    uint32_t address;         /* +40 */
    uint32_t netmask;         /* +44 */
    uint32_t gateway;         /* +48 */
    char mac[64];             /* +52: as the device writes it */
} OnvifNetInterfaceBlock;

typedef struct OnvifNetworkConfig {
    OnvifNetInterfaceBlock interfaces[2];
    int32_t dns_from_dhcp;    /* +232: read by the writer only */
    uint32_t dns[2];          /* +236 */
    uint8_t reserved[116];    /* +244 */
    char manufacturer[64];    /* +360 */
    char model[64];           /* +424 */
    char firmware[64];        /* +488 */
    char serial[64];          /* +552 */
    char hardware_id[64];     /* +616 */
} OnvifNetworkConfig;

/* Reads the interfaces, gateway, DNS and device texts into config: 0; 8
 * for a null record; 1 when the camera could not be read. */
NETCLIENT_API int netclient_get_network(int slot, OnvifNetworkConfig *config);
/* Writes DNS, then each valid block's interface and, for a block with DHCP
 * off, its gateway: 0; 1 when an interface write failed (the rest are not
 * sent); NETCLIENT_NEEDS_REBOOT when the camera needs a reboot for them. */
NETCLIENT_API int netclient_set_network(int slot, OnvifNetworkConfig *config);
/* Asks the camera to reboot: 0 whatever it answers. */
NETCLIENT_API int netclient_reboot_device(int slot);
/* The still picture of stream 0 or 1 into buffer: *length holds the
 * buffer's capacity on entry and the picture's size on return. 0; 1 on
 * failure, or for a picture larger than the capacity, with *length the
 * size needed and nothing written. */
NETCLIENT_API int netclient_snapshot(int slot, int stream, char *buffer, int *length);

NETCLIENT_STATIC_ASSERT(sizeof(OnvifNetInterfaceBlock) == 116, "an interface block is 116 bytes");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifNetInterfaceBlock, dhcp) == 36, "DHCP flag at 36");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifNetInterfaceBlock, mac) == 52, "MAC text at 52");
NETCLIENT_STATIC_ASSERT(sizeof(OnvifNetworkConfig) == 680, "OnvifNetworkConfig is 680 bytes");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifNetworkConfig, dns_from_dhcp) == 232, "DNS from DHCP at 232");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifNetworkConfig, dns) == 236, "DNS servers at 236");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifNetworkConfig, manufacturer) == 360, "manufacturer at 360");
NETCLIENT_STATIC_ASSERT(offsetof(OnvifNetworkConfig, hardware_id) == 616, "hardware id at 616");
/* --- end of network settings, reboot and snapshots */

/* --- Placeholders the library exports beside the netclient_ family. */
/* 42. */
NETCLIENT_API int fnparlix_onvif_client(void);
/* 0 at load. */
NETCLIENT_API extern int nparlix_onvif_client;
/* --- end of placeholders */

#ifdef __cplusplus
}
#endif

#endif
