// Handles, tracks and the sample path: samples are gathered into mdat
// boxes whose size is known when they leave, so nothing is ever sought
// back and file and callback output take the same path (README.md).
#include "mp4_file.h"

#include "mp4_journal.h"
#include "system/new_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <new>

using mp4::Codec;
using mp4::Track;

// munmap needs the length of the mapping, so the deleter carries it. The length is the byte count
// asked for and not rounded to pages; munmap removes each page the range touches, the partly used
// last one included.
void MP4FileContext::Unmap::operator()(uint8_t* p) const { munmap(p, bytes); }

namespace {

// Must stay a power of two, because the alignment in MapGather masks with kHugePage - 1.
constexpr size_t kHugePage = 2u << 20;

// The gather's mapping. whole: it is to be filled to the end mdat after
// mdat (a file written at once, not a journal's half-second mdats), so its
// whole 2 MiB stretches become huge pages where the system offers them
// (madvise): touched 4 KiB at a time, 4 MiB cost some 1000 page faults,
// several milliseconds a conversion, where two huge pages cost two.
uint8_t* MapGather(size_t bytes, bool whole)
{
    // Moving the start up to a huge-page boundary skips at most kHugePage - 1 bytes, so one huge
    // page more than asked always leaves bytes after the aligned start.
    const size_t reserve = whole ? bytes + kHugePage : bytes;
    void* m = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED and not as null. Thrown as bad_alloc, it ends in the same
    // handlers of the calling functions as a vector that cannot grow.
    if (m == MAP_FAILED)
        throw std::bad_alloc();
    auto* p = static_cast<uint8_t*>(m);
    if (!whole)
        return p;
    // Aligned to a huge page, the rest of the reserve given back (from the
    // page after the last byte used: munmap takes only page boundaries).
    auto* aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1));
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 10000 bytes become 12288, and what lies past
    // that is given back.
    uint8_t* used_end = aligned + (bytes + page - 1) / page * page;
    // When mmap already returned an aligned address there is nothing in front to give back, and
    // munmap refuses a length of 0.
    if (aligned > p)
        munmap(p, size_t(aligned - p));
    if (p + reserve > used_end)
        munmap(used_end, size_t(p + reserve - used_end));
    // Only the whole huge pages are advised; a remainder keeps ordinary pages. The result is not
    // looked at, since the call is a hint and the memory works the same without it.
    if (bytes >= kHugePage)
        madvise(aligned, bytes & ~(kHugePage - 1), MADV_HUGEPAGE);
    return aligned;
}

