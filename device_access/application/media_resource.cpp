/*
 * Keeps the media records and their states under one mutex. Opening a stream goes Alloc then
 * Publish, closing it goes TakeOut then Free, and an open that fails can go from Alloc straight to
 * Free.
 */
#include "application/media_resource.h"

namespace DRSA_ApplicationLayer {

CMediaResourceManager::CMediaResourceManager() = default;

int CMediaResourceManager::Init()
{
    std::lock_guard<std::mutex> lk(mutex_);
    state_.FillFree();
    initialised_ = true;
    return 0;
}

int CMediaResourceManager::Uninit()
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (!initialised_)
        return 1;
    state_.FillFree();
    initialised_ = false;
    return 0;
}

int CMediaResourceManager::Alloc(int* index, const MediaRecord& record)
{
    std::lock_guard<std::mutex> lk(mutex_);
    const int i = initialised_ ? state_.TakeFirstFree(kReserved) : -1;
    if (i < 0)
        return 1;
    records_[i] = record;
    *index = i;
    return 0;
}

int CMediaResourceManager::Publish(int index)
{
    std::lock_guard<std::mutex> lk(mutex_);
    return state_.Move(index, kReserved, kUsed) ? 0 : 1;
}

int CMediaResourceManager::TakeOut(int index, const MediaRecord& expected)
{
    std::lock_guard<std::mutex> lk(mutex_);
    // Comparing the whole record catches a handle that was closed and reused since the caller's
    // Read: index 7 may be in use again, but for another login or pool entry.
    if (!state_.Is(index, kUsed) || !(records_[index] == expected))
        return 1;
    return state_.Move(index, kUsed, kClosing) ? 0 : 1;
}

int CMediaResourceManager::Free(int index)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (!state_.Release(index))
        return 1;
    records_[index] = MediaRecord{};
    return 0;
}

int CMediaResourceManager::Read(int index, MediaRecord* out) const
{
    std::lock_guard<std::mutex> lk(mutex_);
    // Reserved and closing records count as absent, and out is then left untouched.
    if (!state_.Is(index, kUsed))
        return 1;
    *out = records_[index];
    return 0;
}

int CMediaResourceManager::State(int index) const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return state_.At(index);
}

int CMediaResourceManager::CountInUse() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return state_.CountNotFree();
}

}  // namespace DRSA_ApplicationLayer
