/* KX_AVI stand-in: writes the system's frames into an AVI file. Loaded at
 * run time by the device access library (dlopen of libKX_AVI.so), so it
 * exports only these three C functions.
 *
 * Each call may block on file I/O; none starts a thread or calls back. A
 * handle is used by one thread at a time. */
#ifndef TALVORO_KX_AVI_H
#define TALVORO_KX_AVI_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KxAviWriter *KX_AVI_HANDLE;

/* Creates path (replacing an existing file) for writing. The three ints are
 * kept for callers written against the original library and are ignored
 * (the device access library passes 0, 0, 1). Returns 0 on failure. The
 * file is finished by AVI_API_Close. */
typedef KX_AVI_HANDLE (*AVI_API_Open_t)(const char *path, int, int, int);
/* data holds one frame: a 28-byte MediaFrameHeader and its payload, length
 * bytes in all. Video (H.264/H.265, Annex-B) and G.711 audio are written;
 * frames before the first key video frame and other codecs are skipped.
 * Returns 0 when the frame was taken (written or deliberately skipped), -1
 * on a malformed frame or a write failure. */
typedef int (*AVI_API_Write_t)(KX_AVI_HANDLE handle, const unsigned char *data, int length);
/* Finishes the index and closes the file; the handle is gone afterwards.
 * Returns 0, or -1 when finishing failed (the file may then be unplayable). */
typedef int (*AVI_API_Close_t)(KX_AVI_HANDLE handle);

#ifdef KX_AVI_BUILD
#define KX_AVI_EXPORT __attribute__((visibility("default")))
#else
#define KX_AVI_EXPORT
#endif

KX_AVI_EXPORT KX_AVI_HANDLE AVI_API_Open(const char *path, int reserved1, int reserved2, int reserved3);
KX_AVI_EXPORT int AVI_API_Write(KX_AVI_HANDLE handle, const unsigned char *data, int length);
KX_AVI_EXPORT int AVI_API_Close(KX_AVI_HANDLE handle);

#ifdef __cplusplus
}
#endif

#endif
