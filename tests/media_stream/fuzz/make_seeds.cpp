// Writes the seed corpus of the fuzz targets into
// <dir>/{sps,scanner,splitter,writer,recovery} from the unit tests' cases
// and the fixture clips. Run by hand only:
//   fuzz_make_seeds tests/media_stream/fuzz/corpus tests/fixtures/clips
#include "box_reader.h"
#include "frame_builder.h"
#include "journal_files.h"
#include "media_test_support.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// The stream is a temporary, so the file is flushed and closed when the statement ends. An
// existing seed of the same name is replaced, so names must stay unique within a folder.
void Put(const fs::path& dir, const std::string& name, const std::vector<uint8_t>& bytes)
{
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}

// Gives the first access unit read from the clip, or an empty buffer when there is none; main then
// writes empty seeds for that clip.
std::vector<uint8_t> FirstKeyUnit(const std::string& clip, const char* format)
{
    std::vector<framebuilder::AccessUnit> aus;
    framebuilder::ReadAnnexB(clip, format, aus);
    return aus.empty() ? std::vector<uint8_t>{} : aus[0].data;
}

// The NAL unit of the given type in an Annex-B buffer, without start code.
std::vector<uint8_t> Unit(const std::vector<uint8_t>& annexb, bool hevc, int type)
{
    // The bound keeps one byte after the start code readable, so the type byte at b exists.
    for (size_t i = 0; i + 3 < annexb.size(); ++i) {
        if (annexb[i] != 0 || annexb[i + 1] != 0 || annexb[i + 2] != 1)
            continue;
        const size_t b = i + 3;
        // H.264 keeps the type in the low five bits (0x67 gives 7), H.265 in the six bits below
        // the top one (0x42 gives 33).
        const int t = hevc ? (annexb[b] >> 1) & 0x3F : annexb[b] & 0x1F;
        if (t != type)
            continue;
        // The unit ends before 00 00 00 or 00 00 01, so the leading zero of a following 4-byte
        // start code is left out.
        size_t e = b;
        while (e + 2 < annexb.size() && !(annexb[e] == 0 && annexb[e + 1] == 0 && annexb[e + 2] <= 1))
            ++e;
        // With no start code after it the loop stops two bytes short of the end, so the unit is
        // stretched to take them in.
        if (e + 2 >= annexb.size())
            e = annexb.size();
        return {annexb.begin() + long(b), annexb.begin() + long(e)};
    }
    return {};
}

