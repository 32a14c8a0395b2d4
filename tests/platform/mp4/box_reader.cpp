/*
 * Turns the bytes of an ISO-BMFF file into a tree of boxes, then reads the movie header and a
 * track's tables out of it. ParseFile has to come first; the tree holds offsets and not contents,
 * so later calls need the same file bytes. Find picks boxes by path, and ReadMovie and ReadTrack
 * open a Reader on the bodies they need. A Reader remembers a failed read, so a run of reads can
 * be checked once at its end. ReadTrack finishes by joining chunk runs, chunk offsets and sizes
 * into one byte range per sample.
 */
#include "box_reader.h"

#include <cstring>
#include <set>

namespace mp4test {
namespace {

// Bounds-checked big-endian reads over one box body.
class Reader {
public:
    // The caller must pass at <= end <= file.size(); reads are checked against end only. Ranges
    // taken from parsed boxes meet this, because ParseRange keeps each box inside its parent.
    Reader(std::span<const uint8_t> file, uint64_t at, uint64_t end) : f_(file), at_(at), end_(end) {}
    bool ok() const { return ok_; }
    uint64_t pos() const { return at_; }
    // Gives 0 after a failure as well, so a caller that wants a box read exactly to its end must
    // also test ok().
    uint64_t left() const { return ok_ ? end_ - at_ : 0; }
    // A read that does not fit returns 0, moves nothing and makes all later reads return 0. With 3
    // bytes left, u32() fails, and a u8() after it fails too.
    uint64_t get(int n)
    {
        if (!ok_ || end_ - at_ < uint64_t(n)) {
            ok_ = false;
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v = v << 8 | f_[at_++];
        return v;
    }
    uint8_t u8() { return uint8_t(get(1)); }
    uint16_t u16() { return uint16_t(get(2)); }
    uint32_t u32() { return uint32_t(get(4)); }
    uint64_t u64() { return get(8); }
    std::string fourcc()
    {
        std::string s;
        for (int i = 0; i < 4; ++i)
            s += char(u8());
        return s;
    }
    // Compares with what is left before adding, so a huge n cannot wrap the position round.
    void skip(uint64_t n)
    {
        if (left() < n)
            ok_ = false;
        else
            at_ += n;
    }

private:
    std::span<const uint8_t> f_;
    uint64_t at_, end_;
    bool ok_ = true;
};

// Bytes between a container's header and its first child; containers
// not listed are not walked into.
bool ChildrenAfter(const std::string& type, uint64_t& skip)
{
    // For a type that gives false the box is kept as a leaf, and its contents are not checked as
    // boxes.
    static const std::set<std::string> plain = {"moov", "trak", "mdia", "minf", "stbl", "dinf", "edts", "udta"};
    skip = 0;
    if (type == "stsd" || type == "dref")
        skip = 8;  // version and flags, entry_count
    else if (type == "avc1" || type == "avc3" || type == "hvc1" || type == "hev1")
        skip = 78;  // VisualSampleEntry fields (14496-12 12.1.3)
    else if (!plain.count(type))
        return false;
    return true;
}

// Appends the boxes of [at, end) to out in file order, going down into known containers. On
// failure, boxes finished earlier stay in out, but the container being walked is dropped.
bool ParseRange(std::span<const uint8_t> file, uint64_t at, uint64_t end, std::vector<Box>& out, std::string& why,
                int depth)
{
    while (at < end) {
        Reader r(file, at, end);
        Box b;
        b.offset = at;
        // A size of 1 means that the real size follows the type as 64 bits, which makes the header
        // 16 bytes.
        uint64_t size = r.u32();
        b.type = r.fourcc();
        b.header = 8;
        if (size == 1) {
            size = r.u64();
            b.header = 16;
        } else if (size == 0) {
            size = end - at;  // to the end of the file
        }
        // Refusing a size below the header also keeps the loop moving, as each pass then advances
        // by at least 8. Fewer than 8 stray bytes at the end fail through r.ok().
        if (!r.ok() || size < b.header || size > end - at) {
            why = "box '" + b.type + "' at " + std::to_string(at) + " of size " + std::to_string(size) +
                  " overruns its parent ending at " + std::to_string(end);
            return false;
        }
        b.size = size;
        uint64_t skip;
        // Sixteen levels down, a container is kept as a leaf and not refused, which bounds the
        // recursion.
        if (ChildrenAfter(b.type, skip) && depth < 16) {
            // An stsd with a body of 4 bytes, for example, has no room for the 8 that come before
            // its entries.
            if (b.body() + skip > b.end()) {
                why = "box '" + b.type + "' too short";
                return false;
            }
            if (!ParseRange(file, b.body() + skip, b.end(), b.children, why, depth + 1))
                return false;
        }
        out.push_back(std::move(b));
        at += size;
    }
    if (at != end) {
        why = "boxes do not end at " + std::to_string(end);
        return false;
    }
    return true;
}

// nth counts down only on boxes of the wanted type, since && tests the type first. With nth 1 the
// first match lowers it to 0 and the second is returned.
const Box* Child(const std::vector<Box>& boxes, const std::string& type, size_t nth)
{
    for (const Box& b : boxes)
        if (b.type == type && nth-- == 0)
            return &b;
    return nullptr;
}

// Version and flags of a full box; reader placed after them.
Reader Full(std::span<const uint8_t> file, const Box& b, int& version)
{
    // The first 32 bits hold the version in the top byte and the flags in the other three, which
    // are dropped here.
    Reader r(file, b.body(), b.end());
    const uint32_t vf = r.u32();
    version = int(vf >> 24);
    return r;
}

}  // namespace

bool ParseFile(std::span<const uint8_t> file, std::vector<Box>& top, std::string& why)
{
    // An empty file gives an empty tree and counts as success.
    top.clear();
    return ParseRange(file, 0, file.size(), top, why, 0);
}

// The result points into the caller's tree, so it lasts only as long as that tree is left
// unchanged.
const Box* Find(const std::vector<Box>& boxes, const std::string& path)
{
    const std::vector<Box>* level = &boxes;
    const Box* found = nullptr;
    size_t from = 0;
    // The last part sets slash to path.size(), so from becomes one more than that and the loop
    // ends.
    while (from <= path.size()) {
        size_t slash = path.find('/', from);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(from, slash - from);
        size_t nth = 0;
        if (const size_t br = part.find('['); br != std::string::npos) {
            // stoul stops at the closing bracket, so "1]" gives 1. It throws if no digit follows
            // the opening one.
            nth = std::stoul(part.substr(br + 1));
            part.resize(br);
        }
        found = Child(*level, part, nth);
        if (!found)
            return nullptr;
        level = &found->children;
        from = slash + 1;
    }
    return found;
}

size_t Count(const std::vector<Box>& boxes, const std::string& type)
{
    size_t n = 0;
    for (const Box& b : boxes)
        n += b.type == type;
    return n;
}

bool ReadMovie(std::span<const uint8_t> file, const Box& moov, MovieInfo& out, std::string& why)
{
    const Box* mvhd = Find(moov.children, "mvhd");
    if (!mvhd) {
        why = "no mvhd";
        return false;
    }
    Reader r = Full(file, *mvhd, out.version);
    // Creation and modification time take 8 bytes each in version 1 and 4 each in version 0; the
    // duration widens in the same way.
    r.skip(out.version ? 16 : 8);
    out.timescale = r.u32();
    out.duration = out.version ? r.u64() : r.u32();
    r.skip(4 + 2 + 2 + 8 + 36 + 24);
    out.next_track_id = r.u32();
    // The fields must use up the body exactly: 4 + 8 + 4 + 4 + 76 + 4 = 100 bytes for version 0.
    if (!r.ok() || r.left() != 0) {
        why = "mvhd of wrong size";
        return false;
    }
    return true;
}

bool ReadTrack(std::span<const uint8_t> file, const Box& trak, TrackInfo& t, std::string& why)
{
    // Clears what an earlier track left, since the tables below are appended to.
    t = TrackInfo{};
    // All seven lookups run before the results are tested, so with several boxes missing why names
    // the last one.
    auto need = [&](const char* path) -> const Box* {
        const Box* b = Find(trak.children, path);
        if (!b)
            why = std::string("no ") + path;
        return b;
    };
    const Box* tkhd = need("tkhd");
    const Box* mdhd = need("mdia/mdhd");
    const Box* hdlr = need("mdia/hdlr");
    const Box* stsd = need("mdia/minf/stbl/stsd");
    const Box* stts = need("mdia/minf/stbl/stts");
    const Box* stsc = need("mdia/minf/stbl/stsc");
    const Box* stsz = need("mdia/minf/stbl/stsz");
    if (!tkhd || !mdhd || !hdlr || !stsd || !stts || !stsc || !stsz)
        return false;
    const Box* stco = Find(trak.children, "mdia/minf/stbl/stco");
    const Box* co64 = Find(trak.children, "mdia/minf/stbl/co64");
    const Box* offsets = stco ? stco : co64;
    // True when both are missing and when both are present; past this point offsets is never null.
    if ((stco != nullptr) == (co64 != nullptr)) {
        why = "need exactly one of stco and co64";
        return false;
    }

    Reader r = Full(file, *tkhd, t.tkhd_version);
    r.skip(t.tkhd_version ? 16 : 8);
    t.track_id = r.u32();
    r.skip(4);
    t.tkhd_duration = t.tkhd_version ? r.u64() : r.u32();
    r.skip(8 + 2 + 2 + 2 + 2 + 36);
    t.tkhd_width = r.u32();
    t.tkhd_height = r.u32();
    if (!r.ok() || r.left()) {
        why = "tkhd of wrong size";
        return false;
    }

    r = Full(file, *mdhd, t.mdhd_version);
    r.skip(t.mdhd_version ? 16 : 8);
    t.timescale = r.u32();
    t.mdhd_duration = t.mdhd_version ? r.u64() : r.u32();
    r.skip(4);
    if (!r.ok() || r.left()) {
        why = "mdhd of wrong size";
        return false;
    }

    int v;
    r = Full(file, *hdlr, v);
    r.skip(4);
    t.handler = r.fourcc();

    // The chunk runs further down accept only description 1, which fits a single entry.
    if (stsd->children.size() != 1) {
        why = "stsd should hold one entry";
        return false;
    }
    const Box& entry = stsd->children[0];
    t.entry = entry.type;
    r = Reader(file, entry.body(), entry.end());
    r.skip(6);
    if (r.u16() != 1) {
        why = "data_reference_index not 1";
        return false;
    }
    const bool avc = entry.type == "avc1" || entry.type == "avc3";
    if (avc || entry.type == "hvc1" || entry.type == "hev1") {
        r.skip(16);
        t.entry_width = r.u16();
        t.entry_height = r.u16();
        const Box* cfg = Find(entry.children, avc ? "avcC" : "hvcC");
        if (!cfg) {
            why = "no decoder configuration";
            return false;
        }
        // Copies the box body without its size and type.
        t.config.assign(file.begin() + long(cfg->body()), file.begin() + long(cfg->end()));
    } else {
        r.skip(8);
        t.channels = r.u16();
        t.sample_bits = r.u16();
        r.skip(4);
        // The rate is 16.16 fixed point: 8000 Hz is stored as 0x1F400000, and the shift drops the
        // fraction.
        t.sample_rate = r.u32() >> 16;
        // An audio entry must be exactly 28 bytes of body, so one with boxes of its own is
        // refused.
        if (!r.ok() || r.left()) {
            why = "audio sample entry of wrong size";
            return false;
        }
    }

    r = Full(file, *stts, v);
    t.stts_entries = r.u32();
    for (uint32_t i = 0; i < t.stts_entries && r.ok(); ++i) {
        const uint32_t count = r.u32(), delta = r.u32();
        // A table cut off before a run also lands here, because the failed read gives a count of
        // 0.
        if (count == 0) {
            why = "stts run of 0";
            return false;
        }
        // Spreads runs out to one duration per sample: (3, 40) and (1, 80) become 40, 40, 40, 80.
        t.durations.insert(t.durations.end(), count, delta);
    }
    if (!r.ok() || r.left()) {
        why = "stts of wrong size";
        return false;
    }

    if (const Box* stss = Find(trak.children, "mdia/minf/stbl/stss")) {
        r = Full(file, *stss, v);
        std::vector<uint32_t> list(r.u32());
        for (uint32_t& n : list)
            n = r.u32();
        if (!r.ok() || r.left()) {
            why = "stss of wrong size";
            return false;
        }
        // Set only when the box exists, so a track without stss stays distinct from one whose list
        // is empty.
        t.stss = std::move(list);
    }

    r = Full(file, *stsz, v);
    t.stsz_constant = r.u32();
    const uint32_t count = r.u32();
    // A constant size that is not 0 has no table behind it, so the check below then expects the
    // body to end after the count.
    if (t.stsz_constant)
        t.sizes.assign(count, t.stsz_constant);
    else
        for (uint32_t i = 0; i < count && r.ok(); ++i)
            t.sizes.push_back(r.u32());
    if (!r.ok() || r.left()) {
        why = "stsz of wrong size";
        return false;
    }

    t.offsets_box = offsets->type;
    r = Full(file, *offsets, v);
    const uint32_t chunks = r.u32();
    for (uint32_t i = 0; i < chunks && r.ok(); ++i)
        t.chunk_offsets.push_back(t.offsets_box == "co64" ? r.u64() : r.u32());
    if (!r.ok() || r.left()) {
        why = t.offsets_box + " of wrong size";
        return false;
    }

    r = Full(file, *stsc, v);
    const uint32_t runs = r.u32();
    for (uint32_t i = 0; i < runs && r.ok(); ++i) {
        Stsc s;
        s.first_chunk = r.u32();
        s.samples_per_chunk = r.u32();
        s.description = r.u32();
        t.stsc.push_back(s);
    }
    if (!r.ok() || r.left()) {
        why = "stsc of wrong size";
        return false;
    }

    // Resolve every sample to its bytes (14496-12 8.7.4).
    size_t sample = 0;
    for (size_t i = 0; i < t.stsc.size(); ++i) {
        const Stsc& s = t.stsc[i];
        // A run lasts until the chunk before the next run starts. With 5 chunks and runs starting
        // at 1 and 4, the first covers chunks 1 to 3 and the second 4 to 5.
        const uint32_t last = i + 1 < t.stsc.size() ? t.stsc[i + 1].first_chunk - 1 : chunks;
        // A next run that starts at chunk 0 makes last wrap to the largest 32-bit value, which the
        // comparison with chunks refuses. A run whose start equals last + 1 is allowed and covers
        // nothing.
        if (s.first_chunk < 1 || last > chunks || s.first_chunk > last + 1 || s.description != 1) {
            why = "stsc entry " + std::to_string(i) + " out of range";
            return false;
        }
        for (uint32_t c = s.first_chunk; c <= last; ++c) {
            // Chunks are numbered from 1. Samples lie back to back within a chunk, so only the
            // first one's offset comes from the table.
            uint64_t at = t.chunk_offsets[c - 1];
            for (uint32_t k = 0; k < s.samples_per_chunk; ++k, ++sample) {
                if (sample >= t.sizes.size()) {
                    why = "chunks hold more samples than stsz";
                    return false;
                }
                if (at + t.sizes[sample] > file.size()) {
                    why = "sample " + std::to_string(sample + 1) + " lies past the end of the file";
                    return false;
                }
                t.samples.emplace_back(at, t.sizes[sample]);
                at += t.sizes[sample];
            }
        }
    }
    // Too many samples were caught inside the loop; this catches too few, and a duration list of
    // another length.
    if (sample != t.sizes.size() || t.durations.size() != t.sizes.size()) {
        why = "stsc, stts and stsz disagree on the sample count";
        return false;
    }
    return true;
}

}  // namespace mp4test
