/*
 * Sorts the records of a stream into files, one OnRecord call at a time. A call first switches
 * files if one is due and the record is a key frame, then writes the frame, then decides whether
 * the next key frame starts another file. The flag new_file_ carries that decision between calls,
 * while closed_ and failed_ end the work for good. The caller's proc runs with the lock held and
 * may close the writer from inside, so closed_ is checked again wherever work follows a report.
 */
#include "media/download_writer.h"

#include <kx_avi.h>

#include <cstring>

namespace DRSA_Media {

namespace {

// Frames go through WriteRaw because the records already carry their frame header.
class RawFileTarget : public IRawTarget {
public:
    bool Open(const char* path, std::span<const uint8_t> block) override { return writer_.Open(path, block); }
    bool Write(std::span<const uint8_t> frame) override { return writer_.WriteRaw(frame); }
    bool Close() override { return writer_.Close(); }

private:
    FrameStreamWriter writer_;
};

// A key frame in the sense of the download: the low seven bits of its type
// are 1 (1 and the library's flagged variants of it).
bool IsKeyFrame(int type) { return (type & 0x7F) == MEDIA_RECORD_KEY; }

// A frame a file can hold: a frame header whose length is the record's.
// Anything else would leave a raw file that readers cannot step through.
bool WellFormed(const MediaFrameRecord& r)
{
    // The pointer and length are checked before the decoder reads the data. A bare header without
    // payload is refused, and the sum is taken in 64 bits so that a huge payload length cannot
    // wrap into a match.
    MediaFrameHeader h;
    return r.data && r.length > MEDIA_FRAME_HEADER_SIZE &&
           media_frame_header_decode(r.data, size_t(r.length), &h) == 0 && !media_frame_header_is_malformed(&h) &&
           uint64_t(r.length) == MEDIA_FRAME_HEADER_SIZE + uint64_t(h.payload_length);
}

}  // namespace

std::unique_ptr<IRawTarget> NewRawFileTarget() { return std::make_unique<RawFileTarget>(); }

CDownloadWriter::CDownloadWriter(int stream, DownloadProc proc, int64_t size_limit, int format, RawTargetFactory raw,
                                 const CRuntimeLibrary* avi)
    : stream_(stream), proc_(proc), size_limit_(size_limit), format_(format),
      raw_factory_(raw ? std::move(raw) : RawTargetFactory(&NewRawFileTarget)), avi_(avi)
{
    // Fills the default block to which the initial block_length_ belongs; the two must change
    // together.
    stream_header_block_default(block_);
}

// The result is lost here, so whoever needs to know about bytes lost at the close has to call
// Close first.
CDownloadWriter::~CDownloadWriter() { Close(); }

uint64_t CDownloadWriter::TotalBytes()
{
    std::lock_guard<std::recursive_mutex> lk(mu_);
    return total_bytes_;
}

// The byte count is split into a low and a high half: 0x140000000 goes out as 0x40000000 and 1.
// Without a proc the answer is 0, which OpenTarget takes as a refusal, so no file is opened.
int CDownloadWriter::Report(int code, char* path, void* value, uint64_t bytes)
{
    if (!proc_)
        return 0;
    return proc_(stream_, code, path, value, unsigned(bytes & 0xFFFFFFFFu), int(uint32_t(bytes >> 32)));
}

bool CDownloadWriter::CloseTarget()
{
    bool ok = true;
    if (raw_) {
        ok = raw_->Close();
        raw_.reset();
    }
    if (avi_handle_) {
        // The close call stands before "&& ok" so that it runs even after an earlier failure.
        ok = avi_close_(avi_handle_) == 0 && ok;
        avi_handle_ = nullptr;
    }
    return ok;
}

void CDownloadWriter::Fail()
{
    // The size is saved before it is zeroed, and failed_ is set before the report, because the
    // proc may call back into the writer.
    const uint64_t bytes = file_bytes_;
    CloseTarget();
    file_bytes_ = 0;
    failed_ = true;
    Report(DRSA_DOWNLOAD_ENDED, path_, nullptr, bytes);
}

bool CDownloadWriter::OpenPath(const char* path)
{
    if (format_ == kDownloadRaw) {
        std::unique_ptr<IRawTarget> t = raw_factory_();
        if (!t || !t->Open(path, std::span<const uint8_t>(block_, block_length_))) {
            // raw_ is set only after a successful open, so TargetOpen stays false after a failure.
            if (t)
                t->Close();
            return false;
        }
        raw_ = std::move(t);
        // The header block counts toward both the size limit and the total; an AVI file starts at
        // 0.
        file_bytes_ = block_length_;
        total_bytes_ += block_length_;
        return true;
    }
    // AVI: nothing opens while the writer library or one of its functions
    // is missing.
    if (!avi_)
        return false;
    auto open = reinterpret_cast<AVI_API_Open_t>(avi_->Function("AVI_API_Open"));
    auto write = reinterpret_cast<AVI_API_Write_t>(avi_->Function("AVI_API_Write"));
    auto close = reinterpret_cast<AVI_API_Close_t>(avi_->Function("AVI_API_Close"));
    if (!open || !write || !close)
        return false;
    KX_AVI_HANDLE h = open(path, 0, 0, 1);
    if (!h)
        return false;
    avi_handle_ = h;
    avi_write_ = reinterpret_cast<int (*)(void*, const unsigned char*, int)>(write);
    avi_close_ = reinterpret_cast<int (*)(void*)>(close);
    file_bytes_ = 0;
    return true;
}

bool CDownloadWriter::OpenTarget(const MediaFrameRecord& record, uint64_t closed_bytes)
{
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        // The caller gets a zeroed buffer of kPathSize bytes each time; a
        // path that does not end inside it is no path.
        std::memset(path_, 0, sizeof path_);
        const int answer = Report(DRSA_DOWNLOAD_NEW_FILE, path_, const_cast<uint8_t*>(record.library_time), closed_bytes);
        // The proc may have closed the writer. A file opened now would be missed by later Close
        // calls, which return at once.
        if (closed_)
            return false;
        if (answer != 1)
            return false;
        if (!std::memchr(path_, 0, sizeof path_) || path_[0] == 0) {
            // Terminated because path_ is also sent with the end report if this was the last
            // attempt.
            path_[sizeof path_ - 1] = 0;
            continue;
        }
        if (OpenPath(path_))
            return true;
    }
    return false;
}