// Declared apart from its definition to carry the attribute, with which the compiler checks each
// call's arguments against fmt (argument 2, values from argument 3).
void Log(const MP4FileContext* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Log(const MP4FileContext* f, const char* fmt, ...)
{
    if (!f || !f->log)
        return;
    // vsnprintf cuts the text at 255 characters and ends it with a zero, so a long file name
    // shortens the line and cannot overrun the buffer.
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    f->log(line, f->log_user);
}

// Box fields are big-endian whatever the machine: a size of 28 is stored as 00 00 00 1C.
void PutBE32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The position is ignored because Emit only ever appends. fwrite may just fill the stdio buffer,
// so a full disk can first show at the fclose in MP4CloseRT, which is checked there for that
// reason.
int WriteToFile(MP4FileHandle f, uint64_t, const void* data, uint64_t length, void*)
{
    return std::fwrite(data, 1, length, f->file) == length ? 0 : 1;
}

// The handle if it can take a call; logs why not.
MP4FileContext* Usable(MP4FileHandle f, const char* call)
{
    if (!f)
        return nullptr;
    // Once a write has failed, f->position no longer matches what the output holds, and any offset
    // computed from it would be wrong. So the flag is never cleared.
    if (f->failed) {
        Log(f, "%s: output failed earlier", call);
        return nullptr;
    }
    return f;
}

// Ids are 1-based indexes into tracks, with 0 kept for the invalid id. f must not be null; the
// callers run Usable first. The pointer stays good when later tracks are added, since the vector
// holds owning pointers and not the tracks themselves.
Track* FindTrack(MP4FileHandle f, MP4TrackId id, const char* call)
{
    if (id == MP4_INVALID_TRACK_ID || id > f->tracks.size()) {
        Log(f, "%s: no track %u", call, id);
        return nullptr;
    }
    return f->tracks[id - 1].get();
}

// The one way out for bytes, to a file or a callback. f.position moves only after a write
// succeeded, so it is at once the count of bytes delivered and the file offset of the next byte;
// the chunk offsets are computed from it.
bool Emit(MP4FileContext& f, const void* data, uint64_t length)
{
    if (length == 0)
        return true;
    if (f.write(&f, f.position, data, length, f.write_user) != 0) {
        f.failed = true;
        Log(&f, "write of %llu bytes at offset %llu failed", (unsigned long long)length,
            (unsigned long long)f.position);
        return false;
    }
    f.position += length;
    return true;
}

// Journal mode: builds in f.journal_box the free box that vouches for what
// follows: the movie and track descriptions that changed since the last
// one, then the entries of the count samples of the mdat that follows it
// (none: a box of descriptions alone), placed as if the box left next;
// offsets (may be null: all 0) are their composition offsets.
bool BuildJournal(MP4FileContext& f, uint32_t count, const uint8_t* entries, size_t entries_size,
                  const int32_t* offsets)
{
    namespace j = mp4::journal;
    // A member and not a local, so that its capacity is kept from one mdat to the next.
    std::vector<uint8_t>& box = f.journal_box;
    try {
        box.clear();
        // Holds the place of the box size, which is filled in at the end once the length is known.
        j::PutU32(box, 0);
        box.insert(box.end(), {'f', 'r', 'e', 'e'});
        box.insert(box.end(), j::kTag, j::kTag + 4);
        box.push_back(j::kVersion);
        // The dirty marks are read here but not cleared: JournalSent does that after the box has
        // really left, so a description is not taken as journaled too early.
        if (f.movie_journal_dirty)
            j::AppendMovie(box, f);
        for (const auto& t : f.tracks)
            if (t->journal_dirty)
                j::AppendTrack(box, *t);
        if (count && offsets)
            j::AppendOffsets(box, offsets, count);
        if (count) {
            // The mdat follows right after this box, whose size is known
            // once this record's is.
            const uint64_t mdat_at = f.position + box.size() + j::kRecordOverhead + j::kSamplesHead + entries_size;
            // mdat_at is computed before the record is begun: box.size() must not yet include it,
            // as its bytes are added through kRecordOverhead, kSamplesHead and entries_size. Begun
            // earlier, the record would be counted in part twice and the mdat looked for too far
            // on.
            const size_t at = j::BeginRecord(box, j::kSamples);
            j::PutU64(box, mdat_at);
            j::PutU32(box, count);
            box.insert(box.end(), entries, entries + entries_size);
            j::EndRecord(box, at);
        }
    } catch (const std::bad_alloc&) {
        // Fails the whole handle and not just one call, since the mdat must not leave without the
        // box that describes it.
        f.failed = true;
        Log(&f, "out of memory for the journal");
        return false;
    }
    if (box.size() > j::kMaxBox) {
        f.failed = true;
        Log(&f, "journal box of %zu bytes refused", box.size());
        return false;
    }
    PutBE32(box.data(), uint32_t(box.size()));
    return true;
}

// The descriptions in the journal box that has left are journaled.
void JournalSent(MP4FileContext& f)
{
    // Call only after the write of the box succeeded. Cleared sooner, the marks would be lost with
    // a failed write.
    f.movie_journal_dirty = false;
    for (const auto& t : f.tracks)
        t->journal_dirty = false;
}

// Journal mode: sends out the journal box of BuildJournal; *size receives
// its size.
bool EmitJournal(MP4FileContext& f, uint32_t count, const uint8_t* entries, size_t entries_size,
                 const int32_t* offsets, uint64_t* size)
{
    // The record inside names the mdat's offset counted from the current f.position, so nothing
    // may be emitted between building the box and sending it, nor between the box and its mdat.
    if (!BuildJournal(f, count, entries, entries_size, offsets) || !Emit(f, f.journal_box.data(), f.journal_box.size()))
        return false;
    JournalSent(f);
    *size = f.journal_box.size();
    return true;
}

// Asked at close: a description that changed after the last mdat has had no box to travel in and
// needs one of its own.
bool JournalDirty(const MP4FileContext& f)
{
    if (f.movie_journal_dirty)
        return true;
    for (const auto& t : f.tracks)
        if (t->journal_dirty)
            return true;
    return false;
}

// The gather is made at a file's first gathered sample.
void MapGatherOnce(MP4FileContext& f)
{
    // Mapped on demand, so a file whose samples each leave in their own mdat never pays for the
    // mapping.
    if (f.gather)
        return;
    // From the front: kMdatRoom bytes for a journal box, 8 for the mdat header, then mdat_size
    // bytes of payload. MdatHeader and GatherEnd rely on this layout. The mapping counts as whole
    // when no gather time is set, which covers files without a journal and journals that flush by
    // size only.
    const size_t bytes = mp4::journal::kMdatRoom + 8 + size_t(f.opt.mdat_size);
    f.gather = std::unique_ptr<uint8_t[], MP4FileContext::Unmap>(MapGather(bytes, f.opt.journal_gather_ms == 0),
                                                                  {bytes});
}

// The gathered mdat's header; journal::kMdatRoom bytes before it take its
// journal box.
uint8_t* MdatHeader(MP4FileContext& f) { return f.gather.get() + mp4::journal::kMdatRoom; }

// Where the next gathered byte goes: in the gather, and in the file.
uint8_t* GatherEnd(MP4FileContext& f) { return MdatHeader(f) + 8 + f.gathered; }
// Assumes the mdat header will land at f.position. After a 28-byte ftyp the first sample lies at
// 28 + 8 = 36, and with 1000 bytes gathered the next one at 1036. In journal mode the box goes in
// front, and FlushMdat moves the chunk offsets by its size.
uint64_t GatherEndOffset(const MP4FileContext& f) { return f.position + 8 + f.gathered; }

// Sends the gathered samples out as one mdat (behind their journal box in
// journal mode, in the same write when the box fits the room before it);
// its chunks end there.
bool FlushMdat(MP4FileContext& f)
{
    // Cleared even when nothing is gathered, because the callers go on to start a new box, and the
    // header between ends any run of adjoining samples.
    f.open_chunk = MP4_INVALID_TRACK_ID;
    if (f.gathered == 0)
        return true;
    const uint32_t payload = f.gathered;
    uint8_t* mdat = MdatHeader(f);
    // Fits 32 bits, since a gathered payload is at most MP4_MAX_MDAT_SIZE, 1 GiB.
    PutBE32(mdat, payload + 8);
    std::memcpy(mdat + 4, "mdat", 4);
    uint8_t* out = mdat;
    if (f.opt.journal) {
        if (!BuildJournal(f, f.journal_sample_count, f.journal_samples.data(), f.journal_samples.size(),
                          f.journal_offsets.empty() ? nullptr : f.journal_offsets.data()))
            return false;
        const std::vector<uint8_t>& box = f.journal_box;
        if (box.size() <= mp4::journal::kMdatRoom) {
            // The box is laid so that it ends where the mdat header begins. A box of 300 bytes
            // makes out = mdat - 300, and the single write below carries 300 + 8 + payload bytes.
            out = mdat - box.size();
            std::memcpy(out, box.data(), box.size());
        } else if (!Emit(f, box.data(), box.size())) {
            return false;
        }
        const uint64_t journal_size = box.size();
        // The entries are in the built box by now. clear keeps the capacity for the next mdat.
        f.journal_samples.clear();
        f.journal_sample_count = 0;
        f.journal_offsets.clear();
        // The gathered chunks were placed as if the mdat came first.
        for (const auto& t : f.tracks) {
            // Chunks before unplaced_chunks left in earlier mdats and have their final offsets;
            // only those of this mdat move. A chunk noted at 36 behind a 300-byte box ends up at
            // 336. The maximum is raised along with them, as it was taken from the unmoved
            // offsets.
            for (size_t i = t->unplaced_chunks; i < t->chunks.size(); ++i) {
                t->chunks[i].offset += journal_size;
                t->max_chunk_offset = std::max(t->max_chunk_offset, t->chunks[i].offset);
            }
            t->unplaced_chunks = t->chunks.size();
            t->in_gather = false;
        }
    }
    // Reset before the write, which still works from the saved payload and out; the bytes
    // themselves stay in the gather until the next sample overwrites them.
    f.gathered = 0;
    if (!Emit(f, out, uint64_t(mdat - out) + 8 + payload))
        return false;
    // Only now, after the mdat and its box went out, do the descriptions count as journaled.
    if (f.opt.journal)
        JournalSent(f);
    return true;
}

// One sample in an mdat of its own; a payload that does not fit a 32-bit
// box size takes the 64-bit largesize form (ISO/IEC 14496-12 4.2).
bool EmitOwnMdat(MP4FileContext& f, const uint8_t* data, uint32_t n, uint64_t& data_offset)
{
    uint8_t hdr[16];
    size_t hl = 8;
    // A size field of 1 announces a 64-bit size after the type. For n = 4294967290 the total is n
    // + 16 = 4294967306, stored as high word 1 and low word 10, and the payload starts 16 bytes in
    // instead of 8.
    if (uint64_t(n) + 8 > 0xFFFFFFFFu) {
        PutBE32(hdr, 1);
        std::memcpy(hdr + 4, "mdat", 4);
        const uint64_t large = uint64_t(n) + 16;
        PutBE32(hdr + 8, uint32_t(large >> 32));
        PutBE32(hdr + 12, uint32_t(large));
        hl = 16;
    } else {
        PutBE32(hdr, n + 8);
        std::memcpy(hdr + 4, "mdat", 4);
    }
    // Taken before Emit, which moves f.position. The payload goes out straight from the caller's
    // buffer, in a second write after the header.
    data_offset = f.position + hl;
    return Emit(f, hdr, hl) && Emit(f, data, n);
}

// Makes sure the next push_back cannot allocate, and so cannot throw. Capacity grows 0, 64, 128,
// 256 and so on; reserving just one more each time could copy the whole table for every sample.
template <typename T>
void MakeRoomForOne(std::vector<T>& v)
{
    if (v.size() == v.capacity())
        v.reserve(std::max<size_t>(64, v.capacity() * 2));
}

// Exactly four characters, because the ftyp code copies four bytes of each brand without looking
// at its length.
bool ValidBrand(const char* b) { return b && std::strlen(b) == 4; }

// The id is the track's place in the vector plus one, which FindTrack relies on, so tracks are
// never removed or reordered. The reservations come before the push_back: if one throws, the file
// has no half-made track.
MP4TrackId AddTrack(MP4FileContext& f, std::unique_ptr<Track> t)
{
    if (f.opt.journal && f.tracks.size() >= mp4::journal::kMaxTracks) {
        Log(&f, "already %zu tracks in journal mode", f.tracks.size());
        return MP4_INVALID_TRACK_ID;
    }
    t->id = MP4TrackId(f.tracks.size() + 1);
    // Only the tables that can grow by an entry per sample are reserved; durations and composition
    // offsets are stored as runs and usually stay short.
    if (f.opt.sample_capacity) {
        t->sizes.reserve(f.opt.sample_capacity);
        t->chunks.reserve(f.opt.sample_capacity);
    }
    f.tracks.push_back(std::move(t));
    return f.tracks.back()->id;
}

MP4TrackId AddVideoTrack(MP4FileHandle hFile, Codec codec, const char* call, uint32_t timeScale,
                         MP4Duration sampleDuration, uint16_t width, uint16_t height, uint8_t b1, uint8_t b2,
                         uint8_t b3, uint8_t lengthSizeMinusOne)
{
    MP4FileContext* f = Usable(hFile, call);
    if (!f)
        return MP4_INVALID_TRACK_ID;
    // Length fields of 1, 2 or 4 bytes exist (values 0, 1 and 3); a 3-byte field, value 2, does
    // not.
    if (timeScale == 0 || width == 0 || height == 0 || lengthSizeMinusOne == 2 || lengthSizeMinusOne > 3) {
        Log(f, "%s: time scale %u, %ux%u, length size %u refused", call, timeScale, width, height,
            lengthSizeMinusOne + 1u);
        return MP4_INVALID_TRACK_ID;
    }
    try {
        auto t = std::make_unique<Track>();
        t->codec = codec;
        t->timescale = timeScale;
        // 0 stands for no default. SampleFits then refuses a sample that names no duration of its
        // own.
        t->default_duration = sampleDuration == MP4_INVALID_DURATION ? 0 : sampleDuration;
        t->width = width;
        t->height = height;
        t->length_size_minus_one = lengthSizeMinusOne;
        t->avc_profile = b1;
        t->avc_compat = b2;
        t->avc_level = b3;
        return AddTrack(*f, std::move(t));
    } catch (const std::bad_alloc&) {
        Log(f, "%s: out of memory", call);
        return MP4_INVALID_TRACK_ID;
    }
}

MP4TrackId AddG711Track(MP4FileHandle hFile, Codec codec, const char* call, uint32_t timeScale,
                        uint64_t frameDurationMs)
{
    MP4FileContext* f = Usable(hFile, call);
    if (!f)
        return MP4_INVALID_TRACK_ID;
    // The sample entry holds the rate as 16.16 fixed point.
    if (timeScale == 0 || timeScale > 0xFFFF || frameDurationMs > 0xFFFFFFFFu) {
        Log(f, "%s: time scale %u, frame of %llu ms refused", call, timeScale, (unsigned long long)frameDurationMs);
        return MP4_INVALID_TRACK_ID;
    }
    try {
        auto t = std::make_unique<Track>();
        t->codec = codec;
        t->timescale = timeScale;
        // Rounds to the nearest tick: 40 ms at 8000 Hz give (320000 + 500) / 1000 = 320, and 20 ms
        // at 11025 Hz, exactly 220.5, give 221. The bounds checked above keep the product under
        // 2^48, far from overflow.
        t->default_duration = (frameDurationMs * timeScale + 500) / 1000;
        return AddTrack(*f, std::move(t));
    } catch (const std::bad_alloc&) {
        Log(f, "%s: out of memory", call);
        return MP4_INVALID_TRACK_ID;
    }
}

// Stores a parameter set unless an equal one is there already.
bool AddParameterSet(MP4FileContext& f, std::vector<mp4::NalUnit>& list, size_t max, const uint8_t* p, uint16_t n,
                     const char* call)
{
    // Looked for before the limit is checked, so repeating a set that is already stored succeeds
    // even when the list is full.
    for (const mp4::NalUnit& u : list)
        if (u.size() == n && std::memcmp(u.data(), p, n) == 0)
            return true;
    if (list.size() >= max) {
        Log(&f, "%s: already %zu parameter sets", call, list.size());
        return false;
    }
    try {
        list.emplace_back(p, p + n);
        return true;
    } catch (const std::bad_alloc&) {
        Log(&f, "%s: out of memory", call);
        return false;
    }
}

// The checks both codecs share. min_size is the length of the codec's NAL unit header (1 byte for
// H.264, 2 for H.265), so the callers may read the type from p without another test.
Track* ParameterSetTrack(MP4FileHandle hFile, MP4TrackId trackId, Codec codec, const uint8_t* p, uint16_t n,
                         uint16_t min_size, const char* call)
{
    MP4FileContext* f = Usable(hFile, call);
    if (!f)
        return nullptr;
    Track* t = FindTrack(f, trackId, call);
    if (!t)
        return nullptr;
    if (t->codec != codec) {
        Log(f, "%s: track %u has another codec", call, trackId);
        return nullptr;
    }
    if (!p || n < min_size) {
        Log(f, "%s: %u bytes refused", call, unsigned(n));
        return nullptr;
    }
    return t;
}

bool AddH264ParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* p, uint16_t n, uint8_t type,
                         const char* call)
{
    Track* t = ParameterSetTrack(hFile, trackId, Codec::H264, p, n, 1, call);
    if (!t)
        return false;
    // The type is the low 5 bits of the first byte: 0x67 gives 7, an SPS, and 0x68 gives 8, a PPS.
    if ((p[0] & 0x1F) != type) {
        Log(hFile, "%s: NAL unit type %u refused", call, p[0] & 0x1Fu);
        return false;
    }
    // Set even if the set turns out to be a copy; that costs no more than a description repeated
    // in the next journal box.
    t->journal_dirty = true;
    // avcC counts SPS in 5 bits and PPS in 8 (ISO/IEC 14496-15 5.3.3.1.2).
    return type == 7 ? AddParameterSet(*hFile, t->sps, 31, p, n, call)
                     : AddParameterSet(*hFile, t->pps, 255, p, n, call);
}

