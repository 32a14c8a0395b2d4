/* Framix stand-in: the video play library. Decodes the system's frame
 * format (MediaFrameHeader frames, StreamHeaderBlocks) on FFmpeg and shows
 * the pictures through a VideoSink. Loaded at run time (dlopen of
 * libFramix.so) by the device access library, called directly by the
 * client; only the Framix_ functions are exported.
 *
 * Ports: 0..127. Framix_LockNewPort hands out 0..63; ports 64 and above
 * are the callers' own fixed ports (the client's local player uses 127) and
 * are never handed out. A port is fed either as a stream (OpenStream /
 * InputData) or from a raw recording (OpenFile), never both at once.
 *
 * Results: every function returns nonzero on success and 0 on failure
 * (then Framix_GetLastError tells why), except the getters of played time,
 * absolute time, frame number and file time, which return their value,
 * 0 counting as failure.
 *
 * Threads: each open port has one decode thread. It takes frames from the
 * port's source buffer (or the file), decodes them, waits for each
 * picture's time (except in live mode, where a picture is shown once
 * decoded) and hands it to the sink, then to the draw callbacks. Sink,
 * draw, source-buffer and end-of-file callbacks run on that thread; none
 * runs after Framix_Stop, Framix_CloseStream or Framix_CloseFile returned,
 * nor after the callback was replaced or cleared (those calls wait for a
 * callback in flight, so they must not be made from inside one of the same
 * port). Every wait of the decode thread has a stop flag and a time-out.
 * Control functions may be called from any thread; no function blocks for
 * longer than a running callback, except CloseFile/OpenFile on file I/O. */
#ifndef TALVORO_FRAMIX_H
#define TALVORO_FRAMIX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(FRAMIX_BUILD)
#define FRAMIX_API __attribute__((visibility("default")))
#else
#define FRAMIX_API
#endif

#define FRAMIX_MAX_PORTS 128
#define FRAMIX_LOCKABLE_PORTS 64

/* Values of Framix_GetLastError. */
enum {
    FRAMIX_NOERROR = 0,
    FRAMIX_ERR_PORT = 1,        /* port out of range, not locked or not open */
    FRAMIX_ERR_ORDER = 2,       /* call out of order (already open, not open, wrong input kind) */
    FRAMIX_ERR_ARGUMENT = 3,    /* bad argument */
    FRAMIX_ERR_MEMORY = 4,      /* allocation failed */
    FRAMIX_ERR_BUFFER_FULL = 5, /* InputData: no room in the source buffer */
    FRAMIX_ERR_FILE = 6,        /* file cannot be opened, read or written */
    FRAMIX_ERR_DECODER = 7,     /* no decoder / decoder failed */
    FRAMIX_ERR_NO_PICTURE = 8,  /* nothing decoded yet */
    FRAMIX_ERR_SPEED = 9,       /* Fast / Slow at the speed limit */
    FRAMIX_ERR_THREAD = 10      /* the decode thread cannot be started */
};

/* Pixel formats of a FramixPicture.
 * BGRA: 4 bytes a pixel, B G R A in memory.
 * I420: 4:2:0 planes in one block, for a sink that converts them itself
 * (Framix_ConvertToBgra): Y, (height + 1) & ~1 rows of stride bytes, then
 * U and V, each (height + 1) / 2 rows of stride / 2 bytes; stride is a
 * multiple of 16 and at least width. FRAMIX_I420_BYTES gives its size. */
enum { FRAMIX_PIXEL_BGRA = 1, FRAMIX_PIXEL_I420 = 2 };
#define FRAMIX_I420_BYTES(stride, height) ((size_t)(stride) * (size_t)(((height) + 1) & ~1) * 3 / 2)

typedef struct FramixPicture {
    const uint8_t *data; /* width x height pixels, stride bytes a row */
    int stride;
    int width;
    int height;
    int format;              /* FRAMIX_PIXEL_* */
    int port;
    uint32_t frame_number;   /* as Framix_GetCurrentFrameNum */
    uint32_t absolute_time;  /* the frame's wall clock, seconds since 1970 */
    int64_t played_ms;       /* as Framix_GetPlayedTimeEx */
    /* I420 only: how its samples become RGB, as the port's settings were.
     * full_range: 0..255 samples (else 16..235); brightness and contrast
     * as Framix_ChangeBright / Framix_ChangeContrast take them. */
    int full_range;
    int brightness;
    int contrast;
} FramixPicture;

