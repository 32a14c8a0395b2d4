/*
 * Counts the operations running inside an object so that a close can wait for them. Enter adds the
 * caller to users_ under the shared lock and notes the gate in a per-thread list; Leave undoes
 * both and wakes waiters. CloseAndWait shuts the gate first and then waits, discounting entries
 * its own thread still holds.
 */
#include "application/callback_gate.h"

namespace DRSA_ApplicationLayer {
namespace gate_detail {
namespace {

// Nesting deeper than this (a callback inside an operation inside a
// callback ...) is not tracked; such a thread would wait for itself.
constexpr int kMaxDepth = 16;
thread_local const void* t_inside[kMaxDepth];
thread_local int t_depth = 0;
thread_local int t_overflow = 0;
thread_local int t_callbacks = 0;

}  // namespace

void Push(const void* gate)
{
    if (t_depth < kMaxDepth)
        t_inside[t_depth++] = gate;
    else
        ++t_overflow;
}

void Pop(const void* gate)
{
    // With 17 nested pushes the first pop only lowers t_overflow from 1 to 0; the 16 listed gates
    // stay untouched.
    if (t_overflow > 0) {
        --t_overflow;
        return;
    }
    for (int i = t_depth - 1; i >= 0; --i) {
        if (t_inside[i] == gate) {
            for (int j = i; j + 1 < t_depth; ++j)
                t_inside[j] = t_inside[j + 1];
            --t_depth;
            return;
        }
    }
}

int CountOwn(const void* gate)
{
    int n = 0;
    for (int i = 0; i < t_depth; ++i)
        n += t_inside[i] == gate;
    return n;
}

bool InsideCallback() { return t_callbacks > 0; }
void EnterCallback() { ++t_callbacks; }
void LeaveCallback() { --t_callbacks; }

}  // namespace gate_detail

void UsageGate::Open()
{
    std::lock_guard<std::mutex> lk(lock_->mutex);
    open_ = true;
}

bool UsageGate::Enter()
{
    {
        std::lock_guard<std::mutex> lk(lock_->mutex);
        if (!open_)
            return false;
        ++users_;
    }
    gate_detail::Push(this);
    return true;
}

void UsageGate::Leave()
{
    gate_detail::Pop(this);
    std::lock_guard<std::mutex> lk(lock_->mutex);
    --users_;
    lock_->changed.notify_all();
}

void UsageGate::CloseAndWait()
{
    std::unique_lock<std::mutex> lk(lock_->mutex);
    open_ = false;
    // With three users, one of them this thread, the wait ends when users_ falls to 1.
    const int own = gate_detail::CountOwn(this);
    lock_->changed.wait(lk, [&] { return users_ <= own; });
}

bool UsageGate::IsOpen() const
{
    std::lock_guard<std::mutex> lk(lock_->mutex);
    return open_;
}

}  // namespace DRSA_ApplicationLayer
