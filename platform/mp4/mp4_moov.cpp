// The moov box, built once at close from the sample tables
// (ISO/IEC 14496-12 8.2 to 8.7; sample entries and decoder configuration
// records from ISO/IEC 14496-15).
#include "mp4_file.h"

#include <algorithm>
#include <cstring>

namespace mp4 {
namespace {

// Appends big-endian fields to a vector the caller owns. begin leaves a zero size field and
// returns its index; end fills it in once the contents are there. Inner boxes must be ended before
// the box around them, so that the outer size covers them.
class BoxWriter {
public:
    explicit BoxWriter(std::vector<uint8_t>& out) : out_(out) {}

    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
    void u64(uint64_t v) { put(v, 8); }
    void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
    void bytes(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }
    void fourcc(const char* t) { bytes(reinterpret_cast<const uint8_t*>(t), 4); }

    // The result is an index and not a pointer, because later appends may reallocate the vector.
    // It must be handed to end exactly as returned.
    size_t begin(const char* type)
    {
        const size_t at = out_.size();
        u32(0);
        fourcc(type);
        return at;
    }
    size_t begin_full(const char* type, uint8_t version, uint32_t flags)
    {
        const size_t at = begin(type);
        // Version in the top 8 bits, flags in the low 24: version 1 with flags 3 gives 0x01000003.
        u32(uint32_t(version) << 24 | (flags & 0xFFFFFF));
        return at;
    }
    void end(size_t at)
    {
        // Counted from the size field itself, so the header is included: a box with no contents
        // gets size 8.
        const uint64_t size = out_.size() - at;
        // The size field has 32 bits. The flag stays set once a box passes that, and BuildMoov
        // asks for it after the last box instead of checking at each end.
        if (size > 0xFFFFFFFFu)
            too_big_ = true;
        for (int i = 0; i < 4; ++i)
            out_[at + size_t(i)] = uint8_t(size >> (24 - 8 * i));
    }
    bool too_big() const { return too_big_; }

private:
    void put(uint64_t v, int n)
    {
        // Highest byte first; bits above the n bytes are dropped, so callers must pass a value
        // that fits.
        for (int i = n - 1; i >= 0; --i)
            out_.push_back(uint8_t(v >> (8 * i)));
    }

