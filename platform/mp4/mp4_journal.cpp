// Journal records as the writer makes them (mp4_journal.h).
#include "mp4_journal.h"

#include <array>

namespace mp4::journal {

namespace {

constexpr std::array<uint32_t, 256> MakeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

void PutList(std::vector<uint8_t>& out, const std::vector<NalUnit>& list)
{
    out.push_back(uint8_t(list.size()));
    for (const NalUnit& u : list) {
        PutU16(out, uint16_t(u.size()));
        out.insert(out.end(), u.begin(), u.end());
    }
}

}  // namespace

uint32_t Crc32(const uint8_t* p, size_t n, uint32_t crc)
{
    crc = ~crc;
    for (size_t i = 0; i < n; ++i)
        crc = kCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void PutU16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(uint8_t(v >> s));
}

void PutU64(std::vector<uint8_t>& out, uint64_t v)
{
    PutU32(out, uint32_t(v >> 32));
    PutU32(out, uint32_t(v));
}

size_t BeginRecord(std::vector<uint8_t>& out, RecordType type)
{
    const size_t at = out.size();
    PutU32(out, 0);
    out.push_back(type);
    return at;
}

void EndRecord(std::vector<uint8_t>& out, size_t at)
{
    const uint32_t payload = uint32_t(out.size() - at - 5);
    for (int i = 0; i < 4; ++i)
        out[at + size_t(i)] = uint8_t(payload >> (24 - 8 * i));
    PutU32(out, Crc32(out.data() + at + 4, payload + 1));
}

void AppendMovie(std::vector<uint8_t>& out, const MP4FileContext& f)
{
    const size_t at = BeginRecord(out, kMovie);
    PutU32(out, f.movie_timescale);
    out.push_back(f.visual_profile_level);
    PutU32(out, f.opt.flags);
    out.push_back(f.opt.add_iods ? 1 : 0);
    PutU64(out, f.opt.chunk_offset_limit);
    EndRecord(out, at);
}

// id u32, codec u8, time scale u32, default duration u64, duration per
// chunk u64, width u16, height u16, length size minus one u8, chroma
// format u8, bit depths minus 8 (luma, chroma) u8 u8, avcC profile,
// compatibility, level u8 u8 u8, hvcC profile_tier_level present u8 and
// its 12 bytes, temporal layers u8, temporal id nested u8, then the VPS,
// SPS and PPS lists: count u8, each length u16 and bytes.
void AppendTrack(std::vector<uint8_t>& out, const Track& t)
{
    const size_t at = BeginRecord(out, kTrack);
    PutU32(out, t.id);
    out.push_back(uint8_t(t.codec));
    PutU32(out, t.timescale);
    PutU64(out, t.default_duration);
    PutU64(out, t.duration_per_chunk);
    PutU16(out, t.width);
    PutU16(out, t.height);
    out.push_back(t.length_size_minus_one);
    out.push_back(t.chroma_format_idc);
    out.push_back(t.bit_depth_luma_minus8);
    out.push_back(t.bit_depth_chroma_minus8);
    out.push_back(t.avc_profile);
    out.push_back(t.avc_compat);
    out.push_back(t.avc_level);
    out.push_back(t.have_ptl ? 1 : 0);
    out.insert(out.end(), t.hevc_ptl.begin(), t.hevc_ptl.end());
    out.push_back(t.num_temporal_layers);
    out.push_back(t.temporal_id_nested);
    PutList(out, t.vps);
    PutList(out, t.sps);
    PutList(out, t.pps);
    EndRecord(out, at);
}

void AppendSampleEntry(std::vector<uint8_t>& out, MP4TrackId track, bool sync, uint32_t size, uint32_t duration)
{
    PutU16(out, uint16_t(track));
    out.push_back(sync ? kSync : 0);
    PutU32(out, size);
    PutU32(out, duration);
}

void AppendOffsets(std::vector<uint8_t>& out, const int32_t* offsets, uint32_t count)
{
    const size_t at = BeginRecord(out, kOffsets);
    PutU32(out, count);
    for (uint32_t i = 0; i < count; ++i)
        PutU32(out, uint32_t(offsets[i]));
    EndRecord(out, at);
}

}  // namespace mp4::journal
