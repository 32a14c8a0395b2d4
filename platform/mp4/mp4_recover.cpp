// Recovery of journal-mode files (mp4_recover.h, README.md "Journal mode").
#include "mp4_recover.h"

#include "mp4_file.h"
#include "mp4_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace mp4 {

namespace {

namespace j = journal;

// The first box must be an ftyp no larger than this; otherwise both Walk and ReadClosedFile treat
// the file as having no file type box.
constexpr uint64_t kMaxFtyp = 4096;

// The bytes are widened before the shift, since p[0] << 24 in int would overflow for values from
// 0x80.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t Be64(const uint8_t* p) { return uint64_t(Be32(p)) << 32 | Be32(p + 4); }

// A cursor over bytes in memory that cannot pass their end; a read past
// it leaves the cursor failed and answers zeros.
class Cursor {
public:
    // Borrows the bytes; they must outlive the cursor and the pointers that take returns.
    Cursor(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool ok() const { return ok_; }
    size_t left() const { return ok_ ? n_ - at_ : 0; }
    // A failed cursor is not at its end, so a loop on at_end must also test ok() and leave, or it
    // would not finish.
    bool at_end() const { return ok_ && at_ == n_; }
    const uint8_t* take(size_t k)
    {
        // at_ does not pass n_, so the subtraction cannot wrap, and a huge k read from a file is
        // refused instead of overflowing a sum.
        if (!ok_ || n_ - at_ < k) {
            // Failure sticks, so a caller can read a whole row of fields and test ok() once before
            // using them.
            ok_ = false;
            return nullptr;
        }
        const uint8_t* r = p_ + at_;
        at_ += k;
        return r;
    }
    uint8_t u8()
    {
        const uint8_t* q = take(1);
        return q ? q[0] : 0;
    }
    uint16_t u16()
    {
        const uint8_t* q = take(2);
        return q ? uint16_t(q[0] << 8 | q[1]) : 0;
    }
    uint32_t u32()
    {
        const uint8_t* q = take(4);
        return q ? Be32(q) : 0;
    }
    uint64_t u64()
    {
        const uint8_t* q = take(8);
        return q ? Be64(q) : 0;
    }

private:
    const uint8_t* p_;
    size_t n_;
    size_t at_ = 0;
    bool ok_ = true;
};

struct BoxHeader {
    uint64_t offset = 0;
    uint64_t size = 0;  // whole box, as its header says; may pass the file's end
    // 16 when the size is in the 64-bit field after the type; the payload starts at offset +
    // header.
    uint32_t header = 8;
    char type[4] = {};
    bool is(const char* t) const { return std::memcmp(type, t, 4) == 0; }
};

// False when the header does not lie whole in the file of file_size bytes,
// cannot be read (read_failed is set then), or gives a size smaller than
// itself (0, "to the end of the file", included: the writer never writes it).
bool ReadBoxHeader(RecoverySource& source, uint64_t file_size, uint64_t offset, BoxHeader& h, bool& read_failed)
{
    // The first test keeps the subtraction in the second from wrapping.
    if (offset > file_size || file_size - offset < 8)
        return false;
    uint8_t b[16];
    if (!source.Read(offset, b, 8)) {
        read_failed = true;
        return false;
    }
    h.offset = offset;
    h.size = Be32(b);
    h.header = 8;
    std::memcpy(h.type, b + 4, 4);
    // Size 1 announces a 64-bit size after the type, which makes the header 16 bytes long.
    if (h.size == 1) {
        if (file_size - offset < 16)
            return false;
        if (!source.Read(offset + 8, b + 8, 8)) {
            read_failed = true;
            return false;
        }
        h.size = Be64(b + 8);
        h.header = 16;
    }
    // Callers subtract header from size without a test of their own and rely on this. Sizes 0 and
    // 2 to 7 fail here, as do 64-bit sizes below 16.
    return h.size >= h.header;
}

struct Entry {
    uint16_t track;
    bool sync;
    uint32_t size;
    uint32_t duration;
    int32_t cts_offset = 0;
};

// One journal box, read and checked whole before any of it is used.
struct Staged {
    // Set by the samples of one box: each flag below tells whether the matching record was seen,
    // so that Commit and Walk do not take default values for data.
    bool has_movie = false;
    uint32_t movie_timescale = 0;
    uint8_t profile_level = 0;
    uint32_t flags = 0;
    bool add_iods = false;
    uint64_t chunk_offset_limit = 0;
    // A track may be described more than once in a box; the later description wins.
    std::vector<std::unique_ptr<Track>> tracks;  // in record order
    std::vector<int32_t> offsets;  // of the samples record to come
    bool has_offsets = false;
    bool has_samples = false;
    uint64_t mdat_offset = 0;
    std::vector<Entry> entries;
    // Cannot overflow: a box of at most 64 MiB holds about 6 million entries of 11 bytes, each
    // naming fewer than 2^32 bytes.
    uint64_t bytes = 0;  // of all entries
};

// Reads a one-byte count and then that many sets, each behind a 16-bit length. On false the list
// may be partly filled, which does no harm because the whole staged box is then dropped.
bool ReadList(Cursor& c, std::vector<NalUnit>& list, size_t max)
{
    const uint8_t count = c.u8();
    if (!c.ok() || count > max)
        return false;
    for (uint8_t i = 0; i < count; ++i) {
        const uint16_t n = c.u16();
        // A set of length 0 leaves p null and is refused along with one that runs past the record.
        const uint8_t* p = n ? c.take(n) : nullptr;
        if (!p)
            return false;
        list.emplace_back(p, p + n);
    }
    return true;
}

// A track record, held to what the writer accepts from its callers.
bool ReadTrack(Cursor& c, Track& t)
{
    t.id = c.u32();
    const uint8_t codec = c.u8();
    t.timescale = c.u32();
    t.default_duration = c.u64();
    t.duration_per_chunk = c.u64();
    t.width = c.u16();
    t.height = c.u16();
    t.length_size_minus_one = c.u8();
    t.chroma_format_idc = c.u8();
    t.bit_depth_luma_minus8 = c.u8();
    t.bit_depth_chroma_minus8 = c.u8();
    t.avc_profile = c.u8();
    t.avc_compat = c.u8();
    t.avc_level = c.u8();
    const uint8_t have_ptl = c.u8();
    const uint8_t* ptl = c.take(12);
    t.num_temporal_layers = c.u8();
    t.temporal_id_nested = c.u8();
    // One test covers all the reads above, and ptl may be null until it has passed; the copy below
    // must stay after it.
    if (!c.ok() || t.id == 0 || codec > uint8_t(Codec::ULaw) || t.timescale == 0 || have_ptl > 1)
        return false;
    t.codec = Codec(codec);
    std::memcpy(t.hevc_ptl.data(), ptl, 12);
    t.have_ptl = have_ptl != 0;
    // A limit of 0 still requires the list's count byte but refuses any entry, so sound tracks
    // carry no parameter sets and H264 tracks no VPS.
    size_t max_vps = 0, max_sps = 0, max_pps = 0;
    if (t.is_video()) {
        // The stored value is one less than the length size: 0, 1 and 3 stand for 1, 2 and 4
        // bytes, and 2 would mean 3 bytes, which the formats do not have.
        if (t.width == 0 || t.height == 0 || t.length_size_minus_one == 2 || t.length_size_minus_one > 3 ||
            t.chroma_format_idc > 3 || t.bit_depth_luma_minus8 > 7 || t.bit_depth_chroma_minus8 > 7 ||
            t.num_temporal_layers == 0 || t.num_temporal_layers > 8 || t.temporal_id_nested > 1)
            return false;
        // The writer's own limits per list (avcC / hvcC counts).
        if (t.codec == Codec::H264) {
            // avcC counts its SPS in 5 bits and its PPS in 8.
            max_sps = 31;
            max_pps = 255;
        } else {
            max_vps = 16;
            max_sps = 16;
            max_pps = 64;
        }
    } else if (t.timescale > 0xFFFF) {
        // The sound sample entry keeps the rate in the upper 16 bits of a 32-bit field, so a
        // larger one cannot be written to moov.
        return false;
    }
    return ReadList(c, t.vps, max_vps) && ReadList(c, t.sps, max_sps) && ReadList(c, t.pps, max_pps);
}

// Everything but the sample tables.
void TakeDescription(Track& to, const Track& from)
{
    // The id, codec and time scale are not copied: ParseJournal has already refused a second
    // description whose codec or time scale differs. A field added to the track's description must
    // be added here too.
    to.default_duration = from.default_duration;
    to.duration_per_chunk = from.duration_per_chunk;
    to.width = from.width;
    to.height = from.height;
    to.length_size_minus_one = from.length_size_minus_one;
    to.chroma_format_idc = from.chroma_format_idc;
    to.bit_depth_luma_minus8 = from.bit_depth_luma_minus8;
    to.bit_depth_chroma_minus8 = from.bit_depth_chroma_minus8;
    to.avc_profile = from.avc_profile;
    to.avc_compat = from.avc_compat;
    to.avc_level = from.avc_level;
    to.hevc_ptl = from.hevc_ptl;
    to.have_ptl = from.have_ptl;
    to.num_temporal_layers = from.num_temporal_layers;
    to.temporal_id_nested = from.temporal_id_nested;
    to.vps = from.vps;
    to.sps = from.sps;
    to.pps = from.pps;
}

// Rebuilds the writer's tables from the journal. Walk goes through the pairs of journal box and
// mdat, ParseJournal checks one box into a Staged, and Commit moves it into ctx_. Run then judges
// the result and has BuildMoov make the index. An object serves one run, since its state adds up.
class Walker {
public:
    explicit Walker(RecoverySource& source) : source_(source), size_(source.Size()) {}

