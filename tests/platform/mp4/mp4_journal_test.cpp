// Journal mode and recovery: a journal-mode file keeps the writer's layout
// with a free box before each mdat; recovery of a file cut or damaged
// anywhere keeps exactly the samples that lie whole before the damage,
// with the moov the writer itself would have written, and finishing a file
// again (also after a recovery that was itself interrupted) changes nothing.
#include "box_reader.h"
#include "journal_files.h"

#include <mp4/mp4.h>
#include <mp4/mp4_journal.h>
#include <mp4/mp4_recover.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace {

using Bytes = std::vector<uint8_t>;
using Plan = mp4::RecoveryPlan;

std::string TempPath(const std::string& name)
{
    return (std::filesystem::temp_directory_path() / ("talvoro_journal_" + std::to_string(getpid()) + "_" + name))
        .string();
}

struct Sample {
    uint32_t track = 0;
    Bytes bytes;
    uint32_t duration = 0;
    bool sync = false;
    uint64_t end = 0;  // offset after its last byte, in the file it was read from

    bool operator==(const Sample& o) const
    {
        return track == o.track && bytes == o.bytes && duration == o.duration && sync == o.sync;
    }
};

struct Layout {
    const char* name;
    int gather = 1;
    uint32_t mdat_size = 0;
    uint32_t gather_ms = 1000;
    uint64_t offset_limit = 0;
    uint32_t flags = 0;
    bool h265 = false;
    int pictures = 100;
    // Pictures in the order I P B B P B B ...: composition offsets, some negative.
    bool b_frames = false;
};

const Bytes kSps264 = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50};
const Bytes kPps264 = {0x68, 0xEB, 0xE3, 0xCB};
const Bytes kVps265 = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF};
const Bytes kSps265 = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x5D, 0xA0, 0x02, 0x80};
const Bytes kPps265 = {0x44, 0x01, 0xC1, 0x72};

// The bytes written and where each write ended.
struct Written {
    Bytes bytes;
    std::vector<uint64_t> ends;
};

int CollectWrites(MP4FileHandle file, uint64_t position, const void* data, uint64_t length, void* user)
{
    auto* w = static_cast<Written*>(user);
    mp4test::CollectBytes(file, position, data, length, &w->bytes);
    w->ends.push_back(w->bytes.size());
    return 0;
}

// What a recorder writes: 4 s (s.pictures) of 25 fps video with a key
// picture each second and one picture of 40000 bytes (larger than a small
// mdat), and G.711 blocks of 40 ms from the fourth picture on.
Bytes Record(const Layout& s, bool journal = true, std::vector<uint64_t>* write_ends = nullptr)
{
    Written out;
    MP4FileHandle h = MP4CreateRTV2(nullptr, s.flags, 1, 1, nullptr, 0, nullptr, 0, s.gather, s.mdat_size, 0,
                                    s.offset_limit, CollectWrites, &out, nullptr, nullptr);
    EXPECT_TRUE(h);
    if (journal) {
        EXPECT_TRUE(MP4SetJournal(h, s.gather_ms));
    }
    EXPECT_TRUE(MP4SetTimeScale(h, 90000));
    EXPECT_TRUE(MP4SetVideoProfileLevel(h, 1));
    MP4TrackId v;
    if (s.h265) {
        v = MP4AddH265VideoTrack(h, 90000, 3600, 1920, 1080, 0, 0, 0, 3);
        EXPECT_TRUE(MP4AddH265VideoParameterSet(h, v, kVps265.data(), uint16_t(kVps265.size())));
        EXPECT_TRUE(MP4AddH265SequenceParameterSet(h, v, kSps265.data(), uint16_t(kSps265.size())));
        EXPECT_TRUE(MP4AddH265PictureParameterSet(h, v, kPps265.data(), uint16_t(kPps265.size())));
    } else {
        v = MP4AddH264VideoTrack(h, 90000, 3600, 352, 288, kSps264[1], kSps264[2], kSps264[3], 3);
        EXPECT_TRUE(MP4AddH264SequenceParameterSet(h, v, kSps264.data(), uint16_t(kSps264.size())));
        EXPECT_TRUE(MP4AddH264PictureParameterSet(h, v, kPps264.data(), uint16_t(kPps264.size())));
        EXPECT_TRUE(MP4SetVideoChromaFormat(h, v, 1, 8, 8));
    }
    EXPECT_TRUE(MP4SetTrackDurationPerChunk(h, v, 3600));
    MP4TrackId a = MP4_INVALID_TRACK_ID;
    for (int i = 0; i < s.pictures; ++i) {
        Bytes pic(i == 37 ? 40000 : 200 + size_t(i * 53 % 2800));
        for (size_t k = 0; k < pic.size(); ++k)
            pic[k] = uint8_t(i * 29 + k * 11);
        const int64_t cts = !s.b_frames || i == 0 ? 0 : (i - 1) % 3 == 0 ? 7200 : -3600;
        EXPECT_TRUE(MP4WriteSample(h, v, pic.data(), uint32_t(pic.size()), i == 50 ? 1800 : MP4_INVALID_DURATION,
                                   MP4Duration(cts), i % 25 == 0));
        if (i >= 3) {
            if (!a) {
                a = MP4AddALawAudioTrack(h, 8000, 40);
                EXPECT_TRUE(MP4SetTrackDurationPerChunk(h, a, 320));
            }
            const Bytes block(i == 60 ? 160 : 320, uint8_t(0xD5 ^ i));
            EXPECT_TRUE(MP4WriteSample(h, a, block.data(), uint32_t(block.size()), block.size(), 0, true));
        }
    }
    EXPECT_TRUE(MP4Close(h, 0));
    if (write_ends)
        *write_ends = out.ends;
    return out.bytes;
}

