// The table of 16 parse handles. The lock guards only the slots; a parse's
// own calls run outside it, on a reference to the parse that keeps it alive
// until the call returns.
#pragma once

#include "parse_methods.h"

#include <functional>
#include <memory>
#include <mutex>

namespace Parse {

class CParseManager {
public:
    static constexpr int kSlots = 16;

    ~CParseManager() { Release(); }

    int Initialize();  // 0, or 1 when already initialised
    int Release();     // 0, or 1 when not initialised or called from a callback

    // Takes the first free slot, makes the method with make(handle) and
    // keeps it. make returns the method's Create result in *code.
    int Create(const std::function<std::shared_ptr<IParseMethod>(int handle, int* code)>& make, int* handle);
    // The parse of a handle, or null with the result code in *code.
    std::shared_ptr<IParseMethod> Find(int handle, int* code);
    int Destroy(int handle);

private:
    enum class State { Free, Creating, InUse };
    struct Slot {
        State state = State::Free;
        std::shared_ptr<IParseMethod> method;
    };

    std::mutex lock_;
    bool initialised_ = false;
    uint64_t epoch_ = 0;  // counts Releases
    Slot slots_[kSlots];
};

// The one manager of the library, made on first use.
CParseManager& Manager();

}  // namespace Parse
