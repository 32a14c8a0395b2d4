// Clips made by ffmpeg at many sizes and profiles, read back through
// Nalscope and Sifton; ffprobe gives the expected picture size, profile and
// level.
#include "frame_builder.h"
#include "media_test_support.h"
#include "test_support.h"

#include <nalscope.h>
#include <sifton.h>
#include <system/event.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// One row of the corpus: what ffmpeg is asked to encode, and the size that the readers must
// return. encoder_args is appended to the common options.
struct Clip {
    const char* name;
    bool hevc;
    int width, height;
    const char* pix_fmt;
    std::vector<std::string> encoder_args;
    int frames = 2;
};

// Most sizes are not multiples of 16, so H.264 has to code more and crop: 1080 lines are coded as
// 1088, and 1366 columns as 1376. The odd 321x241 rows use yuv444p because 4:2:0 crops in steps of
// two luma samples and cannot express an odd size. Names become test and file names, so they must
// be unique and hold only letters, digits and underscores.
const Clip kClips[] = {
    {"h264_baseline_352x288", false, 352, 288, "yuv420p", {"-profile:v", "baseline"}},
    {"h264_main_1920x1080_cropped", false, 1920, 1080, "yuv420p", {"-profile:v", "main"}},
    {"h264_high_1366x768", false, 1366, 768, "yuv420p", {"-profile:v", "high"}},
    {"h264_high_200x98", false, 200, 98, "yuv420p", {"-profile:v", "high"}},
    {"h264_high_3840x2160", false, 3840, 2160, "yuv420p", {"-profile:v", "high"}, 1},
    {"h264_high10_640x360", false, 640, 360, "yuv420p10le", {"-profile:v", "high10"}},
    {"h264_high422_640x360", false, 640, 360, "yuv422p10le", {"-profile:v", "high422"}},
    {"h264_high444_odd_321x241", false, 321, 241, "yuv444p", {"-profile:v", "high444"}},
    {"h264_interlaced_1920x1080", false, 1920, 1080, "yuv420p", {"-flags", "+ildct+ilme", "-x264-params", "interlaced=1"}},
    {"h265_main_1366x768", true, 1366, 768, "yuv420p", {}},
    {"h265_main_1920x1080", true, 1920, 1080, "yuv420p", {}},
    {"h265_main_3840x2160", true, 3840, 2160, "yuv420p", {}, 1},
    {"h265_main10_640x360", true, 640, 360, "yuv420p10le", {}},
    {"h265_rext422_10bit_352x288", true, 352, 288, "yuv422p10le", {}},
    {"h265_rext444_odd_321x241", true, 321, 241, "yuv444p", {}},
    {"h265_main_200x98", true, 200, 98, "yuv420p", {}},
};

// GoogleTest finds this by argument-dependent lookup and prints the clip's name in failures, where
// it would otherwise dump the struct's bytes.
void PrintTo(const Clip& c, std::ostream* os) { *os << c.name; }

// Turns ffprobe's profile name into the number stored in the SPS. Several names share one number,
// such as Baseline and Constrained Baseline at 66, because constraint flags tell them apart. An
// unknown name gives -1, which stops the test instead of being compared.
int ProfileNumber(bool hevc, const std::string& name)
{
    static const std::map<std::string, int> h264 = {
        {"Baseline", 66}, {"Constrained Baseline", 66}, {"Main", 77}, {"Extended", 88}, {"High", 100},
        {"High 10", 110}, {"High 10 Intra", 110}, {"High 4:2:2", 122}, {"High 4:2:2 Intra", 122},
        {"High 4:4:4 Predictive", 244}, {"High 4:4:4 Intra", 244}, {"CAVLC 4:4:4", 44}};
    static const std::map<std::string, int> h265 = {{"Main", 1}, {"Main 10", 2}, {"Main Still Picture", 3}, {"Rext", 4}};
    const auto& table = hevc ? h265 : h264;
    const auto it = table.find(name);
    return it == table.end() ? -1 : it->second;
}

// Turns 00 00 00 01 67 into 00 00 01 67. Emulation prevention keeps three zero bytes in a row out
// of a NAL unit's content, so only start codes match. Of a longer run of zeros just the last extra
// one goes.
std::vector<uint8_t> ThreeByteStartCodes(const std::vector<uint8_t>& in)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (i + 3 < in.size() && in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 0 && in[i + 3] == 1)
            continue;  // drop the zero_byte of a 4-byte start code
        out.push_back(in[i]);
    }
    return out;
}

