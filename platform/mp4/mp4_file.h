// Private state of one MP4 being written, shared by the sample path
// (mp4_file.cpp) and the moov serialiser (mp4_moov.cpp).
#pragma once

#include "mp4.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mp4 {

enum class Codec { H264, H265, ALaw, ULaw };

struct SttsRun {
    uint32_t count;
    uint32_t delta;
};

// Composition offsets (ctts) of a run of samples: composition time minus
// decode time, signed; moov shifts them so that none is negative.
struct CttsRun {
    uint32_t count;
    int32_t offset;
};

struct Chunk {
    uint64_t offset;   // file offset of the chunk's first byte
    uint32_t samples;
};

using NalUnit = std::vector<uint8_t>;

struct Track {
    MP4TrackId id = MP4_INVALID_TRACK_ID;
    Codec codec = Codec::H264;
    uint32_t timescale = 0;
    uint64_t default_duration = 0;  // used for MP4_INVALID_DURATION; 0: none
    uint64_t duration_per_chunk = 0;

    // Video sample entry.
    uint16_t width = 0, height = 0;
    uint8_t length_size_minus_one = 3;
    uint8_t chroma_format_idc = 1, bit_depth_luma_minus8 = 0, bit_depth_chroma_minus8 = 0;
    // avcC: profile, compatibility, level as the caller gave them.
    uint8_t avc_profile = 0, avc_compat = 0, avc_level = 0;
    // hvcC: the first 12 bytes of the SPS's profile_tier_level, and the
    // temporal layering from the byte before it.
    std::array<uint8_t, 12> hevc_ptl{};
    bool have_ptl = false;
    uint8_t num_temporal_layers = 1, temporal_id_nested = 0;
    std::vector<NalUnit> vps, sps, pps;

    bool is_video() const { return codec == Codec::H264 || codec == Codec::H265; }

    // Sample tables, appended per sample (amortised growth, no allocation
    // per sample); stsc and the stsz form are derived at close.
    std::vector<uint32_t> sizes;
    std::vector<SttsRun> stts;
    // Only once a sample has an offset; the samples before it have none.
    std::vector<CttsRun> ctts;
    std::vector<uint32_t> sync_samples;  // 1-based numbers
    bool all_sync = true;
    std::vector<Chunk> chunks;
    uint64_t duration = 0;        // sum of sample durations
    uint64_t chunk_duration = 0;  // of the last chunk
    uint64_t chunk_end = 0;       // file offset just after its last sample
    uint64_t max_chunk_offset = 0;

    // Journal mode. Chunks from this index on lie in the mdat being
    // gathered; their offsets move by the size of the journal box that
    // leaves before it.
    size_t unplaced_chunks = 0;
    bool in_gather = false;        // a sample of this track is gathered
    uint64_t gather_start = 0;     // track duration before its first gathered sample
    bool journal_dirty = true;     // its description is not journaled as it is now
};

struct Options {
    uint32_t flags = 0;
    bool add_ftyp = true;
    bool add_iods = true;
    std::string major_brand = "isom";
    uint32_t minor_version = 0;
    std::vector<std::string> compatible_brands;
    bool gather = true;
    uint32_t mdat_size = MP4_DEFAULT_MDAT_SIZE;
    uint32_t sample_capacity = 0;
    uint64_t chunk_offset_limit = MP4_STCO_MAX_OFFSET;
    bool journal = false;           // MP4SetJournal
    uint32_t journal_gather_ms = 0;  // 0: mdat boxes leave by size only
};

}  // namespace mp4

struct MP4FileContext {
    mp4::Options opt;
    MP4WriteCallback write = nullptr;
    void* write_user = nullptr;
    MP4LogCallback log = nullptr;
    void* log_user = nullptr;
    std::FILE* file = nullptr;  // owned when the output is a file

    uint64_t position = 0;  // bytes handed out so far
    bool failed = false;

    uint32_t movie_timescale = 1000;
    uint8_t visual_profile_level = 0xFF;
    std::vector<std::unique_ptr<mp4::Track>> tracks;  // id - 1 indexes

    // Gathered mdat: journal::kMdatRoom bytes for its journal box, 8 header bytes,
    // then up to opt.mdat_size payload bytes. A mapping of its own, not heap:
    // a live stream fills only its first pages, and only those become
    // resident; at the file's end it all goes back to the system, where a
    // heap block would stay with the process and the next file's block,
    // landing elsewhere, would make other pages resident, file after file.
    struct Unmap {
        size_t bytes;
        void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t[], Unmap> gather;
    uint32_t gathered = 0;                          // payload bytes held
    MP4TrackId open_chunk = MP4_INVALID_TRACK_ID;  // track whose chunk the next sample may extend
    // Samples placed in the mdat (MP4BeginSampleRoom) whose table entry
    // is still to come: file offset and size, in the order placed; and
    // the room the caller is filling, if any.
    std::vector<std::pair<uint64_t, uint32_t>> placed;
    bool room_open = false;
    uint32_t room_max = 0;

    // Journal mode: the sample entries of the gathered samples, and the
    // box being built (kept for its capacity).
    bool movie_journal_dirty = true;
    std::vector<uint8_t> journal_samples;
    uint32_t journal_sample_count = 0;
    // Their composition offsets, kept only once one of them is not 0.
    std::vector<int32_t> journal_offsets;
    std::vector<uint8_t> journal_box;
};

namespace mp4 {

// Serialises moov from the finished tables. False (with why) when a
// table does not fit its box.
bool BuildMoov(const MP4FileContext& f, std::vector<uint8_t>& out, std::string& why);

// The sample tables, shared by the writer and recovery (which replays a
// journal through them, so that both build the same moov).
// Room for one more sample; may throw std::bad_alloc, leaving the tables
// as they were.
void MakeRoomForSample(Track& t, bool sync, int32_t cts_offset);
// Enters a sample of n bytes at file offset offset into t's tables, after
// MakeRoomForSample. A chunk of t goes on when the sample entered before,
// in the same mdat, was t's too (f.open_chunk) and this one lies right
// after it (a sample placed earlier may be entered later); gathered: later
// samples may extend this chunk. cts_offset: its composition time minus its decode time.
void EnterSample(MP4FileContext& f, Track& t, uint64_t offset, uint32_t n, uint64_t dur, bool sync, bool gathered,
                 int32_t cts_offset);
// The track's duration in the movie time scale.
uint64_t MovieDuration(const Track& t, uint32_t movie_timescale);

}  // namespace mp4
