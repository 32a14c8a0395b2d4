// Raw recordings made from the fixture clips, converted by libMuxwell.so
// and checked by ffprobe and ffmpeg: codec, size, frame count and duration;
// a decode without a single complaint; the very pictures and sound of the
// source clips; decoder configuration records as ffmpeg's own muxer writes
// them; co64 chunk offsets read the same as stco; journaled files, whole
// and finished after a cut; and a C caller.
#include "frame_builder.h"
#include "journal_files.h"
#include "mp4_read.h"
#include "standard_mpeg4.h"
#include "test_support.h"

#include <muxwell.h>
#include <system/event.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

// Defined in a C file, hence the C linkage. Returns 0, or a number from 1 to 5 telling which step
// failed.
extern "C" int muxwell_c_face_check(const uint8_t* frames, int length);

namespace {

using muxtest::Bytes;
using testsupport::Probe;
using testsupport::ProbeValue;


std::string Clip(const std::string& name) { return std::string(TALVORO_FIXTURE_DIR) + "/clips/" + name; }

// One source clip and what its MP4 must show. In the parameterized tests name becomes part of the
// test's name, so there it has to be unique and made of letters and digits; elsewhere it also
// names output files.
struct ClipCase {
    const char* name;
    const char* clip;
    bool h265;
    int width, height;
    const char* audio;  // raw G.711 file, or null
    uint8_t audio_codec;
};

// Reads the clip and its sound and interleaves them as recorder frames. When units is given it
// receives the access units as well, so that a test can compare the samples with them.
std::vector<framebuilder::Frame> Frames(const ClipCase& c, std::vector<framebuilder::AccessUnit>* units = nullptr)
{
    std::vector<framebuilder::AccessUnit> video;
    std::string err;
    // ASSERT_TRUE needs a function returning void, so a failed read is recorded here and the
    // function carries on.
    EXPECT_TRUE(framebuilder::ReadAnnexB(Clip(c.clip), c.h265 ? "hevc" : "h264", video, &err)) << err;
    std::vector<std::vector<uint8_t>> audio;
    if (c.audio)
        audio = framebuilder::ReadG711Blocks(Clip(c.audio));
    framebuilder::BuildOptions o;
    o.video_codec = c.h265 ? MEDIA_CODEC_H265 : MEDIA_CODEC_H264;
    o.audio_codec = c.audio_codec;
    if (units)
        *units = video;
    return framebuilder::BuildFrames(video, audio, o);
}

int OnProgress(int, double percent, void* user)
{
    // Only exactly 100 counts as the end. A failure is reported as a negative number, which leaves
    // the event unset, and Convert then returns false after its wait runs out.
    if (percent == 100.0)
        static_cast<platform::Event*>(user)->Set();
    return 0;
}

// Converter_CreateFile until 100 percent, then Converter_Destroy.
bool Convert(const std::string& source, const std::string& destination)
{
    platform::Event done(true, false);
    int h = -1;
    if (Converter_CreateFile(&h, source.c_str(), destination.c_str(), CONVERTER_FORMAT_MP4, OnProgress, &done) != 0)
        return false;
    const bool finished = done.Wait(30000);
    // Destroy stands left of the && so that it runs after a timeout too. It must come before the
    // return in any case, because the callback holds a pointer to the local event.
    return Converter_Destroy(h) == 0 && finished;
}

// The hash column of each frame of ffmpeg's framemd5 output.
std::vector<std::string> FrameHashes(std::vector<std::string> input)
{
    std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
    argv.insert(argv.end(), input.begin(), input.end());
    // Only video is mapped, otherwise the hashes of sound packets would be mixed in with those of
    // the pictures.
    argv.insert(argv.end(), {"-map", "0:v", "-f", "framemd5", "-"});
    std::vector<std::string> hashes;
    std::istringstream in(testsupport::Run(argv).out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            hashes.push_back(line.substr(line.rfind(',') + 1));
    return hashes;
}

// What ffmpeg says while decoding the whole file (nothing, when it is sound).
std::string DecodeComplaints(const std::string& path)
{
    return testsupport::DecodeComplaints(path);
}

// Decodes both the raw clip and the file, and compares the hashes picture by picture, so a lost,
// repeated or reordered picture shows up as well as a damaged one.
void ExpectSourcePictures(const ClipCase& c, const std::string& path)
{
    const auto source = FrameHashes({"-f", c.h265 ? "hevc" : "h264", "-i", Clip(c.clip)});
    // Without this count two failed ffmpeg runs would give two empty lists, and those compare
    // equal.
    ASSERT_EQ(source.size(), 50u);
    EXPECT_EQ(FrameHashes({"-i", path}), source) << "decoded pictures differ from the source clip";
}

// Each test gets its own Initialize and Release pair, since a second Initialize without a Release
// between them is refused, and a fresh temporary directory.
class Clips : public testing::TestWithParam<ClipCase> {
protected:
    void SetUp() override { ASSERT_EQ(Converter_Initialize(), 0); }
    void TearDown() override { Converter_Release(); }
    testsupport::TempDir dir_{"muxwell_ffmpeg"};
};

// Converts through the exported functions, then checks the file three ways: with the tests' own
// box reader, with ffprobe's view of the streams, and by decoding it and comparing pictures and
// sound with the source.
TEST_P(Clips, FfmpegReadsTheFileAndDecodesTheSourcePicturesAndSound)
{
    const ClipCase& c = GetParam();
    std::vector<framebuilder::AccessUnit> units;
    const auto frames = Frames(c, &units);
    const std::string raw = dir_.file("clip.raw");
    const std::string path = dir_.file("clip.mp4");
    ASSERT_TRUE(framebuilder::WriteFrameStreamFile(raw, frames));
    ASSERT_TRUE(Convert(raw, path));

    // Our own walk: one sample per access unit, sync exactly on key pictures.
    const muxtest::Mp4 m = muxtest::ReadMp4(muxtest::ReadWholeFile(path));
    ASSERT_EQ(m.error, "");
    ASSERT_EQ(m.tracks.size(), c.audio ? 2u : 1u);
    // The checks below rely on the video track coming first, with sound, if there is any, as the
    // second track.
    const mp4test::TrackInfo& v = m.tracks[0];
    EXPECT_EQ(v.entry, c.h265 ? "hvc1" : "avc1");
    EXPECT_EQ(v.offsets_box, "stco");
    EXPECT_EQ(v.sizes.size(), 50u);
    std::vector<uint32_t> keys;
    for (size_t i = 0; i < units.size(); ++i)
        if (units[i].key)
            keys.push_back(uint32_t(i + 1));
    EXPECT_EQ(v.stss, keys);

    const std::string video = Probe(path, "stream=codec_name,width,height,nb_frames,duration", false, "v:0");
    EXPECT_EQ(ProbeValue(video, "codec_name"), c.h265 ? "hevc" : "h264");
    EXPECT_EQ(ProbeValue(video, "width"), std::to_string(c.width));
    EXPECT_EQ(ProbeValue(video, "height"), std::to_string(c.height));
    EXPECT_EQ(ProbeValue(video, "nb_frames"), "50");
    // 50 pictures at 25 a second last 2.0 seconds; the tolerance of 0.04 is one picture.
    EXPECT_NEAR(std::atof(ProbeValue(video, "duration").c_str()), 2.0, 0.04);
    if (c.audio) {
        const std::string audio = Probe(path, "stream=codec_name,sample_rate,channels,duration", false, "a:0");
        EXPECT_EQ(ProbeValue(audio, "codec_name"), c.audio_codec == MEDIA_CODEC_G711A ? "pcm_alaw" : "pcm_mulaw");
        EXPECT_EQ(ProbeValue(audio, "sample_rate"), "8000");
        EXPECT_EQ(ProbeValue(audio, "channels"), "1");
        EXPECT_NEAR(std::atof(ProbeValue(audio, "duration").c_str()), 2.0, 0.04);
    }

    EXPECT_EQ(DecodeComplaints(path), "");
    ExpectSourcePictures(c, path);
    if (c.audio) {
        const std::string law = c.audio_codec == MEDIA_CODEC_G711A ? "alaw" : "mulaw";
        // Raw G.711 has no header, so the law, rate and channel count must be given to ffmpeg. The
        // MD5 is taken over the decoded samples, not over the stored bytes.
        const std::string want =
            testsupport::Run({"ffmpeg", "-v", "error", "-f", law, "-ar", "8000", "-ac", "1", "-i", Clip(c.audio), "-f", "md5", "-"})
                .out;
        // Makes sure the source really was decoded: two failed runs would both print nothing and
        // so match.
        ASSERT_NE(want.find("MD5="), std::string::npos) << want;
        EXPECT_EQ(testsupport::Run({"ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-f", "md5", "-"}).out, want)
            << "decoded sound differs";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Clips,
    testing::Values(ClipCase{"H264BaselineWithALaw", "h264_352x288_baseline.h264", false, 352, 288, "tone.alaw",
                             MEDIA_CODEC_G711A},
                    ClipCase{"H264HighWithULaw", "h264_640x360_high.h264", false, 640, 360, "tone.ulaw",
                             MEDIA_CODEC_G711U},
                    ClipCase{"H264FourSlicesPerPicture", "h264_640x360_slices.h264", false, 640, 360, nullptr, 0},
                    ClipCase{"H265Alone", "h265_640x360_main.hevc", true, 640, 360, nullptr, 0},
                    ClipCase{"H265WithALaw", "h265_352x288_main.hevc", true, 352, 288, "tone.alaw",
                             MEDIA_CODEC_G711A}),
    [](const testing::TestParamInfo<ClipCase>& i) { return std::string(i.param.name); });

// Output through the writer itself, with the knobs the library keeps fixed.
struct Collect : Converter::IStandardData {
    Bytes bytes;
    int DisposeData(const uint8_t* data, uint64_t length, uint64_t) override
    {
        bytes.insert(bytes.end(), data, data + length);
        return kTaken;
    }
};

// Runs the frames through the writer in this thread, without the exported functions, their buffer
// or their worker. Each call passes one whole frame, the encoded header followed by the payload.
Bytes WriteDirect(const ClipCase& c, const Converter::CStandardMpeg4::Options& options)
{
    // Declared before the writer, which is given its address, so that it is destroyed after it.
    Collect out;
    Converter::CStandardMpeg4 w(options);
    EXPECT_EQ(w.Create(&out), 0);
    for (const framebuilder::Frame& f : Frames(c)) {
        Bytes frame(MEDIA_FRAME_HEADER_SIZE);
        media_frame_header_encode(&f.header, frame.data());
        frame.insert(frame.end(), f.payload.begin(), f.payload.end());
        EXPECT_EQ(w.DisposeFrame(&f.header, 25, frame.data(), uint32_t(frame.size())), 0);
    }
    EXPECT_EQ(w.Destroy(), 0);
    return out.bytes;
}

void Save(const std::string& path, const Bytes& bytes)
{
    // The temporary stream closes at the end of this statement, so the file is complete before
    // ffmpeg or ffprobe opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}

TEST(Co64, ChunkOffsetsIn64BitsReadTheSame)
{
    testsupport::TempDir dir("muxwell_co64");
    const ClipCase c{"co64", "h265_640x360_main.hevc", true, 640, 360, "tone.ulaw", MEDIA_CODEC_G711U};
    Converter::CStandardMpeg4::Options o;
    // With the limit this low a small clip already gets 64-bit chunk offsets, and no file of
    // several gigabytes is needed.
    o.chunk_offset_limit = 1;
    o.mdat_size = 16384;  // several mdat boxes
    const std::string path = dir.file("co64.mp4");
    Save(path, WriteDirect(c, o));
    const muxtest::Mp4 m = muxtest::ReadMp4(muxtest::ReadWholeFile(path));
    ASSERT_EQ(m.error, "");
    ASSERT_EQ(m.tracks.size(), 2u);
    EXPECT_EQ(m.tracks[0].offsets_box, "co64");
    EXPECT_EQ(m.tracks[1].offsets_box, "co64");
    EXPECT_GT(mp4test::Count(m.boxes, "mdat"), 1u);
    EXPECT_EQ(DecodeComplaints(path), "");
    ExpectSourcePictures(c, path);
}

// Journaled output, and the same output cut mid-file and finished from its
// journal: ffmpeg reads both without a complaint, the first with every
// source picture, the second with the pictures that made it to disk.
TEST(Journaled, FfmpegReadsJournaledAndRecoveredFilesCleanly)
{
    testsupport::TempDir dir("muxwell_journal");
    // One clip with sound and one without, so that recovery is tried with two tracks and with a
    // single one.
    for (const ClipCase& c : {ClipCase{"h264", "h264_352x288_baseline.h264", false, 352, 288, "tone.alaw",
                                       MEDIA_CODEC_G711A},
                              ClipCase{"h265", "h265_640x360_main.hevc", true, 640, 360, nullptr, 0}}) {
        SCOPED_TRACE(c.name);
        Converter::CStandardMpeg4::Options o;
        o.journal = true;
        o.journal_gather_ms = 500;
        const Bytes whole = WriteDirect(c, o);
        const std::string path = dir.file(std::string(c.name) + ".mp4");
        Save(path, whole);
        EXPECT_EQ(DecodeComplaints(path), "");
        ExpectSourcePictures(c, path);

        const muxtest::Mp4 m = muxtest::ReadMp4(whole);
        ASSERT_EQ(m.error, "");
        // Box indices count from 0, so this is the third mdat, with two complete ones before it.
        const mp4test::Box* third = mp4test::Find(m.boxes, "mdat[2]");
        ASSERT_TRUE(third);
        // Keeps half of the third mdat's payload; the 8 is the box header. With a size of 1008 the
        // payload is 1000 bytes, of which 500 stay, and everything after them is lost as in an
        // interrupted recording.
        const Bytes cut(whole.begin(), whole.begin() + ptrdiff_t(third->body() + (third->size - 8) / 2));
        const std::string recovered = dir.file(std::string(c.name) + "_recovered.mp4");
        mp4::RecoveryPlan plan;
        // FinishOnDisk fills plan while this line runs. The plan is checked before the file is, so
        // that a refused recovery is reported with its reason and not as a parse error.
        const muxtest::Mp4 r = muxtest::ReadMp4(mp4test::FinishOnDisk(cut, recovered, &plan));
        ASSERT_EQ(plan.result, mp4::RecoveryPlan::Result::Finish) << plan.why;
        ASSERT_EQ(r.error, "");
        const size_t kept = r.tracks.at(0).sizes.size();
        // The two whole mdat boxes hold about half a second each, some 25 pictures together. The
        // bounds are loose because the exact number depends on where the cut falls; fewer than 50
        // proves that something was really cut off.
        EXPECT_GT(kept, 10u);
        EXPECT_LT(kept, 50u);
        const std::string video = Probe(recovered, "stream=codec_name,nb_frames", false, "v:0");
        EXPECT_EQ(ProbeValue(video, "codec_name"), c.h265 ? "hevc" : "h264");
        EXPECT_EQ(ProbeValue(video, "nb_frames"), std::to_string(kept));
        if (c.audio) {
            EXPECT_EQ(ProbeValue(Probe(recovered, "stream=codec_name", false, "a:0"), "codec_name"), "pcm_alaw");
        }
        EXPECT_EQ(DecodeComplaints(recovered), "");
        const auto source_pictures = FrameHashes({"-f", c.h265 ? "hevc" : "h264", "-i", Clip(c.clip)});
        // The recovered pictures must be the first ones of the source, in order and without a gap,
        // so the source list is shortened to the number kept.
        EXPECT_EQ(FrameHashes({"-i", recovered}),
                  std::vector<std::string>(source_pictures.begin(), source_pictures.begin() + ptrdiff_t(kept)));
    }
}

// Our avcC / hvcC against those of ffmpeg's own MP4 muxer for the same clip.
TEST(DecoderConfiguration, MatchesFfmpegsMuxer)
{
    testsupport::TempDir dir("muxwell_config");
    for (const ClipCase& c : {ClipCase{"high", "h264_640x360_high.h264", false, 640, 360, nullptr, 0},
                              ClipCase{"hevc", "h265_640x360_main.hevc", true, 640, 360, nullptr, 0}}) {
        SCOPED_TRACE(c.clip);
        const muxtest::Mp4 ours = muxtest::ReadMp4(WriteDirect(c, {}));
        const std::string ref_path = dir.file(std::string(c.name) + "_ref.mp4");
        // With -c copy ffmpeg only repackages the clip, so both files carry the clip's own
        // parameter sets and their configuration records can be compared.
        std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", c.h265 ? "hevc" : "h264",
                                         "-i", Clip(c.clip), "-c", "copy"};
        if (c.h265)
            argv.insert(argv.end(), {"-tag:v", "hvc1"});
        argv.insert(argv.end(), {"-f", "mp4", ref_path});
        ASSERT_EQ(testsupport::Run(argv).status, 0);
        const muxtest::Mp4 ref = muxtest::ReadMp4(muxtest::ReadWholeFile(ref_path));
        ASSERT_EQ(ours.error, "");
        ASSERT_EQ(ref.error, "");
        ASSERT_FALSE(ours.tracks.empty());
        ASSERT_FALSE(ref.tracks.empty());
        const Bytes& a = ours.tracks[0].config;
        const Bytes& b = ref.tracks[0].config;
        // The fixed part of an hvcC record is 23 bytes, the last of them, at index 22, being the
        // number of arrays. With that many present the ranges below stay inside both records.
        ASSERT_GE(a.size(), 23u);
        ASSERT_GE(b.size(), 23u);
        if (!c.h265) {
            EXPECT_EQ(a, b);
        } else {
            // Profile, tier, level, flags, chroma, bit depths, layering and
            // length size; ffmpeg fills min_spatial_segmentation_idc and
            // parallelismType from the VUI, which we leave unspecified.
            EXPECT_EQ(Bytes(a.begin(), a.begin() + 13), Bytes(b.begin(), b.begin() + 13));
            // Bytes 16 to 18 are chroma format and the two bit depths. Bytes 13 to 15, the fields
            // named above, are left out, and so are 19 and 20, the average frame rate.
            EXPECT_EQ(Bytes(a.begin() + 16, a.begin() + 19), Bytes(b.begin() + 16, b.begin() + 19));
            // The mask drops the top two bits, constantFrameRate, which are not compared.
            EXPECT_EQ(a[21] & 0x3F, b[21] & 0x3F) << "numTemporalLayers, temporalIdNested, lengthSizeMinusOne";
            EXPECT_EQ(Bytes(a.begin() + 22, a.end()), Bytes(b.begin() + 22, b.end())) << "parameter set arrays";
        }
    }
}

// Passes the whole serialized clip to the C caller in one buffer. A result other than 0 is the
// number of the step that failed there.
TEST(CFace, ConvertsFromC)
{
    const ClipCase c{"c", "h264_352x288_baseline.h264", false, 352, 288, "tone.alaw", MEDIA_CODEC_G711A};
    const Bytes frames = framebuilder::Serialize(Frames(c));
    EXPECT_EQ(muxwell_c_face_check(frames.data(), int(frames.size())), 0);
}

}  // namespace