struct Read {
    std::vector<mp4test::Box> top;
    std::vector<std::vector<Sample>> tracks;
    std::string error;
};

// The boxes of a file and each track's samples as its tables place them.
Read ReadBack(const Bytes& file)
{
    Read r;
    if (!mp4test::ParseFile(file, r.top, r.error))
        return r;
    const size_t traks = mp4test::Find(r.top, "moov") ? mp4test::Count(mp4test::Find(r.top, "moov")->children, "trak")
                                                      : 0;
    for (size_t t = 0; t < traks; ++t) {
        mp4test::TrackInfo info;
        const mp4test::Box* trak = mp4test::Find(r.top, "moov/trak[" + std::to_string(t) + "]");
        if (!mp4test::ReadTrack(file, *trak, info, r.error))
            return r;
        std::vector<Sample> samples;
        for (size_t i = 0; i < info.samples.size(); ++i) {
            Sample s;
            s.track = info.track_id;
            const auto [offset, size] = info.samples[i];
            s.bytes.assign(file.begin() + ptrdiff_t(offset), file.begin() + ptrdiff_t(offset + size));
            s.duration = info.durations[i];
            s.sync = !info.stss || std::count(info.stss->begin(), info.stss->end(), uint32_t(i + 1));
            s.end = offset + size;
            samples.push_back(std::move(s));
        }
        r.tracks.push_back(std::move(samples));
    }
    return r;
}

// Plans on the bytes and carries the plan out on a file holding them.
Bytes Finish(const Bytes& damaged, Plan* plan_out = nullptr)
{
    Plan plan;
    const std::string path = TempPath("finish.mp4");
    Bytes out = mp4test::FinishOnDisk(damaged, path, &plan);
    std::filesystem::remove(path);
    EXPECT_TRUE(plan.result != Plan::Result::Finish || !out.empty()) << "applied";
    if (plan_out)
        *plan_out = plan;
    return out;
}

const mp4test::Box& Moov(const Read& r) { return *mp4test::Find(r.top, "moov"); }

// The samples of a finished file that end at or before cut, per track;
// tracks left without samples at the end are not expected.
std::vector<std::vector<Sample>> WholeBefore(const Read& closed, uint64_t cut)
{
    std::vector<std::vector<Sample>> out;
    for (const auto& track : closed.tracks) {
        std::vector<Sample> kept;
        for (const Sample& s : track)
            if (s.end <= cut)
                kept.push_back(s);
        out.push_back(kept);
    }
    while (!out.empty() && out.back().empty())
        out.pop_back();
    return out;
}

const Layout kSetups[] = {
    {"recorder: 4 MiB mdat boxes leaving each second"},
    {"small mdat boxes and a picture in an mdat of its own", 1, 16384},
    {"every sample in its own mdat", 0},
    {"by size only", 1, 65536, 0},
    {"co64 offsets and 64-bit times", 1, 0, 1000, 50000, MP4_CREATE_64BIT_TIME},
    {"H.265", 1, 0, 1000, 0, 0, true},
    {"B-frames", 1, 0, 1000, 0, 0, false, 100, true},
    {"B-frames, every sample in its own mdat", 0, 0, 1000, 0, 0, false, 100, true},
    // 16 s in one mdat: 800 samples, a journal box of about 9 KB.
    {"a journal box too large to share its mdat's write", 1, 0, 0, 0, 0, false, 400},
};

