/*
 * Parses MP4 bytes into boxes and tracks, and splits samples into NAL units for the tests to
 * compare. ReadMp4 stops at the first failure and returns what it has with error set, so callers
 * check error before the tracks. Sample cuts from the file bytes kept beside the tracks, by
 * offsets from the start of the file.
 */
#include "mp4_read.h"

#include <fstream>
#include <iterator>

namespace muxtest {

Mp4 ReadMp4(Bytes file)
{
    Mp4 m;
    m.file = std::move(file);
    if (!mp4test::ParseFile(m.file, m.boxes, m.error))
        return m;
    for (size_t i = 0;; ++i) {
        const mp4test::Box* trak = mp4test::Find(m.boxes, "moov/trak[" + std::to_string(i) + "]");
        if (!trak)
            break;
        mp4test::TrackInfo t;
        if (!mp4test::ReadTrack(m.file, *trak, t, m.error))
            return m;
        m.tracks.push_back(std::move(t));
    }
    return m;
}

Bytes Mp4::Sample(size_t t, size_t i) const
{
    const auto& [offset, size] = tracks.at(t).samples.at(i);
    return Bytes(file.begin() + long(offset), file.begin() + long(offset + size));
}

uint64_t Mp4::Duration(size_t t) const
{
    uint64_t sum = 0;
    for (uint32_t d : tracks.at(t).durations)
        sum += d;
    return sum;
}

Bytes ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<int> NalTypes(std::span<const uint8_t> s, bool h265)
{
    std::vector<int> types;
    size_t at = 0;
    while (at < s.size()) {
        // A length and at least one unit byte must remain, which also keeps the subtraction below
        // from wrapping. For example 00 00 00 02 65 88 gives n = 2, type 5 and ends exactly at 6.
        if (s.size() - at < 5)
            return {-1};
        const size_t n = (size_t(s[at]) << 24) | (size_t(s[at + 1]) << 16) | (size_t(s[at + 2]) << 8) | s[at + 3];
        if (n == 0 || n > s.size() - at - 4)
            return {-1};
        const uint8_t b = s[at + 4];
        types.push_back(h265 ? (b >> 1) & 0x3F : b & 0x1F);
        at += 4 + n;
    }
    return types;
}

}  // namespace muxtest
