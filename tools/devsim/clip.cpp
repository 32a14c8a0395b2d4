/*
 * Loads one pass of a clip for the simulator to loop. LoadClip checks the names, takes the codecs
 * from the file endings, reads the video and optional audio and has framebuilder turn them into
 * frames. It then indexes the key frames, adds up the bytes and the duration, and calls
 * MakeHeaderBlock, which relies on that index. On failure it returns null with a text in error.
 */
#include "clip.h"

#include "analysis.h"

#include <algorithm>
#include <cstring>

namespace devsim {

namespace {

bool EndsWith(const std::string& s, const char* tail)
{
    const size_t n = std::strlen(tail);
    // The size is tested first, since the subtraction would wrap for a string shorter than the
    // tail.
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The default block with the shown picture size of the first key frame; the
// first three description bytes keep the default's values.
void MakeHeaderBlock(Clip& clip)
{
    uint8_t block[STREAM_HEADER_BLOCK_SIZE];
    stream_header_block_default(block);
    // Needs at least one key frame; LoadClip checks that before calling.
    const framebuilder::Frame& key = clip.frames[clip.keys.front()];
    const auto codec = media_codec_is_h264(key.header.codec) ? Nalscope::Codec::H264 : Nalscope::Codec::H265;
    Nalscope::NalUnit sps;
    SpsPictureInfo info{};
    if (Nalscope::FindLeadingSps(codec, key.payload.data(), key.payload.size(), &sps) &&
        Nalscope::GetPictureInfo(codec, sps.data, sps.size, &info) == Nalscope::SpsError::None) {
        // Seven bytes from offset 12 are taken over, then width and height replace bytes 3 to 6; a
        // width of 1920 is stored as 0x80 0x07. If no SPS can be read, the default block stays and
        // the clip's size remains 0.
        uint8_t description[7];
        std::memcpy(description, block + 12, 7);
        media_wr_le16(description + 3, uint16_t(info.width));
        media_wr_le16(description + 5, uint16_t(info.height));
        clip.width = info.width;
        clip.height = info.height;
        stream_header_block_encode(description, block);
    }
    std::memcpy(clip.header_block.data(), block, sizeof block);
}

}  // namespace

std::shared_ptr<const Clip> LoadClip(const std::string& dir, const ClipSpec& spec, std::string* error)
{
    // Checked before a path is built. An empty audio name passes, as it means a clip without
    // sound.
    for (const std::string* name : {&spec.video, &spec.audio})
        if (name->find('/') != std::string::npos || *name == "." || *name == "..") {
            *error = "clip names may not contain '/': " + *name;
            return nullptr;
        }
    framebuilder::BuildOptions opt;
    opt.start_seconds = 0;
    // Stamps must start at 0 because the last one is used as a length: 86400 plus a tick of 3600
    // is 90000 ticks, or 1000000 microseconds.
    opt.start_stamp = 0;
    std::string format;
    if (EndsWith(spec.video, ".h264")) {
        format = "h264";
        opt.video_codec = MEDIA_CODEC_H264;
    } else if (EndsWith(spec.video, ".hevc") || EndsWith(spec.video, ".h265")) {
        format = "hevc";
        opt.video_codec = MEDIA_CODEC_H265;
    } else {
        *error = "unknown video clip kind: " + spec.video;
        return nullptr;
    }
    std::vector<framebuilder::AccessUnit> video;
    if (!framebuilder::ReadAnnexB(dir + "/" + spec.video, format, video, error))
        return nullptr;
    std::vector<std::vector<uint8_t>> audio;
    if (!spec.audio.empty()) {
        // Any ending other than .ulaw is read as A-law.
        opt.audio_codec = EndsWith(spec.audio, ".ulaw") ? MEDIA_CODEC_G711U : MEDIA_CODEC_G711A;
        audio = framebuilder::ReadG711Blocks(dir + "/" + spec.audio);
        if (audio.empty()) {
            *error = "cannot read audio clip " + spec.audio;
            return nullptr;
        }
        // Audio stops with the video of the pass, so the loop stays in step.
        audio.resize(std::min(audio.size(), video.size()));
    }
    auto clip = std::make_shared<Clip>();
    clip->frames = framebuilder::BuildFrames(video, audio, opt);
    for (size_t i = 0; i < clip->frames.size(); ++i) {
        const framebuilder::Frame& f = clip->frames[i];
        if (f.header.frame_type == MEDIA_FRAME_TYPE_KEY)
            clip->keys.push_back(i);
        // Counts the frame header along with the payload.
        clip->bytes += MEDIA_FRAME_HEADER_SIZE + f.payload.size();
    }
    // The first frame has to be a key frame, so that each new pass starts with a picture that can
    // be decoded by itself.
    if (clip->keys.empty() || clip->keys.front() != 0) {
        *error = "a clip must start with a key frame: " + spec.video;
        return nullptr;
    }
    // 90 kHz ticks: one more frame interval after the last stamp.
    clip->pass_us = (int64_t(clip->frames.back().header.time_stamp) + opt.tick) * 100 / 9;
    MakeHeaderBlock(*clip);
    return clip;
}

}  // namespace devsim