// The SPS bytes after the NAL unit header with emulation-prevention bytes
// removed (H.265 7.4.2), as far as want bytes; fewer when the unit ends.
size_t UnescapeHead(const uint8_t* p, size_t n, uint8_t* out, size_t want)
{
    size_t got = 0;
    int zeros = 0;
    // Starts behind the 2-byte NAL unit header. A 3 after two or more zeros is dropped and the
    // count starts again, so 00 00 03 00 00 03 01 comes out as 00 00 00 00 01.
    for (size_t i = 2; i < n && got < want; ++i) {
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = p[i] == 0 ? zeros + 1 : 0;
        out[got++] = p[i];
    }
    return got;
}

bool AddH265ParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* p, uint16_t n, uint8_t type,
                         const char* call)
{
    Track* t = ParameterSetTrack(hFile, trackId, Codec::H265, p, n, 2, call);
    if (!t)
        return false;
    // In H.265 the type is the 6 bits below the top bit of the first byte: 0x42 >> 1 = 33, an SPS.
    const unsigned got_type = (p[0] >> 1) & 0x3F;
    if (got_type != type) {
        Log(hFile, "%s: NAL unit type %u refused", call, got_type);
        return false;
    }
    t->journal_dirty = true;
    // The limits of 16 VPS, 16 SPS and 64 PPS are the numbers of ids the H.265 syntax has for
    // each.
    if (type == 32)
        return AddParameterSet(*hFile, t->vps, 16, p, n, call);
    if (type == 34)
        return AddParameterSet(*hFile, t->pps, 64, p, n, call);

    // seq_parameter_set_rbsp (H.265 7.3.2.2.1): sps_video_parameter_set_id
    // u(4), sps_max_sub_layers_minus1 u(3), sps_temporal_id_nesting_flag
    // u(1), then profile_tier_level whose first 12 bytes (general profile
    // space, tier, profile idc, compatibility flags, constraint flags,
    // level idc) are hvcC's bytes 1 to 12 (ISO/IEC 14496-15 8.3.3.1.2).
    uint8_t head[13];
    // Tested before the SPS is stored, so a refused one leaves the list as it was. 13 bytes are
    // needed: one with the layer count and nesting flag, then the 12 of the profile.
    if (UnescapeHead(p, n, head, sizeof head) < sizeof head) {
        Log(hFile, "%s: SPS of %u bytes holds no profile_tier_level", call, unsigned(n));
        return false;
    }
    // AddParameterSet also gives true for a copy it ignored; a grown list tells that this SPS was
    // really added. The first one added settles the profile fields, and later ones leave them
    // alone.
    const size_t before = t->sps.size();
    if (!AddParameterSet(*hFile, t->sps, 16, p, n, call))
        return false;
    if (!t->have_ptl && t->sps.size() > before) {
        std::memcpy(t->hevc_ptl.data(), head + 1, 12);
        // For head[0] = 0x05 the three middle bits give 2, so 3 temporal layers, and the low bit
        // marks them as nested.
        t->num_temporal_layers = uint8_t(((head[0] >> 1) & 7) + 1);
        t->temporal_id_nested = head[0] & 1;
        t->have_ptl = true;
    }
    return true;
}

