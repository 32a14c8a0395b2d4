/*
 * Hands out login slots and moves each one from free through logging in, used and logging out back
 * to free, all under one mutex. Publish and BeginLogout name the state they start from, so when
 * two threads log out the same slot only one succeeds. Threads waiting for a slot to settle share
 * one condition variable, and a thread-local slot number keeps a logout from waiting for itself.
 */
#include "application/client_manager.h"

namespace DRSA_ApplicationLayer {

namespace {
thread_local int t_logout_slot = -1;
}

// Scopes nest: if the logout of slot 3 leads to one of slot 5 on the same thread, Running(5) holds
// until the inner scope ends, then Running(3) holds again.
LogoutScope::LogoutScope(int index) : previous_(t_logout_slot) { t_logout_slot = index; }
LogoutScope::~LogoutScope() { t_logout_slot = previous_; }
bool LogoutScope::Running(int index) { return t_logout_slot == index; }

CClientManager::CClientManager(const CProtocolTable* protocols) : clients_(new CClient[kSize])
{
    for (int i = 0; i < kSize; ++i)
        clients_[i].Bind(protocols);
}

int CClientManager::Init()
{
    std::lock_guard<std::mutex> lk(mutex_);
    initialised_ = true;
    return 0;
}

void CClientManager::StopAllocating()
{
    std::lock_guard<std::mutex> lk(mutex_);
    initialised_ = false;
}

void CClientManager::WaitSettled()
{
    std::unique_lock<std::mutex> lk(mutex_);
    freed_.wait(lk, [&] {
        // Used slots do not hold this up; CleanUp logs them out afterwards.
        for (int i = 0; i < kSize; ++i)
            if (state_.Is(i, kLoggingIn) || (state_.Is(i, kLoggingOut) && !LogoutScope::Running(i)))
                return false;
        return true;
    });
}

int CClientManager::Uninit()
{
    std::lock_guard<std::mutex> lk(mutex_);
    const bool was = initialised_;
    state_.FillFree();
    initialised_ = false;
    freed_.notify_all();
    return was ? 0 : 1;
}

int CClientManager::Alloc(int* index)
{
    std::lock_guard<std::mutex> lk(mutex_);
    const int i = initialised_ ? state_.TakeFirstFree(kLoggingIn) : -1;
    if (i < 0)
        return 1;
    *index = i;
    return 0;
}

int CClientManager::Publish(int index)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (!state_.Move(index, kLoggingIn, kUsed))
        return 1;
    // Wakes WaitSettled, which also waits for slots that are logging in.
    freed_.notify_all();
    return 0;
}

int CClientManager::BeginLogout(int index)
{
    std::lock_guard<std::mutex> lk(mutex_);
    return state_.Move(index, kUsed, kLoggingOut) ? 0 : 1;
}

int CClientManager::Free(int index)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (!state_.Release(index))
        return 1;
    freed_.notify_all();
    return 0;
}

SessionRef CClientManager::Acquire(int index)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (!state_.Is(index, kUsed))
        return {};
    CClient* c = &clients_[index];
    // The gate is entered while the mutex is still held, so BeginLogout cannot slip in between.
    // Either the logout sees this operation in the gate and waits, or the operation sees the slot
    // gone.
    if (!c->Ops().Enter())
        return {};
    return SessionRef(c);
}

void CClientManager::WaitWhileLoggingOut(int index)
{
    if (index < 0 || index >= kSize || gate_detail::InsideCallback() || LogoutScope::Running(index))
        return;
    std::unique_lock<std::mutex> lk(mutex_);
    freed_.wait(lk, [&] { return !state_.Is(index, kLoggingOut); });
}

int CClientManager::State(int index) const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return state_.At(index);
}

int CClientManager::Count() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return state_.CountNotFree();
}

}  // namespace DRSA_ApplicationLayer
