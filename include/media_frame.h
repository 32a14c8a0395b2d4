/* Frame formats shared by every deliverable: the 28-byte frame header in
 * front of each audio and video frame, the 19-byte stream header block, and
 * the record that accompanies a frame into a frame callback.
 *
 * All multi-byte fields are little-endian on the wire except the block
 * length of the stream header block (big-endian). The packed structs below
 * have the wire layout; code that reads bytes from outside uses the
 * decode/encode helpers, which do not depend on host byte order or
 * alignment (the time stamp sits unaligned at offset 10). */
#ifndef TALVORO_MEDIA_FRAME_H
#define TALVORO_MEDIA_FRAME_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Frame type byte of a MediaFrameHeader. */
enum {
    MEDIA_FRAME_TYPE_KEY = 1,   /* key video frame, parameter sets first */
    MEDIA_FRAME_TYPE_VIDEO = 2, /* other video frame */
    MEDIA_FRAME_TYPE_AUDIO = 8
};

/* Codec byte of a MediaFrameHeader. */
enum {
    MEDIA_CODEC_H264 = 0,
    MEDIA_CODEC_H264_ALT = 3, /* some devices send 3 for H.264 */
    MEDIA_CODEC_H265 = 4,
    MEDIA_CODEC_G711A = 1,
    MEDIA_CODEC_G711U = 2
};

/* Frame type of a MediaFrameRecord. Values above 0xFFFF are not media. */
enum {
    MEDIA_RECORD_KEY = 1,
    MEDIA_RECORD_KEY_ALT = 16,
    MEDIA_RECORD_VIDEO = 2,
    MEDIA_RECORD_AUDIO = 8,
    MEDIA_RECORD_HEADER_BLOCK = 128,
    MEDIA_RECORD_DOWNLOAD_END = 0x4000000,
    MEDIA_RECORD_MEDIA_MAX = 0xFFFF
};

#define MEDIA_FRAME_HEADER_SIZE 28
#define STREAM_HEADER_BLOCK_SIZE 19
/* A received header block is kept up to this many bytes. */
#define STREAM_HEADER_BLOCK_MAX 64

#pragma pack(push, 1)
typedef struct MediaFrameHeader {
    uint8_t start_code[4];   /* 00 00 01 B7 */
    uint32_t sequence;       /* frame counter of the delivering library */
    uint8_t frame_type;      /* MEDIA_FRAME_TYPE_* */
    uint8_t codec;           /* MEDIA_CODEC_* */
    uint32_t time_stamp;     /* 90 kHz ticks; 0 for ONVIF video */
    uint32_t seconds;        /* wall clock, seconds since 1970 */
    uint32_t microseconds;   /* fraction of the second */
    uint16_t reserved;       /* 0 */
    uint32_t payload_length; /* bytes after the header */
} MediaFrameHeader;

typedef struct StreamHeaderBlock {
    uint8_t start_code[4];   /* 00 00 01 B6 */
    char tag[4];             /* "H264" */
    uint8_t length_be[4];    /* block length 19, big-endian */
    uint8_t description[7];  /* for the video play library */
} StreamHeaderBlock;
#pragma pack(pop)

/* Field order as on 32-bit Windows; the pointer is 64-bit here, so the
 * size is not 44 and no code may assume it. */
typedef struct MediaFrameRecord {
    int library_value;         /* passed through from the protocol library */
    const uint8_t *data;       /* the MediaFrameHeader, payload behind it */
    int length;                /* 28 + payload length */
    uint8_t library_time[12];  /* K2V library time; 0 from other adapters */
    uint16_t seconds_low;      /* low 16 bits of the header's seconds */
    uint16_t microseconds_low; /* low 16 bits of the header's microseconds */
    int frame_type;            /* MEDIA_RECORD_* */
    uint8_t reserved[12];
} MediaFrameRecord;

#ifdef __cplusplus
static_assert(sizeof(MediaFrameHeader) == 28, "MediaFrameHeader is 28 bytes");
static_assert(sizeof(StreamHeaderBlock) == 19, "StreamHeaderBlock is 19 bytes");
static_assert(offsetof(MediaFrameHeader, time_stamp) == 10, "time stamp at 10");
static_assert(offsetof(MediaFrameHeader, payload_length) == 24, "length at 24");
#else
_Static_assert(sizeof(MediaFrameHeader) == 28, "MediaFrameHeader is 28 bytes");
_Static_assert(sizeof(StreamHeaderBlock) == 19, "StreamHeaderBlock is 19 bytes");
#endif

static inline uint32_t media_rd_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline uint16_t media_rd_le16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static inline void media_wr_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); p[2] = (uint8_t)(v >> 16); p[3] = (uint8_t)(v >> 24);
}
static inline void media_wr_le16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); }

static inline int media_is_frame_start(const uint8_t *p, size_t len)
{
    return len >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xB7;
}
static inline int media_is_block_start(const uint8_t *p, size_t len)
{
    return len >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xB6;
}