    RecoveryPlan Run();

private:
    bool ReadHeader(uint64_t offset, BoxHeader& h);
    bool ParseJournal(const std::vector<uint8_t>& body, Staged& st) const;
    // Takes the staged descriptions and the first kept samples (of the
    // mdat whose payload starts at payload) into the tables.
    void Commit(Staged& st, size_t kept, uint64_t payload);
    bool Walk();

    RecoverySource& source_;
    // Taken once, so that every bound in the walk is tested against the same size.
    const uint64_t size_;
    bool read_failed_ = false;
    // Until this is set, ParseJournal demands a movie record in the box it reads.
    bool have_movie_ = false;
    bool saw_journal_ = false;  // a valid journal box, kept or not
    bool tagged_ = false;       // a box with the journal's tag, valid or torn
    MP4FileContext ctx_;
    RecoveryPlan plan_;
};

bool Walker::ReadHeader(uint64_t offset, BoxHeader& h) { return ReadBoxHeader(source_, size_, offset, h, read_failed_); }

// Checks a whole box before anything is kept: on false the caller drops st, and ctx_ has not been
// touched. It reads ctx_ for the tracks that earlier boxes described.
bool Walker::ParseJournal(const std::vector<uint8_t>& body, Staged& st) const
{
    Cursor c(body.data(), body.size());
    const uint8_t* tag = c.take(4);
    const uint8_t version = c.u8();
    if (!tag || std::memcmp(tag, j::kTag, 4) != 0 || version != j::kVersion)
        return false;
    // The number of tracks there will be once this box is committed, so that samples may name a
    // track described earlier in the same box.
    size_t tracks = ctx_.tracks.size();
    // The codec and time scale of a track, as known so far.
    auto known = [&](uint32_t id) -> const Track* {
        // Searched from the back, so that the latest description in this box is found before older
        // ones and before those already committed.
        for (auto it = st.tracks.rbegin(); it != st.tracks.rend(); ++it)
            if ((*it)->id == id)
                return it->get();
        return id <= ctx_.tracks.size() ? ctx_.tracks[id - 1].get() : nullptr;
    };
    while (!c.at_end()) {
        if (st.has_samples)
            return false;  // the samples record comes last
        const uint32_t length = c.u32();
        // The type byte and the payload together, since the CRC covers both but not the length.
        const uint8_t* record = c.take(size_t(length) + 1);
        const uint8_t* crc = c.take(4);
        // ok() comes first: after a failed take, record or crc is null. Unlike a torn tail, which
        // would leave the earlier records usable, one bad record here rejects the whole box.
        if (!c.ok() || Be32(crc) != j::Crc32(record, size_t(length) + 1))
            return false;
        // A cursor of its own keeps the reads inside the payload, and lets each case demand that
        // the payload is used up exactly.
        Cursor r(record + 1, length);
        switch (record[0]) {
        case j::kMovie:
            st.movie_timescale = r.u32();
            st.profile_level = r.u8();
            st.flags = r.u32();
            st.add_iods = r.u8() != 0;
            st.chunk_offset_limit = r.u64();
            // Flag bits other than the two known ones are refused, as they would reach BuildMoov
            // through the options.
            if (!r.at_end() || st.movie_timescale == 0 ||
                (st.flags & ~(MP4_CREATE_64BIT_DATA | MP4_CREATE_64BIT_TIME)) || st.chunk_offset_limit == 0)
                return false;
            st.has_movie = true;
            break;
        case j::kTrack: {
            auto t = std::make_unique<Track>();
            if (!ReadTrack(r, *t) || !r.at_end())
                return false;
            // Ids are given out without gaps. With two tracks known, id 3 is a new track, 1 and 2
            // are repeats and 5 is refused. Commit relies on this to use id - 1 as an index.
            if (t->id == tracks + 1) {
                if (tracks >= j::kMaxTracks)
                    return false;
                ++tracks;
            } else {
                // A description again: the same kind of track.
                const Track* before = t->id <= tracks ? known(t->id) : nullptr;
                if (!before || before->codec != t->codec || before->timescale != t->timescale)
                    return false;
            }
            st.tracks.push_back(std::move(t));
            break;
        }
        case j::kOffsets: {
            const uint32_t count = r.u32();
            // The product is taken in 64 bits and must match the bytes left, so the reservation
            // below is bounded by the size of the box and not by a count from the file.
            if (st.has_offsets || !r.ok() || count == 0 || r.left() != uint64_t(count) * 4)
                return false;
            st.offsets.reserve(count);
            for (uint32_t i = 0; i < count; ++i)
                st.offsets.push_back(int32_t(r.u32()));
            st.has_offsets = true;
            break;
        }
        case j::kSamples: {
            st.mdat_offset = r.u64();
            const uint32_t count = r.u32();
            // Three samples need exactly 33 bytes after the head. If offsets came first, there
            // must be one for each sample.
            if (!r.ok() || count == 0 || r.left() != uint64_t(count) * j::kSampleEntrySize ||
                (st.has_offsets && st.offsets.size() != count))
                return false;
            st.entries.reserve(count);
            for (uint32_t i = 0; i < count; ++i) {
                Entry e;
                e.track = r.u16();
                const uint8_t flags = r.u8();
                e.sync = (flags & j::kSync) != 0;
                e.size = r.u32();
                e.duration = r.u32();
                e.cts_offset = st.has_offsets ? st.offsets[i] : 0;
                // Every entry must name a track described by now and have a size above 0, so each
                // kept sample moves the end of the media forward.
                if (e.track == 0 || e.track > tracks || (flags & ~j::kSync) || e.size == 0)
                    return false;
                st.bytes += e.size;
                st.entries.push_back(e);
            }
            st.has_samples = true;
            break;
        }
        default:
            // A record type that is not known here ends the journal, even when its CRC is right.
            return false;
        }
    }
    // A journal starts with its movie record; offsets come with samples.
    if (st.has_offsets && !st.has_samples)
        return false;
    return have_movie_ || st.has_movie;
}

// Must be given a Staged that ParseJournal accepted; nothing is tested again. The order matters:
// settings, then tracks, then samples, because the samples index the track list.
void Walker::Commit(Staged& st, size_t kept, uint64_t payload)
{
    if (st.has_movie) {
        ctx_.movie_timescale = st.movie_timescale;
        ctx_.visual_profile_level = st.profile_level;
        ctx_.opt.flags = st.flags;
        ctx_.opt.add_iods = st.add_iods;
        ctx_.opt.chunk_offset_limit = st.chunk_offset_limit;
        have_movie_ = true;
    }
    for (auto& t : st.tracks) {
        // Staged tracks are in record order, so a new one's turn comes when its id is the next
        // free place. It is moved out, while a repeat updates the track that already holds
        // samples.
        if (t->id == ctx_.tracks.size() + 1)
            ctx_.tracks.push_back(std::move(t));
        else
            TakeDescription(*ctx_.tracks[t->id - 1], *t);
    }
    // The same chunks as the writer made: they end at every mdat.
    ctx_.open_chunk = MP4_INVALID_TRACK_ID;
    // Samples lie back to back in the mdat, whatever track they belong to, so one running offset
    // gives each its place in the file.
    uint64_t offset = payload;
    for (size_t i = 0; i < kept; ++i) {
        const Entry& e = st.entries[i];
        Track& t = *ctx_.tracks[e.track - 1];
        if (t.sizes.size() >= 0xFFFFFFFFu)
            break;  // the tables count samples in 32 bits
        MakeRoomForSample(t, e.sync, e.cts_offset);
        EnterSample(ctx_, t, offset, e.size, e.duration, e.sync, true, e.cts_offset);
        offset += e.size;
        ++plan_.samples;
    }
}

// Follows the journal from box to box; plan_.cut ends up after the last
// box whose contents are kept.
bool Walker::Walk()
{
    BoxHeader ftyp;
    if (!ReadHeader(0, ftyp) || !ftyp.is("ftyp") || ftyp.size > kMaxFtyp || ftyp.size > size_)
        return false;
    uint64_t pos = ftyp.size;
    // With nothing kept, the cut is right after ftyp.
    plan_.cut = pos;
    std::vector<uint8_t> body;
    while (pos < size_) {
        BoxHeader h;
        // The size is bounded by the limit and by the file before the body is allocated. The body
        // must hold at least 5 bytes, the tag and the version, which are compared below.
        if (!ReadHeader(pos, h) || !h.is("free") || h.size > j::kMaxBox || h.size > size_ - pos ||
            h.size - h.header < sizeof j::kTag + 1)
            break;  // a torn box, moov, or anything the journal does not vouch for
        body.resize(size_t(h.size - h.header));
        if (!source_.Read(pos + h.header, body.data(), body.size())) {
            read_failed_ = true;
            break;
        }
        // Our journal's tag alone proves the writer, even where a cut tore
        // the records after it.
        tagged_ = tagged_ || (std::memcmp(body.data(), j::kTag, sizeof j::kTag) == 0 &&
                              body[sizeof j::kTag] == j::kVersion);
        Staged st;
        if (!ParseJournal(body, st))
            break;
        saw_journal_ = true;
        const uint64_t journal_end = pos + h.size;
        // Descriptions without samples stand on their own: the box is kept and no mdat has to
        // follow it directly.
        if (!st.has_samples) {
            Commit(st, 0, 0);
            pos = plan_.cut = journal_end;
            continue;
        }
        BoxHeader m;
        // The recorded offset ties the samples to the box right after this one; a journal box that
        // has ended up at another place fails here.
        if (st.mdat_offset != journal_end || !ReadHeader(journal_end, m) || !m.is("mdat"))
            break;
        const uint64_t payload = journal_end + m.header;
        // A size field larger than what the journal describes is not ours.
        if (m.size - m.header > st.bytes)
            break;
        // Whole samples only: within the box and within the file.
        const uint64_t limit = payload + std::min(m.size - m.header, size_ - std::min(size_, payload));
        size_t kept = 0;
        uint64_t end = payload;
        // Example: payload at 1000, 500 bytes in the box, file ending at 1300, samples of 200, 200
        // and 100. The limit is 1300, the first sample fits, the second needs 200 of the 100 left,
        // so one is kept and end is 1200.
        while (kept < st.entries.size() && st.entries[kept].size <= limit - end)
            end += st.entries[kept++].size;
        // Without a whole sample the journal box is dropped too, with any descriptions in it, and
        // the cut stays where it was.
        if (kept == 0)
            break;
        Commit(st, kept, payload);
        plan_.cut = end;
        // In the example the mdat starts at 992 with size 508; it ends at 1200 now, so the patch
        // writes 208.
        if (end - journal_end != m.size) {
            // Kept in part: the box ends after its last whole sample.
            const uint64_t size = end - journal_end;
            plan_.patch.clear();
            // The new size goes into the field the old one used, at 8 bytes into the box for the
            // 64-bit form. The header keeps its length, so the sample offsets already entered stay
            // right.
            if (m.header == 16) {
                plan_.patch_offset = journal_end + 8;
                for (int s = 56; s >= 0; s -= 8)
                    plan_.patch.push_back(uint8_t(size >> s));
            } else {
                plan_.patch_offset = journal_end;
                for (int s = 24; s >= 0; s -= 8)
                    plan_.patch.push_back(uint8_t(size >> s));
            }
            break;
        }
        if (kept < st.entries.size())
            break;  // a box that recovery cut short ends what the journal vouches for
        pos = end;
    }
    // True says that ftyp was found, not that the walk got far; a failed read is told apart by
    // read_failed_.
    return true;
}

RecoveryPlan Walker::Run()
{
    using Result = RecoveryPlan::Result;
    try {
        const bool has_ftyp = Walk();
        plan_.journaled = saw_journal_ || tagged_;
        // Tested before all else: a walk that stopped at a read error has its cut at that point,
        // and a plan made from it would throw away what lies beyond.
        if (read_failed_) {
            plan_.result = Result::CannotFinish;
            plan_.why = "the file cannot be read";
            return plan_;
        }
        if (!has_ftyp || !have_movie_) {
            plan_.result = Result::NothingPlayable;
            plan_.why = !has_ftyp       ? "no file type box"
                        : saw_journal_ ? "no whole sample"
                        : tagged_      ? "its journal was cut before its first record"
                                       : "no valid journal";
            return plan_;
        }
        // A track whose first samples were cut off says nothing; one at
        // the end goes without moving the others' ids.
        while (!ctx_.tracks.empty() && ctx_.tracks.back()->sizes.empty())
            ctx_.tracks.pop_back();
        bool video = false, sync = false, any = false;
        for (const auto& t : ctx_.tracks) {
            any = any || !t->sizes.empty();
            if (t->is_video()) {
                video = true;
                // all_sync is not enough by itself, since a track without samples can have it set;
                // such a track must not count.
                sync = sync || (t->all_sync ? !t->sizes.empty() : !t->sync_samples.empty());
            }
            plan_.seconds = std::max(plan_.seconds, double(t->duration) / t->timescale);
        }
        // A file with video needs a sync sample in one of its video tracks, whatever sound it has.
        // Without video, one sample of any track will do.
        if (video ? !sync : !any) {
            plan_.result = Result::NothingPlayable;
            plan_.why = "no whole sync sample";
            return plan_;
        }
        plan_.tracks = uint32_t(ctx_.tracks.size());
        std::string why;
        if (!BuildMoov(ctx_, plan_.moov, why)) {
            plan_.result = Result::CannotFinish;
            plan_.why = why;
            return plan_;
        }
        plan_.result = Result::Finish;
        return plan_;
    } catch (const std::bad_alloc&) {
        // A fresh plan, because plan_ may hold a patch or part of a moov when memory runs out.
        RecoveryPlan failed;
        failed.result = Result::CannotFinish;
        failed.why = "out of memory";
        return failed;
    }
}

// The index of a closed file is read whole; one this large is no recording's.
constexpr uint64_t kMaxMoov = 256u << 20;

// Each box inside [p, p + n), which must lie whole in it: visit(type, body,
// body length) returning false ends the walk. False at a box that does
// not lie whole, or when visit answered false.
template <typename Visit>
bool ForEachBox(const uint8_t* p, size_t n, Visit visit)
{
    Cursor c(p, n);
    while (!c.at_end()) {
        // Taken before the header is read, because the box size below counts the header too.
        const size_t left = c.left();
        uint64_t size = c.u32();
        const uint8_t* type = c.take(4);
        uint64_t header = 8;
        if (size == 1) {
            size = c.u64();
            header = 16;
        }
        // With size between header and left, the length fits in size_t and the take below stays
        // inside. A size of 0 is refused as smaller than the header.
        if (!c.ok() || size < header || size > left)
            return false;
        const size_t length = size_t(size - header);
        const uint8_t* body = c.take(length);
        if (!body || !visit(type, body, length))
            return false;
    }
    return true;
}

bool Is(const uint8_t* type, const char* t) { return std::memcmp(type, t, 4) == 0; }

// What a closed file's index says of one track.
struct IndexedTrack {
    bool video = false;
    uint32_t timescale = 0;
    uint32_t descriptions = 0;  // stsd entries
    uint64_t stts_samples = 0;
    uint64_t ticks = 0;  // the samples' durations
    bool has_stts = false, has_stss = false, has_stsz = false, has_stsc = false, has_chunks = false;
    // This cursor and sizes point into the moov bytes held by ReadClosedFile, which must outlive
    // the track.
    Cursor stss{nullptr, 0};  // sync sample numbers
    uint32_t stss_count = 0;
    uint32_t sample_size = 0;  // 0: one size per sample
    uint32_t count = 0;
    const uint8_t* sizes = nullptr;
    std::vector<std::pair<uint32_t, uint32_t>> stsc;  // first chunk, samples per chunk
    std::vector<uint64_t> chunks;
};

// A full box's body after its version and flags, with a count that must
// account for the rest of it at entry bytes each.
bool CountedEntries(const uint8_t* body, size_t n, size_t entry, Cursor& rest, uint32_t& count)
{
    Cursor c(body, n);
    c.take(4);
    count = c.u32();
    // Exact, and in 64 bits: with 8-byte entries, a count of 2 needs 16 bytes after the count.
    // Callers can then reserve and read count entries without further tests.
    if (!c.ok() || c.left() != uint64_t(count) * entry)
        return false;
    rest = Cursor(c.take(c.left()), size_t(count) * entry);
    return rest.ok();
}

// Gathers the tables of one stbl. A second copy of a table makes it return false, since the two
// could disagree, and box types not named here are skipped. Whether the tables agree with each
// other is left to SamplesWithin.
bool ReadSampleTable(const uint8_t* p, size_t n, IndexedTrack& t)
{
    return ForEachBox(p, n, [&](const uint8_t* type, const uint8_t* body, size_t length) {
        Cursor rest{nullptr, 0};
        uint32_t count = 0;
        if (Is(type, "stsd")) {
            Cursor c(body, length);
            c.take(4);
            t.descriptions = c.u32();
            return c.ok();
        }
        if (Is(type, "stts")) {
            if (t.has_stts || !CountedEntries(body, length, 8, rest, count))
                return false;
            t.has_stts = true;
            for (uint32_t i = 0; i < count; ++i) {
                // 64 bits wide, so that the product with the 32-bit duration two lines down is not
                // cut.
                const uint64_t samples = rest.u32();
                t.stts_samples += samples;
                t.ticks += samples * rest.u32();
            }
            return true;
        }
        if (Is(type, "stss")) {
            if (t.has_stss || !CountedEntries(body, length, 4, rest, count))
                return false;
            t.has_stss = true;
            t.stss = rest;
            t.stss_count = count;
            return true;
        }
        if (Is(type, "stsz")) {
            Cursor c(body, length);
            c.take(4);
            t.sample_size = c.u32();
            t.count = c.u32();
            // The table of sizes must fill the rest of the box, but it is expected only where no
            // common size is given.
            if (t.has_stsz || !c.ok() || (t.sample_size == 0 && c.left() != uint64_t(t.count) * 4))
                return false;
            t.has_stsz = true;
            t.sizes = t.sample_size == 0 ? c.take(c.left()) : nullptr;
            return true;
        }
        if (Is(type, "stsc")) {
            if (t.has_stsc || !CountedEntries(body, length, 12, rest, count))
                return false;
            t.has_stsc = true;
            t.stsc.reserve(count);
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t first = rest.u32(), per_chunk = rest.u32();
                // The sample description index, read to get past it; it is not checked.
                rest.u32();
                // Runs start at chunk 1 and go up; a run of empty chunks says nothing.
                if (per_chunk == 0 || first == 0 || (t.stsc.empty() ? first != 1 : first <= t.stsc.back().first))
                    return false;
                t.stsc.emplace_back(first, per_chunk);
            }
            return true;
        }
        if (Is(type, "stco") || Is(type, "co64")) {
            const size_t width = Is(type, "stco") ? 4 : 8;
            if (t.has_chunks || !CountedEntries(body, length, width, rest, count))
                return false;
            t.has_chunks = true;
            t.chunks.reserve(count);
            for (uint32_t i = 0; i < count; ++i)
                t.chunks.push_back(width == 4 ? rest.u32() : rest.u64());
            return true;
        }
        return true;
    });
}

bool ReadTrackIndex(const uint8_t* p, size_t n, IndexedTrack& t)
{
    return ForEachBox(p, n, [&](const uint8_t* type, const uint8_t* body, size_t length) {
        if (!Is(type, "mdia"))
            return true;
        return ForEachBox(body, length, [&](const uint8_t* kind, const uint8_t* inner, size_t inner_length) {
            Cursor c(inner, inner_length);
            if (Is(kind, "mdhd")) {
                const uint8_t version = c.u8();
                // Skips the flags and the creation and modification times, which take 4 bytes each
                // in version 0 and 8 in version 1.
                c.take(3 + (version == 1 ? 16 : 8));
                t.timescale = c.u32();
                return c.ok() && version <= 1;
            }
            if (Is(kind, "hdlr")) {
                // Version, flags and pre_defined come before the handler type.
                c.take(8);
                const uint8_t* handler = c.take(4);
                t.video = handler && Is(handler, "vide");
                return c.ok();
            }
            if (!Is(kind, "minf"))
                return true;
            // A false from any depth ends all the walks around it, so one bad table makes the
            // whole index unreadable.
            return ForEachBox(inner, inner_length, [&](const uint8_t* box, const uint8_t* table, size_t table_length) {
                return !Is(box, "stbl") || ReadSampleTable(table, table_length, t);
            });
        });
    });
}

// Every sample of the track lies whole in the file and is told the same
// way by every table. False when not.
bool SamplesWithin(IndexedTrack& t, uint64_t file_size)
{
    if (!t.has_stts || !t.has_stsz || !t.has_stsc || !t.has_chunks || t.timescale == 0 || t.descriptions == 0 ||
        t.stts_samples != t.count)
        return false;
    // Stays empty when all samples share one size; it is not read then.
    Cursor sizes(t.sizes, t.sizes ? size_t(t.count) * 4 : 0);
    uint64_t sample = 0;
    for (size_t run = 0; run < t.stsc.size(); ++run) {
        const uint64_t first = t.stsc[run].first;
        // A run lasts until the next one starts, the last until the final chunk. With 5 chunks and
        // runs starting at 1 and 4, the first covers chunks 1 to 3 and the second 4 and 5 (end is
        // 6).
        const uint64_t end = run + 1 < t.stsc.size() ? t.stsc[run + 1].first : t.chunks.size() + 1;
        if (end > t.chunks.size() + 1)
            return false;
        for (uint64_t chunk = first; chunk < end; ++chunk) {
            uint64_t offset = t.chunks[chunk - 1];
            for (uint32_t i = 0; i < t.stsc[run].second; ++i, ++sample) {
                // Stops as soon as the chunks hold more samples than stsz counts, which also
                // bounds the loops when a run claims a huge number per chunk.
                if (sample >= t.count)
                    return false;
                const uint64_t size = t.sample_size ? t.sample_size : sizes.u32();
                // The offset is tested first so that the subtraction cannot wrap; 64-bit offsets
                // come straight from the file.
                if (offset > file_size || size > file_size - offset)
                    return false;
                offset += size;
            }
        }
    }
    // The chunks must not hold fewer samples than stsz counts either.
    if (sample != t.count)
        return false;
    for (uint32_t i = 0; i < t.stss_count; ++i) {
        // Sync sample numbers count from 1. Reading them uses up the cursor in t, so a track can
        // be checked this way once.
        const uint32_t number = t.stss.u32();
        if (number == 0 || number > t.count)
            return false;
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t n, uint64_t offset)
{
    while (n > 0) {
        // pwrite may take part of the bytes, so the loop goes on from where it stopped; a signal
        // before any byte is written just repeats the call.
        const ssize_t w = pwrite(fd, p, n, off_t(offset));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            // A write of 0 bytes does not set errno, yet ApplyRecovery builds its message from it.
            if (w == 0)
                errno = EIO;
            return false;
        }
        p += w;
        n -= size_t(w);
        offset += uint64_t(w);
    }
    return true;
}

}  // namespace

