/* Muxwell: converts recordings in the frame format (MediaFrameHeader frames
 * and StreamHeaderBlocks, include/media_frame.h) into MP4 files: a raw
 * recording file to an MP4 file, a raw recording file to MP4 bytes handed
 * to a callback, or frames pushed by the caller to MP4 bytes handed to a
 * callback.
 *
 * The MP4: one H.264 or H.265 track (90 kHz, one sample per frame, sync
 * samples at IDR / IRAP pictures, parameter sets in the sample entry) and
 * at most one G.711 A-law or mu-law track (8 kHz), padded with silence to
 * the video's length. MP4 bytes leave strictly in file order and are never
 * rewritten: the callback output, appended to a file, is the file.
 *
 * Handles are slot indices 0..255. Results (CONVERTER_*): 0 success; 1 not
 * initialised, no free handle, a handle out of range or without a
 * conversion, a null handle pointer or callback where one is required, a
 * format other than those below, Converter_Input on a file
 * conversion, bad input or a stopped conversion, or a call from one of the
 * conversion's own callbacks that would wait for itself; 2 a source that
 * cannot be opened or is empty, a destination that cannot be created or is
 * the source itself; 3 out of memory; 4 a reader thread, signal or timer
 * could not be made; 5 the splitter's worker could not be started.
 *
 * Threads: callbacks run on the conversion's own threads (MP4 bytes on its
 * worker, progress on its timer) and are never called two at a time for
 * one conversion; the closing MP4 bytes are handed out on the thread that
 * calls Converter_Destroy (or Converter_Release), before it returns, and
 * nothing follows. A callback must not call Converter_Input or
 * Converter_Destroy for its own handle (they answer 1). Converter_Destroy
 * waits for Converter_Input calls on the same handle still in progress and
 * refuses later ones; every frame taken in before it is written. A file
 * conversion starts reading at once, so its first callbacks may come
 * before Converter_CreateFile(ToStream) has returned the handle. Data
 * passed to a callback is valid only during the call. */
#ifndef TALVORO_MUXWELL_H
#define TALVORO_MUXWELL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(MUXWELL_BUILD)
#define MUXWELL_API __attribute__((visibility("default")))
#else
#define MUXWELL_API
#endif

enum {
    CONVERTER_OK = 0,
    CONVERTER_ERROR = 1,
    CONVERTER_FILE_ERROR = 2,
    CONVERTER_NO_MEMORY = 3,
    CONVERTER_SYSTEM_ERROR = 4,
    CONVERTER_THREAD_ERROR = 5,
    /* Failures of a running file-to-file conversion (its progress, negated). */
    CONVERTER_WRITE_ERROR = 6,        /* the destination could not be written (a full disk) */
    CONVERTER_FRAME_ERROR = 7,        /* a frame of the source was longer than any frame taken */
    CONVERTER_NOTHING_CONVERTED = 8   /* no picture of the source could be converted: no file */
};

/* Output formats. CONVERTER_FORMAT_MP4_JOURNALED is MP4 that survives a
 * crash of the process that writes it: before each mdat box a free box
 * describes its samples (and, once, the sample entries), and mdat boxes
 * leave once they hold half a second of media, so that a file whose
 * index never came can be finished from what is on disk (platform/mp4,
 * "Journal mode"). A finished file reads as a CONVERTER_FORMAT_MP4 one. */
enum { CONVERTER_FORMAT_MP4 = 0, CONVERTER_FORMAT_MP4_JOURNALED = 16 };

#define CONVERTER_SLOTS 256

/* Progress of a file-to-file conversion, every 100 ms while the source is
 * being read: percent of the source passed to the writer, below 100.0
 * until the end. Exactly 100.0 once the whole source has been taken in and
 * the MP4 is finished in the file, and after 2.2 s without progress (every
 * 2.2 s). Instead of 100.0, a failure is reported as its code negated
 * (CONVERTER_WRITE_ERROR at once, the others at the end): the file could
 * not be written (it is removed), a frame of the source could not be taken
 * (longer than 16 MiB), or no picture of the source was converted (no file
 * is left). The conversion never ends by itself: the caller calls
 * Converter_Destroy once it has seen 100.0 or a failure. Result ignored. */
typedef int (*Converter_ProgressCallback)(int handle, double percent, void *user);

/* A piece of MP4 output, in file order; total counts the bytes handed out
 * so far, this piece included. percent: of the source read, for a file
 * conversion; 0.0 for a pushed one. A file conversion also calls it every
 * 500 ms, when the source has moved on, with data NULL and length 0: a
 * progress tick only. Result ignored. */
typedef int (*Converter_DataCallback)(int handle, double percent, const void *data, uint64_t length,
                                      uint64_t total, void *user);

/* Makes the 256 slots. 1 when already initialised. */
MUXWELL_API int Converter_Initialize(void);
/* Stops every conversion as Converter_Destroy does and frees every slot.
 * 1 when not initialised. */
MUXWELL_API int Converter_Release(void);

/* Converts a raw recording file into an MP4 file (created or truncated);
 * reading starts at once. callback is required. A failed create leaves no
 * destination file behind and does not touch an existing one for a bad
 * format or source; a conversion that ends without writing a picture
 * (stopped before its first, or a source with none), or whose file could
 * not all be written, removes its file. Every conversion takes frames of
 * up to 16 MiB. *handle is written only on success. */
MUXWELL_API int Converter_CreateFile(int *handle, const char *source_path, const char *destination_path, int format,
                                     Converter_ProgressCallback callback, void *user);
/* Converts a raw recording file into MP4 bytes handed to callback (NULL:
 * the bytes are dropped). */
MUXWELL_API int Converter_CreateFileToStream(int *handle, const char *source_path, int format,
                                             Converter_DataCallback callback, void *user);
/* Opens a conversion of frames pushed with Converter_Input. */
MUXWELL_API int Converter_CreateStream(int *handle, int format, Converter_DataCallback callback, void *user);

/* Pushes bytes of the frame format (whole frames or pieces of any size)
 * into a pushed conversion; blocks while its buffer is full, until the
 * conversion's worker frees room (the buffer grows to hold a frame of up to
 * 16 MiB). */
MUXWELL_API int Converter_Input(int handle, const void *data, int length);

/* Stops the conversion: every frame taken in is written, the MP4 is
 * finished (its closing bytes reach the file or the callback before this
 * returns) and the handle is freed. 0, also for a free handle. */
MUXWELL_API int Converter_Destroy(int handle);

#ifdef __cplusplus
}
#endif

#endif
