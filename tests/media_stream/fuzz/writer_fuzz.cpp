// Fuzz target of the MP4 writer. The input's first byte picks the mdat size
// and the frame rate; the rest is a stream of the frame format, split by the
// frame walker and written. Whatever the frames hold, the output must be a
// box tree our reader accepts, with as many samples as the writer counted,
// video samples made of whole length-prefixed NAL units and no sample
// lasting 0 ticks.
#include "fuzz_check.h"
#include "frame_walker.h"
#include "mp4_read.h"
#include "standard_mpeg4.h"

#include <vector>

namespace {

// Frames from the walker into the writer, at the chosen rate; the writer's
// output into memory.
class Feed : public MediaStream::IAnalysisEvent, public Converter::IStandardData {
public:
    Feed(Converter::CStandardMpeg4& w, int rate) : writer_(w), rate_(rate) {}
    int DisposeHeaderBlock(const StreamHeaderBlock* b) override { return writer_.DisposeHeaderBlock(b); }
    int DisposeFrame(const MediaFrameHeader* h, int, const uint8_t* frame, uint32_t length) override
    {
        const int rc = writer_.DisposeFrame(h, rate_, frame, length);
        FUZZ_CHECK(rc == 0 || rc == 1);
        return rc;
    }
    int DisposeData(const uint8_t* data, uint64_t length, uint64_t total) override
    {
        out.insert(out.end(), data, data + length);
        FUZZ_CHECK(total == out.size());
        return kTaken;
    }

    std::vector<uint8_t> out;

private:
    Converter::CStandardMpeg4& writer_;
    int rate_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    Converter::CStandardMpeg4::Options o;
    o.mdat_size = data[0] & 1 ? 256 : 0;
    const int rate = 1 + (data[0] >> 1) % 60;
    Converter::CStandardMpeg4 writer(o);
    Feed feed(writer, rate);
    FUZZ_CHECK(writer.Create(&feed) == 0);
    MediaStream::FrameWalker walker;
    walker.Reset(1 << 20, false);
    walker.Walk(data + 1, size - 1, false, true, &feed);
    const uint32_t video = writer.VideoSamples();
    const uint32_t audio = writer.AudioSamples();
    FUZZ_CHECK(writer.Destroy() == 0);
    if (feed.out.empty())
        return 0;

    const muxtest::Mp4 m = muxtest::ReadMp4(feed.out);
    FUZZ_CHECK(m.error.empty());
    FUZZ_CHECK(m.tracks.size() <= 2);
    if (m.tracks.empty()) {
        FUZZ_CHECK(video == 0 && audio == 0);
        return 0;
    }
    const mp4test::TrackInfo& v = m.tracks[0];
    FUZZ_CHECK(v.sizes.size() >= video);  // the last picture is written at Destroy
    for (size_t i = 0; i < v.sizes.size(); ++i)
        FUZZ_CHECK(muxtest::NalTypes(m.Sample(0, i), false) != std::vector<int>{-1});
    for (const mp4test::TrackInfo& t : m.tracks)
        for (uint32_t d : t.durations)
            FUZZ_CHECK(d > 0);
    if (m.tracks.size() == 2)
        FUZZ_CHECK(m.tracks[1].sizes.size() >= audio);
    return 0;
}