FileSource::FileSource(int fd) : fd_(fd)
{
    struct stat st {};
    // For anything but a regular file, or when fstat fails, opened_ is not set here.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        size_ = uint64_t(st.st_size);
        opened_ = true;
    }
}

bool FileSource::Read(uint64_t offset, void* out, size_t n)
{
    auto* p = static_cast<uint8_t*>(out);
    while (n > 0) {
        const ssize_t r = pread(fd_, p, n, off_t(offset));
        if (r < 0 && errno == EINTR)
            continue;
        // 0 means the file ended before n bytes were read. That counts as a failure, so callers
        // get all the bytes or false.
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
        offset += uint64_t(r);
    }
    return true;
}

bool MemorySource::Read(uint64_t offset, void* out, size_t n)
{
    // All or nothing, as in FileSource, and written so that offset + n is not formed and cannot
    // wrap.
    if (offset > bytes_.size() || bytes_.size() - offset < n)
        return false;
    // With n 0 the pointers may be null, which memcpy does not allow.
    if (n)
        std::memcpy(out, bytes_.data() + offset, n);
    return true;
}

// Works out what to keep and reads through source; the changes to the file are made by
// ApplyRecovery from the plan.
RecoveryPlan PlanRecovery(RecoverySource& source)
{
    Walker w(source);
    return w.Run();
}