    std::vector<uint8_t>& out_;
    bool too_big_ = false;
};

// Unity transformation matrix (14496-12 8.2.2.3).
void Matrix(BoxWriter& w)
{
    // The last entry is 2.30 fixed point, so its 1.0 is 0x40000000, while the other two on the
    // diagonal are 16.16.
    const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (uint32_t v : m)
        w.u32(v);
}

uint64_t Rescale(uint64_t v, uint32_t from, uint32_t to)
{
    // The product can pass 64 bits, hence the 128-bit step. The division rounds down: 100 ticks at
    // 90000 become 1 at 1000 (100 * 1000 / 90000 = 1.1). from must not be 0.
    return uint64_t((unsigned __int128)v * to / from);
}

// Creation and modification times stay 0 ("unknown"): the same calls must
// give the same bytes, whatever the clock says.
void Times(BoxWriter& w, bool v1)
{
    // The widths must follow the version given to begin_full for the same box: 64-bit times in
    // version 1, 32-bit in version 0.
    if (v1) {
        w.u64(0);
        w.u64(0);
    } else {
        w.u32(0);
        w.u32(0);
    }
}

void Duration(BoxWriter& w, bool v1, uint64_t d)
{
    // Without v1 the upper half of d is cut off, so callers choose v1 from the value itself before
    // they write the box header.
    if (v1)
        w.u64(d);
    else
        w.u32(uint32_t(d));
}

void Mvhd(BoxWriter& w, const MP4FileContext& f, uint64_t duration, bool force_v1)
{
    // Version 1 when asked for or when 32 bits do not hold the duration. At a movie time scale of
    // 1000 that takes about 49.7 days.
    const bool v1 = force_v1 || duration > 0xFFFFFFFFu;
    const size_t b = w.begin_full("mvhd", v1, 0);
    Times(w, v1);
    w.u32(f.movie_timescale);
    Duration(w, v1, duration);
    w.u32(0x00010000);  // rate 1.0
    w.u16(0x0100);      // volume 1.0
    w.zeros(2 + 8);
    Matrix(w);
    w.zeros(24);  // pre_defined
    // next_track_ID. Ids run from 1 in list order, so two tracks give 3.
    w.u32(uint32_t(f.tracks.size() + 1));
    w.end(b);
}

// Initial object descriptor (ISO/IEC 14496-14 5.5, 14496-1 7.2.6.3) with
// profile levels only; 0xFF "no capability required", 0xFE "not specified".
void Iods(BoxWriter& w, const MP4FileContext& f)
{
    // One track that is not video is enough to change the audio profile byte below from "none
    // required" to "not specified".
    bool audio = false;
    for (const auto& t : f.tracks)
        audio = audio || !t->is_video();
    const size_t b = w.begin_full("iods", 0, 0);
    w.u8(0x10);      // MP4_IOD_Tag
    // Two bytes of id and flags plus the five profile bytes that follow; adding a field below
    // means changing this length.
    w.u8(7);         // descriptor length
    w.u16(0x004F);   // ObjectDescriptorID 1, no URL, no inline profiles, reserved 1111
    w.u8(0xFF);      // ODProfileLevelIndication
    w.u8(0xFF);      // sceneProfileLevelIndication
    w.u8(audio ? 0xFE : 0xFF);
    w.u8(f.visual_profile_level);
    w.u8(0xFF);      // graphicsProfileLevelIndication
    w.end(b);
}

void Tkhd(BoxWriter& w, const Track& t, uint64_t duration, bool force_v1)
{
    // The duration here is in the movie time scale, unlike that of mdhd, so the two boxes choose
    // their versions separately.
    const bool v1 = force_v1 || duration > 0xFFFFFFFFu;
    const size_t b = w.begin_full("tkhd", v1, 0x000003);  // enabled, in movie
    Times(w, v1);
    w.u32(t.id);
    w.u32(0);
    Duration(w, v1, duration);
    w.zeros(8);
    w.u16(0);  // layer
    w.u16(0);  // alternate_group
    // Volume in 8.8 fixed point: 1.0 for sound, 0 for video.
    w.u16(t.is_video() ? 0 : 0x0100);
    w.u16(0);
    Matrix(w);
    // A width of 1920 (0x780) is stored as 0x07800000.
    w.u32(uint32_t(t.width) << 16);  // 16.16 fixed point
    w.u32(uint32_t(t.height) << 16);
    w.end(b);
}

void Mdhd(BoxWriter& w, const Track& t, bool force_v1)
{
    // Tested in the track's own time scale: at 90000 ticks a second 32 bits last about 13.3 hours,
    // so mdhd can need version 1 long before mvhd does.
    const bool v1 = force_v1 || t.duration > 0xFFFFFFFFu;
    const size_t b = w.begin_full("mdhd", v1, 0);
    Times(w, v1);
    w.u32(t.timescale);
    Duration(w, v1, t.duration);
    // Letters count from 1: u = 21, n = 14, d = 4, and 21 << 10 | 14 << 5 | 4 is 0x55C4.
    w.u16(0x55C4);  // language "und", ISO-639-2/T packed in 5-bit letters
    w.u16(0);
    w.end(b);
}

void Hdlr(BoxWriter& w, const Track& t)
{
    const size_t b = w.begin_full("hdlr", 0, 0);
    w.u32(0);
    w.fourcc(t.is_video() ? "vide" : "soun");
    w.zeros(12);
    const char* name = t.is_video() ? "VideoHandler" : "SoundHandler";
    // The extra byte is the terminating zero, which belongs to the name field.
    w.bytes(reinterpret_cast<const uint8_t*>(name), std::strlen(name) + 1);
    w.end(b);
}

void Dinf(BoxWriter& w)
{
    const size_t b = w.begin("dinf");
    const size_t d = w.begin_full("dref", 0, 0);
    w.u32(1);
    // Flag 1 means that no location string follows, so this box is just its 12 bytes of header,
    // version and flags.
    w.end(w.begin_full("url ", 0, 1));  // media data in this file
    w.end(d);
    w.end(b);
}

// Writes each set behind a 16-bit length. The count is left to the caller, since avcC stores it in
// one byte and hvcC in two.
void ParameterSets(BoxWriter& w, const std::vector<NalUnit>& list)
{
    for (const NalUnit& u : list) {
        // A set must not be longer than 65535 bytes, or its length would no longer match the bytes
        // written after it.
        w.u16(uint16_t(u.size()));
        w.bytes(u.data(), u.size());
    }
}

// AVCDecoderConfigurationRecord (14496-15 5.3.3.1).
void AvcC(BoxWriter& w, const Track& t)
{
    const size_t b = w.begin("avcC");
    w.u8(1);  // configurationVersion
    w.u8(t.avc_profile);
    w.u8(t.avc_compat);
    w.u8(t.avc_level);
    // Six reserved one bits above the 2-bit value: 4-byte NAL lengths are stored as 3 and give
    // 0xFF.
    w.u8(0xFC | t.length_size_minus_one);
    // Three reserved one bits and a 5-bit count, so one SPS gives 0xE1 and 31 is the most the
    // field holds.
    w.u8(uint8_t(0xE0 | t.sps.size()));
    ParameterSets(w, t.sps);
    w.u8(uint8_t(t.pps.size()));
    ParameterSets(w, t.pps);
    // These four profiles extend the record with chroma format and bit depths. For others, such as
    // Baseline (66) or Main (77), it ends after the PPS list.
    if (t.avc_profile == 100 || t.avc_profile == 110 || t.avc_profile == 122 || t.avc_profile == 144) {
        w.u8(0xFC | t.chroma_format_idc);
        w.u8(0xF8 | t.bit_depth_luma_minus8);
        w.u8(0xF8 | t.bit_depth_chroma_minus8);
        w.u8(0);  // numOfSequenceParameterSetExt
    }
    w.end(b);
}

// HEVCDecoderConfigurationRecord (14496-15 8.3.3.1).
void HvcC(BoxWriter& w, const Track& t)
{
    const size_t b = w.begin("hvcC");
    w.u8(1);  // configurationVersion
    // The 12 bytes from general_profile_space to general_level_idc, kept as one block and written
    // unchanged.
    w.bytes(t.hevc_ptl.data(), t.hevc_ptl.size());
    w.u16(0xF000);  // reserved, min_spatial_segmentation_idc 0 (not given)
    w.u8(0xFC);     // reserved, parallelismType 0 (unknown)
    w.u8(0xFC | t.chroma_format_idc);
    w.u8(0xF8 | t.bit_depth_luma_minus8);
    w.u8(0xF8 | t.bit_depth_chroma_minus8);
    w.u16(0);  // avgFrameRate unspecified
    // constantFrameRate 0, numTemporalLayers, temporalIdNested, lengthSizeMinusOne.
    w.u8(uint8_t(t.num_temporal_layers << 3 | t.temporal_id_nested << 2 | t.length_size_minus_one));
    const struct {
        uint8_t type;
        const std::vector<NalUnit>* list;
    } arrays[] = {{32, &t.vps}, {33, &t.sps}, {34, &t.pps}};
    uint8_t n = 0;
    // The count comes before the arrays, so it is taken first. It must skip the same empty lists
    // as the loop below, or readers would expect an array that is not there.
    for (const auto& a : arrays)
        n += !a.list->empty();
    w.u8(n);
    for (const auto& a : arrays) {
        if (a.list->empty())
            continue;
        // The top bit is array_completeness; a VPS array (type 32) starts with 0xA0.
        w.u8(0x80 | a.type);  // array_completeness 1: none of this type in the samples
        w.u16(uint16_t(a.list->size()));
        ParameterSets(w, *a.list);
    }
    w.end(b);
}

void VisualSampleEntry(BoxWriter& w, const Track& t)
{
    // Whatever is not H264 is written as HEVC here; Stbl calls this for video tracks and sends the
    // rest to AudioSampleEntry.
    const bool avc = t.codec == Codec::H264;
    const size_t b = w.begin(avc ? "avc1" : "hvc1");
    w.zeros(6);
    w.u16(1);       // data_reference_index
    w.zeros(16);    // pre_defined, reserved, pre_defined[3]
    w.u16(t.width);
    w.u16(t.height);
    w.u32(0x00480000);  // 72 dpi
    w.u32(0x00480000);
    w.u32(0);
    w.u16(1);           // frame_count
    w.zeros(32);        // compressorname, empty
    w.u16(0x0018);      // depth
    w.u16(0xFFFF);      // pre_defined -1
    if (avc)
        AvcC(w, t);
    else
        HvcC(w, t);
    w.end(b);
}

// 'alaw' / 'ulaw' AudioSampleEntry: one channel; players expect 16 in
// samplesize for G.711 although each sample is one byte.
void AudioSampleEntry(BoxWriter& w, const Track& t)
{
    const size_t b = w.begin(t.codec == Codec::ALaw ? "alaw" : "ulaw");
    w.zeros(6);
    w.u16(1);  // data_reference_index
    w.zeros(8);
    w.u16(1);   // channelcount
    w.u16(16);  // samplesize
    w.u16(0);
    w.u16(0);
    // 8000 Hz becomes 0x1F400000. The rate has to fit in 16 bits, a limit that ReadTrack in
    // recovery enforces on audio time scales.
    w.u32(t.timescale << 16);  // samplerate, 16.16
    w.end(b);
}

// What moov adds to every composition offset so that none is negative
// (a version 0 ctts holds unsigned offsets).
uint32_t CttsShift(const Track& t)
{
    // Starting at 0 means that offsets which are all positive are not shifted. Offsets -3000, 0
    // and 6000 give a shift of 3000 and are stored as 0, 3000 and 9000.
    int64_t least = 0;
    for (const CttsRun& r : t.ctts)
        least = std::min<int64_t>(least, r.offset);
    return uint32_t(-least);
}

// With composition offsets the first picture is shown at the composition
// time of the first sample; an edit list starts the presentation there, so
// that it begins at 0 as that of the other tracks (14496-12 8.6.6).
void Edts(BoxWriter& w, const Track& t, const MP4FileContext& f, bool force_v1)
{
    if (t.ctts.empty())
        return;
    // The first sample's offset as ctts will store it. With a first offset of 0 and a least offset
    // of -3000 this is 3000, and the edit skips those 3000 ticks.
    const uint64_t media_time = uint64_t(int64_t(t.ctts.front().offset) + CttsShift(t));
    if (media_time == 0)
        return;
    const uint64_t duration = MovieDuration(t, f.movie_timescale);
    // media_time is signed in elst, so version 0 holds it up to 0x7FFFFFFF. The duration is in
    // movie units, media_time in those of the track.
    const bool v1 = force_v1 || duration > 0xFFFFFFFFu || media_time > 0x7FFFFFFFu;
    const size_t b = w.begin("edts");
    const size_t e = w.begin_full("elst", v1, 0);
    w.u32(1);
    Duration(w, v1, duration);
    Duration(w, v1, media_time);
    w.u32(0x00010000);  // media_rate 1.0
    w.end(e);
    w.end(b);
}

void Stbl(BoxWriter& w, const Track& t, const MP4FileContext& f)
{
    const size_t b = w.begin("stbl");

    size_t s = w.begin_full("stsd", 0, 0);
    w.u32(1);
    if (t.is_video())
        VisualSampleEntry(w, t);
    else
        AudioSampleEntry(w, t);
    w.end(s);

    s = w.begin_full("stts", 0, 0);
    w.u32(uint32_t(t.stts.size()));
    for (const SttsRun& r : t.stts) {
        w.u32(r.count);
        w.u32(r.delta);
    }
    w.end(s);

    if (!t.ctts.empty()) {
        const uint32_t shift = CttsShift(t);
        s = w.begin_full("ctts", 0, 0);
        w.u32(uint32_t(t.ctts.size()));
        for (const CttsRun& r : t.ctts) {
            w.u32(r.count);
            // Added in 64 bits with the sign kept; CttsShift makes the sum 0 or more, so the cast
            // to unsigned does not change it.
            w.u32(uint32_t(int64_t(r.offset) + shift));
        }
        w.end(s);
    }

    // Without stss every sample is a sync sample (14496-12 8.6.2.1).
    if (!t.all_sync) {
        // Sample numbers count from 1. A table with count 0 is still written here, and says that
        // no sample is a sync sample, the opposite of leaving the box out.
        s = w.begin_full("stss", 0, 0);
        w.u32(uint32_t(t.sync_samples.size()));
        for (uint32_t n : t.sync_samples)
            w.u32(n);
        w.end(s);
    }

    // stsc: one entry wherever the samples per chunk change.
    uint32_t runs = 0;
    // Counted ahead because the entry count precedes the entries; the test must stay the same as
    // in the loop below. Chunks of 10, 10 and 7 samples make two entries: (1, 10) and (3, 7).
    for (size_t i = 0; i < t.chunks.size(); ++i)
        runs += i == 0 || t.chunks[i].samples != t.chunks[i - 1].samples;
    s = w.begin_full("stsc", 0, 0);
    w.u32(runs);
    for (size_t i = 0; i < t.chunks.size(); ++i) {
        if (i == 0 || t.chunks[i].samples != t.chunks[i - 1].samples) {
            w.u32(uint32_t(i + 1));  // first_chunk
            w.u32(t.chunks[i].samples);
            w.u32(1);  // sample_description_index
        }
    }
    w.end(s);

    // stsz: one size for all when they agree, else a table.
    bool same = !t.sizes.empty();
    // An empty track starts with same false, so front() is not reached; it gets size 0, count 0
    // and no table.
    for (uint32_t v : t.sizes)
        same = same && v == t.sizes.front();
    s = w.begin_full("stsz", 0, 0);
    w.u32(same ? t.sizes.front() : 0);
    w.u32(uint32_t(t.sizes.size()));
    if (!same)
        for (uint32_t v : t.sizes)
            w.u32(v);
    w.end(s);

    // One width serves the whole table, so a single offset past the limit moves all of them to 64
    // bits. The limit is an option that the journal also carries, which lets recovery make the
    // same choice.
    const bool co64 = (f.opt.flags & MP4_CREATE_64BIT_DATA) || t.max_chunk_offset > f.opt.chunk_offset_limit;
    s = w.begin_full(co64 ? "co64" : "stco", 0, 0);
    w.u32(uint32_t(t.chunks.size()));
    for (const Chunk& c : t.chunks) {
        if (co64)
            w.u64(c.offset);
        else
            w.u32(uint32_t(c.offset));
    }
    w.end(s);

    w.end(b);
}

void Trak(BoxWriter& w, const Track& t, const MP4FileContext& f, bool force_v1)
{
    const size_t b = w.begin("trak");
    // tkhd and the edit list get the duration converted to movie units, mdhd the track's own tick
    // count.
    Tkhd(w, t, MovieDuration(t, f.movie_timescale), force_v1);
    Edts(w, t, f, force_v1);
    const size_t mdia = w.begin("mdia");
    Mdhd(w, t, force_v1);
    Hdlr(w, t);
    const size_t minf = w.begin("minf");
    if (t.is_video()) {
        const size_t v = w.begin_full("vmhd", 0, 1);
        w.zeros(8);  // graphicsmode copy, opcolor
        w.end(v);
    } else {
        const size_t v = w.begin_full("smhd", 0, 0);
        w.zeros(4);  // balance, reserved
        w.end(v);
    }
    Dinf(w);
    Stbl(w, t, f);
    w.end(minf);
    w.end(mdia);
    w.end(b);
}

}  // namespace

// Rounds down, so a track shorter than one movie tick has duration 0. The track's time scale must
// not be 0.
uint64_t MovieDuration(const Track& t, uint32_t movie_timescale)
{
    return Rescale(t.duration, t.timescale, movie_timescale);
}

// Replaces the contents of out with a finished moov box. On false, why is set and out holds a box
// whose size field is wrong, so it must not be written.
bool BuildMoov(const MP4FileContext& f, std::vector<uint8_t>& out, std::string& why)
{
    // A guess that saves reallocations while the box grows; the vector still grows past it when it
    // is too low.
    size_t estimate = 1024;
    uint64_t movie_duration = 0;
    for (const auto& t : f.tracks) {
        estimate += 1024 + 8 * (t->sizes.size() + t->chunks.size() + t->stts.size() + t->ctts.size()) +
                    4 * t->sync_samples.size();
        for (const NalUnit& u : t->vps)
            estimate += u.size() + 2;
        for (const NalUnit& u : t->sps)
            estimate += u.size() + 2;
        for (const NalUnit& u : t->pps)
            estimate += u.size() + 2;
        // The movie lasts as long as its longest track, compared in movie units because the
        // tracks' own time scales differ.
        movie_duration = std::max(movie_duration, MovieDuration(*t, f.movie_timescale));
    }
    out.clear();
    out.reserve(estimate);
    BoxWriter w(out);
    const bool force_v1 = (f.opt.flags & MP4_CREATE_64BIT_TIME) != 0;
    const size_t moov = w.begin("moov");
    Mvhd(w, f, movie_duration, force_v1);
    if (f.opt.add_iods)
        Iods(w, f);
    for (const auto& t : f.tracks)
        Trak(w, *t, f, force_v1);
    w.end(moov);
    if (w.too_big()) {
        why = "sample tables too large for moov";
        return false;
    }
    return true;
}

}  // namespace mp4
