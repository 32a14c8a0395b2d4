// A fixed array of objects built in place with one state word per entry
// (1 free, 2 used); allocation takes the first free entry in index order.
// The per-session pools of live streams, playback streams, searches, talks
// and uploads are such pools. The state words are guarded by the pool's own
// mutex (a leaf lock); the objects guard themselves.
#pragma once

#include <array>
#include <mutex>

namespace DRSA_ApplicationLayer {

enum : int { kEntryFree = 1, kEntryUsed = 2 };

template <class T, int N>
class SessionPool {
public:
    static constexpr int kSize = N;

    SessionPool() { state_.fill(kEntryFree); }
    SessionPool(const SessionPool&) = delete;
    SessionPool& operator=(const SessionPool&) = delete;

    // 0 with the first free index, 1 when every entry is used.
    int Alloc(int* index)
    {
        std::lock_guard<std::mutex> lk(mutex_);
        for (int i = 0; i < N; ++i) {
            if (state_[i] == kEntryFree) {
                state_[i] = kEntryUsed;
                *index = i;
                return 0;
            }
        }
        return 1;
    }

    // 0 when the entry was used, 1 when it was free or out of range.
    int Free(int index)
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (index < 0 || index >= N || state_[index] != kEntryUsed)
            return 1;
        state_[index] = kEntryFree;
        return 0;
    }

    bool IsFree(int index) const
    {
        std::lock_guard<std::mutex> lk(mutex_);
        return index < 0 || index >= N || state_[index] == kEntryFree;
    }

    // The object of a used entry, else null.
    T* Get(int index)
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (index < 0 || index >= N || state_[index] != kEntryUsed)
            return nullptr;
        return &items_[index];
    }

    int CountUsed() const
    {
        std::lock_guard<std::mutex> lk(mutex_);
        int n = 0;
        for (int s : state_)
            n += s == kEntryUsed;
        return n;
    }

    // Every object, used or not (to bind them to their session once).
    std::array<T, N>& Items() { return items_; }

private:
    mutable std::mutex mutex_;
    std::array<int, N> state_;
    std::array<T, N> items_;
};

}  // namespace DRSA_ApplicationLayer
