#include "application/media_resource.h"

namespace DRSA_ApplicationLayer {

CMediaResourceManager::CMediaResourceManager() { state_.fill(kFree); }

int CMediaResourceManager::Init()
{
    std::lock_guard<std::mutex> lk(mutex_);
    state_.fill(kFree);
    initialised_ = true;
    return 0;
}

int CMediaResourceManager::Uninit()
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (!initialised_)
        return 1;
    state_.fill(kFree);
    initialised_ = false;
    return 0;
}

int CMediaResourceManager::Alloc(int* index, const MediaRecord& record)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (!initialised_)
        return 1;
    for (int i = 0; i < kSize; ++i) {
        if (state_[i] == kFree) {
            state_[i] = kReserved;
            records_[i] = record;
            *index = i;
            return 0;
        }
    }
    return 1;
}

int CMediaResourceManager::Publish(int index)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (index < 0 || index >= kSize || state_[index] != kReserved)
        return 1;
    state_[index] = kUsed;
    return 0;
}

int CMediaResourceManager::TakeOut(int index, const MediaRecord& expected)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (index < 0 || index >= kSize || state_[index] != kUsed || !(records_[index] == expected))
        return 1;
    state_[index] = kClosing;
    return 0;
}

int CMediaResourceManager::Free(int index)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (index < 0 || index >= kSize || state_[index] == kFree)
        return 1;
    state_[index] = kFree;
    records_[index] = MediaRecord{};
    return 0;
}

int CMediaResourceManager::Read(int index, MediaRecord* out) const
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (index < 0 || index >= kSize || state_[index] != kUsed)
        return 1;
    *out = records_[index];
    return 0;
}

int CMediaResourceManager::State(int index) const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return index < 0 || index >= kSize ? 0 : state_[index];
}

int CMediaResourceManager::CountInUse() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    int n = 0;
    for (int s : state_)
        n += s != kFree;
    return n;
}

}  // namespace DRSA_ApplicationLayer