// Frames are ignored here; the test needs only the end signal and then asks the library for the
// stream information.
struct ParseResult {
    platform::Event ended{true, false};
    static int OnFrame(int, uint64_t, uint64_t, const MediaFrameHeader*, const uint8_t*, uint64_t, void*) { return 0; }
    static int OnEnd(int, const ParseEndInfo*, void* user)
    {
        static_cast<ParseResult*>(user)->ended.Set();
        return 0;
    }
};

// The library and the temporary directory are set up once for the whole suite and shared by its
// clips. The release comes before the directory is removed.
class Corpus : public testing::TestWithParam<Clip> {
protected:
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<testsupport::TempDir>("sps_corpus");
        ASSERT_EQ(Parse_Initialize(), 0);
    }
    static void TearDownTestSuite()
    {
        Parse_Release();
        dir_.reset();
    }
    static std::unique_ptr<testsupport::TempDir> dir_;
};
std::unique_ptr<testsupport::TempDir> Corpus::dir_;

// Takes ffprobe's answer as the reference and compares three readers with it: the cropped picture
// information, the raw SPS record and a full pushed parse. Each comparison is done with both start
// code lengths.
TEST_P(Corpus, SizeProfileAndLevelAsFfprobeReports)
{
    const Clip& c = GetParam();
    const std::string clip = dir_->file(std::string(c.name) + (c.hevc ? ".hevc" : ".h264"));
    // An even-sized source cropped to the wanted size, so odd sizes work.
    const std::string src = "testsrc2=size=" + std::to_string(c.width + c.width % 2) + "x" +
                            std::to_string(c.height + c.height % 2) + ":rate=25";
    // The pixel format is set before the crop, so that an odd size is cut from full-resolution
    // chroma: 321x241 starts as a 322x242 source and loses one column and one row in yuv444p.
    std::vector<std::string> cmd = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", src,
                                    "-vf", std::string("format=") + c.pix_fmt + ",crop=" + std::to_string(c.width) + ":" + std::to_string(c.height) + ":0:0",
                                    "-frames:v", std::to_string(c.frames), "-c:v", c.hevc ? "libx265" : "libx264",
                                    "-preset", "ultrafast"};
    if (c.hevc)
        cmd.insert(cmd.end(), {"-x265-params", "log-level=error"});
    cmd.insert(cmd.end(), c.encoder_args.begin(), c.encoder_args.end());
    cmd.insert(cmd.end(), {"-f", c.hevc ? "hevc" : "h264", clip});
    const testsupport::RunResult made = testsupport::Run(cmd);
    ASSERT_EQ(made.status, 0) << "ffmpeg could not make " << c.name << ": " << made.err;

    const std::string probe = testsupport::Probe(clip, "stream=width,height,profile,level", false, "v:0");
    ASSERT_FALSE(probe.empty());
    const int width = std::stoi(testsupport::ProbeValue(probe, "width"));
    const int height = std::stoi(testsupport::ProbeValue(probe, "height"));
    const std::string profile_name = testsupport::ProbeValue(probe, "profile");
    const int profile = ProfileNumber(c.hevc, profile_name);
    // Compared as the raw SPS number, without scaling: level 3.0 is 30 in H.264 but 90 in H.265.
    const int level = std::stoi(testsupport::ProbeValue(probe, "level"));
    ASSERT_EQ(width, c.width) << "ffprobe disagrees with the clip asked for";
    ASSERT_NE(profile, -1) << profile_name;

    std::vector<framebuilder::AccessUnit> aus;
    ASSERT_TRUE(framebuilder::ReadAnnexB(clip, c.hevc ? "hevc" : "h264", aus));
    // The SPS travels with the key picture, and the loop below takes it from this first unit.
    ASSERT_TRUE(aus[0].key);
    const uint8_t codec = c.hevc ? MEDIA_CODEC_H265 : MEDIA_CODEC_H264;
    for (const int start_code : {3, 4}) {
        SCOPED_TRACE(std::to_string(start_code) + "-byte start codes");
        const std::vector<uint8_t> payload =
            start_code == 4 ? framebuilder::FourByteStartCodes(aus[0].data) : ThreeByteStartCodes(aus[0].data);
        const std::vector<uint8_t> frame = testsupport::MakeFrame(MEDIA_FRAME_TYPE_KEY, codec, 0, payload);
        int offset = 0, length = 0, kind = 0;
        ASSERT_EQ(get_sps_info_from_frame(frame.data(), int(frame.size()), &offset, &length, &kind), 0);
        EXPECT_EQ(kind, c.hevc ? NALSCOPE_KIND_H265 : NALSCOPE_KIND_H264);
        // The reported range is taken to begin four bytes before the NAL unit for both start code
        // lengths, so the same 4 is added to the offset and taken off the length.
        const uint8_t* nal = frame.data() + offset + 4;
        SpsPictureInfo info{};
        ASSERT_EQ(get_picture_info_from_sps(nal, unsigned(length - 4), kind, &info), 0);
        EXPECT_EQ(info.width, width);
        EXPECT_EQ(info.height, height);
        EXPECT_EQ(info.profile, profile);
        EXPECT_EQ(info.level, level);
        // The raw records hold the coded size, before cropping.
        if (c.hevc) {
            H265SpsInfo raw{};
            // This export also needs equal luma and chroma bit depths and at least 20 bytes to
            // return 0, so a new clip with mixed depths would fail here.
            ASSERT_EQ(h265_parse_sequence_parameter_set(nal, unsigned(length - 4), &raw), 0);
            EXPECT_EQ(+raw.width, info.coded_width);
            EXPECT_EQ(raw.profile, profile);
            EXPECT_EQ(raw.level, level);
        } else {
            H264SpsInfo raw{};
            // The H.264 export takes its length in bits and the record first; the H.265 one takes
            // bytes and the record last.
            ASSERT_EQ(h264_parse_sequence_parameter_set(&raw, nal, (length - 4) * 8), 0);
            // Rounds up to whole macroblocks: (1366 + 15) / 16 * 16 = 1376. The unary plus passes
            // a promoted copy of the field, so the macro does not bind a reference to it. The
            // height is not rounded the same way, because interlaced streams count it in units of
            // 32 lines.
            EXPECT_EQ(+raw.width, (width + 15) / 16 * 16);
            EXPECT_EQ(+raw.height, info.coded_height);
            EXPECT_EQ(raw.profile_idc, profile);
            EXPECT_EQ(raw.frame_mbs_only_flag, info.interlaced ? 0 : 1);
        }

        // The same frames through a pushed parse.
        framebuilder::BuildOptions opt;
        opt.video_codec = codec;
        opt.four_byte_start_codes = start_code == 4;
        // A copy, because the 3-byte pass rewrites the data while the 4-byte pass still needs the
        // units as they were read.
        std::vector<framebuilder::AccessUnit> units = aus;
        if (start_code == 3)
            for (auto& au : units)
                au.data = ThreeByteStartCodes(au.data);
        const std::vector<uint8_t> stream = framebuilder::Serialize(framebuilder::BuildFrames(units, {}, opt), true);
        ParseResult result;
        int h = -1;
        ASSERT_EQ(Parse_CreateStreamEx(&h, 0, ParseResult::OnFrame, ParseResult::OnEnd, &result), 0);
        ASSERT_EQ(Parse_Input(h, stream.data(), int(stream.size())), 0);
        // Without this call the parse would keep waiting for more input and the end event would
        // not come.
        ASSERT_EQ(Parse_InputEnd(h), 0);
        ASSERT_TRUE(result.ended.Wait(30000));
        StreamInformation si;
        // Has to come before Parse_Destroy, since a freed handle has no information to return. The
        // size here is the cropped one, equal to ffprobe's and not to the coded size in the raw
        // records.
        ASSERT_EQ(Parse_GetInformation(h, &si), 0);
        EXPECT_EQ(si.width, width);
        EXPECT_EQ(si.height, height);
        EXPECT_EQ(si.video_codec, codec);
        EXPECT_EQ(Parse_Destroy(h), 0);
    }
}

// The lambda replaces GoogleTest's default index with the clip's name, so a single clip can be
// picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Ffmpeg, Corpus, testing::ValuesIn(kClips),
                         [](const testing::TestParamInfo<Clip>& i) { return std::string(i.param.name); });

}  // namespace
