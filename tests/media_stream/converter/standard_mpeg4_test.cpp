// The MP4 writer fed frame by frame, its output read back with our own box
// reader: what becomes a sample, which samples are sync, how long each
// lasts, where parameter sets go, the picture size, the audio track and its
// padding, refusals and a failing output.
#include "media_test_support.h"
#include "mp4_read.h"
#include "standard_adapter.h"
#include "standard_mpeg4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

using Converter::CStandardAdapter;
using Converter::CStandardMpeg4;
using Converter::IStandardData;
using muxtest::Bytes;
using testsupport::AnnexB;
using testsupport::MakeFrame;

// Output collected in memory; can fail one chosen call.
struct Out : IStandardData {
    // Grows only by calls that succeed, so after a failure it holds exactly what was accepted
    // before it.
    Bytes bytes;
    int calls = 0;
    // Index of the call to fail, counted from 0. The default of -1 matches no call, because the
    // counter starts at 0.
    int fail_at = -1;
    bool totals_ok = true;
    int DisposeData(const uint8_t* data, uint64_t length, uint64_t total) override
    {
        // The counter moves on even for the call that fails, so with fail_at = 3 it stands at 4
        // once that call has returned.
        if (calls++ == fail_at)
            return kOutputFailed;
        bytes.insert(bytes.end(), data, data + length);
        // The total passed in must already include the bytes of this call, hence the check after
        // the insert. One mismatch keeps the flag false for the rest of the run.
        totals_ok = totals_ok && total == bytes.size();
        return kTaken;
    }
};

// Decodes the header from the front of the frame, then passes the whole frame on, header included.
// The result is the writer's own: the tests expect 0 for a frame it takes and 1 for one it
// refuses.
int Feed(CStandardMpeg4& w, const Bytes& frame, int rate = 25)
{
    MediaFrameHeader h;
    EXPECT_EQ(media_frame_header_decode(frame.data(), frame.size(), &h), 0);
    return w.DisposeFrame(&h, rate, frame.data(), uint32_t(frame.size()));
}

// ---- NAL units of a small H.264 and H.265 stream ----

Bytes H264Sps(uint32_t width_mbs, uint32_t height_mbs, uint32_t crop_bottom = 0)
{
    // Sizes go in as macroblocks of 16 by 16 pixels: 20 by 15 gives 320x240. Both arguments must
    // be at least 1, since the fields hold the value minus one and are unsigned.
    testsupport::H264SpsFields f;
    f.profile_idc = 100;
    f.level_idc = 40;
    f.pic_width_in_mbs_minus1 = width_mbs - 1;
    f.pic_height_in_map_units_minus1 = height_mbs - 1;
    // The flag follows from the offset, so a bottom crop of 0 yields a set without any cropping.
    f.frame_cropping_flag = crop_bottom != 0;
    f.frame_crop_bottom_offset = crop_bottom;
    return testsupport::BuildH264Sps(f);
}

Bytes H265Sps(uint32_t width, uint32_t height, uint32_t window_bottom = 0)
{
    // Unlike the H.264 helper this takes pixels, not blocks. The bottom window is still counted in
    // chroma lines, so 4 takes 8 lines off the picture.
    testsupport::H265SpsFields f;
    f.pic_width_in_luma_samples = width;
    f.pic_height_in_luma_samples = height;
    f.conformance_window_flag = window_bottom != 0;
    f.conf_win_bottom_offset = window_bottom;
    return testsupport::BuildH265Sps(f);
}

// A NAL unit: the header byte(s), then filler that holds no start code.
Bytes Nal(std::initializer_list<uint8_t> header, size_t size = 40, uint8_t fill = 0xA5)
{
    Bytes b(header);
    // The larger of the two sizes is used so that a header is never cut short. A size equal to the
    // header's length, as with the H.264 PPS of 4 bytes, adds no filler at all.
    b.resize(std::max(size, b.size()), fill);
    return b;
}

// One set of units per codec, with the NAL unit types the tests expect to read back. It lets the
// same test body run for H.264 and H.265.
struct Codec {
    bool h265;
    uint8_t codec_byte;
    Bytes vps, sps, pps;
    // The suffix SEI stays empty for H.264, so tests must leave it out there rather than feed an
    // empty unit.
    Bytes idr, slice, sei, aud, suffix_sei;
    int idr_type, slice_type, sps_type, pps_type;
};

