/*
 * Keeps a bounded list of shared alarm records and a filter mask. The mutex guards the list, while
 * the mask is atomic and needs no lock. Whatever takes a record out also sets its dropped flag,
 * which Next reads to end a walk.
 */
#include "alarm_list.h"

#include <algorithm>

namespace talvoro {

AlarmList::AddResult AlarmList::Add(std::shared_ptr<AlarmEvent> alarm)
{
    AddResult result;
    // A null pointer counts as type 0 and is turned away. Type 3 fails as well, since 3 & 2 is not
    // 0.
    const uint32_t type = alarm ? alarm->alarm_type : 0;
    // One bit of the known ones; 0 and combinations are not alarms we show.
    if (type == 0 || (type & (type - 1)) != 0 || (type & kKnownTypes) == 0)
        return result;
    result.kept = true;
    result.show = (FilterMask() & type) != 0;
    std::lock_guard lock(mutex_);
    if (list_.size() >= kCapacity) {
        result.dropped = std::move(list_.front());
        list_.pop_front();
        result.dropped->dropped.store(1);
    }
    list_.push_back(std::move(alarm));
    return result;
}

void AlarmList::Clear()
{
    std::list<std::shared_ptr<AlarmEvent>> gone;
    {
        std::lock_guard lock(mutex_);
        gone.swap(list_);
    }
    // Records nobody else holds are freed here, outside the lock.
    for (const auto& a : gone)
        a->dropped.store(1);
}

std::shared_ptr<AlarmEvent> AlarmList::Next(std::shared_ptr<AlarmEvent> previous) const
{
    std::lock_guard lock(mutex_);
    if (!previous)
        return list_.empty() ? nullptr : list_.front();
    if (previous->dropped.load())
        return nullptr;
    // The search is linear, so a step costs more the further the reader has walked.
    auto it = std::find(list_.begin(), list_.end(), previous);
    if (it == list_.end() || ++it == list_.end())
        return nullptr;
    return *it;
}

size_t AlarmList::Size() const
{
    std::lock_guard lock(mutex_);
    return list_.size();
}

uint32_t AlarmList::SetFilter(uint32_t bit, intptr_t on)
{
    // fetch_or and fetch_and return the old mask, so the change is applied again to return the new
    // one.
    if (on == 1)
        return filter_.fetch_or(bit) | bit;
    if (on == 0)
        return filter_.fetch_and(~bit) & ~bit;
    return filter_.load();
}

}  // namespace talvoro
