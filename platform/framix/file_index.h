// A raw recording opened for playing: where each frame lies, when it plays
// and where the key frames are, so that seeks and steps back can start
// decoding at a key frame.
#pragma once

#include <media_frame.h>

#include <cstdint>
#include <string>
#include <vector>

namespace framix {

struct IndexedFrame {
    uint64_t offset = 0;   // of the 28-byte header in the file
    uint32_t length = 0;   // header + payload
    uint8_t frame_type = 0;
    uint8_t codec = 0;
    uint32_t seconds = 0;  // wall clock of the frame
    int64_t time_ms = 0;   // play time from the first frame
    int video_number = -1; // 0-based among video frames, -1 for others
};

class FileIndex {
public:
    FileIndex() = default;
    ~FileIndex();
    FileIndex(const FileIndex&) = delete;
    FileIndex& operator=(const FileIndex&) = delete;

    // Scans the whole file with the frame splitter. False when it cannot
    // be read or holds no video frame.
    bool Open(const std::string& path);
    void Close();

    const std::vector<IndexedFrame>& Frames() const { return frames_; }
    int VideoCount() const { return video_count_; }
    // Length in milliseconds: the last frame's time plus one frame.
    int64_t DurationMs() const { return duration_ms_; }
    // Index of the last key video frame whose time is at or before ms (the
    // first key frame when none is), or -1.
    int KeyFrameAtOrBefore(int64_t ms) const;
    // Index of the last key video frame at or before frame index i, or -1.
    int KeyFrameBeforeIndex(int i) const;
    // Index in Frames() of the video frame with this number, or -1.
    int IndexOfVideo(int video_number) const;
    // Reads frame i (header included) into out. False on a read error or a
    // frame that no longer starts with a header (the file changed).
    bool Read(int i, std::vector<uint8_t>& out) const;

private:
    int fd_ = -1;
    std::vector<IndexedFrame> frames_;
    std::vector<int> keys_;         // indexes of key video frames, in order
    std::vector<int> video_index_;  // video number -> index
    int video_count_ = 0;
    int64_t duration_ms_ = 0;
};

}  // namespace framix
