/*
 * Writer appends fields to a growing byte vector, cutting or padding those of fixed width. Reader
 * walks a span with a cursor and a failure flag that stays set; its decoders get their bytes
 * through Take, which alone moves the cursor, so bounds are checked in one place.
 */
#include "codec.h"

#include "frame.h"

#include <algorithm>

namespace talvoro::linkcore {

Writer& Writer::Le(uint64_t v, size_t n)
{
    uint8_t b[8];
    PutLe(b, v, n);
    out_.insert(out_.end(), b, b + n);
    return *this;
}

Writer& Writer::Text(const std::string& s, size_t width, TextEnd end)
{
    // Except with kFull, the last byte is kept for a zero: "abcd" in width 4 becomes "abc" and a
    // zero, while kFull writes all four letters.
    const size_t len = std::min(s.size(), end == TextEnd::kFull ? width : width - 1);
    out_.insert(out_.end(), s.begin(), s.begin() + long(len));
    out_.insert(out_.end(), width - len, 0);
    return *this;
}

Writer& Writer::View(const std::span<const uint8_t>& b, size_t n)
{
    const size_t len = std::min(b.size(), n);
    out_.insert(out_.end(), b.begin(), b.begin() + long(len));
    out_.insert(out_.end(), n - len, 0);
    return *this;
}

std::span<const uint8_t> Reader::Take(size_t n)
{
    // Compared with what is left, since at_ + n could wrap for a huge n. A failed read does not
    // move the cursor.
    if (failed_ || n > b_.size() - at_) {
        failed_ = true;
        return {};
    }
    auto s = b_.subspan(at_, n);
    at_ += n;
    return s;
}

uint64_t Reader::Le(size_t n)
{
    const auto b = Take(n);
    return b.empty() ? 0 : GetLe(b.data(), n);
}

void Reader::Text(std::string& s, size_t width, TextEnd end)
{
    const auto b = Take(width);
    if (b.empty()) {
        s.clear();
        return;
    }
    const auto* zero = static_cast<const uint8_t*>(std::memchr(b.data(), 0, b.size()));
    if (end == TextEnd::kZero) {
        // A field without its zero is not a text of this format.
        Check(zero != nullptr);
        s.assign(reinterpret_cast<const char*>(b.data()), zero ? size_t(zero - b.data()) : 0);
        return;
    }
    s.assign(reinterpret_cast<const char*>(b.data()), zero ? size_t(zero - b.data()) : b.size());
}

void Reader::Blob(std::vector<uint8_t>& b, size_t min, size_t max)
{
    std::span<const uint8_t> s;
    Blob(s, min, max);
    b.assign(s.begin(), s.end());
}

void Reader::Blob(std::span<const uint8_t>& b, size_t min, size_t max)
{
    uint32_t n = 0;
    U32(n);
    Check(n >= min && n <= max);
    // Tests failed_ and not n alone: a length that could not be read comes back as 0, which would
    // pass when min is 0.
    b = failed_ ? std::span<const uint8_t>{} : Take(n);
}

void Reader::Tail(std::span<const uint8_t>& b, size_t min, size_t max)
{
    const size_t n = remaining();
    Check(n >= min && n <= max);
    b = failed_ ? std::span<const uint8_t>{} : Take(n);
}

}  // namespace talvoro::linkcore
