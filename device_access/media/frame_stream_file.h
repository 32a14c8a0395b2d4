// Raw recordings (FrameStreamFile): a plain run of stream header blocks and
// frames with no file header, index or trailer. The writer puts one header
// block first and then frames; the reader finds blocks by their start codes
// and steps over bytes that start neither.
#pragma once

#include <media_frame.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace DRSA_Media {

class FrameStreamWriter {
public:
    FrameStreamWriter() = default;
    ~FrameStreamWriter();
    FrameStreamWriter(const FrameStreamWriter&) = delete;
    FrameStreamWriter& operator=(const FrameStreamWriter&) = delete;

    // Creates path and writes the header block (the default block when
    // block is empty). False when the file cannot be created or written.
    bool Open(const std::string& path, std::span<const uint8_t> block = {});
    // Writes header and payload; h.payload_length is set from payload.
    bool WriteFrame(MediaFrameHeader h, std::span<const uint8_t> payload);
    // Writes a frame that already carries its 28-byte header.
    bool WriteRaw(std::span<const uint8_t> frame);
    bool Close();
    uint64_t BytesWritten() const { return written_; }
    bool IsOpen() const { return file_ != nullptr; }

private:
    bool Put(const void* p, size_t n);
    std::FILE* file_ = nullptr;
    uint64_t written_ = 0;
};

struct FrameStreamItem {
    enum Kind { HeaderBlock, Frame } kind = Frame;
    MediaFrameHeader header{};           // valid for frames
    std::span<const uint8_t> bytes;      // the whole block or frame, header included
    std::span<const uint8_t> payload;    // frames only
    uint64_t offset = 0;                 // where the item starts in the input
};

// Reads items out of a buffer that holds a whole raw recording.
class FrameStreamReader {
public:
    explicit FrameStreamReader(std::span<const uint8_t> data) : data_(data) {}
    // False at the end. A frame whose length runs past the end is treated
    // as truncated: it ends the stream.
    bool Next(FrameStreamItem& item);
    uint64_t SkippedBytes() const { return skipped_; }
    bool Truncated() const { return truncated_; }

private:
    std::span<const uint8_t> data_;
    uint64_t pos_ = 0;
    uint64_t skipped_ = 0;
    bool truncated_ = false;
};

// Loads a file whole; empty on failure.
std::vector<uint8_t> ReadWholeFile(const std::string& path);

}  // namespace DRSA_Media
