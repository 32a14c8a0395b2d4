// Gates between the threads that call into a session (operations, and the
// protocol libraries' callbacks) and the thread that closes it. A close
// refuses new entries and then waits until everyone inside has left, so no
// callback runs after the close returned. A thread that closes from inside
// the gate (a callback that closes its own stream) does not wait for itself.
//
// The gates of one session share one GateLock; it is a leaf lock: nothing
// else is locked while it is held, and no callback runs under it.
#pragma once

#include <condition_variable>
#include <mutex>

namespace DRSA_ApplicationLayer {

struct GateLock {
    std::mutex mutex;
    std::condition_variable changed;
};

namespace gate_detail {
// The gates the calling thread is inside, innermost last.
void Push(const void* gate);
void Pop(const void* gate);
int CountOwn(const void* gate);
// True while the calling thread runs a callback through a CallbackSlot.
bool InsideCallback();
void EnterCallback();
void LeaveCallback();
}  // namespace gate_detail

// Counts the operations running on an object.
class UsageGate {
public:
    void Bind(GateLock* lock) { lock_ = lock; }
    void Open();
    // False once closed: the object is going away.
    bool Enter();
    void Leave();
    // Refuses new entries; waits until all but the calling thread's own left.
    void CloseAndWait();
    bool IsOpen() const;

    class Scope {
    public:
        explicit Scope(UsageGate& g) : gate_(g.Enter() ? &g : nullptr) {}
        ~Scope()
        {
            if (gate_)
                gate_->Leave();
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        explicit operator bool() const { return gate_ != nullptr; }

    private:
        UsageGate* gate_;
    };

private:
    GateLock* lock_ = nullptr;
    int users_ = 0;
    bool open_ = false;
};

// A caller's callback and its user value(s), called from library threads.
template <class T>
class CallbackSlot {
public:
    void Bind(GateLock* lock) { lock_ = lock; }

    // Stores a target; calls already running may still finish with the old one.
    void Set(const T& target)
    {
        std::lock_guard<std::mutex> lk(lock_->mutex);
        target_ = target;
        set_ = true;
    }

    // No call starts after Clear returned, and those running have finished
    // (except one of the calling thread itself).
    void Clear()
    {
        std::unique_lock<std::mutex> lk(lock_->mutex);
        set_ = false;
        target_ = T{};
        const int own = gate_detail::CountOwn(this);
        lock_->changed.wait(lk, [&] { return users_ <= own; });
    }

    T Get() const
    {
        std::lock_guard<std::mutex> lk(lock_->mutex);
        return target_;
    }

    bool IsSet() const
    {
        std::lock_guard<std::mutex> lk(lock_->mutex);
        return set_;
    }

    // Calls f(target) outside the lock when a target is set.
    template <class F>
    bool Invoke(F&& f)
    {
        T target;
        {
            std::lock_guard<std::mutex> lk(lock_->mutex);
            if (!set_)
                return false;
            target = target_;
            ++users_;
        }
        gate_detail::Push(this);
        gate_detail::EnterCallback();
        f(target);
        gate_detail::LeaveCallback();
        gate_detail::Pop(this);
        std::lock_guard<std::mutex> lk(lock_->mutex);
        --users_;
        lock_->changed.notify_all();  // no system call while nobody waits
        return true;
    }

private:
    GateLock* lock_ = nullptr;
    T target_{};
    int users_ = 0;
    bool set_ = false;
};

}  // namespace DRSA_ApplicationLayer
