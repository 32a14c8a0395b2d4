// Bit reader over the RBSP of one NAL unit (H.264 7.3.1 / H.265 7.3.1.1):
// emulation_prevention_three_byte is dropped as bytes are fetched, reads
// never pass the unit's end, and a read that would leaves the reader failed
// and yields 0, so a parser checks failed() once at the end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Nalscope {

class RbspReader {
public:
    RbspReader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

    // n in 1..32, most significant bit first.
    uint32_t u(int n)
    {
        while (bits_ < n) {
            int b = NextByte();
            if (b < 0) {
                failed_ = true;
                bits_ = 0;
                return 0;
            }
            cache_ = (cache_ << 8) | uint64_t(b);
            bits_ += 8;
        }
        bits_ -= n;
        return uint32_t((cache_ >> bits_) & ((uint64_t{1} << n) - 1));
    }

    bool flag() { return u(1) != 0; }

    // Skips n bits (any count).
    void skip(uint32_t n)
    {
        while (n > 32) {
            u(32);
            n -= 32;
        }
        if (n)
            u(int(n));
    }

    // ue(v), 9.1: 31 leading zeros at most, so the value fits in 32 bits
    // (up to 2^32 - 2); a longer prefix is not a valid code and fails.
    uint32_t ue()
    {
        int zeros = 0;
        while (!failed_ && u(1) == 0) {
            if (++zeros > 31) {
                failed_ = true;
                return 0;
            }
        }
        if (failed_)
            return 0;
        if (zeros == 0)
            return 0;
        return uint32_t((uint64_t{1} << zeros) - 1 + u(zeros));
    }

    // se(v), 9.1.1.
    int32_t se()
    {
        const uint64_t k = ue();
        return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
    }

    bool failed() const { return failed_; }
    void fail() { failed_ = true; }

    // True while the RBSP has bits left before its end (the trailing
    // bits included).
    bool more_data() const { return bits_ > 0 || p_ < end_; }

private:
    int NextByte()
    {
        if (p_ >= end_)
            return -1;
        int b = *p_++;
        if (zeros_ >= 2 && b == 3) {
            // 00 00 03: the 03 only protects the bytes after it.
            zeros_ = 0;
            if (p_ >= end_)
                return -1;
            b = *p_++;
        }
        zeros_ = b == 0 ? zeros_ + 1 : 0;
        return b;
    }

    const uint8_t* p_;
    const uint8_t* end_;
    uint64_t cache_ = 0;
    int bits_ = 0;
    int zeros_ = 0;
    bool failed_ = false;
};

}  // namespace Nalscope
