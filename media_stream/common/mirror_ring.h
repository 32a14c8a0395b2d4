// A byte ring whose memory is mapped twice, back to back: the bytes from
// any offset on, up to the ring's size, are contiguous in memory however
// they wrap, so a reader hands out pointers into the ring without copying
// and a writer copies in with one memcpy.
//
// Making the mapping costs a few system calls and the zeroing of its
// pages (filled when mapped); a released ring is therefore kept for the next one
// of the same size (a few are kept per process), so that splitters made
// one after another, a conversion per file, pay it once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace MediaStream {

class MirrorRing {
public:
    MirrorRing() = default;
    ~MirrorRing() { Release(); }
    MirrorRing(const MirrorRing&) = delete;
    MirrorRing& operator=(const MirrorRing&) = delete;

    // Maps a ring of at least min_size bytes (a whole number of pages).
    // False, with errno set, when it cannot be made.
    bool Acquire(size_t min_size);
    // Gives the mapping back (to the kept ones, or to the system).
    void Release();
    void Swap(MirrorRing& other)
    {
        std::swap(base_, other.base_);
        std::swap(size_, other.size_);
    }

    bool Mapped() const { return base_ != nullptr; }
    size_t Size() const { return size_; }
    // Where the byte at a running offset lives; the size_ bytes from there
    // are contiguous.
    uint8_t* At(uint64_t offset) const { return base_ + offset % size_; }

private:
    uint8_t* base_ = nullptr;
    size_t size_ = 0;
};

}  // namespace MediaStream
