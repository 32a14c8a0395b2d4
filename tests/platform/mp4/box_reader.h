// A small reader of ISO-BMFF files for tests: walks the box tree checking
// that every box fits its parent exactly, and reads a track's sample
// tables back so a test can find each sample's bytes in the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mp4test {

struct Box {
    std::string type;
    uint64_t offset = 0;   // of the size field
    uint64_t size = 0;     // whole box
    uint32_t header = 0;   // 8, or 16 with largesize
    std::vector<Box> children;

    uint64_t body() const { return offset + header; }
    uint64_t end() const { return offset + size; }
};

// Parses the whole file; false with why on a size that overruns its
// parent, a box shorter than its header, or children that do not fill
// their container.
bool ParseFile(std::span<const uint8_t> file, std::vector<Box>& top, std::string& why);

// "moov/trak[1]/mdia/minf/stbl/stsz": the nth (from 0) box of a type with
// [n], the first otherwise. Null when absent.
const Box* Find(const std::vector<Box>& boxes, const std::string& path);
size_t Count(const std::vector<Box>& boxes, const std::string& type);

struct Stsc {
    uint32_t first_chunk, samples_per_chunk, description;
};

struct TrackInfo {
    uint32_t track_id = 0;
    uint64_t tkhd_duration = 0;
    uint32_t tkhd_width = 0, tkhd_height = 0;  // 16.16
    int tkhd_version = 0, mdhd_version = 0;
    uint32_t timescale = 0;
    uint64_t mdhd_duration = 0;
    std::string handler;
    std::string entry;                         // avc1, hvc1, alaw, ulaw, ...
    uint16_t entry_width = 0, entry_height = 0;
    uint16_t channels = 0, sample_bits = 0;
    uint32_t sample_rate = 0;                  // 16.16 value >> 16
    std::vector<uint8_t> config;               // avcC / hvcC body
    std::vector<uint32_t> durations;           // per sample, from stts
    uint32_t stts_entries = 0;
    std::optional<std::vector<uint32_t>> stss;
    std::vector<Stsc> stsc;
    uint32_t stsz_constant = 0;
    std::vector<uint32_t> sizes;               // per sample
    std::string offsets_box;                   // stco or co64
    std::vector<uint64_t> chunk_offsets;
    // Byte range of each sample, from stsc + chunk offsets + sizes.
    std::vector<std::pair<uint64_t, uint32_t>> samples;
};

bool ReadTrack(std::span<const uint8_t> file, const Box& trak, TrackInfo& out, std::string& why);

struct MovieInfo {
    int version = 0;
    uint32_t timescale = 0;
    uint64_t duration = 0;
    uint32_t next_track_id = 0;
};
bool ReadMovie(std::span<const uint8_t> file, const Box& moov, MovieInfo& out, std::string& why);

}  // namespace mp4test
