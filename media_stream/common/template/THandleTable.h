// The fixed table of handles behind a media library's C face: handle i is
// slot i; a create takes the lowest free slot. The lock guards only the
// slots: a method's own calls run outside it, on a reference that keeps the
// method alive until the call returns, and a method is stopped outside it
// (stopping waits for the method's threads, whose callbacks may call back
// into the table).
//
// Method needs: int Destroy() (stops everything, no callback afterwards,
// safe twice) and bool OnWorkerThread() const (true on the method's own
// threads, that is inside one of its callbacks, where stopping it would
// wait for itself).
#pragma once

#include "debug_log.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace MediaStream {

template <class Method, int Slots>
class THandleTable {
public:
    static constexpr int kSlots = Slots;
    // Makes the method of a handle; its Create result goes to *code.
    using Maker = std::function<std::shared_ptr<Method>(int handle, int* code)>;

    // A Maker's usual body: a new Impl, created with args; 3 when there is
    // no memory for it.
    template <class Impl, class... Args>
    static std::shared_ptr<Method> Make(int handle, int* code, Args... args)
    {
        auto m = std::shared_ptr<Impl>(new (std::nothrow) Impl);
        if (!m) {
            MEDIA_LOG_SYSERR(ENOMEM);
            *code = 3;
            return nullptr;
        }
        *code = m->Create(handle, args...);
        return m;
    }

    THandleTable() = default;
    ~THandleTable() { Release(); }
    THandleTable(const THandleTable&) = delete;
    THandleTable& operator=(const THandleTable&) = delete;

    // 0, or 1 when already initialised.
    int Initialize()
    {
        std::lock_guard l(lock_);
        if (initialised_) {
            MEDIA_LOG_FAILED();
            return 1;
        }
        for (Slot& s : slots_)
            s = Slot{};
        initialised_ = true;
        return 0;
    }

    // Stops every method and frees every slot. 0, or 1 when not
    // initialised or called from one of the methods' callbacks.
    int Release()
    {
        std::vector<std::shared_ptr<Method>> stopping;
        {
            std::lock_guard l(lock_);
            if (!initialised_)
                return 1;
            for (Slot& s : slots_) {
                if (s.method && s.method->OnWorkerThread()) {
                    MEDIA_LOG_FAILED();
                    return 1;
                }
            }
            for (Slot& s : slots_) {
                if (s.method)
                    stopping.push_back(std::move(s.method));
                s = Slot{};
            }
            initialised_ = false;
            ++epoch_;
        }
        for (auto& m : stopping)
            m->Destroy();
        return 0;
    }

    // Takes the first free slot and keeps the method make returns for it.
    // 0 with *handle set; 1 not initialised or no free slot; else make's code.
    int Create(const Maker& make, int* handle)
    {
        int index = -1;
        uint64_t epoch = 0;
        {
            std::lock_guard l(lock_);
            epoch = epoch_;
            if (!initialised_) {
                MEDIA_LOG_FAILED();
                return 1;
            }
            for (int i = 0; i < Slots; ++i) {
                if (slots_[i].state == State::Free) {
                    slots_[i].state = State::Creating;
                    index = i;
                    break;
                }
            }
        }
        if (index < 0) {
            MEDIA_LOG_FAILED();
            return 1;
        }
        int code = 3;
        std::shared_ptr<Method> method = make(index, &code);
        {
            std::lock_guard l(lock_);
            Slot& slot = slots_[index];
            // A Release meanwhile (epoch moved on) took the slot back.
            const bool ours = epoch == epoch_ && slot.state == State::Creating;
            if (method && code == 0 && initialised_ && ours) {
                slot.method = std::move(method);
                slot.state = State::InUse;
                *handle = index;
                return 0;
            }
            if (ours)
                slot.state = State::Free;
        }
        if (code == 0) {
            code = 1;  // released meanwhile
            MEDIA_LOG_FAILED();
        }
        if (method)
            method->Destroy();
        return code;
    }

    // The method of a handle, or null with 1 in *code (not initialised, a
    // handle out of range, a free slot).
    std::shared_ptr<Method> Find(int handle, int* code)
    {
        std::lock_guard l(lock_);
        if (!initialised_ || unsigned(handle) >= unsigned(Slots)) {
            *code = 1;
            return nullptr;
        }
        if (!slots_[handle].method) {
            MEDIA_LOG_FAILED();
            *code = 1;
            return nullptr;
        }
        *code = 0;
        return slots_[handle].method;
    }

    // Takes the method out of its slot and stops it. 0, also for a free
    // slot; 1 not initialised, out of range, a method still being created,
    // or from the method's own callback.
    int Destroy(int handle)
    {
        std::shared_ptr<Method> method;
        {
            std::lock_guard l(lock_);
            if (!initialised_ || unsigned(handle) >= unsigned(Slots))
                return 1;
            Slot& slot = slots_[handle];
            if (slot.state == State::Creating) {
                // Not handed out yet: only the method's own early callback
                // can know the handle, and it cannot stop its method.
                MEDIA_LOG_FAILED();
                return 1;
            }
            if (slot.method && slot.method->OnWorkerThread()) {
                MEDIA_LOG_FAILED();
                return 1;
            }
            if (!slot.method && slot.state == State::Free)
                MEDIA_LOG_WORD("Warning");
            method = std::move(slot.method);
            slot = Slot{};
        }
        if (method)
            method->Destroy();
        return 0;
    }

private:
    enum class State { Free, Creating, InUse };
    struct Slot {
        State state = State::Free;
        std::shared_ptr<Method> method;
    };

    std::mutex lock_;
    bool initialised_ = false;
    uint64_t epoch_ = 0;  // counts Releases
    Slot slots_[Slots];
};

}  // namespace MediaStream
