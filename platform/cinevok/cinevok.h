/* Cinevok stand-in: the media-file player library. Plays MP4 files (H.264
 * or H.265 video, G.711 sound) into a VideoSink, reports the playing
 * position and progress, takes JPEG snapshots, measures a file's length
 * and reads a file back as frames of the system's frame format
 * (MediaFrameHeader + Annex-B payload), all on FFmpeg. Only the Cinevok_
 * functions are exported.
 *
 * Results: 0 or a CINEVOK_ERR_ code. Handles are small positive ints; the
 * client tags them with 0xC0000000, so they stay below 0x3FFFFFFD.
 *
 * Threads: each player and each parse has one thread. Progress and parse
 * callbacks run on it; none runs after Cinevok_Close / Cinevok_CloseParse
 * returned (those calls wait for a callback in flight, so they must not be
 * made from inside one of the same handle: that gives CINEVOK_ERR_ORDER).
 * Every wait of these threads has a stop flag and a time-out. */
#ifndef TALVORO_CINEVOK_H
#define TALVORO_CINEVOK_H

#include <stdint.h>

#include <framix.h> /* VideoSink: the "window" pictures go to */

#ifdef __cplusplus
extern "C" {
#endif

#if defined(CINEVOK_BUILD)
#define CINEVOK_API __attribute__((visibility("default")))
#else
#define CINEVOK_API
#endif

enum {
    CINEVOK_OK = 0,
    CINEVOK_ERR_NOT_INITIALISED = 2, /* before Cinevok_Create or after Cinevok_Destroy */
    CINEVOK_ERR_INTERNAL = 3,
    CINEVOK_ERR_HANDLE = 4,          /* unknown handle */
    CINEVOK_ERR_ARGUMENT = 5,        /* null pointer, bad mode, command or speed */
    CINEVOK_ERR_FILE = 6,            /* file cannot be opened or read */
    CINEVOK_ERR_FORMAT = 7,          /* no playable video in the file / decoder fails */
    CINEVOK_ERR_MEMORY = 8,
    CINEVOK_ERR_TIMEOUT = 9,
    CINEVOK_ERR_ORDER = 10,          /* call from its own callback, or out of order */
    CINEVOK_ERR_NO_PICTURE = 11,     /* nothing shown yet */
    CINEVOK_ERR_UNSUPPORTED = 12     /* a codec this library does not play */
};

/* Position mode: milliseconds from the file's beginning. */
#define CINEVOK_POS_MS 2

enum {
    CINEVOK_PLAY = 1, /* play, also resume */
    CINEVOK_PAUSE = 2,
    CINEVOK_SOUND_ON = 3,
    CINEVOK_SOUND_OFF = 4
};

/* Progress: percent of the file played; exactly 100.0 once, at the file's
 * end. position_ms as Cinevok_GetPosition. Return value ignored. */
typedef int (*CinevokProgressProc)(int handle, double percent, int64_t position_ms, uint64_t user);

/* What a parse reads: path (system code page, NUL-terminated), from
 * start_ms to end_ms (-1: the file's end); the rest zero. */
typedef struct CinevokParseRequest {
    char path[256];
    int64_t start_ms;
    int64_t end_ms;
    uint8_t reserved[64];
} CinevokParseRequest;

/* One frame of a parse: MediaFrameHeader and payload; valid only during
 * the callback. */
typedef struct CinevokFrame {
    const uint8_t *data;
    uint32_t length;
} CinevokFrame;

/* Parse callback: frame_type MEDIA_FRAME_TYPE_*; span_ms the length of the
 * span being read, from the start offset; time_ms the frame's time from the
 * file's beginning. A null frame (or data) marks the end; it comes once,
 * also after a read error. Return value ignored. */
typedef int (*CinevokParseProc)(int handle, int frame_type, int64_t span_ms, int64_t time_ms,
                                const CinevokFrame *frame, void *user, int reserved);

CINEVOK_API int Cinevok_Create(void);
CINEVOK_API int Cinevok_Destroy(void); /* closes every player and parse */

CINEVOK_API int Cinevok_OpenFile(int *handle, const char *path); /* paused at 0 until Control(1) */
CINEVOK_API int Cinevok_SetWindow(int handle, VideoSink *window); /* null: no pictures */
CINEVOK_API int Cinevok_SetPosition(int handle, int mode, int64_t offset_ms);
CINEVOK_API int Cinevok_GetPosition(int handle, int mode, int64_t *position_ms);
CINEVOK_API int Cinevok_Control(int handle, int command);
/* 0 normal; 2, 4, 8, 16 faster; -2, -4, -8, -16 slower. */
CINEVOK_API int Cinevok_SetSpeed(int handle, int reserved, int speed);
CINEVOK_API int Cinevok_SetProgressCB(int handle, CinevokProgressProc proc, uint64_t user);
CINEVOK_API int Cinevok_Close(int handle);
/* JPEG of the picture last shown, at its own size. */
CINEVOK_API int Cinevok_CaptureImageFile(int handle, int reserved, const char *path);
CINEVOK_API int Cinevok_GetFileTotalTime(const char *path, int64_t *duration_ms);

CINEVOK_API int Cinevok_OpenFileParse(int *handle, const CinevokParseRequest *request, CinevokParseProc proc,
                                      void *user, int reserved);
CINEVOK_API int Cinevok_CloseParse(int handle);

#ifdef __cplusplus
}
#endif

#endif
