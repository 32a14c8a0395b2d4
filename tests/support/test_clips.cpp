/*
 * Turns fixture clips into frames: the video's access units and, when named, the audio's blocks
 * are read first, then BuildFrames joins them under options whose codecs follow the file names'
 * endings.
 */
#include "test_clips.h"

#include <gtest/gtest.h>

namespace testsupport {

std::string ClipPath(const std::string& name) { return std::string(TALVORO_FIXTURE_DIR) + "/clips/" + name; }

std::vector<framebuilder::Frame> ClipFrames(const std::string& video, const std::string& audio,
                                            framebuilder::BuildOptions options)
{
    const bool hevc = video.ends_with(".hevc");
    std::vector<framebuilder::AccessUnit> aus;
    std::string err;
    // A failed EXPECT_TRUE does not leave the function, so building goes on with whatever aus
    // holds.
    EXPECT_TRUE(framebuilder::ReadAnnexB(ClipPath(video), hevc ? "hevc" : "h264", aus, &err)) << err;
    options.video_codec = hevc ? MEDIA_CODEC_H265 : MEDIA_CODEC_H264;
    options.audio_codec = audio.ends_with(".ulaw") ? MEDIA_CODEC_G711U : MEDIA_CODEC_G711A;
    std::vector<std::vector<uint8_t>> blocks;
    if (!audio.empty())
        blocks = framebuilder::ReadG711Blocks(ClipPath(audio));
    return framebuilder::BuildFrames(aus, blocks, options);
}

}  // namespace testsupport