/* What a draw callback draws on: the sink's own context (the Qt widget's
 * painter). Opaque to Framix. */
typedef struct DrawContext DrawContext;

/* The "window" of Framix_Play: where pictures go. The caller owns it and
 * keeps it alive until Framix_Stop (or the port's close) returned; Framix
 * keeps the pointer, not a copy. Every member but present may be null. */
typedef struct VideoSink {
    void *user;
    /* Size wanted for the next picture; 0 x 0 (or null) keeps the picture's
     * size after the display region. */
    void (*get_size)(void *user, int *width, int *height);
    /* A picture to show; pixels valid only during the call. */
    void (*present)(void *user, const FramixPicture *picture);
    /* The context draw callbacks paint on, over the picture just presented,
     * and its release. */
    DrawContext *(*begin_draw)(void *user);
    void (*end_draw)(void *user, DrawContext *dc);
    /* The port stopped showing: blank the window. */
    void (*clear)(void *user);
    /* Memory of the sink's own for the next picture (width x height, stride
     * bytes a row, bytes in all; bytes may hold a row more than height), so
     * that the picture is converted straight into it and present gets it as
     * its data, with no copy in between. Null: Framix's own memory. Called
     * on the presenting thread, before present. */
    uint8_t *(*picture_memory)(void *user, int width, int height, int stride, size_t bytes);
    /* FRAMIX_PIXEL_I420: the sink takes 4:2:0 pictures where the decoded
     * picture is 4:2:0 (and converts them when it shows them); picture_memory
     * is then asked for the planes' block. 0 or BGRA: BGRA only. Either way
     * present checks the picture's format. A port with a display callback
     * hands BGRA. */
    int pixel_format;
} VideoSink;

/* Where Framix_SetFileEndMsg posts: the message hub of the caller. */
typedef struct FramixMessageTarget {
    void *user;
    void (*post)(void *user, unsigned int message, intptr_t wparam, intptr_t lparam);
} FramixMessageTarget;

/* Draw callback: after each picture, with the sink's draw context (null
 * when the sink has none). */
typedef void (*FramixDrawProc)(int port, DrawContext *dc, void *user);
/* Source-buffer callback: the buffered bytes fell below the threshold.
 * Fires once; Framix_ResetSourceBufFlag arms it again. */
typedef void (*FramixSourceBufProc)(int port, unsigned int remain, void *user, void *reserved);
/* Display callback: each picture as the sink got it, after the sink. */
typedef void (*FramixDisplayProc)(int port, const FramixPicture *picture, void *user);

/* Ports. */
FRAMIX_API int Framix_LockNewPort(void);        /* a free port 0..63, or -1 */
FRAMIX_API int Framix_UnlockPort(int port);     /* closes what is open on it */
FRAMIX_API unsigned int Framix_GetLastError(int port);

/* Stream input. mode 0: live (pictures shown as soon as decoded; frames
 * that find the buffer full are refused), 1: recorded stream (shown at
 * their time stamps, at the play speed). Before Open. */
FRAMIX_API int Framix_SetStreamOpenMode(int port, int mode);
/* Opens a stream port with a source buffer of buffer_size bytes (64 KB to
 * 64 MB). header may be null or a StreamHeaderBlock; width and height are
 * a size hint for the first picture. */
FRAMIX_API int Framix_OpenStream(int port, const uint8_t *header, unsigned int header_length, unsigned int buffer_size);
FRAMIX_API int Framix_OpenStreamEx(int port, const uint8_t *header, unsigned int header_length,
                                   unsigned int buffer_size, int width, int height);
/* Appends bytes of the frame format (any split); 0 with
 * FRAMIX_ERR_BUFFER_FULL when they do not fit (nothing is taken). Never
 * blocks. */
FRAMIX_API int Framix_InputData(int port, const uint8_t *data, unsigned int length);
/* Stops and closes the stream port; the port stays locked. */
FRAMIX_API int Framix_CloseStream(int port);
FRAMIX_API int Framix_ResetSourceBuffer(int port); /* drops buffered bytes and decoder state */
FRAMIX_API int Framix_ResetSourceBufFlag(int port);
FRAMIX_API int Framix_SetSourceBufCallBack(int port, unsigned int threshold, FramixSourceBufProc proc, void *user,
                                           void *reserved);
FRAMIX_API unsigned int Framix_GetSourceBufferRemain(int port);

/* File input: a raw recording (header blocks and frames). Open reads the
 * whole file's frame positions into a key-frame index. */
