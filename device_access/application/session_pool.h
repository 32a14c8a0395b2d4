// A fixed array of objects built in place with one state word per entry
// (1 free, 2 used); allocation takes the first free entry in index order.
// The per-session pools of live streams, playback streams, searches, talks
// and uploads are such pools. The state words are guarded by the pool's own
// mutex (a leaf lock); the objects guard themselves.
#pragma once

#include "application/state_words.h"

#include <array>
#include <mutex>

namespace DRSA_ApplicationLayer {

enum : int { kEntryFree = 1, kEntryUsed = 2 };

template <class T, int N>
class SessionPool {
public:
    static constexpr int kSize = N;

    SessionPool() = default;
    SessionPool(const SessionPool&) = delete;
    SessionPool& operator=(const SessionPool&) = delete;

    // 0 with the first free index, 1 when every entry is used.
    int Alloc(int* index)
    {
        std::lock_guard<std::mutex> lk(mutex_);
        const int i = state_.TakeFirstFree(kEntryUsed);
        if (i < 0)
            return 1;
        *index = i;
        return 0;
    }

    // 0 when the entry was used, 1 when it was free or out of range.
    int Free(int index)
    {
        std::lock_guard<std::mutex> lk(mutex_);
        return state_.Move(index, kEntryUsed, kEntryFree) ? 0 : 1;
    }

    bool IsFree(int index) const
    {
        std::lock_guard<std::mutex> lk(mutex_);
        return !state_.Is(index, kEntryUsed);
    }

    // The object of a used entry, else null.
    T* Get(int index)
    {
        std::lock_guard<std::mutex> lk(mutex_);
        return state_.Is(index, kEntryUsed) ? &items_[index] : nullptr;
    }

    int CountUsed() const
    {
        std::lock_guard<std::mutex> lk(mutex_);
        return state_.CountNotFree();
    }

    // Every object, used or not (to bind them to their session once).
    std::array<T, N>& Items() { return items_; }

private:
    mutable std::mutex mutex_;
    StateWords<N> state_;
    std::array<T, N> items_;
};

}  // namespace DRSA_ApplicationLayer
