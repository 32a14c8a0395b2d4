// MP4 written from the fixture clips, checked by ffprobe and ffmpeg: codec,
// size, frame count and duration; a decode without a single complaint; the
// same decoded pictures and sound as the source clips; decoder
// configuration records as ffmpeg's own muxer writes them.
#include "box_reader.h"
#include "clip_muxer.h"
#include "frame_builder.h"

#include <mp4/mp4.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace {

using Bytes = std::vector<uint8_t>;

std::string Clip(const std::string& name) { return std::string(TALVORO_FIXTURE_DIR) + "/clips/" + name; }

// The process id keeps test processes that run side by side from overwriting each other's files;
// within one process the name has to be unique.
std::string TempPath(const std::string& name)
{
    return (std::filesystem::temp_directory_path() / ("talvoro_mp4_" + std::to_string(getpid()) + "_" + name)).string();
}

// A file that cannot be opened reads as empty.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Output (stdout and stderr) of a command line made of our own paths.
std::string RunCommand(const std::string& cmd)
{
    std::string out;
    if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// ffprobe's flat output: streams.stream.0.codec_name="h264" -> map.
std::map<std::string, std::string> Probe(const std::string& path)
{
    std::map<std::string, std::string> m;
    std::istringstream in(RunCommand("ffprobe -v error -show_entries "
                              "stream=codec_name,width,height,nb_frames,duration,sample_rate,channels -of flat '" +
                              path + "'"));
    for (std::string line; std::getline(in, line);) {
        // Splits at the first '=', so a value may hold more of them; lines without one, such as
        // plain error messages, are skipped.
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string v = line.substr(eq + 1);
        // Text values come quoted and numbers may not: "h264" with its quotes is 6 characters, of
        // which the middle 4 are kept.
        if (v.size() >= 2 && v.front() == '"')
            v = v.substr(1, v.size() - 2);
        m[line.substr(0, eq)] = v;
    }
    return m;
}

// The hash column of each frame in ffmpeg's framemd5 output.
std::vector<std::string> FrameHashes(const std::string& input_args)
{
    std::vector<std::string> hashes;
    std::istringstream in(RunCommand("ffmpeg -v error " + input_args + " -map 0:v -f framemd5 -"));
    for (std::string line; std::getline(in, line);) {
        // Lines starting with '#' are the header of the framemd5 output, not frames.
        if (line.empty() || line[0] == '#')
            continue;
        // The hash follows the last comma. A line without a comma, such as an error message, is
        // kept whole, because npos + 1 wraps to 0, and so shows up as a difference when the lists
        // are compared.
        hashes.push_back(line.substr(line.rfind(',') + 1));
    }
    return hashes;
}

// One clip with the track parameters to write it with and to expect back. Without audio,
// audio_codec is not used.
struct ClipCase {
    const char* name;
    const char* clip;
    bool h265;
    uint16_t width, height;
    const char* audio;  // raw G.711 file, or null
    uint8_t audio_codec;
    uint64_t offset_limit;  // 0: stco as needed; 1: co64 throughout
};

// Writes the clip and audio interleaved as a recorder gets them: picture
// i, then audio block i.
bool WriteMp4(const ClipCase& c, const std::vector<framebuilder::AccessUnit>& video,
              const std::vector<Bytes>& audio, const char* path, MP4WriteCallback cb, void* user)
{
    // Either path or cb is given: a null path sends the bytes to the callback, a null callback
    // sends them to the file.
    MP4FileHandle h = MP4CreateRTV2(path, 0, 1, 1, nullptr, 0, nullptr, 0, 1, 0, 0, c.offset_limit, cb, user,
                                    nullptr, nullptr);
    if (!h || !MP4SetTimeScale(h, 90000) || !MP4SetVideoProfileLevel(h, 1))
        return false;
    clipmux::ClipMuxer mux(h, c.h265, c.width, c.height);
    bool ok = true;
    // Runs to the end of the longer list, so audio left over after the last picture is still
    // written; the first failed add ends the loop.
    for (size_t i = 0; ok && i < std::max(video.size(), audio.size()); ++i) {
        if (i < video.size())
            ok = mux.AddVideo(video[i].data);
        if (ok && i < audio.size())
            ok = mux.AddAudio(c.audio_codec, audio[i]);
    }
    // Close comes first in the expression so that the handle is closed even when an add failed.
    return MP4Close(h, 0) && ok;
}

// Appends in order of arrival and ignores the position, so the result equals the file only while
// the writer writes strictly forward. The user pointer has to be a Bytes.
int CollectBytes(MP4FileHandle, uint64_t, const void* data, uint64_t length, void* user)
{
    auto* out = static_cast<Bytes*>(user);
    out->insert(out->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    return 0;
}

class ClipTest : public testing::TestWithParam<ClipCase> {};

// Writes the same input twice, to memory and to disk, then checks the disk file three ways: by the
// tests' own box reader, by ffprobe's report, and by comparing hashes of the decoded pictures and
// sound with those of the source.
TEST_P(ClipTest, FfmpegReadsWhatWasWrittenAndDecodesTheSourcePictures)
{
    const ClipCase& c = GetParam();
    const std::string clip = Clip(c.clip);
    std::vector<framebuilder::AccessUnit> video;
    std::string err;
    ASSERT_TRUE(framebuilder::ReadAnnexB(clip, c.h265 ? "hevc" : "h264", video, &err)) << err;
    ASSERT_EQ(video.size(), 50u);
    std::vector<Bytes> audio;
    if (c.audio)
        audio = framebuilder::ReadG711Blocks(Clip(c.audio));

    const std::string path = TempPath(std::string(c.name) + ".mp4");
    Bytes streamed;
    ASSERT_TRUE(WriteMp4(c, video, audio, nullptr, CollectBytes, &streamed));
    ASSERT_TRUE(WriteMp4(c, video, audio, path.c_str(), nullptr, nullptr));
    const Bytes file = ReadFile(path);
    // Compared inside EXPECT_TRUE so that a mismatch prints the message and not the bytes of both
    // files.
    EXPECT_TRUE(file == streamed) << "callback output differs from file output";

    // Our own walk: one sample per access unit, sync exactly on key pictures.
    std::vector<mp4test::Box> top;
    ASSERT_TRUE(mp4test::ParseFile(file, top, err)) << err;
    mp4test::TrackInfo v;
    // The first trak is the video track, since WriteMp4 adds picture 0 before audio block 0.
    ASSERT_TRUE(mp4test::ReadTrack(file, *mp4test::Find(top, "moov/trak"), v, err)) << err;
    EXPECT_EQ(v.entry, c.h265 ? "hvc1" : "avc1");
    EXPECT_EQ(v.offsets_box, c.offset_limit ? "co64" : "stco");
    // The sync table counts samples from 1, so a key picture at index 0 is listed as 1.
    std::vector<uint32_t> keys;
    for (size_t i = 0; i < video.size(); ++i)
        if (video[i].key)
            keys.push_back(uint32_t(i + 1));
    ASSERT_TRUE(v.stss.has_value());
    EXPECT_EQ(*v.stss, keys);

    // Not const, because operator[] inserts missing keys: a field ffprobe did not report reads as
    // an empty string and fails its comparison.
    auto p = Probe(path);
    EXPECT_EQ(p["streams.stream.0.codec_name"], c.h265 ? "hevc" : "h264");
    EXPECT_EQ(p["streams.stream.0.width"], std::to_string(c.width));
    EXPECT_EQ(p["streams.stream.0.height"], std::to_string(c.height));
    EXPECT_EQ(p["streams.stream.0.nb_frames"], "50");
    // 50 pictures in 2 seconds are 0.04 s each, so the duration may be off by one picture at most.
    EXPECT_NEAR(std::atof(p["streams.stream.0.duration"].c_str()), 2.0, 0.04);
    if (c.audio) {
        EXPECT_EQ(p["streams.stream.1.codec_name"], c.audio_codec == MEDIA_CODEC_G711A ? "pcm_alaw" : "pcm_mulaw");
        EXPECT_EQ(p["streams.stream.1.sample_rate"], "8000");
        EXPECT_EQ(p["streams.stream.1.channels"], "1");
        EXPECT_NEAR(std::atof(p["streams.stream.1.duration"].c_str()), 2.0, 0.04);
    } else {
        EXPECT_EQ(p.count("streams.stream.1.codec_name"), 0u);
    }

    // The null muxer decodes everything and discards it; at this log level an empty output means
    // that no error was reported.
    EXPECT_EQ(RunCommand("ffmpeg -v error -i '" + path + "' -f null -"), "") << "ffmpeg complains while decoding";

    const auto source = FrameHashes("-f " + std::string(c.h265 ? "hevc" : "h264") + " -i '" + clip + "'");
    // Without this count two empty lists, from two failed commands, would compare as equal.
    ASSERT_EQ(source.size(), 50u);
    EXPECT_EQ(FrameHashes("-i '" + path + "'"), source) << "decoded pictures differ from the source clip";

    if (c.audio) {
        const std::string law = c.audio_codec == MEDIA_CODEC_G711A ? "alaw" : "mulaw";
        // Raw G.711 has no header, so format, rate and channel count have to stand before the
        // input.
        const std::string want =
            RunCommand("ffmpeg -v error -f " + law + " -ar 8000 -ac 1 -i '" + Clip(c.audio) + "' -map 0:a -f md5 -");
        // Makes sure the reference is a hash and not an error message that both commands might
        // print alike.
        ASSERT_NE(want.find("MD5="), std::string::npos) << want;
        EXPECT_EQ(RunCommand("ffmpeg -v error -i '" + path + "' -map 0:a -f md5 -"), want) << "decoded sound differs";
    }
    std::filesystem::remove(path);
}

// The name of each case becomes part of the test name and of the temporary file name, so it has to
// be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Clips, ClipTest,
    testing::Values(
        ClipCase{"H264BaselineWithALaw", "h264_352x288_baseline.h264", false, 352, 288, "tone.alaw", MEDIA_CODEC_G711A, 0},
        ClipCase{"H264HighWithULaw", "h264_640x360_high.h264", false, 640, 360, "tone.ulaw", MEDIA_CODEC_G711U, 0},
        ClipCase{"H264FourSlicesPerPicture", "h264_640x360_slices.h264", false, 640, 360, nullptr, 0, 0},
        ClipCase{"H265WithALaw", "h265_352x288_main.hevc", true, 352, 288, "tone.alaw", MEDIA_CODEC_G711A, 0},
        ClipCase{"H265WithULawAndCo64", "h265_640x360_main.hevc", true, 640, 360, "tone.ulaw", MEDIA_CODEC_G711U, 1}),
    [](const testing::TestParamInfo<ClipCase>& i) { return std::string(i.param.name); });

// Our avcC / hvcC against those of ffmpeg's own MP4 muxer for the same clip.
TEST(DecoderConfiguration, MatchesFfmpegsMuxer)
{
    for (const ClipCase& c : {ClipCase{"high", "h264_640x360_high.h264", false, 640, 360, nullptr, 0, 0},
                              ClipCase{"hevc", "h265_640x360_main.hevc", true, 640, 360, nullptr, 0, 0}}) {
        SCOPED_TRACE(c.clip);
        std::vector<framebuilder::AccessUnit> video;
        std::string err;
        ASSERT_TRUE(framebuilder::ReadAnnexB(Clip(c.clip), c.h265 ? "hevc" : "h264", video, &err)) << err;
        Bytes ours;
        ASSERT_TRUE(WriteMp4(c, video, {}, nullptr, CollectBytes, &ours));
        const std::string ref_path = TempPath(std::string(c.name) + "_ref.mp4");
        // With -c copy ffmpeg only repackages the stream, so the configuration record is built
        // from the same parameter sets. The hvc1 tag is asked for because ffmpeg marks H.265 in
        // MP4 as hev1 by default.
        ASSERT_EQ(RunCommand("ffmpeg -v error -y -f " + std::string(c.h265 ? "hevc" : "h264") + " -i '" + Clip(c.clip) +
                      "' -c copy " + (c.h265 ? "-tag:v hvc1 " : "") + "-f mp4 '" + ref_path + "'"),
                  "");
        const Bytes ref = ReadFile(ref_path);
        std::filesystem::remove(ref_path);

        // Uses EXPECT because ASSERT returns without a value, which a lambda that returns the
        // record does not allow.
        auto config = [&](const Bytes& file) {
            std::vector<mp4test::Box> top;
            std::string why;
            mp4test::TrackInfo t;
            EXPECT_TRUE(mp4test::ParseFile(file, top, why)) << why;
            const mp4test::Box* trak = mp4test::Find(top, "moov/trak");
            EXPECT_TRUE(trak && mp4test::ReadTrack(file, *trak, t, why)) << why;
            return t.config;
        };
        const Bytes a = config(ours), b = config(ref);
        // The fixed part of an hvcC record is 23 bytes, the last of them the array count at index
        // 22.
        ASSERT_GE(b.size(), 23u);
        if (!c.h265) {
            EXPECT_EQ(a, b);
        } else {
            // Profile, tier, level, flags, chroma, bit depths, layering and
            // length size; ffmpeg fills min_spatial_segmentation_idc and
            // parallelismType from the VUI, which we leave unspecified.
            EXPECT_EQ(Bytes(a.begin(), a.begin() + 13), Bytes(b.begin(), b.begin() + 13));
            // Bytes 13 to 15 hold the two fields left out above; 16 to 18 are chroma format and
            // the two bit depths. The average frame rate in bytes 19 and 20 is not compared.
            EXPECT_EQ(Bytes(a.begin() + 16, a.begin() + 19), Bytes(b.begin() + 16, b.begin() + 19));
            // The mask drops the top two bits, constantFrameRate: 0x0F and 0x4F both compare as
            // 0x0F.
            EXPECT_EQ(a[21] & 0x3F, b[21] & 0x3F) << "numTemporalLayers, temporalIdNested, lengthSizeMinusOne";
            EXPECT_EQ(Bytes(a.begin() + 22, a.end()), Bytes(b.begin() + 22, b.end())) << "parameter set arrays";
        }
    }
}

}  // namespace