FRAMIX_API int Framix_OpenFile(int port, const char *path);
FRAMIX_API int Framix_CloseFile(int port);
FRAMIX_API uint32_t Framix_GetFileTime(int port);     /* length in seconds (rounded up) */
FRAMIX_API int Framix_SetFileEndMsg(int port, const FramixMessageTarget *target, unsigned int message);
FRAMIX_API uint32_t Framix_GetPlayedTimeEx(int port); /* milliseconds from the first frame */
/* Moves to the key frame at or before ms and shows from there. */
FRAMIX_API int Framix_SetPlayedTimeEx(int port, uint32_t ms);

/* Play control. */
FRAMIX_API int Framix_Play(int port, VideoSink *window);
FRAMIX_API int Framix_Stop(int port);
FRAMIX_API int Framix_Pause(int port, unsigned int pause);
FRAMIX_API int Framix_Fast(int port);  /* speed doubles, up to 16x */
FRAMIX_API int Framix_Slow(int port);  /* speed halves, down to 1/16 */
/* 0 or 1 normal; 2, 4, 8, 16 faster; -2, -4, -8, -16 slower. */
FRAMIX_API int Framix_SetPlaySpeed(int port, int speed);
FRAMIX_API int Framix_OneByOne(int port);      /* pauses; shows the next picture */
FRAMIX_API int Framix_OneByOneBack(int port);  /* pauses; shows the previous picture */
FRAMIX_API int Framix_RefreshPlay(int port);   /* shows the last picture again */
FRAMIX_API int Framix_ThrowBFrameNum(int port, unsigned int count); /* >0: skip non-reference pictures */
FRAMIX_API uint32_t Framix_GetPlayedTime(int port);     /* seconds */
FRAMIX_API uint32_t Framix_GetAbsoluteTime(int port);   /* seconds since 1970 of the shown frame */
FRAMIX_API uint32_t Framix_GetCurrentFrameNum(int port);

/* Picture. */
FRAMIX_API int Framix_GetPictureSize(int port, int *width, int *height);
FRAMIX_API int Framix_SetDisplayRegion(int port, unsigned int region_index, const int *rect, void *window, int enable);
FRAMIX_API int Framix_ChangeBright(int port, int value);   /* 0..128, 64 neutral */
FRAMIX_API int Framix_ChangeContrast(int port, int value); /* 0..128, 64 neutral */
FRAMIX_API int Framix_SetPicQuality(int port, int high);
FRAMIX_API int Framix_SetDisplayBuf(int port, unsigned int count); /* 1..50 pictures */
FRAMIX_API int Framix_SetOverlayMode(int port, int overlay, uint32_t colour_key);
FRAMIX_API int Framix_SetAIOverlayEnable(int port, int enable);
FRAMIX_API int Framix_RigisterDrawFun(int port, FramixDrawProc proc, void *user);
FRAMIX_API int Framix_RigisterDrawFun_Ex(int port, FramixDrawProc proc, void *user);
FRAMIX_API int Framix_SetDisplayCallBack(int port, FramixDisplayProc proc, void *user);

/* Snapshots of the shown picture at width x height. jpeg 0: a 24-bit BMP
 * file image; 1: a JPEG file image. *size: the buffer's size in, the
 * image's size out. */
FRAMIX_API int Framix_SnapBMP(int port, uint8_t *buffer, unsigned int *size, int width, int height, int jpeg);
/* Converts a FRAMIX_PIXEL_I420 picture to BGRA at its own size: exactly
 * width x height pixels, stride bytes a row, at dst. The converter keeps
 * what it set up for the last sizes and colours; one thread at a time. */
typedef struct FramixConverter FramixConverter;
FRAMIX_API FramixConverter *Framix_NewConverter(void);
FRAMIX_API void Framix_FreeConverter(FramixConverter *converter);
FRAMIX_API int Framix_ConvertToBgra(FramixConverter *converter, const FramixPicture *picture, uint8_t *dst,
                                    int stride);
/* Writes a 24-bit BMP of a BGRA picture to path. */
FRAMIX_API int Framix_ConvertToBmpFile(const uint8_t *pixels, int stride, int width, int height, const char *path);

/* Sound: G.711 frames of the port whose sound is on go to the audio
 * output; one port at a time has sound. */
FRAMIX_API int Framix_PlaySound(int port);
FRAMIX_API int Framix_StopSound(void);
FRAMIX_API int Framix_SetVolume(int port, unsigned int volume); /* 0..0xFFFF */

#ifdef __cplusplus
}
#endif

#endif