/* Writes the 28 wire bytes of h (its start_code field is ignored). */
static inline void media_frame_header_encode(const MediaFrameHeader *h, uint8_t out[MEDIA_FRAME_HEADER_SIZE])
{
    out[0] = 0; out[1] = 0; out[2] = 1; out[3] = 0xB7;
    media_wr_le32(out + 4, h->sequence);
    out[8] = h->frame_type;
    out[9] = h->codec;
    media_wr_le32(out + 10, h->time_stamp);
    media_wr_le32(out + 14, h->seconds);
    media_wr_le32(out + 18, h->microseconds);
    media_wr_le16(out + 22, h->reserved);
    media_wr_le32(out + 24, h->payload_length);
}

/* 0 on success; -1 when fewer than 28 bytes are given or the start code is
 * not 00 00 01 B7. The payload length is not checked against len. */
static inline int media_frame_header_decode(const uint8_t *in, size_t len, MediaFrameHeader *h)
{
    if (len < MEDIA_FRAME_HEADER_SIZE || !media_is_frame_start(in, len))
        return -1;
    memcpy(h->start_code, in, 4);
    h->sequence = media_rd_le32(in + 4);
    h->frame_type = in[8];
    h->codec = in[9];
    h->time_stamp = media_rd_le32(in + 10);
    h->seconds = media_rd_le32(in + 14);
    h->microseconds = media_rd_le32(in + 18);
    h->reserved = media_rd_le16(in + 22);
    h->payload_length = media_rd_le32(in + 24);
    return 0;
}

/* A frame with no payload or with frame type 0 is not a frame. */
static inline int media_frame_header_is_malformed(const MediaFrameHeader *h)
{
    return h->payload_length == 0 || h->frame_type == 0;
}

/* Readers treat audio (8) and 0x80..0x87 as non-video, everything else as video. */
static inline int media_frame_type_is_video(uint8_t frame_type)
{
    return frame_type != MEDIA_FRAME_TYPE_AUDIO && !(frame_type >= 0x80 && frame_type <= 0x87);
}

static inline int media_codec_is_h264(uint8_t codec) { return codec == MEDIA_CODEC_H264 || codec == MEDIA_CODEC_H264_ALT; }

/* The library's default block: 352 x 288 in the little-endian words at 15 and 17. */
static inline void stream_header_block_default(uint8_t out[STREAM_HEADER_BLOCK_SIZE])
{
    static const uint8_t block[STREAM_HEADER_BLOCK_SIZE] = {
        0x00, 0x00, 0x01, 0xB6, 'H', '2', '6', '4', 0x00, 0x00, 0x00, 0x13,
        0x01, 0x01, 0x00, 0x60, 0x01, 0x20, 0x01};
    memcpy(out, block, STREAM_HEADER_BLOCK_SIZE);
}

/* Writes a block with the given seven description bytes. */
static inline void stream_header_block_encode(const uint8_t description[7], uint8_t out[STREAM_HEADER_BLOCK_SIZE])
{
    out[0] = 0; out[1] = 0; out[2] = 1; out[3] = 0xB6;
    memcpy(out + 4, "H264", 4);
    out[8] = 0; out[9] = 0; out[10] = 0; out[11] = STREAM_HEADER_BLOCK_SIZE;
    memcpy(out + 12, description, 7);
}

/* 0 when in holds a block of start code 00 00 01 B6 and tag "H264"; the
 * big-endian length goes to *block_length (a reader skips that many bytes,
 * 19 for every block this system writes). */
static inline int stream_header_block_decode(const uint8_t *in, size_t len, StreamHeaderBlock *b, uint32_t *block_length)
{
    if (len < STREAM_HEADER_BLOCK_SIZE || !media_is_block_start(in, len) || memcmp(in + 4, "H264", 4) != 0)
        return -1;
    memcpy(b, in, STREAM_HEADER_BLOCK_SIZE);
    if (block_length)
        *block_length = ((uint32_t)in[8] << 24) | ((uint32_t)in[9] << 16) | ((uint32_t)in[10] << 8) | in[11];
    return 0;
}

/* Zeroes the record, then fills it for the frame whose header starts at
 * frame (28 bytes, payload behind it). */
static inline void media_frame_record_fill(MediaFrameRecord *r, int library_value, const uint8_t *frame, int frame_type)
{
    MediaFrameHeader h;
    memset(r, 0, sizeof *r);
    r->library_value = library_value;
    r->data = frame;
    r->frame_type = frame_type;
    if (media_frame_header_decode(frame, MEDIA_FRAME_HEADER_SIZE, &h) == 0) {
        r->length = (int)(MEDIA_FRAME_HEADER_SIZE + h.payload_length);
        r->seconds_low = (uint16_t)h.seconds;
        r->microseconds_low = (uint16_t)h.microseconds;
    }
}

static inline int media_record_is_media(int frame_type)
{
    return frame_type > 0 && frame_type <= MEDIA_RECORD_MEDIA_MAX;
}

#ifdef __cplusplus
}
#endif

#endif
