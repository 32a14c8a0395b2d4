// Feeds arbitrary bytes to the HTTP reply reader in receive-sized pieces.
// Whatever arrives, it must end (no hang), stay within its caps, and never
// read outside what it was given.
#include "protocol/device_http.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <string>

namespace {

class MemorySource : public Protocol::HttpByteSource {
public:
    MemorySource(const uint8_t* data, size_t size, size_t piece) : data_(data), size_(size), piece_(piece) {}
    int Receive(char* buf, int cap) override
    {
        if (at_ >= size_)
            return 0;
        size_t n = std::min({size_ - at_, size_t(cap), piece_});
        std::memcpy(buf, data_ + at_, n);
        at_ += n;
        return int(n);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t piece_;
    size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the receive size, so splits land everywhere.
    const size_t piece = 1 + data[0] % 64;
    MemorySource source(data + 1, size - 1, piece);
    Protocol::HttpReplyReader reader(source);
    Protocol::DeviceHttpReply reply;
    std::string body;
    reader.ReadHeaders(reply);
    reader.ReadBody(reply, body);
    if (body.size() > Protocol::kMaxHttpBody || body.size() > size)
        std::abort();
    return 0;
}
