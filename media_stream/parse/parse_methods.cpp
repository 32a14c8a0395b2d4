/*
 * Turns raw stream bytes into frame callbacks. Bytes enter the splitter either from the file
 * reader's block calls or from the caller's Input, and the splitter calls back into DisposeFrame
 * on its worker. There the stream information is updated, the position computed and the caller's
 * callback run; DisposeEnd closes with a status. Start has to come before any input, and teardown
 * has to end the splitter before the callback fields are cleared.
 */
#include "parse_methods.h"

#include "debug_log.h"

#include <cinttypes>

namespace Parse {

int CParseMethod::Start(int handle, Parse_FrameCallback callback, Parse_EndCallback end_callback, void* user)
{
    handle_ = handle;
    callback_ = callback;
    end_callback_ = end_callback;
    user_ = user;
    // Cleared before the splitter exists, so nothing learned from an earlier stream can mix with
    // its first frames.
    info_.Reset();
    MediaStream::CStreamAnalysis::Options opt;
    opt.log_skipped_bytes = true;
    const int rc = analysis_.Create(this, opt);
    if (rc != 0)
        MEDIA_LOG_FAILED();
    return rc;
}

void CParseMethod::Stop()
{
    // The splitter goes first: its worker runs DisposeFrame, which reads the fields cleared below.
    analysis_.Destroy();
    handle_ = -1;
    callback_ = nullptr;
    end_callback_ = nullptr;
    user_ = nullptr;
}

int CParseMethod::GetInformation(StreamInformation* out)
{
    // The frame rate is the splitter's and the rest comes from info_; out must not be null.
    info_.CopyTo(out, analysis_.FrameRate());
    return 0;
}

int CParseMethod::DisposeHeaderBlock(const StreamHeaderBlock*) { return 0; }

int CParseMethod::DisposeFrame(const MediaFrameHeader* header, int, const uint8_t* frame, uint32_t length)
{
    // Done ahead of the callback, so a GetInformation call made inside it already reflects this
    // frame. Information and position advance even when no callback is set and the frame is
    // answered with 1.
    info_.OnFrame(*header, frame, length);
    const uint64_t position = Position(length);
    if (!callback_)
        return 1;
    callback_(handle_, FileSize(), position, header, frame, length, user_);
    AfterCallback(position, length);
    return 0;
}

void CParseMethod::DisposeEnd(const MediaStream::AnalysisEnd& end)
{
    if (!end_callback_)
        return;
    ParseEndInfo info{};
    info.file_size = FileSize();
    info.delivered = end.delivered;
    info.consumed = end.consumed;
    // A read error outranks skipped bytes. Otherwise 1000 consumed and 900 delivered gives
    // SKIPPED, and 1000 of each gives COMPLETE. Pushed streams keep the base ReadError, which is
    // false, so they report one of the latter two.
    info.status = ReadError() ? PARSE_END_READ_ERROR
                  : end.delivered != end.consumed ? PARSE_END_SKIPPED
                                                  : PARSE_END_COMPLETE;
    end_callback_(handle_, &info, user_);
}

int CFileStream::Create(int handle, const char* source, Parse_FrameCallback callback, Parse_EndCallback end_callback,
                        void* user)
{
    if (created_) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    // Set before the reader starts, because DisposeFileEnd passes the end on only while this is
    // true and a short file may finish before Create returns.
    created_ = true;
    position_ = 0;
    read_error_ = false;
    source_size_ = System::FileSize(source);
    int rc = Start(handle, callback, end_callback, user);
    if (rc == 0) {
        rc = reader_.Create(source, this, nullptr);
        if (rc != 0)
            MEDIA_LOG_FAILED();
    }
    if (rc != 0) {
        // Undoes a failure of either the splitter or the reader, and clears created_ so that a
        // later Create is not refused.
        Destroy();
        return rc;
    }
    source_size_ = reader_.SourceSize();
    return 0;
}

int CFileStream::Destroy()
{
    created_ = false;
    // The reader may be waiting inside the splitter's Input for room:
    // stopping the splitter first releases it, so the reader can end.
    analysis_.Stop();
    // The reader calls into analysis_, so it has to be finished before Stop destroys the splitter.
    reader_.Destroy();
    Stop();
    return 0;
}

int CFileStream::Input(const void*, int)
{
    MEDIA_LOG_WORD("This is file stream");
    return 1;
}

int CFileStream::InputEnd()
{
    MEDIA_LOG_WORD("This is file stream");
    return 1;
}

int CFileStream::DisposeFileBlock(const uint8_t* block, int length, void*)
{
    if (analysis_.Input(block, length) != 0) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    return 0;
}

int64_t CFileStream::ReadFileInto(std::FILE* source, size_t most, void*)
{
    // The splitter gets the read function and the open file, and pulls up to most bytes itself
    // instead of being handed a filled block.
    return analysis_.InputFrom(most, &System::CFileFactory::Read, source);
}

void CFileStream::DisposeFileEnd(bool read_error, void*)
{
    // Stored before InputEnd, since DisposeEnd reads it to choose the status.
    read_error_ = read_error;
    if (created_)
        analysis_.InputEnd();
}

int CFileStream::DisposeHeaderBlock(const StreamHeaderBlock*)
{
    // The header block counts toward the position though it is no frame: after a header of H
    // bytes, frames of 100 and 50 bytes report H + 100 and H + 150, the end of each frame.
    position_ += STREAM_HEADER_BLOCK_SIZE;
    return 0;
}

uint64_t CFileStream::Position(uint32_t length)
{
    position_ += length;
    return position_;
}

void CFileStream::AfterCallback(uint64_t position, uint32_t length)
{
    System::LogFormat("callback cb:%x file:%" PRIu64 " read:%" PRIu64 " len:%d.\n",
                      unsigned(reinterpret_cast<uintptr_t>(callback_)), FileSize(), position, int(length));
}

int CStreamToStream::Create(int handle, Parse_FrameCallback callback, Parse_EndCallback end_callback, void* user)
{
    if (created_) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    created_ = true;
    const int rc = Start(handle, callback, end_callback, user);
    if (rc != 0)
        Destroy();
    return rc;
}

int CStreamToStream::Destroy()
{
    created_ = false;
    Stop();
    return 0;
}

int CStreamToStream::Input(const void* data, int length) { return analysis_.Input(data, length); }

int CStreamToStream::InputEnd() { return analysis_.InputEnd(); }

}  // namespace Parse
