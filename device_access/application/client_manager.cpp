#include "application/client_manager.h"

namespace DRSA_ApplicationLayer {

namespace {
thread_local int t_logout_slot = -1;
}

LogoutScope::LogoutScope(int index) : previous_(t_logout_slot) { t_logout_slot = index; }
LogoutScope::~LogoutScope() { t_logout_slot = previous_; }
bool LogoutScope::Running(int index) { return t_logout_slot == index; }

CClientManager::CClientManager(const CProtocolTable* protocols) : clients_(new CClient[kSize])
{
    state_.fill(kFree);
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
        for (int i = 0; i < kSize; ++i)
            if (state_[i] == kLoggingIn || (state_[i] == kLoggingOut && !LogoutScope::Running(i)))
                return false;
        return true;
    });
}

int CClientManager::Uninit()
{
    std::lock_guard<std::mutex> lk(mutex_);
    const bool was = initialised_;
    state_.fill(kFree);
    initialised_ = false;
    freed_.notify_all();
    return was ? 0 : 1;
}

int CClientManager::Alloc(int* index)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (!initialised_)
        return 1;
    for (int i = 0; i < kSize; ++i) {
        if (state_[i] == kFree) {
            state_[i] = kLoggingIn;
            *index = i;
            return 0;
        }
    }
    return 1;
}

int CClientManager::Publish(int index)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (index < 0 || index >= kSize || state_[index] != kLoggingIn)
        return 1;
    state_[index] = kUsed;
    freed_.notify_all();
    return 0;
}

int CClientManager::BeginLogout(int index)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (index < 0 || index >= kSize || state_[index] != kUsed)
        return 1;
    state_[index] = kLoggingOut;
    return 0;
}

int CClientManager::Free(int index)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (index < 0 || index >= kSize || state_[index] == kFree)
        return 1;
    state_[index] = kFree;
    freed_.notify_all();
    return 0;
}

SessionRef CClientManager::Acquire(int index)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (index < 0 || index >= kSize || state_[index] != kUsed)
        return {};
    CClient* c = &clients_[index];
    if (!c->Ops().Enter())
        return {};
    return SessionRef(c);
}

void CClientManager::WaitWhileLoggingOut(int index)
{
    if (index < 0 || index >= kSize || gate_detail::InsideCallback() || LogoutScope::Running(index))
        return;
    std::unique_lock<std::mutex> lk(mutex_);
    freed_.wait(lk, [&] { return state_[index] != kLoggingOut; });
}

int CClientManager::State(int index) const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return index < 0 || index >= kSize ? 0 : state_[index];
}

int CClientManager::Count() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    int n = 0;
    for (int s : state_)
        n += s != kFree;
    return n;
}

}  // namespace DRSA_ApplicationLayer