TEST(Journal, JournalModeKeepsTheLayoutWithAFreeBoxBeforeEachMdat)
{
    for (const Layout& s : kSetups) {
        SCOPED_TRACE(s.name);
        const Read plain = ReadBack(Record(s, false));
        const Read journaled = ReadBack(Record(s));
        ASSERT_EQ(plain.error, "");
        ASSERT_EQ(journaled.error, "");
        // The same samples, placed by the tables where they are.
        EXPECT_EQ(journaled.tracks, plain.tracks);
        ASSERT_GE(journaled.top.size(), 4u);
        EXPECT_EQ(journaled.top.front().type, "ftyp");
        EXPECT_EQ(journaled.top.back().type, "moov");
        size_t mdats = 0;
        for (size_t i = 1; i + 1 < journaled.top.size(); ++i) {
            const std::string& type = journaled.top[i].type;
            EXPECT_EQ(type, i % 2 ? "free" : "mdat") << i;
            mdats += type == "mdat";
        }
        if (s.gather && s.gather_ms) {
            // 4 s of media leave in at least 4 mdat boxes.
            EXPECT_GE(mdats, 4u);
        }
    }
    // The default mode writes no journal.
    const Read plain = ReadBack(Record(kSetups[0], false));
    for (const auto& b : plain.top)
        EXPECT_NE(b.type, "free");
}

// A journal box and the gathered mdat it vouches for leave in one write
// (one system call for the recorder), a box too large for the room kept
// before the mdat in a write of its own; a sample in an mdat of its own
// leaves apart from its box as before.
TEST(Journal, AJournalBoxLeavesInTheWriteOfItsMdat)
{
    for (const Layout& s : kSetups) {
        SCOPED_TRACE(s.name);
        std::vector<uint64_t> ends;
        const Read r = ReadBack(Record(s, true, &ends));
        ASSERT_EQ(r.error, "");
        const uint32_t mdat_size = s.mdat_size ? s.mdat_size : MP4_DEFAULT_MDAT_SIZE;
        size_t shared = 0, apart = 0;
        for (size_t i = 0; i + 1 < r.top.size(); ++i) {
            const mp4test::Box& box = r.top[i];
            const mp4test::Box& next = r.top[i + 1];
            if (box.type != "free")
                continue;
            const bool gathered = next.type == "mdat" && s.gather && next.size <= mdat_size + 8;
            const bool together = gathered && box.size <= mp4::journal::kMdatRoom;
            const bool ends_at_box = std::count(ends.begin(), ends.end(), box.end()) == 1;
            EXPECT_EQ(ends_at_box, !together) << "free box at " << box.offset;
            if (together) {
                EXPECT_EQ(std::count(ends.begin(), ends.end(), next.end()), 1) << "mdat at " << next.offset;
            }
            (together ? shared : apart) += 1;
        }
        EXPECT_EQ(shared > 0, s.gather && s.pictures == 100) << shared << " shared, " << apart << " apart";
        if (s.pictures > 100) {
            EXPECT_GT(apart, 0u);
        }
    }
}

TEST(Journal, TheTimeLimitLetsAnMdatGoOnceOneTrackHoldsThatMuchMedia)
{
    const Read r = ReadBack(Record(kSetups[0]));
    ASSERT_EQ(r.error, "");
    const auto& video = r.tracks[0];
    size_t at = 0;
    for (const auto& b : r.top) {
        if (b.type != "mdat")
            continue;
        uint64_t before_last = 0, ticks = 0;
        while (at < video.size() && video[at].end <= b.end()) {
            before_last = ticks;
            ticks += video[at++].duration;
        }
        EXPECT_LT(before_last, 90000u) << "an mdat leaves once it holds a second of video";
    }
    EXPECT_EQ(at, video.size());
}

