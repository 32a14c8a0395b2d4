// The two parse methods behind a Sifton handle: a raw recording file read
// by a file reader, and bytes pushed by the caller. Each owns one frame
// splitter and hands its frames to the caller's callback.
#pragma once

#include "file_factory.h"
#include "stream_analysis.h"
#include "stream_info.h"

#include <sifton.h>

#include <atomic>
#include <cstdint>

namespace Parse {

class IParseMethod : public MediaStream::IAnalysisEvent {
public:
    // Stops everything the method started; no callback follows. Safe twice.
    virtual int Destroy() = 0;
    virtual int Input(const void* data, int length) = 0;
    virtual int InputEnd() = 0;
    virtual int GetInformation(StreamInformation* out) = 0;
    // True on the method's worker, that is inside one of its callbacks.
    virtual bool OnWorkerThread() const = 0;
};

// What both methods share: the splitter, the stream information and the
// callbacks.
class CParseMethod : public IParseMethod {
public:
    int GetInformation(StreamInformation* out) override;
    bool OnWorkerThread() const override { return analysis_.OnWorkerThread(); }
    int DisposeHeaderBlock(const StreamHeaderBlock* block) override;
    int DisposeFrame(const MediaFrameHeader* header, int frame_rate, const uint8_t* frame, uint32_t length) override;
    void DisposeEnd(const MediaStream::AnalysisEnd& end) override;

protected:
    // Stores the callbacks and starts the splitter; the splitter's code.
    int Start(int handle, Parse_FrameCallback callback, Parse_EndCallback end_callback, void* user);
    void Stop();
    // The position handed to the frame callback for this frame.
    virtual uint64_t Position(uint32_t length) = 0;
    // After the frame callback has returned.
    virtual void AfterCallback(uint64_t position, uint32_t length)
    {
        (void)position;
        (void)length;
    }
    virtual uint64_t FileSize() const { return 0; }
    virtual bool ReadError() const { return false; }

    MediaStream::CStreamAnalysis analysis_;
    CStreamInfo info_;
    std::atomic<bool> created_{false};
    int handle_ = -1;
    Parse_FrameCallback callback_ = nullptr;
    Parse_EndCallback end_callback_ = nullptr;
    void* user_ = nullptr;
};

class CFileStream : public CParseMethod, public System::CFileFactory::IFileBlock {
public:
    ~CFileStream() override { Destroy(); }
    int Create(int handle, const char* source, Parse_FrameCallback callback, Parse_EndCallback end_callback,
               void* user);
    int Destroy() override;
    int Input(const void* data, int length) override;
    int InputEnd() override;

    int DisposeFileBlock(const uint8_t* block, int length, void* user) override;
    int64_t ReadFileInto(std::FILE* source, size_t most, void* user) override;
    void DisposeFileEnd(bool read_error, void* user) override;
    int DisposeHeaderBlock(const StreamHeaderBlock* block) override;

private:
    uint64_t Position(uint32_t length) override;
    void AfterCallback(uint64_t position, uint32_t length) override;
    uint64_t FileSize() const override { return source_size_; }
    bool ReadError() const override { return read_error_; }

    System::CFileFactory reader_;
    // Measured before the reader starts, so every frame sees it.
    std::atomic<uint64_t> source_size_{0};
    uint64_t position_ = 0;  // worker only
    std::atomic<bool> read_error_{false};
};

class CStreamToStream : public CParseMethod {
public:
    ~CStreamToStream() override { Destroy(); }
    int Create(int handle, Parse_FrameCallback callback, Parse_EndCallback end_callback, void* user);
    int Destroy() override;
    int Input(const void* data, int length) override;
    int InputEnd() override;

private:
    uint64_t Position(uint32_t) override { return analysis_.Consumed(); }
};

}  // namespace Parse
