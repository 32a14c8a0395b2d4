/* ISO base media file (MP4) writer: the calls the MP4 conversion makes,
 * named as the classic C MP4 library names them, with our own semantics.
 *
 * Layout written (ISO/IEC 14496-12, 14496-15):
 *   ftyp, then the media data in one or more mdat boxes, then moov.
 * Nothing is ever sought back: every byte leaves once, in file order,
 * through one write path. A file made with MP4Create and a stream made
 * with MP4CreateRTV2 hold the same bytes for the same calls, and the same
 * calls always give the same bytes (no wall-clock time is written).
 *
 * Threads: a handle is used by one thread at a time. Callbacks run on the
 * calling thread and only inside the calls of this header that take that
 * handle; none arrives after MP4Close / MP4CloseRT has returned.
 *
 * Failures: calls returning bool give false, calls returning a track id
 * give MP4_INVALID_TRACK_ID, and one line goes to the log callback, if
 * any. A refused call changes nothing, except that once a write of output
 * fails the handle is failed: every later call fails and nothing more is
 * written; close still frees it. Nothing here throws. */
#ifndef TALVORO_PLATFORM_MP4_H
#define TALVORO_PLATFORM_MP4_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MP4FileContext *MP4FileHandle;
typedef uint32_t MP4TrackId;
typedef uint64_t MP4Duration; /* in the time scale of the track or movie */

#define MP4_INVALID_FILE_HANDLE ((MP4FileHandle)0)
#define MP4_INVALID_TRACK_ID ((MP4TrackId)0)
/* As a sample duration: the track's default duration (see the track calls). */
#define MP4_INVALID_DURATION ((MP4Duration)-1)

/* Creation flags. Without them each is chosen at close, by need. */
#define MP4_CREATE_64BIT_DATA 0x01u /* co64 chunk offsets on every track */
#define MP4_CREATE_64BIT_TIME 0x02u /* version-1 (64-bit) mvhd, tkhd, mdhd */

/* Payload bytes gathered into one mdat box when the caller passes 0. */
#define MP4_DEFAULT_MDAT_SIZE (4u * 1024u * 1024u)
/* Largest gathered mdat payload accepted. */
#define MP4_MAX_MDAT_SIZE (1024u * 1024u * 1024u)
/* Largest chunk offset an stco box holds; larger ones need co64. */
#define MP4_STCO_MAX_OFFSET 0xFFFFFFFFull

/* G.711 byte that decodes to (near) zero amplitude: what an audio track is
 * padded with. A zero byte is near full scale in both laws. */
#define MP4_G711_ALAW_SILENCE 0xD5u
#define MP4_G711_ULAW_SILENCE 0xFFu

/* Receives output bytes. position is the file offset of data[0] (the sum
 * of all lengths before). data is valid only during the call. Returns 0 on
 * success; anything else fails the handle. */
typedef int (*MP4WriteCallback)(MP4FileHandle hFile, uint64_t position, const void *data, uint64_t length,
                                void *userData);
/* Receives one line (no newline) per refused call or failed write. */
typedef void (*MP4LogCallback)(const char *message, void *userData);

/* Starts an MP4 going to fileName (created or truncated) or, with fileName
 * NULL, to writeCallback; exactly one of the two is given.
 *   flags                  MP4_CREATE_* or 0.
 *   addFtyp                non-zero: ftyp first (written within this call).
 *   addIods                non-zero: an iods box in moov carrying the
 *                          profile level of MP4SetVideoProfileLevel.
 *   majorBrand             4 characters; NULL: "isom".
 *   compatibleBrands       count entries of 4 characters; NULL or count 0:
 *                          isom, iso2, mp41.
 *   gatherMediaData        non-zero: samples are gathered in memory and
 *                          leave as one mdat box per mdatSize payload bytes
 *                          (a larger sample leaves alone, in its own mdat);
 *                          0: each sample leaves at once in its own mdat.
 *   mdatSize               0: MP4_DEFAULT_MDAT_SIZE; at most MP4_MAX_MDAT_SIZE.
 *   sampleCapacity         samples to reserve room for per track (0: grow as needed).
 *   chunkOffsetLimit       0: MP4_STCO_MAX_OFFSET. A track whose chunk
 *                          offsets all lie at or below it gets stco, else co64.
 *   writeCallback/userData output for fileName NULL.
 *   logCallback/logUserData where refusals are reported; NULL: nowhere.
 * Returns the handle or MP4_INVALID_FILE_HANDLE. The movie time scale is
 * 1000 until MP4SetTimeScale. */