Codec H264()
{
    // The type is the low five bits of the first byte: 0x65 gives 5 (IDR), 0x41 gives 1, 0x68
    // gives 8 (PPS) and 0x09 gives 9 (delimiter).
    return {false, MEDIA_CODEC_H264, {}, H264Sps(20, 15), Nal({0x68, 0xEE, 0x3C, 0x80}, 4),
            Nal({0x65, 0x88}), Nal({0x41, 0x9A}), Nal({0x06, 0x05}, 20), Nal({0x09, 0xF0}, 2), {},
            5, 1, 7, 8};
}

Codec H265()
{
    // In H.265 the type sits in bits 1 to 6 of the first of two header bytes, so it is the byte
    // shifted right by one: 0x40 gives 32 (VPS), 0x44 gives 34 (PPS), 0x46 gives 35 (delimiter)
    // and 0x50 gives 40 (suffix SEI).
    return {true, MEDIA_CODEC_H265, Nal({0x40, 0x01, 0x0C, 0x01}, 24), H265Sps(320, 240), Nal({0x44, 0x01, 0xC1}, 6),
            Nal({0x26, 0x01}),  // IDR_W_RADL (19)
            Nal({0x02, 0x01}),  // TRAIL_R (1)
            Nal({0x4E, 0x01}, 20), Nal({0x46, 0x01, 0x50}, 3), Nal({0x50, 0x01}, 12),
            19, 1, 33, 34};
}

// Start codes of both lengths, as devices mix them.
Bytes Units(const std::vector<Bytes>& units)
{
    // Each pair is a start code length and a unit: four bytes before the first unit, three before
    // those that follow.
    std::vector<std::pair<int, Bytes>> v;
    for (size_t i = 0; i < units.size(); ++i)
        v.push_back({i == 0 ? 4 : 3, units[i]});
    return AnnexB(v);
}

// The key argument sets only the frame type in the header and is not checked against the units.
// Tests use this to send a key frame without an IDR picture, or one that holds nothing but
// parameter sets.
Bytes Video(const Codec& c, bool key, uint32_t stamp, const std::vector<Bytes>& units)
{
    return MakeFrame(key ? MEDIA_FRAME_TYPE_KEY : MEDIA_FRAME_TYPE_VIDEO, c.codec_byte, stamp, Units(units));
}

// G.711 has one byte per sample at 8000 Hz, so the default of 320 bytes is 40 ms, the same time as
// 3600 ticks of the 90 kHz stamps.
Bytes Audio(uint8_t codec, uint32_t stamp, size_t size = 320, uint8_t fill = 0x55)
{
    return MakeFrame(MEDIA_FRAME_TYPE_AUDIO, codec, stamp, Bytes(size, fill));
}

std::vector<Bytes> KeySets(const Codec& c)
{
    if (c.h265)
        return {c.vps, c.sps, c.pps};
    return {c.sps, c.pps};
}