// Journal mode: the gathered mdat leaves once it holds the set length of
// this track's media, so that a crash loses little of a slow stream.
bool GatherFull(const MP4FileContext& f, const Track& t)
{
    // in_gather is set by the track's first sample in the current mdat and cleared when that mdat
    // leaves. Without it gather_start would be left over from an earlier mdat.
    if (f.opt.journal_gather_ms == 0 || !t.in_gather)
        return false;
    // Compared as products, so that no division rounds: at 90000 ticks per second a limit of 500
    // ms is reached at 45000 ticks, as 45000 * 1000 = 500 * 90000. 128 bits keep long durations
    // from overflowing.
    return (unsigned __int128)(t.duration - t.gather_start) * 1000 >=
           (unsigned __int128)f.opt.journal_gather_ms * t.timescale;
}

// A sample the tables can take: its duration made the track default
// when it is MP4_INVALID_DURATION. stts deltas and stsz sizes are 32-bit,
// and so is the sample count; composition offsets are signed 32-bit.
bool SampleFits(MP4FileContext& f, const Track& t, const char* call, bool has_bytes, uint32_t n,
                MP4Duration& duration, MP4Duration rendering_offset)
{
    // duration is changed for the caller too. Without a track default it stays
    // MP4_INVALID_DURATION, which is above 32 bits and is refused by the test below.
    if (duration == MP4_INVALID_DURATION)
        duration = t.default_duration ? t.default_duration : MP4_INVALID_DURATION;
    // The offset arrives as two's complement in an unsigned type: 2^64 - 3600 becomes -3600 here.
    const auto cts = int64_t(rendering_offset);
    if (!has_bytes || n == 0 || duration > 0xFFFFFFFFu || cts < INT32_MIN || cts > INT32_MAX ||
        t.sizes.size() >= 0xFFFFFFFFu) {
        Log(&f, "%s: track %u, %u bytes, duration %llu, offset %lld refused", call, t.id, n,
            (unsigned long long)duration, (long long)cts);
        return false;
    }
    return true;
}

