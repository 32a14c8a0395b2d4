// The journal of journal mode (README.md, "Journal mode"): the layout of
// its boxes and records, shared by the writer (mp4_file.cpp) and recovery
// (mp4_recover.cpp).
//
// A journal box is an ISO/IEC 14496-12 free box (8.1.2; readers skip it):
//   size u32, "free", tag "jrnl", version u8 (1), then records.
// A record: payload length u32, type u8, payload, CRC-32 (IEEE 802.3) of
// type and payload, all big-endian. A record that fails its CRC or does
// not fit its box ends the journal there.
#pragma once

#include "mp4_file.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mp4::journal {

inline constexpr uint8_t kTag[4] = {'j', 'r', 'n', 'l'};
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kBoxHead = 8 + 4 + 1;      // size, type, tag, version
inline constexpr size_t kRecordOverhead = 4 + 1 + 4;  // length, type, CRC

enum RecordType : uint8_t {
    // movie time scale u32, visual profile level u8, creation flags u32,
    // iods u8, chunk offset limit u64
    kMovie = 1,
    // one track's description (sample entry and chunking); see AppendTrack
    kTrack = 2,
    // file offset of the mdat box that follows u64, count u32, then count
    // entries (track u16, flags u8 (1: sync), size u32, duration u32): the
    // samples of that mdat, back to back in this order
    kSamples = 3,
    // count u32, then count composition offsets i32: those of the samples
    // record that follows in the same box, in its order; absent when all
    // are 0
    kOffsets = 4,
};

inline constexpr size_t kMovieSize = 4 + 1 + 4 + 1 + 8;
inline constexpr size_t kSamplesHead = 8 + 4;
inline constexpr size_t kSampleEntrySize = 2 + 1 + 4 + 4;
inline constexpr uint8_t kSync = 1;

// Track ids a sample entry can name.
inline constexpr size_t kMaxTracks = 0xFFFF;
// A journal box is never larger; recovery reads no larger one. The writer
// lets an mdat go once its sample entries reach kFlushBytes, and track
// descriptions are bounded by their parameter sets (at most 96 sets of
// 64 KiB per track).
inline constexpr uint64_t kMaxBox = 64u << 20;
inline constexpr size_t kFlushBytes = 256u << 10;
// Room the writer keeps before a gathered mdat for its journal box, so that
// both leave in one write (half a second of video and audio takes about
// 600 bytes); a larger box leaves in a write of its own.
inline constexpr size_t kMdatRoom = 4096;

uint32_t Crc32(const uint8_t* p, size_t n, uint32_t crc = 0);

// Appending to a box being built.
void PutU16(std::vector<uint8_t>& out, uint16_t v);
void PutU32(std::vector<uint8_t>& out, uint32_t v);
void PutU64(std::vector<uint8_t>& out, uint64_t v);
// Starts a record; EndRecord fills its length and appends its CRC.
size_t BeginRecord(std::vector<uint8_t>& out, RecordType type);
void EndRecord(std::vector<uint8_t>& out, size_t at);

void AppendMovie(std::vector<uint8_t>& out, const MP4FileContext& f);
void AppendTrack(std::vector<uint8_t>& out, const Track& t);
void AppendSampleEntry(std::vector<uint8_t>& out, MP4TrackId track, bool sync, uint32_t size, uint32_t duration);
void AppendOffsets(std::vector<uint8_t>& out, const int32_t* offsets, uint32_t count);

}  // namespace mp4::journal
