// What a parse learns of its stream from the frames it reads: the codecs of
// the first video and audio frames and the shown picture size from the
// first key frame whose SPS can be read.
#pragma once

#include <sifton.h>

#include <atomic>
#include <cstdint>

namespace Parse {

class CStreamInfo {
public:
    CStreamInfo() { Reset(); }
    void Reset();
    // Called on the splitter's worker for every frame, before its callback.
    void OnFrame(const MediaFrameHeader& header, const uint8_t* frame, uint32_t length);
    // May run on any thread while the worker fills the fields; each is
    // read whole.
    void CopyTo(StreamInformation* out, int frame_rate) const;

private:
    void DoResolution(const uint8_t* frame, uint32_t length);

    std::atomic<int> width_{0};
    std::atomic<int> height_{0};
    std::atomic<int> video_codec_{-1};
    std::atomic<int> audio_codec_{-1};
};

}  // namespace Parse