// Builds one closed recording in memory and derives most seeds from it by cutting it at box
// positions and changing a few bytes. The positions come from the parsed boxes, so they follow
// when the test recording's layout changes.
void RecoverySeeds(const fs::path& dir)
{
    // 1.5 s in mdat boxes of half a second, a key picture each half second.
    mp4test::TestRecording r{.gather_ms = 500, .pictures = 38, .key_every = 13, .picture_bytes = 20,
                             .picture_step = 8, .audio_bytes = 16};
    const std::vector<uint8_t> closed = mp4test::WriteTestRecording(r);
    std::vector<mp4test::Box> top;
    std::string why;
    if (!mp4test::ParseFile(closed, top, why))
        return;
    // These point into top, which must not change from here on.
    std::vector<const mp4test::Box*> free, mdat;
    const mp4test::Box* moov = nullptr;
    for (const auto& b : top) {
        if (b.type == "free")
            free.push_back(&b);
        if (b.type == "mdat")
            mdat.push_back(&b);
        if (b.type == "moov")
            moov = &b;
    }
    // The cuts below need the moov and a third mdat; without them no recovery seed is written.
    if (!moov || mdat.size() < 3)
        return;
    // Box offsets count from the start of the file, so they stay valid as indexes in any prefix
    // that reaches them.
    auto cut = [&](uint64_t at) { return std::vector<uint8_t>(closed.begin(), closed.begin() + long(at)); };
    Put(dir, "closed", closed);
    Put(dir, "no_moov", cut(moov->offset));
    Put(dir, "one_byte_after_ftyp", cut(top[0].end() + 1));
    Put(dir, "inside_first_sample", cut(mdat[0]->body() + 10));
    Put(dir, "inside_second_journal_record", cut(free[1]->body() + 20));
    // A box header starts with a 4-byte size and a 4-byte type, so this cut leaves the whole size
    // and only the first letter of the type.
    Put(dir, "inside_second_mdat_header", cut(mdat[1]->offset + 5));
    // Takes the middle of the box body plus one: a body from 1000 to 1200 is cut at 1101.
    Put(dir, "inside_a_sample_of_the_third_mdat", cut((mdat[2]->body() + mdat[2]->end()) / 2 + 1));
    Put(dir, "inside_trailing_moov", cut(moov->offset + moov->size / 2));
    std::vector<uint8_t> b = cut(moov->offset);
    // Flips a single bit and leaves all lengths as they were, so the damage shows only in the
    // content.
    b[free.back()->end() - 9] ^= 0x20;
    Put(dir, "corrupt_last_record", b);
    b = cut(moov->offset);
    b[free.back()->body() + 5] = 0x7F;
    Put(dir, "last_record_length_past_its_box", b);
    b = cut(moov->offset);
    // The header of the last free box survives; its body and everything up to the moov's place
    // become zeros.
    std::fill(b.begin() + long(free.back()->body()), b.end(), 0);
    Put(dir, "zeroed_tail", b);
    // A recovery killed after it shortened the torn mdat's size field.
    b = cut(mdat[2]->body() + 60);
    // The size is big-endian, 8 bytes of header and 16 of body. The file holds 60 bytes after the
    // header, so 44 of them now lie past the end the box claims.
    b[mdat[2]->offset] = 0;
    b[mdat[2]->offset + 1] = 0;
    b[mdat[2]->offset + 2] = 0;
    b[mdat[2]->offset + 3] = 8 + 16;
    Put(dir, "short_mdat_then_torn_sample", b);
    // Only the layout changes; the other settings of the recording above are kept.
    r.journal = false;
    Put(dir, "default_layout", mp4test::WriteTestRecording(r));
    // Read as a box header, the first four letters give a size of about 1.9 billion in a file of 8
    // bytes.
    Put(dir, "text", {'p', 'a', 'r', 't', 'i', 'a', 'l', '\n'});
    // Once read with an empty buffer: a free box with no body after ftyp.
    b = cut(top[0].end());
    // A size of 8 covers just the header, which leaves a body of zero bytes.
    b.insert(b.end(), {0, 0, 0, 8, 'f', 'r', 'e', 'e'});
    Put(dir, "empty_free_box", b);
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
    } list[] = {{"h264_352x288_baseline.h264", "h264"}, {"h264_640x360_high.h264", "h264"},
                {"h264_640x360_slices.h264", "h264"}, {"h265_352x288_main.hevc", "hevc"},
                {"h265_640x360_main.hevc", "hevc"}};
    for (const Clip& c : list) {
        const bool hevc = std::string(c.format) == "hevc";
        const std::vector<uint8_t> key = FirstKeyUnit((clips / c.file).string(), c.format);
        // 7 and 33 are the SPS unit types of H.264 and H.265.
        Put(out / "sps", std::string(c.file) + ".sps", Unit(key, hevc, hevc ? 33 : 7));
        // Caps the seed at 300 bytes, which may cut a unit in the middle; a shorter access unit is
        // kept whole.
        std::vector<uint8_t> head(key.begin(), key.begin() + long(std::min<size_t>(key.size(), 300)));
        Put(out / "scanner", std::string(c.file) + ".key", head);
    }

    H264SpsFields f;
    // Sizes are in macroblocks of 16 minus one: 120 by 68 gives 1920x1088. In 4:2:0 frames a crop
    // step is two rows, so an offset of 4 removes 8 and leaves 1080.
    f.pic_width_in_mbs_minus1 = 119;
    f.pic_height_in_map_units_minus1 = 67;
    f.frame_cropping_flag = true;
    f.frame_crop_bottom_offset = 4;
    Put(out / "sps", "h264_main_1080_crop", BuildH264Sps(f));
    // Size and cropping carry over from the seed above, as f is not reset here.
    f.profile_idc = 244;
    f.chroma_format_idc = 3;
    f.seq_scaling_matrix_present_flag = true;
    // 4:4:4 has twelve scaling lists where the other chroma formats have eight.
    f.seq_scaling_list_present_flag = std::vector<bool>(12, true);
    // In 4:4:4 a crop step is one row, so 8 is needed to remove the same 8 rows.
    f.frame_crop_bottom_offset = 8;
    Put(out / "sps", "h264_444_scaling_lists", BuildH264Sps(f));
    f = H264SpsFields{};
    // The cycle count and its offsets are present in an SPS only with order count type 1.
    f.pic_order_cnt_type = 1;
    f.num_ref_frames_in_pic_order_cnt_cycle = 7;
    // Without frame-only coding a map unit covers two macroblock rows: 18 * 16 * 2 gives 576 rows,
    // and 45 * 16 gives 720 columns.
    f.frame_mbs_only_flag = false;
    f.pic_width_in_mbs_minus1 = 44;
    f.pic_height_in_map_units_minus1 = 17;
    Put(out / "sps", "h264_poc1_interlaced", BuildH264Sps(f));
    f = H264SpsFields{};
    // 4095 * 16 by 1024 * 16 gives 65520x16384.
    f.pic_width_in_mbs_minus1 = 4094;
    f.pic_height_in_map_units_minus1 = 1023;
    Put(out / "sps", "h264_escaped_sizes", BuildH264Sps(f));
    H265SpsFields g;
    g.pic_width_in_luma_samples = 1368;
    g.pic_height_in_luma_samples = 768;
    g.conformance_window_flag = true;
    // One step is two columns in 4:2:0, so 1368 becomes 1366.
    g.conf_win_right_offset = 1;
    Put(out / "sps", "h265_1366x768_window", BuildH265Sps(g));
    g = H265SpsFields{};
    // Three sub-layers put extra profile and level data ahead of the picture size, which a parser
    // must step over to find it.
    g.sps_max_sub_layers_minus1 = 2;
    g.sub_layer_profile_present = true;
    g.sub_layer_level_present = true;
    g.chroma_format_idc = 3;
    g.bit_depth_luma_minus8 = 2;
    Put(out / "sps", "h265_sub_layers_444", BuildH265Sps(g));
    // After the level byte come 32 zero bits and then a one; a valid Exp-Golomb code has at most
    // 31 leading zeros.
    Put(out / "sps", "ue_32_zeros", {0x67, 0x64, 0, 0x28, 0, 0, 0, 0, 0x80});

    const std::vector<uint8_t> sps = BuildH264Sps(H264SpsFields{});
    const std::vector<uint8_t> pps{0x68, 0xEE, 0x3C, 0x80};
    const std::vector<uint8_t> idr{0x65, 0x88, 0x84, 0x21};
    Put(out / "scanner", "sei_sps_pps_idr_mixed", AnnexB({{3, {0x06, 5, 1, 0x80}}, {4, sps}, {3, pps}, {3, idr}}));
    // The scanner target accepts start codes of 3 or 4 bytes only, so the extra zero must stay
    // outside.
    Put(out / "scanner", "five_byte_start", [&] { auto b = AnnexB({{4, sps}, {3, idr}}); b.insert(b.begin(), 0); return b; }());
    // Two start codes follow each other with nothing between them; the last unit, 67 00 00 03, is
    // followed by zeros that must not count as its data.
    Put(out / "scanner", "zeros_and_empty_units", {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0x67, 0, 0, 3, 0, 0, 0});

    // Splitter inputs: three bytes of buffer and piece choice, then a stream.
    auto stream = [](uint8_t cap, uint8_t piece, uint8_t seed, const std::vector<uint8_t>& s) {
        // The splitter target reads these as a buffer of 64 << (cap % 8) bytes, pieces of at most
        // 1 + 4 * piece, and a generator seed. For 5 and 10 that is 2048 and 41 bytes.
        std::vector<uint8_t> b{cap, piece, seed};
        b.insert(b.end(), s.begin(), s.end());
        return b;
    };
    std::vector<uint8_t> three = HeaderBlock();
    Append(three, MakeFrame(1, 0, 0, 100));
    Append(three, MakeFrame(8, 1, 0, 40));
    Append(three, MakeFrame(2, 0, 3600, 100));
    Append(three, MakeFrame(2, 0, 7200, 0));
    Put(out / "splitter", "block_video_audio", stream(5, 10, 1, three));
    // 0x85 picks the same 2048-byte buffer as 5, and its top bit also runs the threaded splitter.
    Put(out / "splitter", "block_video_audio_threaded", stream(0x85, 3, 9, three));
    std::vector<uint8_t> dirty = three;
    // The fixed offsets rely on a 19-byte header block and a first frame of 128 bytes, so the
    // garbage falls between two frames. Change them along with either size.
    dirty.insert(dirty.begin() + 19 + 128, {0xDE, 0xAD, 0, 0, 1, 0xB5});
    // Added to a 28-byte frame header in 32 bits, this length would wrap to 12.
    media_wr_le32(dirty.data() + 19 + 24, 0xFFFFFFF0u);
    Put(out / "splitter", "garbage_and_corrupt_length", stream(4, 60, 3, dirty));
    std::vector<uint8_t> big = MakeFrame(1, 4, 0, 7000);
    Append(big, MakeFrame(2, 4, 3000, 8000));
    Append(big, MakeFrame(2, 4, 6000, 30));
    // 7 selects the largest buffer, 8192 bytes, which cannot hold the first two frames together.
    Put(out / "splitter", "frames_near_the_buffer_size", stream(7, 255, 5, big));
    std::vector<uint8_t> audio;
    for (int i = 0; i < 20; ++i)
        Append(audio, MakeFrame(8, 2, uint32_t(i) * 2880, 160));
    Put(out / "splitter", "audio_only_fills_buffer", stream(0x83, 20, 7, audio));
    std::vector<uint8_t> cut = three;
    cut.resize(cut.size() - 60);
    Put(out / "splitter", "cut_off_last_frame", stream(1, 1, 11, cut));

    std::vector<framebuilder::AccessUnit> aus;
    framebuilder::ReadAnnexB((clips / "h264_352x288_baseline.h264").string(), "h264", aus);
    // The minimum keeps resize from adding empty units when the clip has fewer than four.
    aus.resize(std::min<size_t>(aus.size(), 4));
    for (auto& au : aus)
        au.data.resize(std::min<size_t>(au.data.size(), 400));
    const auto tone = framebuilder::ReadG711Blocks((clips / "tone.alaw").string(), 80);
    // The tone clip must give at least four blocks.
    std::vector<std::vector<uint8_t>> a(tone.begin(), tone.begin() + 4);
    Put(out / "splitter", "clip_h264_alaw", stream(6, 90, 13, framebuilder::Serialize(framebuilder::BuildFrames(aus, a, {}), true)));

    // MP4 writer inputs: an option byte (mdat size, frame rate), then a stream.
    auto options = [](uint8_t o, const std::vector<uint8_t>& s) {
        std::vector<uint8_t> b{o};
        b.insert(b.end(), s.begin(), s.end());
        return b;
    };
    struct AvClip {
        const char* file;
        const char* format;
        uint8_t codec;
        const char* audio;
        uint8_t audio_codec;
    };
    for (const AvClip& c : {AvClip{"h264_352x288_baseline.h264", "h264", 0, "tone.alaw", 1},
                            AvClip{"h264_640x360_slices.h264", "h264", 0, "tone.ulaw", 2},
                            AvClip{"h265_352x288_main.hevc", "hevc", 4, "tone.alaw", 1}}) {
        std::vector<framebuilder::AccessUnit> video;
        framebuilder::ReadAnnexB((clips / c.file).string(), c.format, video);
        video.resize(std::min<size_t>(video.size(), 3));
        auto sound = framebuilder::ReadG711Blocks((clips / c.audio).string(), 80);
        sound.resize(3);
        framebuilder::BuildOptions o;
        o.video_codec = c.codec;
        o.audio_codec = c.audio_codec;
        o.four_byte_start_codes = false;
        Put(out / "writer", "clip_" + fs::path(c.file).stem().string(),
            options(0x30, framebuilder::Serialize(framebuilder::BuildFrames(video, sound, o))));
    }
    f = H264SpsFields{};
    // 20 by 15 macroblocks, a picture of 320x240.
    f.pic_width_in_mbs_minus1 = 19;
    f.pic_height_in_map_units_minus1 = 14;
    const std::vector<uint8_t> aud{0x09, 0xF0}, slice(16, 0x41);
    std::vector<uint8_t> s = HeaderBlock();
    // One payload with a delimiter, both parameter sets and two IDR slices.
    Append(s, MakeFrame(1, 0, 0, AnnexB({{4, aud}, {4, BuildH264Sps(f)}, {3, pps}, {3, idr}, {3, idr}})));
    Append(s, MakeFrame(8, 1, 0, std::vector<uint8_t>(160, 0x55)));
    // A frame with a delimiter and no picture data, sharing its stamp with the slice frame that
    // follows.
    Append(s, MakeFrame(2, 0, 3003, AnnexB({{4, aud}})));
    Append(s, MakeFrame(2, 0, 3003, AnnexB({{4, slice}})));
    Append(s, MakeFrame(8, 2, 3003, std::vector<uint8_t>(320, 0x55)));
    // The stamp returns to 0 and the SPS is now the one built from default fields.
    Append(s, MakeFrame(1, 0, 0, AnnexB({{4, sps}, {4, pps}, {4, idr}})));
    Put(out / "writer", "h264_sets_delimiters_stamps", options(0x3A, s));
    g = H265SpsFields{};
    g.pic_width_in_luma_samples = 320;
    g.pic_height_in_luma_samples = 240;
    // Unlike the seed above, this stream starts straight with a frame and has no header block.
    s.clear();
    Append(s, MakeFrame(1, 4, 0,
                        AnnexB({{4, {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF}}, {4, BuildH265Sps(g)}, {4, {0x44, 0x01, 0xC1}},
                                {4, {0x4E, 0x01, 0x05}}, {4, {0x26, 0x01, 0xAF, 0x10}}, {3, {0x50, 0x01, 0x05}}})));
    Append(s, MakeFrame(2, 4, 3600, AnnexB({{4, {0x02, 0x01, 0xD0, 0x09}}})));
    // The codec changes in mid-stream, and the H.264 slice comes without parameter sets.
    Append(s, MakeFrame(2, 0, 7200, AnnexB({{4, slice}})));
    Put(out / "writer", "h265_then_h264", options(0x01, s));

    RecoverySeeds(out / "recovery");
    return 0;
}
