// The download writer: the records of one download's playback stream into
// a run of target files, raw FrameStreamFiles or AVI files through the AVI
// writer library. The caller's DownloadProc names each file (code 0), hears
// of progress (-1) and of the end or of a failure (1).
//
// Splitting: a file is opened at a key frame when a new file is due - at
// the start, after the file has grown past the size limit, after a stream
// header block (the next file begins with it) and after any other record
// that is not media. Frames before the first file opens are not written.
// A raw file begins with the stream's header block (the default until the
// stream sends one).
//
// A write or a close that loses data ends the download's writing: the
// file is closed, the caller hears code 1, and nothing more is written.
//
// Threads: OnRecord runs on the library's frame thread, Close on the
// caller's. Both hold the writer's lock, a recursive one, so that the
// caller's DownloadProc may destroy its own download from inside a call;
// OnRecord stops at once when that happened.
#pragma once

#include "media/frame_stream_file.h"
#include "media/runtime_loader.h"

#include <drsa_types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

namespace DRSA_Media {

// One raw target file. Every call reports whether all went to the file.
class IRawTarget {
public:
    virtual ~IRawTarget() = default;
    // Creates (replaces) path and writes the header block.
    virtual bool Open(const char* path, std::span<const uint8_t> block) = 0;
    virtual bool Write(std::span<const uint8_t> frame) = 0;
    // Flushes and closes; false when bytes were lost on the way.
    virtual bool Close() = 0;
};
using RawTargetFactory = std::function<std::unique_ptr<IRawTarget>()>;
// Raw FrameStreamFiles on disk.
std::unique_ptr<IRawTarget> NewRawFileTarget();

enum DownloadFormat : int { kDownloadRaw = 0, kDownloadAvi = 1 };

class CDownloadWriter {
public:
    static constexpr int kPathSize = 256;
    static constexpr int kOpenAttempts = 4;

    // stream: the id the DownloadProc is told; avi: the AVI writer's loader
    // (AVI format), looked up at each opening.
    CDownloadWriter(int stream, DownloadProc proc, int64_t size_limit, int format, RawTargetFactory raw,
                    const CRuntimeLibrary* avi);
    ~CDownloadWriter();
    CDownloadWriter(const CDownloadWriter&) = delete;
    CDownloadWriter& operator=(const CDownloadWriter&) = delete;

    // One record of the stream; the bytes written for it.
    int OnRecord(const MediaFrameRecord& record);
    // Closes the open file; nothing is written afterwards. False when the
    // last file lost bytes at its close.
    bool Close();

    uint64_t TotalBytes();

private:
    bool TargetOpen() const { return raw_ != nullptr || avi_handle_ != nullptr; }
    // Closes the open target; false when it lost bytes.
    bool CloseTarget();
    // Asks the caller for a path and opens it, up to kOpenAttempts times.
    bool OpenTarget(const MediaFrameRecord& record, uint64_t closed_bytes);
    bool OpenPath(const char* path);
    bool WriteFrame(const MediaFrameRecord& record);
    // Ends the writing after lost bytes: closed, reported once.
    void Fail();
    int Report(int code, char* path, void* value, uint64_t bytes);

    const int stream_;
    const DownloadProc proc_;
    const int64_t size_limit_;
    const int format_;
    const RawTargetFactory raw_factory_;
    const CRuntimeLibrary* const avi_;

    std::recursive_mutex mu_;
    bool closed_ = false;
    bool failed_ = false;
    bool new_file_ = true;
    std::unique_ptr<IRawTarget> raw_;
    void* avi_handle_ = nullptr;
    int (*avi_write_)(void*, const unsigned char*, int) = nullptr;
    int (*avi_close_)(void*) = nullptr;
    uint64_t file_bytes_ = 0;
    uint64_t total_bytes_ = 0;
    uint8_t block_[STREAM_HEADER_BLOCK_MAX] = {};
    size_t block_length_ = STREAM_HEADER_BLOCK_SIZE;
    char path_[kPathSize] = {};
};

}  // namespace DRSA_Media
