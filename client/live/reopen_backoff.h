// ReopenBackoff: the waits between the attempts to open a lost stream
// again, shared by the live and playback cells. The first wait is 1 s, each
// later one twice the one before, up to 30 s, so that a device that comes
// back slowly is not flooded with opens.
#pragma once

#include <algorithm>

namespace talvoro {

inline constexpr int kReopenFirstMs = 1000;
inline constexpr int kReopenLimitMs = 30000;

class ReopenBackoff {
public:
    // The wait before the next attempt, in ms.
    int Next()
    {
        const int wait = next_ms_ > 0 ? next_ms_ : kReopenFirstMs;
        next_ms_ = std::min(wait * 2, kReopenLimitMs);
        return wait;
    }

private:
    int next_ms_ = 0;
};

}  // namespace talvoro
