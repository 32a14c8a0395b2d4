// The state words of a fixed pool: one int per entry, entries taken first
// free first in index order. Not locked: the pool holding it locks around
// every call, together with whatever else the entry keeps.
#pragma once

#include <array>

namespace DRSA_ApplicationLayer {

template <int N>
class StateWords {
public:
    static constexpr int kFreeState = 1;

    StateWords() { words_.fill(kFreeState); }

    void FillFree() { words_.fill(kFreeState); }
    // The first free entry in index order moves to `to`; -1 when none.
    int TakeFirstFree(int to)
    {
        for (int i = 0; i < N; ++i) {
            if (words_[i] == kFreeState) {
                words_[i] = to;
                return i;
            }
        }
        return -1;
    }
    // Entry index moves from `from` to `to`; false when out of range or in
    // another state.
    bool Move(int index, int from, int to)
    {
        if (!Is(index, from))
            return false;
        words_[index] = to;
        return true;
    }
    // Any entry but a free one becomes free; false when already free.
    bool Release(int index)
    {
        if (index < 0 || index >= N || words_[index] == kFreeState)
            return false;
        words_[index] = kFreeState;
        return true;
    }
    bool Is(int index, int state) const { return index >= 0 && index < N && words_[index] == state; }
    int At(int index) const { return index >= 0 && index < N ? words_[index] : 0; }
    int CountNotFree() const
    {
        int n = 0;
        for (int w : words_)
            n += w != kFreeState;
        return n;
    }

private:
    std::array<int, N> words_;
};

}  // namespace DRSA_ApplicationLayer
