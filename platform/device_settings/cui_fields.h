// Reading and writing the 32-bit little-endian words of a configuration
// block (cui_blocks.h) held in a byte vector; a word past the end reads as
// 0 and is not written. C++ only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace cui {

inline uint32_t Word(const std::vector<uint8_t>& block, size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= block.size())
        std::memcpy(&v, block.data() + at, 4);
    return v;
}

inline void PutWord(std::vector<uint8_t>& block, size_t at, uint32_t v)
{
    if (at + 4 <= block.size())
        std::memcpy(block.data() + at, &v, 4);
}

}  // namespace cui