TEST(Journal, AnIntactJournalIsFinishedIntoTheClosedFileByteForByte)
{
    for (const Layout& s : kSetups) {
        SCOPED_TRACE(s.name);
        const Bytes closed = Record(s);
        const Read r = ReadBack(closed);
        ASSERT_EQ(r.error, "");
        const Bytes unfinished(closed.begin(), closed.begin() + ptrdiff_t(Moov(r).offset));
        Plan plan;
        EXPECT_EQ(Finish(unfinished, &plan), closed) << plan.why;
        EXPECT_EQ(plan.tracks, 2u);
        EXPECT_NEAR(plan.seconds, (s.pictures * 3600 - 1800) / 90000.0, 0.02);
        // A closed file is finished into itself (its moov is built again).
        EXPECT_EQ(Finish(closed), closed);
    }
}

TEST(Journal, ACutKeepsExactlyTheSamplesWhollyBeforeIt)
{
    for (const Layout& s : {kSetups[0], kSetups[1], kSetups[2]}) {
        SCOPED_TRACE(s.name);
        const Bytes closed = Record(s);
        const Read r = ReadBack(closed);
        ASSERT_EQ(r.error, "");
        std::vector<const mp4test::Box*> free, mdat;
        for (const auto& b : r.top) {
            if (b.type == "free")
                free.push_back(&b);
            if (b.type == "mdat")
                mdat.push_back(&b);
        }
        ASSERT_GE(mdat.size(), 3u);
        const auto& video = r.tracks[0];
        uint64_t boundary = mdat[2]->end();
        for (const Sample& v : video)
            if (v.end > mdat[2]->body() && v.end < mdat[2]->end())
                boundary = std::min(boundary, v.end);
        struct Cut {
            const char* name;
            uint64_t at;
            bool playable;
        };
        const Cut cuts[] = {
            {"one byte after ftyp", r.top[0].end() + 1, false},
            {"inside the first sample", mdat[0]->body() + video[0].bytes.size() / 2, false},
            {"after the first sample", video[0].end, true},
            {"inside the second journal's record", free[1]->body() + 20, true},
            {"right after the second journal", free[1]->end(), true},
            {"inside the second mdat's header", mdat[1]->offset + 5, true},
            {"inside the second mdat", (mdat[1]->body() + mdat[1]->end()) / 2 + 1, true},
            {"at a sample's end in the third mdat", boundary, true},
            {"at the end of the last mdat", Moov(r).offset, true},
            {"inside the trailing moov", Moov(r).offset + Moov(r).size / 2, true},
        };
        for (const Cut& c : cuts) {
            SCOPED_TRACE(c.name);
            const Bytes cut(closed.begin(), closed.begin() + ptrdiff_t(c.at));
            Plan plan;
            const Bytes finished = Finish(cut, &plan);
            if (!c.playable) {
                EXPECT_EQ(plan.result, Plan::Result::NothingPlayable);
                continue;
            }
            ASSERT_EQ(plan.result, Plan::Result::Finish) << plan.why;
            const Read back = ReadBack(finished);
            ASSERT_EQ(back.error, "");
            EXPECT_EQ(back.tracks, WholeBefore(r, c.at));
            // The kept bytes stay where they were (but for a cut mdat's size).
            Bytes kept(finished.begin(), finished.begin() + ptrdiff_t(plan.cut));
            std::copy_n(closed.begin() + ptrdiff_t(plan.patch_offset), plan.patch.size(),
                        kept.begin() + ptrdiff_t(plan.patch_offset));
            EXPECT_EQ(kept, Bytes(closed.begin(), closed.begin() + ptrdiff_t(plan.cut)));
            EXPECT_EQ(Finish(finished), finished) << "finishing twice changes nothing";
        }
    }
}

TEST(Journal, ARecoveryInterruptedAtAnyStepIsFinishedByTheNext)
{
    const Bytes closed = Record(kSetups[0]);
    const Read r = ReadBack(closed);
    const mp4test::Box* second = nullptr;
    for (const auto& b : r.top)
        if (b.type == "mdat" && !second && b.offset > r.top[2].offset)
            second = &b;
    ASSERT_TRUE(second);
    const Bytes cut(closed.begin(), closed.begin() + ptrdiff_t(second->body() + 900));
    Plan plan;
    const Bytes clean = Finish(cut, &plan);
    ASSERT_EQ(plan.result, Plan::Result::Finish);
    ASSERT_FALSE(plan.patch.empty()) << "the torn mdat is kept in part";

    // The file as each durable step of the recovery leaves it.
    Bytes patched = cut;
    std::copy(plan.patch.begin(), plan.patch.end(), patched.begin() + ptrdiff_t(plan.patch_offset));
    const Bytes truncated(patched.begin(), patched.begin() + ptrdiff_t(plan.cut));
    Bytes half_moov = truncated;
    half_moov.insert(half_moov.end(), plan.moov.begin(), plan.moov.begin() + ptrdiff_t(plan.moov.size() / 2));
    const struct {
        const char* name;
        const Bytes& file;
    } states[] = {{"size field patched", patched},
                  {"cut", truncated},
                  {"half of moov written", half_moov},
                  {"finished, row not yet completed", clean}};
    for (const auto& st : states) {
        SCOPED_TRACE(st.name);
        EXPECT_EQ(Finish(st.file), clean);
    }
    EXPECT_EQ(mp4test::Count(ReadBack(clean).top, "moov"), 1u);
}

