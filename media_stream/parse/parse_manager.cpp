#include "parse_manager.h"

#include "debug_log.h"

#include <vector>

namespace Parse {

CParseManager& Manager()
{
    static CParseManager manager;
    return manager;
}

int CParseManager::Initialize()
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

int CParseManager::Release()
{
    std::vector<std::shared_ptr<IParseMethod>> stopping;
    {
        std::lock_guard l(lock_);
        if (!initialised_)
            return 1;
        for (Slot& s : slots_) {
            if (s.method && s.method->OnWorkerThread()) {
                // Stopping that parse would wait for this very callback.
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

int CParseManager::Create(const std::function<std::shared_ptr<IParseMethod>(int, int*)>& make, int* handle)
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
        for (int i = 0; i < kSlots; ++i) {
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
    std::shared_ptr<IParseMethod> method = make(index, &code);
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
    // Outside the lock: stopping waits for the parse's threads, whose
    // callbacks may call into the manager.
    if (method)
        method->Destroy();
    return code;
}

std::shared_ptr<IParseMethod> CParseManager::Find(int handle, int* code)
{
    std::lock_guard l(lock_);
    if (!initialised_ || unsigned(handle) >= unsigned(kSlots)) {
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

int CParseManager::Destroy(int handle)
{
    std::shared_ptr<IParseMethod> method;
    {
        std::lock_guard l(lock_);
        if (!initialised_ || unsigned(handle) >= unsigned(kSlots))
            return 1;
        Slot& slot = slots_[handle];
        if (slot.state == State::Creating)
            return 0;  // not handed out yet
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

}  // namespace Parse
