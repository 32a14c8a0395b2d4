// framebuilder: makes a raw recording (FrameStreamFile) from an Annex-B
// clip and optional raw G.711 audio.
//   framebuilder -v clip.h264 [-a tone.alaw] [-l loops] [--keep-start-codes] -o out.raw
#include "frame_builder.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool EndsWith(const std::string& s, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    // The length test comes first because size() - n is unsigned and would wrap for a string
    // shorter than the suffix.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

int Usage()
{
    std::fprintf(stderr, "usage: framebuilder -v clip.h264|clip.hevc [-a audio.alaw|audio.ulaw] [-l loops] "
                         "[--keep-start-codes] -o out.raw\n");
    return 2;
}

}  // namespace

// Returns 2 for bad arguments, 1 when reading or writing fails and 0 on success.
int main(int argc, char** argv)
{
    std::string video, audio, out;
    framebuilder::BuildOptions opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the following argument and moves i past it, so the loop doesn't read it as an
        // option. At the end of the line it gives an empty string: a last "-v" then leads to the
        // usage text, and a last "-l" becomes 0, which is raised to 1 loop.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "-v")
            video = next();
        else if (a == "-a")
            audio = next();
        else if (a == "-o")
            out = next();
        else if (a == "-l")
            opt.loops = std::max(1, std::atoi(next().c_str()));
        else if (a == "--keep-start-codes")
            opt.four_byte_start_codes = false;
        else
            return Usage();
    }
    if (video.empty() || out.empty())
        return Usage();
    // The suffix alone picks the codec and the demuxer, with case respected; other names count as
    // H.264.
    const bool hevc = EndsWith(video, ".hevc") || EndsWith(video, ".h265");
    opt.video_codec = hevc ? MEDIA_CODEC_H265 : MEDIA_CODEC_H264;
    opt.audio_codec = EndsWith(audio, ".ulaw") ? MEDIA_CODEC_G711U : MEDIA_CODEC_G711A;
    std::vector<framebuilder::AccessUnit> aus;
    std::string err;
    if (!framebuilder::ReadAnnexB(video, hevc ? "hevc" : "h264", aus, &err)) {
        std::fprintf(stderr, "framebuilder: %s\n", err.c_str());
        return 1;
    }
    std::vector<std::vector<uint8_t>> blocks;
    // Without audio, blocks stays empty and BuildFrames makes video frames only, so the audio
    // codec chosen above goes unused.
    if (!audio.empty())
        blocks = framebuilder::ReadG711Blocks(audio);
    auto frames = framebuilder::BuildFrames(aus, blocks, opt);
    if (!framebuilder::WriteFrameStreamFile(out, frames)) {
        std::fprintf(stderr, "framebuilder: cannot write %s\n", out.c_str());
        return 1;
    }
    std::printf("%s: %zu frames\n", out.c_str(), frames.size());
    return 0;
}