TEST(Journal, ATornOrCorruptLastRecordEndsTheJournalBeforeIt)
{
    const Bytes closed = Record(kSetups[0]);
    const Read r = ReadBack(closed);
    std::vector<const mp4test::Box*> free;
    for (const auto& b : r.top)
        if (b.type == "free")
            free.push_back(&b);
    ASSERT_GE(free.size(), 3u);
    const mp4test::Box& last = *free.back();
    const Bytes unfinished(closed.begin(), closed.begin() + ptrdiff_t(Moov(r).offset));
    struct Damage {
        const char* name;
        std::function<void(Bytes&)> apply;
    };
    const Damage damages[] = {
        {"a flipped bit in the samples record", [&](Bytes& f) { f[last.end() - 30] ^= 0x10; }},
        {"a flipped bit in its CRC", [&](Bytes& f) { f[last.end() - 1] ^= 0x01; }},
        {"a record length past the box",
         [&](Bytes& f) { f[last.body() + 5] = 0x7F; }},
        {"zeros from the last journal on (a power cut)",
         [&](Bytes& f) { std::fill(f.begin() + ptrdiff_t(last.body()), f.end(), 0); }},
        {"another tag", [&](Bytes& f) { f[last.body()] = 'J'; }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        Bytes damaged = unfinished;
        d.apply(damaged);
        Plan plan;
        const Bytes finished = Finish(damaged, &plan);
        ASSERT_EQ(plan.result, Plan::Result::Finish) << plan.why;
        EXPECT_EQ(plan.cut, last.offset);
        EXPECT_EQ(ReadBack(finished).tracks, WholeBefore(r, last.offset));
    }

    // The first journal damaged: nothing is vouched for.
    Bytes first = unfinished;
    first[free[0]->body() + 12] ^= 0x40;
    Plan plan;
    Finish(first, &plan);
    EXPECT_EQ(plan.result, Plan::Result::NothingPlayable);
}

TEST(Journal, FilesWithoutAJournalHoldNothingToFinish)
{
    const Bytes plain = Record(kSetups[0], false);
    const Read r = ReadBack(plain);
    const struct {
        const char* name;
        Bytes file;
        const char* why;
    } cases[] = {
        {"default mode, moov missing", Bytes(plain.begin(), plain.begin() + ptrdiff_t(Moov(r).offset)),
         "no valid journal"},
        {"default mode, closed", plain, "no valid journal"},
        {"text", Bytes{'p', 'a', 'r', 't', 'i', 'a', 'l'}, "no file type box"},
        {"empty", Bytes{}, "no file type box"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mp4::MemorySource source(c.file);
        const Plan plan = mp4::PlanRecovery(source);
        EXPECT_EQ(plan.result, Plan::Result::NothingPlayable);
        EXPECT_EQ(plan.why, c.why);
    }
    // Journal mode is chosen before the first sample.
    Bytes out;
    MP4FileHandle h = MP4CreateRTV2(nullptr, 0, 1, 1, nullptr, 0, nullptr, 0, 1, 0, 0, 0, mp4test::CollectBytes, &out,
                                    nullptr, nullptr);
    const MP4TrackId a = MP4AddALawAudioTrack(h, 8000, 40);
    const uint8_t block[4] = {};
    ASSERT_TRUE(MP4WriteSample(h, a, block, 4, 4, 0, true));
    EXPECT_FALSE(MP4SetJournal(h, 1000));
    MP4Close(h, 0);
}

// A file without a journal that its writer closed (the default mode, or a
// journal damaged from its first box) plays as it is: its index is read,
// as careful as a journal, for what the journal would have said of the
// same recording. Nothing after ftyp, or no ftyp, is nothing playable;
// media without an index that agrees with the file cannot be told apart
// from a recording.
TEST(Journal, ClosedFilesWithoutAJournalAreReadFromTheirIndex)
{
    using Result = mp4::ClosedFileIndex::Result;
    for (const Layout& s : kSetups) {
        SCOPED_TRACE(s.name);
        const Bytes journaled = Record(s);
        mp4::MemorySource j(journaled);
        const Plan plan = mp4::PlanRecovery(j);
        ASSERT_EQ(plan.result, Plan::Result::Finish) << plan.why;
        EXPECT_TRUE(plan.journaled);
        const Bytes plain = Record(s, false);
        mp4::MemorySource p(plain);
        const mp4::ClosedFileIndex index = mp4::ReadClosedFile(p);
        ASSERT_EQ(index.result, Result::Playable) << index.why;
        EXPECT_EQ(index.samples, plan.samples);
        EXPECT_EQ(index.tracks, plan.tracks);
        EXPECT_DOUBLE_EQ(index.seconds, plan.seconds);
        mp4::MemorySource again(plain);
        EXPECT_FALSE(mp4::PlanRecovery(again).journaled);
    }

    const Bytes plain = Record(kSetups[0], false);
    const Read r = ReadBack(plain);
    Bytes damaged_journal = Record(kSetups[0]);
    std::vector<mp4test::Box> top;
    std::string why;
    ASSERT_TRUE(mp4test::ParseFile(damaged_journal, top, why)) << why;
    damaged_journal[mp4test::Find(top, "free")->body() + 12] ^= 0x40;
    // The first chunk offset of the first track, far past the file's end.
    Bytes far_offset = plain;
    const auto stco = std::search(far_offset.begin() + ptrdiff_t(Moov(r).offset), far_offset.end(),
                                  std::begin("stco"), std::end("stco") - 1);
    ASSERT_NE(stco, far_offset.end());
    std::fill(stco + 12, stco + 16, uint8_t(0xF0));
    Bytes ftyp_only(plain.begin(), plain.begin() + ptrdiff_t(mp4test::Find(r.top, "ftyp")->size));
    const struct {
        const char* name;
        Bytes file;
        Result result;
        const char* why;
    } cases[] = {
        {"its first journal damaged, closed", damaged_journal, Result::Playable, ""},
        {"moov missing", Bytes(plain.begin(), plain.begin() + ptrdiff_t(Moov(r).offset)), Result::Unknown,
         "no journal and no index"},
        {"moov cut short", Bytes(plain.begin(), plain.end() - 10), Result::Unknown, "no journal and no index"},
        {"a sample past the file's end", far_offset, Result::Unknown, "its index does not agree with the file"},
        {"ftyp only", ftyp_only, Result::NothingPlayable, "no media"},
        {"ftyp, then the zeros of a block a cut left unwritten", [&] {
             Bytes b = ftyp_only;
             b.resize(4096, 0);
             return b;
         }(), Result::NothingPlayable, "no media"},
        {"ftyp, zeros, then a byte", [&] {
             Bytes b = ftyp_only;
             b.resize(4096, 0);
             b.back() = 1;
             return b;
         }(), Result::Unknown, "no journal and no index"},
        {"text", Bytes{'p', 'a', 'r', 't', 'i', 'a', 'l'}, Result::NothingPlayable, "no file type box"},
        {"empty", Bytes{}, Result::NothingPlayable, "no file type box"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mp4::MemorySource source(c.file);
        const mp4::ClosedFileIndex index = mp4::ReadClosedFile(source);
        EXPECT_EQ(index.result, c.result);
        EXPECT_EQ(index.why, c.why);
    }

    // A cut that tore the first journal's records: nothing to finish, but the
    // journal's tag still says whose file it is; a plain file's never does.
    mp4::MemorySource torn(damaged_journal);
    const Plan torn_plan = mp4::PlanRecovery(torn);
    EXPECT_EQ(torn_plan.result, Plan::Result::NothingPlayable);
    EXPECT_TRUE(torn_plan.journaled);
    const Bytes unindexed(plain.begin(), plain.begin() + ptrdiff_t(Moov(r).offset));
    mp4::MemorySource other(unindexed);
    EXPECT_FALSE(mp4::PlanRecovery(other).journaled);
}

}  // namespace
