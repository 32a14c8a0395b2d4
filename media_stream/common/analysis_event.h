// What a frame splitter hands on: frames and stream header blocks, each
// with the stream's current frame rate, and an end notice once the input
// has ended.
#pragma once

#include <media_frame.h>

#include <cstdint>

namespace MediaStream {

// What the input came to once it has ended (CStreamAnalysis::InputEnd).
struct AnalysisEnd {
    uint64_t consumed = 0;   // every byte the splitter took in
    uint64_t delivered = 0;  // bytes of the frames and header blocks handed on;
                             // the rest was garbage or a cut-off last frame
    uint64_t too_long = 0;   // frame headers passed over as longer than the buffer
                             // could ever hold: frames that were not taken
};

// Receiver of a splitter's frames; runs on the splitter's worker thread.
// A receiver must not feed or destroy the splitter that calls it.
class IAnalysisEvent {
public:
    virtual ~IAnalysisEvent() = default;
    // A StreamHeaderBlock; block points to a 19-byte copy. Result ignored.
    virtual int DisposeHeaderBlock(const StreamHeaderBlock* block) = 0;
    // A whole frame: header points to a copy of its 28-byte header, frame
    // to the frame itself (header included) in the splitter's buffer, valid
    // only during the call; length is 28 + payload length; frame_rate the
    // current rate in frames per second. Every frame type arrives here:
    // media_frame_type_is_video() tells the video frames (8 and 0x80..0x87
    // are not). Result ignored.
    virtual int DisposeFrame(const MediaFrameHeader* header, int frame_rate, const uint8_t* frame,
                             uint32_t length) = 0;
    // After CStreamAnalysis::InputEnd, once every frame of the input has
    // been handed on: called once, last.
    virtual void DisposeEnd(const AnalysisEnd& end) { (void)end; }
};

}  // namespace MediaStream
