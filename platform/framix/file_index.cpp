/*
 * Indexes a recording in memory and reads single frames back from it. Open walks the file once in
 * chunks while a Collector notes the place, type and playing time of each frame; a second pass
 * then numbers the video frames and lists the key frames. The lookups search those lists, and Read
 * uses the descriptor that stays open until Close. A file without a key frame fails to open.
 */
#include "file_index.h"

#include <frame_walker.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace framix {

namespace {

// The largest frame a recording may hold (header included); a header that
// announces more is a false start code.
constexpr uint32_t kMaxFrame = 8u << 20;
constexpr size_t kChunk = 1u << 20;
// A gap between two video stamps beyond this is a cut in the recording,
// not playing time.
constexpr int64_t kMaxGapTicks = 10 * 90000;

// Turns the walker's callbacks into index entries. It holds references to the walker and the list,
// so both must outlive it.
class Collector : public MediaStream::IAnalysisEvent {
public:
    Collector(MediaStream::FrameWalker& walker, std::vector<IndexedFrame>& frames) : walker_(walker), frames_(frames) {}
    int DisposeHeaderBlock(const StreamHeaderBlock*) override { return 0; }
    int DisposeFrame(const MediaFrameHeader* h, int rate, const uint8_t*, uint32_t length) override
    {
        IndexedFrame f;
        f.offset = walker_.Consumed();
        f.length = length;
        f.frame_type = h->frame_type;
        f.codec = h->codec;
        f.seconds = h->seconds;
        if (media_frame_type_is_video(h->frame_type)) {
            const int64_t nominal = 90000 / std::max(rate, 1);
            if (have_stamp_) {
                // The signed difference survives a wrap of the 32-bit stamp: from 0xFFFFFF00 to
                // 0x00000D10 is 3600 ticks, or 40 ms.
                const int64_t d = static_cast<int32_t>(h->time_stamp - last_stamp_);
                // A repeated, backward or too distant stamp counts as one nominal frame, 3600
                // ticks at 25 a second. Time therefore never runs back, which the search by time
                // relies on.
                ticks_ += (d > 0 && d <= kMaxGapTicks) ? d : nominal;
            }
            have_stamp_ = true;
            last_stamp_ = h->time_stamp;
            last_nominal_ = nominal;
        }
        // Frames other than video do not advance the clock and take the time of the last video
        // frame.
        f.time_ms = ticks_ / 90;
        frames_.push_back(f);
        return 0;
    }
    int64_t Ticks() const { return ticks_; }
    int64_t LastNominal() const { return last_nominal_; }

private:
    MediaStream::FrameWalker& walker_;
    std::vector<IndexedFrame>& frames_;
    bool have_stamp_ = false;
    uint32_t last_stamp_ = 0;
    int64_t ticks_ = 0;
    int64_t last_nominal_ = 3600;
};

}  // namespace

FileIndex::~FileIndex() { Close(); }

void FileIndex::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    frames_.clear();
    keys_.clear();
    video_index_.clear();
    video_count_ = 0;
    duration_ms_ = 0;
}

bool FileIndex::Open(const std::string& path)
{
    Close();
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        return false;
    MediaStream::FrameWalker walker;
    walker.Reset(kMaxFrame, false);
    Collector collector(walker, frames_);
    std::vector<uint8_t> buf;
    buf.reserve(kMaxFrame + kChunk);
    bool ended = false;
    while (!ended) {
        const size_t old = buf.size();
        buf.resize(old + kChunk);
        const ssize_t n = ::read(fd_, buf.data() + old, kChunk);
        if (n < 0) {
            Close();
            return false;
        }
        buf.resize(old + static_cast<size_t>(n));
        // The walker still runs once after the empty read, now told that no more data follows.
        ended = n == 0;
        const bool full = buf.size() >= kMaxFrame;
        const size_t used = walker.Walk(buf.data(), buf.size(), full, ended, &collector);
        // What the walker did not use, such as a frame cut by the chunk's end, moves to the front
        // and the next read continues it.
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
    }
    for (size_t i = 0; i < frames_.size(); ++i) {
        IndexedFrame& f = frames_[i];
        if (!media_frame_type_is_video(f.frame_type))
            continue;
        f.video_number = video_count_++;
        video_index_.push_back(static_cast<int>(i));
        if (f.frame_type == MEDIA_FRAME_TYPE_KEY)
            keys_.push_back(static_cast<int>(i));
    }
    if (keys_.empty()) {
        Close();
        return false;
    }
    // Adds the last frame's own length: 100 frames at 25 a second give 99 * 3600 + 3600 ticks,
    // 4000 ms.
    duration_ms_ = (collector.Ticks() + collector.LastNominal()) / 90;
    return true;
}

// With keys at 0, 2000 and 4000 ms, 3000 finds the one at 2000. A time before the first key gives
// the first key.
int FileIndex::KeyFrameAtOrBefore(int64_t ms) const
{
    if (keys_.empty())
        return -1;
    auto it = std::upper_bound(keys_.begin(), keys_.end(), ms,
                               [&](int64_t v, int i) { return v < frames_[static_cast<size_t>(i)].time_ms; });
    return it == keys_.begin() ? keys_.front() : *(it - 1);
}

// A key frame at i itself counts. Unlike the search by time, this gives -1 when no key precedes.
int FileIndex::KeyFrameBeforeIndex(int i) const
{
    auto it = std::upper_bound(keys_.begin(), keys_.end(), i);
    return it == keys_.begin() ? -1 : *(it - 1);
}

int FileIndex::IndexOfVideo(int n) const
{
    return n >= 0 && n < video_count_ ? video_index_[static_cast<size_t>(n)] : -1;
}

bool FileIndex::Read(int i, std::vector<uint8_t>& out) const
{
    if (fd_ < 0 || i < 0 || static_cast<size_t>(i) >= frames_.size())
        return false;
    const IndexedFrame& f = frames_[static_cast<size_t>(i)];
    out.resize(f.length);
    size_t done = 0;
    while (done < f.length) {
        // Loops over short reads and does not move the file position. A file that ends inside the
        // frame fails.
        const ssize_t n = ::pread(fd_, out.data() + done, f.length - done, static_cast<off_t>(f.offset + done));
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return media_is_frame_start(out.data(), out.size());
}

}  // namespace framix