namespace {

// True for an empty range. On a failed read it returns false with read_failed set, so false alone
// does not prove that data was found.
bool ZerosToEnd(RecoverySource& source, uint64_t pos, uint64_t size, bool& read_failed)
{
    uint8_t block[65536];
    while (pos < size) {
        const size_t n = size_t(std::min<uint64_t>(sizeof block, size - pos));
        if (!source.Read(pos, block, n)) {
            read_failed = true;
            return false;
        }
        for (size_t i = 0; i < n; ++i)
            if (block[i] != 0)
                return false;
        pos += n;
    }
    return true;
}

}  // namespace

// Judges a file by its index, without the journal. It first walks the top-level boxes for a moov
// and for signs of media, then reads the moov and checks each track against the file size. Unknown
// is for files it cannot judge, NothingPlayable for those it can tell have nothing to play.
ClosedFileIndex ReadClosedFile(RecoverySource& source)
{
    using Result = ClosedFileIndex::Result;
    ClosedFileIndex index;
    const uint64_t size = source.Size();
    bool read_failed = false;
    auto unknown = [&](const char* why) {
        index.result = Result::Unknown;
        index.read_failed = read_failed;
        // A read error takes the place of the reason passed in, which is why the calls made after
        // one pass an empty text.
        index.why = read_failed ? "the file cannot be read" : why;
        return index;
    };
    auto nothing = [&](const char* why) {
        index.result = Result::NothingPlayable;
        index.why = why;
        return index;
    };
    BoxHeader ftyp;
    if (!ReadBoxHeader(source, size, 0, ftyp, read_failed) || !ftyp.is("ftyp") || ftyp.size > kMaxFtyp ||
        ftyp.size > size)
        return read_failed ? unknown("") : nothing("no file type box");
    // The top-level boxes; a torn one ends the walk.
    bool media = false;
    BoxHeader moov;
    bool has_moov = false;
    for (uint64_t pos = ftyp.size; pos < size;) {
        BoxHeader h;
        if (!ReadBoxHeader(source, size, pos, h, read_failed)) {
            // Bytes that no box accounts for, unless they are the zeros a
            // cut leaves where the data never reached the disk.
            media = media || (!read_failed && !ZerosToEnd(source, pos, size, read_failed));
            break;
        }
        // An mdat with a header and nothing in it is no sign of media.
        if (h.is("mdat") && h.size > h.header)
            media = true;
        if (h.size > size - pos) {
            // A box cut off by the file's end may have held media or the index, so it counts as
            // media unless it is a free box.
            media = media || !h.is("free");
            break;
        }
        if (h.is("moov") && !has_moov) {
            moov = h;
            has_moov = true;
        }
        // ReadBoxHeader lets through no size below 8, so the walk moves on with every box.
        pos += h.size;
    }
    if (read_failed)
        return unknown("");
    if (!has_moov) {
        if (media)
            return unknown("no journal and no index");
        // Set when the walk met neither an index nor anything that counts as media.
        index.bare = true;
        return nothing("no media");
    }
    // Tested before the allocation. The walk has already made sure that the box lies whole in the
    // file.
    if (moov.size - moov.header > kMaxMoov)
        return unknown("its index is too large");
    std::vector<uint8_t> body;
    try {
        body.resize(size_t(moov.size - moov.header));
    } catch (const std::bad_alloc&) {
        return unknown("out of memory");
    }
    if (!body.empty() && !source.Read(moov.offset + moov.header, body.data(), body.size())) {
        read_failed = true;
        return unknown("");
    }
    std::vector<IndexedTrack> tracks;
    const bool read = ForEachBox(body.data(), body.size(), [&](const uint8_t* type, const uint8_t* p, size_t n) {
        if (!Is(type, "trak"))
            return true;
        // Added before it is filled. Growth of the list may move tracks, but their pointers lead
        // into body and stay valid.
        tracks.emplace_back();
        return ReadTrackIndex(p, n, tracks.back());
    });
    if (!read)
        return unknown("its index cannot be read");
    bool video = false, sync = false, any = false;
    for (IndexedTrack& t : tracks) {
        if (t.has_stsz && t.count == 0)
            continue;  // a track without samples says nothing
        // Must come before the division below: it refuses a time scale of 0.
        if (!SamplesWithin(t, size))
            return unknown("its index does not agree with the file");
        any = true;
        ++index.tracks;
        index.samples += t.count;
        index.seconds = std::max(index.seconds, double(t.ticks) / t.timescale);
        if (t.video) {
            video = true;
            // Without stss every sample is a sync sample; with it, one entry is enough.
            sync = sync || !t.has_stss || t.stss_count > 0;
        }
    }
    if (video ? !sync : !any)
        return nothing(video ? "no sync sample" : "its index lists no sample");
    index.result = Result::Playable;
    return index;
}

