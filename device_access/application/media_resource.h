// CMediaResourceManager: the 512 media records behind the MediaHandles. A
// record names the login and the object in that login's per-session pool.
#pragma once

#include "application/state_words.h"

#include <drsa_types.h>

#include <array>
#include <mutex>

namespace DRSA_ApplicationLayer {

struct MediaRecord {
    int kind = 0;         // DRSA_MEDIA_*
    int login = -1;       // LoginHandle
    int index = -1;       // entry in the session's pool of that kind
    int extra = 0;        // a search's channel
    int reserved[4] = {};

    bool operator==(const MediaRecord&) const = default;
};
static_assert(sizeof(MediaRecord) == 32, "a media record is 32 bytes");

class CMediaResourceManager {
public:
    static constexpr int kSize = DRSA_MAX_MEDIA_HANDLES;
    // State words. A record is reserved while its stream opens and closing
    // while it closes; only used records are visible to Read, so an
    // operation never reaches a half-open or half-closed stream.
    enum : int { kFree = 1, kUsed = 2, kReserved = 3, kClosing = 4 };

    CMediaResourceManager();

    int Init();    // every record free; allocation allowed
    int Uninit();  // every record free; 1 when not initialised
    // Reserves the first free record in index order; 1 when none or not
    // initialised.
    int Alloc(int* index, const MediaRecord& record);
    // A reserved record becomes used.
    int Publish(int index);
    // A used record equal to expected becomes closing; the caller then owns
    // its close. 1 when it is not used or has changed.
    int TakeOut(int index, const MediaRecord& expected);
    // Frees a record in any state but free: 0, else 1.
    int Free(int index);
    // Copies a used record; 1 for an index out of range or a record not in use.
    int Read(int index, MediaRecord* out) const;
    int State(int index) const;
    int CountInUse() const;

private:
    // Leaf lock: guards the state words and records only.
    mutable std::mutex mutex_;
    bool initialised_ = false;
    StateWords<kSize> state_;
    std::array<MediaRecord, kSize> records_;
};

}  // namespace DRSA_ApplicationLayer