// Needs an open target: without raw_, the AVI handle is used unchecked.
bool CDownloadWriter::WriteFrame(const MediaFrameRecord& record)
{
    const std::span<const uint8_t> frame(record.data, size_t(record.length));
    if (raw_)
        return raw_->Write(frame);
    return avi_write_(avi_handle_, frame.data(), int(frame.size())) == 0;
}

int CDownloadWriter::OnRecord(const MediaFrameRecord& record)
{
    std::lock_guard<std::recursive_mutex> lk(mu_);
    if (closed_ || failed_)
        return 0;
    const int type = record.frame_type;
    if (type == MEDIA_RECORD_DOWNLOAD_END) {
        // The file stays open after the end record; Close or the next switch closes it.
        Report(DRSA_DOWNLOAD_ENDED, path_, nullptr, file_bytes_);
        return 0;
    }
    if (new_file_ && IsKeyFrame(type)) {
        // Taken before the reset, so that the request for the next path can tell the size of the
        // file just closed.
        const uint64_t closed_bytes = file_bytes_;
        const bool had_file = TargetOpen();
        if (!CloseTarget()) {
            Fail();
            return 0;
        }
        file_bytes_ = 0;
        if (!OpenTarget(record, had_file ? closed_bytes : 0)) {
            // new_file_ stays set after a refusal, so the next key frame asks for a path again.
            if (!closed_)
                Report(DRSA_DOWNLOAD_ENDED, path_, nullptr, file_bytes_);
            return 0;
        }
        new_file_ = false;
    }
    int written = 0;
    if (TargetOpen() && media_record_is_media(type) && type != MEDIA_RECORD_HEADER_BLOCK && WellFormed(record)) {
        if (!WriteFrame(record)) {
            Fail();
            return 0;
        }
        written = record.length;
        file_bytes_ += uint64_t(written);
        total_bytes_ += uint64_t(written);
        Report(DRSA_DOWNLOAD_PROGRESS, nullptr, nullptr, total_bytes_);
        if (closed_)
            return written;
    }
    // Checked after the write, so files overshoot. With a limit of 1000, a 200-byte frame on top
    // of 900 makes 1100, and further frames still go there until a key frame comes.
    if (int64_t(file_bytes_) > size_limit_ || type > MEDIA_RECORD_MEDIA_MAX)
        new_file_ = true;
    if (type == MEDIA_RECORD_HEADER_BLOCK && record.data && record.length > 0) {
        // The next file begins with the block the stream sent last.
        new_file_ = true;
        block_length_ = std::min<size_t>(size_t(record.length), sizeof block_);
        std::memcpy(block_, record.data, block_length_);
    }
    return written;
}

bool CDownloadWriter::Close()
{
    std::lock_guard<std::recursive_mutex> lk(mu_);
    if (closed_)
        return true;
    // Set first, so a second Close returns true even if the first one reported lost bytes.
    closed_ = true;
    return CloseTarget();
}

}  // namespace DRSA_Media