// Works in a fixed order: reserve all memory, send out the old mdat if the sample does not fit,
// store or write the bytes, then enter the sample in the tables. A reservation that throws is
// caught in MP4WriteSample before any byte was taken.
bool WriteSample(MP4FileContext& f, Track& t, const uint8_t* p, uint32_t n, uint64_t dur, bool sync, int32_t cts)
{
    namespace j = mp4::journal;
    // Room first, so that nothing below can fail half-way through the tables.
    mp4::MakeRoomForSample(t, sync, cts);
    f.room_open = false;  // a room not ended keeps nothing
    // A sample larger than a whole mdat payload cannot be gathered and takes the path of its own
    // mdat, even when gathering is on.
    const bool gathered = f.opt.gather && n <= f.opt.mdat_size;
    if (gathered)
        MapGatherOnce(f);
    // Makes room for this sample's journal entry before its bytes are copied, so that bytes in the
    // gather are never left without an entry for want of memory.
    if (f.opt.journal && f.journal_samples.capacity() < f.journal_samples.size() + j::kSampleEntrySize)
        f.journal_samples.reserve(std::max<size_t>(1024, 2 * f.journal_samples.capacity()));
    if (f.opt.journal && (cts != 0 || !f.journal_offsets.empty()) &&
        f.journal_offsets.capacity() <= f.journal_sample_count)
        f.journal_offsets.reserve(std::max<size_t>(256, 2 * size_t(f.journal_sample_count)));

    uint64_t offset;
    if (gathered) {
        // Written as a subtraction so that it cannot wrap; n is at most mdat_size here. With
        // 4194304 and a sample of 100000 bytes, the mdat leaves first when more than 4094304 bytes
        // are gathered.
        if (f.gathered > f.opt.mdat_size - n && !FlushMdat(f))
            return false;
        // Taken after the possible flush, which moves f.position, and before gathered grows.
        offset = GatherEndOffset(f);
        std::memcpy(GatherEnd(f), p, n);
        f.gathered += n;
        if (f.opt.journal) {
            j::AppendSampleEntry(f.journal_samples, t.id, sync, n, uint32_t(dur));
            // Offsets are kept only once one in this mdat is not 0. If the third sample is the
            // first with one, say 3600, the list is filled up to 0, 0 and then gets 3600, and
            // stays level with the sample count from there on.
            if (cts != 0 || !f.journal_offsets.empty()) {
                // Reserved above; the samples before this one had none.
                f.journal_offsets.resize(f.journal_sample_count, 0);
                f.journal_offsets.push_back(cts);
            }
            ++f.journal_sample_count;
            // EnterSample has not yet added dur, so gather_start is the start of this sample and
            // its own length counts towards the gather limit.
            if (!t.in_gather) {
                t.in_gather = true;
                t.gather_start = t.duration;
            }
        }
    } else {
        // Samples gathered earlier must reach the output before this one to keep the file order;
        // with none gathered this just closes the open chunk.
        if (!FlushMdat(f))
            return false;
        // The journal box goes ahead of the mdat it describes, with a single entry. A null offset
        // pointer stands for an offset of 0.
        if (f.opt.journal) {
            std::vector<uint8_t> entry;
            j::AppendSampleEntry(entry, t.id, sync, n, uint32_t(dur));
            uint64_t journal_size = 0;
            if (!EmitJournal(f, 1, entry.data(), entry.size(), cts != 0 ? &cts : nullptr, &journal_size))
                return false;
        }
        if (!EmitOwnMdat(f, p, n, offset))
            return false;
    }
    // Entered only after the bytes were gathered or written, so a failed write leaves no table
    // entry pointing at missing data.
    mp4::EnterSample(f, t, offset, n, dur, sync, gathered, cts);
    if (!gathered)
        t.unplaced_chunks = t.chunks.size();  // its offset is final
    // Comes after EnterSample on purpose: GatherFull needs the duration with this sample in it,
    // and FlushMdat must find the sample's chunk to correct its offset.
    if (f.opt.journal && gathered && (GatherFull(f, t) || f.journal_samples.size() >= j::kFlushBytes))
        return FlushMdat(f);
    return true;
}

}  // namespace

namespace mp4 {

// Reserves for the most that EnterSample can append for this sample, so that EnterSample itself
// cannot throw and leave the tables at odds with each other. Call both with the same sync flag and
// offset.
void MakeRoomForSample(Track& t, bool sync, int32_t cts_offset)
{
    MakeRoomForOne(t.sizes);
    MakeRoomForOne(t.stts);
    // The first offset that is not 0 can add two runs, one for the samples before it and its own;
    // after that a sample adds at most one.
    if (!t.ctts.empty())
        MakeRoomForOne(t.ctts);
    else if (cts_offset != 0)
        t.ctts.reserve(2);
    MakeRoomForOne(t.chunks);
    // The first sample that is not sync makes EnterSample list all earlier ones at once, so room
    // for that many is needed, with 64 to spare.
    if (t.all_sync && !sync)
        t.sync_samples.reserve(t.sizes.size() + 64);
    else if (!t.all_sync && sync)
        MakeRoomForOne(t.sync_samples);
}

// Enters one stored sample in the track's tables. Samples must come in decode order, after
// MakeRoomForSample, and offset must be where the bytes lie in the file or, for a gathered journal
// mdat, where they would lie without its box.
void EnterSample(MP4FileContext& f, Track& t, uint64_t offset, uint32_t n, uint64_t dur, bool sync, bool gathered,
                 int32_t cts_offset)
{
    // Equal neighbours are stored as one run: offsets 0, 0, 3600, 3600 become {2, 0} and {2,
    // 3600}. A track whose offsets are all 0 keeps this table empty.
    if (!t.ctts.empty() && t.ctts.back().offset == cts_offset)
        ++t.ctts.back().count;
    else if (!t.ctts.empty() || cts_offset != 0) {
        if (t.ctts.empty() && !t.sizes.empty())
            t.ctts.push_back({uint32_t(t.sizes.size()), 0});  // the samples before had none
        t.ctts.push_back({1, cts_offset});
    }

    // A chunk is a run of this track's samples lying back to back.
    if (f.open_chunk == t.id && offset == t.chunk_end &&
        (t.duration_per_chunk == 0 || t.chunk_duration < t.duration_per_chunk)) {
        // The limit is tested before adding, so a chunk ends at or past it: with a limit of 1000
        // and samples of 400 ticks, the third still joins at 800 and the chunk lasts 1200.
        ++t.chunks.back().samples;
        t.chunk_duration += dur;
    } else {
        t.chunks.push_back({offset, 1});
        t.chunk_duration = dur;
        t.max_chunk_offset = std::max(t.max_chunk_offset, offset);
    }
    // After a sample in an mdat of its own no chunk stays open, since another box header comes
    // before the next sample.
    f.open_chunk = gathered ? t.id : MP4_INVALID_TRACK_ID;
    t.chunk_end = offset + n;

    t.sizes.push_back(n);
    // Samples of equal length share one entry: 250 frames of 3600 ticks take a single {250, 3600}.
    if (!t.stts.empty() && t.stts.back().delta == dur)
        ++t.stts.back().count;
    else
        t.stts.push_back({1, uint32_t(dur)});
    // sizes already holds this sample, so this is its number counted from 1, as stss counts.
    const uint32_t number = uint32_t(t.sizes.size());
    if (t.all_sync && !sync) {
        // Sync samples are listed only once one sample is not.
        for (uint32_t i = 1; i < number; ++i)
            t.sync_samples.push_back(i);
        t.all_sync = false;
    }
    // While every sample so far is a sync sample nothing is listed; all_sync alone says so.
    if (sync && !t.all_sync)
        t.sync_samples.push_back(number);
    t.duration += dur;
}

}  // namespace mp4