MP4FileHandle MP4CreateRTV2(const char *fileName, uint32_t flags, int addFtyp, int addIods, const char *majorBrand,
                            uint32_t minorVersion, char **compatibleBrands, uint32_t compatibleBrandsCount,
                            int gatherMediaData, uint32_t mdatSize, uint32_t sampleCapacity,
                            uint64_t chunkOffsetLimit, MP4WriteCallback writeCallback, void *userData,
                            MP4LogCallback logCallback, void *logUserData);

/* MP4CreateRTV2(fileName, flags, 1, 1, NULL, 0, NULL, 0, 1, 0, 0, 0, NULL,
 * NULL, NULL, NULL): a file with the default layout. */
MP4FileHandle MP4Create(const char *fileName, uint32_t flags);

/* Finishes the file: the last mdat, then moov; every remaining byte has
 * reached the output (file or callback) when it returns, and the handle is
 * freed whatever the result. flags: 0 (no flag is defined). fileSize and
 * moovSize, when not NULL, receive the total bytes written and the size
 * of moov. False when any write failed, now or before, or the file could
 * not be closed; a file is then left as far as it got. */
bool MP4CloseRT(MP4FileHandle hFile, uint32_t flags, uint64_t *fileSize, uint64_t *moovSize);
/* MP4CloseRT(hFile, flags, NULL, NULL). */
bool MP4Close(MP4FileHandle hFile, uint32_t flags);

/* Journal mode, an extra of ours for recordings that must survive a crash
 * (README.md, "Journal mode"); call before the first sample. Every mdat
 * then leaves behind a free box that describes it (its samples' tracks,
 * sizes, durations and sync flags; the sample entries once, and again when
 * they change), so that mp4_recover.h can finish a file whose moov never
 * came. The gathered mdat also leaves once one track's samples in it last
 * maxGatherMs milliseconds (0: by size only). At most 65535 tracks. False
 * when samples were written already. */
bool MP4SetJournal(MP4FileHandle hFile, uint32_t maxGatherMs);

/* Movie time scale (ticks per second, > 0); set before the first sample. */
bool MP4SetTimeScale(MP4FileHandle hFile, uint32_t value);
/* visualProfileLevelIndication of the iods box (0xFF, "none required",
 * until set). */
bool MP4SetVideoProfileLevel(MP4FileHandle hFile, uint8_t value);

/* Adds an H.264 track with an avc1 sample entry. sampleDuration (track
 * ticks) is the duration of samples written with MP4_INVALID_DURATION.
 * width and height go into the sample entry and tkhd as given (non-zero).
 * AVCProfileIndication, profile_compat and AVCLevelIndication are bytes 1
 * to 3 of the SPS; sampleLenFieldSizeMinusOne is avcC's lengthSizeMinusOne
 * (0, 1 or 3) and must match the length fields of the samples. */
MP4TrackId MP4AddH264VideoTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration,
                                uint16_t width, uint16_t height, uint8_t AVCProfileIndication,
                                uint8_t profile_compat, uint8_t AVCLevelIndication,
                                uint8_t sampleLenFieldSizeMinusOne);
/* Adds an SPS (NAL unit type 7) / PPS (type 8), with its header byte and
 * without start code, to the avcC of the track; the type is checked and a
 * copy of one already there is ignored. At most 31 SPS and 255 PPS. */
bool MP4AddH264SequenceParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pSequence,
                                    uint16_t sequenceLen);
bool MP4AddH264PictureParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pPict,
                                   uint16_t pictLen);

/* Adds an H.265 track with an hvc1 sample entry. As MP4AddH264VideoTrack,
 * except that the three bytes are taken for call compatibility and not
 * used: the hvcC's profile, tier, level, compatibility and constraint flags
 * and temporal layering come from the first SPS added (its
 * profile_tier_level, H.265 7.3.2.2). */
MP4TrackId MP4AddH265VideoTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration,
                                uint16_t width, uint16_t height, uint8_t unused1, uint8_t unused2,
                                uint8_t unused3, uint8_t sampleLenFieldSizeMinusOne);
/* Add a VPS (type 32), SPS (33) or PPS (34) NAL unit, with its 2-byte
 * header, to the hvcC arrays (array_completeness 1: none belong in the
 * samples). The NAL unit type is checked; copies are ignored; an SPS too
 * short to hold a profile_tier_level is refused. */
bool MP4AddH265VideoParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pVps, uint16_t vpsLen);
bool MP4AddH265SequenceParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pSps,
                                    uint16_t spsLen);
bool MP4AddH265PictureParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pPps, uint16_t ppsLen);

/* chroma_format_idc (0-3) and bit depths (8-15) of an H.264 or H.265
 * track, for hvcC and for the avcC of profiles 100, 110, 122 and 144
 * (ISO/IEC 14496-15 5.3.3.1). Until set: 4:2:0 (1), 8 bits. */
bool MP4SetVideoChromaFormat(MP4FileHandle hFile, MP4TrackId trackId, uint8_t chromaFormatIdc,
                             uint8_t bitDepthLuma, uint8_t bitDepthChroma);

