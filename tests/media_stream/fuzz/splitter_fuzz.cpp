// Fuzz target of the frame splitter. The input's first three bytes choose
// the buffer size and the piece sizes; the rest is the stream. The stream
// fed in pieces through a buffer that fills up must give the same frames as
// the whole stream walked at once, and every frame must be well formed.
#include "frame_walker.h"
#include "fuzz_check.h"
#include "stream_analysis.h"

#include <system/event.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

struct Item {
    bool block;
    std::vector<uint8_t> bytes;
    bool operator==(const Item& o) const { return block == o.block && bytes == o.bytes; }
};

class Collect : public MediaStream::IAnalysisEvent {
public:
    explicit Collect(uint32_t capacity) : capacity_(capacity) {}
    int DisposeHeaderBlock(const StreamHeaderBlock* b) override
    {
        FUZZ_CHECK(media_is_block_start(b->start_code, 4));
        const auto* p = reinterpret_cast<const uint8_t*>(b);
        items.push_back({true, std::vector<uint8_t>(p, p + STREAM_HEADER_BLOCK_SIZE)});
        return 0;
    }
    int DisposeFrame(const MediaFrameHeader* h, int rate, const uint8_t* frame, uint32_t length) override
    {
        FUZZ_CHECK(media_is_frame_start(frame, length));
        FUZZ_CHECK(length == MEDIA_FRAME_HEADER_SIZE + uint64_t(h->payload_length));
        FUZZ_CHECK(length <= capacity_);
        FUZZ_CHECK(std::memcmp(frame + 4, reinterpret_cast<const uint8_t*>(h) + 4, MEDIA_FRAME_HEADER_SIZE - 4) == 0);
        FUZZ_CHECK(rate > 0);
        items.push_back({false, std::vector<uint8_t>(frame, frame + length)});
        return 0;
    }
    void DisposeEnd(const MediaStream::AnalysisEnd& e) override
    {
        end = e;
        ++ends;
        ended.Set();
    }

    std::vector<Item> items;
    MediaStream::AnalysisEnd end;
    int ends = 0;
    platform::Event ended{true, false};

private:
    uint32_t capacity_;
};

uint64_t Delivered(const std::vector<Item>& items)
{
    uint64_t n = 0;
    for (const Item& i : items)
        n += i.bytes.size();
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const uint32_t capacity = 64u << (data[0] % 8);  // 64 bytes .. 8 KB
    const uint32_t max_piece = 1u + data[1] * 4u;
    uint32_t piece_state = data[2] | 1u;
    const uint8_t* stream = data + 3;
    const size_t len = size - 3;

    // The whole stream at once.
    Collect whole(capacity);
    {
        MediaStream::FrameWalker w;
        w.Reset(capacity, false);
        const std::vector<uint8_t> copy(stream, stream + len);
        const size_t walked = w.Walk(copy.data(), copy.size(), false, true, &whole);
        FUZZ_CHECK(walked == len);
        FUZZ_CHECK(w.Consumed() == len);
        FUZZ_CHECK(w.Delivered() == Delivered(whole.items));
    }

    // In pieces, through a buffer of the chosen capacity, as the splitter's
    // worker does it: walk after each piece, keep the tail.
    Collect pieces(capacity);
    {
        MediaStream::FrameWalker w;
        w.Reset(capacity, false);
        std::vector<uint8_t> buf(capacity);
        size_t fill = 0, at = 0;
        while (at < len) {
            piece_state = piece_state * 1103515245u + 12345u;
            const size_t n = std::min({len - at, size_t(1 + (piece_state >> 8) % max_piece), capacity - fill});
            std::memcpy(buf.data() + fill, stream + at, n);
            fill += n;
            at += n;
            const size_t walked = w.Walk(buf.data(), fill, fill == capacity, false, &pieces);
            FUZZ_CHECK(walked <= fill);
            // A full buffer always makes room, or the feeder would wait for ever.
            FUZZ_CHECK(fill < capacity || walked > 0);
            std::memmove(buf.data(), buf.data() + walked, fill - walked);
            fill -= walked;
        }
        const size_t walked = w.Walk(buf.data(), fill, fill == capacity, true, &pieces);
        FUZZ_CHECK(walked == fill);
        FUZZ_CHECK(w.Consumed() == len);
    }
    FUZZ_CHECK(pieces.items == whole.items);

    // Now and then the threaded splitter too, with the same answer.
    if (data[0] & 0x80) {
        Collect threaded(capacity);
        MediaStream::CStreamAnalysis s;
        MediaStream::CStreamAnalysis::Options opt;
        opt.buffer_size = capacity;
        FUZZ_CHECK(s.Create(&threaded, opt) == 0);
        if (len > 0)
            FUZZ_CHECK(s.Input(stream, int64_t(len)) == 0);
        FUZZ_CHECK(s.InputEnd() == 0);
        FUZZ_CHECK(threaded.ended.Wait(10000));
        s.Destroy();
        FUZZ_CHECK(threaded.ends == 1);
        FUZZ_CHECK(threaded.end.consumed == len);
        FUZZ_CHECK(threaded.items == whole.items);
    }
    return 0;
}