extern "C" {

MP4FileHandle MP4CreateRTV2(const char* fileName, uint32_t flags, int addFtyp, int addIods, const char* majorBrand,
                            uint32_t minorVersion, char** compatibleBrands, uint32_t compatibleBrandsCount,
                            int gatherMediaData, uint32_t mdatSize, uint32_t sampleCapacity,
                            uint64_t chunkOffsetLimit, MP4WriteCallback writeCallback, void* userData,
                            MP4LogCallback logCallback, void* logUserData)
{
    MP4FileContext probe;  // only to report refusals through the log callback
    probe.log = logCallback;
    probe.log_user = logUserData;
    // True when both are given and also when neither is.
    if ((fileName == nullptr) == (writeCallback == nullptr)) {
        Log(&probe, "MP4CreateRTV2: give either a file name or a write callback");
        return MP4_INVALID_FILE_HANDLE;
    }
    if ((majorBrand && !ValidBrand(majorBrand)) || mdatSize > MP4_MAX_MDAT_SIZE ||
        (flags & ~(MP4_CREATE_64BIT_DATA | MP4_CREATE_64BIT_TIME))) {
        Log(&probe, "MP4CreateRTV2: brand, mdat size %u or flags 0x%x refused", mdatSize, flags);
        return MP4_INVALID_FILE_HANDLE;
    }
    if (compatibleBrands)
        for (uint32_t i = 0; i < compatibleBrandsCount; ++i)
            if (!ValidBrand(compatibleBrands[i])) {
                Log(&probe, "MP4CreateRTV2: compatible brand %u refused", i);
                return MP4_INVALID_FILE_HANDLE;
            }

    MP4FileContext* f = nullptr;
    try {
        f = new MP4FileContext;
        f->log = logCallback;
        f->log_user = logUserData;
        mp4::Options& o = f->opt;
        o.flags = flags;
        o.add_ftyp = addFtyp != 0;
        o.add_iods = addIods != 0;
        if (majorBrand)
            o.major_brand = majorBrand;
        o.minor_version = minorVersion;
        if (compatibleBrands && compatibleBrandsCount)
            o.compatible_brands.assign(compatibleBrands, compatibleBrands + compatibleBrandsCount);
        else
            o.compatible_brands = {"isom", "iso2", "mp41"};
        o.gather = gatherMediaData != 0;
        o.mdat_size = mdatSize ? mdatSize : MP4_DEFAULT_MDAT_SIZE;
        o.sample_capacity = sampleCapacity;
        o.chunk_offset_limit = chunkOffsetLimit ? chunkOffsetLimit : MP4_STCO_MAX_OFFSET;
    } catch (const std::bad_alloc&) {
        // f is still null if the context itself could not be allocated, which delete accepts.
        delete f;
        Log(&probe, "MP4CreateRTV2: out of memory");
        return MP4_INVALID_FILE_HANDLE;
    }

    if (fileName) {
        // Opening truncates an existing file, so it comes after the argument checks: a call
        // refused for its arguments leaves the old file untouched.
        f->file = platform::OpenStreamForWriting(fileName);
        if (!f->file) {
            Log(f, "MP4CreateRTV2: cannot create %s", fileName);
            delete f;
            return MP4_INVALID_FILE_HANDLE;
        }
        f->write = WriteToFile;
    } else {
        f->write = writeCallback;
        f->write_user = userData;
    }

    if (f->opt.add_ftyp) {
        // ftyp: major brand, minor version, compatible brands (14496-12 4.3).
        const mp4::Options& o = f->opt;
        // 16 bytes are the size, the type, the major brand and the minor version; each compatible
        // brand adds 4. The three default brands make 28.
        std::vector<uint8_t> ftyp(16 + 4 * o.compatible_brands.size());
        PutBE32(ftyp.data(), uint32_t(ftyp.size()));
        std::memcpy(&ftyp[4], "ftyp", 4);
        std::memcpy(&ftyp[8], o.major_brand.data(), 4);
        PutBE32(&ftyp[12], o.minor_version);
        for (size_t i = 0; i < o.compatible_brands.size(); ++i)
            std::memcpy(&ftyp[16 + 4 * i], o.compatible_brands[i].data(), 4);
        // The caller gets no handle it could close, so the file and the context are released here.
        if (!Emit(*f, ftyp.data(), ftyp.size())) {
            if (f->file)
                std::fclose(f->file);
            delete f;
            return MP4_INVALID_FILE_HANDLE;
        }
    }
    return f;
}

MP4FileHandle MP4Create(const char* fileName, uint32_t flags)
{
    if (!fileName)
        return MP4_INVALID_FILE_HANDLE;
    return MP4CreateRTV2(fileName, flags, 1, 1, nullptr, 0, nullptr, 0, 1, 0, 0, 0, nullptr, nullptr, nullptr,
                         nullptr);
}

// The steps depend on their order: the last mdat settles the chunk offsets, a last journal box may
// follow, and only then can moov be built from final tables. After an earlier failure these are
// skipped, but the file is still closed and the handle freed.
bool MP4CloseRT(MP4FileHandle hFile, uint32_t, uint64_t* fileSize, uint64_t* moovSize)
{
    if (!hFile)
        return false;
    MP4FileContext& f = *hFile;
    uint64_t moov_size = 0;
    uint64_t journal_size = 0;
    // In journal mode, descriptions changed since the last mdat (a track
    // without samples) are journaled too, so the journal describes all of moov.
    if (!f.failed && FlushMdat(f) &&
        (!f.opt.journal || !JournalDirty(f) || EmitJournal(f, 0, nullptr, 0, nullptr, &journal_size))) {
        try {
            std::vector<uint8_t> moov;
            std::string why;
            if (!mp4::BuildMoov(f, moov, why)) {
                Log(&f, "MP4CloseRT: %s", why.c_str());
                f.failed = true;
            } else if (Emit(f, moov.data(), moov.size())) {
                // Stays 0 unless moov was written in full.
                moov_size = moov.size();
            }
        } catch (const std::bad_alloc&) {
            Log(&f, "MP4CloseRT: out of memory for moov");
            f.failed = true;
        }
    }
    bool ok = !f.failed;
    // Closes the file whether or not the handle failed. Buffered bytes may only now reach the
    // disk, so an error here means an incomplete file even if each write before succeeded.
    if (f.file && std::fclose(f.file) != 0) {
        Log(&f, "MP4CloseRT: closing the file failed");
        ok = false;
    }
    if (fileSize)
        *fileSize = f.position;
    if (moovSize)
        *moovSize = moov_size;
    // f refers to this object, so the sizes are handed out before it goes.
    delete hFile;
    return ok;
}

bool MP4Close(MP4FileHandle hFile, uint32_t flags) { return MP4CloseRT(hFile, flags, nullptr, nullptr); }

bool MP4SetTimeScale(MP4FileHandle hFile, uint32_t value)
{
    MP4FileContext* f = Usable(hFile, "MP4SetTimeScale");
    if (!f)
        return false;
    if (value == 0) {
        Log(f, "MP4SetTimeScale: 0 refused");
        return false;
    }
    f->movie_timescale = value;
    // Marked in every mode, since MP4SetJournal may still follow; the mark is read in journal mode
    // only.
    f->movie_journal_dirty = true;
    return true;
}

bool MP4SetVideoProfileLevel(MP4FileHandle hFile, uint8_t value)
{
    MP4FileContext* f = Usable(hFile, "MP4SetVideoProfileLevel");
    if (!f)
        return false;
    f->visual_profile_level = value;
    f->movie_journal_dirty = true;
    return true;
}

MP4TrackId MP4AddH264VideoTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration,
                                uint16_t width, uint16_t height, uint8_t AVCProfileIndication,
                                uint8_t profile_compat, uint8_t AVCLevelIndication,
                                uint8_t sampleLenFieldSizeMinusOne)
{
    return AddVideoTrack(hFile, Codec::H264, "MP4AddH264VideoTrack", timeScale, sampleDuration, width, height,
                         AVCProfileIndication, profile_compat, AVCLevelIndication, sampleLenFieldSizeMinusOne);
}