// The first list is taken by value and extended, so the caller's list stays as it was and calls
// can be nested.
std::vector<Bytes> Join(std::vector<Bytes> a, const std::vector<Bytes>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool Contains(const Bytes& hay, const Bytes& needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Runs a whole file through the writer and parses the result. The bytes are read only after
// Destroy, since the file is not finished before that.
muxtest::Mp4 Write(const std::vector<Bytes>& frames, const CStandardMpeg4::Options& options = {}, int rate = 25)
{
    // Declared before the writer so that it outlives it: the writer is given its address in
    // Create.
    Out out;
    CStandardMpeg4 w(options);
    EXPECT_EQ(w.Create(&out), 0);
    // Results are ignored on purpose, because several cases feed frames that are meant to be
    // refused or dropped. What counts is the file that comes out.
    for (const Bytes& f : frames)
        Feed(w, f, rate);
    EXPECT_EQ(w.Destroy(), 0);
    EXPECT_TRUE(out.totals_ok);
    muxtest::Mp4 m = muxtest::ReadMp4(out.bytes);
    EXPECT_EQ(m.error, "");
    return m;
}

// ---- One sample per access unit ----

class AccessUnits : public testing::TestWithParam<bool> {};

TEST_P(AccessUnits, EachFrameIsOneSampleWithItsUnitsAndSyncOnlyAtKeyPictures)
{
    const Codec c = GetParam() ? H265() : H264();
    std::vector<Bytes> suffix;
    if (c.h265)
        suffix = {c.suffix_sei};
    // The first two frames hold two slices each, which must still end up in one sample: the frame
    // sets the boundary, not the slice.
    const std::vector<Bytes> frames = {
        Video(c, true, 0, Join(Join({c.aud}, KeySets(c)), Join({c.sei, c.idr, c.idr}, suffix))),
        Video(c, false, 3600, Join({c.aud, c.slice, c.slice}, suffix)),
        Video(c, false, 7200, {c.slice}),
        Video(c, true, 10800, Join(KeySets(c), {c.sei, c.idr})),  // the sets again
        Video(c, false, 14400, {c.slice}),
    };
    const int aud = c.h265 ? 35 : 9;
    const int suffix_type = 40;
    // Parameter sets and the SEI in front of a picture are missing from these lists, while the
    // delimiter and the suffix SEI are expected to stay in the sample.
    std::vector<std::vector<int>> want = {{aud, c.idr_type, c.idr_type}, {aud, c.slice_type, c.slice_type},
                                          {c.slice_type}, {c.idr_type}, {c.slice_type}};
    if (c.h265) {
        want[0].push_back(suffix_type);
        want[1].push_back(suffix_type);
    }

    // A limit of 1 makes even this tiny file switch to 64-bit chunk offsets, so that both tables
    // are covered without writing gigabytes.
    for (uint64_t offset_limit : {uint64_t(0), uint64_t(1)}) {
        SCOPED_TRACE(offset_limit ? "co64" : "stco");
        CStandardMpeg4::Options o;
        o.chunk_offset_limit = offset_limit;
        const muxtest::Mp4 m = Write(frames, o);
        ASSERT_EQ(m.tracks.size(), 1u);
        const mp4test::TrackInfo& v = m.tracks[0];
        EXPECT_EQ(v.entry, c.h265 ? "hvc1" : "avc1");
        EXPECT_EQ(v.offsets_box, offset_limit ? "co64" : "stco");
        EXPECT_EQ(v.timescale, 90000u);
        ASSERT_EQ(v.sizes.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(muxtest::NalTypes(m.Sample(0, i), c.h265), want[i]) << "sample " << i;
        // The units themselves, each behind its length.
        const Bytes s0 = m.Sample(0, 0);
        EXPECT_TRUE(Contains(s0, c.idr));
        EXPECT_FALSE(Contains(s0, c.sps));
        ASSERT_TRUE(v.stss.has_value());
        // Sample numbers in stss count from 1, so the key pictures at indexes 0 and 3 appear as 1
        // and 4.
        EXPECT_EQ(*v.stss, (std::vector<uint32_t>{1, 4}));
        // The last picture has no follower; at 25 per second it is expected to last 90000 / 25 =
        // 3600 ticks like the others.
        EXPECT_EQ(v.durations, std::vector<uint32_t>(5, 3600));
        // The sets once, in the sample entry.
        for (const Bytes& set : KeySets(c))
            EXPECT_TRUE(Contains(v.config, set));
        // In avcC the low five bits of byte 5 count the SPS. A two-byte length and the SPS itself
        // start at byte 6, and the PPS count comes right after them. Both must be 1 although the
        // fourth frame sends the sets again.
        if (!c.h265) {
            EXPECT_EQ(v.config[5] & 0x1F, 1) << "one SPS in avcC";
            EXPECT_EQ(v.config[6 + 2 + c.sps.size()], 1) << "one PPS in avcC";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, AccessUnits, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "H265" : "H264"; });

// Where a stream may start, what joins the next picture, and parameter sets
// that change after the start.
struct StartCase {
    const char* name;
    // A function rather than a ready list, so that the frames are built from the same units the
    // test compares with.
    std::function<std::vector<Bytes>(const Codec&)> frames;
    std::vector<std::vector<int>> samples;  // NAL unit types per sample
    std::vector<uint32_t> stss;             // empty: every sample is sync (no stss)
    size_t audio_samples;                   // silence up to the video's length included
};

class Start : public testing::TestWithParam<StartCase> {};

TEST_P(Start, SamplesBeginAtAPictureADecoderCanStartFrom)
{
    const StartCase& k = GetParam();
    const Codec c = H264();
    const muxtest::Mp4 m = Write(k.frames(c));
    ASSERT_GE(m.tracks.size(), 1u);
    const mp4test::TrackInfo& v = m.tracks[0];
    ASSERT_EQ(v.sizes.size(), k.samples.size());
    for (size_t i = 0; i < k.samples.size(); ++i)
        EXPECT_EQ(muxtest::NalTypes(m.Sample(0, i), false), k.samples[i]) << "sample " << i;
    // A file without stss declares every sample a sync sample, so for such cases the table has to
    // be absent, not just empty.
    if (k.stss.empty())
        EXPECT_FALSE(v.stss.has_value());
    else
        EXPECT_EQ(v.stss, k.stss);
    // A missing audio track counts as 0 samples, which lets cases without sound share this check.
    EXPECT_EQ(m.tracks.size() > 1 ? m.tracks[1].sizes.size() : 0u, k.audio_samples);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Start,
    testing::Values(
        StartCase{"AudioAndPicturesBeforeTheFirstKeyFrameAreDropped",
                  [](const Codec& c) {
                      // Sound at 3600 is dropped although the key picture has the same stamp,
                      // because it arrives first. The two pictures kept last 80 ms, or 640 audio
                      // samples; 320 are given, so one silent sample of 320 fills the rest.
                      return std::vector<Bytes>{Audio(MEDIA_CODEC_G711A, 0), Video(c, false, 0, {c.slice}),
                                                Audio(MEDIA_CODEC_G711A, 3600),
                                                Video(c, true, 3600, {c.sps, c.pps, c.idr}),
                                                Audio(MEDIA_CODEC_G711A, 7200), Video(c, false, 7200, {c.slice})};
                  },
                  {{5}, {1}}, {1}, 2 /* one given, one of silence */},
        StartCase{"KeyFrameWithoutParameterSetsWaitsForThem",
                  [](const Codec& c) {
                      // A key frame alone is not enough to begin: without sets there is nothing to
                      // put in the sample entry. The picture after it is dropped as well, as it
                      // depends on the one that was lost.
                      return std::vector<Bytes>{Video(c, true, 0, {c.idr}), Video(c, false, 3600, {c.slice}),
                                                Video(c, true, 7200, {c.sps, c.pps, c.idr})};
                  },
                  {{5}}, {}, 0},
        StartCase{"ParameterSetsInAFrameOfTheirOwn",
                  [](const Codec& c) {
                      // Sets are collected across frames until a picture arrives. Frames holding
                      // only sets give no sample of their own, so four frames make two samples.
                      return std::vector<Bytes>{Video(c, true, 0, {c.sps}), Video(c, true, 0, {c.pps}),
                                                Video(c, true, 0, {c.idr}), Video(c, false, 3600, {c.slice})};
                  },
                  {{5}, {1}}, {1}, 0},
        StartCase{"DelimiterInAFrameOfItsOwnJoinsTheNextPicture",
                  [](const Codec& c) {
                      // The lone delimiter must be held back until the slice with the same stamp
                      // arrives; written at once it would be a sample without a picture.
                      return std::vector<Bytes>{Video(c, true, 0, {c.sps, c.pps, c.idr}), Video(c, false, 3600, {c.aud}),
                                                Video(c, false, 3600, {c.slice})};
                  },
                  {{5}, {9, 1}}, {1}, 0},
        StartCase{"DelimiterJoinsItsPictureAcrossASoundFrame",
                  [](const Codec& c) {
                      // The sound frame must neither flush the waiting delimiter nor discard it.
                      // The audio count is again 640 samples of video time less the 320 given.
                      return std::vector<Bytes>{Video(c, true, 0, {c.sps, c.pps, c.idr}), Video(c, false, 3600, {c.aud}),
                                                Audio(MEDIA_CODEC_G711A, 3600), Video(c, false, 3600, {c.slice})};
                  },
                  {{5}, {9, 1}}, {1}, 2 /* one given, one of silence */},
        StartCase{"DeviceKeyFrameOfISlicesStartsTheFileButIsNotSync",
                  [](const Codec& c) {
                      // Two separate rules meet here: the frame type from the device lets the file
                      // begin, but only the NAL unit type makes a sample sync. The first sample is
                      // therefore missing from stss and the third, a real IDR, is listed.
                      return std::vector<Bytes>{Video(c, true, 0, {c.sps, c.pps, c.slice}),
                                                Video(c, false, 3600, {c.slice}),
                                                Video(c, true, 7200, {c.sps, c.pps, c.idr})};
                  },
                  {{1}, {1}, {5}}, {3}, 0},
        StartCase{"ChangedParameterSetsStayInTheirAccessUnit",
                  [](const Codec& c) {
                      // The third frame goes back to the sets of the sample entry and must still
                      // carry them, because a decoder playing through has the second frame's sets
                      // in force by then.
                      return std::vector<Bytes>{Video(c, true, 0, {c.sps, c.pps, c.idr}),
                                                Video(c, true, 3600, {H264Sps(40, 30), Nal({0x68, 0xCE, 0x3C, 0x80}, 4),
                                                                      c.idr}),
                                                Video(c, true, 7200, {c.sps, c.pps, c.idr})};
                  },
                  {{5}, {7, 8, 5}, {7, 8, 5}}, {}, 0},
        StartCase{"ASetThatReturnsStaysAsDoesThePpsAfterIt",
                  [](const Codec& c) {
                      // The comparison is with the sets last in force. A PPS with unchanged bytes
                      // stays when the SPS before it changed, since it then refers to a different
                      // one. Frames three and five repeat what is in force and so lose their sets.
                      const Bytes wide = H264Sps(40, 30);
                      return std::vector<Bytes>{Video(c, true, 0, {c.sps, c.pps, c.idr}),
                                                Video(c, true, 3600, {wide, c.pps, c.idr}),
                                                Video(c, true, 7200, {wide, c.pps, c.idr}),
                                                Video(c, true, 10800, {c.sps, c.pps, c.idr}),
                                                Video(c, true, 14400, {c.sps, c.pps, c.idr})};
                  },
                  {{5}, {7, 8, 5}, {5}, {7, 8, 5}, {5}}, {}, 0}),
    [](const testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

// ---- Durations ----

struct DurationCase {
    const char* name;
    // In 90 kHz ticks and in the order of arrival, which for B-frames is not ascending.
    std::vector<uint32_t> stamps;
    int rate;
    // One entry per stamp, in the same ticks. The last one cannot come from a following picture.
    std::vector<uint32_t> durations;
    // The frames' wall clock, seconds after the first; empty: as the stamps say.
    std::vector<uint32_t> seconds = {};
};

class Durations : public testing::TestWithParam<DurationCase> {};

TEST_P(Durations, APictureLastsUntilTheNextOne)
{
    const DurationCase& k = GetParam();
    const Codec c = H264();
    std::vector<Bytes> frames;
    for (size_t i = 0; i < k.stamps.size(); ++i) {
        frames.push_back(i == 0 ? Video(c, true, k.stamps[i], {c.sps, c.pps, c.idr})
                                : Video(c, false, k.stamps[i], {c.slice}));
        // Overwrites the 32-bit little-endian seconds at byte 14 of the finished frame. The base
        // value is arbitrary; only the differences between frames matter.
        if (!k.seconds.empty())
            media_wr_le32(frames.back().data() + 14, 1700000000 + k.seconds[i]);
    }
    const muxtest::Mp4 m = Write(frames, {}, k.rate);
    ASSERT_EQ(m.tracks.size(), 1u);
    EXPECT_EQ(m.tracks[0].durations, k.durations);
}

// Some of the arithmetic: rate 29 would give 90000 / 29 = 3103, but the last picture is expected
// to last 3003 as well. The B-frame stamps, once sorted, are 3600 apart, so each picture lasts
// 3600. The new time base is placed 3 s later, 3 * 90000 = 270000, whatever the stamps differ by.
// In the wrapping case the third stamp comes out as 3104, and only an unsigned 32-bit difference
// still gives 3600.
INSTANTIATE_TEST_SUITE_P(
    Stamps, Durations,
    testing::Values(DurationCase{"TwentyFivePerSecond", {0, 3600, 7200}, 25, {3600, 3600, 3600}},
                    DurationCase{"NtscRateIsNotRoundedToWholeFrames", {0, 3003, 6006, 9009}, 29, {3003, 3003, 3003, 3003}},
                    DurationCase{"StampsStandingStillGiveOneFrameAtTheRate", {0, 0, 0}, 30, {3000, 3000, 3000}},
                    DurationCase{"BFramesLastUntilTheNextDecodeTime",
                                 {0, 10800, 3600, 7200, 21600, 14400, 18000}, 25,
                                 {3600, 3600, 3600, 3600, 3600, 3600, 3600}},
                    // The stamps jump and the frames' wall clock says a
                    // minute passed: the outage stays in the timeline.
                    DurationCase{"AMinuteGapKeepsItsLength", {0, 3600, 3600 + 60 * 90000}, 25,
                                 {3600, 5400000, 3600}},
                    // A reconnection: a new RTP time base, 3 s later by the wall clock.
                    DurationCase{"ANewTimeBaseIsPlacedByTheWallClock",
                                 {0, 3600, 7200, 0x90000000u, 0x90000E10u}, 25,
                                 {3600, 3600, 270000, 3600, 3600}, {0, 0, 0, 3, 3}},
                    // The stamps run on as if nothing happened, the wall clock says 6 s passed.
                    DurationCase{"AWallClockFarAheadOfTheStampsIsAnOutage", {0, 3600, 7200, 10800}, 25,
                                 {3600, 3600, 540000, 3600}, {0, 0, 0, 6}},
                    DurationCase{"StampsWrapAround", {0xFFFFF000u, 0xFFFFF000u + 3600, 0xFFFFF000u + 7200}, 25,
                                 {3600, 3600, 3600}}),
    [](const testing::TestParamInfo<DurationCase>& i) { return std::string(i.param.name); });

// ---- Audio ----

struct AudioCase {
    const char* name;
    uint8_t codec;
    const char* entry;
    // The byte that stands for silence under each law. Zero bytes would be wrong here, as neither
    // law codes silence as 0.
    uint8_t silence;
};

class AudioTrack : public testing::TestWithParam<AudioCase> {};

TEST_P(AudioTrack, SamplesLastTheirByteCountAndSilenceFillsUpToTheVideo)
{
    const AudioCase& k = GetParam();
    const Codec c = H264();
    std::vector<Bytes> frames;
    // Ten pictures, but sound for the first three only: 320 + 320 + 160 = 800 bytes. The short
    // third frame shows that length comes from the byte count and not from the stamps.
    for (uint32_t i = 0; i < 10; ++i) {
        frames.push_back(i == 0 ? Video(c, true, 0, {c.sps, c.pps, c.idr}) : Video(c, false, i * 3600, {c.slice}));
        if (i < 2)
            frames.push_back(Audio(k.codec, i * 3600, 320));
        if (i == 2)
            frames.push_back(Audio(k.codec, i * 3600, 160));
    }
    const muxtest::Mp4 m = Write(frames);
    ASSERT_EQ(m.tracks.size(), 2u);
    const mp4test::TrackInfo& a = m.tracks[1];
    EXPECT_EQ(a.entry, k.entry);
    EXPECT_EQ(a.timescale, 8000u);
    EXPECT_EQ(a.sample_rate, 8000u);
    EXPECT_EQ(a.channels, 1u);
    // 10 pictures of 40 ms: 400 ms of sound, 800 bytes of it given.
    EXPECT_EQ(m.Duration(0), 36000u);
    // 36000 ticks at 90000 per second are 0.4 s, which is 3200 samples at 8000 Hz.
    EXPECT_EQ(m.Duration(1), 3200u);
    // Three samples are the ones given. The missing 2400 fit into seven silent samples of 320 and
    // a last one of 160.
    ASSERT_EQ(a.durations.size(), 3u + 8u);
    EXPECT_EQ(a.durations[2], 160u);
    EXPECT_EQ(a.durations.back(), 160u);
    EXPECT_EQ(m.Sample(1, 0), Bytes(320, 0x55));
    // Padding starts after the three given samples. Each piece is compared over its own length, so
    // the shorter last one needs no special case.
    for (size_t i = 3; i < a.sizes.size(); ++i)
        EXPECT_EQ(m.Sample(1, i), Bytes(a.durations[i], k.silence)) << "padding " << i;
}

INSTANTIATE_TEST_SUITE_P(Laws, AudioTrack,
                         testing::Values(AudioCase{"ALaw", MEDIA_CODEC_G711A, "alaw", 0xD5},
                                         AudioCase{"MuLaw", MEDIA_CODEC_G711U, "ulaw", 0xFF}),
                         [](const testing::TestParamInfo<AudioCase>& i) { return std::string(i.param.name); });

TEST(AudioTrack, OtherCodecsAndACodecChangeAreRefused)
{
    const Codec c = H264();
    Out out;
    CStandardMpeg4 w;
    ASSERT_EQ(w.Create(&out), 0);
    ASSERT_EQ(Feed(w, Video(c, true, 0, {c.sps, c.pps, c.idr})), 0);
    // A refused codec must not settle the track's codec: mu-law is still accepted after these two.
    // From then on A-law is refused, while video carries on.
    EXPECT_EQ(Feed(w, Audio(0, 0)), 1);
    EXPECT_EQ(Feed(w, Audio(5, 0)), 1);
    EXPECT_EQ(Feed(w, Audio(MEDIA_CODEC_G711U, 0)), 0);
    EXPECT_EQ(Feed(w, Audio(MEDIA_CODEC_G711A, 3600)), 1);
    EXPECT_EQ(Feed(w, Video(c, false, 3600, {c.slice})), 0);
    // Only the accepted frame counts; the three refused ones leave no trace.
    EXPECT_EQ(w.AudioSamples(), 1u);
    ASSERT_EQ(w.Destroy(), 0);
    const muxtest::Mp4 m = muxtest::ReadMp4(out.bytes);
    ASSERT_EQ(m.tracks.size(), 2u);
    EXPECT_EQ(m.tracks[1].entry, "ulaw");

    // Without audio frames there is no audio track.
    EXPECT_EQ(Write({Video(c, true, 0, {c.sps, c.pps, c.idr})}).tracks.size(), 1u);
}

// ---- Picture size ----

struct SizeCase {
    const char* name;
    bool h265;
    Bytes sps;
    // The size after cropping, which can be smaller than the coded size in the SPS.
    uint16_t width, height;
};

class PictureSize : public testing::TestWithParam<SizeCase> {};

TEST_P(PictureSize, SampleEntryAndTrackHeaderCarryTheShownSize)
{
    const SizeCase& k = GetParam();
    Codec c = k.h265 ? H265() : H264();
    // Replaced before the frame is built, so that KeySets picks up the new SPS.
    c.sps = k.sps;
    const muxtest::Mp4 m = Write({Video(c, true, 0, Join(KeySets(c), {c.idr}))});
    ASSERT_EQ(m.tracks.size(), 1u);
    EXPECT_EQ(m.tracks[0].entry_width, k.width);
    EXPECT_EQ(m.tracks[0].entry_height, k.height);
    // The track header stores sizes as 16.16 fixed point, so 1280 is kept as 1280 * 65536 =
    // 83886080, whereas the sample entry holds plain pixels.
    EXPECT_EQ(m.tracks[0].tkhd_width, uint32_t(k.width) << 16);
    EXPECT_EQ(m.tracks[0].tkhd_height, uint32_t(k.height) << 16);
}

// 68 macroblock rows are 1088 lines, and a crop of 4 units of two lines leaves 1080. 45 rows are
// exactly 720 lines and need no crop.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PictureSize,
    testing::Values(SizeCase{"H264FullHdCodedAs1088Lines", false, H264Sps(120, 68, 4), 1920, 1080},
                    SizeCase{"H264Hd", false, H264Sps(80, 45), 1280, 720},
                    SizeCase{"H265FullHdWithConformanceWindow", true, H265Sps(1920, 1088, 4), 1920, 1080}),
    [](const testing::TestParamInfo<SizeCase>& i) { return std::string(i.param.name); });

// ---- Refusals and failures ----

TEST(Refusals, ArgumentsCodecsAndStates)
{
    // The order of the steps matters, as one writer is taken from before Create to after Destroy
    // and each check relies on the state the last one left.
    const Codec c = H264();
    Out out;
    CStandardMpeg4 w;
    EXPECT_EQ(Feed(w, Video(c, true, 0, {c.sps, c.pps, c.idr})), 1) << "before Create";
    ASSERT_EQ(w.Create(&out), 0);
    EXPECT_EQ(w.Create(&out), 1);
    // An unknown video codec still makes the (empty) file first.
    Bytes odd = Video(c, true, 0, {c.sps, c.pps, c.idr});
    // Byte 9 of the frame header is the codec; the rest of the frame remains a valid H.264 key
    // frame.
    odd[9] = 7;
    EXPECT_EQ(Feed(w, odd), 1);
    EXPECT_GT(out.bytes.size(), 0u) << "ftyp";
    // Once the track is H.264, an H.265 frame does not join it.
    EXPECT_EQ(Feed(w, Video(c, true, 0, {c.sps, c.pps, c.idr})), 0);
    const Codec h = H265();
    EXPECT_EQ(Feed(w, Video(h, true, 3600, Join(KeySets(h), {h.idr}))), 1);
    EXPECT_EQ(w.Destroy(), 0);
    // A second Destroy is harmless and reports success. The file read below must still parse with
    // its one sample, so nothing damaging may be appended.
    EXPECT_EQ(w.Destroy(), 0);
    const muxtest::Mp4 m = muxtest::ReadMp4(out.bytes);
    ASSERT_EQ(m.tracks.size(), 1u);
    EXPECT_EQ(m.tracks[0].sizes.size(), 1u);

    // A file that never got a usable picture: ftyp and moov, no track.
    const muxtest::Mp4 empty = Write({odd});
    EXPECT_NE(mp4test::Find(empty.boxes, "moov"), nullptr);
    EXPECT_TRUE(empty.tracks.empty());

    CStandardAdapter adapter;
    // The failed Create must leave the adapter empty: the next call still finds no writer, and a
    // Create with the MP4 format then succeeds.
    EXPECT_EQ(adapter.Create(1, &out), 1) << "no format 1";
    EXPECT_EQ(adapter.DisposeFrame(nullptr, 25, nullptr, 0), 1) << "no writer";
    EXPECT_EQ(adapter.Create(CStandardAdapter::kFormatMp4, &out), 0);
    EXPECT_EQ(adapter.Create(CStandardAdapter::kFormatMp4, &out), 1);
    EXPECT_EQ(adapter.DisposeFrame(nullptr, 25, nullptr, 0), 1) << "no frame";
    EXPECT_EQ(adapter.Destroy(), 0);
}

TEST(Refusals, AFailedOutputStopsTheWriter)
{
    const Codec c = H264();
    // Different points of failure: the very first call, the one after it, and one further into the
    // stream.
    for (int fail_at : {0, 1, 3}) {
        SCOPED_TRACE(fail_at);
        Out out;
        out.fail_at = fail_at;
        CStandardMpeg4::Options o;
        o.mdat_size = 64;  // every picture leaves at once
        CStandardMpeg4 w(o);
        // Succeeds even when call 0 is set to fail, so the failure first shows in the results of
        // Feed.
        ASSERT_EQ(w.Create(&out), 0);
        int refused = 0;
        // Feeding goes on after the failure on purpose, to see that later frames are turned away
        // without reaching the output.
        for (uint32_t i = 0; i < 8; ++i)
            refused += Feed(w, i == 0 ? Video(c, true, 0, {c.sps, c.pps, c.idr}) : Video(c, false, i * 3600, {c.slice}));
        EXPECT_GT(refused, 0);
        EXPECT_EQ(w.Destroy(), 0);
        // Checked after Destroy, so it also covers the closing step: with fail_at = 1 exactly two
        // calls were made, and no moov was attempted.
        EXPECT_EQ(out.calls, fail_at + 1) << "nothing more is handed out after the failure";
    }
}

}  // namespace