/* Adds a G.711 A-law ('alaw') / mu-law ('ulaw') track: one channel, 16 bits
 * in the sample entry, timeScale (1 to 65535) samples per second.
 * frameDurationMs is the length of one audio frame in milliseconds: samples
 * written with MP4_INVALID_DURATION last frameDurationMs * timeScale / 1000
 * ticks (40 ms at 8000 Hz: 320); 0 leaves no default. */
MP4TrackId MP4AddALawAudioTrack(MP4FileHandle hFile, uint32_t timeScale, uint64_t frameDurationMs);
MP4TrackId MP4AddULawAudioTrack(MP4FileHandle hFile, uint32_t timeScale, uint64_t frameDurationMs);

/* A chunk of the track ends once its samples last at least duration
 * (track ticks); 0: no limit. A chunk also ends when another track's
 * sample or an mdat boundary comes between two samples. */
bool MP4SetTrackDurationPerChunk(MP4FileHandle hFile, MP4TrackId trackId, MP4Duration duration);

/* Appends one sample (for video: one access unit of length-prefixed NAL
 * units) of numBytes (> 0) bytes lasting duration track ticks (at most
 * 2^32-1, or MP4_INVALID_DURATION for the track default). Sync samples
 * are listed in stss; a track whose samples are all sync gets no stss.
 * renderingOffset is the sample's composition time minus its decode time,
 * a signed 32-bit value in two's complement (pictures shown later than
 * decoded, B-frames): a track with one that is not 0 gets ctts, its
 * offsets raised so that none is negative, and an edit list that starts
 * its presentation at the first sample's composition time. The bytes are
 * copied or written before the call returns. */
bool MP4WriteSample(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pBytes, uint32_t numBytes,
                    MP4Duration duration, MP4Duration renderingOffset, bool isSyncSample);

/* A sample written in place, with no copy of its own (our addition to the
 * family's calls): MP4BeginSampleRoom gives room for up to maxBytes at the
 * end of the mdat being gathered (sending the gathered mdat out first when
 * the room is not left in it) and the room's file offset in *offset; the
 * caller fills it and keeps the first numBytes of it (0: none) with
 * MP4EndSampleRoom, before any call that writes a sample or closes the
 * file (such a call keeps none of it; calls that describe tracks may come
 * between). The sample enters the
 * track's tables later, with MP4WritePlacedSample (its offset and size as
 * placed; the rest as MP4WriteSample), once its duration is known; samples
 * of one track enter in the order they were placed. MP4BeginSampleRoom
 * returns NULL when the file gathers no mdat, in journal mode, for more
 * than the mdat size, or when out of memory: write that sample with
 * MP4WriteSample. A placed sample that never enters stays in the mdat,
 * unreferenced. */
uint8_t *MP4BeginSampleRoom(MP4FileHandle hFile, uint32_t maxBytes, uint64_t *offset);
bool MP4EndSampleRoom(MP4FileHandle hFile, uint32_t numBytes);
bool MP4WritePlacedSample(MP4FileHandle hFile, MP4TrackId trackId, uint64_t offset, uint32_t numBytes,
                          MP4Duration duration, MP4Duration renderingOffset, bool isSyncSample);

/* Sum of the durations of the track's samples so far, in track ticks;
 * 0 for an unknown track. */
MP4Duration MP4GetTrackDuration(MP4FileHandle hFile, MP4TrackId trackId);

/* Annex-B to length-prefixed samples (ISO/IEC 14496-15 5.3.2 / 8.3.2). */

/* Sees each NAL unit (header included, start code and trailing zero bytes
 * excluded). Returns 1 to keep it in the sample, 0 to drop it, a negative
 * value to stop the rewrite. */
typedef int (*MP4NalUnitCallback)(const uint8_t *nal, uint32_t size, void *userData);

/* Output room that always suffices for size input bytes. */
#define MP4_LENGTH_PREFIXED_BOUND(size) ((uint64_t)(size) + (uint64_t)(size) / 4u + 4u)

/* Rewrites the NAL units of an Annex-B access unit (3- or 4-byte start
 * codes; bytes before the first start code are not a NAL unit) as a
 * 4-byte big-endian length followed by the unit, into out. Units of zero
 * length are skipped; onNal (may be NULL: keep all) picks the units kept.
 * Returns the bytes written, or -1 when an argument is NULL, outCapacity
 * is too small, or onNal stopped it. Allocates nothing. */
int64_t MP4AnnexBToLengthPrefixed(const uint8_t *annexB, uint64_t size, uint8_t *out, uint64_t outCapacity,
                                  MP4NalUnitCallback onNal, void *userData);

#ifdef __cplusplus
}
#endif

#endif
