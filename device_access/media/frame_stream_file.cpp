/*
 * Writes and reads files made of a stream header block followed by frames. On the writing side
 * Open puts the block down and each later write appends through Put, which counts the bytes. The
 * reader steps through a buffer in memory, one item per Next call, and passes over bytes it cannot
 * recognise. Its items are views into that buffer, so the buffer must outlive them.
 */
#include "frame_stream_file.h"
#include "system/new_file.h"

namespace DRSA_Media {

FrameStreamWriter::~FrameStreamWriter() { Close(); }

bool FrameStreamWriter::Put(const void* p, size_t n)
{
    if (!file_)
        return false;
    // An empty write succeeds without calling fwrite, which lets a frame have no payload.
    if (n && std::fwrite(p, 1, n, file_) != n)
        return false;
    written_ += n;
    return true;
}

bool FrameStreamWriter::Open(const std::string& path, std::span<const uint8_t> block)
{
    // A file still open is closed first and that result is dropped; call Close beforehand to learn
    // it.
    Close();
    file_ = platform::OpenStreamForWriting(path);
    if (!file_)
        return false;
    written_ = 0;
    if (block.empty()) {
        uint8_t def[STREAM_HEADER_BLOCK_SIZE];
        stream_header_block_default(def);
        return Put(def, sizeof def);
    }
    return Put(block.data(), block.size());
}

bool FrameStreamWriter::WriteFrame(MediaFrameHeader h, std::span<const uint8_t> payload)
{
    uint8_t raw[MEDIA_FRAME_HEADER_SIZE];
    // Overwrites whatever length the caller set, so header and payload agree in the file.
    h.payload_length = static_cast<uint32_t>(payload.size());
    media_frame_header_encode(&h, raw);
    return Put(raw, sizeof raw) && Put(payload.data(), payload.size());
}

bool FrameStreamWriter::WriteRaw(std::span<const uint8_t> frame) { return Put(frame.data(), frame.size()); }

bool FrameStreamWriter::Close()
{
    if (!file_)
        return true;
    // Buffered bytes may fail to reach the file only now, so both results count. fclose runs even
    // after a failed flush, which releases the handle.
    bool ok = std::fflush(file_) == 0;
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    return ok;
}

bool FrameStreamReader::Next(FrameStreamItem& item)
{
    const uint64_t size = data_.size();
    while (!truncated_ && pos_ + 4 <= size) {
        const uint8_t* p = data_.data() + pos_;
        const uint64_t left = size - pos_;
        if (media_is_frame_start(p, left)) {
            if (left < MEDIA_FRAME_HEADER_SIZE) {
                // Truncation is final: pos_ stays at the start of the cut frame and later calls
                // return false.
                truncated_ = true;
                break;
            }
            MediaFrameHeader h{};
            media_frame_header_decode(p, left, &h);
            // 64-bit sum: a corrupt length must not wrap past the check.
            const uint64_t total = uint64_t{MEDIA_FRAME_HEADER_SIZE} + h.payload_length;
            if (total > left) {
                truncated_ = true;
                break;
            }
            item.kind = FrameStreamItem::Frame;
            item.header = h;
            item.bytes = data_.subspan(pos_, total);
            item.payload = item.bytes.subspan(MEDIA_FRAME_HEADER_SIZE);
            item.offset = pos_;
            pos_ += total;
            return true;
        }
        StreamHeaderBlock b;
        uint32_t len = 0;
        if (stream_header_block_decode(p, left, &b, &len) == 0) {
            // Every block is 19 bytes; a larger declared length is kept as
            // long as it fits (the play library's description may be longer).
            uint64_t total = len < STREAM_HEADER_BLOCK_SIZE ? STREAM_HEADER_BLOCK_SIZE : len;
            // A declared length of 5 was raised to 19 above; one that does not fit falls back to
            // 19 and the bytes after it are scanned normally.
            if (total > STREAM_HEADER_BLOCK_MAX || total > left)
                total = STREAM_HEADER_BLOCK_SIZE;
            item.kind = FrameStreamItem::HeaderBlock;
            item.header = {};
            item.bytes = data_.subspan(pos_, total);
            item.payload = {};
            item.offset = pos_;
            pos_ += total;
            return true;
        }
        // Moves on a single byte, so the next intact item after damage is still found.
        ++pos_;
        ++skipped_;
    }
    // A tail under four bytes is too short to test, so it counts as skipped.
    if (!truncated_ && pos_ < size) {
        skipped_ += size - pos_;
        pos_ = size;
    }
    return false;
}

// An empty result means an empty file or one that could not be opened. A read error ends the loop
// like the end of the file, leaving the bytes read so far.
std::vector<uint8_t> ReadWholeFile(const std::string& path)
{
    std::vector<uint8_t> out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

}  // namespace DRSA_Media
