// Writes the seed corpus of writer_fuzz: the first frames of the fixture
// clips with audio, and streams from the writer's unit-test cases. Each
// seed is one option byte and a stream of the frame format. Run by hand:
//   muxwell_make_writer_seeds tests/media_stream/converter/fuzz/corpus tests/fixtures/clips
#include "frame_builder.h"
#include "media_test_support.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace testsupport;
using Bytes = std::vector<uint8_t>;

namespace {

// Writes one seed file: the option byte first, then the stream straight after it. Creating a
// directory that already exists does nothing, so every call can pass the same path, and a seed of
// the same name is replaced.
void Put(const fs::path& dir, const std::string& name, uint8_t options, const Bytes& stream)
{
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary);
    out.put(char(options));
    out.write(reinterpret_cast<const char*>(stream.data()), long(stream.size()));
}

// Builds a unit of size bytes in total, header included, so Nal({0x65, 0x88}, 24) is 2 header
// bytes and 22 of filler. The filler 0xA5 cannot form a start code. A header longer than size is
// kept whole, because max never lets the resize cut it.
Bytes Nal(std::initializer_list<uint8_t> header, size_t size)
{
    Bytes b(header);
    b.resize(std::max(size, b.size()), 0xA5);
    return b;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const fs::path out(argv[1]);
    const fs::path clips(argv[2]);
    struct Clip {
        const char* file;
        const char* format;
        uint8_t codec;
        const char* audio;
        uint8_t audio_codec;
    };
    for (const Clip& c : {Clip{"h264_352x288_baseline.h264", "h264", MEDIA_CODEC_H264, "tone.alaw", MEDIA_CODEC_G711A},
                          Clip{"h264_640x360_slices.h264", "h264", MEDIA_CODEC_H264, "tone.ulaw", MEDIA_CODEC_G711U},
                          Clip{"h265_352x288_main.hevc", "hevc", MEDIA_CODEC_H265, "tone.alaw", MEDIA_CODEC_G711A}}) {
        std::vector<framebuilder::AccessUnit> video;
        framebuilder::ReadAnnexB((clips / c.file).string(), c.format, video);
        // The min matters for a clip of fewer than three access units: a plain resize(3) would add
        // empty ones.
        video.resize(std::min<size_t>(video.size(), 3));
        auto audio = framebuilder::ReadG711Blocks((clips / c.audio).string(), 80);
        audio.resize(3);
        framebuilder::BuildOptions o;
        o.video_codec = c.codec;
        o.audio_codec = c.audio_codec;
        o.four_byte_start_codes = false;
        Put(out, "clip_" + fs::path(c.file).stem().string(), 0x30,
            framebuilder::Serialize(framebuilder::BuildFrames(video, audio, o)));
    }

    H264SpsFields f;
    // Both sizes count 16-pixel macroblocks less one: (19 + 1) * 16 = 320 wide and (14 + 1) * 16 =
    // 240 high.
    f.pic_width_in_mbs_minus1 = 19;
    f.pic_height_in_map_units_minus1 = 14;
    const Bytes sps = BuildH264Sps(f), pps = Nal({0x68, 0xEE, 0x3C, 0x80}, 4);
    const Bytes idr = Nal({0x65, 0x88}, 24), slice = Nal({0x41, 0x9A}, 16), aud = Nal({0x09, 0xF0}, 2);
    Bytes s;
    Append(s, HeaderBlock());
    Append(s, MakeFrame(MEDIA_FRAME_TYPE_KEY, 0, 0, AnnexB({{4, aud}, {4, sps}, {3, pps}, {3, idr}, {3, idr}})));
    Append(s, MakeFrame(MEDIA_FRAME_TYPE_AUDIO, 1, 0, Bytes(160, 0x55)));
    // A video frame with a delimiter and no slice, followed by a slice frame with the same 3003.
    Append(s, MakeFrame(MEDIA_FRAME_TYPE_VIDEO, 0, 3003, AnnexB({{4, aud}})));
    Append(s, MakeFrame(MEDIA_FRAME_TYPE_VIDEO, 0, 3003, AnnexB({{4, slice}})));
    Append(s, MakeFrame(MEDIA_FRAME_TYPE_AUDIO, 2, 3003, Bytes(320, 0x55)));
    // The second key frame brings a different SPS, built from default fields, and steps back from
    // 3003 to 0.
    Append(s, MakeFrame(MEDIA_FRAME_TYPE_KEY, 0, 0, AnnexB({{4, BuildH264Sps({})}, {4, pps}, {4, idr}})));
    Put(out, "h264_sets_delimiters_stamps", 0x3A, s);

    H265SpsFields g;
    g.pic_width_in_luma_samples = 320;
    g.pic_height_in_luma_samples = 240;
    s.clear();
    // The H.265 type is the first byte shifted right by one: 0x40 gives 32 (VPS), 0x44 gives 34
    // (PPS), 0x4E gives 39 (prefix SEI), 0x26 gives 19 (an IDR slice) and 0x50 gives 40 (suffix
    // SEI). Unlike the seed before, this one has no HeaderBlock in front.
    Append(s, MakeFrame(MEDIA_FRAME_TYPE_KEY, 4, 0,
                        AnnexB({{4, Nal({0x40, 0x01, 0x0C, 0x01}, 24)}, {4, BuildH265Sps(g)},
                                {4, Nal({0x44, 0x01, 0xC1}, 6)}, {4, Nal({0x4E, 0x01}, 8)}, {4, Nal({0x26, 0x01}, 30)},
                                {3, Nal({0x50, 0x01}, 8)}})));
    Append(s, MakeFrame(MEDIA_FRAME_TYPE_VIDEO, 4, 3600, AnnexB({{4, Nal({0x02, 0x01}, 20)}})));
    // An H.264 slice in the middle of H.265, with no H.264 parameter sets anywhere in this seed.
    Append(s, MakeFrame(MEDIA_FRAME_TYPE_VIDEO, 0, 7200, AnnexB({{4, slice}})));
    Put(out, "h265_then_h264", 0x01, s);
    return 0;
}
