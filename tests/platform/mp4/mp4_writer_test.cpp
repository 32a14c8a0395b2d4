// The MP4 writer's layout, read back with our own box reader: box sizes,
// sample tables, chunk offsets (stco / co64), sync samples, decoder
// configuration records, failure handling and the Annex-B rewrite.
#include "box_reader.h"

#include <mp4/mp4.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

// Runs a fixed recording through the MP4 writer in several layouts, reads the output back and
// compares it with the input. Script makes the writer calls, a Sink or a real file takes the
// bytes, and CheckAgainstScript parses them into Parsed and holds them against the same Script. A
// handle goes through Open, track and parameter-set calls, samples and close; moov comes last, so
// the tables can be read back after a successful close. Other tests use hand-made samples for
// configuration records and long durations, compare files with and without refused calls, or call
// the Annex-B rewrite directly. A fatal assertion in a helper leaves just that helper, so callers
// test HasFatalFailure before they use the parsed result.
extern "C" int mp4_c_api_round_trip(void);

namespace {

using mp4test::Box;
using mp4test::TrackInfo;
using Bytes = std::vector<uint8_t>;

// The process id in the name keeps test processes that run at the same time from writing to each
// other's files.
std::string TempPath(const std::string& name)
{
    return (std::filesystem::temp_directory_path() / ("talvoro_mp4_" + std::to_string(getpid()) + "_" + name)).string();
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // The empty braces become the end-of-stream iterator. A file that cannot be opened gives an
    // empty vector, which then shows up as a mismatch in the caller.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Collects output; can fail one chosen call.
struct Sink {
    // Holds accepted writes alone; a failed call adds nothing, so after a failure this is what
    // really went out.
    Bytes bytes;
    int calls = 0;
    // Index of the call to fail, counted from 0. The default -1 matches no call, as calls starts
    // at 0.
    int fail_at = -1;
    bool positions_ok = true;

    static int Write(MP4FileHandle, uint64_t position, const void* data, uint64_t length, void* user)
    {
        auto* s = static_cast<Sink*>(user);
        // Counted before the failure check, so the failed call is included: with fail_at 1 and no
        // further writes, calls ends at 2.
        const int call = s->calls++;
        if (call == s->fail_at)
            return 1;
        // Output is expected strictly in sequence, so the position must equal the bytes received
        // so far. One mismatch keeps the flag false for the rest of the run.
        s->positions_ok = s->positions_ok && position == s->bytes.size();
        s->bytes.insert(s->bytes.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
        return 0;
    }
};

struct LogLines {
    std::vector<std::string> lines;
    // Copies the line into a string, so the test can look at it after the writer call has
    // returned.
    static void Log(const char* line, void* user) { static_cast<LogLines*>(user)->lines.push_back(line); }
};

// One set of writer options. Tests fill it with designated initializers, which must follow
// declaration order, so moving a field here breaks those that name several.
struct Layout {
    const char* name;
    // With 0 every sample gets its own mdat box; otherwise samples are collected into shared ones.
    int gather = 1;
    // Limit on the payload of a gathered mdat; 0 takes the writer's default, which holds the whole
    // script. A sample larger than the limit still goes out, in a larger mdat.
    uint32_t mdat_size = 0;
    // Largest chunk offset still stored in stco; 0 takes the default limit. A small value brings
    // out co64 in a small file.
    uint64_t offset_limit = 0;
    uint32_t flags = 0;
    // In ticks of the video track: 3600 at 90000 per second is one frame. 0 leaves the chunk
    // length to the writer.
    uint64_t video_chunk_duration = 0;
    bool journal = false;  // MP4SetJournal, half a second
    // Video placed in the mdat as it comes (MP4BeginSampleRoom) and entered
    // this many pictures later, as a writer waiting for decode times does;
    // 0: MP4WriteSample.
    size_t placed_lag = 0;
};

MP4FileHandle Open(const Layout& l, Sink* sink, LogLines* log = nullptr, const char* file = nullptr)
{
    // Output goes to one place: with a file name the callback is null, without one Sink::Write
    // takes the bytes. The sink is passed as user data either way, so a test can check that it
    // stayed untouched.
    MP4FileHandle h = MP4CreateRTV2(file, l.flags, 1, 1, nullptr, 0, nullptr, 0, l.gather, l.mdat_size, 0,
                                    l.offset_limit, file ? nullptr : Sink::Write, sink,
                                    log ? LogLines::Log : nullptr, log);
    if (h && l.journal) {
        // A refused journal is a non-fatal failure here; the handle is still returned and the
        // caller must close it.
        EXPECT_TRUE(MP4SetJournal(h, 500));
    }
    return h;
}

// Bytes 1 to 3 are also passed to MP4AddH264VideoTrack in Script::Write, so the track's values and
// the parameter set agree.
const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50};
const Bytes kPps = {0x68, 0xEB, 0xE3, 0xCB};

// A recording: 60 video samples (key every 25, one long sample, one of
// half duration), G.711 blocks from the fourth frame on, two of them short.
struct Script {
    // The three video vectors run in parallel, one entry per picture. Code that shortens one must
    // shorten the others, as the refusal test does.
    std::vector<Bytes> video, audio;
    std::vector<bool> sync;
    std::vector<uint32_t> video_durations;
    // Sound starts with picture index 3, so its 50 blocks go in after pictures 3 to 52, and the
    // last seven pictures have no sound between them.
    size_t audio_from = 3;

    Script()
    {
        for (int i = 0; i < 60; ++i) {
            // Picture 10 is larger than the small mdat limits used below, which forces the case of
            // a sample over the limit. The other sizes stay between 100 and 999 bytes.
            Bytes s(i == 10 ? 5000 : 100 + size_t(i * 37 % 900));
            // The first byte is i * 31 modulo 256, which differs for all 60 pictures, so a table
            // offset that points at another picture fails the byte comparison.
            for (size_t j = 0; j < s.size(); ++j)
                s[j] = uint8_t(i * 31 + j * 7);
            video.push_back(std::move(s));
            sync.push_back(i % 25 == 0);
            video_durations.push_back(i == 30 ? 1800 : 3600);
        }
        // Blocks 20 and 21 have half the bytes but are written with the default duration, so size
        // and duration must be kept apart. The fill value differs from block to block.
        for (int i = 0; i < 50; ++i)
            audio.push_back(Bytes(i == 20 || i == 21 ? 160 : 320, uint8_t(0xD5 ^ i)));
    }

    // The calls a recorder makes; false when one is refused.
    bool Write(MP4FileHandle h, const Layout& l, MP4TrackId* video_track = nullptr) const
    {
        if (!MP4SetTimeScale(h, 90000) || !MP4SetVideoProfileLevel(h, 1))
            return false;
        // The last argument is the NAL length size minus one: 3 stands for 4-byte lengths. The
        // refusal test passes 2 for 3-byte lengths and expects a refusal.
        const MP4TrackId v = MP4AddH264VideoTrack(h, 90000, 3600, 352, 288, kSps[1], kSps[2], kSps[3], 3);
        if (!v || !MP4AddH264SequenceParameterSet(h, v, kSps.data(), uint16_t(kSps.size())) ||
            !MP4AddH264PictureParameterSet(h, v, kPps.data(), uint16_t(kPps.size())))
            return false;
        if (l.video_chunk_duration && !MP4SetTrackDurationPerChunk(h, v, l.video_chunk_duration))
            return false;
        if (video_track)
            *video_track = v;
        MP4TrackId a = MP4_INVALID_TRACK_ID;
        // Marks a picture that has no place in the mdat yet; enter then hands its bytes to
        // MP4WriteSample.
        constexpr uint64_t kNotPlaced = UINT64_MAX;
        std::deque<std::pair<size_t, uint64_t>> waiting;  // picture, offset placed at
        const auto enter = [&](size_t k, uint64_t at) {
            // A picture of the usual length is written with MP4_INVALID_DURATION, so the 3600
            // given at track creation must be filled in. Picture 30 alone passes its duration,
            // 1800.
            const MP4Duration d = video_durations[k] == 3600 ? MP4_INVALID_DURATION : video_durations[k];
            const auto n = uint32_t(video[k].size());
            // Both calls take the same duration, offset and sync flag; they differ in whether the
            // bytes are passed now or already lie at the given offset.
            return at == kNotPlaced ? MP4WriteSample(h, v, video[k].data(), n, d, 0, sync[k])
                                    : MP4WritePlacedSample(h, v, at, n, d, 0, sync[k]);
        };
        for (size_t i = 0; i < video.size(); ++i) {
            uint64_t at = kNotPlaced;
            if (l.placed_lag > 0) {
                // Room with some to spare, as for an access unit before its rewrite.
                if (uint8_t* room = MP4BeginSampleRoom(h, uint32_t(video[i].size() + 16), &at)) {
                    std::memcpy(room, video[i].data(), video[i].size());
                    // Keeps the real size out of the larger room, so the 16 spare bytes do not
                    // become part of the sample.
                    if (!MP4EndSampleRoom(h, uint32_t(video[i].size())))
                        return false;
                }
            }
            waiting.emplace_back(i, at);
            // With a lag of 0 the picture just queued is entered at once. With 2, picture 0 is
            // entered after picture 2 has been placed, when the sound written between them is
            // already in the file.
            while (waiting.size() > l.placed_lag) {
                if (!enter(waiting.front().first, waiting.front().second))
                    return false;
                waiting.pop_front();
            }
            // Wraps around for the pictures before audio_from; the test i >= audio_from in the
            // next condition must therefore come first.
            const size_t ai = i - audio_from;
            if (i >= audio_from && ai < audio.size()) {
                // The audio track is made with its first block, after video data has been written.
                // That gives it track ID 2, and a script cut to one picture has no audio track.
                if (!a && !(a = MP4AddALawAudioTrack(h, 8000, 40)))
                    return false;
                if (!MP4WriteSample(h, a, audio[ai].data(), uint32_t(audio[ai].size()), MP4_INVALID_DURATION, 0, true))
                    return false;
            }
        }
        // Enters the pictures still waiting at the end: the last two with a lag of 2, none with a
        // lag of 0.
        for (const auto& [k, at] : waiting)
            if (!enter(k, at))
                return false;
        return true;
    }
};

// Result of one read-back. After a fatal failure in CheckAgainstScript it may be filled in part,
// so callers must not go on with it then.
struct Parsed {
    std::vector<Box> top;
    mp4test::MovieInfo movie;
    TrackInfo video, audio;
};

void ExpectSamplesInsideMdat(const std::vector<Box>& top, const TrackInfo& t)
{
    for (size_t i = 0; i < t.samples.size(); ++i) {
        const auto [at, size] = t.samples[i];
        // Both ends are tested against the same box, so a sample that starts in one mdat and ends
        // in the next is reported.
        const bool inside = std::any_of(top.begin(), top.end(), [at = at, size = size](const Box& b) {
            return b.type == "mdat" && at >= b.body() && at + size <= b.end();
        });
        EXPECT_TRUE(inside) << t.entry << " sample " << i + 1 << " at " << at << " is not inside an mdat";
    }
}

// Walks the file and checks everything the script determines.
void CheckAgainstScript(const Bytes& file, const Script& s, Parsed& p)
{
    std::string why;
    // The ASSERT lines guard what follows: without a parsed file, enough boxes and two tracks, the
    // lookups and indexing below would have nothing valid to work on.
    ASSERT_TRUE(mp4test::ParseFile(file, p.top, why)) << why;
    ASSERT_GE(p.top.size(), 3u);
    EXPECT_EQ(p.top.front().type, "ftyp");
    EXPECT_EQ(p.top.back().type, "moov") << "moov comes last";
    for (size_t i = 1; i + 1 < p.top.size(); ++i)
        EXPECT_EQ(p.top[i].type, "mdat");
    const Box& moov = p.top.back();
    ASSERT_TRUE(mp4test::ReadMovie(file, moov, p.movie, why)) << why;
    ASSERT_EQ(mp4test::Count(moov.children, "trak"), 2u);
    ASSERT_TRUE(mp4test::ReadTrack(file, *mp4test::Find(moov.children, "trak[0]"), p.video, why)) << why;
    ASSERT_TRUE(mp4test::ReadTrack(file, *mp4test::Find(moov.children, "trak[1]"), p.audio, why)) << why;
    EXPECT_TRUE(mp4test::Find(moov.children, "iods"));

    const TrackInfo& v = p.video;
    EXPECT_EQ(v.track_id, 1u);
    EXPECT_EQ(v.handler, "vide");
    EXPECT_EQ(v.entry, "avc1");
    EXPECT_EQ(v.entry_width, 352);
    EXPECT_EQ(v.entry_height, 288);
    // Track header sizes are 16.16 fixed point, so 352 is stored as 352 << 16, while the sample
    // entry holds the plain number.
    EXPECT_EQ(v.tkhd_width, 352u << 16);
    EXPECT_EQ(v.tkhd_height, 288u << 16);
    EXPECT_EQ(v.timescale, 90000u);
    ASSERT_EQ(v.samples.size(), s.video.size());
    for (size_t i = 0; i < s.video.size(); ++i) {
        EXPECT_EQ(v.sizes[i], s.video[i].size()) << i;
        EXPECT_TRUE(std::equal(s.video[i].begin(), s.video[i].end(), file.begin() + long(v.samples[i].first)))
            << "video sample " << i + 1 << " bytes";
    }
    EXPECT_EQ(v.durations, s.video_durations);
    EXPECT_EQ(v.stts_entries, 3u) << "run-length: 30 x 3600, 1 x 1800, 29 x 3600";
    uint64_t video_total = 0;
    for (uint32_t d : s.video_durations)
        video_total += d;
    EXPECT_EQ(v.mdhd_duration, video_total);
    // 59 pictures of 3600 and one of 1800 make 214200 ticks. The track header counts in movie
    // time, which has the same scale here, so no conversion shows.
    EXPECT_EQ(v.tkhd_duration, video_total) << "movie and track share 90 kHz";
    ASSERT_TRUE(v.stss.has_value());
    // Sample numbers in stss start at 1: key pictures 0, 25 and 50 become 1, 26 and 51.
    EXPECT_EQ(*v.stss, (std::vector<uint32_t>{1, 26, 51}));
    // In order: four bytes of version and profile data, two for length size and SPS count, SPS
    // length and bytes, PPS count, PPS length and bytes, and the four-byte high-profile tail. That
    // is 27 bytes.
    EXPECT_EQ(v.config.size(), 4u + 2 + 2 + kSps.size() + 1 + 2 + kPps.size() + 4);

    const TrackInfo& a = p.audio;
    EXPECT_EQ(a.track_id, 2u);
    EXPECT_EQ(a.handler, "soun");
    EXPECT_EQ(a.entry, "alaw");
    EXPECT_EQ(a.channels, 1);
    EXPECT_EQ(a.sample_bits, 16);
    EXPECT_EQ(a.sample_rate, 8000u);
    EXPECT_EQ(a.timescale, 8000u);
    EXPECT_FALSE(a.stss.has_value()) << "all audio samples are sync: no stss";
    ASSERT_EQ(a.samples.size(), s.audio.size());
    for (size_t i = 0; i < s.audio.size(); ++i)
        EXPECT_TRUE(std::equal(s.audio[i].begin(), s.audio[i].end(), file.begin() + long(a.samples[i].first)))
            << "audio sample " << i + 1 << " bytes";
    // The two short blocks count 320 ticks as well, since the duration comes from the track's 40
    // ms and not from the block's size.
    EXPECT_EQ(a.durations, std::vector<uint32_t>(50, 320)) << "40 ms frames at 8000 Hz";
    EXPECT_EQ(a.mdhd_duration, 50u * 320);
    // Here the scales differ: 16000 ticks at 8000 per second become 180000 in the movie's 90000.
    // Multiplying before dividing keeps the result exact.
    EXPECT_EQ(a.tkhd_duration, 50u * 320 * 90000 / 8000);

    EXPECT_EQ(p.movie.timescale, 90000u);
    // The longer track decides: video with 214200 against audio with 180000.
    EXPECT_EQ(p.movie.duration, std::max(v.tkhd_duration, a.tkhd_duration));
    EXPECT_EQ(p.movie.next_track_id, 3u);
    ExpectSamplesInsideMdat(p.top, v);
    ExpectSamplesInsideMdat(p.top, a);
}

class LayoutTest : public testing::TestWithParam<Layout> {};

TEST_P(LayoutTest, TablesFindEverySampleAndFileEqualsCallbackOutput)
{
    const Layout& l = GetParam();
    const Script script;
    Sink sink;
    MP4FileHandle h = Open(l, &sink);
    ASSERT_TRUE(h);
    ASSERT_TRUE(script.Write(h, l));
    uint64_t file_size = 0, moov_size = 0;
    ASSERT_TRUE(MP4CloseRT(h, 0, &file_size, &moov_size));
    EXPECT_TRUE(sink.positions_ok) << "position passed to the callback is the file offset";
    EXPECT_EQ(file_size, sink.bytes.size());

    Parsed p;
    CheckAgainstScript(sink.bytes, script, p);
    // The fatal assertions in CheckAgainstScript returned from that function only; without this
    // check the code below could read an empty box list.
    if (HasFatalFailure())
        return;
    EXPECT_EQ(moov_size, p.top.back().size);

    const size_t mdats = mp4test::Count(p.top, "mdat");
    const size_t samples = script.video.size() + script.audio.size();
    if (!l.gather) {
        // 60 pictures and 50 blocks make 110 boxes.
        EXPECT_EQ(mdats, samples) << "one mdat per sample";
    } else if (l.mdat_size == 0) {
        EXPECT_EQ(mdats, 1u) << "everything fits the default gathering size";
    } else {
        EXPECT_GT(mdats, 3u);
        for (const Box& b : p.top) {
            if (b.type == "mdat") {
                // For a limit of 2000 the allowed payload is 5000, the size of picture 10, so this
                // check alone would let an overfull mdat of up to 5000 bytes pass.
                EXPECT_LE(b.size - b.header, std::max<uint64_t>(l.mdat_size, 5000)) << "only a larger sample exceeds it";
            }
        }
    }

    // A limit of 1000 moves both tracks to co64, because each has chunks after the 5000 bytes of
    // picture 10.
    const bool co64 = (l.flags & MP4_CREATE_64BIT_DATA) || l.offset_limit != 0;
    EXPECT_EQ(p.video.offsets_box, co64 ? "co64" : "stco");
    EXPECT_EQ(p.audio.offsets_box, co64 ? "co64" : "stco");

    // No two samples share bytes, so no chunk runs into the other track.
    std::vector<std::pair<uint64_t, uint32_t>> all = p.video.samples;
    // Ranges of both tracks are sorted together by offset, so comparing each one with its
    // predecessor is enough to find an overlap within a track or between the two.
    all.insert(all.end(), p.audio.samples.begin(), p.audio.samples.end());
    std::sort(all.begin(), all.end());
    for (size_t i = 1; i < all.size(); ++i)
        EXPECT_LE(all[i - 1].first + all[i - 1].second, all[i].first) << "samples overlap at " << all[i].first;
    if (l.video_chunk_duration == 3600) {
        // stsc is run-length coded: 60 chunks of one sample each need a single entry.
        ASSERT_EQ(p.video.stsc.size(), 1u);
        EXPECT_EQ(p.video.stsc[0].samples_per_chunk, 1u) << "chunks end after one frame";
        EXPECT_EQ(p.video.chunk_offsets.size(), script.video.size());
    }

    // The same calls with file output give the same bytes.
    const std::string path = TempPath(std::string(l.name) + ".mp4");
    // Passed as user data although the callback is null; a count other than 0 would mean that file
    // output also went through the callback.
    Sink unused;
    h = Open(l, &unused, nullptr, path.c_str());
    ASSERT_TRUE(h);
    ASSERT_TRUE(script.Write(h, l));
    ASSERT_TRUE(MP4Close(h, 0));
    EXPECT_EQ(unused.calls, 0);
    EXPECT_TRUE(ReadFile(path) == sink.bytes) << "file output differs from callback output";
    std::filesystem::remove(path);
}

// The layout's name becomes the test name and part of the temporary file name, so it must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutTest,
    testing::Values(Layout{.name = "OneGatheredMdat"},
                    Layout{.name = "SmallMdatsAndLargerSamplesAlone", .mdat_size = 2000},
                    Layout{.name = "EachSampleInItsOwnMdat", .gather = 0},
                    Layout{.name = "ChunksOfOneFrame", .video_chunk_duration = 3600},
                    Layout{.name = "Co64ByFlag", .flags = MP4_CREATE_64BIT_DATA},
                    Layout{.name = "Co64PastLowOffsetLimit", .offset_limit = 1000},
                    // Pictures placed before the sound between them, entered two later.
                    Layout{.name = "PlacedVideoEnteredLater", .placed_lag = 2},
                    Layout{.name = "PlacedAcrossSmallMdats", .mdat_size = 2000, .placed_lag = 2},
                    Layout{.name = "PlacedWithoutGathering", .gather = 0, .placed_lag = 2}),
    [](const testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

// The switch to co64 is decided per track by its largest chunk offset, at
// exactly the limit: the default limit is 2^32-1, a file need not be 4 GiB
// to show it.
TEST(ChunkOffsets, Co64ExactlyWhenAnOffsetPassesTheLimit)
{
    const Script script;
    auto write = [&](uint64_t limit, Parsed& p) {
        Sink sink;
        MP4FileHandle h = Open(Layout{.name = "", .mdat_size = 3000, .offset_limit = limit}, &sink);
        ASSERT_TRUE(h);
        // Script::Write looks only at video_chunk_duration and placed_lag, which are 0 in both
        // layouts, so a default Layout serves although the handle was opened with other options.
        ASSERT_TRUE(script.Write(h, Layout{}));
        ASSERT_TRUE(MP4Close(h, 0));
        CheckAgainstScript(sink.bytes, script, p);
    };
    Parsed base;
    // Limit 0 selects the default and gives the reference offsets from which the limits under test
    // are derived.
    write(0, base);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(base.video.offsets_box, "stco");
    const uint64_t v = *std::max_element(base.video.chunk_offsets.begin(), base.video.chunk_offsets.end());
    const uint64_t a = *std::max_element(base.audio.chunk_offsets.begin(), base.audio.chunk_offsets.end());
    // The cases below tell the tracks apart by their largest offsets; if these were equal, no
    // limit could switch one track alone.
    ASSERT_NE(v, a);

    // Suppose the largest offsets are 900 for video and 700 for audio. Limit 900 keeps both on
    // stco, as an offset equal to the limit still fits; 899 and 700 switch video alone; 699
    // switches both.
    struct Case {
        uint64_t limit;
        const char* video;
        const char* audio;
    } cases[] = {
        {std::max(v, a), "stco", "stco"},
        {std::max(v, a) - 1, v > a ? "co64" : "stco", v > a ? "stco" : "co64"},
        {std::min(v, a), v > a ? "co64" : "stco", v > a ? "stco" : "co64"},
        {std::min(v, a) - 1, "co64", "co64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        Parsed p;
        write(c.limit, p);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(p.video.offsets_box, c.video);
        EXPECT_EQ(p.audio.offsets_box, c.audio);
        // Wider offset tables enlarge moov, but moov lies behind the media data, so the offsets
        // themselves must stay the same.
        EXPECT_EQ(p.video.chunk_offsets, base.video.chunk_offsets) << "media data does not move";
        EXPECT_EQ(p.audio.chunk_offsets, base.audio.chunk_offsets);
    }
}

// Virtual memory of the process, from /proc/self/status.
uint64_t VmSizeKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            return std::stoull(line.substr(7));
    // Reached when there is no VmSize line. The caller asserts a value above 0, so a missing
    // figure cannot pass as a process that did not grow.
    return 0;
}

// The gather of a file is a mapping of its own, aligned to huge pages out
// of a larger reservation: all of it goes back, file after file.
TEST(Gather, EveryFileGivesItsWholeMappingBack)
{
    const Script script;
    const auto write_one = [&] {
        Sink sink;
        MP4FileHandle h = Open(Layout{}, &sink);
        ASSERT_TRUE(h);
        ASSERT_TRUE(script.Write(h, Layout{}));
        ASSERT_TRUE(MP4Close(h, 0));
    };
    // Heap that the process keeps after the first file would otherwise count as growth; the
    // baseline is taken after it.
    write_one();  // the tables' heap, once
    const uint64_t before = VmSizeKb();
    ASSERT_GT(before, 0u);
    for (int i = 0; i < 20; ++i)
        write_one();
    // The allowance is 2 MiB for 20 files together, about 100 KiB per file. A single 4 MiB gather
    // left mapped goes past it, and so does a 2 MiB remainder of one reservation.
    EXPECT_LT(VmSizeKb(), before + 2048) << "20 files, each one's gather (4 MiB) reserved with 2 MiB more";
}

// A write that fails stops all output: no later byte goes out, the calls
// after it fail and close reports the failure. In journal mode a write
// carries a journal box and its mdat together.
TEST(WriteFailure, StopsOutputAndIsReportedByClose)
{
    const Script script;
    for (const Layout& small : {Layout{.name = "plain", .mdat_size = 3000},
                                Layout{.name = "journaled", .mdat_size = 3000, .journal = true}}) {
        SCOPED_TRACE(small.name);
        // A run without failure supplies the number of writes and the bytes that the failing runs
        // are compared with.
        Sink clean;
        MP4FileHandle h = Open(small, &clean);
        ASSERT_TRUE(h);
        ASSERT_TRUE(script.Write(h, small));
        ASSERT_TRUE(MP4Close(h, 0));
        const int total = clean.calls;
        // More than four writes make the four failure points below distinct: with 5 they are 0, 1,
        // 2 and 4.
        ASSERT_GT(total, 4);

        for (int fail_at : {0, 1, total / 2, total - 1}) {
            SCOPED_TRACE("failing write " + std::to_string(fail_at) + " of " + std::to_string(total));
            Sink sink;
            sink.fail_at = fail_at;
            LogLines log;
            h = Open(small, &sink, &log);
            // The first write happens while the handle is being created, so its failure shows as a
            // null handle and there is nothing to close.
            if (fail_at == 0) {
                EXPECT_FALSE(h) << "ftyp could not be written";
                EXPECT_EQ(sink.calls, 1);
                continue;
            }
            ASSERT_TRUE(h);
            const bool wrote = script.Write(h, small);
            // The last write is made by close, so the script itself succeeds in that case. An
            // earlier failure must surface as a refused call within the script.
            EXPECT_EQ(wrote, fail_at == total - 1) << "only the moov write comes after the last sample";
            if (!wrote) {
                // Valid arguments for track 1 (picture 0 has exactly 100 bytes), so the refusal
                // comes from the handle's state and not from the sample.
                EXPECT_FALSE(MP4WriteSample(h, 1, script.video[0].data(), 100, 3600, 0, true)) << "the handle is failed";
            }
            EXPECT_FALSE(MP4CloseRT(h, 0, nullptr, nullptr));
            // The failing call has index fail_at, so fail_at + 1 calls were made in all, including
            // any attempt close might make.
            EXPECT_EQ(sink.calls, fail_at + 1) << "nothing is written after the failed write";
            EXPECT_EQ(sink.bytes, Bytes(clean.bytes.begin(), clean.bytes.begin() + ptrdiff_t(sink.bytes.size())))
                << "what went out is the start of the file";
            ASSERT_FALSE(log.lines.empty());
            EXPECT_NE(log.lines.front().find("write of"), std::string::npos) << log.lines.front();
        }
    }
}

// Refused calls change nothing: with them the file is the same as without.
TEST(Refusals, AreLoggedAndLeaveTheFileAsWithoutThem)
{
    const Script script;
    const Bytes h265_sps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00,
                            0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x5A, 0xA0};
    const uint8_t big_sample[4] = {0, 0, 0, 0};
    struct Case {
        const char* name;
        // Calls that add a track return an ID, so their lambdas compare it with 0 to give the same
        // meaning of true. Track 1 in the lambdas is the video track made by run.
        std::function<bool(MP4FileHandle)> call;  // true when the call succeeded
    } cases[] = {
        {"sample for a track that does not exist", [&](MP4FileHandle h) { return MP4WriteSample(h, 9, big_sample, 4, 3600, 0, true); }},
        {"sample of no bytes", [&](MP4FileHandle h) { return MP4WriteSample(h, 1, big_sample, 0, 3600, 0, true); }},
        {"sample without data", [&](MP4FileHandle h) { return MP4WriteSample(h, 1, nullptr, 4, 3600, 0, true); }},
        {"composition offset beyond 32 bits", [&](MP4FileHandle h) { return MP4WriteSample(h, 1, big_sample, 4, 3600, 1ull << 31, true); }},
        {"sample lasting 2^32 ticks", [&](MP4FileHandle h) { return MP4WriteSample(h, 1, big_sample, 4, 1ull << 32, 0, true); }},
        {"PPS given as SPS", [&](MP4FileHandle h) { return MP4AddH264SequenceParameterSet(h, 1, kPps.data(), 4); }},
        {"empty SPS", [&](MP4FileHandle h) { return MP4AddH264SequenceParameterSet(h, 1, kSps.data(), 0); }},
        {"H.265 SPS on an H.264 track", [&](MP4FileHandle h) { return MP4AddH265SequenceParameterSet(h, 1, h265_sps.data(), uint16_t(h265_sps.size())); }},
        {"SPS on track 0", [&](MP4FileHandle h) { return MP4AddH264SequenceParameterSet(h, 0, kSps.data(), 8); }},
        {"movie time scale 0", [&](MP4FileHandle h) { return MP4SetTimeScale(h, 0); }},
        {"chroma format 4", [&](MP4FileHandle h) { return MP4SetVideoChromaFormat(h, 1, 4, 8, 8); }},
        {"bit depth 7", [&](MP4FileHandle h) { return MP4SetVideoChromaFormat(h, 1, 1, 7, 8); }},
        {"video track 0 pixels wide", [&](MP4FileHandle h) { return MP4AddH264VideoTrack(h, 90000, 3600, 0, 288, 66, 0, 30, 3) != 0; }},
        {"3-byte NAL lengths", [&](MP4FileHandle h) { return MP4AddH264VideoTrack(h, 90000, 3600, 352, 288, 66, 0, 30, 2) != 0; }},
        {"audio rate above 16 bits", [&](MP4FileHandle h) { return MP4AddULawAudioTrack(h, 70000, 40) != 0; }},
        {"sample entered where none was placed", [&](MP4FileHandle h) { return MP4WritePlacedSample(h, 1, 48, 4, 3600, 0, true); }},
        {"room kept beyond what was asked", [&](MP4FileHandle h) {
             uint64_t at = 0;
             uint8_t* room = MP4BeginSampleRoom(h, 4, &at);
             if (room)
                 std::memcpy(room, big_sample, 4);
             // Four bytes of room were asked for and filled; keeping five must fail.
             return room && MP4EndSampleRoom(h, 5);
         }},
    };

    auto run = [&](const Case* refused, LogLines* log) {
        Sink sink;
        MP4FileHandle h = Open(Layout{}, &sink, log);
        EXPECT_TRUE(h);
        MP4TrackId v = 0;
        // The refused call comes after the video track exists, before any sample.
        Script first = script;
        // Cut to one picture, the script ends before sound begins, so the handle has the video
        // track alone. The three vectors are shortened together because Write indexes them with
        // the same number.
        first.video.resize(1);
        first.sync.resize(1);
        first.video_durations.resize(1);
        // Writes picture 0 as well, so the refused call falls between the first and second
        // picture, and a change to open chunks or tables would show in the samples that follow.
        EXPECT_TRUE(first.Write(h, Layout{}, &v));
        if (refused) {
            EXPECT_FALSE(refused->call(h));
        }
        for (size_t i = 1; i < script.video.size(); ++i)
            EXPECT_TRUE(MP4WriteSample(h, v, script.video[i].data(), uint32_t(script.video[i].size()),
                                       script.video_durations[i], 0, script.sync[i]));
        EXPECT_TRUE(MP4Close(h, 0));
        return sink.bytes;
    };
    // Made without a refused call; the file of each case must match it byte for byte, tables and
    // track count included.
    const Bytes reference = run(nullptr, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        EXPECT_TRUE(run(&c, &log) == reference);
        EXPECT_EQ(log.lines.size(), 1u) << "one log line per refusal";
    }

    // Refused creations.
    LogLines log;
    // Three characters, where a brand in ftyp has four.
    char bad_brand[] = "mp4";
    char* brands[] = {bad_brand};
    Sink sink;
    // Neither a file name nor a callback, so the output has no destination. The next call gives
    // both, which is refused too.
    EXPECT_FALSE(MP4CreateRTV2(nullptr, 0, 1, 1, nullptr, 0, nullptr, 0, 1, 0, 0, 0, nullptr, nullptr, LogLines::Log, &log));
    EXPECT_FALSE(MP4CreateRTV2("x.mp4", 0, 1, 1, nullptr, 0, nullptr, 0, 1, 0, 0, 0, Sink::Write, &sink, LogLines::Log, &log));
    EXPECT_FALSE(MP4CreateRTV2(nullptr, 0, 1, 1, "mp4", 0, nullptr, 0, 1, 0, 0, 0, Sink::Write, &sink, LogLines::Log, &log));
    EXPECT_FALSE(MP4CreateRTV2(nullptr, 0, 1, 1, nullptr, 0, brands, 1, 1, 0, 0, 0, Sink::Write, &sink, LogLines::Log, &log));
    EXPECT_FALSE(MP4CreateRTV2(nullptr, 0, 1, 1, nullptr, 0, nullptr, 0, 1, MP4_MAX_MDAT_SIZE + 1, 0, 0, Sink::Write, &sink, LogLines::Log, &log));
    EXPECT_FALSE(MP4CreateRTV2(nullptr, 0x80, 1, 1, nullptr, 0, nullptr, 0, 1, 0, 0, 0, Sink::Write, &sink, LogLines::Log, &log));
    EXPECT_FALSE(MP4Create("/nonexistent-dir/x.mp4", 0));
    // Seven creations are refused, but MP4Create is given no log callback, so six lines arrive.
    EXPECT_EQ(log.lines.size(), 6u);
    // The refusals come before ftyp is written, and the next check shows that the named file was
    // not created either.
    EXPECT_EQ(sink.calls, 0);
    EXPECT_FALSE(std::filesystem::exists("x.mp4"));
    EXPECT_FALSE(MP4Close(nullptr, 0));
}

// Returns a value, so it cannot use ASSERT macros; a parse failure is recorded with ADD_FAILURE
// and gives an empty record, which then also fails the caller's comparison. Tracks are counted
// from 0, unlike track IDs.
Bytes ConfigOf(const Bytes& file, size_t trak)
{
    std::vector<Box> top;
    std::string why;
    TrackInfo t;
    if (!mp4test::ParseFile(file, top, why) || !mp4test::ReadTrack(file, *mp4test::Find(top, "moov/trak[" + std::to_string(trak) + "]"), t, why)) {
        ADD_FAILURE() << why;
        return {};
    }
    return t.config;
}

// avcC (ISO/IEC 14496-15 5.3.3.1) with and without the high-profile tail.
TEST(DecoderConfiguration, AvcCCarriesParameterSetsAndHighProfileChroma)
{
    Sink sink;
    MP4FileHandle h = Open(Layout{}, &sink);
    const Bytes sps66 = {0x67, 0x42, 0xC0, 0x1E, 0x95};
    const MP4TrackId base = MP4AddH264VideoTrack(h, 90000, 3600, 352, 288, 0x42, 0xC0, 0x1E, 3);
    ASSERT_TRUE(MP4AddH264SequenceParameterSet(h, base, sps66.data(), 5));
    // The record expected below still counts one SPS, so the repeat must not be stored a second
    // time.
    ASSERT_TRUE(MP4AddH264SequenceParameterSet(h, base, sps66.data(), 5)) << "a repeat is accepted and ignored";
    ASSERT_TRUE(MP4AddH264PictureParameterSet(h, base, kPps.data(), 4));
    const MP4TrackId high = MP4AddH264VideoTrack(h, 90000, 3600, 640, 360, 0x64, 0x00, 0x1F, 3);
    ASSERT_TRUE(MP4AddH264SequenceParameterSet(h, high, kSps.data(), uint16_t(kSps.size())));
    ASSERT_TRUE(MP4AddH264PictureParameterSet(h, high, kPps.data(), 4));
    const Bytes pps2 = {0x68, 0xCE, 0x01};
    ASSERT_TRUE(MP4AddH264PictureParameterSet(h, high, pps2.data(), 3));
    // Chroma format 2 with 10-bit luma and 9-bit chroma. The record's tail stores the depths minus
    // 8, so they appear below as 2 and 1.
    ASSERT_TRUE(MP4SetVideoChromaFormat(h, high, 2, 10, 9));
    // One unit of a single byte behind its 4-byte length, the form in which samples are stored.
    const uint8_t sample[] = {0, 0, 0, 1, 0x65};
    ASSERT_TRUE(MP4WriteSample(h, base, sample, 5, MP4_INVALID_DURATION, 0, true));
    ASSERT_TRUE(MP4WriteSample(h, high, sample, 5, MP4_INVALID_DURATION, 0, true));
    ASSERT_TRUE(MP4Close(h, 0));

    // 0xFF is six set bits and the length size minus one, 3; 0xE1 is three set bits and an SPS
    // count of 1. This profile has no tail, so the record ends with the PPS.
    EXPECT_EQ(ConfigOf(sink.bytes, 0),
              (Bytes{1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 5, 0x67, 0x42, 0xC0, 0x1E, 0x95, 1, 0, 4, 0x68, 0xEB, 0xE3, 0xCB}));
    EXPECT_EQ(ConfigOf(sink.bytes, 1),
              (Bytes{1, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0, 8, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 2, 0, 4,
                     0x68, 0xEB, 0xE3, 0xCB, 0, 3, 0x68, 0xCE, 0x01,
                     0xFC | 2, 0xF8 | 2, 0xF8 | 1, 0}));
}

// hvcC (ISO/IEC 14496-15 8.3.3.1): profile_tier_level bytes from the first
// SPS, with emulation-prevention bytes taken out.
TEST(DecoderConfiguration, HvcCTakesProfileTierLevelFromTheSps)
{
    Sink sink;
    MP4FileHandle h = Open(Layout{}, &sink);
    // The level 0x5D expected in the record is not among these arguments; it has to come from the
    // SPS added below.
    const MP4TrackId t = MP4AddH265VideoTrack(h, 90000, 3600, 352, 288, 0x01, 0x0C, 0x01, 3);
    const Bytes vps = {0x40, 0x01, 0x0C, 0x01, 0xFF};
    // sps_max_sub_layers_minus1 2, nesting 1; general_profile_idc 1 (Main),
    // compatibility 0x60000000, progressive + frame-only, level 93 (3.1):
    // the zero runs carry emulation-prevention bytes (00 00 03).
    const Bytes sps = {0x42, 0x01, 0x05, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00,
                       0x03, 0x00, 0x00, 0x03, 0x00, 0x5D, 0xA0, 0x0B};
    // Its profile bytes differ from those of sps. The expected record keeps the values of sps, so
    // a second SPS must be stored without changing the header.
    const Bytes sps2 = {0x42, 0x01, 0x01, 0x22, 0x20, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00,
                        0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x96, 0xA0};
    const Bytes pps = {0x44, 0x01, 0xC1, 0x72};
    ASSERT_TRUE(MP4AddH265VideoParameterSet(h, t, vps.data(), uint16_t(vps.size())));
    ASSERT_TRUE(MP4AddH265SequenceParameterSet(h, t, sps.data(), uint16_t(sps.size())));
    ASSERT_TRUE(MP4AddH265SequenceParameterSet(h, t, sps2.data(), uint16_t(sps2.size())));
    ASSERT_TRUE(MP4AddH265PictureParameterSet(h, t, pps.data(), uint16_t(pps.size())));
    // The same PPS again; the PPS array below still has a count of 1.
    ASSERT_TRUE(MP4AddH265PictureParameterSet(h, t, pps.data(), uint16_t(pps.size())));
    // The first 14 bytes contain two emulation-prevention bytes, which leaves 12. The level is
    // byte 14 of the cleaned SPS, so at least 15 are needed.
    EXPECT_FALSE(MP4AddH265SequenceParameterSet(h, t, sps.data(), 14)) << "too short for profile_tier_level";
    EXPECT_FALSE(MP4AddH265PictureParameterSet(h, t, vps.data(), uint16_t(vps.size()))) << "VPS given as PPS";
    const uint8_t sample[] = {0, 0, 0, 2, 0x26, 0x01};
    ASSERT_TRUE(MP4WriteSample(h, t, sample, 6, MP4_INVALID_DURATION, 0, true));
    ASSERT_TRUE(MP4Close(h, 0));

    // The 12 bytes after the version are bytes 3 to 14 of the cleaned SPS. In the last line, 3 <<
    // 3 is the number of temporal layers (2 + 1), 1 << 2 the nesting flag and 3 the length size
    // minus one; the final 3 counts the arrays.
    Bytes want = {1, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5D,
                  0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00,
                  uint8_t(3 << 3 | 1 << 2 | 3), 3};
    // Each array starts with the completeness bit and NAL type, then a 16-bit count; each set has
    // a 16-bit length. The sets are short, so the high length byte is 0.
    want.insert(want.end(), {0x80 | 32, 0, 1, 0, uint8_t(vps.size())});
    want.insert(want.end(), vps.begin(), vps.end());
    want.insert(want.end(), {0x80 | 33, 0, 2, 0, uint8_t(sps.size())});
    // Stored as given, emulation-prevention bytes included; they are taken out just for reading
    // the header values.
    want.insert(want.end(), sps.begin(), sps.end());
    want.insert(want.end(), {0, uint8_t(sps2.size())});
    want.insert(want.end(), sps2.begin(), sps2.end());
    want.insert(want.end(), {0x80 | 34, 0, 1, 0, uint8_t(pps.size())});
    want.insert(want.end(), pps.begin(), pps.end());
    EXPECT_EQ(ConfigOf(sink.bytes, 0), want);
}

// Success is exactly 1; another non-zero value fails too.
TEST(CInterface, WritesFromC) { EXPECT_EQ(mp4_c_api_round_trip(), 1); }

// Durations past 32 bits take version-1 boxes; the flag forces them.
TEST(Durations, VersionOneTimesWhenDurationsPass32Bits)
{
    for (uint32_t flags : {0u, MP4_CREATE_64BIT_TIME}) {
        SCOPED_TRACE(flags);
        Sink sink;
        MP4FileHandle h = Open(Layout{.name = "", .flags = flags}, &sink);
        ASSERT_TRUE(MP4SetTimeScale(h, 90000));
        const MP4TrackId t = MP4AddULawAudioTrack(h, 8000, 40);
        const uint8_t block[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        // Without the flag, each sample still fits 32 bits but two add up to 8589934590, which
        // does not. With the flag the total is just 640, so version 1 must come from the flag.
        const uint64_t d = flags ? 320 : 0xFFFFFFFFu;
        ASSERT_TRUE(MP4WriteSample(h, t, block, 4, d, 0, true));
        ASSERT_TRUE(MP4WriteSample(h, t, block, 4, d, 0, true));
        EXPECT_EQ(MP4GetTrackDuration(h, t), 2 * d);
        ASSERT_TRUE(MP4Close(h, 0));

        std::vector<Box> top;
        std::string why;
        ASSERT_TRUE(mp4test::ParseFile(sink.bytes, top, why)) << why;
        mp4test::MovieInfo m;
        TrackInfo ti;
        ASSERT_TRUE(mp4test::ReadMovie(sink.bytes, top.back(), m, why)) << why;
        ASSERT_TRUE(mp4test::ReadTrack(sink.bytes, *mp4test::Find(top, "moov/trak"), ti, why)) << why;
        EXPECT_EQ(m.version, 1);
        EXPECT_EQ(ti.mdhd_version, 1);
        EXPECT_EQ(ti.tkhd_version, 1);
        EXPECT_EQ(ti.mdhd_duration, 2 * d);
        // In movie ticks, 640 becomes 7200. The larger case needs 64-bit arithmetic, which d's
        // type provides.
        EXPECT_EQ(ti.tkhd_duration, 2 * d * 90000 / 8000);
        EXPECT_EQ(m.duration, ti.tkhd_duration);
        // Both samples have 4 bytes, so stsz holds one common size in place of a size per sample.
        EXPECT_EQ(ti.stsz_constant, 4u);
        EXPECT_EQ(ti.entry, "ulaw");
    }
}

struct Nals {
    std::vector<Bytes> seen;
    bool drop_parameter_sets = false;
    // Number of units after which On stops the rewrite. The default -1 matches no count, as the
    // first comparison is made with 1.
    int stop_after = -1;
    // Return values steer the rewrite: negative stops it, 0 drops the unit, 1 keeps it. Needs a
    // unit of at least one byte, since nal[0] is read for the type.
    static int On(const uint8_t* nal, uint32_t size, void* user)
    {
        auto* n = static_cast<Nals*>(user);
        // Recorded before the decision, so dropped units and the one that stops the rewrite are
        // counted as well.
        n->seen.emplace_back(nal, nal + size);
        if (int(n->seen.size()) == n->stop_after)
            return -1;
        // The low five bits of the first byte are the H.264 unit type; 7 is an SPS and 8 a PPS.
        const int type = nal[0] & 0x1F;
        return n->drop_parameter_sets && (type == 7 || type == 8) ? 0 : 1;
    }
};

TEST(AnnexB, RewritesStartCodesAsLengths)
{
    struct Case {
        const char* name;
        Bytes in;
        Bytes out;  // empty with result -1: refused
        // Number of bytes written, or -1 when the rewrite is refused or stopped. Input without a
        // start code gives 0, which is not an error.
        int64_t result;
        bool drop_parameter_sets = false;
        int stop_after = -1;
        // How many bytes the output buffer lacks; 0 gives it the full bound.
        size_t capacity_short = 0;
    } cases[] = {
        {"4- and 3-byte start codes", {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB},
         {0, 0, 0, 2, 0x67, 0xAA, 0, 0, 0, 2, 0x68, 0xBB}, 12},
        {"trailing zero bytes are not part of a unit", {0, 0, 1, 0x65, 0x11, 0, 0, 0, 0, 0, 1, 0x41, 0x22, 0},
         {0, 0, 0, 2, 0x65, 0x11, 0, 0, 0, 2, 0x41, 0x22}, 12},
        {"bytes before the first start code are dropped", {0xAA, 0xBB, 0, 0, 1, 0x09, 0xF0}, {0, 0, 0, 2, 0x09, 0xF0}, 6},
        {"empty unit between start codes", {0, 0, 1, 0, 0, 1, 0x65, 0x01}, {0, 0, 0, 2, 0x65, 0x01}, 6},
        {"emulation prevention stays", {0, 0, 1, 0x65, 0, 0, 3, 1, 0, 0, 2}, {0, 0, 0, 8, 0x65, 0, 0, 3, 1, 0, 0, 2}, 12},
        {"no start code at all", {0x65, 0x88, 0x80}, {}, 0},
        {"callback drops parameter sets", {0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 3},
         {0, 0, 0, 2, 0x65, 3}, 6, true},
        {"callback stops the rewrite", {0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2}, {}, -1, false, 1},
        {"output one byte short", {0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2}, {}, -1, false, -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Nals nals;
        nals.drop_parameter_sets = c.drop_parameter_sets;
        nals.stop_after = c.stop_after;
        // 12 is the need of the case with the short buffer: two units of two bytes, each with a
        // 4-byte length. Its own result is -1, so the size cannot be taken from there; the buffer
        // gets 11 bytes.
        const size_t want_size = c.result > 0 ? size_t(c.result) : 12;
        Bytes out(c.capacity_short ? want_size - c.capacity_short : MP4_LENGTH_PREFIXED_BOUND(c.in.size()));
        const int64_t n = MP4AnnexBToLengthPrefixed(c.in.data(), c.in.size(), out.data(), out.size(), Nals::On, &nals);
        ASSERT_EQ(n, c.result);
        // After -1 there is no output length to cut the buffer to, so its contents are not
        // compared.
        if (n >= 0) {
            out.resize(size_t(n));
            EXPECT_EQ(out, c.out);
        }
    }

    // The bound holds for the densest input: a start code before every byte.
    Bytes dense;
    // Each group of 4 bytes turns into a 4-byte length and one byte of data, so 4000 bytes grow to
    // 5000, the most that 3-byte start codes can add.
    for (int i = 0; i < 1000; ++i)
        dense.insert(dense.end(), {0, 0, 1, 0x41});
    Bytes out(MP4_LENGTH_PREFIXED_BOUND(dense.size()));
    // Without a callback every unit is kept.
    EXPECT_EQ(MP4AnnexBToLengthPrefixed(dense.data(), dense.size(), out.data(), out.size(), nullptr, nullptr), 5000);
    // A null input is refused when a size is claimed for it; with size 0 it is plain empty input
    // and gives 0, even without an output buffer.
    EXPECT_EQ(MP4AnnexBToLengthPrefixed(nullptr, 4, out.data(), out.size(), nullptr, nullptr), -1);
    EXPECT_EQ(MP4AnnexBToLengthPrefixed(nullptr, 0, nullptr, 0, nullptr, nullptr), 0);
}

}  // namespace
