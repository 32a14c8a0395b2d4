/* Sifton: reads recordings in the frame format (raw recording files, or
 * bytes pushed by the caller) back into single frames, and collects the
 * stream's picture size, frame rate and codecs on the way.
 *
 * Handles are slot indices 0..15. Results: 0 success; 1 not initialised,
 * no free handle, a handle above 15, a handle without a parse, Parse_Input
 * on a file parse, input after its end, a stopped parse, or a call from a
 * parse's own callback that would wait for itself; 2 the source cannot be
 * opened or is empty, or Parse_GetInformation got no output record; 3 out
 * of memory; 4 a reader thread or signal could not be made; 5 the splitter's
 * worker could not be started.
 *
 * Callbacks run on the parse's own worker thread, one at a time, in stream
 * order; none arrives after Parse_Destroy (or Parse_Release) has returned.
 * A callback must not call Parse_Input, Parse_InputEnd or Parse_Destroy for
 * its own handle (they answer 1). Records passed to a callback are valid
 * only during the call. */
#ifndef TALVORO_SIFTON_H
#define TALVORO_SIFTON_H

#include <media_frame.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(SIFTON_BUILD)
#define SIFTON_API __attribute__((visibility("default")))
#else
#define SIFTON_API
#endif

/* What a parse has learnt of its stream; copied out by Parse_GetInformation. */
typedef struct StreamInformation {
    int width;       /* shown picture size in pixels, from the first key frame's SPS; 0 until then */
    int height;
    int frame_rate;  /* frames per second; 0 until the first two video frames are in */
    int video_codec; /* codec byte of the first video frame; -1 until one is seen */
    int audio_codec; /* codec byte of the first audio frame; -1 until one is seen */
    uint8_t reserved[128]; /* zero */
} StreamInformation;

#ifdef __cplusplus
static_assert(sizeof(StreamInformation) == 148, "StreamInformation is 148 bytes");
#else
_Static_assert(sizeof(StreamInformation) == 148, "StreamInformation is 148 bytes");
#endif

/* One frame. file_size is the source's size (0 for a pushed parse).
 * position: for a file, the bytes of frames and header blocks read out so
 * far, this frame included; for a pushed parse, the bytes taken in before
 * this frame. header points to a copy of the frame's 28-byte header, frame
 * to the frame itself (header included); length is 28 + payload length.
 * Header blocks are not reported. The result is ignored. */
typedef int (*Parse_FrameCallback)(int handle, uint64_t file_size, uint64_t position,
                                   const MediaFrameHeader *header, const uint8_t *frame, uint64_t length,
                                   void *user);

/* How a parse ended. */
enum {
    PARSE_END_COMPLETE = 0,   /* every byte belonged to a frame or header block */
    PARSE_END_SKIPPED = 1,    /* some bytes formed no frame: garbage, or a cut-off last frame */
    PARSE_END_READ_ERROR = 2  /* the file could not be read to its end */
};

typedef struct ParseEndInfo {
    uint64_t file_size; /* the source's size; 0 for a pushed parse */
    uint64_t delivered; /* bytes of the frames and header blocks read out */
    uint64_t consumed;  /* every byte taken in */
    int status;         /* PARSE_END_* */
    int reserved;
} ParseEndInfo;

#ifdef __cplusplus
static_assert(sizeof(ParseEndInfo) == 32, "ParseEndInfo is 32 bytes");
#endif

/* The end of a parse: called once, after the last frame callback, when a
 * file has been read to its end, or after Parse_InputEnd for a pushed
 * parse. The result is ignored. */
typedef int (*Parse_EndCallback)(int handle, const ParseEndInfo *info, void *user);

/* Makes the 16 slots. 1 when already initialised. */
SIFTON_API int Parse_Initialize(void);
/* Stops every parse and frees every slot. 1 when not initialised. */
SIFTON_API int Parse_Release(void);

/* Parses a raw recording file; reading starts at once. format is ignored
 * (callers pass 0). *handle is written only on success. */
SIFTON_API int Parse_CreateFileToStream(int *handle, const char *source_path, int format,
                                        Parse_FrameCallback callback, void *user);
/* As Parse_CreateFileToStream, with an end callback (may be null). */
SIFTON_API int Parse_CreateFileToStreamEx(int *handle, const char *source_path, int format,
                                          Parse_FrameCallback callback, Parse_EndCallback end_callback,
                                          void *user);
/* Opens a parse fed by Parse_Input. */
SIFTON_API int Parse_CreateStream(int *handle, int format, Parse_FrameCallback callback, void *user);
SIFTON_API int Parse_CreateStreamEx(int *handle, int format, Parse_FrameCallback callback,
                                    Parse_EndCallback end_callback, void *user);

/* Pushes bytes of the frame format (pieces of any size) into a pushed
 * parse; blocks while the parse's 2 MB buffer is full. */
SIFTON_API int Parse_Input(int handle, const void *data, int length);
/* No more input follows for a pushed parse: what is buffered is read out,
 * then the end callback runs. */
SIFTON_API int Parse_InputEnd(int handle);

/* Copies the parse's StreamInformation. 2 for a null out, before any other check. */
SIFTON_API int Parse_GetInformation(int handle, StreamInformation *out);

/* Stops the parse and frees its handle; bytes still buffered are dropped.
 * 0, also for a free handle. */
SIFTON_API int Parse_Destroy(int handle);

#ifdef __cplusplus
}
#endif

#endif
