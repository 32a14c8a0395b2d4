// The output side of a conversion: a writer of one output format
// (IStandardFormat) turns the splitter's frames into output bytes and hands
// every piece, in output order, to its conversion method (IStandardData).
#pragma once

#include <media_frame.h>

#include <cstdint>

namespace Converter {

// Receiver of output bytes; implemented by the conversion methods.
class IStandardData {
public:
    // Results of DisposeData.
    static constexpr int kTaken = 0;
    static constexpr int kDropped = 1;       // nobody to give it to; not an error
    static constexpr int kOutputFailed = 2;  // the output is broken: write nothing more

    virtual ~IStandardData() = default;
    // data is valid only during the call; total counts the output bytes so
    // far, this piece included.
    virtual int DisposeData(const uint8_t* data, uint64_t length, uint64_t total) = 0;
};

// A writer of one output format. Used by one thread at a time: frames come
// from the splitter's worker, Destroy from the thread that stops the
// conversion after the worker has ended.
class IStandardFormat {
public:
    virtual ~IStandardFormat() = default;
    // 0, or 1 when already created. sink is not owned.
    virtual int Create(IStandardData* sink) = 0;
    // Finishes the output (its last bytes reach the sink before it returns)
    // and returns to the state before Create. 0; nothing when not created.
    virtual int Destroy() = 0;
    virtual int DisposeHeaderBlock(const StreamHeaderBlock* block) = 0;
    // One whole frame as the splitter delivers it: header copy, current
    // frame rate, the frame (header included) and its length. 0 taken or
    // passed over, 1 refused, 3 out of memory.
    virtual int DisposeFrame(const MediaFrameHeader* header, int frame_rate, const uint8_t* frame,
                             uint32_t length) = 0;
    // Samples the last finished output held (read after Destroy).
    virtual uint64_t FinishedSamples() const = 0;
};

}  // namespace Converter