bool MP4AddH264SequenceParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pSequence,
                                    uint16_t sequenceLen)
{
    return AddH264ParameterSet(hFile, trackId, pSequence, sequenceLen, 7, "MP4AddH264SequenceParameterSet");
}

bool MP4AddH264PictureParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pPict, uint16_t pictLen)
{
    return AddH264ParameterSet(hFile, trackId, pPict, pictLen, 8, "MP4AddH264PictureParameterSet");
}

MP4TrackId MP4AddH265VideoTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration,
                                uint16_t width, uint16_t height, uint8_t, uint8_t, uint8_t,
                                uint8_t sampleLenFieldSizeMinusOne)
{
    // The three profile bytes are dropped, and AddH265ParameterSet takes the profile from the
    // first SPS instead.
    return AddVideoTrack(hFile, Codec::H265, "MP4AddH265VideoTrack", timeScale, sampleDuration, width, height, 0, 0,
                         0, sampleLenFieldSizeMinusOne);
}

bool MP4AddH265VideoParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pVps, uint16_t vpsLen)
{
    return AddH265ParameterSet(hFile, trackId, pVps, vpsLen, 32, "MP4AddH265VideoParameterSet");
}

bool MP4AddH265SequenceParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pSps, uint16_t spsLen)
{
    return AddH265ParameterSet(hFile, trackId, pSps, spsLen, 33, "MP4AddH265SequenceParameterSet");
}

bool MP4AddH265PictureParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pPps, uint16_t ppsLen)
{
    return AddH265ParameterSet(hFile, trackId, pPps, ppsLen, 34, "MP4AddH265PictureParameterSet");
}

bool MP4SetVideoChromaFormat(MP4FileHandle hFile, MP4TrackId trackId, uint8_t chromaFormatIdc, uint8_t bitDepthLuma,
                             uint8_t bitDepthChroma)
{
    const char* call = "MP4SetVideoChromaFormat";
    MP4FileContext* f = Usable(hFile, call);
    if (!f)
        return false;
    Track* t = FindTrack(f, trackId, call);
    if (!t)
        return false;
    // chroma_format_idc 0..3 and bit depths 8..15 are what avcC and hvcC
    // can carry (2 and 3 bits).
    if (!t->is_video() || chromaFormatIdc > 3 || bitDepthLuma < 8 || bitDepthLuma > 15 || bitDepthChroma < 8 ||
        bitDepthChroma > 15) {
        Log(f, "%s: track %u, format %u, depths %u/%u refused", call, trackId, chromaFormatIdc, bitDepthLuma,
            bitDepthChroma);
        return false;
    }
    t->chroma_format_idc = chromaFormatIdc;
    // Kept as the distance from 8, the form the configuration boxes use: a depth of 10 is stored
    // as 2.
    t->bit_depth_luma_minus8 = uint8_t(bitDepthLuma - 8);
    t->bit_depth_chroma_minus8 = uint8_t(bitDepthChroma - 8);
    t->journal_dirty = true;
    return true;
}

MP4TrackId MP4AddALawAudioTrack(MP4FileHandle hFile, uint32_t timeScale, uint64_t frameDurationMs)
{
    return AddG711Track(hFile, Codec::ALaw, "MP4AddALawAudioTrack", timeScale, frameDurationMs);
}

MP4TrackId MP4AddULawAudioTrack(MP4FileHandle hFile, uint32_t timeScale, uint64_t frameDurationMs)
{
    return AddG711Track(hFile, Codec::ULaw, "MP4AddULawAudioTrack", timeScale, frameDurationMs);
}