// Carries out a plan on the file it was made from. Once the patch is in place, a new walk of the
// journal comes to the same cut, so a run that stops later can be planned and applied again.
bool ApplyRecovery(int fd, const RecoveryPlan& plan, std::string* why)
{
    auto fail = [&](const char* step) {
        // errno is read here, so nothing that could change it may come between a failed step and
        // this call.
        if (why)
            *why = std::string(step) + ": " + std::strerror(errno);
        return false;
    };
    if (plan.result != RecoveryPlan::Result::Finish) {
        if (why)
            *why = "nothing to finish";
        return false;
    }
    // An empty patch means that the last mdat was kept whole and its size is already right.
    if (!plan.patch.empty() && !WriteAll(fd, plan.patch.data(), plan.patch.size(), plan.patch_offset))
        return fail("mdat size");
    // Removes the torn rest before the index goes in at the cut; without this, old bytes could
    // remain behind a shorter moov and be read as boxes.
    if (ftruncate(fd, off_t(plan.cut)) != 0)
        return fail("truncate");
    if (!WriteAll(fd, plan.moov.data(), plan.moov.size(), plan.cut))
        return fail("moov");
    // Success is reported after the data has been flushed, so a write error that shows up late
    // still makes this fail.
    if (fsync(fd) != 0)
        return fail("fsync");
    return true;
}

}  // namespace mp4