bool MP4SetTrackDurationPerChunk(MP4FileHandle hFile, MP4TrackId trackId, MP4Duration duration)
{
    MP4FileContext* f = Usable(hFile, "MP4SetTrackDurationPerChunk");
    if (!f)
        return false;
    Track* t = FindTrack(f, trackId, "MP4SetTrackDurationPerChunk");
    if (!t)
        return false;
    // Takes effect with the next sample, which EnterSample tests against the chunk open at that
    // time; chunks already ended stay as they are.
    t->duration_per_chunk = duration;
    t->journal_dirty = true;
    return true;
}

bool MP4SetJournal(MP4FileHandle hFile, uint32_t maxGatherMs)
{
    MP4FileContext* f = Usable(hFile, "MP4SetJournal");
    if (!f)
        return false;
    // Gathered bytes count as well, because a sample kept by MP4EndSampleRoom lies in the mdat
    // before any track's table knows of it.
    bool samples = f->gathered > 0;
    for (const auto& t : f->tracks)
        samples = samples || !t->sizes.empty();
    if (samples || f->tracks.size() > mp4::journal::kMaxTracks) {
        Log(f, "MP4SetJournal: samples are written already");
        return false;
    }
    f->opt.journal = true;
    f->opt.journal_gather_ms = maxGatherMs;
    return true;
}

bool MP4WriteSample(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pBytes, uint32_t numBytes,
                    MP4Duration duration, MP4Duration renderingOffset, bool isSyncSample)
{
    const char* call = "MP4WriteSample";
    MP4FileContext* f = Usable(hFile, call);
    Track* t = f ? FindTrack(f, trackId, call) : nullptr;
    // SampleFits may replace duration by the track's default, so the value passed on below is the
    // one to store.
    if (!t || !SampleFits(*f, *t, call, pBytes != nullptr, numBytes, duration, renderingOffset))
        return false;
    try {
        return WriteSample(*f, *t, pBytes, numBytes, duration, isSyncSample, int32_t(renderingOffset));
    } catch (const std::bad_alloc&) {
        // Refuses this sample without marking the handle as failed, so the caller may go on.
        Log(f, "%s: out of memory", call);
        return false;
    }
}

uint8_t* MP4BeginSampleRoom(MP4FileHandle hFile, uint32_t maxBytes, uint64_t* offset)
{
    const char* call = "MP4BeginSampleRoom";
    MP4FileContext* f = Usable(hFile, call);
    // These cases return without a log line. Journal mode is among them because an mdat's journal
    // box needs each sample's duration when it leaves, while a placed sample gets its duration
    // later.
    if (!f || !offset || maxBytes == 0 || !f->opt.gather || f->opt.journal || maxBytes > f->opt.mdat_size)
        return nullptr;
    // A room begun earlier and not ended keeps nothing: gathered was never advanced for it, so the
    // new room starts at the same place.
    f->room_open = false;
    try {
        MapGatherOnce(*f);
        // Lets MP4EndSampleRoom note the sample without allocating, so it cannot fail for memory
        // once the bytes are in place.
        f->placed.reserve(f->placed.size() + 1);
    } catch (const std::bad_alloc&) {
        Log(f, "%s: out of memory", call);
        return nullptr;
    }
    // Samples placed but not yet entered may leave with this mdat. Their entries in placed hold
    // file offsets, which stay valid after the bytes are gone from the gather.
    if (f->gathered > f->opt.mdat_size - maxBytes && !FlushMdat(*f))
        return nullptr;
    f->room_open = true;
    f->room_max = maxBytes;
    *offset = GatherEndOffset(*f);
    // Pointer and offset name the same byte. Nothing counts as gathered until MP4EndSampleRoom, so
    // a change to the gather in between would make both stale.
    return GatherEnd(*f);
}

bool MP4EndSampleRoom(MP4FileHandle hFile, uint32_t numBytes)
{
    const char* call = "MP4EndSampleRoom";
    MP4FileContext* f = Usable(hFile, call);
    if (!f)
        return false;
    // More bytes than the room held would count data past it as part of the mdat. A refusal also
    // closes the room, and a new one must be begun.
    if (!f->room_open || numBytes > f->room_max) {
        Log(f, "%s: %u bytes refused", call, numBytes);
        f->room_open = false;
        return false;
    }
    f->room_open = false;
    if (numBytes > 0) {
        // Gives the same offset MP4BeginSampleRoom handed out, since gathered and position do not
        // move while the room is open.
        f->placed.emplace_back(GatherEndOffset(*f), numBytes);  // reserved when begun
        f->gathered += numBytes;
    }
    return true;
}

bool MP4WritePlacedSample(MP4FileHandle hFile, MP4TrackId trackId, uint64_t offset, uint32_t numBytes,
                          MP4Duration duration, MP4Duration renderingOffset, bool isSyncSample)
{
    const char* call = "MP4WritePlacedSample";
    MP4FileContext* f = Usable(hFile, call);
    Track* t = f ? FindTrack(f, trackId, call) : nullptr;
    if (!t || !SampleFits(*f, *t, call, true, numBytes, duration, renderingOffset))
        return false;
    // Offset and size must both match a placed sample exactly, so a wrong offset cannot get into
    // the tables.
    const auto at = std::find(f->placed.begin(), f->placed.end(), std::make_pair(offset, numBytes));
    if (at == f->placed.end()) {
        Log(f, "%s: no sample of %u bytes was placed at %llu", call, numBytes, (unsigned long long)offset);
        return false;
    }
    try {
        // Reserved before the entry is erased: when memory runs out the sample is still listed as
        // placed and the call can be repeated.
        mp4::MakeRoomForSample(*t, isSyncSample, int32_t(renderingOffset));
    } catch (const std::bad_alloc&) {
        Log(f, "%s: out of memory", call);
        return false;
    }
    // A placed sample can enter once; a second call with the same offset and size finds nothing.
    f->placed.erase(at);
    // Passed as gathered even if its mdat has left already, so that neighbours still join into one
    // chunk. Samples in different mdats never join: one ending at 1036 is followed, behind the
    // next 8-byte header, by one at 1044, which is not chunk_end.
    mp4::EnterSample(*f, *t, offset, numBytes, duration, isSyncSample, true, int32_t(renderingOffset));
    return true;
}

MP4Duration MP4GetTrackDuration(MP4FileHandle hFile, MP4TrackId trackId)
{
    // Does not go through Usable, so a failed handle still tells its durations, and an unknown
    // track gives 0 without a log line.
    if (!hFile || trackId == MP4_INVALID_TRACK_ID || trackId > hFile->tracks.size())
        return 0;
    return hFile->tracks[trackId - 1]->duration;
}

}  // extern "C"
